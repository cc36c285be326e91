#pragma once
// The server side of the battery boards' check-in. A board in deep sleep wakes on its own timer,
// sends one UDP datagram and waits for the answer:
//
//   {"type":"HELLO","mac":"aa-bb-cc-dd-ee-ff"}
//   {"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:FF","readings":{"<device id>":[20.1, {"ok":1,"value":20.3}]}}
//
// The receiver owns the socket and the datagram: it trims and decodes it, normalises the MAC and
// hands the check-in to its sink (the hardware layer), which finds the controller, stores the
// readings and says what the board is to be told:
//
//   {"sleep":1800,"retries":3,"retryDelay":5,"jobs":[{"cmd":"ADC_READ","delay":50,"deviceId":"s1",...}]}
//
// or {"sleep":0} for a board that is to stay awake. The receiver sends that answer from the same
// socket, with the job list shortened to what the firmware reads, and tells the sink it went out.
// Nothing is kept per board between datagrams.
//
// Datagrams are handled on a small pool of tasks (ReceiverLimits). The pool's queue drops its
// oldest datagram when full: a board repeats its check-in until answered, so under a flood the
// newest datagrams are the ones worth answering, and the socket is always read at once. A datagram
// equal to one from the same sender that is still waiting or being handled is a repeat and is
// dropped: the answer to the first goes to the same address.
//
//   hardware::DeepSleepCheckIns checkIns(db, bus, pushedReadings);
//   TelemetryReceiver receiver(checkIns);
//   if (Status st = receiver.Start(9999); !st) { /* logged; the rest of the server runs without it */ }
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "core/error.h"
#include "core/executor.h"
#include "core/json.h"

namespace vm::board {

// One decoded check-in.
struct CheckIn {
  std::string type;      // as sent, never empty: "HELLO", "TELEMETRY" or anything else
  std::string mac;       // in capitals with ":" separators, never empty
  std::string ip;        // the sender's address
  std::string from;      // "<ip>:<port>", for the log
  json::Value readings;  // device id -> list of samples (or null); an empty object when none
};

// What a board is told.
struct CheckInAnswer {
  std::string controllerId;
  std::string mode;  // the controller's operation mode the answer follows; "always_on" when it had none
  // {"sleep":0}, or {"sleep":S,"retries":N,"retryDelay":D,"jobs":[job, …] or null}
  json::Value body;
};

// Where check-ins go. Datagrams are handled at the same time, so both members may be called from
// several tasks at once.
class CheckInSink {
 public:
  virtual ~CheckInSink() = default;
  // Finds the board's controller, stores what the check-in brings and answers what the board is to
  // be told; nullopt when it gets no answer.
  virtual std::optional<CheckInAnswer> Accept(const CheckIn& checkIn) = 0;
  // Called once the answer has been handed to the socket (its "jobs" possibly shortened).
  virtual void Answered(const CheckInAnswer& answer) = 0;
};

// The most the board's firmware reads of an answer; longer answers lose jobs from the end.
inline constexpr std::size_t kMaxAnswerBytes = 1023;

// The receiver's pool. Each datagram costs a few database statements (about a millisecond, more
// while the database is busy); four tasks keep the database busy, and 64 waiting datagrams are
// more boards than wake in the same second while keeping the wait of the newest one well under a
// second. A board whose datagram gave way repeats its check-in.
struct ReceiverLimits {
  std::size_t workers = 4;
  std::size_t queue = 64;          // datagrams waiting; at the cap the oldest is dropped and counted
  ThreadStarter startThread = {};  // empty: StartThread
};

struct ReceiverStats {
  ExecutorStats tasks;   // the pool: datagrams dropped under load are `dropped` (and `refused`)
  uint64_t repeats = 0;  // datagrams dropped as repeats of one waiting or in hand
};

class TelemetryReceiver {
 public:
  // `sink` must outlive the receiver.
  explicit TelemetryReceiver(CheckInSink& sink, ReceiverLimits limits = {});
  // Stops like Stop().
  ~TelemetryReceiver();
  TelemetryReceiver(const TelemetryReceiver&) = delete;
  TelemetryReceiver& operator=(const TelemetryReceiver&) = delete;

  // Binds UDP on every IPv4 interface at `port` (0: a free port, see Port()) and serves on a task
  // of its own until Stop(). A bind failure is logged and answered; there is no retry. Only one
  // Start per receiver.
  Status Start(uint16_t port);
  // Ends the receive loop, closes the socket and waits for the datagrams being handled. Idempotent.
  void Stop();
  // The bound port; 0 before Start.
  uint16_t Port() const;
  ReceiverStats Stats() const;

 private:
  struct Net;     // the socket and its event loop
  struct Sender;  // where a datagram came from
  class InHand;   // marks a datagram waiting or in hand for as long as its task exists

  void Receive();
  void HandOver(std::size_t bytes);  // the datagram in the read buffer, to the pool
  void HandlePacket(const std::string& data, const Sender& from);
  void Respond(const CheckInAnswer& answer, const Sender& to);
  void SendText(std::string text, const Sender& to);

  CheckInSink& sink_;

  mutable std::mutex mu_;  // guards the lifecycle (net_, started_, stopped_)
  std::unique_ptr<Net> net_;
  bool started_ = false;
  bool stopped_ = false;
  uint16_t port_ = 0;

  // Sender and bytes of every datagram waiting or in hand. Before tasks_: the tasks' marks go with
  // them.
  std::mutex inHandMu_;
  std::unordered_set<std::string> inHand_;
  std::atomic<uint64_t> repeats_{0};
  std::atomic<int64_t> lastRepeatLog_{0};  // steady-clock milliseconds of the last repeat line

  BoundedExecutor tasks_;
  std::jthread loop_;  // runs the socket's event loop; joined in Stop
};

}  // namespace vm::board
