#pragma once
// A small HTTP or HTTPS server on a free loopback port, run by python3, whose answer the test
// sets through files: every GET is counted and answered with the status, body and Location last
// set; while held, requests are counted and then kept waiting until released. The HTTPS form
// serves a self-signed certificate made with the openssl command, which nothing trusts.
//
//   ScriptedHttpServer srv;
//   ASSERT_TRUE(srv.Ok()) << srv.Error();
//   srv.Answer(200, R"([{"version":"9.0.0"}])");
//   ... GET srv.Url("/changelog.json") ...
//   EXPECT_EQ(srv.Requests(), 1);
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_files.h"

extern char** environ;

namespace vm::testsupport {

class ScriptedHttpServer {
 public:
  explicit ScriptedHttpServer(bool tls = false) : dir_("scripted-http"), tls_(tls) {
    if (dir_.path().empty()) {
      error_ = "no temporary folder";
      return;
    }
    WriteFile(dir_ / "server.py", kScript);
    Answer(200, "[]");
    // Debian's interpreter (scripts/setup installs it) starts at once; a version manager's shim
    // on PATH can take seconds.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, dir_ / "server.py", dir_.path()};
    if (tls_) {
      const std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
      const int rc = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                          "subjectAltName=IP:127.0.0.1"});
      if (rc != 0) {
        error_ = "openssl req failed with " + std::to_string(rc);
        return;
      }
      args.push_back(cert);
      args.push_back(key);
    }
    Launch(args);
  }

  ~ScriptedHttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  bool Ok() const { return port_ > 0; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  std::string BaseUrl() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return BaseUrl() + path; }

  // The answer of every later GET.
  void Answer(int status, const std::string& body) {
    Put("location", "");
    Put("body", body);
    Put("status", std::to_string(status));
  }
  void RedirectTo(const std::string& location, int status = 302) {
    Put("body", "");
    Put("location", location);
    Put("status", std::to_string(status));
  }
  // Later requests are counted, then wait until Release.
  void Hold() { Put("hold", "1"); }
  void Release() {
    std::error_code ec;
    std::filesystem::remove(dir_ / "hold", ec);
  }
  // GET requests received so far, held ones included.
  int Requests() const {
    std::ifstream in(dir_ / "requests");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

 private:
  static constexpr const char* kScript = R"PY(
import http.server, os, ssl, sys, threading, time

root = sys.argv[1]
lock = threading.Lock()

def read(name, default):
    try:
        with open(os.path.join(root, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            with open(os.path.join(root, "requests"), "a") as f:
                f.write(self.path + "\n")
        while os.path.exists(os.path.join(root, "hold")):
            time.sleep(0.01)
        status = int(read("status", b"200") or b"200")
        body = read("body", b"")
        location = read("location", b"").decode()
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.daemon_threads = True
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

  // Whole files only: the server never reads one half written.
  void Put(const std::string& name, const std::string& text) {
    const std::string tmp = dir_ / (name + ".tmp");
    WriteFile(tmp, text);
    std::filesystem::rename(tmp, dir_ / name);
  }

  static std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
  }

  static int Run(std::vector<std::string> args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto argv = Argv(args);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Launch(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    auto argv = Argv(args);
    const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      error_ = "cannot start python3";
      return;
    }
    // The first line is the port; end of file means the script failed before listening.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    try {
      port_ = std::stoi(line);
    } catch (...) {
      error_ = "the server printed no port: \"" + line + "\"";
    }
  }

  TempDir dir_;
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace vm::testsupport
