#pragma once
// The one scheduler of the process: it carries the active plan's daily windows through the day on
// a loop task of its own. Each evaluation says which window is current; the scheduler opens it,
// checks its triggers when they are due, runs the matched triggers' flows one after the other
// after a hardware pre-flight, closes the window when a break trigger ran, skips an occurrence the
// grower asked to skip, and runs a window's fallback flows at its end.
//
//   auto scheduler = NewScheduler({.db = db, .bus = bus, .plans = plans, .time = time,
//                                  .engine = engine, .sensors = sensors,
//                                  .guard = bridges::MakeHardwareFlowGuard(db, hardware)});
//   plans.SetScheduler(scheduler);
//   (void)scheduler->Start({});     // idles until the plan is "running"
//   scheduler->Pause("USER_MANUAL_PAUSE");
//   scheduler->Shutdown();          // the stop order's: ends the loop and waits for it
//
// The safety rules it keeps:
// - One run at a time. A check's trigger runs and a window's fallback flows take the executing
//   flag with one compare-and-set and give it back on every way out; a tick that finds it taken
//   runs nothing.
// - A paused or stopped plan starts nothing. Before each trigger of a check and before each flow,
//   the scheduler looks at its paused and stopped state. A stop that lands after that look is
//   carried by the run's stop token (the runner withdraws the run, or the stop finds it set up);
//   a pause that lands after it pauses the run as soon as the engine has set it up.
// - Window states are written one window at a time (each its own row), under the plan-row lock,
//   so a skip or an edit made during a long flow is kept. A check writes the row twice per
//   trigger and flow at most: every state is announced as it changes, but only a run's start
//   marks (synced) and the end of a step reach the row; the states in between go with them.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/error.h"
#include "core/time_service.h"
#include "db/flow_store.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/flow_guard.h"
#include "scheduling/flow_runner.h"
#include "scheduling/scheduler_clock.h"
#include "scheduling/simulation.h"
#include "scheduling/slot_evaluator.h"
#include "scheduling/state_manager.h"
#include "scheduling/tick_timer.h"
#include "scheduling/ticker.h"
#include "scheduling/trigger_matcher.h"

namespace vm::db {
class Database;
}

namespace vm::scheduling {

// The scheduler's bus topics.
namespace scheduler_event {
inline constexpr const char* kTick = "SCHEDULER_TICK";
inline constexpr const char* kDayReset = "DAY_RESET";
inline constexpr const char* kSlotEntered = "SLOT_ENTERED";
inline constexpr const char* kSlotSkipped = "SLOT_SKIPPED";
inline constexpr const char* kSlotExited = "SLOT_EXITED";
inline constexpr const char* kTriggerEvaluated = "TRIGGER_EVALUATED";
inline constexpr const char* kTriggerSkipped = "TRIGGER_SKIPPED";
inline constexpr const char* kTriggerStarted = "TRIGGER_STARTED";
inline constexpr const char* kTriggerExecuted = "TRIGGER_EXECUTED";
inline constexpr const char* kActivePlanUpdate = "ACTIVE_PLAN_UPDATE";
inline constexpr const char* kFlowSkippedPreflight = "FLOW_SKIPPED_PREFLIGHT";
}  // namespace scheduler_event

// The end of each window, for the day's journal. Must return at once.
class WindowJournal {
 public:
  virtual ~WindowJournal() = default;
  // `date` is the grower's date "YYYY-MM-DD"; `status` "COMPLETED", "FAILED" or "SKIPPED".
  virtual void OnWindowCompleted(const std::string& windowId, const std::string& date, const std::string& status,
                                 const std::string& planId) = 0;
};

class Scheduler final : public SchedulerControl, public SimulationControl {
 public:
  struct Options {
    db::Database& db;                             // flows, run contexts, trace rows
    bus::EventBus& bus;                           // the scheduler's topics; publishing never waits
    ActivePlanService& plans;                     // source and store of the plan
    vm::TimeService& time;                        // the process's time: simulation and the grower's zone
    std::shared_ptr<SchedulerEngine> engine;      // not null
    std::shared_ptr<MatcherSensors> sensors;      // not null
    std::shared_ptr<FlowGuard> guard;             // not null: the pre-flight of each flow
    const ThresholdUnits* units = nullptr;        // threshold conversion; null compares as written
    std::shared_ptr<TickTimer> timer = {};        // null: the steady clock
    std::shared_ptr<WindowJournal> journal = {};  // null: no journal
    const Clock& realClock = SystemClock();       // the "firedAt" of trigger rows, the state events
    // Starts a run task (forced, manual, crash resume); null: a thread of its own. Tests make it
    // throw.
    std::function<std::jthread(std::function<void()>)> startThread = nullptr;
  };

  // Builds every part; starts nothing. Every reference must outlive the scheduler.
  explicit Scheduler(Options options);
  // Shutdown.
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // --- SchedulerControl ---
  void ForceCheck() override;
  // Runs one trigger's flows now on a task of its own, whatever its conditions, while the plan is
  // "running" or "paused"; answers once the run has started. A pause does not hold it; a stop or
  // an unload of the plan ends its list before the next flow.
  Status ForceRunTrigger(const std::string& slotId, const std::string& triggerId) override;
  void ForceTick() override;
  // The ticker's evaluator, for a benchmark that evaluates a tick as the ticker does.
  SlotEvaluator& Evaluator() { return evaluator_; }
  // Stops the loop and pauses the engine's run; a run being set up is paused once it is.
  void Pause(const std::string& reason) override;
  // "cannot resume program while a flow or manual action is executing" while the flag is taken.
  Status Resume() override;
  // Checks that the pending crash report's run can run again (nothing it switched, its window
  // still open, its flow among the trigger's), takes the executing flag, saves the report as
  // resolved and starts the run on a task of its own; answers once it has started.
  Status ResumeFromCrash() override;
  // "cannot start program while a flow or manual action is executing" while the flag is taken.
  // `stop`, when it can fire, ends what this start began.
  Status Start(std::stop_token stop) override;
  void Stop(const std::string& reason) override;

  // Runs one flow as a manual intervention while the plan is not running, attributed to the
  // window the time falls in ("<plan>_manual" outside every window); answers the run's summary
  // ("flowId", "flowName", "slotId", "windowName", "contextId", "triggerId", "triggerName") once
  // it has started. `variables` (an object, or null) override the plan's values, which override
  // the flow's own.
  Result<json::Value> ExecuteManualFlow(const std::string& flowId, const json::Value& variables);

  // --- SimulationControl ---
  void EnableSimulation(bool on) override;
  Status ExecuteSimulationStep(Time target) override;
  Result<SimulationTarget> CalculateNextSimulationStep() override;

  // For the stop order, in two steps around the automation service's own stop: first no new run
  // may start and the loop ends at its next wait (the plan row is left as it is, for the next
  // start); then, once the engine's run has ended, the loop's and the forced and manual runs'
  // tasks are waited for.
  void BeginShutdown();
  void Shutdown();

  bool IsExecuting() const { return executing_.load(); }
  const SchedulerClock& GetTimeService() const { return clock_; }
  StateManager& GetStateManager() { return states_; }
  TriggerMatcher& Matcher() { return matcher_; }
  Ticker& GetTicker() { return ticker_; }

  // One evaluation's handling, as the loop hands it over (tests and the benchmark call it
  // directly). Evaluations are handled one at a time: one arriving while another is handled is
  // dropped.
  void HandleTick(const EvaluationResult& result);
  // The day reset of the stored window states, with its "DAY_RESET" event.
  void HandleDayReset();

  // The executing flag, for tests: true when it was free and is now taken.
  bool TryTakeExecuting();
  void ReleaseExecuting();

  // The executing flag while it is held: the one guard of every road that runs flows (the loop's
  // checks, forced runs, manual flows, the crash resume). Empty when the flag was taken already;
  // gives it back when destroyed or released, so a refused or failed task start gives it back
  // with the task that never ran.
  class ExecutingClaim {
   public:
    ExecutingClaim() = default;
    ExecutingClaim(ExecutingClaim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ExecutingClaim& operator=(ExecutingClaim&& other) noexcept {
      if (this != &other) {
        Release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~ExecutingClaim() { Release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void Release() {
      if (Scheduler* s = std::exchange(owner_, nullptr); s != nullptr) s->ReleaseExecuting();
    }

   private:
    friend class Scheduler;
    explicit ExecutingClaim(Scheduler* owner) : owner_(owner) {}
    Scheduler* owner_ = nullptr;
  };
  ExecutingClaim ClaimExecuting() { return ExecutingClaim(TryTakeExecuting() ? this : nullptr); }

 private:
  // How a list of flows ended: all run (a time-out ends it early as done), a failure, or cut by a
  // pause or a stop.
  // Abandoned: cut by the stop of the process; nothing of it is recorded, so the next start finds
  // it as a kill would leave it and crash recovery settles it with the grower.
  enum class RunEnd { Done, Failed, Cut, Abandoned };
  // How a trigger ended; a cut one counts as run when one of its flows ran, and ends the check.
  enum class TriggerEnd { Success, Failed, Cut };
  struct FlowsOutcome {
    RunEnd end = RunEnd::Done;
    int ran = 0;  // flows whose run started and ended
  };

  std::stop_token CurrentToken() const;
  // Paused or stopped: nothing more may start under `stop`.
  bool Halted(std::stop_token stop) const;
  void PauseIfHalted();

  // One window's run as it travels through a check, a forced run or the crash resume: the plan row
  // read once for it, the window of its definition, and the scheduler's copy of the plan's window
  // states (this window's among them), which reach the row only through UpdateSlotState.
  struct WindowRun {
    const db::ActivePlan& plan;
    const db::TemplateSlot& slot;
    std::map<std::string, TimeSlotState>& windows;
    TimeSlotState& State() { return StateOf(windows, slot.ID); }
  };

  // Both over the plan row the tick read once.
  void EnsureSlotActive(WindowRun& run);
  void HandleActiveSlot(std::stop_token stop, WindowRun& run);
  // The plan row for one handling of a tick, without its snapshot and window states; a failed read
  // is logged, and nothing is handled.
  std::optional<db::ActivePlan> ReadPlan();
  // The stored state of one window of that record, alone in the map (an empty map when it has
  // none or it does not read): the tick's roads run and write that window only.
  std::map<std::string, TimeSlotState> WindowOf(const db::ActivePlan& plan, const std::string& slotId);
  void HandlePastSlot(std::stop_token stop, const db::TemplateSlot& slot, bool stale);
  void HandleSkippedSlot(const db::TemplateSlot& slot);

  // `lastOfCheck`: the check's next write follows at once, so the end of the trigger may go with
  // it; otherwise it is stored before the next trigger starts, so that a kill meanwhile finds the
  // trigger counted and its flow no longer running.
  TriggerEnd ExecuteTrigger(std::stop_token stop, WindowRun& run, const db::TemplateTrigger& trigger, bool isBreak,
                            bool lastOfCheck = false);
  // The rows of a run's flows by id, soft-deleted ones included, read in one statement; an id
  // without a row is absent.
  using FlowRows = std::map<std::string, db::Flow>;
  Result<FlowRows> ReadFlows(const std::vector<std::string>& flowIds);
  // `scheduled`: the loop's runs, which the scheduler's pause and stop cut; otherwise a forced run,
  // which a pause does not hold and which ends when the plan is stopped or gone. `rows`: the
  // flows as the caller read them; none: read here.
  FlowsOutcome ExecuteFlows(std::stop_token stop, WindowRun& run, const std::vector<std::string>& flowIds,
                            const std::string& triggerId, const automation::ContextMeta& meta, bool scheduled = true,
                            const FlowRows* rows = nullptr);
  bool PlanStoppedOrGone();
  // The crash resume's task: the interrupted flow again from its start, the flows after it, then
  // the triggers the cut check had still queued.
  void ResumeTask(WindowRun& run, const db::TemplateTrigger& trigger, const CrashReport& report,
                  const std::vector<std::string>& flowIds);
  // Answers whether the task started; a refusal (the process is stopping) or a failure to start
  // is logged, and `body` does not run.
  bool StartTask(std::function<void()> body);
  void JoinTasks();

  // Whether a window write reaches the plan row now or goes with the next write of the window
  // (the state is announced either way). A run's start marks are always stored at once, synced;
  // every road that defers a write ends in a stored write or a FlushSlotStates.
  enum class Store { Now, Later };
  // The one write path of a window's state: marks it, stores it into `windows` and (per `store`)
  // the plan row, announces it.
  void UpdateSlotState(const std::string& slotId, std::map<std::string, TimeSlotState>& windows, bool close, bool touch,
                       Store store = Store::Now);
  void StoreSlotState(const std::string& slotId, const TimeSlotState& state);
  // Stores the deferred state of every window of `windows` that has one.
  void FlushSlotStates(std::map<std::string, TimeSlotState>& windows);
  class FlushOnExit;
  static TimeSlotState& StateOf(std::map<std::string, TimeSlotState>& windows, const std::string& slotId);
  void EmitWindowStart(const db::TemplateSlot& slot, const db::ActivePlan& plan);
  void EmitTriggerFire(const db::TemplateSlot& slot, const db::ActivePlan& plan, const db::TemplateTrigger& trigger,
                       const std::vector<std::string>& flowIds, const FlowRows& rows, bool isBreak);
  void Journal(const std::string& slotId, const std::string& status, const std::string& planId);
  void EmitEvent(const std::string& topic, json::Value data);
  std::string Today() const;
  PlanSource Plans();

  // The process time as a core clock, for the runner's durations.
  class RunClock final : public Clock {
   public:
    explicit RunClock(vm::TimeService& time) : time_(time) {}
    Time Now() const override { return time_.Now(); }

   private:
    vm::TimeService& time_;
  };

  Options opt_;
  std::atomic<bool> processStopping_{false};  // BeginShutdown: a cut run is left as it is
  SchedulerTimeService clock_;
  RunClock runClock_;
  std::shared_ptr<TickTimer> timer_;
  StateManager states_;
  SlotEvaluator evaluator_;
  TriggerMatcher matcher_;
  FlowRunner runner_;
  Ticker ticker_;  // after what it refers to; joined first

  std::atomic<bool> executing_{false};

  // The forced and manual runs' tasks; each marks itself done, and finished ones are joined when
  // the next starts.
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex tasksMu_;
  std::vector<std::unique_ptr<Task>> tasks_;
  bool tasksClosed_ = false;
  std::mutex tickMu_;  // held while one evaluation is handled

  std::mutex deferredMu_;
  std::set<std::string> deferred_;  // windows whose announced state is not stored yet

  // The scheduler's stop and its pause, read before each run. A stop before the first start
  // still holds until a start or a resume replaces the spent source.
  mutable std::mutex gateMu_;
  std::stop_source stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink_;
  bool paused_ = false;
  std::string pauseReason_;
};

// The scheduler over its parts; starts nothing.
std::shared_ptr<Scheduler> NewScheduler(Scheduler::Options options);

}  // namespace vm::scheduling
