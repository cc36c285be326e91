// stand-in: an outside service's stand-in next to a running server, for trying a base-address
// setting by hand (VM_UPDATE_BASE_URL and the like).
//
//   stand-in [--cert FILE.pem --key FILE.pem] [--port PORT] [--answer PATH=FILE]... [--echo PATH]...
//
// --answer serves the file's content with status 200 to any method at PATH; --echo accepts
// WebSockets at PATH and sends every message back. With --cert and --key it speaks HTTPS and wss.
// Prints "HTTP <port>" or "HTTPS <port>" and runs until SIGTERM/SIGINT or until standard input (a
// pipe, a socket or a terminal) reaches its end, as board-sim does.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "stand_in.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "stand-in: " << why << "\n"
            << "usage: stand-in [--cert FILE.pem --key FILE.pem] [--port PORT] [--answer PATH=FILE]..."
               " [--echo PATH]...\n";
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

bool StdinEndsRun() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO);
}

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

  // The stop signals are blocked in every thread (the stand-in's threads inherit the mask); the
  // main thread takes them from a signalfd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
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

  const bool watchStdin = StdinEndsRun();
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int n = ::poll(fds, watchStdin ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (watchStdin && fds[1].revents) {
      char buf[512];
      const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
  }
  return 0;
}
