// board-sim: plays a board next to a running server.
//
//   board-sim --script FILE.json [--pty LINK] [--tcp PORT] [--udp PORT [--udp-bind ADDRESS]]
//             [--proxy-control PORT] [--mqtt HOST:PORT --id MQTTID] [--record FILE]
//
// UDP binds 127.0.0.1 unless --udp-bind names another IPv4 address (0.0.0.0 hears broadcasts,
// such as the discovery probe).
//
// Prints one line per started link ("PTY <slave path>", "TCP <port>", "UDP <port>",
// "PROXY <port>", "MQTT <id>") and runs until SIGTERM/SIGINT or until standard input (a pipe, a
// socket or a terminal) reaches its end. A standard input on /dev/null or a file is not watched,
// so a launcher that silences the child still keeps it alive.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "board_sim.h"
#include "stop_wait.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "board-sim: " << why << "\n"
            << "usage: board-sim --script FILE.json [--pty LINK] [--tcp PORT] [--udp PORT [--udp-bind ADDRESS]]"
               " [--proxy-control PORT] [--mqtt HOST:PORT --id MQTTID] [--record FILE]\n";
  return 2;
}

bool ParsePort(const std::string& s, int& out) {
  int v = 0;
  auto [p, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || p != s.data() + s.size() || v < 0 || v > 65535) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  static const char* kKeys[] = {"--script", "--pty", "--tcp",    "--udp",     "--proxy-control",
                                "--mqtt",   "--id",  "--record", "--udp-bind"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool known = false;
    for (const char* k : kKeys) known = known || a == k;
    if (!known) return Usage("unknown argument " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    opts[a] = argv[++i];
  }
  if (!opts.count("--script")) return Usage("--script is required");
  if (opts.count("--mqtt") != opts.count("--id")) return Usage("--mqtt and --id go together");
  if (opts.count("--udp-bind") && !opts.count("--udp")) return Usage("--udp-bind needs --udp");

  std::ifstream in(opts["--script"], std::ios::binary);
  if (!in) return Usage("cannot read " + opts["--script"]);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = vm::json::TryParse(text.str());
  if (!parsed) return Usage("the script is not JSON");
  auto script = vm::sim::ScriptFromJson(*parsed);
  if (!script) return Usage(script.error().Message());

  // Before the simulator's threads start, which inherit the blocked stop signals.
  const int sigFd = vm::tools::BlockStopSignals();
  if (sigFd < 0) return Usage(std::string("signalfd: ") + std::strerror(errno));

  vm::sim::BoardSim sim(std::move(*script));
  std::string link;
  auto fail = [&](const std::string& why) {
    if (!link.empty()) ::unlink(link.c_str());
    std::cerr << "board-sim: " << why << "\n";
    return 1;
  };

  if (opts.count("--pty")) {
    auto path = sim.StartPty();
    if (!path) return fail(path.error().Message());
    const std::string& want = opts["--pty"];
    struct stat st {};
    if (::lstat(want.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(want.c_str());
    if (::symlink(path->c_str(), want.c_str()) != 0) return fail("symlink " + want + ": " + std::strerror(errno));
    link = want;
    std::cout << "PTY " << *path << std::endl;
  }
  struct Listener {
    const char* opt;
    const char* label;
    std::function<vm::Result<int>(vm::sim::BoardSim&, int)> start;
  };
  const std::string udpBind = opts.count("--udp-bind") ? opts["--udp-bind"] : "127.0.0.1";
  auto startUdp = [&udpBind](vm::sim::BoardSim& s, int port) { return s.StartUdp(port, udpBind); };
  auto startTcp = [](vm::sim::BoardSim& s, int port) { return s.StartTcp(port); };
  auto startProxy = [](vm::sim::BoardSim& s, int port) { return s.StartProxyControl(port); };
  const Listener listeners[] = {
      {"--tcp", "TCP", startTcp}, {"--udp", "UDP", startUdp}, {"--proxy-control", "PROXY", startProxy}};
  for (const auto& l : listeners) {
    if (!opts.count(l.opt)) continue;
    int port = 0;
    if (!ParsePort(opts[l.opt], port)) return fail(std::string(l.opt) + ": not a port");
    auto bound = l.start(sim, port);
    if (!bound) return fail(bound.error().Message());
    std::cout << l.label << " " << *bound << std::endl;
  }
  if (opts.count("--mqtt")) {
    const std::string& hp = opts["--mqtt"];
    auto colon = hp.rfind(':');
    int port = 0;
    if (colon == std::string::npos || !ParsePort(hp.substr(colon + 1), port)) return fail("--mqtt wants HOST:PORT");
    auto st = sim.StartMqtt(hp.substr(0, colon), port, opts["--id"]);
    if (!st) return fail(st.error().Message());
    std::cout << "MQTT " << opts["--id"] << std::endl;
  }

  std::jthread recorder;
  if (opts.count("--record")) {
    auto out = std::make_shared<std::ofstream>(opts["--record"], std::ios::app);
    if (!*out) return fail("cannot write " + opts["--record"]);
    recorder = std::jthread([&sim, out](std::stop_token stop) {
      std::size_t written = 0;
      auto drain = [&] {
        auto all = sim.Received();
        for (; written < all.size(); ++written) *out << all[written] << "\n";
        out->flush();
      };
      while (!stop.stop_requested()) {
        if (sim.WaitReceived(written + 1, std::chrono::milliseconds(100))) drain();
      }
      drain();
    });
  }

  vm::tools::WaitForStop(sigFd);
  if (recorder.joinable()) {
    recorder.request_stop();
    recorder.join();
  }
  sim.Stop();
  if (!link.empty()) ::unlink(link.c_str());
  return 0;
}
