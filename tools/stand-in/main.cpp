// stand-in: an outside service's stand-in next to a running server, for trying a base-address
// setting by hand (VM_UPDATE_BASE_URL and the like).
//
//   stand-in [--cert FILE.pem --key FILE.pem] [--port PORT] [--answer PATH=FILE]... [--echo PATH]...
//
// --answer serves the file's content with status 200 to any method at PATH; --echo accepts
// WebSockets at PATH and sends every message back. With --cert and --key it speaks HTTPS and wss.
// Prints "HTTP <port>" or "HTTPS <port>" and runs until SIGTERM/SIGINT or until standard input (a
// pipe, a socket or a terminal) reaches its end, as board-sim does.

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "stand_in.h"
#include "stand_in_args.h"
#include "stop_wait.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "stand-in: " << why << "\n"
            << "usage: stand-in [--cert FILE.pem --key FILE.pem] [--port PORT] [--answer PATH=FILE]..."
               " [--echo PATH]...\n";
  return 2;
}

bool ReadWhole(const std::string& path, std::string& out) { return vm::tools::ReadWholeFile(path, out); }

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  int port = 0;
  std::vector<std::pair<std::string, std::string>> answers;  // path, file
  std::vector<std::string> echoes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "--cert" && a != "--key" && a != "--port" && a != "--answer" && a != "--echo")
      return Usage("unknown argument " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--cert") cert = v;
    if (a == "--key") key = v;
    if (a == "--echo") echoes.push_back(v);
    if (a == "--port") {
      auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (err != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535)
        return Usage("--port: not a port");
    }
    if (a == "--answer") {
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || v[0] != '/') return Usage("--answer wants PATH=FILE");
      answers.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    }
  }
  if (cert.empty() != key.empty()) return Usage("--cert and --key go together");

  vm::standin::Options options{.port = static_cast<unsigned short>(port)};
  if (!cert.empty()) {
    vm::standin::TlsIdentity tls;
    if (!ReadWhole(cert, tls.certPem)) return Usage("cannot read " + cert);
    if (!ReadWhole(key, tls.keyPem)) return Usage("cannot read " + key);
    options.tls = std::move(tls);
  }

  // Before the stand-in's threads start, which inherit the blocked stop signals.
  const int sigFd = vm::tools::BlockStopSignals();
  if (sigFd < 0) return Usage(std::string("signalfd: ") + std::strerror(errno));

  vm::standin::StandIn server(std::move(options));
  if (!server.Ok()) {
    std::cerr << "stand-in: " << server.Error() << "\n";
    return 1;
  }
  for (const auto& [path, file] : answers) {
    std::string body;
    if (!ReadWhole(file, body)) return Usage("cannot read " + file);
    server.Route("*", path, {.status = 200, .body = std::move(body)});
  }
  for (const auto& path : echoes) server.WebSocket(path, vm::standin::Echo());
  std::cout << (server.Tls() ? "HTTPS " : "HTTP ") << server.Port() << std::endl;

  vm::tools::WaitForStop(sigFd);
  return 0;
}
