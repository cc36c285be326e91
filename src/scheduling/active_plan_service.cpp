/*
 * Keeps the single active plan row through its life: loading a template into it, start, pause,
 * resume, stop, edits, skips, saving back and archiving on unload. The lifecycle methods change
 * the row through Modify, which reads, checks and writes under rowMu_; only after that lock is
 * released do they touch the pause timer, the scheduler and the bus. Two ways in come from other
 * threads: the pause timer, which resumes or stops a plan paused too long, and the FLOW_TIMEOUT
 * handler, which reaches the service through a shared Link. The plan carries its own snapshot of
 * the template, while flows are looked up live by id. After a load or an edit, ValidateIntegrity
 * recounts the missing variable values, and Start and Resume refuse a plan marked with a gap.
 */
#include "scheduling/active_plan_service.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/unix_time.h"
#include "db/database.h"
#include "db/flow_store.h"
#include "db/record_helpers.h"
#include "db/settings_repo.h"
#include "db/system_event_store.h"
#include "scheduling/crash_recovery.h"
#include "scheduling/plan_state.h"
#include "scheduling/slot_evaluator.h"
#include "scheduling/template_service.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;

Error Err(std::string_view text) { return Error(std::string(text)); }

// Set while this thread runs a bus handler, which must not wait for room in an intake.
thread_local bool inBusHandler = false;

// ---- the pause timer over a task of its own ---------------------------------------------------

class ThreadPauseTimer final : public PauseTimer {
 public:
  // One task serves all armings; it starts with nothing due and sleeps until Arm is called.
  ThreadPauseTimer() : thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~ThreadPauseTimer() override { Shutdown(); }

  // Holds one arming at a time: a second call replaces the due time and the callback of the first.
  // After Shutdown it does nothing.
  void Arm(std::chrono::milliseconds delay, std::function<void()> fire) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      due_ = std::chrono::steady_clock::now() + delay;
      fire_ = std::move(fire);
      ++generation_;
    }
    cv_.notify_all();
  }

  // Drops an arming that has not fired yet. A callback that Loop has already taken runs to its
  // end, so callers must cope with one late firing.
  void Cancel() override {
    {
      std::lock_guard lock(mu_);
      due_.reset();
      fire_ = nullptr;
      ++generation_;
    }
    cv_.notify_all();
  }

  // Joins the task, so a callback that is running finishes before this returns. Called from the
  // callback itself it skips the join, because a thread cannot join itself.
  void Shutdown() override {
    {
      std::lock_guard lock(mu_);
      // Set under the lock Arm takes, so an arming that comes later sees it and is ignored.
      closed_ = true;
      due_.reset();
      fire_ = nullptr;
    }
    // The waits in Loop are given the stop token, so this request wakes them without a notify.
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!due_) {
        // Returns on a new arming or on a stop; going round the loop checks both from the top.
        cv_.wait(lock, stop, [&] { return due_.has_value(); });
        continue;
      }
      // Taken under the lock, so any Arm or Cancel during the wait below makes the numbers differ,
      // even when the new due time equals the old one.
      const uint64_t armed = generation_;
      const auto due = *due_;
      // Woken early by a new arming or a cancel: look again.
      if (cv_.wait_until(lock, stop, due, [&] { return generation_ != armed; })) continue;
      // The wait gave false, which means either that the due time passed or that a stop was asked
      // for; a stop must not fire the callback.
      if (stop.stop_requested()) break;
      // The arming is taken and cleared before the call, so it fires once, and an arming made by
      // the callback itself is found on the next round.
      auto fire = std::move(fire_);
      fire_ = nullptr;
      due_.reset();
      // The callback runs unlocked because it may come back to this timer: an automatic resume
      // calls Cancel, which takes mu_.
      lock.unlock();
      if (fire) fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  // The _any variant is the one whose waits accept a stop token.
  std::condition_variable_any cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::function<void()> fire_;
  // Raised by each effective Arm and by Cancel; Loop compares it to tell a changed arming from a
  // due one.
  uint64_t generation_ = 0;
  bool closed_ = false;
  std::jthread thread_;  // last: starts once the rest is built
};

// ---- the flows of a plan ----------------------------------------------------------------------

// A flow's declared variables; nullopt when the column does not hold a list of objects.
std::optional<std::vector<json::Value>> VariablesOf(const db::Flow& f) {
  auto parsed = json::TryParse(f.VariablesJSON);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<json::Value> out;
  for (const auto& v : *parsed) {
    // One element that is not an object rejects the whole list, rather than giving a shortened
    // one.
    if (!v.is_object()) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

// A missing scope, a scope that is not a text, or any other spelling counts as not global.
bool IsGlobal(const json::Value& var) {
  const json::Value* scope = json::FindMember(var, "scope");
  return scope != nullptr && scope->is_string() && scope->get<std::string>() == "global";
}

// A column that does not read gives an empty list, the same as a flow with no global variables.
std::vector<json::Value> GlobalVariables(const db::Flow& f) {
  std::vector<json::Value> out;
  if (auto vars = VariablesOf(f))
    for (auto& v : *vars)
      if (IsGlobal(v)) out.push_back(std::move(v));
  return out;
}

// A plan's decoded windows with the flows they name. An id whose flow is no longer live has no
// entry in the map, so each lookup must allow for a miss.
struct PlanFlows {
  db::TemplateData data;
  std::unordered_map<std::string, db::Flow> flows;  // live flows by id
};

// The configuration of a template (packed first when only its windows are set) and its flows.
Result<db::TemplateData> ConfigurationOf(db::Template t) {
  // Works on the by-value copy, so the caller's template keeps its empty configuration.
  if (t.Configuration.empty() && !t.TimeSlots.empty()) TemplateService::Pack(t);
  std::string err;
  auto parsed = json::TryParse(t.Configuration, &err);
  if (!parsed) return Error("invalid template configuration: " + err);
  db::TemplateData data;
  if (Status st = db::DecodeTemplateData(*parsed, data); !st)
    return Error("invalid template configuration: " + st.error().Message());
  return data;
}

// Each flow id once, in order of first use, with a window's trigger actions ahead of its
// fallbacks: actions A, B and fallbacks A, C give A, B, C.
std::vector<std::string> FlowIdsOf(const db::TemplateData& data) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  for (const auto& w : data.TimeSlots) {
    for (const auto& t : w.Triggers)
      for (const auto& a : t.Actions) add(a.FlowID);
    for (const auto& f : w.FallbackFlowIDs) add(f);
  }
  return ids;
}

// The live flows a configuration names; fails only on the database read.
Result<PlanFlows> ReadFlowsOf(db::Database& db, db::TemplateData data) {
  auto flows = db::ListLiveFlowsByIds(db, FlowIdsOf(data));
  if (!flows) return flows.error();
  PlanFlows out{std::move(data), {}};
  // The pair builds its key first, so the id is copied before the flow it belongs to is moved
  // away.
  for (auto& f : *flows) out.flows.emplace(f.ID, std::move(f));
  return out;
}

Result<PlanFlows> ReadPlanFlows(db::Database& db, const db::Template& t) {
  auto data = ConfigurationOf(t);
  if (!data) return data.error();
  return ReadFlowsOf(db, std::move(*data));
}

// A window time as the scheduler's evaluator reads it: a plan whose time does not read would fail
// every evaluation.
bool ReadsAsTimeOfDay(const std::string& text) { return ParseTimeOfDay(text).ok(); }

// The first window time of the plan that does not read, as the refusal names it.
std::optional<std::string> InvalidWindowTime(const db::ActivePlan& plan, std::string_view verb) {
  auto snapshot = DecodeSnapshot(plan.DefinitionSnapshot);
  // A snapshot that does not decode names no bad time, so it leads to no refusal here.
  if (!snapshot) return std::nullopt;
  // The windows the scheduler evaluates: the snapshot's own list.
  for (const auto& w : snapshot->TimeSlots) {
    // The start is tried before the end, so with both unreadable the refusal quotes the start
    // time.
    for (const std::string* t : {&w.StartTime, &w.EndTime})
      if (!ReadsAsTimeOfDay(*t))
        return "cannot " + std::string(verb) + " plan: invalid time " + *t + " in window " + w.Name;
  }
  return std::nullopt;
}

// Gives callers an object they can index by key, whatever the column holds: broken text, a list or
// a number all become an empty object.
json::Value ParseObjectOrEmpty(const std::string& text) {
  auto parsed = json::TryParse(text);
  if (!parsed || !parsed->is_object()) return json::Value::object();
  return *parsed;
}

json::Value SlotsJson(const std::vector<db::TemplateSlot>& slots) {
  json::Value out = json::Value::array();
  for (const auto& s : slots) out.push_back(db::ToJson(s));
  return out;
}

}  // namespace

std::unique_ptr<PauseTimer> NewThreadPauseTimer() { return std::make_unique<ThreadPauseTimer>(); }

// ---- the service ------------------------------------------------------------------------------

// What the bus handler reaches: the service while it lives, nothing after its Shutdown. The bus
// has no unsubscribe, so a late delivery must find the way closed rather than a destroyed object.
struct ActivePlanService::Link {
  // Handlers hold it shared for their whole run and Shutdown takes it exclusively, so Shutdown
  // waits for a running handler and later ones find self null.
  std::shared_mutex mu;
  ActivePlanService* self = nullptr;
};

// Two timers are needed because a timer holds a single arming: with a shared one, arming for a
// pause would replace the other.
ActivePlanService::ActivePlanService(Options options) : opt_(std::move(options)), link_(std::make_shared<Link>()) {
  if (!opt_.timer) opt_.timer = NewThreadPauseTimer();
  if (!opt_.crashTimer) opt_.crashTimer = NewThreadPauseTimer();
  link_->self = this;
}

ActivePlanService::~ActivePlanService() { Shutdown(); }

// The once flag keeps repeated calls from adding a second subscription, which would handle each
// timeout twice and could not be taken back.
void ActivePlanService::InitService() {
  std::call_once(subscribed_, [this] {
    // The handler captures the link rather than this: the shared pointer keeps the link alive for
    // as long as the bus keeps the handler.
    opt_.bus.Subscribe("FLOW_TIMEOUT", [link = link_](const bus::EventPayload& e) {
      std::shared_lock lock(link->mu);
      if (link->self != nullptr) link->self->HandleFlowTimeout(e);
    });
  });
}

void ActivePlanService::SetScheduler(std::shared_ptr<SchedulerControl> scheduler) {
  std::lock_guard lock(controlsMu_);
  scheduler_ = std::move(scheduler);
}

void ActivePlanService::SetFlowGuard(std::shared_ptr<FlowGuardControl> guard) {
  std::lock_guard lock(controlsMu_);
  guard_ = std::move(guard);
}

// Closes the bus path first, then the timers. It must not be called from the timeout handler,
// whose thread already holds the link's lock shared, nor with rowMu_ held, because the default
// timer's join may wait for a callback that needs that lock. A second call, such as the
// destructor's, finds the work already done.
void ActivePlanService::Shutdown() {
  {
    std::unique_lock lock(link_->mu);
    link_->self = nullptr;
  }
  if (opt_.timer) opt_.timer->Shutdown();
  if (opt_.crashTimer) opt_.crashTimer->Shutdown();
}

// Hands out a copy of the pointer, so the scheduler is called without controlsMu_ held and stays
// alive through the call even if SetScheduler replaces it meanwhile.
std::shared_ptr<SchedulerControl> ActivePlanService::Scheduler() const {
  std::lock_guard lock(controlsMu_);
  return scheduler_;
}

std::shared_ptr<FlowGuardControl> ActivePlanService::FlowGuard() const {
  std::lock_guard lock(controlsMu_);
  return guard_;
}

// Having no scheduler is a warning and still a success: the plan's status in the row changes all
// the same.
Status ActivePlanService::StartScheduler() {
  if (auto s = Scheduler()) return s->Start({});
  log::Warn("Scheduler instance not initialized");
  return {};
}

void ActivePlanService::PauseScheduler(const std::string& reason) {
  if (auto s = Scheduler()) return s->Pause(reason);
  log::Warn("Scheduler instance not initialized");
}

Status ActivePlanService::ResumeScheduler() {
  if (auto s = Scheduler()) return s->Resume();
  log::Warn("Scheduler instance not initialized");
  return {};
}

void ActivePlanService::StopScheduler(const std::string& reason) {
  if (auto s = Scheduler()) return s->Stop(reason);
  log::Warn("Scheduler instance not initialized");
}

void ActivePlanService::Tick() {
  if (auto s = Scheduler()) s->ForceCheck();
}

// Here a missing scheduler is an error, unlike for start and resume, since there is no row change
// that could count as the result.
Status ActivePlanService::ForceRunTrigger(const std::string& slotId, const std::string& triggerId) {
  if (auto s = Scheduler()) return s->ForceRunTrigger(slotId, triggerId);
  return Err(kSchedulerMissing);
}

void ActivePlanService::Publish(const std::string& topic, json::Value data) {
  // Lifecycle events feed the run history: wait for room rather than drop one, except on a bus
  // handler's thread, which must never wait on the bus.
  auto event = bus::MakeEvent(topic, std::move(data), UnixSeconds(opt_.clock.Now()));
  // The mark is set by HandleFlowTimeout, so the events of the Stop or Pause it calls take the
  // branch that does not wait.
  if (inBusHandler) {
    opt_.bus.Publish(topic, event);
  } else {
    (void)opt_.bus.PublishWaiting(topic, event);
  }
}

// Without an engine nothing can be running, so the engine-busy refusals do not apply.
bool ActivePlanService::EngineRunning() const { return opt_.engine != nullptr && opt_.engine->IsRunning(); }

// The date in the calendar's zone, or the UTC date when there is no calendar. ResetWindowsForStart
// compares it as text with the stored reset date.
std::string ActivePlanService::Today() const {
  const auto ymd = opt_.calendar != nullptr
                       ? opt_.calendar->LocalNow().Date()
                       : std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(opt_.clock.Now()));
  return FormatDate(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

ZonedTime ActivePlanService::GrowerNow() const {
  return opt_.calendar != nullptr ? opt_.calendar->LocalNow() : ZonedTime{opt_.clock.Now(), TimeZone::Utc()};
}

// Counts whole local days and lets the zone find the start of that day, so a day of 23 or 25 hours
// does not shift the result. At 15:00 on 2 March, one day ahead is the start of 3 March.
db::Time ActivePlanService::Midnight(int64_t daysAhead) const {
  const ZonedTime now = GrowerNow();
  const auto day = std::chrono::floor<std::chrono::days>(now.Local()) + std::chrono::days(daysAhead);
  return now.zone.StartOfDay(LocalTime(day));
}

// ---- the row -----------------------------------------------------------------------------------

Result<db::ActivePlan> ActivePlanService::ReadLocked() { return db::FirstActivePlan(opt_.db); }

// The caller holds rowMu_; it is not taken here.
Status ActivePlanService::SaveLocked(const db::ActivePlan& plan) { return db::SaveActivePlan(opt_.db, plan); }

// The one read, check and write cycle for the row. The change answers true to save, false to leave
// the stored row alone, or an error to refuse; the plan returned is the row as the change left it.
// The change runs with rowMu_ held, so it must not call methods that take that lock.
Result<db::ActivePlan> ActivePlanService::Modify(const std::function<Result<bool>(db::ActivePlan&)>& change,
                                                 bool passReadError) {
  std::lock_guard lock(rowMu_);
  auto plan = ReadLocked();
  // Read failures collapse into the no-active-plan refusal unless the caller asks for the real
  // error.
  if (!plan) return passReadError ? plan.error() : Err(kNoActivePlan);
  auto write = change(*plan);
  if (!write) return write.error();
  if (*write)
    if (Status st = SaveLocked(*plan); !st) return st.error();
  return plan;
}

// The shorter form for changes that are saved whenever they do not refuse.
Result<db::ActivePlan> ActivePlanService::MutatePlan(const std::function<Status(db::ActivePlan&)>& change) {
  return Modify([&](db::ActivePlan& p) -> Result<bool> {
    if (Status st = change(p); !st) return st.error();
    return true;
  });
}

// Reads without rowMu_, so the row may change right after. Start and Resume use it for early
// refusals and check again inside Modify.
Result<db::ActivePlan> ActivePlanService::GetActivePlan() { return db::FirstActivePlan(opt_.db); }

Status ActivePlanService::UpdateRuntimeState(const json::Value& state) {
  std::string text;
  try {
    // Turned into text before the lock is taken, so a value that cannot be serialised leaves the
    // row untouched.
    text = json::Dump(state);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  auto p = MutatePlan([&](db::ActivePlan& plan) {
    plan.RuntimeState = text;
    return Status();
  });
  if (!p) return p.error();
  return {};
}

Result<db::Template> ActivePlanService::GetSnapshot() {
  auto plan = GetActivePlan();
  if (!plan) return plan.error();
  auto t = DecodeSnapshot(plan->DefinitionSnapshot);
  if (!t) return Err(kSnapshotParse);
  return t;
}

// ---- lifecycle -----------------------------------------------------------------------------------

Result<db::ActivePlan> ActivePlanService::LoadTemplate(const std::string& templateId,
                                                       const std::optional<json::Value>& variableValues) {
  TemplateService templates(opt_.db);
  // Declared outside the locked block because ValidateIntegrity needs it afterwards and takes
  // rowMu_ itself through Modify.
  db::ActivePlan plan;
  {
    // The check and the insert under one hold: two loads never leave two plans.
    std::lock_guard lock(rowMu_);
    // A plan in any status blocks the load, a stopped one too; it has to be unloaded first.
    if (auto existing = ReadLocked(); existing) return Err(kPlanExists);
    auto t = templates.GetTemplate(templateId);
    if (!t) return Err(kPlanTemplateNotFound);
    try {
      // The plan gets its own copy of the template, so later edits to the template, or its
      // deletion, do not reach a loaded plan.
      plan.DefinitionSnapshot = json::Dump(t->ToJson());
      // Absent values, an empty object and anything that is not an object are all stored as an
      // empty object.
      plan.VariableValues = variableValues && variableValues->is_object() && !variableValues->empty()
                                ? json::Dump(*variableValues)
                                : "{}";
    } catch (const std::exception&) {
      return Err(kSnapshotFailed);
    }
    plan.ID = db::NewRecordId();
    plan.SourceTemplateID = templateId;
    plan.Name = t->Name;
    plan.Status = db::plan_status::kLoaded;
    plan.RuntimeState = "{}";
    plan.CreatedAt = opt_.clock.Now();
    if (Status st = db::InsertActivePlan(opt_.db, plan); !st) return st.error();
  }
  (void)ValidateIntegrity(plan);
  Publish("PROGRAM_LOADED",
          json::Map({{"programName", plan.Name}, {"programID", plan.ID}, {"templateID", templateId}}));
  return plan;
}

namespace {

// The start's reset of the window states (see Start).
void ResetWindowsForStart(db::ActivePlan& plan, const std::string& today) {
  if (plan.RuntimeState.empty()) {
    plan.RuntimeState = "{}";
    return;
  }
  auto state = DecodeRuntimeState(plan.RuntimeState);
  // A state that does not decode, or has no windows, is left as it stands.
  if (!state || !state->WindowStates) return;
  // A state without a reset date counts as today's.
  const bool sameDay = state->LastResetDate.empty() || state->LastResetDate == today;
  for (auto& [id, w] : *state->WindowStates) {
    if (sameDay) {
      // Within the same day only the run in progress is cleared; the window's other fields, its
      // skips among them, keep their values.
      w.Status = "pending";
      w.BreakExecuted = false;
      w.ActiveTriggerID.clear();
      w.CurrentFlowID.clear();
      w.FlowStartTime = db::kZeroTime;
    } else {
      // The state is from another day, so the window starts over from a pending one and only the
      // skips asked for are carried across: a window with a skip count of 2 still has 2
      // afterwards.
      TimeSlotState fresh = PendingSlotState();
      fresh.SkipCount = w.SkipCount;
      fresh.TriggerSkips = std::move(w.TriggerSkips);
      w = std::move(fresh);
    }
  }
  // A different stored date is left for the scheduler's day reset.
  if (state->LastResetDate.empty()) state->LastResetDate = today;
  plan.RuntimeState = json::Dump(ToJson(*state));
}

}  // namespace

// Asks the flow guard about the plan's flows before a start. With no guard, or a plan whose
// configuration does not decode, there is nothing to ask and the audit passes. A failed audit is
// published, logged and kept in LastError.
bool ActivePlanService::StartAuditPasses(const db::ActivePlan& plan) {
  auto guard = FlowGuard();
  if (!guard) return true;
  auto snapshot = DecodeSnapshot(plan.DefinitionSnapshot);
  if (!snapshot) return true;
  auto data = ConfigurationOf(*snapshot);
  if (!data) return true;

  const std::vector<std::string> ids = FlowIdsOf(*data);
  // The names only make the report readable: if this read fails, the entries go to the guard with
  // their ids and empty names.
  auto names = db::FlowNamesByIds(opt_.db, ids);
  std::vector<hardware::FlowCheckEntry> entries;
  for (const auto& id : ids) {
    std::string name;
    if (names)
      if (auto it = names->find(id); it != names->end()) name = it->second;
    entries.push_back({id, std::move(name)});
  }
  auto answer = guard->CheckAll(entries);
  if (answer.result.CanExecute) return true;

  json::Value issues = json::Value::array();
  for (const auto& i : answer.result.Issues) issues.push_back(i.ToJson());
  Publish("FLOW_SKIPPED_PREFLIGHT", json::Map({{"issues", issues}, {"planID", plan.ID}, {"source", "STARTUP_AUDIT"}}));
  // Unload takes its crash reason from stored events of this type.
  Publish("CRITICAL_ERROR", json::Map({{"programID", plan.ID},
                                       {"programName", plan.Name},
                                       {"reason", "PREFLIGHT_GUARD_FAILED"},
                                       {"details", issues}}));
  log::Warn("Startup pre-flight FAILED — plan not started",
            {{"planId", plan.ID}, {"issues", static_cast<int64_t>(answer.result.Issues.size())}});
  std::string payload;
  try {
    // The failure belongs to the whole plan, so a fixed marker stands where a single flow and slot
    // would be named.
    payload = json::Dump(json::Map({{"flowId", "STARTUP_AUDIT"}, {"slotId", "STARTUP_AUDIT"}, {"issues", issues}}));
  } catch (const std::exception&) {
    // The start is still refused; only the LastError entry is lost.
    return false;
  }
  (void)Modify([&](db::ActivePlan& p) -> Result<bool> {
    // The audit holds no lock, so the row may by now be another plan, which must not receive this
    // one's error.
    if (p.ID != plan.ID) return false;
    p.LastError = payload;
    return true;
  });
  return false;
}

// Starts a plan in any status but running, a paused one included. The refusals come first, then
// the audit, then the write, and the scheduler and the event follow once the row says running.
Result<db::ActivePlan> ActivePlanService::Start() {
  // The refusals in their order; the engine is asked outside the row lock.
  auto current = GetActivePlan();
  if (!current) return Err(kNoActivePlan);
  if (current->Status == db::plan_status::kRunning) return Err(kAlreadyRunning);
  if (EngineRunning()) return Err(kStartEngineBusy);
  if (current->HasConfigurationGap) return Err(kStartGap);
  if (auto bad = InvalidWindowTime(*current, "start")) return Error(*bad);

  if (!StartAuditPasses(*current)) return Err(kStartPreflight);

  // The audit ran unlocked: the row is read again and the refusals checked with the write.
  const std::string today = Today();
  auto plan = Modify([&](db::ActivePlan& p) -> Result<bool> {
    if (p.Status == db::plan_status::kRunning) return Err(kAlreadyRunning);
    if (p.HasConfigurationGap) return Err(kStartGap);
    if (auto bad = InvalidWindowTime(p, "start")) return Error(*bad);
    p.Status = db::plan_status::kRunning;
    p.StartedAt = opt_.clock.Now();
    // The marks of the last run are removed because Unload reads both: a LastError left behind
    // would archive the new run as crashed.
    p.StoppedAt.reset();
    p.LastError.reset();
    // Done while the windows still hold their active trigger and flow ids, which the reset on the
    // next line clears.
    SettlePendingCrash(p, GrowerNow());
    ResetWindowsForStart(p, today);
    return true;
  });
  if (!plan) return plan;
  // A start from paused leaves the pause timer armed; with the stop action it would later stop the
  // running plan.
  opt_.timer->Cancel();

  // A scheduler failure is only logged: the row stays running and the start is still announced.
  if (Status st = StartScheduler(); !st) log::Error("Failed to start scheduler", {{"error", st.error()}});
  Publish("PROGRAM_START", json::Map({{"programName", plan->Name}, {"programID", plan->ID}}));
  return plan;
}

Result<db::ActivePlan> ActivePlanService::Pause(const std::string& reason) {
  auto plan = Modify([&](db::ActivePlan& p) -> Result<bool> {
    // A second pause is refused, so it cannot move PausedAt and restart the pause limit.
    if (p.Status != db::plan_status::kRunning) return Err(kNotRunning);
    p.Status = db::plan_status::kPaused;
    p.PausedAt = opt_.clock.Now();
    return true;
  });
  if (!plan) return plan;
  Publish("PROGRAM_PAUSE", json::Map({{"programName", plan->Name}, {"programID", plan->ID}, {"reason", reason}}));
  PauseScheduler("USER_MANUAL_PAUSE");
  // Comes after the write because the timer's delay is worked out from the stored PausedAt.
  StartPauseTimer();
  return plan;
}

// Resuming a running plan succeeds and changes nothing. For a paused one the row is switched
// first, then the timer is cancelled, the event published and the scheduler resumed.
Result<db::ActivePlan> ActivePlanService::Resume() {
  auto current = GetActivePlan();
  if (!current) return Err(kNoActivePlan);
  // Asked only for a paused plan, so a resume of a running plan is not refused because a flow is
  // under way.
  if (current->Status == db::plan_status::kPaused && EngineRunning()) return Err(kResumeEngineBusy);

  // Tells a real resume from the quiet success on a running plan, which must not publish the event
  // again.
  bool resumed = false;
  auto plan = Modify([&](db::ActivePlan& p) -> Result<bool> {
    if (p.Status == db::plan_status::kRunning) return false;
    if (p.Status != db::plan_status::kPaused) return Error("cannot resume plan in '" + p.Status + "' status");
    if (p.HasConfigurationGap) return Err(kResumeGap);
    if (auto bad = InvalidWindowTime(p, "resume")) return Error(*bad);
    p.Status = db::plan_status::kRunning;
    p.PausedAt.reset();
    SettlePendingCrash(p, GrowerNow());
    resumed = true;
    return true;
  });
  if (!plan || !resumed) return plan;
  opt_.timer->Cancel();
  Publish("PROGRAM_RESUME", json::Map({{"programName", plan->Name}, {"programID", plan->ID}}));
  if (Status st = ResumeScheduler(); !st) log::Error("Failed to resume scheduler", {{"error", st.error()}});
  return plan;
}

// Shared by Stop and StopWithError. There is no status check, so any plan can be stopped, and
// stopping again moves StoppedAt to the later time.
Status ActivePlanService::StopPlan(const std::string& reason, const std::optional<json::Value>& payload) {
  std::optional<std::string> lastError;
  if (payload) {
    try {
      lastError = json::Dump(*payload);
    } catch (const std::exception& e) {
      // A payload that cannot be serialised does not hold up the stop; LastError then keeps its
      // earlier value.
      log::Error("Failed to serialize errorPayload in StopWithError", {{"error", std::string(e.what())}});
    }
  }
  auto plan = Modify([&](db::ActivePlan& p) -> Result<bool> {
    p.Status = db::plan_status::kStopped;
    p.StoppedAt = opt_.clock.Now();
    // A plain stop leaves an earlier error in place, so Unload still archives the plan as crashed.
    if (lastError) p.LastError = lastError;
    return true;
  });
  if (!plan) return plan.error();
  opt_.timer->Cancel();
  StopScheduler(reason);
  Publish("PROGRAM_STOP", json::Map({{"programName", plan->Name}, {"programID", plan->ID}, {"reason", reason}}));
  if (payload)
    Publish(
        "CRITICAL_ERROR",
        json::Map({{"programID", plan->ID}, {"programName", plan->Name}, {"reason", reason}, {"details", *payload}}));
  return {};
}

Status ActivePlanService::Stop(const std::string& reason) { return StopPlan(reason, std::nullopt); }

Status ActivePlanService::StopWithError(const std::string& reason, const std::optional<json::Value>& payload) {
  return StopPlan(reason, payload);
}

// Also decides how the plan is archived: with the error gone, Unload records it as STOPPED rather
// than CRASHED.
Status ActivePlanService::ClearLastError() {
  auto p = MutatePlan([](db::ActivePlan& plan) {
    plan.LastError.reset();
    return Status();
  });
  if (!p) return p.error();
  return {};
}

void ActivePlanService::HandleFlowTimeout(const bus::EventPayload& event) {
  // Marks the thread for the whole handler and puts the earlier value back on each way out, so
  // Publish knows it must not wait.
  struct HandlerMark {
    bool was = inBusHandler;
    HandlerMark() { inBusHandler = true; }
    ~HandlerMark() { inBusHandler = was; }
  } mark;
  const json::Value& data = event.DataOrNull();
  // Without an object as its data the event is ignored: the plan is neither stopped nor paused.
  if (!data.is_object()) return;
  std::string action;
  if (const json::Value* v = json::FindMember(data, "onTimeout"); v != nullptr && v->is_string())
    action = v->get<std::string>();
  log::Warn("ActivePlanService reacting to flow timeout", {{"sessionId", event.SessionID}, {"onTimeout", action}});
  // The match is exact. Any other text, such as a lower-case stop or the empty text of a missing
  // field, ends in the last branch and pauses with the default reason.
  if (action == "STOP") {
    (void)Stop(kReasonFlowTimeout);
    log::Info("ActivePlan stopped due to flow timeout");
  } else if (action == "PAUSE") {
    (void)Pause(kReasonFlowTimeout);
    log::Info("ActivePlan paused due to flow timeout");
  } else {
    (void)Pause(kReasonFlowTimeoutDefault);
    log::Info("ActivePlan paused due to flow timeout (default)");
  }
}

// ---- the pause timer -----------------------------------------------------------------------------

void ActivePlanService::StartPauseTimer() {
  // The setting counts only when it is a whole number from 1 to 1,000,000; otherwise this default
  // stays.
  int64_t maxMinutes = kDefaultMaxPauseMinutes;
  if (auto v = db::GetSettingValue(opt_.db, kMaxPauseMinutesKey)) {
    int64_t n = 0;
    const char* end = v->data() + v->size();
    auto [ptr, ec] = std::from_chars(v->data(), end, n);
    // The number must fill the whole text, so 30 is taken but 30m is not.
    if (ec == std::errc() && ptr == end && n > 0 && n <= 1'000'000) maxMinutes = n;
  }
  std::string action = db::GetSettingValue(opt_.db, kPauseTimeoutActionKey).value_or("");
  // FirePauseTimer knows only the stop action by name and treats any other value as an automatic
  // resume.
  if (action.empty()) action = "auto_resume";

  // Two minutes are added to the limit. With a limit of 60 and a pause begun at 10:00, arming at
  // 10:20 leaves 62 less 20, which is 42 minutes, so the timer fires at 11:02.
  const std::chrono::milliseconds full = std::chrono::minutes(maxMinutes) + 2min;
  std::chrono::milliseconds delay = full;
  if (auto plan = GetActivePlan(); plan && plan->PausedAt) {
    const auto paused = std::chrono::duration_cast<std::chrono::milliseconds>(opt_.clock.Now() - *plan->PausedAt);
    delay = full - paused;
    // With five seconds or less to go, or the limit already past, the timer waits ten seconds
    // instead of firing at once.
    if (delay <= 5s) delay = 10s;
  }
  // The action is fixed when the timer is armed; a changed setting takes effect at the next
  // arming. The raw this is valid because Shutdown closes the timer before the service goes.
  opt_.timer->Arm(delay, [this, action] { FirePauseTimer(action); });
}

// Runs on the timer's task, with no lock held, and uses the public Stop and Resume, so their
// events and scheduler calls happen as for a request.
void ActivePlanService::FirePauseTimer(const std::string& action) {
  log::Warn("Active Plan MAX PAUSE EXCEEDED", {{"action", action}});
  if (action == "stop") {
    if (Status st = Stop(kReasonMaxPause); !st) {
      log::Error("Failed to Emergency Stop active plan", {{"error", st.error()}});
      return;
    }
    Publish("ERROR", json::Map({{"msg", "Emergency stop: Max pause duration exceeded"}}));
    return;
  }
  // The usual refusals hold here too: a running engine or a configuration gap leaves the plan
  // paused.
  if (auto r = Resume(); !r) {
    log::Error("Failed to Auto-Resume active plan after pause timeout", {{"error", r.error()}});
    return;
  }
  Publish("PROGRAM_RESUME", json::Map({{"msg", "Active plan automatically resumed after pause timeout"},
                                       {"reason", "MAX_PAUSE_TIMEOUT_AUTO_RESUME"}}));
}

Result<db::ActivePlan> ActivePlanService::ExtendPause(int64_t minutes) {
  auto plan = Modify([&](db::ActivePlan& p) -> Result<bool> {
    if (p.Status != db::plan_status::kPaused) return Err(kNotPaused);
    // Extends by moving the pause's beginning forward. With a limit of 60, a pause from 10:00
    // extended by 30 counts from 10:30, so the timer fires at 11:32 instead of 11:02. Without a
    // stored beginning the pause counts from now.
    p.PausedAt = p.PausedAt ? *p.PausedAt + std::chrono::minutes(minutes) : opt_.clock.Now();
    return true;
  });
  if (!plan) return plan;
  // Arms again from the moved PausedAt, replacing the earlier due time.
  StartPauseTimer();
  Publish("PROGRAM_PAUSE",
          json::Map({{"programName", plan->Name}, {"programID", plan->ID}, {"reason", "PAUSE_EXTENDED"}}));
  return plan;
}

// ---- unload ----------------------------------------------------------------------------------------

Status ActivePlanService::Unload() {
  auto plan = GetActivePlan();
  if (!plan) return Err(kNoActivePlan);

  // Gives the event records time to be written, so that the sum below includes the latest events.
  if (opt_.waitForEventRecords) opt_.waitForEventRecords();
  std::vector<db::SystemEvent> events;
  if (auto list = db::ListSystemEventsOfProgram(opt_.db, plan->ID); list) {
    events = std::move(*list);
  } else {
    // A failed read does not stop the unload; with no events the archived run time is 0.
    log::Error("Failed to fetch system events for active plan archival",
               {{"planId", plan->ID}, {"error", list.error()}});
  }

  // Read once, so the open segment, the end time and the creation time of the archive agree.
  const db::Time now = opt_.clock.Now();
  bool running = false;
  std::optional<db::Time> segmentStart;
  int64_t total = 0;
  std::string crashReason;
  // Adds a running stretch once: a stop after a pause, or an error event after a stop, finds
  // nothing open. The walk needs the events oldest first. Start 10:00, pause 10:30, resume 11:00,
  // stop 11:15 gives 1800 and 900, so 2700 seconds.
  auto closeSegment = [&](db::Time at) {
    if (!running) return;
    if (segmentStart) total += std::chrono::duration_cast<std::chrono::seconds>(at - *segmentStart).count();
    running = false;
  };
  for (const auto& e : events) {
    if (e.EventType == "PROGRAM_START" || e.EventType == "PROGRAM_RESUME") {
      // A further start or resume inside an open stretch is passed over, otherwise the time since
      // the first one would be lost.
      if (!running) {
        segmentStart = e.Timestamp;
        running = true;
      }
    } else if (e.EventType == "PROGRAM_PAUSE" || e.EventType == "PROGRAM_STOP") {
      closeSegment(e.Timestamp);
    } else if (e.EventType == "CRITICAL_ERROR") {
      // The last error event wins.
      crashReason = e.DataJSON;
      closeSegment(e.Timestamp);
    }
  }
  // The plan was still running at the unload, so its last stretch ends now.
  if (running && segmentStart) total += std::chrono::duration_cast<std::chrono::seconds>(now - *segmentStart).count();
  if (crashReason.empty() && plan->LastError) crashReason = *plan->LastError;

  db::ProgramRunHistory h;
  h.ID = plan->ID;
  h.TemplateID = plan->SourceTemplateID;
  h.TemplateName = plan->Name;
  // Goes by LastError alone: an error event among the records fills the crash reason but does not
  // set the status.
  h.Status = plan->LastError ? "CRASHED" : "STOPPED";
  h.StartedAt = plan->StartedAt;
  const bool open = plan->Status == db::plan_status::kRunning || plan->Status == db::plan_status::kPaused;
  // A started plan that is still running or paused, or has no stop time, ends now. Otherwise the
  // stored stop time is kept: stopped at 11:00 and unloaded at 12:00, it ended at 11:00.
  h.EndedAt = plan->StartedAt && (!plan->StoppedAt || open) ? std::optional<db::Time>(now) : plan->StoppedAt;
  h.RunDurationSeconds = total;
  h.CrashReasonJSON = crashReason;
  h.SnapshotJSON = plan->DefinitionSnapshot;
  h.CreatedAt = now;
  // A failed archive write is logged and the unload goes on.
  if (Status st = db::InsertProgramRunHistory(opt_.db, h); !st)
    log::Error("Failed to save program run history on unload", {{"planId", plan->ID}, {"error", st.error()}});

  opt_.timer->Cancel();
  Publish("PROGRAM_UNLOADED", json::Map({{"programName", plan->Name}, {"programID", plan->ID}}));
  StopScheduler("PROGRAM_UNLOADED");
  // Held for the delete alone; the scheduler and bus calls above run without it.
  std::lock_guard lock(rowMu_);
  return db::DeleteActivePlan(opt_.db, plan->ID);
}

// ---- variables and integrity -------------------------------------------------------------------------

Result<json::Value> ActivePlanService::GetVariables() {
  auto snapshot = GetSnapshot();
  if (!snapshot) return snapshot.error();
  auto plan = ReadPlanFlows(opt_.db, *snapshot);
  if (!plan) return plan.error();

  // Keyed by window id; a window whose flows have no global variables is left out.
  json::Value out = json::Value::object();
  for (const auto& w : plan->data.TimeSlots) {
    json::Value list = json::Value::array();
    for (const auto& t : w.Triggers) {
      for (const auto& a : t.Actions) {
        auto f = plan->flows.find(a.FlowID);
        if (f == plan->flows.end()) continue;
        auto vars = GlobalVariables(f->second);
        if (vars.empty()) continue;
        // The context id is the key for the values: UpdateVariables stores them under it and
        // ValidateIntegrity looks for it there.
        list.push_back(json::Map({{"contextId", TriggerContextID(w.ID, t.ID, a.FlowID)},
                                  {"label", "Trigger: " + t.Name + " (" + f->second.Name + ")"},
                                  {"description", t.Description},
                                  {"triggerId", t.ID},
                                  {"triggerName", t.Name},
                                  {"flowId", a.FlowID},
                                  {"flowName", f->second.Name},
                                  {"type", "trigger"},
                                  {"variables", json::Value(vars)}}));
      }
    }
    for (const auto& id : w.FallbackFlowIDs) {
      // A fallback flow that is no longer live is passed over, as in the trigger loop.
      auto f = plan->flows.find(id);
      if (f == plan->flows.end()) continue;
      auto vars = GlobalVariables(f->second);
      if (vars.empty()) continue;
      list.push_back(json::Map({{"contextId", FallbackContextID(w.ID, id)},
                                {"label", "Fallback: " + f->second.Name},
                                {"description", "Executed when no triggers match"},
                                {"triggerId", "fallback"},
                                {"triggerName", "Fallback Actions"},
                                {"flowId", id},
                                {"flowName", f->second.Name},
                                {"type", "fallback"},
                                {"variables", json::Value(vars)}}));
    }
    if (!list.empty()) out[w.ID] = std::move(list);
  }
  return out;
}

// Merges by top-level key and removes none: stored a=1, b=2 with a given b=3 becomes a=1, b=3. A
// value that is itself an object is replaced whole. Values that are not an object change nothing
// and still succeed.
Result<db::ActivePlan> ActivePlanService::UpdateVariables(const json::Value& values) {
  auto plan = MutatePlan([&](db::ActivePlan& p) -> Status {
    json::Value stored = ParseObjectOrEmpty(p.VariableValues);
    if (values.is_object())
      for (const auto& [k, v] : values.items()) stored[k] = v;
    try {
      p.VariableValues = json::Dump(stored);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    return {};
  });
  if (!plan) return plan;
  (void)ValidateIntegrity(*plan);
  return plan;
}

namespace {

// The context ids a template's flows need values for: a flow with a global variable whose name is
// a text.
std::vector<std::string> RequiredContexts(const PlanFlows& plan) {
  // A flow that is no longer live needs no values, so it does not keep the plan marked as
  // incomplete.
  auto needs = [&](const std::string& flowId) {
    auto f = plan.flows.find(flowId);
    if (f == plan.flows.end()) return false;
    for (const auto& v : GlobalVariables(f->second)) {
      const json::Value* name = json::FindMember(v, "name");
      if (name != nullptr && name->is_string()) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const auto& w : plan.data.TimeSlots) {
    for (const auto& t : w.Triggers)
      for (const auto& a : t.Actions)
        if (needs(a.FlowID)) out.push_back(TriggerContextID(w.ID, t.ID, a.FlowID));
    for (const auto& id : w.FallbackFlowIDs)
      if (needs(id)) out.push_back(FallbackContextID(w.ID, id));
  }
  return out;
}

// Every context whose flow declares at least one variable, whatever its scope.
Result<std::set<std::string>> ExtractVariablesFromTemplate(db::Database& db, const db::Template& t) {
  auto data = ConfigurationOf(t);
  if (!data) return data.error();
  auto plan = ReadFlowsOf(db, std::move(*data));
  // An error must not look like an empty set, because Update drops the stored values of contexts
  // missing from it.
  if (!plan) {
    log::Error("Failed to fetch flows", {{"error", plan.error()}});
    return plan.error();
  }
  auto declares = [&](const std::string& flowId) {
    auto f = plan->flows.find(flowId);
    if (f == plan->flows.end()) return false;
    auto vars = VariablesOf(f->second);
    return vars && !vars->empty();
  };
  std::set<std::string> out;
  for (const auto& w : plan->data.TimeSlots) {
    for (const auto& tr : w.Triggers)
      for (const auto& a : tr.Actions)
        if (declares(a.FlowID)) out.insert(TriggerContextID(w.ID, tr.ID, a.FlowID));
    for (const auto& id : w.FallbackFlowIDs)
      if (declares(id)) out.insert(FallbackContextID(w.ID, id));
  }
  return out;
}

}  // namespace

// Counts the required contexts with no entry in the plan's values and stores the result in the
// caller's plan and in the row. Only the presence of the context counts, not what is inside: two
// required and one given make a missing count of 1 and a gap. It takes rowMu_ through Modify, so
// it must be called without it.
Status ActivePlanService::ValidateIntegrity(db::ActivePlan& plan) {
  auto snapshot = GetSnapshot();
  if (!snapshot) return snapshot.error();
  auto flows = ReadPlanFlows(opt_.db, *snapshot);
  if (!flows) return flows.error();
  const json::Value given = ParseObjectOrEmpty(plan.VariableValues);
  int64_t missing = 0;
  for (const auto& id : RequiredContexts(*flows))
    if (!given.contains(id)) ++missing;
  plan.MissingVariablesCount = missing;
  plan.HasConfigurationGap = missing > 0;
  // Only the two gap fields are written, over the row as it stands now.
  auto written = Modify([&](db::ActivePlan& p) -> Result<bool> {
    // Another plan may have taken the row since, and the count does not belong to it.
    if (p.ID != plan.ID) return false;
    p.MissingVariablesCount = missing;
    p.HasConfigurationGap = missing > 0;
    return true;
  });
  if (!written) return written.error();
  return {};
}

// ---- skips ---------------------------------------------------------------------------------------------

Status ActivePlanService::StoreWindowState(const std::string& slotId, const TimeSlotState& state, bool synced) {
  std::string text;
  try {
    text = json::Dump(ToJson(state));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  // First tries to write the one window directly, without reading the row.
  std::unique_lock lock(rowMu_);
  Result<bool> set = db::SetFirstActivePlanWindowState(opt_.db, slotId, text, synced);
  if (!set) return set.error();
  if (*set) return {};
  // Released because EditWindowState takes the same lock.
  lock.unlock();
  return EditWindowState(slotId, [&](TimeSlotState& stored) { stored = state; });
}

// Loads a window's state, applies the edit and stores it, by window where the states are kept
// apart and otherwise through the whole document. When the first way stores nothing the second one
// runs, and the edit is then applied again to a fresh state, so it must have no effects beyond its
// argument.
Status ActivePlanService::EditWindowState(const std::string& slotId, const std::function<void(TimeSlotState&)>& edit) {
  // Under the row lock like every write of the row, reading and writing the one window it changes
  // (or, while the row keeps its document whole, the one column).
  std::lock_guard lock(rowMu_);
  if (auto plan = db::FirstActivePlanForTick(opt_.db); plan && plan->WindowStatesLeftOut) {
    auto stored = db::FindActivePlanWindowState(opt_.db, plan->ID, slotId);
    if (!stored) return stored.error();
    // A state that does not read starts over, as a document that does not read does.
    TimeSlotState w = PendingSlotState();
    if (*stored)
      if (auto read = DecodeTimeSlotStateText(**stored); read) w = std::move(*read);
    // Kept from before the edit, to see afterwards whether it names a new trigger or flow.
    const std::string trigger = w.ActiveTriggerID, flow = w.CurrentFlowID;
    edit(w);
    // True only for a new id that is not empty: clearing an id or writing the same one again does
    // not count as a start.
    const bool started = (!w.ActiveTriggerID.empty() && w.ActiveTriggerID != trigger) ||
                         (!w.CurrentFlowID.empty() && w.CurrentFlowID != flow);
    std::string text;
    try {
      text = json::Dump(ToJson(w));
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    auto set = db::SetFirstActivePlanWindowState(opt_.db, slotId, text, started);
    if (!set) return set.error();
    if (*set) return {};
  }
  auto row = db::FirstActivePlanRuntimeState(opt_.db);
  if (!row) return row.error();
  // A state that does not read starts over from an empty document.
  auto state = DecodeRuntimeState(row->RuntimeState);
  ActivePlanRuntimeState doc = state ? std::move(*state) : ActivePlanRuntimeState{};
  // Creates the window map when the document has none yet.
  auto& windows = doc.WindowStates ? *doc.WindowStates : doc.WindowStates.emplace();
  auto it = windows.find(slotId);
  TimeSlotState w = it != windows.end() ? it->second : PendingSlotState();
  const std::string trigger = w.ActiveTriggerID, flow = w.CurrentFlowID;
  edit(w);
  // A write that marks a trigger or a flow as started is what crash recovery finds after a power
  // cut; it reaches the disk before the run's first command.
  const bool started = (!w.ActiveTriggerID.empty() && w.ActiveTriggerID != trigger) ||
                       (!w.CurrentFlowID.empty() && w.CurrentFlowID != flow);
  windows[slotId] = std::move(w);
  std::string text;
  try {
    text = json::Dump(ToJson(doc));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return db::SaveActivePlanRuntimeState(opt_.db, row->ID, text, started);
}

// A count above 0 marks the window as skipped; 0 puts it back to pending.
Status ActivePlanService::UpdateSlotSkip(const std::string& slotId, int64_t count) {
  return EditWindowState(slotId, [&](TimeSlotState& w) {
    w.SkipCount = count;
    w.Status = count > 0 ? "skipped" : "pending";
  });
}

Status ActivePlanService::UpdateTriggerSkip(const std::string& slotId, const std::string& triggerId, int64_t days) {
  // The skip is kept as the moment it ends, so one day covers the rest of today up to the next
  // local midnight. The cap keeps a huge number of days within the range of dates, and 0 or less
  // removes the skip.
  const std::optional<db::Time> until =
      days > 0 ? std::optional<db::Time>(Midnight(std::min<int64_t>(days, 36'500))) : std::nullopt;
  return EditWindowState(slotId, [&](TimeSlotState& w) {
    if (until) {
      w.TriggerSkips[triggerId] = *until;
    } else {
      w.TriggerSkips.erase(triggerId);
    }
  });
}

// ---- save as template -------------------------------------------------------------------------------------

Result<db::Template> ActivePlanService::SaveAsTemplate(const std::string& mode, const std::string& name,
                                                       const std::string& description) {
  auto plan = GetActivePlan();
  if (!plan) return Err(kNoActivePlan);
  std::string err;
  auto parsed = json::TryParse(plan->DefinitionSnapshot, &err);
  if (!parsed) return Error("invalid active plan definition snapshot: " + err);
  auto snapshot = db::DecodeTemplateRecord(*parsed);
  if (!snapshot) return Error("invalid active plan definition snapshot: " + snapshot.error().Message());
  // Both modes below work from the window list, so it is unpacked first.
  TemplateService::Unpack(*snapshot);
  TemplateService templates(opt_.db);

  if (mode == "overwrite") {
    // Without a recorded source there is no template to overwrite.
    if (plan->SourceTemplateID.empty()) return Error("active plan has no source template ID");
    if (auto source = templates.GetTemplate(plan->SourceTemplateID); !source)
      return Error("original template not found (may have been deleted)");
    json::Value changes = json::Value::object();
    changes["timeSlots"] = SlotsJson(snapshot->TimeSlots);
    // An interval of 0 or less, like an empty description, is left out of the changes, so the
    // template keeps its own.
    if (snapshot->MinCycleInterval > 0) changes["min_cycle_interval"] = snapshot->MinCycleInterval;
    if (!description.empty()) changes["description"] = description;
    auto updated = templates.UpdateTemplate(plan->SourceTemplateID, changes);
    if (!updated) return updated.error();
    log::Info("Active plan snapshot saved to original template",
              {{"templateId", updated->ID}, {"name", updated->Name}});
    return updated;
  }
  if (mode == "create_new") {
    if (name.empty()) return Err(kTemplateNameEmpty);
    if (auto n = db::CountLiveTemplatesByName(opt_.db, name); n && *n > 0) return Err(kTemplateNameTaken);
    db::Template t;
    t.ID = db::NewRecordId();
    t.Name = name;
    t.Description = description;
    // A new template has no earlier interval to keep, so the default stands in.
    t.MinCycleInterval = snapshot->MinCycleInterval > 0 ? snapshot->MinCycleInterval : db::kDefaultMinCycleInterval;
    for (const auto& w : snapshot->TimeSlots) t.TimeSlots.push_back(TemplateService::CopyWindow(w));
    if (Status st = templates.CreateTemplate(t); !st) return st.error();
    log::Info("Active plan snapshot saved as new template", {{"templateId", t.ID}, {"name", t.Name}});
    // Read back, so the caller gets the record as stored.
    return templates.GetTemplate(t.ID);
  }
  return Err(kBadSaveMode);
}

// ---- editing ------------------------------------------------------------------------------------------------

Result<db::ActivePlan> ActivePlanService::Update(const json::Value& changes) {
  if (!changes.is_object())
    return Error("json: cannot unmarshal " + json::KindName(changes) + " into value of type map[string]interface {}");
  auto plan = Modify([&](db::ActivePlan& p) -> Result<bool> {
    if (p.Status == db::plan_status::kRunning) {
      // A running plan accepts a rename and nothing else: a lone name passes, but a name together
      // with a status is refused.
      auto name = changes.find("name");
      if (changes.size() != 1 || name == changes.end() || name->is_null()) return Err(kRunningEdit);
    }
    if (auto it = changes.find("status"); it != changes.end() && it->is_string()) p.Status = it->get<std::string>();
    if (auto it = changes.find("name"); it != changes.end() && it->is_string()) p.Name = it->get<std::string>();

    if (auto it = changes.find("schedule"); it != changes.end()) {
      std::vector<db::TemplateSlot> slots;
      // A list that does not decode is refused: dropping it would answer success for nothing.
      if (Status st = db::DecodeSlots(*it, slots); !st) return st.error();
      if (auto snapshot = DecodeSnapshot(p.DefinitionSnapshot); snapshot) {
        // While the plan is paused, a window with a trigger or flow under way may not be changed.
        if (p.Status == db::plan_status::kPaused) {
          if (auto state = DecodeRuntimeState(p.RuntimeState); state && state->WindowStates) {
            for (const auto& old : snapshot->TimeSlots) {
              auto fresh = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.ID == old.ID; });
              if (fresh == slots.end()) continue;
              // Compared as text, so a client can send the full list back and only windows that
              // really differ are held against the run in progress.
              if (json::Dump(db::ToJson(old)) == json::Dump(db::ToJson(*fresh))) continue;
              auto ws = state->WindowStates->find(old.ID);
              if (ws != state->WindowStates->end() &&
                  (!ws->second.ActiveTriggerID.empty() || !ws->second.CurrentFlowID.empty()))
                return Err(kActiveSlotEdit);
            }
          }
        }
        snapshot->TimeSlots = std::move(slots);
        // ConfigurationOf reads the packed configuration when there is one, so it has to match the
        // new windows before the contexts are worked out.
        TemplateService::Pack(*snapshot);
        p.DefinitionSnapshot = json::Dump(snapshot->ToJson());
        // The values of contexts that no longer exist go; when the contexts cannot be worked out
        // the values stay as they are.
        if (auto contexts = ExtractVariablesFromTemplate(opt_.db, *snapshot); contexts) {
          json::Value kept = json::Value::object();
          const json::Value stored = ParseObjectOrEmpty(p.VariableValues);
          for (const auto& [k, v] : stored.items())
            if (contexts->contains(k)) kept[k] = v;
          p.VariableValues = json::Dump(kept);
        }
      }
    }
    if (auto it = changes.find("minCycleInterval"); it != changes.end() && it->is_number()) {
      // Decoded afresh from the row, because the schedule branch may just have written a new
      // snapshot.
      if (auto snapshot = DecodeSnapshot(p.DefinitionSnapshot); snapshot) {
        const double n = it->get<double>();
        // Converting a double outside the integer range is undefined, so extremes are clamped
        // first: 7.9 becomes 7 and 1e19 becomes INT64_MAX.
        snapshot->MinCycleInterval = n >= 9.2e18    ? INT64_MAX
                                     : n <= -9.2e18 ? INT64_MIN
                                                    : static_cast<int64_t>(n);  // truncated toward zero
        p.DefinitionSnapshot = json::Dump(snapshot->ToJson());
      }
    }
    return true;
  });
  // The lock is free again here, which the recount below needs; new windows can bring contexts
  // that have no values yet.
  if (!plan) return plan;
  (void)ValidateIntegrity(*plan);
  return plan;
}

}  // namespace vm::scheduling
