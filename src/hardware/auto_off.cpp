/*
 * Switches timed outputs off when their time runs out, and stores each owed switch-off so that it
 * outlives a restart. Arm stores a session's row; then Commit puts the session into entries_, or
 * Revert undoes the stored row. One timer thread sleeps until the earliest due entry and hands it
 * to Fire, which calls send_ and then erases the entry or sets a retry. mu_ guards entries_, the
 * counters and the flags, and is not held during sending or database calls. Generation numbers
 * tell an attempt whether its session was replaced or removed meanwhile.
 */
#include "hardware/auto_off.h"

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
  // Seven failures would double 1 s up to 64 s, which the last line cuts to 60 s. The loop stops
  // once the limit is reached, so a large count cannot overflow the delay.
  std::chrono::milliseconds d = AutoOffScheduler::kFirstRetry;
  for (int64_t i = 1; i < attempts && d < AutoOffScheduler::kMaxRetry; ++i) d *= 2;
  return std::min<std::chrono::milliseconds>(d, AutoOffScheduler::kMaxRetry);
}

}  // namespace

AutoOffScheduler::AutoOffScheduler(db::Database& db, bus::EventBus& bus, SendOff send, Clock now)
    : db_(db),
      bus_(bus),
      send_(std::move(send)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      // At most one attempt per timed output is in flight: up to 8 run at once, up to 1,024 wait.
      // An attempt the executor refuses is made by the submitting task itself (below): an
      // output must never stay on because a queue was full.
      tasks_(std::make_unique<BoundedExecutor>(
          ExecutorLimits{.name = "auto-off attempts", .maxWorkers = 8, .queueCapacity = 1024})) {}

AutoOffScheduler::~AutoOffScheduler() {
  {
    // The order matters: the timer thread submits to tasks_, so it must be joined before tasks_ is
    // destroyed. Attempts still running then use mu_ and cv_, which outlive this body.
    std::lock_guard lk(mu_);
    closed_ = true;
    ++changes_;
  }
  cv_.notify_all();
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  tasks_.reset();  // waits for the attempts in flight
}

int64_t AutoOffScheduler::NowMs() const { return ToMillis(now_()); }

// Touches only the stored row, so the timer knows nothing of the session until Commit. The session
// it replaces, if there is one, travels in the ticket for Revert.
Result<AutoOffScheduler::Ticket> AutoOffScheduler::Arm(const std::string& deviceId, const std::string& controllerId,
                                                       int64_t ttlMs) {
  Ticket t;
  t.row.DeviceID = deviceId;
  t.row.ControllerID = controllerId;
  t.row.Command = "OFF";
  t.row.Params = json::Map({{"state", 0}});
  t.row.StartedAtMs = NowMs();
  t.row.DurationMs = ttlMs;
  t.row.DueAtMs = t.row.StartedAtMs + ttlMs;
  {
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(deviceId); it != entries_.end()) t.previous = it->second.row;
  }
  if (Status st = db::UpsertAutoOff(db_, t.row); !st)
    return Error::Wrap(fmt::format("cannot record the auto-off of device {}: ", deviceId), st.error());
  return t;
}

void AutoOffScheduler::Commit(const Ticket& ticket) {
  {
    std::lock_guard lk(mu_);
    Entry e;
    e.row = ticket.row;
    // The session runs from the board's confirmation on.
    e.row.StartedAtMs = NowMs();
    e.row.DueAtMs = e.row.StartedAtMs + e.row.DurationMs;
    // The timer runs on the steady clock, which a change of the system time does not move; the row
    // keeps wall time, the only kind that still means something after a restart. Commit does not
    // store the row again: armed at 1,000 ms for 5,000 and confirmed at 1,200, it is due at 6,200
    // here but at 6,000 in the table.
    e.due = SteadyClock::now() + std::chrono::milliseconds(e.row.DurationMs);
    e.generation = ++nextGeneration_;
    entries_[ticket.row.DeviceID] = std::move(e);
    ++changes_;
  }
  cv_.notify_all();
}

// Arm left entries_ alone, so only the table needs undoing.
void AutoOffScheduler::Revert(const Ticket& ticket) {
  Status st = ticket.previous ? db::UpsertAutoOff(db_, *ticket.previous) : db::DeleteAutoOff(db_, ticket.row.DeviceID);
  if (!st)
    log::Warn("⏰ [AutoOff] Could not restore the stored session",
              {{"deviceId", ticket.row.DeviceID}, {"error", st.error()}});
}

void AutoOffScheduler::Disarm(const std::string& deviceId) {
  bool found = false;
  {
    std::lock_guard lk(mu_);
    // An attempt already running finds no entry afterwards and drops its result.
    found = entries_.erase(deviceId) > 0;
    ++changes_;
  }
  cv_.notify_all();
  if (!found) return;
  // A row left behind only costs a needless OFF at the next start.
  if (Status st = db::DeleteAutoOff(db_, deviceId); !st)
    log::Warn("⏰ [AutoOff] Could not remove the stored session", {{"deviceId", deviceId}, {"error", st.error()}});
}

bool AutoOffScheduler::IsCurrent(const std::string& deviceId, uint64_t generation) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(deviceId);
  return it != entries_.end() && it->second.generation == generation;
}

std::optional<ActiveTestSession> AutoOffScheduler::Find(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(deviceId);
  if (it == entries_.end()) return std::nullopt;
  const db::AutoOffRow& r = it->second.row;
  ActiveTestSession s;
  s.DeviceID = r.DeviceID;
  s.StartedAt = FromMillis(r.StartedAtMs);
  s.DurationMs = r.DurationMs;
  // Worked out from the start, not taken from DueAtMs, which moves forward with every failed
  // attempt.
  s.ExpiresAt = FromMillis(r.StartedAtMs + r.DurationMs);
  return s;
}

size_t AutoOffScheduler::Armed() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void AutoOffScheduler::Start() {
  std::vector<db::AutoOffRow> rows;
  if (auto listed = db::ListAutoOffs(db_); listed) {
    rows = std::move(*listed);
  } else {
    // Goes on without the rows, since new sessions still need the timer.
    log::Error("⏰ [AutoOff] Could not read the owed auto-offs", {{"error", listed.error()}});
  }
  {
    std::lock_guard lk(mu_);
    if (started_) return;
    started_ = true;
    const int64_t nowMs = NowMs();
    const auto steadyNow = SteadyClock::now();
    for (auto& row : rows) {
      // Stored wall time becomes a steady-clock delay. A row due at 10,000 ms and read at 12,500
      // gives 0, so it fires at once.
      const int64_t left = std::max<int64_t>(0, row.DueAtMs - nowMs);
      log::Info("⏰ [AutoOff] Owed auto-off from an earlier run",
                {{"deviceId", row.DeviceID}, {"dueInMs", left}, {"attempts", row.Attempts}});
      Entry e;
      e.due = steadyNow + std::chrono::milliseconds(left);
      e.generation = ++nextGeneration_;
      e.row = std::move(row);
      // A newer session of the same device cannot exist yet: nothing was sent before the start.
      entries_[e.row.DeviceID] = std::move(e);
    }
    ++changes_;
  }
  timer_ = std::jthread([this](std::stop_token stop) { TimerLoop(stop); });
}

void AutoOffScheduler::TimerLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested() && !closed_) {
    // Taken under the same lock as the scan below, so a change made between the scan and the wait
    // is noticed and the loop looks again.
    const uint64_t seen = changes_;
    auto changed = [&] { return changes_ != seen; };
    std::optional<SteadyClock::time_point> earliest;
    // Entries in flight are skipped; their due time has passed, and counting them would keep the
    // loop spinning until the attempt ends.
    for (const auto& [id, e] : entries_)
      if (!e.inFlight && (!earliest || e.due < *earliest)) earliest = e.due;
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
      if (e.inFlight || e.due > now) continue;
      // Marked before the lock is released, so neither the next pass nor FlushForShutdown takes
      // the same session a second time.
      e.inFlight = true;
      ++inFlight_;
      due.emplace_back(id, e.generation);
    }
    // Fire locks mu_ itself and may run on this very thread when the executor refuses the task.
    lk.unlock();
    for (auto& [id, gen] : due) {
      std::function<void()> attempt = [this, id = id, gen = gen] { Fire(id, gen, false); };
      if (!tasks_->Submit(std::move(attempt))) attempt();  // refused: left with us, made here
    }
    lk.lock();
  }
}

// Works in three steps: copy the row under the lock, send without it, then lock again to record
// the outcome. Sending may take long, and Arm, Commit and Disarm must not wait for it.
void AutoOffScheduler::Fire(const std::string& deviceId, uint64_t generation, bool final) {
  db::AutoOffRow row;
  bool live = false;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(deviceId);
    if (it != entries_.end() && it->second.generation == generation) {
      row = it->second.row;
      live = true;
    }
  }
  Attempt attempt{Outcome::Superseded, {}};
  if (live) {
    if (final) log::Info("Shutdown: switching off an output whose time is up", {{"deviceId", deviceId}});
    attempt = send_(row, generation);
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
    // Checked a second time because Commit or Disarm may have run during the send; the outcome
    // then belongs to an old session and must not touch the new one.
    const bool same = it != entries_.end() && it->second.generation == generation;
    if (same) {
      switch (attempt.outcome) {
        case Outcome::Done:
          entries_.erase(it);
          removeRow = true;
          break;
        case Outcome::Superseded:
          it->second.inFlight = false;
          break;
        case Outcome::Failed: {
          failed = true;
          Entry& e = it->second;
          // Counts on from the row, so the back-off continues after a restart: with 3 stored
          // failures this is the 4th, and the delay is 8 s.
          attempts = e.row.Attempts + 1;
          delay = RetryDelay(attempts);
          e.row.Attempts = attempts;
          e.row.LastError = attempt.error;
          e.row.DueAtMs = NowMs() + delay.count();
          e.due = SteadyClock::now() + delay;
          e.inFlight = false;
          break;
        }
      }
    }
    // Lowered even when the entry is gone, because it counts attempts and not entries;
    // FlushForShutdown waits for it to reach 0.
    --inFlight_;
    ++changes_;
  }
  cv_.notify_all();

  if (removeRow) (void)db::DeleteAutoOff(db_, deviceId);
  if (!failed) return;
  (void)db::NoteAutoOffFailure(db_, deviceId, attempts, attempt.error, NowMs() + delay.count());
  log::Error("⏰ [AutoOff] Switching the device off failed; trying again",
             {{"deviceId", deviceId}, {"attempt", attempts}, {"retryInMs", delay.count()}, {"error", attempt.error}});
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

size_t AutoOffScheduler::FlushForShutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::pair<std::string, uint64_t>> due;
  {
    std::lock_guard lk(mu_);
    // Ends TimerLoop, so no further sessions are picked up there.
    closed_ = true;
    for (auto& [id, e] : entries_) {
      // Sessions that would end before the deadline are switched off now, ahead of time. With 10 s
      // left, one due in 4 s is sent, while one due in 30 s stays in the table for the next start.
      if (e.inFlight || e.due > deadline) continue;
      e.inFlight = true;
      ++inFlight_;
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
  // Waits for the timer's running attempts as well as those submitted here.
  cv_.wait_until(lk, deadline, [&] { return inFlight_ == 0; });
  // Adds attempts still running to those that ended with their entry still present. Of three, one
  // done, one failed and one running give 2; the inFlight test below keeps the running one from
  // counting twice.
  size_t owed = inFlight_;
  for (const auto& [id, gen] : due) {
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.generation == gen && !it->second.inFlight) ++owed;
  }
  return owed;
}

}  // namespace vm::hardware
