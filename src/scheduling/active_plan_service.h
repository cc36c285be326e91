#pragma once
// The single active plan, from load to unload: start after a hardware audit of its flows, pause
// with a timer that ends the pause, resume, stop (plainly or with an error), variables, skips, the
// integrity check, editing, saving it back as a template and unloading it into the run history.
// Every change is announced on the bus.
//
//   ActivePlanService plans({.db = db, .bus = bus, .engine = &engineStatus, .calendar = &time});
//   plans.InitService();                     // subscribes to "FLOW_TIMEOUT"
//   plans.SetScheduler(scheduler);           // the scheduler drives the windows once it is set
//   auto plan = plans.LoadTemplate(templateId, std::nullopt);
//   auto started = plans.Start();            // "plan is already running", ...
//
// The plan lives in its row only; the service keeps nothing but the pause timer. One lock
// (`MutatePlan`) serves every read-modify-write of the row, so two writers never undo each
// other's fields: the scheduler and crash recovery take it too. It is held around the row's read
// and write alone, never across a scheduler, automation, hardware or bus call.
//
// The times the service stores come from `clock` (the operating system's clock); the grower's day
// (the start's same-day test, a trigger skip's midnight) from the time service's date and zone,
// the calendar the scheduler's day reset uses as well.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "automation_service/automation_service.h"
#include "contracts/preflight.h"
#include "core/bus.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "db/template_store.h"
#include "scheduling/plan_state.h"

namespace vm::db {
class Database;
}

namespace vm::scheduling {

class EmergencyOff;

// Refusal texts.
inline constexpr std::string_view kNoActivePlan = "no active plan found";
inline constexpr std::string_view kPlanExists = "an active plan already exists - stop it first";
inline constexpr std::string_view kPlanTemplateNotFound = "template not found";
inline constexpr std::string_view kSnapshotFailed = "failed to create template snapshot";
inline constexpr std::string_view kAlreadyRunning = "plan is already running";
inline constexpr std::string_view kStartEngineBusy = "cannot start plan: an automation flow is currently running";
inline constexpr std::string_view kStartGap = "cannot start plan: configuration gap detected (missing variables)";
inline constexpr std::string_view kStartPreflight =
    "cannot start plan: hardware pre-flight failed — check the diagnostic banner";
inline constexpr std::string_view kNotRunning = "plan is not running";
inline constexpr std::string_view kResumeEngineBusy = "cannot resume plan: an automation flow is currently running";
inline constexpr std::string_view kResumeGap = "cannot resume plan: configuration gap detected";
inline constexpr std::string_view kNotPaused = "plan is not paused";
inline constexpr std::string_view kSchedulerMissing = "scheduler instance not initialized";
inline constexpr std::string_view kSnapshotParse = "failed to parse template snapshot";
inline constexpr std::string_view kRunningEdit =
    "cannot modify plan structure while running - pause or stop the plan first";
inline constexpr std::string_view kActiveSlotEdit =
    "cannot modify active slot or its triggers while a flow is executing";
inline constexpr std::string_view kBadSaveMode = "invalid mode: must be 'overwrite' or 'create_new'";

// Pause and stop reasons.
inline constexpr const char* kReasonUserApi = "USER_MANUAL_API";
inline constexpr const char* kReasonFlowTimeout = "FLOW_TIMEOUT_REACTION";
inline constexpr const char* kReasonFlowTimeoutDefault = "FLOW_TIMEOUT_REACTION_DEFAULT";
inline constexpr const char* kReasonMaxPause = "MAX_PAUSE_DURATION_EXCEEDED";

// What the plan asks of the scheduler.
class SchedulerControl {
 public:
  virtual ~SchedulerControl() = default;
  // Runs an evaluation cycle now.
  virtual void ForceCheck() = 0;
  // Runs one trigger's flows now.
  virtual Status ForceRunTrigger(const std::string& slotId, const std::string& triggerId) = 0;
  virtual void ForceTick() = 0;
  virtual void Pause(const std::string& reason) = 0;
  virtual Status Resume() = 0;
  virtual Status ResumeFromCrash() = 0;
  // `stop` ends what the start began; a default token stands for a fresh background context.
  virtual Status Start(std::stop_token stop) = 0;
  virtual void Stop(const std::string& reason) = 0;
};

// The hardware pre-flight of a set of flows.
class FlowGuardControl {
 public:
  struct Answer {
    hardware::PreFlightResult result;
    Status error;  // not consulted by the start audit
  };
  virtual ~FlowGuardControl() = default;
  virtual Answer CheckAll(const std::vector<hardware::FlowCheckEntry>& flows) = 0;
};

// Whether a flow run is current, and which.
class EngineStatus {
 public:
  virtual ~EngineStatus() = default;
  // True also while the run is paused.
  virtual bool IsRunning() const = 0;
  virtual std::optional<automation::ActiveFlowInfo> GetActiveFlowInfo() const = 0;
};

// The one-shot timer that ends a pause. Arming replaces a pending timer; cancelling a timer that
// is firing does not wait for it. `fire` runs on a task of the timer's own.
class PauseTimer {
 public:
  virtual ~PauseTimer() = default;
  virtual void Arm(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  virtual void Cancel() = 0;
  // Ends the timer's task; nothing fires afterwards. Idempotent.
  virtual void Shutdown() = 0;
};

// A timer over one task of its own and the steady clock.
std::unique_ptr<PauseTimer> NewThreadPauseTimer();

// The pause's length, read when the timer is armed.
inline constexpr const char* kMaxPauseMinutesKey = "system.max_pause_minutes";
inline constexpr const char* kPauseTimeoutActionKey = "system.pause_timeout_action";
inline constexpr int64_t kDefaultMaxPauseMinutes = 60;

// The crash report's time-out and the action applied when it runs out.
inline constexpr const char* kCrashTimeoutKey = "crash_recovery.auto_resolve_timeout";
inline constexpr const char* kCrashActionKey = "crash_recovery.default_action";
inline constexpr int64_t kDefaultCrashTimeoutSeconds = 60;
inline constexpr std::string_view kNoCrashReport = "no active crash report found";

class ActivePlanService {
 public:
  struct Options {
    db::Database& db;
    bus::EventBus& bus;
    const EngineStatus* engine = nullptr;    // null: no run is ever current
    const TimeService* calendar = nullptr;   // the grower's day; null: the UTC day of `clock`
    const Clock& clock = SystemClock();      // the times the service stores and announces
    std::unique_ptr<PauseTimer> timer = {};  // null: NewThreadPauseTimer()
    // Resolves a crash report when its time-out runs out; null: NewThreadPauseTimer().
    std::unique_ptr<PauseTimer> crashTimer = {};
    // Called before the unload reads the plan's recorded events, so that the events just published
    // are among them (the recorder writes on its own task).
    std::function<void()> waitForEventRecords = {};
  };

  explicit ActivePlanService(Options options);
  // Shutdown().
  ~ActivePlanService();
  ActivePlanService(const ActivePlanService&) = delete;
  ActivePlanService& operator=(const ActivePlanService&) = delete;

  // Subscribes the flow time-out reaction to "FLOW_TIMEOUT"; once.
  void InitService();
  void SetScheduler(std::shared_ptr<SchedulerControl> scheduler);
  void SetFlowGuard(std::shared_ptr<FlowGuardControl> guard);
  // Cancels the pause timer and ends its task. Idempotent.
  void Shutdown();

  // --- the record ---
  // The first row; "record not found" when there is none.
  Result<db::ActivePlan> GetActivePlan();
  // Replaces the runtime state with the given document (the caller gives all of it).
  Status UpdateRuntimeState(const json::Value& state);
  // The definition snapshot as a template record, configuration and windows as stored.
  Result<db::Template> GetSnapshot();
  // Reads the row, lets `change` edit it and writes it back whole, all under the row lock. An error
  // of `change` writes nothing and is answered; so is "no active plan found" when there is no row.
  // `change` must not call the scheduler, the automation service or the bus.
  Result<db::ActivePlan> MutatePlan(const std::function<Status(db::ActivePlan&)>& change);

  // --- lifecycle ---
  // `variableValues`: a JSON object, or none.
  Result<db::ActivePlan> LoadTemplate(const std::string& templateId, const std::optional<json::Value>& variableValues);
  Result<db::ActivePlan> Start();
  Result<db::ActivePlan> Pause(const std::string& reason);
  Result<db::ActivePlan> Resume();
  Status Stop(const std::string& reason);
  // `payload`: the error to keep as the last error and announce; none leaves the last error.
  Status StopWithError(const std::string& reason, const std::optional<json::Value>& payload);
  Status ClearLastError();
  Result<db::ActivePlan> ExtendPause(int64_t minutes);
  Status Unload();
  // The "FLOW_TIMEOUT" subscriber.
  void HandleFlowTimeout(const bus::EventPayload& event);

  // --- variables, skips, integrity, templates, editing ---
  // Window id -> the variable contexts that need values there.
  Result<json::Value> GetVariables();
  Result<db::ActivePlan> UpdateVariables(const json::Value& values);
  Status UpdateSlotSkip(const std::string& slotId, int64_t count);
  Status UpdateTriggerSkip(const std::string& slotId, const std::string& triggerId, int64_t days);
  // One window's state edited under the row lock over the row as it stands (a pending state when
  // it has none), the other windows, the reset date and the crash report kept; the read's own
  // error is answered. The skips and the scheduler's window writes go through it.
  Status EditWindowState(const std::string& slotId, const std::function<void(TimeSlotState&)>& edit);
  // One window's state replaced by `state` under the row lock, in one statement that does not read
  // the row (the whole document is edited instead when the stored one does not allow it). `synced`:
  // the write marks a run as started and reaches the disk before this returns.
  Status StoreWindowState(const std::string& slotId, const TimeSlotState& state, bool synced);
  // Stores the gap flag and the missing count of the plan with `plan`'s id; sets them on `plan`.
  Status ValidateIntegrity(db::ActivePlan& plan);
  Result<db::Template> SaveAsTemplate(const std::string& mode, const std::string& name, const std::string& description);
  Result<db::ActivePlan> Update(const json::Value& changes);

  // --- crash recovery ---
  // At start-up, before the scheduler starts: settles what the end of the last process cut off.
  // Every run still recorded as running was cut; the devices it switched get an OFF through `off`
  // (in the background) and the runs are marked aborted. When the plan's window states show a run
  // of the plan in progress, the plan is paused with a crash report and the report's time-out is
  // armed. Answers whether a report is pending afterwards (new, or found unresolved); false with no
  // error without a plan or with a runtime state that does not read. A failed write of the report
  // is answered as the error.
  Result<bool> RecoverFromCrash(EmergencyOff& off);
  // Applies one action to the crash report: "ignore" and "stop" settle the cut run (its trigger
  // counts as run, its window's trigger, flow and queue are cleared) and put the plan back to its
  // status before the crash, or stop it; "resume" only marks it resolved and restores the status,
  // the scheduler's resume doing the rest; any other text settles the run and leaves the plan
  // paused. A resolved report is resolved again. "no active crash report found" without one.
  Status ResolveCrash(const std::string& action);

  // --- bridges to the scheduler ---
  // ForceCheck of the scheduler when one is set.
  void Tick();
  Status ForceRunTrigger(const std::string& slotId, const std::string& triggerId);

  const EngineStatus* Engine() const { return opt_.engine; }

 private:
  std::shared_ptr<SchedulerControl> Scheduler() const;
  std::shared_ptr<FlowGuardControl> FlowGuard() const;
  Status StartScheduler();
  void PauseScheduler(const std::string& reason);
  Status ResumeScheduler();
  void StopScheduler(const std::string& reason);

  void Publish(const std::string& topic, json::Value data);
  bool EngineRunning() const;
  std::string Today() const;
  db::Time Midnight(int64_t daysAhead) const;
  // Runs the start audit; false (and the last error stored) when the hardware blocks the plan.
  bool StartAuditPasses(const db::ActivePlan& plan);
  Status StopPlan(const std::string& reason, const std::optional<json::Value>& payload);
  Status SaveLocked(const db::ActivePlan& plan);
  // Under the row lock: reads the row, runs `change` and writes the row back when it answers true.
  // No row: "no active plan found", or the read's own error with `passReadError`.
  Result<db::ActivePlan> Modify(const std::function<Result<bool>(db::ActivePlan&)>& change, bool passReadError = false);
  Result<db::ActivePlan> ReadLocked();
  void StartPauseTimer();
  void FirePauseTimer(const std::string& action);
  void FireCrashTimer(const std::string& planId, const std::string& action);
  ZonedTime GrowerNow() const;

  Options opt_;
  // The row lock: every read-modify-write of the plan row.
  std::mutex rowMu_;
  mutable std::mutex controlsMu_;
  std::shared_ptr<SchedulerControl> scheduler_;
  std::shared_ptr<FlowGuardControl> guard_;
  std::once_flag subscribed_;
  struct Link;
  std::shared_ptr<Link> link_;  // what the bus handler reaches
};

}  // namespace vm::scheduling
