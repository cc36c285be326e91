#pragma once
// The auto-off promises of the command path: an output that the server switched on with a "ttl"
// (or as the first half of a timed run) is switched off again when its time is up, even when the
// process died and started again meanwhile.
//
// A session is written to the database before the output goes on (`Arm`), takes effect in memory
// once the board confirmed the ON (`Commit`) and is forgotten only after an OFF succeeded. A failed
// OFF stays owed: it is tried again after 1 s, 2 s, 4 s ... (at most 60 s apart), each failure
// logged at ERROR and published as "CRITICAL_ERROR". At start-up (`Start`) owed sessions from an
// earlier run are re-armed, and those already due are switched off at once.
//
// The scheduler does not build commands: `SendOff` (the command service's) does, under the
// device's own command section, and answers whether the session was still the one it was asked
// to end.
//
//   AutoOffScheduler autoOff(db, bus, [&](const db::AutoOffRow& r, uint64_t gen) { return ...; });
//   auto ticket = autoOff.Arm("pump-1", "c1", 5000);   // before the ON is sent
//   ... ON succeeded ...  autoOff.Commit(*ticket);      // or autoOff.Revert(*ticket) when it failed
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

#include "core/error.h"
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

// One armed auto-off of one device.
struct ActiveTestSession {
  std::string DeviceID;
  std::chrono::system_clock::time_point StartedAt;
  int64_t DurationMs = 0;
  std::chrono::system_clock::time_point ExpiresAt;
};

class AutoOffScheduler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  enum class Outcome {
    Done,        // the OFF succeeded (or the device is gone for good): the session ends
    Superseded,  // a newer command of the device replaced or ended the session meanwhile
    Failed,      // the OFF did not reach the board: tried again later
  };
  struct Attempt {
    Outcome outcome = Outcome::Done;
    std::string error;
  };
  // Sends the session's OFF. `generation` identifies the session; the sender answers Superseded
  // when `IsCurrent` no longer holds for it.
  using SendOff = std::function<Attempt(const db::AutoOffRow& row, uint64_t generation)>;

  static constexpr auto kFirstRetry = std::chrono::seconds(1);
  static constexpr auto kMaxRetry = std::chrono::seconds(60);

  // What `Arm` wrote, to be committed once the ON succeeded or reverted when it failed.
  struct Ticket {
    db::AutoOffRow row;
    std::optional<db::AutoOffRow> previous;  // the row the device had before
  };

  // `db` and `bus` must outlive the scheduler. Nothing runs until `Start`.
  AutoOffScheduler(db::Database& db, bus::EventBus& bus, SendOff send, Clock now = {});
  // Stops the timer and waits for the attempts in flight.
  ~AutoOffScheduler();
  AutoOffScheduler(const AutoOffScheduler&) = delete;
  AutoOffScheduler& operator=(const AutoOffScheduler&) = delete;

  // Before the ON is sent: writes the device's row with the OFF to send in `ttlMs`. A database
  // failure is an error, and the ON must then not be sent.
  Result<Ticket> Arm(const std::string& deviceId, const std::string& controllerId, int64_t ttlMs);
  // The ON succeeded: the session replaces any earlier one of the device and its timer runs.
  void Commit(const Ticket& ticket);
  // The ON failed: the row the device had before is put back; a running session stays as it was.
  void Revert(const Ticket& ticket);
  // Ends the device's session, if any (a later state command, a successful OFF).
  void Disarm(const std::string& deviceId);

  bool IsCurrent(const std::string& deviceId, uint64_t generation) const;
  std::optional<ActiveTestSession> Find(const std::string& deviceId) const;
  size_t Armed() const;

  // Loads the sessions owed from an earlier run and starts the timer: sessions already due are
  // tried at once, the others are re-armed for their time. Once.
  void Start();

  // Shutdown: tries at once every session due before `deadline` (each once, no retries) and waits
  // for them and for attempts already in flight until `deadline`. Afterwards nothing is tried any
  // more; the sessions not switched off stay in the database for the next start. Answers how many
  // of the tried ones did not succeed or did not finish in time.
  size_t FlushForShutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    db::AutoOffRow row;
    std::chrono::steady_clock::time_point due;
    uint64_t generation = 0;
    bool inFlight = false;
  };

  void TimerLoop(std::stop_token stop);
  void Fire(const std::string& deviceId, uint64_t generation, bool final);
  int64_t NowMs() const;

  db::Database& db_;
  bus::EventBus& bus_;
  SendOff send_;
  Clock now_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> entries_;
  uint64_t nextGeneration_ = 0;
  uint64_t changes_ = 0;  // wakes the timer
  size_t inFlight_ = 0;
  bool started_ = false;
  bool closed_ = false;  // after the shutdown flush: nothing more is tried

  std::unique_ptr<BoundedExecutor> tasks_;  // the attempts
  std::jthread timer_;
};

}  // namespace vm::hardware
