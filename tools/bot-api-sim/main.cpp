// bot-api-sim: the Bot API's stand-in next to a running server, for trying a bot by hand
// (VM_TELEGRAM_API_URL, VM_DOH_URL and VM_CA_FILE pointed at it).
//
//   bot-api-sim --cert FILE.pem --key FILE.pem [--port PORT] [--token TOKEN]... [--dns NAME=IPV4]...
//
// --token adds a token the API accepts; --dns answers an A record for NAME at /dns-query. Prints
// "HTTPS <port>" and runs until SIGTERM/SIGINT or until standard input reaches its end, as
// board-sim does.

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bot_api_sim.h"
#include "stand_in_args.h"
#include "stop_wait.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "bot-api-sim: " << why << "\n"
            << "usage: bot-api-sim --cert FILE.pem --key FILE.pem [--port PORT] [--token TOKEN]..."
               " [--dns NAME=IPV4]...\n";
  return 2;
}

bool ReadWhole(const std::string& path, std::string& out) { return vm::tools::ReadWholeFile(path, out); }

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  int port = 0;
  std::vector<std::string> tokens;
  std::vector<std::pair<std::string, std::string>> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "--cert" && a != "--key" && a != "--port" && a != "--token" && a != "--dns")
      return Usage("unknown argument " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--cert") cert = v;
    if (a == "--key") key = v;
    if (a == "--token") tokens.push_back(v);
    if (a == "--port") {
      auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (err != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535)
        return Usage("--port: not a port");
    }
    if (a == "--dns") {
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return Usage("--dns wants NAME=IPV4");
      names.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    }
  }
  if (cert.empty() || key.empty()) return Usage("--cert and --key are needed: the Bot API speaks HTTPS only");

  vm::standin::TlsIdentity tls;
  if (!ReadWhole(cert, tls.certPem)) return Usage("cannot read " + cert);
  if (!ReadWhole(key, tls.keyPem)) return Usage("cannot read " + key);

  // Before the server's threads start, which inherit the blocked stop signals.
  const int sigFd = vm::tools::BlockStopSignals();
  if (sigFd < 0) return Usage(std::string("signalfd: ") + std::strerror(errno));

  vm::botsim::BotApiSim api({.tls = std::move(tls), .port = static_cast<unsigned short>(port)});
  if (!api.Ok()) {
    std::cerr << "bot-api-sim: " << api.Error() << "\n";
    return 1;
  }
  for (const auto& t : tokens) api.AddBot(t);
  for (const auto& [name, ip] : names) api.SetDns(name, {{1, ip}});
  std::cout << "HTTPS " << api.Port() << std::endl;

  vm::tools::WaitForStop(sigFd);
  return 0;
}
