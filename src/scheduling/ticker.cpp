/*
 * Runs ticks on a thread created by Start: each result is turned into a sleep by WakeUpAfter, and
 * the timer ends that sleep on time, on a force flag or on a stop. Stop only flips running_ and
 * signals the stop source, so an ended loop stays in loops_ until Reap joins it. The plan source,
 * the evaluator and the tick handler are called without mu_ held, which lets the handler call back
 * into the ticker.
 */
#include "scheduling/ticker.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/log.h"

namespace vm::scheduling {

using std::chrono::nanoseconds;

// One loop task and what it watches. Heap-held so that the task may keep pointers into it.
struct Ticker::Loop {
  PlanSource plans;
  std::stop_source scope;  // cancelled by Stop, by Join and through the parent link
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  // Set as the task's last step, so Reap(false) joins only threads that have nothing left to do.
  std::atomic<bool> done{false};
  std::jthread thread;  // last: joined before the rest goes
};

Ticker::Ticker(const SchedulerClock& clock, StateManager* stateManager, SlotEvaluator& evaluator, TickTimer& timer)
    : clock_(clock), stateManager_(stateManager), evaluator_(evaluator), timer_(timer) {}

Ticker::~Ticker() { Join(); }

void Ticker::SetIntervals(nanoseconds fast, nanoseconds slow) {
  std::unique_lock lock(mu_);
  fastInterval_ = fast;
  slowInterval_ = slow;
}

void Ticker::SetOnTick(TickHandler onTick) {
  std::unique_lock lock(mu_);
  onTick_ = std::move(onTick);
}

Status Ticker::Start(std::stop_token parent, PlanSource plans) {
  auto loop = std::make_unique<Loop>();
  loop->plans = std::move(plans);
  {
    std::unique_lock lock(mu_);
    if (running_) return {};
    running_ = true;
    // Copies of a stop_source share one stop state, so Stop can cancel the loop through scope_
    // without reaching the Loop itself.
    scope_ = loop->scope;
  }
  if (parent.stop_possible()) {
    // If the parent has already fired, the callback runs inside this constructor, and RunLoop then
    // returns before its first tick.
    loop->parentLink = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent, std::function<void()>([scope = loop->scope]() mutable { scope.request_stop(); }));
  }
  Reap(false);
  // Moving the unique_ptr into loops_ leaves the Loop at the same address, so the task's pointer
  // stays valid.
  Loop* raw = loop.get();
  try {
    raw->thread = std::jthread([this, raw] {
      // An exception leaving a thread's function would terminate the process, so the loop's
      // failures end here.
      try {
        RunLoop(raw->scope.get_token(), raw->plans);
      } catch (const std::exception& e) {
        log::Error("Scheduler ticker loop failed", {{"error", e.what()}});
      } catch (...) {
        log::Error("Scheduler ticker loop failed", {{"error", "unknown exception"}});
      }
      raw->done = true;
    });
  } catch (const std::system_error& e) {
    {
      std::unique_lock lock(mu_);
      // A Stop and another Start may have run since the lock was released; comparing the sources
      // keeps this failure from marking the newer loop as stopped.
      if (scope_ == raw->scope) running_ = false;
    }
    return Error(std::string("could not start the ticker task: ") + e.what());
  }
  {
    std::lock_guard lock(loopsMu_);
    loops_.push_back(std::move(loop));
  }
  log::Info("Scheduler Ticker started");
  return {};
}

void Ticker::Stop() {
  std::stop_source scope{std::nostopstate};
  {
    std::unique_lock lock(mu_);
    if (!running_) return;
    running_ = false;
    scope = scope_;
  }
  // Outside the lock: the stop wakes the loop's wait through the timer's own lock.
  scope.request_stop();
  log::Info("Scheduler Ticker stopped");
}

bool Ticker::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

void Ticker::ForceTick() {
  {
    std::shared_lock lock(mu_);
    if (!running_) return;
  }
  // Only the request that turns the flag from false to true notifies. The flag must be set first,
  // because the notified wait reads it again.
  if (!forceTickPending_.exchange(true)) timer_.Notify();
}

void Ticker::ForceCheck() {
  {
    std::shared_lock lock(mu_);
    if (!running_) return;
  }
  if (!forceCheckPending_.exchange(true)) timer_.Notify();
}

void Ticker::Join() {
  Stop();
  Reap(true);
}

// Moves the chosen loops out under loopsMu_ and joins them after releasing it: a loop being joined
// may still be in a handler that calls Start, which needs the same lock.
void Ticker::Reap(bool all) {
  std::vector<std::unique_ptr<Loop>> ending;
  {
    std::lock_guard lock(loopsMu_);
    for (auto it = loops_.begin(); it != loops_.end();) {
      // A loop never waits for itself: the task that calls this keeps its own loop.
      const bool own = (*it)->thread.get_id() == std::this_thread::get_id();
      if (!own && (all || (*it)->done.load())) {
        ending.push_back(std::move(*it));
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& loop : ending) {
    loop->scope.request_stop();
    if (loop->thread.joinable()) loop->thread.join();
  }
}

nanoseconds Ticker::SlowInterval() const {
  std::shared_lock lock(mu_);
  return slowInterval_;
}

EvaluationResult Ticker::DefaultResult(nanoseconds slow) {
  EvaluationResult r;
  r.SlotStatus = kSlotPending;
  r.NextCheckIn = slow;
  return r;
}

// With `slow` at 30 s, a next check in 45 s gives a 45 s sleep when active but 30 s when pending.
nanoseconds Ticker::WakeUpAfter(const EvaluationResult& result, nanoseconds slow) {
  const nanoseconds next = result.NextCheckIn;
  nanoseconds wait = slow;
  if (result.SlotStatus == kSlotActive)
    wait = next > nanoseconds::zero() ? next : nanoseconds(kDueRecheck);
  else if (result.SlotStatus == kSlotPending && next > nanoseconds::zero() && next < slow)
    wait = next;
  // A slow interval set to zero or below must not turn the loop into a spin.
  return wait > nanoseconds::zero() ? wait : nanoseconds(kDueRecheck);
}

EvaluationResult Ticker::Tick(const PlanSource& plans, bool force) {
  log::Info("Scheduler tick attempt");
  const nanoseconds slow = SlowInterval();
  Result<db::ActivePlan> plan = plans ? plans() : Result<db::ActivePlan>(Error("no plan source"));
  if (!plan) {
    log::Error("Failed to get active plan", {{"error", plan.error()}});
    return DefaultResult(slow);
  }
  if (plan->Status != "running") {
    log::Debug("Scheduler tick skipped: active plan is not running", {{"status", plan->Status}});
    return DefaultResult(slow);
  }
  auto result = evaluator_.Evaluate(*plan, force);
  if (!result) {
    log::Error("Failed to evaluate slots", {{"error", result.error()}});
    return DefaultResult(slow);
  }
  log::Info("Scheduler tick result", {{"time", clock_.Now().Rfc3339()},
                                      {"slotStatus", result->SlotStatus},
                                      {"shouldCheck", json::Value(result->ShouldCheck)},
                                      {"isNewDay", json::Value(result->IsNewDay)}});
  // The handler is copied under the lock and called outside it, since Stop or SetOnTick from
  // within it would otherwise block on mu_.
  TickHandler handler;
  {
    std::shared_lock lock(mu_);
    handler = onTick_;
  }
  if (handler) {
    try {
      handler(*result);
    } catch (const std::exception& e) {
      log::Error("Scheduler tick handler failed", {{"error", e.what()}});
    }
  }
  return *result;
}

void Ticker::RunLoop(std::stop_token stop, const PlanSource& plans) {
  if (stop.stop_requested()) return;
  EvaluationResult result = Tick(plans, false);
  nanoseconds wait = WakeUpAfter(result, SlowInterval());
  // The predicate only reads the flags. They are cleared by exchange below, so when two loops see
  // one request, just one of them serves it.
  const std::function<bool()> signalled = [this] { return forceTickPending_.load() || forceCheckPending_.load(); };
  while (!stop.stop_requested()) {
    const bool elapsed = timer_.WaitFor(stop, wait, signalled);
    if (stop.stop_requested()) break;
    // With both flags set the check goes first; the tick flag stays up and ends the next wait at
    // once.
    if (forceCheckPending_.exchange(false)) {
      log::Info("Force check requested (manual override)");
      result = Tick(plans, true);
    } else if (forceTickPending_.exchange(false)) {
      log::Info("Force tick requested (interval recalculation)");
      result = Tick(plans, false);
    } else if (elapsed) {
      result = Tick(plans, false);
    } else {
      continue;  // another loop took the signal first: wait again
    }
    // The slow interval is read again after each tick, so a change by SetIntervals does not
    // shorten a sleep already begun.
    wait = WakeUpAfter(result, SlowInterval());
  }
}

}  // namespace vm::scheduling
