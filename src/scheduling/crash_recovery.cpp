#include "scheduling/crash_recovery.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/log.h"
#include "db/database.h"
#include "db/session_store.h"
#include "db/settings_repo.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/flow_guard.h"
#include "scheduling/template_service.h"
#include "scheduling/window_steps.h"

namespace vm::scheduling {

EmergencyOff::EmergencyOff(Options options) : opt_(std::move(options)) {}

bool EmergencyOff::Switch(const std::string& deviceId) {
  Status st = opt_.owe ? opt_.owe(deviceId) : Status(Error("nothing to owe the OFF to"));
  if (st) {
    log::Info("Crash Recovery: emergency OFF owed until the board takes it", {{"deviceId", deviceId}});
    return true;
  }
  log::Error("Crash Recovery: CRITICAL - the emergency OFF could not be written down",
             {{"deviceId", deviceId}, {"error", st.error()}});
  std::lock_guard lock(mu_);
  failed_ = true;
  return false;
}

bool EmergencyOff::AllOwed() const {
  std::lock_guard lock(mu_);
  return !failed_;
}

namespace {

// A trace row of a command that may have left its device on: every command of the flow block that
// sets actuators except the ones that switch off.
constexpr const char* kSwitchingRow =
    "t.event_type = 'ACTUATOR_SET' AND t.device_id IS NOT NULL AND t.device_id != '' "
    "AND COALESCE(json_extract(t.data_json, '$.inputs.action'), '') NOT IN ('OFF', 'PULSE_OFF') "
    "AND NOT (json_extract(t.data_json, '$.inputs.action') = 'SET_SPEED' "
    "AND COALESCE(json_extract(t.data_json, '$.inputs.params.value'), 0) = 0)";

std::vector<std::string> Distinct(SQLite::Statement& q) {
  std::vector<std::string> out;
  while (q.executeStep()) {
    std::string id = q.getColumn(0).getString();
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

// The configured time-out of a crash report: whole seconds, at least one.
int64_t CrashTimeout(db::Database& db) {
  const auto v = db::GetSettingValue(db, kCrashTimeoutKey);
  if (!v) return kDefaultCrashTimeoutSeconds;
  int64_t n = 0;
  const char* end = v->data() + v->size();
  auto [ptr, ec] = std::from_chars(v->data(), end, n);
  if (ec != std::errc() || ptr != end || n < 1) return kDefaultCrashTimeoutSeconds;
  return std::min<int64_t>(n, 10'000'000);
}

std::string CrashAction(db::Database& db) {
  std::string v = db::GetSettingValue(db, kCrashActionKey).value_or("");
  return v.empty() ? "ignore" : v;
}

std::vector<db::TemplateSlot> SlotsOf(const std::string& snapshotText) {
  auto snapshot = DecodeSnapshot(snapshotText);
  if (!snapshot) return {};
  TemplateService::Unpack(*snapshot);
  return std::move(snapshot->TimeSlots);
}

// The window of the document's crash report, settled as "ignore" settles it; nothing without
// the report or the window's state.
void SettleReportedWindow(ActivePlanRuntimeState& doc, const std::string& snapshotText, const ZonedTime& now) {
  if (!doc.CrashInfo || !doc.WindowStates) return;
  const std::string& slotId = doc.CrashInfo->SlotID;
  auto it = doc.WindowStates->find(slotId);
  if (it == doc.WindowStates->end()) return;
  const std::vector<db::TemplateSlot> slots = SlotsOf(snapshotText);
  SettleInterruptedWindow(it->second, FindSlot(slots, slotId), now);
}

}  // namespace

Result<std::vector<std::string>> SwitchedDevicesOfRunningSessions(db::Database& db) {
  return db.Try([](SQLite::Database& c) -> Result<std::vector<std::string>> {
    // Oldest first, so the order is the order the devices were switched in.
    SQLite::Statement q(c, std::string("SELECT t.device_id FROM execution_traces t "
                                       "JOIN sessions s ON s.id = t.session_id "
                                       "WHERE s.status = 'RUNNING' AND ") +
                               kSwitchingRow + " ORDER BY t.id");
    return Distinct(q);
  });
}

Result<std::vector<std::string>> SwitchedDevicesOfInterruptedRun(db::Database& db, const std::string& planId,
                                                                 const std::string& slotId,
                                                                 const std::string& triggerId) {
  return db.Try([&](SQLite::Database& c) -> Result<std::vector<std::string>> {
    SQLite::Statement q(c, std::string("SELECT t.device_id FROM execution_traces t "
                                       "JOIN sessions s ON s.id = t.session_id "
                                       "WHERE s.status = 'RUNNING' AND s.program_id = ? AND s.window_id = ? "
                                       "AND COALESCE(s.trigger_id, '') = ? AND ") +
                               kSwitchingRow + " ORDER BY t.id");
    q.bind(1, planId);
    q.bind(2, slotId);
    q.bind(3, triggerId);
    return Distinct(q);
  });
}

Result<std::vector<SwitchRecord>> RecentlySwitchedDevices(db::Database& db, const std::string& planId, int limit) {
  return db.Try([&](SQLite::Database& c) -> Result<std::vector<SwitchRecord>> {
    // The plan's runs have session ids that begin with its id and "_"; compared as a prefix, so no
    // character of the id acts as a pattern.
    SQLite::Statement q(c, std::string("SELECT t.device_id, t.timestamp FROM execution_traces t "
                                       "WHERE substr(t.session_id, 1, length(?1) + 1) = ?1 || '_' AND ") +
                               kSwitchingRow + " ORDER BY t.id DESC LIMIT ?2");
    q.bind(1, planId);
    q.bind(2, limit);
    std::vector<SwitchRecord> out;
    while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
    return out;
  });
}

std::vector<std::string> SettleCutRuns(db::Database& db, EmergencyOff& off, Time now,
                                       const std::set<std::string>& covered) {
  auto devices = SwitchedDevicesOfRunningSessions(db);
  if (!devices) {
    log::Error("Crash Recovery: Failed to fetch traces", {{"error", devices.error()}});
    devices = std::vector<std::string>{};
  }
  std::vector<std::string> sent;
  for (const auto& id : *devices) {
    if (covered.contains(id)) continue;
    log::Warn("Crash Recovery: Resolving potentially unfinished actuator", {{"deviceId", id}});
    off.Switch(id);
    sent.push_back(id);
  }
  // After the read: the sessions name the devices until then. Only once every OFF is written
  // down: a session left running is settled again by the next start.
  if (!off.AllOwed()) {
    log::Error(
        "Crash Recovery: runs cut off by the end of the process stay recorded as running; "
        "not every emergency OFF could be written down");
  } else if (auto n = db::AbortRunningSessions(db, now); !n) {
    log::Error("Crash Recovery: Failed to mark running sessions as aborted", {{"error", n.error()}});
  } else if (*n > 0) {
    log::Warn("Crash Recovery: runs cut off by the end of the process marked aborted", {{"sessions", *n}});
  }
  return sent;
}

void SettleInterruptedWindow(TimeSlotState& state, const db::TemplateSlot* slot, const ZonedTime& now) {
  if (const auto* trigger = FindTrigger(slot, state.ActiveTriggerID); trigger != nullptr) {
    RecordTriggerExecution(*trigger, state, now);
  } else if (slot != nullptr && state.ActiveTriggerID.empty() && !state.CurrentFlowID.empty()) {
    // A flow without a trigger in a window of the plan: its fallback, which must not run again.
    state.FallbackExecuted = true;
    MarkSlotWrite(state, /*close=*/true, /*touch=*/true, now.instant);
  }
  state.ActiveTriggerID.clear();
  state.CurrentFlowID.clear();
  state.CurrentActionIndex = 0;
  state.TriggerQueue = std::vector<std::string>{};
}

bool SettlePendingCrash(db::ActivePlan& plan, const ZonedTime& now) {
  auto doc = DecodeRuntimeState(plan.RuntimeState);
  if (!doc || !doc->CrashInfo || doc->CrashInfo->Resolved) return false;
  const CrashReport& report = *doc->CrashInfo;
  doc->CrashInfo->Resolved = true;
  SettleReportedWindow(*doc, plan.DefinitionSnapshot, now);
  log::Warn("Crash Recovery: the plan runs again with its crash report pending; the cut run is settled as ignored",
            {{"planId", plan.ID}, {"slotId", report.SlotID}, {"triggerId", report.TriggerID}});
  try {
    plan.RuntimeState = json::Dump(ToJson(*doc));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// ---- the crash report ------------------------------------------------------------------------------

Result<bool> ActivePlanService::RecoverFromCrash(EmergencyOff& off) {
  std::set<std::string> covered;
  // Whatever the plan shows, every run still "RUNNING" was cut off: their devices get an OFF and
  // they are marked aborted once the report has read them.
  struct Settle {
    ActivePlanService& s;
    EmergencyOff& off;
    std::set<std::string>& covered;
    ~Settle() { (void)SettleCutRuns(s.opt_.db, off, s.opt_.clock.Now(), covered); }
  } settle{*this, off, covered};

  auto plan = GetActivePlan();
  if (!plan) return false;
  auto doc = DecodeRuntimeState(plan->RuntimeState);
  if (!doc) return false;
  if (doc->CrashInfo && !doc->CrashInfo->Resolved) {
    log::Warn("Crash Recovery: an earlier crash report is still pending", {{"planId", plan->ID}});
    return true;
  }
  if (!doc->WindowStates) return false;

  // The first window holding a run; the map's order is the window ids'.
  std::string slotId;
  TimeSlotState cut;
  for (const auto& [id, state] : *doc->WindowStates) {
    if (state.ActiveTriggerID.empty() && state.CurrentFlowID.empty()) continue;
    slotId = id;
    cut = state;
    break;
  }
  if (slotId.empty()) return false;
  log::Warn("Detected unclean shutdown (Zombie Flow)",
            {{"slotId", slotId}, {"flowId", cut.CurrentFlowID}, {"triggerId", cut.ActiveTriggerID}});

  const std::vector<db::TemplateSlot> slots = SlotsOf(plan->DefinitionSnapshot);
  const db::TemplateSlot* slot = FindSlot(slots, slotId);
  const db::TemplateTrigger* trigger = FindTrigger(slot, cut.ActiveTriggerID);

  CrashReport report;
  report.DetectedAt = opt_.clock.Now();
  report.SlotID = slotId;
  report.SlotName = slot != nullptr ? slot->Name : slotId;
  report.TriggerID = cut.ActiveTriggerID;
  report.TriggerName = trigger != nullptr ? trigger->Name : cut.ActiveTriggerID;
  report.InterruptedFlowID = cut.CurrentFlowID;
  if (trigger != nullptr) {
    auto at = std::find_if(trigger->Actions.begin(), trigger->Actions.end(),
                           [&](const db::TemplateAction& a) { return a.FlowID == cut.CurrentFlowID; });
    if (at != trigger->Actions.end())
      for (++at; at != trigger->Actions.end(); ++at) report.PendingFlowIDs.push_back(at->FlowID);
  }
  report.PreCrashStatus = plan->Status.empty() ? std::string(db::plan_status::kRunning) : plan->Status;
  report.AutoResolveTimeout = CrashTimeout(opt_.db);
  report.DefaultAction = CrashAction(opt_.db);
  // Read before the runs are marked aborted: what a resume would switch a second time.
  if (auto switched = SwitchedDevicesOfInterruptedRun(opt_.db, plan->ID, slotId, cut.ActiveTriggerID); switched) {
    report.SwitchedDevices = std::move(*switched);
  } else {
    log::Error("Crash Recovery: Failed to fetch traces", {{"error", switched.error()}});
  }

  // The emergency OFFs: the plan's newest switching rows, then what the interrupted flow's blocks
  // name (its record of a command can be lost with the process), then the runs still recorded as
  // running (on leaving).
  if (auto recent = RecentlySwitchedDevices(opt_.db, plan->ID); recent) {
    for (const auto& row : *recent) {
      log::Warn("Crash Recovery: Resolving potentially unfinished actuator",
                {{"deviceId", row.deviceId}, {"traceTime", row.at}});
      off.Switch(row.deviceId);
      covered.insert(row.deviceId);
    }
  } else {
    log::Error("Crash Recovery: Failed to fetch traces", {{"error", recent.error()}});
  }
  if (!cut.CurrentFlowID.empty()) {
    if (auto nodes = FlowDeviceEntries(opt_.db, cut.CurrentFlowID); nodes) {
      for (const auto& n : *nodes) {
        if (n.NodeType != "ACTUATOR_SET" || covered.contains(n.DeviceID)) continue;
        log::Warn("Crash Recovery: Resolving an actuator of the interrupted flow", {{"deviceId", n.DeviceID}});
        off.Switch(n.DeviceID);
        covered.insert(n.DeviceID);
      }
    } else {
      log::Error("Crash Recovery: Failed to read the interrupted flow", {{"error", nodes.error()}});
    }
  }

  const ZonedTime now = GrowerNow();
  auto saved = MutatePlan([&](db::ActivePlan& p) -> Status {
    auto fresh = DecodeRuntimeState(p.RuntimeState);
    if (!fresh) return fresh.error();
    auto& windows = fresh->WindowStates ? *fresh->WindowStates : fresh->WindowStates.emplace();
    for (auto& [id, state] : windows) {
      if (id == slotId) {
        if (state.Status == "running") state.Status = "active";
        continue;
      }
      // One report covers one run; another window left holding one (a run can only be in one) is
      // settled as ignored rather than left to start its trigger again.
      if (state.ActiveTriggerID.empty() && state.CurrentFlowID.empty()) continue;
      log::Warn("Crash Recovery: a second interrupted window is settled as ignored", {{"slotId", id}});
      SettleInterruptedWindow(state, FindSlot(slots, id), now);
    }
    fresh->CrashInfo = report;
    try {
      p.RuntimeState = json::Dump(ToJson(*fresh));
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    p.Status = db::plan_status::kPaused;
    return {};
  });
  if (!saved) return saved.error();

  log::Warn("ActivePlan crash detected and paused", {{"planId", plan->ID}});
  const std::string planId = plan->ID, action = report.DefaultAction;
  opt_.crashTimer->Arm(std::chrono::seconds(report.AutoResolveTimeout),
                       [this, planId, action] { FireCrashTimer(planId, action); });
  return true;
}

void ActivePlanService::FireCrashTimer(const std::string& planId, const std::string& action) {
  auto plan = GetActivePlan();
  if (!plan || plan->ID != planId) return;
  auto doc = DecodeRuntimeState(plan->RuntimeState);
  if (!doc || !doc->CrashInfo || doc->CrashInfo->Resolved) return;
  log::Warn("Crash Recovery: Auto-resolving crash due to timeout",
            {{"planId", planId}, {"timeout", doc->CrashInfo->AutoResolveTimeout}, {"action", action}});
  if (action == "resume") {
    auto scheduler = Scheduler();
    Status st = scheduler ? scheduler->ResumeFromCrash() : Status(Error(std::string(kSchedulerMissing)));
    if (st) return;  // the resume saved its own resolution
    // A refused resume must not leave the cut trigger free to start from its beginning again.
    log::Error("Crash Recovery: Auto-resume failed", {{"error", st.error()}});
    if (Status r = ResolveCrash("ignore"); !r)
      log::Error("Crash Recovery: Failed to auto-resolve crash", {{"error", r.error()}});
    return;
  }
  if (Status r = ResolveCrash(action); !r)
    log::Error("Crash Recovery: Failed to auto-resolve crash", {{"error", r.error()}});
}

Status ActivePlanService::ResolveCrash(const std::string& action) {
  const ZonedTime now = GrowerNow();
  auto written = Modify(
      [&](db::ActivePlan& p) -> Result<bool> {
        auto doc = DecodeRuntimeState(p.RuntimeState);
        if (!doc) return doc.error();
        if (!doc->CrashInfo) return Error(std::string(kNoCrashReport));
        CrashReport& report = *doc->CrashInfo;
        report.Resolved = true;
        // Every action but a resume settles the cut run, so its trigger does not start again.
        if (action != "resume") SettleReportedWindow(*doc, p.DefinitionSnapshot, now);
        if (action == "ignore" || action == "resume") {
          p.Status = report.PreCrashStatus;
        } else if (action == "stop") {
          p.Status = db::plan_status::kStopped;
          p.StoppedAt = opt_.clock.Now();
        }
        try {
          p.RuntimeState = json::Dump(ToJson(*doc));
        } catch (const std::exception& e) {
          return Error(e.what());
        }
        return true;
      },
      /*passReadError=*/true);
  if (!written) return written.error();
  log::Info("Crash resolved", {{"planId", written->ID}, {"action", action}});
  return {};
}

}  // namespace vm::scheduling
