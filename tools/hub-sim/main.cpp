// hub-sim: the remote hub's stand-in next to a running server, for trying the link by hand
// (vml.hub_url pointed at it; VM_CA_FILE at the CA of its certificate when it speaks wss).
//
//   hub-sim [--cert FILE.pem --key FILE.pem] [--port PORT] [--secret TEXT] [--nonce TEXT]
//
// Accepts logins under the secret, answers the node's PINGs and asks for one snapshot after each
// login. Prints "WS <port>" (or "WSS <port>") and runs until SIGTERM/SIGINT or until standard
// input reaches its end, as board-sim does.

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "hub_sim.h"
#include "stop_wait.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "hub-sim: " << why << "\n"
            << "usage: hub-sim [--cert FILE.pem --key FILE.pem] [--port PORT] [--secret TEXT] [--nonce TEXT]\n";
  return 2;
}

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  int port = 0;
  vm::hubsim::Script script;
  script.answerPings = true;
  script.afterLogin = {{R"({"type":"REQ_REFRESH_SNAPSHOT"})"}};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "--cert" && a != "--key" && a != "--port" && a != "--secret" && a != "--nonce")
      return Usage("unknown argument " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--cert") cert = v;
    if (a == "--key") key = v;
    if (a == "--secret") script.secret = v;
    if (a == "--nonce") script.nonce = v;
    if (a == "--port") {
      auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (err != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535)
        return Usage("--port: not a port");
    }
  }
  if (cert.empty() != key.empty()) return Usage("--cert and --key go together");
  std::optional<vm::standin::TlsIdentity> tls;
  if (!cert.empty()) {
    tls.emplace();
    if (!ReadWhole(cert, tls->certPem)) return Usage("cannot read " + cert);
    if (!ReadWhole(key, tls->keyPem)) return Usage("cannot read " + key);
  }

  // Before the server's threads start, which inherit the blocked stop signals.
  const int sigFd = vm::tools::BlockStopSignals();
  if (sigFd < 0) return Usage(std::string("signalfd: ") + std::strerror(errno));

  const bool secure = tls.has_value();
  vm::hubsim::HubSim hub({.tls = std::move(tls), .port = static_cast<unsigned short>(port)});
  if (!hub.Ok()) {
    std::cerr << "hub-sim: " << hub.Error() << "\n";
    return 1;
  }
  hub.SetScript(script);
  std::cout << (secure ? "WSS " : "WS ") << hub.Port() << std::endl;

  vm::tools::WaitForStop(sigFd);
  return 0;
}
