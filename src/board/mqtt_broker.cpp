/*
 * Runs the system's mosquitto as a child process and keeps one client connected to it. A start
 * checks the port, writes the configuration, spawns the child, gives its pid to a watcher thread
 * and then probes the port until a connection succeeds. The watcher records the child's end in
 * flags under mu_ and signals cv_, which both Start and Stop wait on. Above that, a background
 * task retries the client's first connection, subscribes to the announcements and then wakes
 * whoever waits for readiness. Teardown runs the other way round: task, client, broker.
 */
#include "board/mqtt_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/log.h"
#include "platform/process.h"

namespace vm::board {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The timeout message in Start spells out "10s" itself, so the two have to change together.
constexpr auto kReadyLimit = 10s;
constexpr auto kTermGrace = 2s;

// A taken port must fail the start at once with the bind error, not as a broker that exits with
// a line in its own log; the broker sets SO_REUSEADDR itself, so this check does too.
Status CheckPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("listen tcp :" + std::to_string(port) + ": socket: " + ErrnoText(errno));
  // Lets the bind succeed while connections of an earlier broker still linger in TIME_WAIT; a port
  // with a live listener fails all the same.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved before the close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error("listen tcp :" + std::to_string(port) + ": bind: " + ErrnoText(err));
  return {};
}

// A completed TCP handshake on the loopback address is enough; no MQTT is spoken. Having no socket
// to probe with counts as "not yet", so Start simply tries again.
bool AcceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The sbin directories are often missing from an ordinary user's PATH, so the usual places are
// tried first, in this order.
std::string FindBrokerProgram() {
  for (const char* path : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto", "/usr/bin/mosquitto"})
    if (::access(path, X_OK) == 0) return path;
  return "mosquitto";  // looked up on PATH
}

// si_status holds the exit code for CLD_EXITED and the signal number otherwise. Exit code 1 gives
// "exit status 1", SIGKILL gives "signal: killed", and a signal without a description, such as 40,
// gives "signal: signal 40".
std::string ExitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  const char* name = sigdescr_np(info.si_status);
  std::string text = name != nullptr ? name : "signal " + std::to_string(info.si_status);
  // tolower is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  text = "signal: " + text;
  if (info.si_code == CLD_DUMPED) text += " (core dumped)";
  return text;
}

Status WriteConfig(const std::string& path, int port) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return Error("write " + path + ": " + ErrnoText(errno));
  out << "# Written by the server at every start; changes here are overwritten.\n"
      << "listener " << port << "\n"
      << "allow_anonymous true\n"
      << "persistence false\n"
      // Requests and replies are small packets that wait on each other; Nagle's algorithm would
      // hold each one back for the peer's delayed acknowledgement.
      << "set_tcp_nodelay true\n"
      << "log_dest stderr\n";
  if (::geteuid() == 0) {
    // Started as root the broker switches to its own user, and that change of user clears the
    // parent-death signal that ends it together with this process. Staying root keeps it.
    out << "user root\n";
  }
  // Pushes the buffered text out now, so that a full disk shows in the stream state below; in the
  // destructor the error would be lost.
  out.flush();
  if (!out) return Error("write " + path + ": " + ErrnoText(errno));
  return {};
}

}  // namespace

MqttBroker::~MqttBroker() { Stop(); }

// Failures up to and including the spawn leave the recorded state of an earlier broker untouched;
// the fields change only once a new child exists.
Status MqttBroker::Start(int port, bool debugMode, const std::string& dataDir) {
  {
    std::lock_guard lock(mu_);
    // pid_ stays set after an exit, so exited_ is what allows another start.
    if (pid_ > 0 && !exited_) return Error("MQTT broker already running");
  }
  if (port < 1 || port > 65535) return Error("invalid MQTT port " + std::to_string(port));
  // Comes before the configuration is written, so a taken port leaves the existing file as it is.
  if (Status s = CheckPortFree(port); !s) return s;

  std::error_code ec;
  fs::create_directories(dataDir, ec);
  if (ec) return Error("create " + dataDir + ": " + ec.message());
  const std::string confPath = (fs::path(dataDir) / "mosquitto.conf").string();
  if (Status s = WriteConfig(confPath, port); !s) return s;

  platform::SpawnOptions options;
  options.silence = !debugMode;
  options.parentDeathSignal = SIGTERM;
  auto pid = platform::SpawnProcess({FindBrokerProgram(), "-c", confPath}, options);
  if (!pid.ok()) return Error::Wrap("start MQTT broker: ", pid.error());

  {
    // A joinable watcher here has already set exited_, so the join only waits for its last steps,
    // the notification and the log line.
    std::lock_guard join(joinMu_);
    if (watcher_.joinable()) watcher_.join();  // the watcher of an earlier broker that exited
  }
  {
    std::lock_guard lock(mu_);
    // Reset before the new watcher starts: if the child ended at once, a later reset would wipe
    // out its exited_ and a waiting Stop would never wake.
    pid_ = *pid;
    exited_ = false;
    ready_ = false;
    stopping_ = false;
    exitText_.clear();
  }
  watcher_ = std::jthread([this, p = *pid] { Watch(p); });

  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  // Probes without holding mu_, then sleeps up to 25 ms on cv_, so the broker's exit ends the wait
  // at once instead of at the deadline.
  while (!AcceptsConnections(port)) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, 25ms, [&] { return exited_; })) return Error("MQTT broker exited: " + exitText_);
    if (std::chrono::steady_clock::now() >= deadline) {
      // Stop locks mu_ itself, and the mutex is not recursive.
      lock.unlock();
      Stop();
      return Error("MQTT broker not accepting connections on port " + std::to_string(port) + " after 10s");
    }
  }
  {
    std::lock_guard lock(mu_);
    // The probe only shows that something accepted a connection. The exit is checked again under
    // the same lock that sets ready_, so a broker already recorded as ended is not marked ready.
    if (exited_) return Error("MQTT broker exited: " + exitText_);
    ready_ = true;
  }
  log::Info("🟢 [MQTT] Embedded Broker Starting on :1883");
  return {};
}

// Waits for the broker to end without reaping it first, so that Stop never signals a process id
// that was already handed back to the system.
void MqttBroker::Watch(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT leaves the child as a zombie, which keeps its pid reserved until the waitpid below;
    // a wait interrupted by a signal is repeated.
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  std::string text = rc == 0 ? ExitText(info) : "wait: " + ErrnoText(errno);
  bool report;
  {
    // Reaping and setting exited_ happen under the mutex Stop holds while it signals. Stop
    // therefore sees either a pid that still belongs to the child or exited_ already true.
    std::lock_guard lock(mu_);
    ::waitpid(pid, nullptr, 0);
    exited_ = true;
    exitText_ = text;
    // An exit before readiness is returned as Start's error, and one during Stop is wanted, so
    // neither is logged as a broker failure.
    report = ready_ && !stopping_;
  }
  cv_.notify_all();
  if (report) log::Error("🔥 [MQTT] Broker Error", {{"error", text}});
}

// With no broker running this only joins a leftover watcher. Otherwise the waits release mu_,
// which the watcher needs to record the exit.
void MqttBroker::Stop() {
  std::unique_lock lock(mu_);
  if (pid_ > 0 && !exited_) {
    stopping_ = true;
    ::kill(pid_, SIGTERM);
    if (!cv_.wait_for(lock, kTermGrace, [&] { return exited_; })) {
      ::kill(pid_, SIGKILL);
      // Has no time limit because SIGKILL cannot be caught or ignored.
      cv_.wait(lock, [&] { return exited_; });
    }
  }
  // Released first so that mu_ and joinMu_ are not held together. Of two concurrent calls, the
  // second finds the watcher no longer joinable.
  lock.unlock();
  std::lock_guard join(joinMu_);
  if (watcher_.joinable()) watcher_.join();
}

bool MqttBroker::Running() const {
  std::lock_guard lock(mu_);
  return pid_ > 0 && ready_ && !exited_;
}

// Gives -1 before the first start and keeps the last pid after an exit, so the value alone does
// not show that a broker runs.
pid_t MqttBroker::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

MqttService::MqttService(std::function<void(const std::string&)> onAnnounce) : onAnnounce_(std::move(onAnnounce)) {}

// The task uses the client without owning it, so it is joined before the client goes; the stop
// request cuts short both a pending Connect and the pause between attempts. The broker ends last
// so that the client can still say goodbye to it.
MqttService::~MqttService() {
  connectTask_.request_stop();
  if (connectTask_.joinable()) connectTask_.join();
  clientPtr_ = nullptr;
  client_.reset();
  broker_.Stop();
}

Status MqttService::InitBroker(int port, bool debugMode, const std::string& dataDir) {
  return broker_.Start(port, debugMode, dataDir);
}

void MqttService::InitClient(int port) {
  if (client_) return;
  MqttClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.clientId = "hydro_backend_core";
  o.keepAliveSeconds = 60;
  o.cleanSession = true;
  o.connectTimeout = 30s;
  o.maxReconnectDelay = 600s;
  o.onConnect = [] { log::Info("✅ [MQTT Client] Connected to Internal Broker"); };
  o.onConnectionLost = [](const Error& e) { log::Warn("⚠️ [MQTT Client] Connection lost", {{"error", e}}); };
  client_ = std::make_unique<MqttClient>(std::move(o));
  // Published before the task starts, because the task's own Subscribe finds the client through
  // this pointer.
  clientPtr_ = client_.get();
  connectTask_ = std::jthread([this](std::stop_token st) { ConnectTask(st); });
}

void MqttService::ConnectTask(std::stop_token st) {
  MqttClient* client = client_.get();
  while (!st.stop_requested()) {
    Status s = client->Connect(st);
    if (s) break;
    // A cancelled Connect also returns an error; it is no reason for a warning.
    if (st.stop_requested()) return;
    log::Warn("⏳ [MQTT Client] Waiting for broker...", {{"error", s.error()}});
    std::unique_lock lock(mu_);
    // The predicate is constantly false, so only the second running out or a stop request ends the
    // pause.
    cv_.wait_for(lock, st, 1s, [] { return false; });
  }
  if (st.stop_requested()) return;
  Status sub = Subscribe("hydro/announce", [this](const MqttMessage& m) { OnAnnounce(m); });
  if (!sub) log::Warn("[MQTT Client] Announcement subscription failed", {{"error", sub.error()}});
  {
    std::lock_guard lock(mu_);
    // Set after a failed subscription too and not cleared later: it tells that the first connect
    // is done, not that the client is connected now.
    clientReady_ = true;
  }
  cv_.notify_all();
}

// Retained messages are stored copies the broker hands to a new subscription, so they do not show
// that a device has just appeared. This runs on the client's network task, where a slow
// onAnnounce_ holds up other messages.
void MqttService::OnAnnounce(const MqttMessage& m) {
  if (m.retained) return;
  log::Info("📢 [Discovery] Device Announced", {{"payload", m.payload}});
  if (onAnnounce_) onAnnounce_(m.payload);
}

Status MqttService::Subscribe(const std::string& topic, MqttHandler handler) {
  MqttClient* client = InternalClient();
  if (client == nullptr || !client->IsConnected()) return {};
  return client->Subscribe(topic, 1, std::move(handler));
}

MqttClient* MqttService::InternalClient() const { return clientPtr_.load(); }

bool MqttService::WaitClientReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return clientReady_; });
}

}  // namespace vm::board
