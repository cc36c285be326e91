#pragma once
// The one link to each controller board and the road of raw board commands to it.
//
// Raw packets go through one bounded queue per controller (`EnqueueCommand`), leave through the
// link's `Send`, and their replies are matched here by the reply's "id". Driver JSON requests use
// the link's own `SendJSON` and never pass through the queue. Every message a link passes up
// refreshes the controller's last contact; boot announcements start the expander initialisation.
//
// Pending raw requests are keyed by (controller id, request id): a reply from one board can only
// settle a request sent to that board, and a request that replaces another under the same key
// (packets without an ID share their command name as id) has a timer of its own that the
// replaced one's timer never touches.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "board/packet.h"
#include "board/transport.h"
#include "core/error.h"
#include "core/json.h"
#include "core/local_key.h"
#include "core/time_service.h"

namespace vm {
class BoundedExecutor;
}
namespace vm::board {
class MqttService;
}
namespace vm::bus {
class EventBus;
}
namespace vm::db {
class Database;
}

namespace vm::hardware {

// What the manager needs to know of a controller to open its link.
struct ControllerLink {
  std::string id;
  std::string macAddress;
  std::string type;  // "mqtt", "network", anything else: serial
  std::string serialPort;
  int64_t baudRate = 0;
  std::string ip;
  int64_t port = 0;
  std::string mqttId;
  std::string mqttAuth;
  std::string mqttUrl;
};

// The controllers table as the manager sees it.
class ControllerDirectory {
 public:
  virtual ~ControllerDirectory() = default;
  // A missing or deleted controller is an error.
  virtual Result<ControllerLink> Find(const std::string& id) = 0;
  // Writes the controller's last_connection_check; failures are the directory's own business.
  virtual void TouchLastContact(const std::string& id, std::chrono::system_clock::time_point when) = 0;
  // Sets the controller (and what hangs on it) "offline".
  virtual void MarkOffline(const std::string& id) = 0;
};

// The directory over the controllers table; offline goes through the status cascade.
class DbControllerDirectory final : public ControllerDirectory {
 public:
  // `secrets` opens the sealed MQTT login for the link; without it the stored form is handed on.
  DbControllerDirectory(db::Database& db, bus::EventBus& bus, const crypto::SecretBox* secrets = nullptr)
      : db_(db), bus_(bus), secrets_(secrets) {}
  Result<ControllerLink> Find(const std::string& id) override;
  void TouchLastContact(const std::string& id, std::chrono::system_clock::time_point when) override;
  void MarkOffline(const std::string& id) override;

 private:
  db::Database& db_;
  bus::EventBus& bus_;
  const crypto::SecretBox* secrets_;
};

// Creates a fresh, unconnected transport for a connection type.
using TransportFactory = std::function<std::unique_ptr<board::IHardwareTransport>(const std::string& type)>;

// "mqtt" → MqttTransport on `mqtt` (may be null), "network" → UdpTransport, anything else
// (compared exactly, the empty text included) → SerialTransport; each waits for a reply as long
// as `timings` says for its kind.
TransportFactory DefaultTransportFactory(board::MqttService* mqtt, board::LinkTimings timings = {});

// The address and options `Connect` gets for a controller.
struct ConnectTarget {
  std::string address;
  json::Value options;
};
ConnectTarget BuildConnectTarget(const ControllerLink& link);

// The id forms of raw packets: the Unix time in milliseconds modulo 1,000,000, or in microseconds
// modulo 2,000,000,000, as decimal text.
enum class PacketIdFormat { kMillis, kMicros };

class HardwareManager {
 public:
  using BoardStarted = std::function<void(const std::string& controllerId)>;

  static constexpr size_t kQueueCapacity = 100;
  static constexpr auto kContactWriteInterval = std::chrono::seconds(60);
  static constexpr auto kQueueGrace = std::chrono::milliseconds(500);

  // `directory` must outlive the manager. `onBoardStarted` (may be empty) runs on a background
  // task after every successful connect and on every boot announcement. `now` is the wall clock
  // of the last-contact column.
  HardwareManager(ControllerDirectory& directory, TransportFactory factory, BoardStarted onBoardStarted = {},
                  NowFunction now = {});
  // Stops the workers (after their current job), closes the links without marking anything
  // offline, and waits for the background tasks.
  ~HardwareManager();
  HardwareManager(const HardwareManager&) = delete;
  HardwareManager& operator=(const HardwareManager&) = delete;

  // The id of the next raw packet, from `now` (the caller's clock) in `format`. Every sender of
  // raw packets takes its ids from here, so an id is never the same as the one handed out before,
  // whoever asked for either: the instants behind them only grow, and an id asked for within the
  // same unit as the one before takes the next unit.
  std::string NextPacketId(PacketIdFormat format, std::chrono::system_clock::time_point now);

  // Sends one raw packet through the controller's queue and waits for its reply's payload, the
  // error of the reply, a send failure, its time-out (counted from the hand-over to the link) or
  // the total limit of `timeout` + 500 ms counted from now, whichever comes first.
  Result<json::Value> EnqueueCommand(const std::string& controllerId, std::chrono::nanoseconds timeout,
                                     const board::HardwarePacket& packet);

  // The controller's connected link, opened when needed; attempts for one controller are
  // serialised, so concurrent callers share one connect.
  Result<std::shared_ptr<board::IHardwareTransport>> GetOrConnectTransport(const std::string& controllerId);

  // Called (on the link's task) for every message a board sends, with its controller's id; empty
  // for none. The listener must return quickly.
  void SetContactListener(std::function<void(const std::string& controllerId)> listener);

  // Drops the controller's link and closes it (its close handler marks the controller offline).
  // Nothing happens when there is no connected link.
  void Disconnect(const std::string& controllerId);

  // Waits until no controller's queue holds a job and no sent command waits for its reply, for up
  // to `limit`; answers whether it got there. The stop calls it before the links close, so a
  // command already handed to the road reaches its board.
  bool Drain(std::chrono::milliseconds limit);

  // Jobs waiting in the controller's queue (not counting the one its worker runs); waits up to
  // `limit` until there are at least `count`. For diagnostics and tests.
  bool WaitQueued(const std::string& controllerId, size_t count, std::chrono::milliseconds limit);

 private:
  struct Outcome;
  struct CommandQueue;
  struct Timers;
  struct Timer;
  // One raw packet handed to a link and not yet settled.
  struct Pending {
    std::shared_ptr<Outcome> outcome;
    std::shared_ptr<Timer> timer;
    uint64_t generation = 0;  // tells this registration from a later one under the same key
  };
  using RequestKey = std::pair<std::string, std::string>;  // controller id, request id

  void ProcessQueue(std::stop_token stop, const std::string& controllerId, CommandQueue& queue);
  Status ExecutePacket(const std::string& controllerId, std::chrono::nanoseconds timeout,
                       const std::shared_ptr<Outcome>& outcome, const board::HardwarePacket& packet);
  void HandleTimeout(const RequestKey& key, uint64_t generation, const std::string& cmd,
                     std::chrono::nanoseconds timeout);
  void HandleMessage(const std::string& controllerId, const json::Value& message);
  void HandleClose(const std::string& controllerId, const board::IHardwareTransport* link);
  void NoteContact(const std::string& controllerId);
  // Guarded by contactMu_, and called under it: once unset, no call of it is still running.
  std::function<void(const std::string&)> contactListener_;
  void StartBoard(const std::string& controllerId);
  // Under mu_: removes the pending entry and the active command, stops its timer.
  void SettleLocked(std::map<RequestKey, Pending>::iterator it);

  ControllerDirectory& directory_;
  TransportFactory factory_;
  BoardStarted onBoardStarted_;
  NowFunction now_;

  std::unique_ptr<BoundedExecutor> tasks_;  // last-contact writes, board starts, released links
  std::unique_ptr<Timers> timers_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<board::IHardwareTransport>> transports_;
  std::map<std::string, std::shared_ptr<CommandQueue>> commandQueues_;
  std::map<std::string, std::string> activeCommands_;
  std::map<RequestKey, Pending> pendingReqs_;
  std::map<std::string, std::shared_ptr<std::mutex>> connMutexes_;
  uint64_t nextGeneration_ = 0;

  std::mutex contactMu_;
  std::map<std::string, std::chrono::system_clock::time_point> lastDbWrite_;

  std::mutex packetIdMu_;         // guards the two members below
  int64_t lastPacketMicros_ = 0;  // the instant behind the id handed out last
  std::string lastPacketId_;
};

}  // namespace vm::hardware
