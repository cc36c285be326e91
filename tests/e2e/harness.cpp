#include "harness.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"

extern char** environ;

namespace vm::e2e {
namespace {

size_t OnBody(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}
size_t OnHeader(char* p, size_t s, size_t n, void* ud) {
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
  }
  return s * n;
}

}  // namespace

HttpReply Http(const std::string& method, const std::string& url, const std::string& body,
               const std::vector<std::string>& headers, long timeoutMs) {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (list) curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

namespace {
int FreePort(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Whether process `pid` holds a socket listening on TCP `port`, on IPv4 or IPv6: the inodes of the
// kernel's listening sockets on the port, matched against the process's open files.
bool ListensOn(pid_t pid, const std::string& port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(std::stoi(port)));
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, hex) == 0)
        inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkEc;
    const std::string target = std::filesystem::read_symlink(fd.path(), linkEc).string();
    if (!linkEc && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) return true;
  }
  return false;
}
}  // namespace

int FreeTcpPort() { return FreePort(SOCK_STREAM); }
int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

json::Value Body(const HttpReply& r) {
  auto v = json::TryParse(r.body);
  return v ? *v : json::Value();
}

json::Value Data(const HttpReply& r) {
  json::Value body = Body(r);
  return body.is_object() && body.contains("data") ? body["data"] : json::Value();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

ServerProcess::ServerProcess() {
  static std::atomic<int> seq{0};
  auto base = std::filesystem::temp_directory_path() /
              ("vm-e2e-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(base);
  dir_ = base.string();
  PickPorts();
  instance_ = "vm-e2e-" + std::filesystem::path(dir_).filename().string();
}

void ServerProcess::PickPorts() {
  port_ = std::to_string(FreeTcpPort());
  do {
    mqttPort_ = std::to_string(FreeTcpPort());
  } while (mqttPort_ == port_);
  // Never the real 9999: parallel servers would race for it.
  deepSleepPort_ = std::to_string(FreeUdpPort());
}

ServerProcess::~ServerProcess() {
  // A restarted server is no child of ours; ask whatever still answers on our port to leave.
  if (Http("GET", Url("/health"), "", {}, 300).status == 200)
    Http("POST", Url("/api/system/lifecycle"), R"({"action":"shutdown"})", {}, 1000);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  if (!std::getenv("VM_E2E_KEEP")) std::filesystem::remove_all(dir_, ec);
}

pid_t ServerProcess::Start(const std::vector<std::string>& args) {
  ++runs_;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The sanitizers' options and the system paths pass; the server's own keys are set below.
    if (kv.rfind("VM_", 0) == 0 || kv.find('.') < kv.find('=')) continue;
    if (kv.rfind("PATH=", 0) == 0) continue;
    // A variable the test set itself replaces the inherited one rather than following it.
    if (env_.count(kv.substr(0, kv.find('='))) != 0) continue;
    env.push_back(kv);
  }
  // No browser or URL handler can be found, so no window ever opens from a test.
  std::map<std::string, std::string> own = {
      {"PATH", "/nonexistent"},
      {"SERVER.PORT", port_},
      {"MQTT.PORT", mqttPort_},
      {"VM_DEEP_SLEEP_PORT", deepSleepPort_},
      {"SERVER.OPEN_BROWSER", "false"},
      {"VM_INSTANCE_NAME", instance_},
      // The update check asks a loopback port nothing listens on, never the vendor's host; a test
      // of the check points it at its own server.
      {"VM_UPDATE_BASE_URL", "http://127.0.0.1:9"},
      // So do the bot API, its DNS-over-HTTPS resolver and the AI vendors.
      {"VM_TELEGRAM_API_URL", "http://127.0.0.1:9"},
      {"VM_DOH_URL", "http://127.0.0.1:9"},
      {"VM_OPENAI_BASE_URL", "http://127.0.0.1:9"},
      {"VM_ANTHROPIC_BASE_URL", "http://127.0.0.1:9"},
      {"VM_GEMINI_BASE_URL", "http://127.0.0.1:9"},
      {"VM_OLLAMA_CLOUD_URL", "http://127.0.0.1:9"},
  };
  for (const auto& [k, v] : env_) own[k] = v;
  for (const auto& [k, v] : own) env.push_back(k + "=" + v);

  std::string out = dir_ + "/stdout-" + std::to_string(runs_) + ".txt";
  std::string err = dir_ + "/stderr-" + std::to_string(runs_) + ".txt";
  std::vector<std::string> argv = {testsupport::kServerBinary};
  argv.insert(argv.end(), args.begin(), args.end());

  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(126);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& v : env) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  pid_ = pid;
  return pid;
}

bool ServerProcess::WaitHealthy(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = Http("GET", Url("/health"), "", {}, 1000);
    // Only our own server counts: another test's may have taken the port between its pick and our
    // server's bind. A server that is no child of ours (a restarted one) cannot be told apart.
    if (r.error.empty() && r.status == 200 && (pid_ <= 0 || ListensOn(pid_, port_))) return true;
    if (pid_ > 0) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void ServerProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void ServerProcess::StartHealthy(const std::vector<std::string>& args) {
  const std::string log = dir_ + "/data/logs/system.log";
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    std::uintmax_t logged = std::filesystem::file_size(log, ec);  // what the earlier starts wrote
    if (ec) logged = 0;
    Start(args);
    if (WaitHealthy()) return;
    // A port picked free can be taken by another process before the server binds it; the server
    // then ends at once, and the next ports picked are free again.
    const bool portTaken = pid_ <= 0 && Contains(Stderr() + Stdout(), "Server failed to start");
    if (portTaken && attempt < 3) {
      // The server binds its port late in its start, after the update check and the crash
      // recovery have logged: the lost start's lines go, or a test would count them as the
      // started server's own. Its stdout and stderr stay in their own files.
      std::filesystem::resize_file(log, logged, ec);
      PickPorts();
      continue;
    }
    FAIL() << "server did not come up\nstdout:\n" << Stdout() << "\nstderr:\n" << Stderr();
  }
}

std::optional<int> ServerProcess::Stop() {
  Signal(SIGTERM);
  return WaitExit();
}

bool RefreshUntilOnline(const ServerProcess& srv, const std::string& id, std::chrono::milliseconds limit) {
  return WaitFor(
      [&] {
        HttpReply r = Http("POST", srv.Url("/api/hardware/controllers/" + id + "/refresh"), "{}", kJson, 30000);
        if (r.status != 200) return false;
        return Data(Http("GET", srv.Url("/api/hardware/controllers/" + id))).value("status", "") == "online";
      },
      limit);
}

void ShortenServiceWaits(ServerProcess& srv) {
  srv.SetEnv("VM_WATCHDOG_INTERVAL_MS", "1000");
  srv.SetEnv("VM_PING_RETRY_PAUSE_MS", "200");
  srv.SetEnv("VM_SERIAL_REPLY_WAIT_MS", "1500");
  srv.SetEnv("VM_UDP_REPLY_WAIT_MS", "1000");
  srv.SetEnv("VM_MQTT_REPLY_WAIT_MS", "1250");
}

std::string ServerProcess::Stdout() const { return ReadFile(dir_ + "/stdout-" + std::to_string(runs_) + ".txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_ + "/stderr-" + std::to_string(runs_) + ".txt"); }
std::string ServerProcess::Log() const { return ReadFile(dir_ + "/data/logs/system.log"); }

}  // namespace vm::e2e
