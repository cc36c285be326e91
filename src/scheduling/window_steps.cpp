/*
 * Bookkeeping for one time window of a running plan, as free functions that keep no state of their
 * own. After a trigger's flows ran, its run is recorded in the window's state; the fallback
 * conditions later read those same counts, so a run that was not recorded counts as none. The
 * caller marks its copy of the state as active or completed and then stores it, and only that
 * store reaches the plan service. The day reset clears the counts and grid slots, so both start
 * again each day. The two row builders only fill in trace rows and leave writing them to the
 * caller.
 */
#include "scheduling/window_steps.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/scheduler_clock.h"

namespace vm::scheduling {
namespace {

bool Compare(int64_t count, const std::string& op, int64_t target) {
  if (op == "=" || op == "==") return count == target;
  if (op == ">") return count > target;
  if (op == ">=") return count >= target;
  if (op == "<=") return count <= target;
  if (op == "!=") return count != target;
  // Also reached by "<" itself. With an empty operator, a count of 0 against a target of 1
  // therefore holds.
  return count < target;
}

}  // namespace

bool EvaluateFallbackConditions(const db::TemplateSlot& slot, const TimeSlotState& state) {
  // Without this check an AND over no conditions would fall through to the end and answer true.
  if (slot.FallbackConditions.empty()) return false;
  const bool anyOf = slot.FallbackLogicalOperator == "OR";
  for (const auto& c : slot.FallbackConditions) {
    auto it = state.TriggerCounts.find(c.TriggerID);
    // A trigger that has not run today has no entry and counts as 0, so "= 0" can express "never
    // fired".
    const int64_t count = it == state.TriggerCounts.end() ? 0 : it->second;
    const bool holds = Compare(count, c.Operator, c.TargetCount);
    if (anyOf && holds) return true;
    if (!anyOf && !holds) return false;
  }
  // No condition decided early: under OR none held, so the answer is false; under AND all held, so
  // it is true.
  return !anyOf;
}

void RecordTriggerExecution(const db::TemplateTrigger& trigger, TimeSlotState& state, const ZonedTime& now) {
  state.TriggerCounts[trigger.ID] += 1;
  state.LastTriggeredTimes[trigger.ID] = now.instant;
  // The interval check also protects the division below from a zero divisor. Other pacing modes
  // keep just the count and the last run time.
  if (trigger.PacingMode != "fixed_grid" || trigger.PacingIntervalMinutes <= 0) return;
  const int64_t gridStart = GridMinutesOfDay(trigger.GridStartTime);
  const int64_t minute = std::chrono::duration_cast<std::chrono::minutes>(now.TimeOfDay()).count();
  // Integer division rounds toward zero, so without this a run at minute 470 with a grid start of
  // 480 and an interval of 30 would be booked on the slot at 480.
  if (minute < gridStart) return;
  const int64_t interval = trigger.PacingIntervalMinutes;
  // Rounds down to the start of the slot. With a grid start of 480, an interval of 45 and a run at
  // minute 600, 120 / 45 gives 2, so the slot is 480 + 90 = 570, labelled "09:30".
  const int64_t slot = gridStart + ((minute - gridStart) / interval) * interval;
  const std::string label = fmt::format("{:02}:{:02}", slot / 60, slot % 60);
  auto& done = state.ExecutedGridSlots[trigger.ID];
  if (std::find(done.begin(), done.end(), label) == done.end()) done.push_back(label);
}

const db::TemplateSlot* FindSlot(const std::vector<db::TemplateSlot>& slots, const std::string& id) {
  for (const auto& s : slots)
    if (s.ID == id) return &s;
  return nullptr;
}

// Accepts null so that the result of FindSlot can be passed straight in. The answer points into
// the window's own trigger list and is valid only as long as that list is unchanged.
const db::TemplateTrigger* FindTrigger(const db::TemplateSlot* slot, const std::string& id) {
  if (slot == nullptr) return nullptr;
  for (const auto& t : slot->Triggers)
    if (t.ID == id) return &t;
  return nullptr;
}

std::vector<std::string> FallbackFlows(const db::TemplateSlot& slot) {
  std::vector<std::string> flows = slot.FallbackFlowIDs;
  // An id that is absent, empty or matches no trigger of this window adds nothing; the listed
  // flows still run.
  if (slot.FallbackTriggerID && !slot.FallbackTriggerID->empty()) {
    if (const db::TemplateTrigger* t = FindTrigger(&slot, *slot.FallbackTriggerID); t != nullptr)
      for (const auto& a : t->Actions) flows.push_back(a.FlowID);
  }
  return flows;
}

// Starts from a new pending state and copies over what survives, so a field added to the state is
// reset unless it is also copied here.
TimeSlotState DayResetState(const TimeSlotState& old) {
  TimeSlotState fresh = PendingSlotState();
  fresh.SkipCount = old.SkipCount;
  fresh.TriggerSkips = old.TriggerSkips;
  return fresh;
}

void ResetDay(ActivePlanRuntimeState& state, const std::string& today) {
  if (state.WindowStates)
    for (auto& [id, w] : *state.WindowStates) w = DayResetState(w);
  state.LastResetDate = today;
}

void MarkSlotWrite(TimeSlotState& state, bool close, bool touch, db::Time now) {
  if (touch) state.LastCheck = now;
  state.BreakExecuted = close;
  // A skipped or failed window keeps its status even when closing, although its break flag has
  // already been set above.
  if (state.Status != "skipped" && state.Status != "failed") state.Status = close ? "completed" : "active";
}

Status WriteWindowState(ActivePlanService& plans, const std::string& slotId, const TimeSlotState& state) {
  // The stored state is overwritten whole, so `state` must be complete and not just the changed
  // fields.
  return plans.EditWindowState(slotId, [&](TimeSlotState& stored) { stored = state; });
}

std::string WindowSessionID(const std::string& planId, const std::string& slotId) {
  return planId + "_window_" + slotId;
}

db::ExecutionTrace WindowStartRow(const db::ActivePlan& plan, const db::TemplateSlot& slot, db::Time now) {
  db::ExecutionTrace row;
  row.SessionID = WindowSessionID(plan.ID, slot.ID);
  row.Timestamp = now;
  row.EventType = "WINDOW_START";
  row.NodeID = slot.ID;
  row.NodeLabel = slot.Name;
  row.DataJSON = json::Dump(json::Map({{"windowId", slot.ID},
                                       {"windowName", slot.Name},
                                       {"windowStart", slot.StartTime},
                                       {"windowEnd", slot.EndTime},
                                       {"programId", plan.ID},
                                       {"programName", plan.Name}}));
  return row;
}

// Here the row's node is the trigger, and the window appears only in the data. Sharing the session
// id with the window's start row keeps both in one session.
db::ExecutionTrace TriggerFireRow(const db::ActivePlan& plan, const db::TemplateSlot& slot,
                                  const db::TemplateTrigger& trigger, const std::vector<std::string>& flowIds,
                                  const std::vector<std::string>& flowNames, bool isBreak, db::Time now,
                                  db::Time firedAt) {
  db::ExecutionTrace row;
  row.SessionID = WindowSessionID(plan.ID, slot.ID);
  row.Timestamp = now;
  row.EventType = "TRIGGER_FIRE";
  row.NodeID = trigger.ID;
  row.NodeLabel = trigger.Name;
  row.DataJSON = json::Dump(json::Map({{"triggerId", trigger.ID},
                                       {"triggerName", trigger.Name},
                                       {"behavior", isBreak ? "break" : "continue"},
                                       {"flowIds", json::Value(flowIds)},
                                       {"flowNames", json::Value(flowNames)},
                                       {"windowId", slot.ID},
                                       {"windowName", slot.Name},
                                       {"windowStart", slot.StartTime},
                                       {"windowEnd", slot.EndTime},
                                       {"firedAt", FormatRfc3339(firedAt, TimeZone::Local())},
                                       {"programId", plan.ID}}));
  return row;
}

}  // namespace vm::scheduling
