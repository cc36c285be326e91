#pragma once
// The optional outgoing link of this installation to a remote hub. One manager per process: it
// starts with the process when vml.enabled is set and the hub URL and cluster secret are
// configured, dials <hub URL>/v1/node, logs in with the cluster secret, keeps the link alive with
// PINGs, answers the hub's snapshot requests, reconnects with back-off, and publishes
// "VML_CONNECTED" and "VML_DISCONNECTED" on the bus. The hub can only read: nothing it sends
// commands the installation.
//
//   remote::SetHardwareIDProvider(MachineId);
//   remote::LinkClientManager link({.snapshot = &provider});
//   link.Start();                       // idle (and logged) when disabled or not configured
//   link.ConnectNow();                  // the REST route's connect: within about 3 s
//   json::Value status = link.GetStatus();
//
// The hub URL and the secret are read when a loop starts and kept for its reconnections; the
// viewer code is read at every login. The live vml values are read under config::VmlMutex().
// `mu` (the loop and its connection) and `statusMu` (the session's status) are never held
// together, nor across network input and output.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace vm::bus {
class EventBus;
}
namespace vm::web {
class Trust;
}

namespace vm::remote {

inline constexpr const char* kConnectedTopic = "VML_CONNECTED";
inline constexpr const char* kDisconnectedTopic = "VML_DISCONNECTED";

// Builds the payload of "RESP_SNAPSHOT"; called on the link's loop task.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  virtual Result<json::Value> GetSnapshot() = 0;
};

// The source of this machine's stable identifier, process-wide; start-up installs it before the
// link starts.
void SetHardwareIDProvider(std::function<std::string()> provider);
// The identifier, or "node-" and the host name when no provider is installed or it answers "".
std::string NodeID();
std::string HostName();

// The wait before attempt n+1 of a loop: 2^min(n,5) s, at most 30 s, moved by a random amount
// within a quarter of it either way; 0 for n <= 0.
std::chrono::nanoseconds BackoffDelay(int64_t n);

// The protocol's times; tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds authWait{15000};      // for the challenge, and for the verdict
  std::chrono::milliseconds readDeadline{35000};  // silence that ends a session
  std::chrono::milliseconds pingInterval{15000};
  std::chrono::milliseconds writeLimit{10000};
  std::chrono::milliseconds snapshotWriteLimit{15000};
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds connectWait{3000};                 // how long ConnectNow waits for the first outcome
  std::function<std::chrono::nanoseconds(int64_t)> backoff{};  // empty: BackoffDelay
};

// The status of the REST routes, keys in order: "enabled", "running", "connected", "nodeId",
// "hubUrl", "clusterSecret" and "viewerCode" (masked when set), "nodeLabel", "hasViewerCode",
// "lastConnectedAt", "lastSnapshotAt" (RFC 3339 in the local zone, or null), "snapshotsServed".
struct LinkCounters {
  bool running = false;
  bool connected = false;
  std::optional<db::Time> lastConnectedAt;
  std::optional<db::Time> lastSnapshotAt;
  int64_t snapshotsServed = 0;
};
json::Value StatusJson(const config::VMLConfig& cfg, const LinkCounters& counters);

// The live vml values, read whole under their lock.
config::VMLConfig LiveVmlConfig();

class LinkClientManager {
 public:
  struct Options {
    SnapshotSource* snapshot = nullptr;
    bus::EventBus* bus = nullptr;       // null: the process's bus
    const web::Trust* trust = nullptr;  // null: the process's trust
    LinkTimings timings{};
  };
  explicit LinkClientManager(Options options);
  // Stops the loop and joins its tasks.
  ~LinkClientManager();
  LinkClientManager(const LinkClientManager&) = delete;
  LinkClientManager& operator=(const LinkClientManager&) = delete;

  // Starts the connection loop when the live configuration allows it; answers the function that
  // cancels that loop (one that does nothing when it stayed idle). Does not stop a running loop.
  std::function<void()> Start(std::stop_token context = {});
  // Cancels the loop, closes its connection and joins its tasks. Publishes nothing.
  void Stop();
  // Replaces any loop by a new one and waits for the first login's outcome, up to 3 s (then no
  // error: the attempt goes on in the background).
  Status ConnectNow(std::stop_token context = {});
  // Stop, and one "VML_DISCONNECTED" when a session was open.
  void DisconnectNow();
  json::Value GetStatus();

 private:
  struct LoopContext;
  struct SafeConn;
  struct Ready;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<LoopContext> context;  // cancelled by Stop, whichever loop it is
  };

  void StartLoopLocked(std::shared_ptr<LoopContext> ctx, std::string hubUrl, std::string secret,
                       std::shared_ptr<Ready> ready);
  void RunLoop(std::shared_ptr<LoopContext> ctx, const std::string& hubUrl, const std::string& secret,
               std::shared_ptr<Ready> ready);
  Status Attempt(LoopContext& ctx, const std::string& hubUrl, const std::string& secret,
                 const std::shared_ptr<Ready>& ready);
  Status MessageLoop(LoopContext& ctx, SafeConn& conn, const std::string& nodeId);
  void PingLoop(SafeConn& conn, std::stop_token stop);
  void HandleRefreshRequest(SafeConn& conn, const std::string& nodeId);
  void EmitEvent(const std::string& topic, const std::string& text);
  std::chrono::nanoseconds Backoff(int64_t n) const;

  SnapshotSource* snapshot_;
  bus::EventBus* bus_;
  const web::Trust* trust_;
  LinkTimings timings_;

  std::mutex mu_;  // enabled_, cancel_, activeConn_
  bool enabled_ = false;
  std::shared_ptr<LoopContext> cancel_;
  std::shared_ptr<SafeConn> activeConn_;

  std::shared_mutex statusMu_;  // the five below
  int64_t connID_ = 0;
  bool connected_ = false;
  std::optional<db::Time> lastConnectedAt_;
  std::optional<db::Time> lastSnapshotAt_;
  int64_t snapshotsServed_ = 0;

  std::mutex tasksMu_;  // the loop tasks started, joined by Stop (taken after mu_, never with statusMu_)
  std::vector<Task> tasks_;
};

}  // namespace vm::remote
