/*
 * Runs the time windows of the active plan. A ticker evaluation arrives in HandleTick, which reads
 * the plan and one window's state, matches triggers or picks fallback flows, and passes flow ids
 * to ExecuteFlows, the loop that checks, marks and runs them in order. Forced, manual and resumed
 * runs are checked on the caller's thread and then finish in a background task made by StartTask.
 * One executing flag keeps two runs apart, while gateMu_ guards the pause flag and the stop source
 * that halt a run. Window states live in a map per run and reach the row through UpdateSlotState,
 * at once or at a later flush; start marks left there show crash recovery what was interrupted.
 */
#include "scheduling/scheduler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "automation/block.h"
#include "core/log.h"
#include "core/unix_time.h"
#include "db/flow_store.h"
#include "db/record_helpers.h"
#include "db/trace_store.h"
#include "scheduling/template_service.h"
#include "scheduling/window_steps.h"

namespace vm::scheduling {

namespace ev = scheduler_event;

namespace {

constexpr const char* kBusyWarning = "Scheduler busy executing flows, skipping scheduled check";
constexpr const char* kCancelledWarning = "executeFlows: cancellation detected, skipping remaining flows";
constexpr std::string_view kBusyRefusal = "scheduler is currently executing a flow";
constexpr std::string_view kTaskRefusal = "the run could not be started (the process is stopping or out of threads)";
// Stands in for a template trigger's id when a flow is started by hand. Being non-empty, it also
// makes StoreSlotState ask for a synced write while the manual flow is marked as running.
constexpr const char* kManualTriggerID = "manual_intervention";

// The stored window states; an empty map for an empty or unreadable document.
std::map<std::string, TimeSlotState> ParseWindows(const std::string& runtimeState) {
  if (runtimeState.empty()) return {};
  auto doc = DecodeRuntimeState(runtimeState);
  if (!doc || !doc->WindowStates) return {};
  return std::move(*doc->WindowStates);
}

json::Value StringList(const std::vector<std::string>& items) {
  json::Value list = json::Value::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

json::Value SlotJson(const db::TemplateSlot& slot) {
  return json::Map({{"id", slot.ID},
                    {"name", slot.Name},
                    {"startTime", slot.StartTime},
                    {"endTime", slot.EndTime},
                    {"dataSource", slot.DataSource}});
}

}  // namespace

// Stores, however a road of window writes is left, what it deferred.
class Scheduler::FlushOnExit {
 public:
  // Both members are references, so the guard must be declared after the map it watches and be
  // destroyed before it. It refers to the map object, not to its entries: replacing the map's
  // contents, as ResumeTask does, leaves the guard valid and it then stores the new contents.
  FlushOnExit(Scheduler& s, std::map<std::string, TimeSlotState>& windows) : s_(s), windows_(windows) {}
  ~FlushOnExit() { s_.FlushSlotStates(windows_); }
  FlushOnExit(const FlushOnExit&) = delete;
  FlushOnExit& operator=(const FlushOnExit&) = delete;

 private:
  Scheduler& s_;
  std::map<std::string, TimeSlotState>& windows_;
};

// Without a timer in the options a SteadyTickTimer is used. The evaluator, the matcher and the
// ticker all work on clock_, which is built on opt_.time, so moving that time in a simulation
// moves the whole evaluation with it; realClock stays apart.
Scheduler::Scheduler(Options options)
    : opt_(std::move(options)),
      clock_(opt_.time),
      runClock_(opt_.time),
      timer_(opt_.timer ? opt_.timer : std::make_shared<SteadyTickTimer>()),
      states_(opt_.bus, opt_.realClock),
      evaluator_(clock_, &opt_.db),
      matcher_(*opt_.sensors, clock_, opt_.units),
      runner_({.db = opt_.db, .starter = opt_.engine, .clock = runClock_}),
      ticker_(clock_, &states_, evaluator_, *timer_) {
  ticker_.SetIntervals(kDefaultFastInterval, kDefaultSlowInterval);
  ticker_.SetOnTick([this](const EvaluationResult& r) { HandleTick(r); });
}

// The ticker's handler and the running tasks hold a raw this pointer, so both must have ended
// before the members go.
Scheduler::~Scheduler() { Shutdown(); }

std::shared_ptr<Scheduler> NewScheduler(Scheduler::Options options) {
  return std::make_shared<Scheduler>(std::move(options));
}

// The stopping flag is set before the token is cut. A flow list that ends because of the token
// then already sees the flag, reports Abandoned and leaves its trigger and flow marks in the
// window; in the other order it could take the end for an ordinary stop and clear them.
void Scheduler::BeginShutdown() {
  processStopping_.store(true);
  std::stop_source stop{std::nostopstate};
  {
    std::lock_guard lock(gateMu_);
    stop = stop_;
  }
  // Stop callbacks run inside request_stop on the calling thread, so the source is copied under
  // gateMu_ and triggered after the lock is released.
  stop.request_stop();
  ticker_.Stop();
}

// The ticker is joined before the tasks, because a task may still call ForceTick on it. A manual
// or forced run carries an empty stop token that the scheduler's stop source does not reach, so
// JoinTasks waits until such a run ends by itself or by other means. A second call finds nothing
// left to join.
void Scheduler::Shutdown() {
  BeginShutdown();
  ticker_.Join();
  JoinTasks();
}

// Gives back false, not an exception, when tasks are closed or the thread cannot be created;
// callers use that to take back the marks they have already written. Each call also clears out the
// tasks that have finished since the last one, so the list does not grow with every run.
bool Scheduler::StartTask(std::function<void()> body) {
  std::vector<std::unique_ptr<Task>> finished;  // joined when this returns, outside the lock
  std::lock_guard lock(tasksMu_);
  if (tasksClosed_) {
    log::Warn("Scheduler run refused: the process is stopping");
    return false;
  }
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is the last thing a task's thread sets, so joining a task found here waits for
    // little more than the thread's return.
    if ((*it)->done.load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto task = std::make_unique<Task>();
  // The address stays good while the body runs: the Task sits on the heap, and growing tasks_ or
  // moving an entry to the finished list moves just the unique_ptr.
  Task* raw = task.get();
  try {
    std::function<void()> run = [raw, body = std::move(body)] {
      // An exception that left the thread's function would end the process through std::terminate,
      // so a failing run is logged here and still marked as done.
      try {
        body();
      } catch (const std::exception& e) {
        log::Error("Scheduler run task failed", {{"error", e.what()}});
      }
      raw->done = true;
    };
    // If this throws, no thread exists that could use raw, and the Task is dropped on return
    // without ever entering tasks_.
    raw->thread = opt_.startThread ? opt_.startThread(std::move(run)) : std::jthread(std::move(run));
  } catch (const std::exception& e) {
    log::Error("Scheduler run task could not be started", {{"error", e.what()}});
    return false;
  }
  tasks_.push_back(std::move(task));
  return true;
}

// Closing and emptying the list happen under one lock, so a StartTask call comes either before it
// and is joined here, or after it and is refused. The joins wait outside the lock; a late
// StartTask is thus turned away at once instead of blocking until the runs end.
void Scheduler::JoinTasks() {
  std::vector<std::unique_ptr<Task>> all;
  {
    std::lock_guard lock(tasksMu_);
    tasksClosed_ = true;
    all.swap(tasks_);
  }
  all.clear();  // each joins its task
}

// --- the flag and the gate ---

bool Scheduler::TryTakeExecuting() {
  // The exchange succeeds for one caller when the flag is false and fails for the rest, so two
  // threads that both read false beforehand still cannot both start a run. The plain loads of
  // executing_ elsewhere are early refusals, not a claim.
  bool expected = false;
  return executing_.compare_exchange_strong(expected, true);
}

void Scheduler::ReleaseExecuting() { executing_.store(false); }

// Read under the lock because Start and Resume replace stop_. A token stays tied to the source it
// came from, so a run that began before a stop remains stopped even after a restart has put a new
// source in place.
std::stop_token Scheduler::CurrentToken() const {
  std::lock_guard lock(gateMu_);
  return stop_.get_token();
}

// Both conditions are needed: Pause sets the flag without touching the token, and Stop does the
// reverse. The token is the run's own, not the current one, so an old run does not come back to
// life when Start clears paused_ and makes a new source.
bool Scheduler::Halted(std::stop_token stop) const {
  std::lock_guard lock(gateMu_);
  return paused_ || stop.stop_requested();
}

// Called by ExecuteFlows from the runner's set-up callback. It looks at the pause flag alone,
// since a stop reaches the run through its token. The reason is copied so that the engine is
// called without holding gateMu_.
void Scheduler::PauseIfHalted() {
  std::string reason;
  {
    std::lock_guard lock(gateMu_);
    if (!paused_) return;
    reason = pauseReason_;
  }
  // The pause came while the run was being set up and found nothing to pause: hold the run
  // before its first block.
  (void)opt_.engine->Pause(reason);
}

PlanSource Scheduler::Plans() {
  // Without the snapshot and the window states: the evaluator reads them only when they changed.
  return [this] { return db::FirstActivePlanForTick(opt_.db); };
}

// --- lifecycle ---

Status Scheduler::Start(std::stop_token parent) {
  // Refused during a run because the lines below replace the stop source and may reset the day's
  // window states, both of which the running flows depend on.
  if (executing_.load()) return Error("cannot start program while a flow or manual action is executing");
  {
    std::lock_guard lock(gateMu_);
    // The old link holds a copy of the previous source, so it is dropped before a new source takes
    // its place.
    parentLink_.reset();
    stop_ = std::stop_source();
    if (parent.stop_possible()) {
      // The callback captures a copy of the source, which shares its stop state, and not this. If
      // the parent has already been stopped, the callback runs right here inside the constructor,
      // with gateMu_ held; as it takes no lock it cannot block, and the ticker below is then given
      // a token that is already stopped.
      parentLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
          parent, std::function<void()>([src = stop_]() mutable { src.request_stop(); }));
    }
    paused_ = false;
  }

  // Brings the stored day up to date before the first tick. A state without a reset date just gets
  // today's date, a different date causes a full day reset, and an equal date changes nothing. A
  // missing plan or a state that does not decode is passed over, and the ticker starts all the
  // same.
  if (auto plan = opt_.plans.GetActivePlan(); plan) {
    if (auto doc = DecodeRuntimeState(plan->RuntimeState); doc) {
      const std::string today = Today();
      if (doc->LastResetDate.empty()) {
        // Only the date is added: every other key of the stored document stays as it is.
        (void)opt_.plans.MutatePlan([&](db::ActivePlan& p) -> Status {
          json::Value stored = json::TryParse(p.RuntimeState).value_or(json::Value::object());
          // Text that parses to something other than an object, such as a list, cannot take a key,
          // so it is replaced by an empty object.
          if (!stored.is_object()) stored = json::Value::object();
          stored["lastResetDate"] = today;
          p.RuntimeState = json::Dump(stored);
          return {};
        });
      } else if (doc->LastResetDate != today) {
        HandleDayReset();
      }
    }
  }

  ticker_.SetOnTick([this](const EvaluationResult& r) { HandleTick(r); });
  if (Status st = ticker_.Start(CurrentToken(), Plans()); !st)
    return Error::Wrap("failed to start ticker: ", st.error());
  log::Info("Scheduler started");
  return {};
}

// Leaves processStopping_ unset, unlike BeginShutdown: a scheduled flow list cut by this ends as
// Cut and clears its running marks, so it does not look like a crash afterwards.
void Scheduler::Stop(const std::string& reason) {
  std::stop_source stop{std::nostopstate};
  {
    std::lock_guard lock(gateMu_);
    stop = stop_;
  }
  // The token first: a run being set up is withdrawn by it, and one already set up is found by
  // the engine's stop below.
  stop.request_stop();
  ticker_.Stop();
  opt_.engine->Stop(reason);
  log::Info("Scheduler stopped", {{"reason", reason}});
}

// The flag is set before the engine is told. A run that is set up after the engine's pause call
// finds the flag in PauseIfHalted and is held there; with the order turned round, a run set up
// between the two steps would slip past both. The token is not cut, because a paused flow has to
// be able to go on later.
void Scheduler::Pause(const std::string& reason) {
  {
    std::lock_guard lock(gateMu_);
    paused_ = true;
    pauseReason_ = reason;
  }
  ticker_.Stop();
  (void)opt_.engine->Pause(reason);  // "no active engine" when nothing runs
  log::Info("Scheduler paused and execution halted", {{"reason", reason}});
}

Status Scheduler::Resume() {
  if (executing_.load()) return Error("cannot resume program while a flow or manual action is executing");
  {
    std::lock_guard lock(gateMu_);
    // After a stop the old token is spent: a loop started under it would end at once.
    if (stop_.stop_requested()) {
      // The link's callback still points at the spent source, so it goes together with that
      // source.
      parentLink_.reset();
      stop_ = std::stop_source();
    }
    paused_ = false;
  }
  ticker_.SetOnTick([this](const EvaluationResult& r) { HandleTick(r); });
  // The engine is resumed after the ticker has started, so an error from the ticker returns before
  // a held flow is let go.
  if (Status st = ticker_.Start(CurrentToken(), Plans()); !st)
    return Error::Wrap("failed to resume ticker: ", st.error());
  (void)opt_.engine->ResumeEngine();
  log::Info("Scheduler resumed");
  return {};
}

// --- forced runs and manual flows ---

bool Scheduler::PlanStoppedOrGone() {
  // The status alone: asked before every flow of a forced run.
  auto plan = db::FirstActivePlanForTick(opt_.db);
  // A plan that cannot be read counts as stopped, so a forced run starts no further flow when its
  // plan's status is unknown.
  return !plan || plan->Status == db::plan_status::kStopped;
}

// A success means that the run has been started, not that it has ended: checks and start marks are
// done on the caller's thread, the flows run in a task, and their outcome shows in the window
// state and the events. It is allowed while the plan is paused, which is why the run below does
// not listen to the scheduler's pause.
Status Scheduler::ForceRunTrigger(const std::string& slotId, const std::string& triggerId) {
  // Shared with the task, which takes it over; given back on every way out of here otherwise.
  auto claim = std::make_shared<ExecutingClaim>(ClaimExecuting());
  // Claimed before the plan is read, so that no other run can start flows between that read and
  // the start mark written below.
  if (!*claim) return Error(std::string(kBusyRefusal));

  auto plan = opt_.plans.GetActivePlan();
  if (!plan) return Error(std::string(kNoActivePlan));
  if (plan->Status != db::plan_status::kRunning && plan->Status != db::plan_status::kPaused)
    return Error("active plan must be running or paused to execute trigger");
  auto snapshot = DecodeSnapshot(plan->DefinitionSnapshot);
  if (!snapshot) return Error("failed to parse template snapshot: " + snapshot.error().Message());
  const db::TemplateSlot* slot = FindSlot(snapshot->TimeSlots, slotId);
  const db::TemplateTrigger* trigger = FindTrigger(slot, triggerId);
  if (slot == nullptr || trigger == nullptr) return Error("slot or trigger not found in active plan");

  auto windows = ParseWindows(plan->RuntimeState);
  StateOf(windows, slotId).TriggerSkips.erase(triggerId);  // a forced run lifts the skip
  std::vector<std::string> flowIds;
  for (const auto& a : trigger->Actions)
    if (!a.FlowID.empty()) flowIds.push_back(a.FlowID);
  if (flowIds.empty()) return Error("trigger has no assigned flows");
  const bool isBreak = trigger->Behavior == "break";

  // Marked and stored before the task exists. A non-empty trigger id makes the write synced, so a
  // power cut from here on leaves a trace of the started trigger. The same write carries the
  // lifted skip.
  StateOf(windows, slotId).ActiveTriggerID = triggerId;
  UpdateSlotState(slotId, windows, false, false);
  EmitEvent(ev::kTriggerStarted,
            json::Map({{"triggerId", triggerId}, {"flowIds", StringList(flowIds)}, {"forceRun", true}}));

  const automation::ContextMeta meta{{"type", "trigger"},        {"forceRun", "true"},
                                     {"windowId", slot->ID},     {"windowName", slot->Name},
                                     {"triggerId", trigger->ID}, {"triggerName", trigger->Name},
                                     {"programId", plan->ID},    {"templateName", plan->Name}};
  // A copy is needed because the closure below moves windows away even if the task is then
  // refused. It already contains the start mark, so the refusal road has to clear that mark
  // itself.
  auto before = windows;  // to take the start back when its task cannot start
  // Everything is captured by value: slot and trigger point into the local snapshot, which is gone
  // once this call returns. The claim travels in a shared_ptr because std::function needs a
  // copyable closure.
  const bool started = StartTask([this, claim, plan = *plan, slot = *slot, trigger = *trigger,
                                  windows = std::move(windows), flowIds, isBreak, meta]() mutable {
    // Moved into a local so that the claim ends with this body and not with the closure's last
    // copy. It is declared before the flush guard and so destroyed after it: deferred window
    // writes are stored before the flag is free for another run.
    const ExecutingClaim held = std::move(*claim);
    FlushOnExit flush(*this, windows);
    // A token of its own: the scheduler's pause and stop do not cut it; a stop of the plan does.
    WindowRun run{plan, slot, windows};
    // With scheduled set to false, ExecuteFlows asks the plan's status before each flow instead of
    // the pause flag and the token, and does not hold the run when the scheduler is paused.
    const FlowsOutcome out = ExecuteFlows(std::stop_token(), run, flowIds, trigger.ID, meta, false);
    if (out.end == RunEnd::Abandoned) return;  // left for crash recovery
    TimeSlotState& state = StateOf(windows, slot.ID);
    // A run cut after at least one flow had begun is counted like a full one, so that a later
    // check does not start the trigger from its beginning and repeat those flows. With three flows
    // and a stop before the third, ran is 2 and the execution is recorded; with ran 0 the branch
    // below just clears the mark.
    if (out.end == RunEnd::Done || (out.end == RunEnd::Cut && out.ran > 0)) {
      RecordTriggerExecution(trigger, state, clock_.Now());
      state.ActiveTriggerID.clear();
      UpdateSlotState(slot.ID, windows, isBreak, true);
      EmitEvent(
          ev::kTriggerExecuted,
          json::Map(
              {{"triggerId", trigger.ID}, {"flowIds", StringList(flowIds)}, {"isBreak", isBreak}, {"forceRun", true}}));
      ticker_.ForceTick();
      return;
    }
    if (out.end == RunEnd::Cut) {  // the plan was stopped before its first flow
      state.ActiveTriggerID.clear();
      UpdateSlotState(slot.ID, windows, false, false);
      return;
    }
    log::Error("Emergency ActivePlan stop during ForceRunTrigger execution",
               {{"slotId", slot.ID}, {"triggerId", trigger.ID}});
    // The failure closes the window and keeps the word failed in its state; the execution itself
    // is not recorded.
    state.Status = "failed";
    state.ActiveTriggerID.clear();
    UpdateSlotState(slot.ID, windows, true, true);
  });
  if (!started) {
    // Nothing runs: the window is as before the start, and the flag is given back on leaving.
    StateOf(before, slotId).ActiveTriggerID.clear();
    UpdateSlotState(slotId, before, false, false);
    return Error(std::string(kTaskRefusal));
  }
  return {};
}

// Runs one flow outside the trigger logic while the plan is paused, loaded or stopped. The reply
// comes back as soon as the task has started; success or failure of the flow is logged later, and
// the closing event is sent in both cases. The flow goes straight to runner_, without the
// pre-flight check and the failure stop of ExecuteFlows.
Result<json::Value> Scheduler::ExecuteManualFlow(const std::string& flowId, const json::Value& requestVariables) {
  // An early refusal that saves the reads below. Another run may still begin in the meantime, so
  // the claim taken further down is the one that decides.
  if (executing_.load()) return Error(std::string(kBusyRefusal));
  auto plan = opt_.plans.GetActivePlan();
  if (!plan) return Error(std::string(kNoActivePlan));
  if (plan->Status != db::plan_status::kPaused && plan->Status != db::plan_status::kLoaded &&
      plan->Status != db::plan_status::kStopped) {
    return Error("manual flow can only be executed when plan is paused, loaded, or stopped (current: " + plan->Status +
                 ")");
  }
  auto flow = db::FindLiveFlow(opt_.db, flowId);
  if (!flow) return Error::Wrap("flow not found: ", flow.error());
  const ZonedTime now = clock_.Now();

  // The window the time falls in; one crossing midnight never matches.
  std::string slotId = plan->ID + "_manual";
  std::string slotName = "Manual Operations";
  if (auto snapshot = DecodeSnapshot(plan->DefinitionSnapshot); snapshot) {
    TemplateService::Unpack(*snapshot);
    const auto minute = std::chrono::duration_cast<std::chrono::minutes>(now.TimeOfDay()).count();
    for (const auto& w : snapshot->TimeSlots) {
      auto start = ParseTimeOfDay(w.StartTime);
      auto end = ParseTimeOfDay(w.EndTime);
      if (!start || !end) continue;
      // The start belongs to the window and the end does not. A window from 08:00 to 10:00 covers
      // minutes 480 to 599, so 09:59 matches and 10:00 goes to the next window. With overlapping
      // windows the first in the list wins.
      if (start->Hour * 60 + start->Minute <= minute && minute < end->Hour * 60 + end->Minute) {
        slotId = w.ID;
        slotName = w.Name;
        break;
      }
    }
  }

  // The flow's own values, then the plan's for the names it declares, then the request's.
  json::Value variables = json::Value::object();
  if (auto declared = json::TryParse(flow->VariablesJSON); declared && declared->is_array()) {
    for (const auto& v : *declared) {
      // A declaration without a usable name is passed over, so one malformed entry does not stop
      // the flow from being started.
      if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) continue;
      const std::string name = v["name"].get<std::string>();
      if (name.empty()) continue;
      if (v.contains("value")) variables[name] = v["value"];
      // A missing key, a null and the number 0 all count as not set. With name ph, value 6.5,
      // tolerance 0 and defaultTolerance 0.2, the result is ph = 6.5 and ph_tolerance = 0.2. If
      // neither key is usable, no tolerance entry is made at all.
      auto usable = [&v](const char* key) {
        return v.contains(key) && !v[key].is_null() && !(v[key].is_number() && v[key].get<double>() == 0);
      };
      if (usable("tolerance")) {
        variables[name + "_tolerance"] = v["tolerance"];
      } else if (usable("defaultTolerance")) {
        variables[name + "_tolerance"] = v["defaultTolerance"];
      }
      // The mode follows the same preference as the tolerance, but must be a string that is not
      // empty.
      auto text = [&v](const char* key) {
        return v.contains(key) && v[key].is_string() && !v[key].get<std::string>().empty();
      };
      if (text("toleranceMode")) {
        variables[name + "_tolerance_mode"] = v["toleranceMode"];
      } else if (text("defaultTolMode")) {
        variables[name + "_tolerance_mode"] = v["defaultTolMode"];
      }
    }
  }
  // Plan values replace names that already have an entry here and add none, so values the plan
  // holds for other flows do not leak into this one.
  if (auto values = json::TryParse(plan->VariableValues); values && values->is_object()) {
    for (auto it = values->begin(); it != values->end(); ++it)
      if (variables.contains(it.key())) variables[it.key()] = it.value();
  }
  // Applied last, so the request wins over flow and plan, and it may bring in names that neither
  // of them has.
  if (requestVariables.is_object()) {
    for (auto it = requestVariables.begin(); it != requestVariables.end(); ++it) variables[it.key()] = it.value();
  }

  auto claim = std::make_shared<ExecutingClaim>(ClaimExecuting());
  if (!*claim) return Error(std::string(kBusyRefusal));
  const std::string triggerName = "Manual: " + flow->Name;
  // Window s1 and flow f1 give m_s1_f1. The same text goes to the runner, into both events and
  // into the reply, which lets a caller match the events to its request.
  const std::string contextId = "m_" + slotId + "_" + flowId;
  const automation::ContextMeta meta{{"type", "manual_intervention"},
                                     {"manual", "true"},
                                     {"windowId", slotId},
                                     {"windowName", slotName},
                                     {"triggerId", kManualTriggerID},
                                     {"triggerName", triggerName},
                                     {"programId", plan->ID},
                                     {"templateName", plan->Name}};

  auto windows = ParseWindows(plan->RuntimeState);
  // A reference into the map, so the two marks set through it are part of what UpdateSlotState
  // stores. They are written before the task starts, for the same reason as a trigger's start
  // mark: a crash must find them.
  TimeSlotState& state = StateOf(windows, slotId);
  state.CurrentFlowID = flowId;
  state.ActiveTriggerID = kManualTriggerID;
  UpdateSlotState(slotId, windows, false, false);

  // The trace row resembles that of a scheduled trigger, with isManual telling them apart. The
  // time read earlier serves for the timestamp, firedAt and the zone offset, so the three agree. A
  // failed insert is logged and does not hold up the flow.
  db::ExecutionTrace row;
  row.SessionID = WindowSessionID(plan->ID, slotId);
  row.FlowID = flowId;
  row.Timestamp = now.instant;
  row.EventType = "TRIGGER_FIRE";
  row.NodeID = kManualTriggerID;
  row.NodeLabel = triggerName;
  row.DataJSON = json::Dump(json::Map({{"triggerId", kManualTriggerID},
                                       {"triggerName", triggerName},
                                       {"behavior", "continue"},
                                       {"flowIds", StringList({flowId})},
                                       {"flowNames", StringList({flow->Name})},
                                       {"windowId", slotId},
                                       {"windowName", slotName},
                                       {"firedAt", now.Rfc3339()},
                                       {"programId", plan->ID},
                                       {"isManual", true}}));
  if (auto id = db::InsertTrace(opt_.db, row, now.Offset()); !id) {
    log::Warn("Scheduler: Failed to write TRIGGER_FIRE trace for manual flow", {{"error", id.error()}});
  }
  EmitEvent(ev::kTriggerStarted, json::Map({{"triggerId", kManualTriggerID},
                                            {"triggerName", triggerName},
                                            {"flowIds", StringList({flowId})},
                                            {"flowNames", StringList({flow->Name})},
                                            {"slotId", slotId},
                                            {"windowName", slotName},
                                            {"contextId", contextId},
                                            {"manual", true}}));

  const bool started = StartTask([this, claim, flowId, contextId, variables, meta, slotId, slotName, triggerName] {
    // Given back however the task ends; on the normal road just before the last event.
    ExecutingClaim held = std::move(*claim);
    // No guard and no time-out of the scheduler's own: only the flow's time-out applies, and a
    // failure leaves the plan as it is.
    const FlowResult result = runner_.ExecuteFlow(std::stop_token(), flowId, contextId, variables, 0, "", meta);
    if (result.Success) {
      log::Info("Manual flow executed successfully", {{"flowId", flowId}, {"duration", result.Duration}});
    } else {
      log::Error("Manual flow execution failed",
                 {{"flowId", flowId}, {"error", result.Error ? result.Error->Message() : std::string()}});
    }
    // The plan is read again because the flow may have run for a long time and the row may have
    // changed since. Clearing the marks on the copy from the start would write back old values for
    // the window.
    if (auto current = opt_.plans.GetActivePlan(); current) {
      auto windows = ParseWindows(current->RuntimeState);
      TimeSlotState& state = StateOf(windows, slotId);
      state.ActiveTriggerID.clear();
      state.CurrentFlowID.clear();
      UpdateSlotState(slotId, windows, false, false);
    }
    // Released ahead of the event so that a listener that starts the next run on hearing it is not
    // refused as busy.
    held.Release();
    EmitEvent(ev::kTriggerExecuted, json::Map({{"triggerId", kManualTriggerID},
                                               {"triggerName", triggerName},
                                               {"flowIds", StringList({flowId})},
                                               {"slotId", slotId},
                                               {"windowName", slotName},
                                               {"contextId", contextId},
                                               {"manual", true}}));
  });
  if (!started) {
    // Nothing runs: the window is left as it was before the start, and the flag is free again.
    if (auto current = opt_.plans.GetActivePlan(); current) {
      auto again = ParseWindows(current->RuntimeState);
      TimeSlotState& cleared = StateOf(again, slotId);
      cleared.CurrentFlowID.clear();
      cleared.ActiveTriggerID.clear();
      UpdateSlotState(slotId, again, false, false);
    }
    return Error(std::string(kTaskRefusal));
  }

  return json::Map({{"flowId", flowId},
                    {"flowName", flow->Name},
                    {"slotId", slotId},
                    {"windowName", slotName},
                    {"contextId", contextId},
                    {"triggerId", kManualTriggerID},
                    {"triggerName", triggerName}});
}

// --- the crash resume ---

Status Scheduler::ResumeFromCrash() {
  // Every check comes before the claim and before the report is marked as resolved, so a resume
  // refused by one of them leaves the crash report open and can be asked for again.
  auto plan = opt_.plans.GetActivePlan();
  if (!plan) return plan.error();
  auto doc = DecodeRuntimeState(plan->RuntimeState);
  if (!doc) return doc.error();
  if (!doc->CrashInfo || doc->CrashInfo->Resolved) return Error("no active crash report to resume from");
  const CrashReport report = *doc->CrashInfo;
  // The resume runs the interrupted flow from its start: a flow that had switched a device (a dose
  // given) would do it a second time.
  if (!report.SwitchedDevices.empty())
    return Error(fmt::format(
        "cannot resume: the interrupted run had already switched {}; running flow {} again could repeat a dose",
        fmt::join(report.SwitchedDevices, ", "), report.InterruptedFlowID));
  auto snapshot = DecodeSnapshot(plan->DefinitionSnapshot);
  if (!snapshot) return snapshot.error();
  TemplateService::Unpack(*snapshot);
  const db::TemplateSlot* slot = FindSlot(snapshot->TimeSlots, report.SlotID);
  if (slot == nullptr) return Error(fmt::format("slot {} not found in plan definition", report.SlotID));
  const db::TemplateTrigger* trigger = FindTrigger(slot, report.TriggerID);
  if (trigger == nullptr) return Error(fmt::format("trigger {} not found in slot {}", report.TriggerID, report.SlotID));
  // Measured against the window's end on today's date. With an end of 18:00 a resume at exactly
  // 18:00 is still accepted and one a moment later is refused. An end that does not parse skips
  // this check.
  if (auto end = ParseTimeOfDay(slot->EndTime); end) {
    const ZonedTime now = clock_.Now();
    if (now.instant > InstantOfLocalTime(now.zone, now.Date(), end->Hour, end->Minute))
      return Error(fmt::format("cannot resume: slot time window has already expired (ended at {})", slot->EndTime));
  }
  std::vector<std::string> flowIds;
  auto at = std::find_if(trigger->Actions.begin(), trigger->Actions.end(),
                         [&](const db::TemplateAction& a) { return a.FlowID == report.InterruptedFlowID; });
  if (at == trigger->Actions.end())
    return Error(fmt::format("interrupted flow {} not found in trigger actions", report.InterruptedFlowID));
  // Flows ahead of the interrupted one have already run and are left out. With actions A, B, C and
  // B interrupted, the list is B, C.
  for (; at != trigger->Actions.end(); ++at) flowIds.push_back(at->FlowID);

  // Taken before the answer: the ticker checks nothing until the resumed flows have ended.
  auto claim = std::make_shared<ExecutingClaim>(ClaimExecuting());
  if (!*claim) return Error(std::string(kBusyRefusal));
  // Saved before the run starts, so a failure stop of the resumed flow is not undone by it.
  if (Status st = opt_.plans.ResolveCrash("resume"); !st) return st;
  // As in ForceRunTrigger, the closure owns copies of the plan, slot, trigger and windows, because
  // the snapshot they come from ends with this call. The claim is held for as long as ResumeTask
  // runs.
  const bool started =
      StartTask([this, claim, plan = *plan, slot = *slot, trigger = *trigger, report, flowIds,
                 windows = doc->WindowStates ? *doc->WindowStates : std::map<std::string, TimeSlotState>{}]() mutable {
        const ExecutingClaim held = std::move(*claim);
        WindowRun run{plan, slot, windows};
        ResumeTask(run, trigger, report, flowIds);
      });
  if (!started) return Error(std::string(kTaskRefusal));
  return {};
}

// Finishes the interrupted trigger, then the triggers queued behind it, on the task's thread and
// under the scheduler's own token, so pause and stop apply as they do to a scheduled run. The
// steps depend on each other: run the flows, flush, read the row again, count the trigger, and
// only then start the rest of the queue.
void Scheduler::ResumeTask(WindowRun& run, const db::TemplateTrigger& trigger, const CrashReport& report,
                           const std::vector<std::string>& flowIds) {
  const db::ActivePlan& plan = run.plan;
  const db::TemplateSlot& slot = run.slot;
  std::map<std::string, TimeSlotState>& windows = run.windows;
  log::Info("Resuming execution after crash", {{"slotId", report.SlotID},
                                               {"triggerId", report.TriggerID},
                                               {"flowId", report.InterruptedFlowID},
                                               {"remainingFlowCount", static_cast<int64_t>(flowIds.size())}});
  const automation::ContextMeta meta{{"type", "trigger_resume"},          {"windowId", report.SlotID},
                                     {"windowName", report.SlotName},     {"triggerId", report.TriggerID},
                                     {"triggerName", report.TriggerName}, {"programId", plan.ID},
                                     {"templateName", plan.Name}};
  const std::stop_token stop = CurrentToken();
  FlushOnExit flush(*this, windows);
  const FlowsOutcome out = ExecuteFlows(stop, run, flowIds, report.TriggerID, meta);
  if (out.end == RunEnd::Abandoned) return;  // left for crash recovery

  // ExecuteFlows defers the clearing of its running marks. Without this flush, those changes would
  // be lost when the map is replaced by the stored row.
  FlushSlotStates(windows);  // the state below is read back from the row
  auto again = opt_.plans.GetActivePlan();
  if (!again) return;
  // Assigning the map destroys its old entries, so a reference taken before this line would
  // dangle; state is therefore fetched after it.
  windows = ParseWindows(again->RuntimeState);
  TimeSlotState& state = StateOf(windows, slot.ID);

  if (out.end == RunEnd::Failed) {
    log::Error("Flow execution failed during crash resume, stopping active plan", {{"slotId", slot.ID}});
    state.Status = "failed";
    state.ActiveTriggerID.clear();
    state.CurrentFlowID.clear();
    // The queue is emptied so that the triggers behind the failed one are not taken up again from
    // this state.
    state.TriggerQueue = std::vector<std::string>{};
    UpdateSlotState(slot.ID, windows, true, true);
    return;
  }

  // Worked out before the queue is cleared below. With a queue of t1, t2, t3 and t2 interrupted,
  // t3 remains; if the interrupted trigger is not in the queue, nothing remains.
  std::vector<std::string> remaining;
  if (state.TriggerQueue) {
    auto it = std::find(state.TriggerQueue->begin(), state.TriggerQueue->end(), report.TriggerID);
    if (it != state.TriggerQueue->end()) remaining.assign(std::next(it), state.TriggerQueue->end());
  }
  // Counted once the resumed flows have run; a pause or a stop that cut them counts it as well, so
  // the trigger does not start again from its beginning (and repeat its earlier flows).
  state.TriggerCounts[report.TriggerID] += 1;
  state.ActiveTriggerID.clear();
  state.CurrentFlowID.clear();
  state.CurrentActionIndex = 0;
  state.TriggerQueue = std::vector<std::string>{};
  UpdateSlotState(slot.ID, windows, false, false);
  if (out.end == RunEnd::Cut) return;

  // The queued triggers run over the row as it stands now.
  WindowRun now{*again, slot, windows};
  // Starts with the interrupted trigger and collects over the queue: one break trigger among those
  // that ran is enough to close the window at the end.
  bool isBreak = trigger.Behavior == "break";
  for (const auto& id : remaining) {
    const db::TemplateTrigger* next = FindTrigger(&slot, id);
    if (next == nullptr) continue;
    if (Halted(stop)) return;
    const bool nextBreak = next->Behavior == "break";
    // Whatever ended the trigger early, ExecuteTrigger has dealt with the window itself, so this
    // road leaves without the closing write below.
    if (ExecuteTrigger(stop, now, *next, nextBreak) != TriggerEnd::Success) return;
    isBreak = isBreak || nextBreak;
  }
  UpdateSlotState(slot.ID, windows, isBreak, isBreak);
  if (isBreak) {
    EmitEvent(ev::kSlotExited, json::Map({{"slotId", slot.ID}, {"result", "break_executed"}}));
    Journal(slot.ID, "COMPLETED", plan.ID);
  }
}

void Scheduler::ForceCheck() { ticker_.ForceCheck(); }

void Scheduler::ForceTick() { ticker_.ForceTick(); }

// --- simulation ---

void Scheduler::EnableSimulation(bool on) {
  log::Info(on ? "Scheduler: Enabling Simulation Mode (Time Warp)" : "Scheduler: Disabling Simulation Mode");
  opt_.time.EnableSimulation(on, Time::min());
}

// The time is moved first and the tick forced after it, so the evaluation already sees the new
// moment. Outside simulation the call is refused.
Status Scheduler::ExecuteSimulationStep(Time target) {
  if (!opt_.time.IsSimulating()) return Error("scheduler is not in simulation mode");
  log::Info("Executing SIMULATION JUMP", {{"target_time", FormatRfc3339(target, clock_.GetTimezone())}});
  opt_.time.SetVirtualTime(target);
  ticker_.ForceTick();
  return {};
}

// Works out the target and moves nothing; going there takes a separate call to
// ExecuteSimulationStep.
Result<SimulationTarget> Scheduler::CalculateNextSimulationStep() {
  auto plan = opt_.plans.GetActivePlan();
  if (!plan) return plan.error();
  return NextSimulationTarget(*plan, clock_.Now());
}

// --- day reset, writes, events ---

void Scheduler::HandleDayReset() {
  // Looked up just to find out whether there is a plan: without one the reset is logged as failed
  // and no event goes out. The change itself uses the row that MutatePlan hands in, not this copy.
  if (auto plan = opt_.plans.GetActivePlan(); !plan) {
    log::Error("Day reset failed: could not get active plan", {{"error", plan.error()}});
    return;
  }
  const std::string today = Today();
  // Over the row as it stands under the plan-row lock; the crash report and the reset of every
  // stored window in one write. A failed write leaves the next reset to try again.
  (void)opt_.plans.MutatePlan([&](db::ActivePlan& p) -> Status {
    auto stored = DecodeRuntimeState(p.RuntimeState);
    // A state that cannot be decoded is replaced by an empty one, so a damaged document does not
    // block the new day.
    ActivePlanRuntimeState doc = stored ? std::move(*stored) : ActivePlanRuntimeState{};
    ResetDay(doc, today);
    // An exception while the text is built becomes an error status, which tells MutatePlan that
    // the change failed instead of throwing through it.
    try {
      p.RuntimeState = json::Dump(ToJson(doc));
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    return {};
  });
  EmitEvent(ev::kDayReset, json::Map({{"time", UnixSeconds(clock_.Now().instant)}}));
}

// A window without stored state gets a default entry; an existing one is left alone. References
// into a std::map survive later insertions, so callers may keep the result across further StateOf
// calls, but not across an assignment to the map.
TimeSlotState& Scheduler::StateOf(std::map<std::string, TimeSlotState>& windows, const std::string& slotId) {
  return windows.try_emplace(slotId).first->second;
}

// The common road for window changes: stamp the state, store it now or remember the id, then
// publish. With Store::Later just the id is kept and the state is read from the map at the flush,
// so several deferred changes become one write with the latest values. The event goes out in both
// cases, which means that listeners can see a state before it is on disk.
void Scheduler::UpdateSlotState(const std::string& slotId, std::map<std::string, TimeSlotState>& windows, bool close,
                                bool touch, Store store) {
  TimeSlotState& state = StateOf(windows, slotId);
  MarkSlotWrite(state, close, touch, clock_.Now().instant);
  if (store == Store::Now) {
    StoreSlotState(slotId, state);
  } else {
    std::lock_guard lock(deferredMu_);
    deferred_.insert(slotId);
  }
  EmitEvent(ev::kActivePlanUpdate, json::Map({{"slotId", slotId}, {"state", ToJson(state)}}));
}

void Scheduler::StoreSlotState(const std::string& slotId, const TimeSlotState& state) {
  {
    std::lock_guard lock(deferredMu_);
    // This write carries the window's whole state, so an earlier deferred change is covered by it
    // and a later flush need not repeat it.
    deferred_.erase(slotId);
  }
  // A state that names a trigger or a flow marks a run as started: crash recovery must find it
  // after a power cut, so it reaches the disk before the run's first command. The scheduler's
  // other writes clear the marks or leave none.
  const bool synced = !state.ActiveTriggerID.empty() || !state.CurrentFlowID.empty();
  if (Status st = opt_.plans.StoreWindowState(slotId, state, synced); !st) {
    log::Error("Failed to update runtime state", {{"error", st.error()}});
  }
}

void Scheduler::FlushSlotStates(std::map<std::string, TimeSlotState>& windows) {
  std::set<std::string> due;
  {
    // The set is swapped out and the lock released first, because StoreSlotState takes deferredMu_
    // itself. The set is shared by the scheduler while each run has a map of its own: an id that
    // the given map lacks is dropped without a write.
    std::lock_guard lock(deferredMu_);
    due.swap(deferred_);
  }
  for (const auto& slotId : due) {
    auto it = windows.find(slotId);
    if (it != windows.end()) StoreSlotState(slotId, it->second);
  }
}

// Stamped from clock_, so events published during a simulation carry the simulated time.
void Scheduler::EmitEvent(const std::string& topic, json::Value data) {
  opt_.bus.Publish(topic, bus::MakeEvent(topic, std::move(data), UnixMillis(clock_.Now().instant)));
}

std::string Scheduler::Today() const {
  const auto date = clock_.Now().Date();
  return FormatDate(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()));
}

// The journal is optional; without one, the end of a window shows in its state and the events
// alone.
void Scheduler::Journal(const std::string& slotId, const std::string& status, const std::string& planId) {
  if (opt_.journal) opt_.journal->OnWindowCompleted(slotId, Today(), status, planId);
}

void Scheduler::EmitWindowStart(const db::TemplateSlot& slot, const db::ActivePlan& plan) {
  const ZonedTime now = clock_.Now();
  // A failed insert is logged and not reported back. The callers set StartEmitted regardless, so
  // the row is tried once per window and not on each tick.
  if (auto id = db::InsertTrace(opt_.db, WindowStartRow(plan, slot, now.instant), now.Offset()); !id) {
    log::Warn("Scheduler: Failed to write WINDOW_START trace", {{"error", id.error()}});
  }
}

// Rows are keyed by flow id. An unknown id simply has no entry, and a deleted flow may be present
// with DeletedAt set, so users of the map have to test for both.
Result<Scheduler::FlowRows> Scheduler::ReadFlows(const std::vector<std::string>& flowIds) {
  auto flows = db::ListAnyFlowsByIds(opt_.db, flowIds);
  if (!flows) return flows.error();
  FlowRows rows;
  for (auto& f : *flows) {
    // The key is copied out first because the same call moves the row it comes from.
    std::string id = f.ID;
    rows.emplace(std::move(id), std::move(f));
  }
  return rows;
}

void Scheduler::EmitTriggerFire(const db::TemplateSlot& slot, const db::ActivePlan& plan,
                                const db::TemplateTrigger& trigger, const std::vector<std::string>& flowIds,
                                const FlowRows& rows, bool isBreak) {
  // A deleted or unreadable flow reads "(deleted)".
  std::vector<std::string> names;
  names.reserve(flowIds.size());
  // One name per id in the same order, so the two lists in the trace row can be read side by side.
  for (const auto& id : flowIds) {
    auto it = rows.find(id);
    names.push_back(it == rows.end() || it->second.DeletedAt ? "(deleted)" : it->second.Name);
  }
  const ZonedTime now = clock_.Now();
  auto row = TriggerFireRow(plan, slot, trigger, flowIds, names, isBreak, now.instant, opt_.realClock.Now());
  if (auto id = db::InsertTrace(opt_.db, row, now.Offset()); !id) {
    log::Warn("Scheduler: Failed to write TRIGGER_FIRE trace", {{"error", id.error()}});
  }
}

// --- one evaluation ---

void Scheduler::HandleTick(const EvaluationResult& result) {
  // A loop left from before a stop may still be inside its handler; evaluations never overlap.
  std::unique_lock tick(tickMu_, std::try_to_lock);
  // A tick that finds another one at work is dropped, not queued; the next evaluation looks at the
  // state afresh.
  if (!tick.owns_lock()) return;
  // Just a look, not a claim. Ticks that start no flow should not take the flag, so it is claimed
  // later, right before flows are run. While another run holds it, a tick resets no day and writes
  // no window.
  if (executing_.load()) {
    log::Warn(kBusyWarning);
    return;
  }

  EmitEvent(ev::kTick,
            json::Map({{"time", UnixSeconds(clock_.Now().instant)},
                       {"slotStatus", result.SlotStatus},
                       {"shouldCheck", result.ShouldCheck},
                       {"isNewDay", result.IsNewDay},
                       {"currentSlot", result.CurrentSlot ? SlotJson(*result.CurrentSlot) : json::Value()}}));
  // Done before the window is handled, because the branches below read the plan and the window
  // state from the database and must find them already reset.
  if (result.IsNewDay) HandleDayReset();
  if (!result.CurrentSlot) return;
  const db::TemplateSlot& slot = *result.CurrentSlot;
  states_.SetCurrentSlot(slot.ID);

  const std::stop_token stop = CurrentToken();
  if (result.SlotStatus == kSlotActive) {
    const std::optional<db::ActivePlan> plan = ReadPlan();
    if (!plan) return;
    std::map<std::string, TimeSlotState> windows = WindowOf(*plan, slot.ID);
    // The guard stores deferred changes on each way out of this branch. Declared after windows, it
    // is destroyed first, while the map still exists.
    FlushOnExit flush(*this, windows);
    WindowRun run{*plan, slot, windows};
    EnsureSlotActive(run);
    // The window is marked active on every tick that falls in it, but its triggers are evaluated
    // on those that ask for a check.
    if (result.ShouldCheck) HandleActiveSlot(stop, run);
  } else if (result.SlotStatus == kSlotPending) {
    EmitEvent(ev::kSlotEntered, json::Map({{"slotId", slot.ID}, {"slotName", slot.Name}}));
  } else if (result.SlotStatus == kSlotSkipped) {
    HandleSkippedSlot(slot);
    // This window is settled now, so another evaluation is asked for at once instead of leaving
    // the next window to wait for the ticker's interval. The same holds for a past window below.
    ticker_.ForceTick();
  } else if (result.SlotStatus == kSlotPast) {
    HandlePastSlot(stop, slot, result.IsStale);
    ticker_.ForceTick();
  }
}

void Scheduler::EnsureSlotActive(WindowRun& run) {
  const db::TemplateSlot& slot = run.slot;
  TimeSlotState& state = run.State();
  // Nothing is written unless something changed, so repeated ticks in a window that is already
  // active cost no store and send no update event.
  bool changed = false;
  if (state.Status != kSlotActive && state.Status != kSlotSkipped && state.Status != "completed") {
    state.Status = kSlotActive;
    changed = true;
  }
  if (!state.StartEmitted) {
    EmitWindowStart(slot, run.plan);
    state.StartEmitted = true;
    changed = true;
  }
  if (changed) UpdateSlotState(slot.ID, run.windows, false, false);
}

// One check of an open window: match all triggers, claim the flag, note the queue, run the
// continue triggers in order and then a single break trigger. The claim lasts until this method
// returns, so no forced or manual run can slip in between two triggers.
void Scheduler::HandleActiveSlot(std::stop_token stop, WindowRun& run) {
  const db::TemplateSlot& slot = run.slot;
  std::map<std::string, TimeSlotState>& windows = run.windows;
  log::Info("handleActiveSlot called", {{"slotId", slot.ID}, {"slotName", slot.Name}});
  const db::ActivePlan* plan = &run.plan;
  if (TimeSlotState& state = run.State(); !state.StartEmitted) {
    EmitWindowStart(slot, *plan);
    state.StartEmitted = true;
    UpdateSlotState(slot.ID, windows, false, false);
  }

  // A plan without a recorded start falls back to its creation time, so the matcher gets a
  // starting point either way.
  matcher_.SetPlanStartedAt(plan->StartedAt ? *plan->StartedAt : plan->CreatedAt);
  const MultiMatchResult matches = matcher_.EvaluateAllTriggers(slot.Triggers, slot.DataSource, windows, slot.ID);
  log::Info("Trigger evaluation complete", {{"triggerCount", static_cast<int64_t>(slot.Triggers.size())},
                                            {"continueMatches", static_cast<int64_t>(matches.ContinueTriggers.size())},
                                            {"breakMatches", static_cast<int64_t>(matches.BreakTriggers.size())}});
  EmitEvent(ev::kTriggerEvaluated,
            json::Map({{"slotId", slot.ID},
                       {"continueMatches", static_cast<int64_t>(matches.ContinueTriggers.size())},
                       {"breakMatches", static_cast<int64_t>(matches.BreakTriggers.size())}}));

  const ExecutingClaim claim = ClaimExecuting();
  if (!claim) {
    log::Warn(kBusyWarning);
    return;
  }

  // Continue triggers come first, in the order in which they will run. Matches a, b and break
  // matches c, d give the queue a, b, c, d, of which just the first break trigger, c, is run
  // below. ResumeTask uses the stored queue to see what came after an interrupted trigger.
  std::vector<std::string> queue;
  for (const auto& m : matches.ContinueTriggers) queue.push_back(m.Trigger->ID);
  for (const auto& m : matches.BreakTriggers) queue.push_back(m.Trigger->ID);
  StateOf(windows, slot.ID).TriggerQueue = std::move(queue);
  // Stored with the first flow's start marks, or with the end of the check.
  UpdateSlotState(slot.ID, windows, false, true, Store::Later);

  for (std::size_t i = 0; i < matches.ContinueTriggers.size(); ++i) {
    if (Halted(stop)) return;
    // True for the last continue trigger if no break trigger follows. With two matches that is i =
    // 1, and its closing write may wait for the end-of-check write directly after the loop. If a
    // break trigger follows, every continue trigger stores its own end.
    const bool last = i + 1 == matches.ContinueTriggers.size() && matches.BreakTriggers.empty();
    if (ExecuteTrigger(stop, run, *matches.ContinueTriggers[i].Trigger, false, last) != TriggerEnd::Success) return;
  }
  if (matches.BreakTriggers.empty()) {
    // Also reached when nothing matched at all; it then stores the empty queue that was deferred
    // above.
    UpdateSlotState(slot.ID, windows, false, true);
    return;
  }
  if (Halted(stop)) return;
  if (ExecuteTrigger(stop, run, *matches.BreakTriggers.front().Trigger, true) == TriggerEnd::Success) {
    UpdateSlotState(slot.ID, windows, true, true);
  }
}

std::optional<db::ActivePlan> Scheduler::ReadPlan() {
  // Without the snapshot and the window states: a window's road runs over the window the tick's
  // evaluation found and its own state (WindowOf), and the snapshot may be megabytes.
  Result<db::ActivePlan> plan = db::FirstActivePlanForTick(opt_.db);
  if (!plan) {
    log::Error("Failed to get active plan", {{"error", plan.error()}});
    return std::nullopt;
  }
  return std::move(*plan);
}

// The result holds at most this one window, so a run cannot overwrite the state of others. A state
// that is absent, unreadable or fails to decode gives an empty map, and StateOf then starts from a
// default entry.
std::map<std::string, TimeSlotState> Scheduler::WindowOf(const db::ActivePlan& plan, const std::string& slotId) {
  std::map<std::string, TimeSlotState> windows;
  // Which source applies depends on how the plan was read: if the row came without its window
  // states, this window's text is fetched by itself.
  if (plan.WindowStatesLeftOut) {
    auto stored = db::FindActivePlanWindowState(opt_.db, plan.ID, slotId);
    if (!stored) {
      log::Error("Failed to read window state", {{"slotId", slotId}, {"error", stored.error()}});
    } else if (*stored) {
      if (auto state = DecodeTimeSlotStateText(**stored); state) windows.emplace(slotId, std::move(*state));
    }
    return windows;
  }
  // The evaluation has just decoded the same text, unless a write came in between.
  if (auto decoded = evaluator_.WindowStates(plan.RuntimeState); decoded) {
    if (auto it = (*decoded)->find(slotId); it != (*decoded)->end()) windows.emplace(it->first, it->second);
  }
  return windows;
}

// Settles a window whose time is over. The order of the tests matters: unmet fallback conditions
// close it as completed even if it is also stale, a stale window is closed as skipped, and just
// what is left gets its fallback flows.
void Scheduler::HandlePastSlot(std::stop_token stop, const db::TemplateSlot& slot, bool stale) {
  const std::optional<db::ActivePlan> plan = ReadPlan();
  if (!plan) return;
  auto windows = WindowOf(*plan, slot.ID);
  FlushOnExit flush(*this, windows);
  auto closeAs = [&](const char* status, const char* journal) {
    TimeSlotState& state = StateOf(windows, slot.ID);
    state.Status = status;
    // A window that passed without ever being active has no start row yet, so one is written first
    // and the trace does not show an end without a beginning.
    if (!state.StartEmitted) {
      EmitWindowStart(slot, *plan);
      state.StartEmitted = true;
    }
    UpdateSlotState(slot.ID, windows, true, true);
    Journal(slot.ID, journal, plan->ID);
  };

  // Conditions count only in the mode named conditions and with a list that is not empty; in other
  // cases the fallback is not held back by them.
  if (slot.FallbackMode == "conditions" && !slot.FallbackConditions.empty() &&
      !EvaluateFallbackConditions(slot, StateOf(windows, slot.ID))) {
    log::Info("Skipping fallback - execution count conditions not met (e.g. trigger fulfilled)", {{"slotId", slot.ID}});
    closeAs("completed", "COMPLETED");
    return;
  }
  if (stale) {
    log::Info("Skipping fallback for stale slot (ended before program start)", {{"slotId", slot.ID}});
    closeAs("skipped", "SKIPPED");
    return;
  }

  log::Info("Executing fallback for past slot", {{"slotId", slot.ID}, {"slotName", slot.Name}});
  // This block only logs the trigger that the fallback points to. The flows to run come from
  // FallbackFlows below.
  if (slot.FallbackTriggerID && !slot.FallbackTriggerID->empty()) {
    for (const auto& t : slot.Triggers) {
      if (t.ID != *slot.FallbackTriggerID) continue;
      log::Info("Adding flows from fallback trigger pointer",
                {{"triggerId", t.ID}, {"flowCount", static_cast<int64_t>(t.Actions.size())}});
      break;
    }
  }
  const std::vector<std::string> flows = FallbackFlows(slot);
  // A window without fallback flows takes no claim and goes straight to the closing write;
  // FallbackExecuted then stays as it was.
  if (!flows.empty()) {
    const ExecutingClaim claim = ClaimExecuting();
    if (!claim) {
      log::Warn(kBusyWarning);
      return;  // the window is still past at the next evaluation
    }
    const automation::ContextMeta meta{{"type", "fallback"},
                                       {"windowId", slot.ID},
                                       {"windowName", slot.Name},
                                       {"programId", plan->ID},
                                       {"templateName", plan->Name}};
    WindowRun run{*plan, slot, windows};
    // The empty trigger id makes ExecuteFlows look up the variables under the window's fallback
    // key.
    const FlowsOutcome out = ExecuteFlows(stop, run, flows, "", meta);
    if (out.end == RunEnd::Abandoned) return;  // left for crash recovery
    if (out.end == RunEnd::Failed) {
      log::Error("Triggering emergency ActivePlan stop due to fallback flow failure", {{"slotId", slot.ID}});
      StateOf(windows, slot.ID).Status = "failed";
      UpdateSlotState(slot.ID, windows, true, true);
      EmitEvent(ev::kSlotExited, json::Map({{"slotId", slot.ID}, {"result", "fallback_failed"}}));
      Journal(slot.ID, "FAILED", plan->ID);
      return;
    }
    // Paused or stopped before any of its flows ran: the fallback is still owed after a resume.
    if (out.end == RunEnd::Cut && out.ran == 0) return;
    // Also reached by a cut after at least one flow had begun: the fallback then counts as given,
    // and a resume does not run those flows a second time.
    StateOf(windows, slot.ID).FallbackExecuted = true;
  }
  UpdateSlotState(slot.ID, windows, true, true);
  EmitEvent(ev::kSlotExited, json::Map({{"slotId", slot.ID}, {"result", "fallback_executed"}}));
  Journal(slot.ID, "COMPLETED", plan->ID);
}

void Scheduler::HandleSkippedSlot(const db::TemplateSlot& slot) {
  log::Info("Handling skipped slot", {{"slotId", slot.ID}, {"slotName", slot.Name}});
  const std::optional<db::ActivePlan> plan = ReadPlan();
  if (!plan) return;
  auto windows = WindowOf(*plan, slot.ID);
  auto it = windows.find(slot.ID);
  // Without a stored state there is no skip to use up, so nothing is written or announced.
  if (it == windows.end()) return;
  TimeSlotState& state = it->second;
  // One skip is used up each time: 2 becomes 1, and 0 stays 0 instead of going negative.
  state.SkipCount = std::max<int64_t>(0, state.SkipCount - 1);
  state.BreakExecuted = true;
  state.Status = kSlotSkipped;
  if (!state.StartEmitted) {
    EmitWindowStart(slot, *plan);
    state.StartEmitted = true;
  }
  const int64_t remaining = state.SkipCount;
  UpdateSlotState(slot.ID, windows, true, true);
  EmitEvent(ev::kSlotSkipped, json::Map({{"slotId", slot.ID}, {"slotName", slot.Name}, {"remaning", remaining}}));
  Journal(slot.ID, "SKIPPED", plan->ID);
}

// --- trigger and flow runs ---

Scheduler::TriggerEnd Scheduler::ExecuteTrigger(std::stop_token stop, WindowRun& run,
                                                const db::TemplateTrigger& trigger, bool isBreak, bool lastOfCheck) {
  // Runs one trigger and tells the caller whether the check may go on. Success lets it continue;
  // after Cut or Failed the caller has to stop, since this method has already handled the window's
  // state, or has left it for crash recovery on purpose.
  const db::ActivePlan& plan = run.plan;
  const db::TemplateSlot& slot = run.slot;
  std::map<std::string, TimeSlotState>& windows = run.windows;
  if (auto& skips = StateOf(windows, slot.ID).TriggerSkips; skips.contains(trigger.ID)) {
    const ZonedTime now = clock_.Now();
    const Time until = skips.at(trigger.ID);
    // A skipped trigger counts as a success so that the triggers behind it still get their turn.
    // It is not recorded as an execution. From the skip time on, the entry is removed below and
    // the trigger runs normally.
    if (now.instant < until) {
      const std::string untilText = FormatRfc3339(until, now.zone);
      log::Info("Skipping trigger: skipUntil date not reached yet",
                {{"triggerId", trigger.ID}, {"skipUntil", untilText}, {"now", now.Rfc3339()}});
      EmitEvent(ev::kTriggerSkipped,
                json::Map({{"slotId", slot.ID}, {"triggerId", trigger.ID}, {"skipUntil", untilText}}));
      return TriggerEnd::Success;
    }
    skips.erase(trigger.ID);
    UpdateSlotState(slot.ID, windows, false, false, Store::Later);
  }

  log::Info("Executing trigger",
            {{"triggerId", trigger.ID}, {"triggerName", trigger.Name}, {"behavior", trigger.Behavior}});
  std::vector<std::string> flowIds;
  flowIds.reserve(trigger.Actions.size());
  for (const auto& a : trigger.Actions) flowIds.push_back(a.FlowID);
  // Read once for the fire row, the pre-flights and the time-outs; a failed read leaves the flows
  // to be read again by the run, whose pre-flight fails on it.
  const Result<FlowRows> rows = ReadFlows(flowIds);
  // Written before any flow starts, so a trigger that fails in its pre-flight still shows in the
  // trace as fired. If the flow rows could not be read, the row lists each flow as deleted.
  EmitTriggerFire(slot, plan, trigger, flowIds, rows ? *rows : FlowRows{}, isBreak);

  StateOf(windows, slot.ID).ActiveTriggerID = trigger.ID;
  // Stored, synced, with the first flow's start mark.
  UpdateSlotState(slot.ID, windows, false, false, Store::Later);
  EmitEvent(ev::kTriggerStarted, json::Map({{"triggerId", trigger.ID}, {"flowIds", StringList(flowIds)}}));

  const automation::ContextMeta meta{
      {"type", "trigger"},           {"windowId", slot.ID},  {"windowName", slot.Name},  {"triggerId", trigger.ID},
      {"triggerName", trigger.Name}, {"programId", plan.ID}, {"templateName", plan.Name}};
  // The pointer refers to the local rows, which outlive the call. A null pointer tells
  // ExecuteFlows to read the flows itself.
  const FlowsOutcome out = ExecuteFlows(stop, run, flowIds, trigger.ID, meta, true, rows ? &*rows : nullptr);
  if (out.end == RunEnd::Abandoned) return TriggerEnd::Cut;  // not counted: crash recovery's

  // With flows A, B, C and a stop while B is running, ran is 2: the trigger is recorded as
  // executed, but Cut is returned and the check ends. Recording it keeps a later check from
  // starting A again.
  if (out.end == RunEnd::Done || (out.end == RunEnd::Cut && out.ran > 0)) {
    TimeSlotState& state = StateOf(windows, slot.ID);
    RecordTriggerExecution(trigger, state, clock_.Now());
    state.ActiveTriggerID.clear();
    // The last trigger of a check goes with the check's end, written right after; a cut or a
    // break ends the check here.
    UpdateSlotState(slot.ID, windows, isBreak, isBreak,
                    out.end == RunEnd::Done && !isBreak && lastOfCheck ? Store::Later : Store::Now);
    EmitEvent(ev::kTriggerExecuted,
              json::Map({{"triggerId", trigger.ID}, {"flowIds", StringList(flowIds)}, {"isBreak", isBreak}}));
    if (isBreak) {
      EmitEvent(ev::kSlotExited, json::Map({{"slotId", slot.ID}, {"result", "break_executed"}}));
      Journal(slot.ID, "COMPLETED", plan.ID);
    }
    return out.end == RunEnd::Done ? TriggerEnd::Success : TriggerEnd::Cut;
  }
  if (out.end == RunEnd::Cut) {
    // Paused or stopped before any of its flows ran: it has not run, and the window stays open.
    StateOf(windows, slot.ID).ActiveTriggerID.clear();
    UpdateSlotState(slot.ID, windows, false, false);
    return TriggerEnd::Cut;
  }

  log::Error("Triggering emergency ActivePlan stop due to runtime flow failure", {{"slotId", slot.ID}});
  // The window is closed as failed here. Stopping the plan is not this method's work; the
  // StopWithError calls are in ExecuteFlows.
  TimeSlotState& state = StateOf(windows, slot.ID);
  state.Status = "failed";
  state.ActiveTriggerID.clear();
  UpdateSlotState(slot.ID, windows, true, true);
  EmitEvent(ev::kSlotExited, json::Map({{"slotId", slot.ID}, {"result", "flow_failed"}}));
  Journal(slot.ID, "FAILED", plan.ID);
  return TriggerEnd::Failed;
}

Scheduler::FlowsOutcome Scheduler::ExecuteFlows(std::stop_token stop, WindowRun& run,
                                                const std::vector<std::string>& flowIds, const std::string& triggerId,
                                                const automation::ContextMeta& meta, bool scheduled,
                                                const FlowRows* rows) {
  // Runs the flows in order and stops at the first that does not let the list go on. The result
  // says how the list ended, and ran counts the flows whose run had begun, which callers need to
  // tell a trigger that has acted from one that has not. An empty list ends as Done with ran 0.
  const db::ActivePlan& plan = run.plan;
  const db::TemplateSlot& slot = run.slot;
  std::map<std::string, TimeSlotState>& windows = run.windows;
  // Holds the rows when the caller brought none; rows then points into it, so it has to live as
  // long as the loop. After a failed read rows stays null, and the first flow's check reports that
  // error.
  Result<FlowRows> read = FlowRows{};
  if (rows == nullptr) {
    read = ReadFlows(flowIds);
    if (read) rows = &*read;
  }
  // Maps a context key to the variables of one flow. If the text is no object, that is logged and
  // the flows run without values of their own.
  json::Value variables = json::Value::object();
  if (auto parsed = json::TryParse(plan.VariableValues); parsed && parsed->is_object()) {
    variables = std::move(*parsed);
  } else {
    log::Error("Failed to parse ActivePlan variables", {{"planId", plan.ID}});
  }

  FlowsOutcome out;
  // Clears the flow marks but not ActiveTriggerID, because what becomes of the trigger depends on
  // the outcome and is decided by the caller.
  auto clearRunningFlow = [&] {
    auto it = windows.find(slot.ID);
    if (it == windows.end()) return;
    it->second.CurrentFlowID.clear();
    it->second.CurrentActionIndex = 0;
    // Goes with the caller's next write of the window, or its flush.
    UpdateSlotState(slot.ID, windows, false, false, Store::Later);
  };
  // All ends of the list go through here, so the running marks are treated alike. A failure or a
  // normal end clears them even while the process is stopping; just a cut is turned into
  // Abandoned.
  auto end = [&](RunEnd how) {
    if (how == RunEnd::Cut && processStopping_.load()) {
      // The process is stopping: the window keeps its trigger and flow, as after a kill.
      out.end = RunEnd::Abandoned;
      return out;
    }
    out.end = how;
    clearRunningFlow();
    return out;
  };

  // A scheduled run listens to the pause flag and its token. A forced one has to work while the
  // scheduler is paused, so it asks the database whether the plan is still there and not stopped.
  auto halted = [&] { return scheduled ? Halted(stop) : PlanStoppedOrGone(); };
  for (std::size_t i = 0; i < flowIds.size(); ++i) {
    const std::string& flowId = flowIds[i];
    if (halted()) {
      log::Warn(kCancelledWarning, {{"slotId", slot.ID}, {"flowId", flowId}});
      return end(RunEnd::Cut);
    }

    // Stays null for an id without a row. The null is passed on to the guard and the runner, and
    // the time-out below keeps its defaults.
    const db::Flow* flow = nullptr;
    if (rows != nullptr) {
      auto row = rows->find(flowId);
      if (row != rows->end()) flow = &row->second;
    }
    auto check = rows != nullptr ? opt_.guard->Check(flowId, flow) : Result<hardware::PreFlightResult>(read.error());
    if (!check) {
      log::Error("Pre-flight check failed", {{"flowId", flowId}, {"error", check.error()}});
      return end(RunEnd::Failed);
    }
    // A blocked flow ends the whole list: the issues go out as an event, the plan is stopped with
    // them as the cause, and the flows after this one are not tried.
    if (!check->CanExecute) {
      json::Value issues = json::Value::array();
      for (const auto& issue : check->Issues) issues.push_back(issue.ToJson());
      EmitEvent(ev::kFlowSkippedPreflight, json::Map({{"flowId", flowId}, {"slotId", slot.ID}, {"issues", issues}}));
      log::Warn("Flow skipped by pre-flight guard",
                {{"flowId", flowId}, {"blockingIssues", static_cast<int64_t>(check->Issues.size())}});
      log::Error("Triggering emergency ActivePlan stop due to pre-flight failure", {{"flowId", flowId}});
      (void)opt_.plans.StopWithError("HARDWARE_PREFLIGHT_FAILURE",
                                     json::Map({{"flowId", flowId}, {"slotId", slot.ID}, {"issues", issues}}));
      return end(RunEnd::Failed);
    }

    // These defaults are used if the flow has no row or is marked as deleted; otherwise both
    // values come from the flow.
    int64_t timeoutSec = 0;
    std::string onTimeout = "PAUSE";
    if (flow != nullptr && !flow->DeletedAt) {
      timeoutSec = flow->TimeoutSec;
      onTimeout = flow->OnTimeout;
    } else {
      log::Error("Failed to load flow for timeout settings",
                 {{"flowId", flowId}, {"error", std::string(db::kRecordNotFound)}});
    }

    // Fallback flows have no trigger, so they get a key form of their own. The trigger's id is
    // part of the other form, so the same flow can have different values under two triggers of one
    // window.
    const std::string key =
        triggerId.empty() ? FallbackContextID(slot.ID, flowId) : TriggerContextID(slot.ID, triggerId, flowId);
    const bool exists = variables.contains(key);
    log::Info("Attempting to extract variables", {{"key", key}, {"exists", exists}});
    json::Value flowVariables;
    if (exists && variables[key].is_object()) {
      flowVariables = variables[key];
      log::Info("Extracted flow variables",
                {{"key", key}, {"count", static_cast<int64_t>(flowVariables.size())}, {"vars", flowVariables}});
    } else {
      log::Warn("No specific variables found for flow context OR type mismatch",
                {{"key", key}, {"rawValue", exists ? variables[key] : json::Value()}});
    }

    // The index and the second alone could repeat if the same flow is started again quickly; the
    // new record id at the end keeps the two runs apart.
    const std::string contextId =
        fmt::format("{}_flow_{}_{}_{}", plan.ID, i, UnixSeconds(clock_.Now().instant), db::NewRecordId());
    log::Info("Executing flow with timeout",
              {{"flowId", flowId}, {"timeoutSec", timeoutSec}, {"onTimeout", onTimeout}});

    TimeSlotState& state = StateOf(windows, slot.ID);
    // The start mark. With CurrentFlowID set the write is synced and happens before the flow can
    // act, so after a power cut the window names the flow that was interrupted. It also takes
    // along the queue and the trigger id that were deferred earlier.
    state.CurrentFlowID = flowId;
    state.CurrentActionIndex = static_cast<int64_t>(i);
    UpdateSlotState(slot.ID, windows, false, false);

    // The last look before the run: a pause or a stop made during the pre-flight or the writes.
    if (halted()) {
      log::Warn(kCancelledWarning, {{"slotId", slot.ID}, {"flowId", flowId}});
      return end(RunEnd::Cut);
    }
    // Set by the callback that the runner calls once the run is set up. It separates a flow
    // cancelled before it could do anything from one that may already have switched something.
    bool setUp = false;
    const FlowResult result = runner_.ExecuteFlow(
        stop, flowId, contextId, flowVariables, timeoutSec, onTimeout, meta,
        [this, &setUp, scheduled] {
          setUp = true;
          // Closes the gap between the last look above and the engine knowing the run: a pause
          // made in between is applied here. Forced runs are not held.
          if (scheduled) PauseIfHalted();
        },
        flow);
    if (result.Success) {
      ++out.ran;
      continue;
    }
    if (result.Error && automation::IsCancelledError(*result.Error)) {
      // The cancelled flow counts as run once it was set up, since its first blocks may have
      // acted. With a stop during the second of two flows ran becomes 2; with a stop before the
      // first was set up it stays 0, and the trigger remains due.
      if (setUp) ++out.ran;
      // A stop of the plan ends the list as a cut; a time-out of the flow ends it as done, and the
      // check goes on with its next trigger.
      return end(stop.stop_requested() || processStopping_.load() ? RunEnd::Cut : RunEnd::Done);
    }
    const std::string text = result.Error ? result.Error->Message() : std::string("flow failed");
    log::Error("Flow execution failed", {{"flowId", flowId}, {"error", text}});
    (void)opt_.plans.StopWithError("FLOW_RUNTIME_FAILURE", json::Map({{"type", "RUNTIME_FAILURE"},
                                                                      {"flowId", flowId},
                                                                      {"slotId", slot.ID},
                                                                      {"triggerId", triggerId},
                                                                      {"error", text}}));
    return end(RunEnd::Failed);
  }
  return end(RunEnd::Done);
}

}  // namespace vm::scheduling
