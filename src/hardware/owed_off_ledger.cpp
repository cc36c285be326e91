/*
 * Remembers which outputs must still be switched off and sends the OFF when its time comes, with
 * growing pauses after failures. A switch-on takes two steps: Arm or Hold stores the row and
 * returns a ticket, then Commit makes it live in entries_ or Revert restores the stored row. The
 * timer thread sleeps until the earliest due entry and passes due ones to the executor, where Fire
 * calls the sender and settles the result. mu_ guards the live state and is released during sends
 * and database calls; a change to the entries raises changes_ and notifies cv_.
 */
#include "hardware/owed_off_ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/bus.h"
#include "core/executor.h"
#include "core/log.h"

namespace vm::hardware {
namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t ToMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point FromMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// After `attempts` failures: 1 s, 2 s, 4 s ... at most 60 s.
std::chrono::milliseconds RetryDelay(int64_t attempts) {
  std::chrono::milliseconds d = OwedOffLedger::kFirstRetry;
  // The first failure waits kFirstRetry unchanged. The seventh doubles six times to 64 s and is
  // cut to 60 s below. Stopping at the maximum also keeps a large stored attempt count from
  // overflowing the delay.
  for (int64_t i = 1; i < attempts && d < OwedOffLedger::kMaxRetry; ++i) d *= 2;
  return std::min<std::chrono::milliseconds>(d, OwedOffLedger::kMaxRetry);
}

}  // namespace

OwedOffLedger::OwedOffLedger(db::Database& db, bus::EventBus& bus, SendOff send, NowFunction now)
    : db_(db),
      bus_(bus),
      send_(std::move(send)),
      now_(OrSystemNow(std::move(now))),
      // At most one attempt per timed output is in flight: up to 8 run at once, up to 1,024 wait.
      // An attempt the executor refuses is made by the submitting task itself (below): an
      // output must never stay on because a queue was full.
      tasks_(std::make_unique<BoundedExecutor>(
          ExecutorLimits{.name = "auto-off attempts", .maxWorkers = 8, .queueCapacity = 1024})) {}

// The order matters: the timer thread submits to tasks_, so it is joined before tasks_ goes, and
// the attempts still running use mu_, cv_ and the maps, so they end before the members are
// destroyed.
OwedOffLedger::~OwedOffLedger() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    ++changes_;
  }
  cv_.notify_all();
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  tasks_.reset();  // waits for the attempts in flight
}

int64_t OwedOffLedger::NowMs() const { return ToMillis(now_()); }

// Stores the row but leaves entries_ alone, so nothing fires from it until Commit. If the process
// ends in between, Start finds the stored row and sends its OFF. `previous` is the live row, which
// Revert needs to undo the overwrite.
Result<OwedOffLedger::Ticket> OwedOffLedger::Write(db::AutoOffRow row) {
  Ticket t;
  t.row = std::move(row);
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(t.row.DeviceID); it != entries_.end()) t.previous = it->second.row;
  }
  if (Status st = db::UpsertAutoOff(db_, t.row); !st)
    return Error::Wrap(fmt::format("cannot record the owed OFF of device {}: ", t.row.DeviceID), st.error());
  return t;
}

Result<OwedOffLedger::Ticket> OwedOffLedger::Arm(const std::string& deviceId, const std::string& controllerId,
                                                 int64_t ttlMs, const std::string& owner, const std::string& command,
                                                 const json::Value& offParams) {
  db::AutoOffRow row;
  row.DeviceID = deviceId;
  row.ControllerID = controllerId;
  row.Command = command;
  // Anything but an object falls back to {"state": 0}; an empty object is kept as it is.
  row.Params = offParams.is_object() ? offParams : json::Map({{"state", 0}});
  row.StartedAtMs = NowMs();
  row.DurationMs = ttlMs;
  // Provisional, since Commit counts the time anew in memory: armed at 10,000 ms for 5,000 ms, the
  // stored row is due at 15,000.
  row.DueAtMs = row.StartedAtMs + ttlMs;
  row.Owner = owner;
  return Write(std::move(row));
}

// A held row has no due time, so the timer passes over it until Settle or Owe turns it into an
// owed OFF, or Release drops it.
Result<OwedOffLedger::Ticket> OwedOffLedger::Hold(const std::string& deviceId, const std::string& controllerId,
                                                  const std::string& owner) {
  db::AutoOffRow row;
  row.DeviceID = deviceId;
  row.ControllerID = controllerId;
  row.Command = "OFF";
  row.Params = json::Map({{"state", 0}});
  row.StartedAtMs = NowMs();
  row.Owner = owner;
  row.Held = true;
  return Write(std::move(row));
}

// Second step after Arm or Hold, for a command the board confirmed. The new entry replaces the
// device's old one under a new generation, so an attempt still running for the old one can no
// longer change it.
void OwedOffLedger::Commit(const Ticket& ticket) {
  std::optional<db::AutoOffRow> closed;
  {
    std::lock_guard lk(mu_);
    Entry e;
    e.row = ticket.row;
    // The row runs from the board's confirmation on.
    e.row.StartedAtMs = NowMs();
    // Two clocks: the wall clock for the row's times, the steady clock for the timer, so setting
    // the system time does not shift a running deadline. Armed at 10,000 ms for 5,000 ms and
    // confirmed at 10,800, the live row is due at 15,800, while the stored one keeps 15,000.
    if (!e.row.Held) {
      e.row.DueAtMs = e.row.StartedAtMs + e.row.DurationMs;
      e.due = SteadyClock::now() + std::chrono::milliseconds(e.row.DurationMs);
    }
    e.generation = ++nextGeneration_;
    // A device without an entry gets a fresh slot here, told by its generation 0.
    auto& slot = entries_[ticket.row.DeviceID];
    // An older owner's OFF that was already owed (due, or failing) is closed, not just replaced.
    const bool pending = slot.row.Attempts > 0 || (slot.due && *slot.due <= SteadyClock::now());
    if (slot.generation != 0 && slot.row.Owner != e.row.Owner && pending) closed = slot.row;
    slot = std::move(e);
    RecountLocked();
    ++changes_;
  }
  cv_.notify_all();
  if (closed)
    log::Info("Owed OFF closed: a newer confirmed command of the device took its place",
              {{"deviceId", closed->DeviceID},
               {"owner", closed->Owner},
               {"newOwner", ticket.row.Owner},
               {"attempts", closed->Attempts}});
}

// The other way to end a ticket, in place of Commit. Only the database needs undoing, because
// Write never touched entries_; without a previous live row the stored one is deleted.
void OwedOffLedger::Revert(const Ticket& ticket) {
  Status st = ticket.previous ? db::UpsertAutoOff(db_, *ticket.previous) : db::DeleteAutoOff(db_, ticket.row.DeviceID);
  if (!st)
    log::Warn("⏰ [AutoOff] Could not restore the stored session",
              {{"deviceId", ticket.row.DeviceID}, {"error", st.error()}});
}

// Forgets what the device owes, live entry first. An attempt still in flight then finds no entry
// of its generation and leaves the ledger's rows as they are.
void OwedOffLedger::Disarm(const std::string& deviceId) {
  {
    std::lock_guard lk(mu_);
    // Most commands switch a device that owes nothing: then nothing changed, and the timer and
    // the waiters are left asleep.
    if (entries_.erase(deviceId) == 0) return;
    RecountLocked();
    ++changes_;
  }
  cv_.notify_all();
  // A row left behind only costs a needless OFF at the next start.
  if (Status st = db::DeleteAutoOff(db_, deviceId); !st)
    log::Warn("⏰ [AutoOff] Could not remove the stored session", {{"deviceId", deviceId}, {"error", st.error()}});
}

// The sender receives the generation along with the row, so it can ask here whether its OFF is
// still wanted. False once the entry was removed or replaced.
bool OwedOffLedger::IsCurrent(const std::string& deviceId, uint64_t generation) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(deviceId);
  return it != entries_.end() && it->second.generation == generation;
}

std::optional<ActiveTestSession> OwedOffLedger::Find(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(deviceId);
  // A held row has no end to report, so it counts as no session.
  if (it == entries_.end() || it->second.row.Held) return std::nullopt;
  const db::AutoOffRow& r = it->second.row;
  ActiveTestSession s;
  s.DeviceID = r.DeviceID;
  s.StartedAt = FromMillis(r.StartedAtMs);
  s.DurationMs = r.DurationMs;
  // Taken from start and duration, not from DueAtMs, which moves with every failed attempt.
  s.ExpiresAt = FromMillis(r.StartedAtMs + r.DurationMs);
  return s;
}

size_t OwedOffLedger::Armed() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// Must follow each change that can add, remove or alter a row with failed attempts. The count is
// atomic so that Answered can read it without the lock; a stale value there costs at most one
// missed chance to retry earlier.
void OwedOffLedger::RecountLocked() {
  int n = 0;
  for (const auto& [id, e] : entries_) n += e.row.Attempts > 0 ? 1 : 0;
  failing_.store(n, std::memory_order_relaxed);
}

void OwedOffLedger::MakeDueLocked(Entry& e, SteadyClock::time_point when) {
  if (e.row.Held) {
    // From now on the OFF is owed: stored with its due time, so a restart sends it too.
    e.row.Held = false;
    e.row.DurationMs = 0;
  }
  // Turns the steady-clock instant into wall time for the row: 3 s ahead at 10,000 ms gives
  // 13,000. An instant already past counts as now.
  e.row.DueAtMs = NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::max(SteadyClock::duration::zero(), when - SteadyClock::now()))
                                .count();
  e.due = when;
}

// Records an OFF owed from this moment, whether or not the device has an entry. It builds on a
// copy of the live row, so the start time, and the parameters unless new ones are given, carry
// over. The database is written first; if that fails, the live entry is unchanged.
Status OwedOffLedger::Owe(const std::string& deviceId, const std::string& controllerId, const std::string& owner,
                          const json::Value& offParams) {
  db::AutoOffRow row;
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(deviceId); it != entries_.end()) row = it->second.row;
  }
  if (row.DeviceID.empty()) {
    row.DeviceID = deviceId;
    row.ControllerID = controllerId;
    row.Params = json::Map({{"state", 0}});
    row.StartedAtMs = NowMs();
  }
  row.Command = "OFF";
  if (offParams.is_object() && !offParams.empty()) row.Params = offParams;
  row.Owner = owner;
  row.Held = false;
  row.DurationMs = 0;
  row.DueAtMs = NowMs();
  if (!controllerId.empty()) row.ControllerID = controllerId;
  if (Status st = db::UpsertAutoOff(db_, row); !st)
    return Error::Wrap(fmt::format("cannot record the owed OFF of device {}: ", deviceId), st.error());
  {
    std::lock_guard lk(mu_);
    Entry& e = entries_[deviceId];
    // The lock was open during the database write, so an attempt may have failed meanwhile. The
    // live count is the newer one, and keeping it lets the back-off continue instead of starting
    // over.
    const int64_t attempts = e.generation != 0 ? e.row.Attempts : row.Attempts;
    e.row = std::move(row);
    e.row.Attempts = attempts;
    e.due = SteadyClock::now();
    e.generation = ++nextGeneration_;
    RecountLocked();
    ++changes_;
  }
  cv_.notify_all();
  return {};
}

// Makes the OFF of each device the owner has on due now, or only of those listed in `only` when it
// is given. The returned ids are meant for WaitTried, with a Mark taken before this call so that
// an attempt ending right after it still counts.
std::vector<std::string> OwedOffLedger::Settle(const std::string& owner, const std::string& reason,
                                               const json::Value& offParams, const std::vector<std::string>* only) {
  std::vector<db::AutoOffRow> owed;
  {
    std::lock_guard lk(mu_);
    const auto now = SteadyClock::now();
    for (auto& [id, e] : entries_) {
      if (e.row.Owner != owner) continue;
      if (only != nullptr && std::find(only->begin(), only->end(), id) == only->end()) continue;
      // A row already due keeps its place in the back-off; one waiting for a deadline or held goes now.
      if (!e.due || *e.due > now) MakeDueLocked(e, now);
      if (offParams.is_object() && !offParams.empty()) e.row.Params = offParams;
      owed.push_back(e.row);
    }
    ++changes_;
  }
  cv_.notify_all();
  std::vector<std::string> devices;
  for (const auto& row : owed) {
    // Stored as due: a restart before the board confirmed still sends it. Only while the row is
    // still the owner's: an OFF confirmed meanwhile must not bring it back.
    if (Status st = db::MarkAutoOffDue(db_, row.DeviceID, row.Owner, row.DueAtMs, row.Params); !st)
      log::Error("Could not record an owed OFF as due", {{"deviceId", row.DeviceID}, {"error", st.error()}});
    devices.push_back(row.DeviceID);
  }
  if (!devices.empty())
    log::Info("Switching off what the run holds on", {{"owner", owner}, {"reason", reason}, {"devices", devices}});
  return devices;
}

// Takes over a complete row, due time included, and replaces the device's entry. The store comes
// first, so a failed write leaves the live state as it was.
Status OwedOffLedger::Adopt(db::AutoOffRow row) {
  row.Held = false;
  if (Status st = db::UpsertAutoOff(db_, row); !st)
    return Error::Wrap(fmt::format("cannot record the owed OFF of {}: ", row.DeviceID), st.error());
  {
    std::lock_guard lk(mu_);
    Entry e;
    // Due at 12,000 ms when it is 10,000 now waits 2 s; a due time already past waits 0 and fires
    // at once.
    e.due = SteadyClock::now() + std::chrono::milliseconds(std::max<int64_t>(0, row.DueAtMs - NowMs()));
    e.generation = ++nextGeneration_;
    e.row = std::move(row);
    // The key is read from e.row before the assignment moves the entry, so the move into e.row has
    // to come first.
    entries_[e.row.DeviceID] = std::move(e);
    RecountLocked();
    ++changes_;
  }
  cv_.notify_all();
  return {};
}

// Sets the sender for one command name; an empty one removes it. Rows with that command stay in
// the ledger and keep being retried until a sender is there.
void OwedOffLedger::Route(const std::string& command, SendOff send) {
  std::lock_guard lk(mu_);
  if (send) {
    routes_[command] = std::move(send);
  } else {
    routes_.erase(command);
  }
}

size_t OwedOffLedger::CountOwned(const std::string& owner) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) { return kv.second.row.Owner == owner; }));
}

// A point in the order of ended attempts: Fire stamps each end with a higher number, so with a
// mark of 7 the next attempt to end gets 8 and counts as later.
uint64_t OwedOffLedger::Mark() const {
  std::lock_guard lk(mu_);
  return seq_;
}

// Waits until each listed device has been tried since `mark` or has nothing due. It reports
// neither success nor a passed deadline; the caller has to look at the entries for that.
void OwedOffLedger::WaitTried(const std::vector<std::string>& devices, uint64_t mark,
                              std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] {
    // Before Start and after closing no timer would make the attempts, so waiting would only use
    // up the deadline.
    if (closed_ || !started_) return true;
    const auto now = SteadyClock::now();
    for (const auto& id : devices) {
      // Checked before the stamp: an earlier attempt may have ended after the mark while another
      // one is still running.
      if (auto f = firing_.find(id); f != firing_.end() && f->second > 0) return false;
      if (auto t = triedAt_.find(id); t != triedAt_.end() && t->second > mark) continue;
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;
      const Entry& e = it->second;
      if (!e.due || *e.due > now) continue;  // nothing owed at the moment
      return false;
    }
    return true;
  });
}

// Drops the owner's held rows without sending anything. Rows that are timed or already owed stay,
// so an OFF that Settle made due is still sent.
void OwedOffLedger::Release(const std::string& owner) {
  // An empty owner would match held rows that name none.
  if (owner.empty()) return;
  size_t released = 0;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.row.Owner == owner && it->second.row.Held) {
        it = entries_.erase(it);
        ++released;
      } else {
        ++it;
      }
    }
    if (released > 0) {
      RecountLocked();
      ++changes_;
    }
  }
  if (released == 0) return;
  cv_.notify_all();
  // A row left behind only costs a needless OFF at the next start.
  if (auto n = db::DeleteHeldAutoOffs(db_, owner); !n)
    log::Warn("⏰ [AutoOff] Could not remove the released rows", {{"owner", owner}, {"error", n.error()}});
}

// A sign of life from a board brings its failed OFFs forward instead of letting them sit out the
// back-off. With nothing failing it returns before taking the lock, which keeps the usual call
// cheap.
void OwedOffLedger::Answered(const std::string& controllerId) {
  if (failing_.load(std::memory_order_relaxed) == 0) return;
  bool moved = false;
  {
    std::lock_guard lk(mu_);
    const auto now = SteadyClock::now();
    for (auto& [id, e] : entries_) {
      if (e.inFlight || e.row.Attempts == 0 || e.row.ControllerID != controllerId || !e.due || *e.due <= now) continue;
      // Never sooner than kFirstRetry after the last try, and never later than already planned.
      // Last tried at 10.0 s and due at 42 s, an answer at 10.4 s moves the retry to 11.0 s, one
      // at 20 s to 20 s. The attempt count stays, so another failure waits longer still.
      const auto next = std::max(now, e.lastTry + kFirstRetry);
      if (next >= *e.due) continue;
      e.due = next;
      moved = true;
    }
    if (moved) ++changes_;
  }
  if (moved) cv_.notify_all();
}

std::optional<std::string> OwedOffLedger::OwnerOf(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(deviceId);
  // No entry is told apart from an entry whose owner is empty.
  if (it == entries_.end()) return std::nullopt;
  return it->second.row.Owner;
}

// Loads the stored rows, then starts the timer; a second call changes nothing. If the rows cannot
// be read, the timer still starts and serves the entries recorded in this process.
void OwedOffLedger::Start() {
  std::vector<db::AutoOffRow> rows;
  if (auto listed = db::ListAutoOffs(db_); listed) {
    rows = std::move(*listed);
  } else {
    log::Error("⏰ [AutoOff] Could not read the owed auto-offs", {{"error", listed.error()}});
  }
  std::vector<db::AutoOffRow> nowDue;
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
    const int64_t nowMs = NowMs();
    const auto steadyNow = SteadyClock::now();
    for (auto& row : rows) {
      // Owed before the start already (crash recovery runs first): that row is the newer one.
      if (entries_.contains(row.DeviceID)) continue;
      if (row.Held) {
        // Held by a run of the process that ended: nobody settles it any more but us.
        log::Warn("⏰ [AutoOff] An output a run of the earlier process held on is switched off",
                  {{"deviceId", row.DeviceID}, {"owner", row.Owner}});
        row.Held = false;
        row.DueAtMs = nowMs;
        // A copy, since the row itself is moved into entries_ below; it is stored once the lock is
        // released.
        nowDue.push_back(row);
      } else {
        log::Info("⏰ [AutoOff] Owed auto-off from an earlier run",
                  {{"deviceId", row.DeviceID},
                   {"dueInMs", std::max<int64_t>(0, row.DueAtMs - nowMs)},
                   {"attempts", row.Attempts}});
      }
      Entry e;
      e.due = steadyNow + std::chrono::milliseconds(std::max<int64_t>(0, row.DueAtMs - nowMs));
      e.generation = ++nextGeneration_;
      e.row = std::move(row);
      entries_[e.row.DeviceID] = std::move(e);
    }
    RecountLocked();
    ++changes_;
  }
  for (const auto& row : nowDue) (void)db::UpsertAutoOff(db_, row);
  timer_ = std::jthread([this](std::stop_token stop) { TimerLoop(stop); });
}

// Each round scans all entries afresh: sleep until a change if nothing is due at any time, sleep
// until the earliest due time or a change, or collect what is due and hand it out.
void OwedOffLedger::TimerLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested() && !closed_) {
    // Taken under the same lock as the scan, so a change made after it always ends the wait. With
    // entries due in 5 s and 9 s the loop sleeps 5 s, but a new one due in 2 s raises changes_ and
    // the scan starts over.
    const uint64_t seen = changes_;
    auto changed = [&] { return changes_ != seen; };
    std::optional<SteadyClock::time_point> earliest;
    for (const auto& [id, e] : entries_)
      if (!e.inFlight && e.due && (!earliest || *e.due < *earliest)) earliest = e.due;
    if (!earliest) {
      cv_.wait(lk, stop, changed);
      continue;
    }
    if (*earliest > SteadyClock::now()) {
      cv_.wait_until(lk, stop, *earliest, changed);
      continue;
    }
    std::vector<std::pair<std::string, uint64_t>> due;
    const auto now = SteadyClock::now();
    for (auto& [id, e] : entries_) {
      if (e.inFlight || !e.due || *e.due > now) continue;
      // Set before the lock is released, so that the next round does not start a second attempt
      // for the same entry.
      e.inFlight = true;
      e.lastTry = now;
      ++inFlight_;
      // A count rather than a flag: when Commit replaces an entry during its attempt, the new
      // entry can fire while the old attempt is still running.
      ++firing_[id];
      due.emplace_back(id, e.generation);
    }
    // Fire takes mu_ itself and may run right here when the executor refuses, so holding the lock
    // would deadlock.
    lk.unlock();
    for (auto& [id, gen] : due) {
      std::function<void()> attempt = [this, id = id, gen = gen] { Fire(id, gen, false); };
      if (!tasks_->Submit(std::move(attempt))) attempt();  // refused: left with us, made here
    }
    lk.lock();
  }
}

// One attempt in three phases: copy the row and its sender under the lock, send without it, then
// settle the result under the lock. `final` marks an attempt of the shutdown and changes only what
// is logged.
void OwedOffLedger::Fire(const std::string& deviceId, uint64_t generation, bool final) {
  db::AutoOffRow row;
  bool live = false;
  SendOff send;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(deviceId);
    if (it != entries_.end() && it->second.generation == generation) {
      row = it->second.row;
      live = true;
      // A route for the command wins, even for "OFF"; the constructor's sender is the fallback for
      // "OFF" alone. The sender is copied, so Route can replace it while this one runs.
      if (auto route = routes_.find(row.Command); route != routes_.end()) {
        send = route->second;
      } else if (row.Command == "OFF") {
        send = send_;
      } else {
        // Its sender is not there (yet, or any more): kept, and tried again later.
        send = [](const db::AutoOffRow& r, uint64_t) {
          return Attempt{Outcome::Failed, fmt::format("nothing can send {} at the moment", r.Command)};
        };
      }
    }
  }
  Attempt attempt{Outcome::Superseded, {}};
  if (live) {
    if (final) log::Info("Shutdown: switching off an output whose time is up", {{"deviceId", deviceId}});
    attempt = send(row, generation);
    if (final) {
      if (attempt.outcome == Outcome::Failed) {
        log::Error("Shutdown: switching off failed; it is owed at the next start",
                   {{"deviceId", deviceId}, {"error", attempt.error}});
      } else {
        log::Info("Shutdown: output switched off", {{"deviceId", deviceId}});
      }
    }
  }

  bool removeRow = false;
  bool failed = false;
  int64_t attempts = 0;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(deviceId);
    // Compared again because the send took time: the entry may have been disarmed or replaced
    // meanwhile, and then the result must not touch it.
    const bool same = it != entries_.end() && it->second.generation == generation;
    if (same) {
      switch (attempt.outcome) {
        case Outcome::Done:
          entries_.erase(it);
          removeRow = true;
          RecountLocked();
          break;
        case Outcome::Superseded:
          it->second.inFlight = false;
          break;
        case Outcome::Failed: {
          failed = true;
          Entry& e = it->second;
          // A third failure, for example, gives attempts 3 and a delay of 4 s: at 10,000 ms the
          // row becomes due at 14,000.
          attempts = e.row.Attempts + 1;
          delay = RetryDelay(attempts);
          e.row.Attempts = attempts;
          e.row.LastError = attempt.error;
          e.row.DueAtMs = NowMs() + delay.count();
          e.due = SteadyClock::now() + delay;
          e.inFlight = false;
          RecountLocked();
          break;
        }
      }
    }
    // Counts attempts, not entries, so it goes down even when the entry is gone; FlushForShutdown
    // waits for it to reach 0.
    --inFlight_;
    ++changes_;
  }
  cv_.notify_all();

  if (removeRow) (void)db::DeleteAutoOff(db_, deviceId);
  // The OFF's own success has usually ended the row already (as any confirmed state command does).
  if (live && attempt.outcome == Outcome::Done && row.Attempts > 0)
    log::Info("⏰ [AutoOff] The board confirmed an owed OFF",
              {{"deviceId", deviceId}, {"owner", row.Owner}, {"failedAttempts", row.Attempts}});
  // The attempt has ended once what it changed is stored: a settle waiting for it reads it so.
  struct Ended {
    // Runs on both ways out of the function, so WaitTried is woken after a failure as well as
    // after a success.
    OwedOffLedger& l;
    const std::string& id;
    ~Ended() {
      {
        std::lock_guard lk(l.mu_);
        l.triedAt_[id] = ++l.seq_;
        if (auto f = l.firing_.find(id); f != l.firing_.end() && --f->second <= 0) l.firing_.erase(f);
      }
      l.cv_.notify_all();
    }
  } ended{*this, deviceId};
  if (!failed) return;
  (void)db::NoteAutoOffFailure(db_, deviceId, attempts, attempt.error, NowMs() + delay.count());
  log::Error("⏰ [AutoOff] Switching the device off failed; trying again",
             {{"deviceId", deviceId}, {"attempt", attempts}, {"retryInMs", delay.count()}, {"error", attempt.error}});
  // Goes out for each recorded failure, not just the first.
  bus_.Publish("CRITICAL_ERROR",
               bus::MakeEvent("CRITICAL_ERROR",
                              json::Map({{"deviceId", deviceId},
                                         {"reason", "AUTO_OFF_FAILED"},
                                         {"msg", fmt::format("Device {} could not be switched off (attempt {}): {}. "
                                                             "Trying again in {} s.",
                                                             deviceId, attempts, attempt.error,
                                                             std::max<int64_t>(1, delay.count() / 1000))}}),
                              bus::NowUnixMillis()));
}

bool OwedOffLedger::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Closes the ledger, which ends the timer loop, and makes one last attempt for each entry that
// falls due by the deadline. Returns how many OFFs are still owed from this. Held rows have no due
// time and are not sent; they stay stored, and the next Start switches them off.
size_t OwedOffLedger::FlushForShutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<std::string, uint64_t>> due;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, e] : entries_) {
      // Measured against the deadline, not the present: with 5 s left, an OFF due in 2 s is sent
      // now, since no timer will be there for it.
      if (e.inFlight || !e.due || *e.due > deadline) continue;
      e.inFlight = true;
      ++inFlight_;
      ++firing_[id];
      due.emplace_back(id, e.generation);
    }
    ++changes_;
  }
  cv_.notify_all();
  for (auto& [id, gen] : due) {
    std::function<void()> attempt = [this, id = id, gen = gen] { Fire(id, gen, true); };
    if (!tasks_->Submit(std::move(attempt))) attempt();  // refused: left with us, made here
  }

  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return inFlight_ == 0; });
  // Attempts still running at the deadline count as owed. To them come those from this flush that
  // ended but left their entry in place, as a failed one does; testing inFlight below keeps a
  // running one from being counted twice.
  size_t owed = inFlight_;
  for (const auto& [id, gen] : due) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.generation == gen && !it->second.inFlight) ++owed;
  }
  return owed;
}

}  // namespace vm::hardware
