#include "scheduling/crash_recovery.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "core/log.h"
#include "db/database.h"
#include "db/session_store.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/template_service.h"
#include "scheduling/window_steps.h"

namespace vm::scheduling {

EmergencyOff::EmergencyOff(Options options) : opt_(std::move(options)) {}

EmergencyOff::~EmergencyOff() { Shutdown(); }

void EmergencyOff::Switch(const std::string& deviceId) {
  std::lock_guard lock(mu_);
  if (closed_) {
    log::Warn("Crash Recovery: emergency OFF refused, the process is stopping", {{"deviceId", deviceId}});
    return;
  }
  tasks_.emplace_back([this, deviceId](std::stop_token stop) { Run(stop, deviceId); });
}

void EmergencyOff::Run(std::stop_token stop, const std::string& deviceId) {
  std::mutex m;
  std::condition_variable_any cv;
  for (int attempt = 1; attempt <= opt_.attempts; ++attempt) {
    Status st = opt_.send(deviceId);
    if (st) {
      log::Info("Crash Recovery: Successfully sent emergency OFF", {{"deviceId", deviceId}});
      return;
    }
    log::Warn("Crash Recovery: Hardware not ready, retrying emergency OFF...",
              {{"deviceId", deviceId}, {"attempt", static_cast<int64_t>(attempt)}, {"error", st.error()}});
    std::unique_lock lock(m);
    if (cv.wait_for(lock, stop, opt_.pause, [] { return false; }); stop.stop_requested()) {
      log::Error("Crash Recovery: emergency OFF given up, the process is stopping", {{"deviceId", deviceId}});
      return;
    }
  }
  log::Error("Crash Recovery: CRITICAL - Failed to send emergency OFF after max retries", {{"deviceId", deviceId}});
}

void EmergencyOff::Shutdown() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.request_stop();
  tasks.clear();  // joins
}

void EmergencyOff::Wait() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
}

Result<std::vector<std::string>> SwitchedDevicesOfRunningSessions(db::Database& db) {
  return db.Try([](SQLite::Database& c) -> Result<std::vector<std::string>> {
    // Oldest first, so the order is the order the devices were switched in.
    SQLite::Statement q(c,
                        "SELECT t.device_id FROM execution_traces t "
                        "JOIN sessions s ON s.id = t.session_id "
                        "WHERE s.status = 'RUNNING' AND t.event_type = 'ACTUATOR_SET' "
                        "AND t.device_id IS NOT NULL AND t.device_id != '' "
                        "AND COALESCE(json_extract(t.data_json, '$.inputs.action'), '') NOT IN ('OFF', 'PULSE_OFF') "
                        "AND NOT (json_extract(t.data_json, '$.inputs.action') = 'SET_SPEED' "
                        "AND COALESCE(json_extract(t.data_json, '$.inputs.params.value'), 0) = 0) "
                        "ORDER BY t.id");
    std::vector<std::string> out;
    while (q.executeStep()) {
      std::string id = q.getColumn(0).getString();
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
  });
}

std::vector<std::string> SettleCutRuns(db::Database& db, EmergencyOff& off, Time now) {
  auto devices = SwitchedDevicesOfRunningSessions(db);
  if (!devices) {
    log::Error("Crash Recovery: Failed to fetch traces", {{"error", devices.error()}});
    devices = std::vector<std::string>{};
  }
  for (const auto& id : *devices) {
    log::Warn("Crash Recovery: Resolving potentially unfinished actuator", {{"deviceId", id}});
    off.Switch(id);
  }
  // After the read: the sessions name the devices until then.
  if (auto n = db::AbortRunningSessions(db, now); !n) {
    log::Error("Crash Recovery: Failed to mark running sessions as aborted", {{"error", n.error()}});
  } else if (*n > 0) {
    log::Warn("Crash Recovery: runs cut off by the end of the process marked aborted", {{"sessions", *n}});
  }
  return *devices;
}

void SettleInterruptedWindow(TimeSlotState& state, const db::TemplateSlot* slot, const ZonedTime& now) {
  const db::TemplateTrigger* trigger = nullptr;
  if (slot != nullptr && !state.ActiveTriggerID.empty()) {
    for (const auto& t : slot->Triggers)
      if (t.ID == state.ActiveTriggerID) trigger = &t;
  }
  if (trigger != nullptr) {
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

Result<std::vector<std::string>> SettleInterruptedRuns(ActivePlanService& plans, const ZonedTime& now) {
  std::vector<std::string> settled;
  // Read first: a start without a cut run writes nothing.
  auto current = plans.GetActivePlan();
  if (!current) return settled;
  auto states = DecodeRuntimeState(current->RuntimeState);
  if (!states || !states->WindowStates) return settled;
  bool any = false;
  for (const auto& [id, state] : *states->WindowStates)
    any = any || !state.ActiveTriggerID.empty() || !state.CurrentFlowID.empty();
  if (!any) return settled;

  auto written = plans.MutatePlan([&](db::ActivePlan& p) -> Status {
    auto doc = DecodeRuntimeState(p.RuntimeState);
    if (!doc || !doc->WindowStates) return {};
    std::vector<db::TemplateSlot> slots;
    if (auto snapshot = DecodeSnapshot(p.DefinitionSnapshot); snapshot) {
      TemplateService::Unpack(*snapshot);
      slots = std::move(snapshot->TimeSlots);
    }
    for (auto& [id, state] : *doc->WindowStates) {
      if (state.ActiveTriggerID.empty() && state.CurrentFlowID.empty()) continue;
      const db::TemplateSlot* slot = nullptr;
      for (const auto& s : slots)
        if (s.ID == id) slot = &s;
      log::Warn("Crash Recovery: a run cut off by the end of the process is settled as ignored",
                {{"slotId", id}, {"triggerId", state.ActiveTriggerID}, {"flowId", state.CurrentFlowID}});
      SettleInterruptedWindow(state, slot, now);
      settled.push_back(id);
    }
    if (settled.empty()) return {};
    try {
      p.RuntimeState = json::Dump(ToJson(*doc));
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    return {};
  });
  if (!written) {
    if (written.error().Message() == kNoActivePlan) return settled;
    return written.error();
  }
  return settled;
}

}  // namespace vm::scheduling
