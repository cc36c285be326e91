#pragma once
// The scheduler's one evaluation loop: a task of its own that reads the active plan, asks the
// window evaluator where it stands, hands the answer to the tick handler, then sleeps as long as
// the answer allows. A forced tick (recompute now) and a forced check (a window's triggers due now)
// wake it early.
//
//   Ticker ticker(clock, &states, evaluator, timer);
//   ticker.SetOnTick([&](const EvaluationResult& r) { HandleTick(r); });
//   ticker.Start(schedulerStop, [&] { return plans.GetActivePlan(); });
//   ticker.ForceCheck();
//   ticker.Stop();     // never waits: it may be called from the tick handler itself
//   ticker.Join();     // the owner's; waits for every loop task to end
//
// Everything the tick handler does runs on the loop's task, synchronously: no other tick starts
// meanwhile, and force requests made during a tick are served right after it (at most one of each
// kind waits).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/error.h"
#include "db/active_plan_store.h"
#include "scheduling/scheduler_clock.h"
#include "scheduling/slot_evaluator.h"
#include "scheduling/tick_timer.h"

namespace vm::scheduling {

class StateManager;

// Where the ticker reads the active plan (the active-plan service's GetActivePlan).
using PlanSource = std::function<Result<db::ActivePlan>()>;
using TickHandler = std::function<void(const EvaluationResult&)>;

// The sleep after an active window's result whose next check is already due.
inline constexpr std::chrono::milliseconds kDueRecheck{10};
inline constexpr std::chrono::seconds kDefaultFastInterval{5};
inline constexpr std::chrono::seconds kDefaultSlowInterval{30};

class Ticker {
 public:
  // Stopped. Every reference must outlive the ticker; `stateManager` is held for the scheduler and
  // may be null.
  Ticker(const SchedulerClock& clock, StateManager* stateManager, SlotEvaluator& evaluator, TickTimer& timer);
  // Stops and joins every loop task. Must not run on a loop task.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void SetIntervals(std::chrono::nanoseconds fast, std::chrono::nanoseconds slow);
  void SetOnTick(TickHandler onTick);

  // Starts a loop task over `plans` unless one is running (then nothing happens). The loop ends
  // at its next wait once Stop is called or `parent` fires. An error only when no task could be
  // started (the ticker then stays stopped).
  Status Start(std::stop_token parent, PlanSource plans);
  // Ends the running loop at its next wait, without waiting for it: safe on the loop's own task.
  void Stop();
  bool IsRunning() const;
  // Ask the running loop for a tick now / a tick with the window's triggers due now. A request of
  // the same kind already waiting, or a stopped ticker, drops it.
  void ForceTick();
  void ForceCheck();

  // Stops the ticker and waits until every loop task, the running one and those ended by earlier
  // Stops, has returned. Must not be called on a loop task (from the tick handler).
  void Join();

  // The sleep after a tick's result. Active: NextCheckIn when above zero, else 10 ms. Pending:
  // NextCheckIn when above zero and below `slow`, else `slow`. Anything else: `slow`.
  static std::chrono::nanoseconds WakeUpAfter(const EvaluationResult& result, std::chrono::nanoseconds slow);
  // The answer of a tick that got no evaluation: no window, "pending", next check after `slow`.
  static EvaluationResult DefaultResult(std::chrono::nanoseconds slow);

  // One tick as the loop performs it, on the caller's task: read the plan, evaluate it when it is
  // running, hand the result to the tick handler. Answers the result the wake-up rule reads.
  EvaluationResult Tick(const PlanSource& plans, bool force);

 private:
  struct Loop;

  void RunLoop(std::stop_token stop, const PlanSource& plans);
  std::chrono::nanoseconds SlowInterval() const;
  void Reap(bool all);

  const SchedulerClock& clock_;
  StateManager* stateManager_;
  SlotEvaluator& evaluator_;
  TickTimer& timer_;

  mutable std::shared_mutex mu_;  // running_, scope_, the intervals and onTick_
  bool running_ = false;
  std::stop_source scope_{std::nostopstate};
  std::chrono::nanoseconds fastInterval_ =
      kDefaultFastInterval;  // kept for the scheduler; the wake-up rule does not use it
  std::chrono::nanoseconds slowInterval_ = kDefaultSlowInterval;
  TickHandler onTick_;

  // The force signals: each a queue of one, kept as a flag.
  std::atomic<bool> forceTickPending_{false};
  std::atomic<bool> forceCheckPending_{false};

  std::mutex loopsMu_;  // loops_; never held while a loop is waited for except by Join
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace vm::scheduling
