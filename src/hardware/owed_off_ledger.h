#pragma once
// The one ledger of the OFFs the server owes: every output it switched on that something will
// switch off later is written down here before it goes on, and stays written down until the board
// confirmed the OFF.
//
// A row has an owner and may have a deadline:
//   - a command's "ttl" and the ON of a timed run (no owner, or the run's): its OFF is due at the
//     deadline;
//   - a run's plain ON (`Hold`, owned by the run's session id): no deadline; the run's stop, pause
//     or time-out settles it (`Settle`), a normal end releases it without an OFF (`Release`), and
//     a process that ended while holding it owes its OFF at the next start;
//   - an OFF a board did not take (`Owe`): due at once.
// A row is written to the database before the output goes on (`Arm`, `Hold`), takes effect in
// memory once the board confirmed the ON (`Commit`), and is forgotten only after an OFF succeeded.
// A failed OFF stays owed: it is tried again after 1 s, 2 s, 4 s ... (at most 60 s apart), each
// failure logged at ERROR and published as "CRITICAL_ERROR", and at once when its board is heard
// from again (`Answered`). At start-up (`Start`) the rows of an earlier process are taken up: the
// due ones and every held one (its run died with that process) are switched off at once.
//
// One row per device: a newer owner's confirmed command of the device takes the row over, so a
// late retry of an older owner never cuts a newer run short.
//
// The ledger does not build commands: `SendOff` (the command service's) does, under the device's
// own command section, and answers whether the row was still the one it was asked to end.
//
//   OwedOffLedger ledger(db, bus, [&](const db::AutoOffRow& r, uint64_t gen) { return ...; });
//   auto ticket = ledger.Arm("pump-1", "c1", 5000);   // before the ON is sent
//   ... ON succeeded ...  ledger.Commit(*ticket);      // or ledger.Revert(*ticket) when it failed
//   ledger.Settle("session-7", "STOP");                // the run's OFFs, retried until confirmed
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/time_service.h"
#include "db/auto_off_store.h"

namespace vm {
class BoundedExecutor;
}
namespace vm::bus {
class EventBus;
}
namespace vm::db {
class Database;
}

namespace vm::hardware {

// One armed auto-off (a deadline) of one device.
struct ActiveTestSession {
  std::string DeviceID;
  std::chrono::system_clock::time_point StartedAt;
  int64_t DurationMs = 0;
  std::chrono::system_clock::time_point ExpiresAt;
};

class OwedOffLedger {
 public:
  enum class Outcome {
    Done,        // the OFF succeeded (or the device is gone for good): the row ends
    Superseded,  // a newer command of the device replaced or ended the row meanwhile
    Failed,      // the OFF did not reach the board: tried again later
  };
  struct Attempt {
    Outcome outcome = Outcome::Done;
    std::string error;
  };
  // Sends the row's OFF. `generation` identifies the row; the sender answers Superseded when
  // `IsCurrent` no longer holds for it.
  using SendOff = std::function<Attempt(const db::AutoOffRow& row, uint64_t generation)>;

  static constexpr auto kFirstRetry = std::chrono::seconds(1);
  static constexpr auto kMaxRetry = std::chrono::seconds(60);

  // What `Arm` or `Hold` wrote, to be committed once the ON succeeded or reverted when it failed.
  struct Ticket {
    db::AutoOffRow row;
    std::optional<db::AutoOffRow> previous;  // the row the device had before
  };

  // `db` and `bus` must outlive the ledger. Nothing is sent until `Start`.
  OwedOffLedger(db::Database& db, bus::EventBus& bus, SendOff send, NowFunction now = {});
  // Stops the timer and waits for the attempts in flight.
  ~OwedOffLedger();
  OwedOffLedger(const OwedOffLedger&) = delete;
  OwedOffLedger& operator=(const OwedOffLedger&) = delete;

  // Before the ON is sent: writes the device's row with the OFF due `ttlMs` after the ON. A
  // database failure is an error, and the ON must then not be sent.
  // `command` and `offParams` are the OFF to send ("OFF" {"state": 0} unless given; a command with
  // a route of its own goes to that route's sender).
  Result<Ticket> Arm(const std::string& deviceId, const std::string& controllerId, int64_t ttlMs,
                     const std::string& owner = {}, const std::string& command = "OFF",
                     const json::Value& offParams = json::Value());
  // Before a run's plain ON is sent: writes the device's row, held for `owner` without a deadline.
  Result<Ticket> Hold(const std::string& deviceId, const std::string& controllerId, const std::string& owner);
  // The ON succeeded: the row replaces any earlier one of the device (an older owner's pending
  // OFF is closed with a log line) and its deadline, if any, runs.
  void Commit(const Ticket& ticket);
  // The ON failed: the row the device had before is put back; a row in memory stays as it was.
  void Revert(const Ticket& ticket);
  // Ends the device's row, if any (a later state command, a successful OFF).
  void Disarm(const std::string& deviceId);

  // An OFF owed from now on: the device's row (written first, then in memory) is due at once,
  // kept for `owner`. `offParams` (an object; empty keeps the row's own) are the OFF's parameters.
  // Answers the failure to write it.
  Status Owe(const std::string& deviceId, const std::string& controllerId, const std::string& owner,
             const json::Value& offParams = json::Value::object());
  // The owner's rows are due at once: each OFF is sent (side by side) and retried until the board
  // confirms it. `reason` goes into the log. Answers the devices whose OFF is now owed. `only`,
  // when given, limits the settle to those of the owner's rows (a pause spares what the run keeps
  // running through it).
  std::vector<std::string> Settle(const std::string& owner, const std::string& reason,
                                  const json::Value& offParams = json::Value::object(),
                                  const std::vector<std::string>* only = nullptr);
  // Waits until each of `devices` had an attempt that ended after `Mark()` answered `mark`, or is
  // owed nothing now (switched off, or taken over by a newer command), at most until `deadline`.
  uint64_t Mark() const;
  void WaitTried(const std::vector<std::string>& devices, uint64_t mark,
                 std::chrono::steady_clock::time_point deadline);
  // A row written by an older version of something else (its own table): stored and taken up as
  // it is, due at its time.
  Status Adopt(db::AutoOffRow row);
  // The OFFs of rows whose command is `command` go to `send` in place of the ledger's own sender;
  // an empty `send` removes the route. Attempts already made through the old one may still run.
  void Route(const std::string& command, SendOff send);
  // Rows of `owner` in memory.
  size_t CountOwned(const std::string& owner) const;
  // The owner's held rows end without an OFF (a normal end of its run); rows with a deadline stay.
  void Release(const std::string& owner);
  // A message came from the controller: its OFFs waiting out a back-off are tried now (at most
  // once a second each).
  void Answered(const std::string& controllerId);

  bool IsCurrent(const std::string& deviceId, uint64_t generation) const;
  // The owner of the device's row, if it has one.
  std::optional<std::string> OwnerOf(const std::string& deviceId) const;
  // The device's row with a deadline, if any (a held row is not a timed session).
  std::optional<ActiveTestSession> Find(const std::string& deviceId) const;
  // Rows in memory, held ones included.
  size_t Armed() const;

  // Loads the rows owed from an earlier process and starts the timer: due and held rows are tried
  // at once, the others at their time. Once.
  void Start();

  // Shutdown: tries at once every row due before `deadline` (each once, no retries) and waits for
  // them and for attempts already in flight until `deadline`. Afterwards nothing is tried any
  // more; the rows not switched off stay in the database for the next start. Answers how many of
  // the tried ones did not succeed or did not finish in time.
  size_t FlushForShutdown(std::chrono::steady_clock::time_point deadline);
  // After the shutdown flush: the ledger sends nothing more itself.
  bool Closed() const;

 private:
  struct Entry {
    db::AutoOffRow row;
    std::optional<std::chrono::steady_clock::time_point> due;  // none: held for its owner
    std::chrono::steady_clock::time_point lastTry{};
    uint64_t generation = 0;
    bool inFlight = false;
  };

  Result<Ticket> Write(db::AutoOffRow row);
  void RecountLocked();
  void MakeDueLocked(Entry& e, std::chrono::steady_clock::time_point when);
  void TimerLoop(std::stop_token stop);
  void Fire(const std::string& deviceId, uint64_t generation, bool final);
  int64_t NowMs() const;

  db::Database& db_;
  bus::EventBus& bus_;
  SendOff send_;
  NowFunction now_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, SendOff> routes_;
  uint64_t nextGeneration_ = 0;
  uint64_t changes_ = 0;  // wakes the timer
  size_t inFlight_ = 0;
  uint64_t seq_ = 0;  // attempts ended so far
  // Per device: `seq_` when its last attempt ended, and attempts still running (an attempt's own
  // success may end the row before the attempt itself has ended).
  std::map<std::string, uint64_t> triedAt_;
  std::map<std::string, int> firing_;
  bool started_ = false;
  bool closed_ = false;          // after the shutdown flush: nothing more is tried
  std::atomic<int> failing_{0};  // rows waiting out a back-off; `Answered` is free while none

  std::unique_ptr<BoundedExecutor> tasks_;  // the attempts
  std::jthread timer_;
};

}  // namespace vm::hardware
