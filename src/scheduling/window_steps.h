#pragma once
// The small steps of the scheduler's window handling that need no running loop: the fallback
// conditions, the record of a trigger's run, the flows a window's fallback runs, the day reset of
// the window states, the one write path of a window's state, and the two trace rows the scheduler
// writes itself ("WINDOW_START", "TRIGGER_FIRE").
//
//   TimeSlotState s = ...;
//   RecordTriggerExecution(trigger, s, time.LocalNow());
//   MarkSlotWrite(s, /*close=*/true, /*touch=*/true, time.LocalNow().instant);
//   (void)WriteWindowState(plans, "w1", s);   // replaces only w1's state in the stored row
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "db/template_store.h"
#include "db/trace_store.h"
#include "scheduling/plan_state.h"

namespace vm::scheduling {

class ActivePlanService;

// The first window `id` of a plan's definition, or null.
const db::TemplateSlot* FindSlot(const std::vector<db::TemplateSlot>& slots, const std::string& id);
// The first trigger `id` of the window, or null (also without a window).
const db::TemplateTrigger* FindTrigger(const db::TemplateSlot* slot, const std::string& id);

// Whether a window's fallback runs by its conditions: each compares the day's run count of a
// trigger with its target ("<", "=", "==", ">", ">=", "<=", "!="; any other text compares as "<"),
// joined by OR when the operator is exactly "OR", else by AND. No conditions: false.
bool EvaluateFallbackConditions(const db::TemplateSlot& slot, const TimeSlotState& state);

// After a trigger's flows ran: its count of the day, its last run time and, for a "fixed_grid"
// pacing with a positive interval, the grid slot ("HH:MM") that `now` falls in, once.
void RecordTriggerExecution(const db::TemplateTrigger& trigger, TimeSlotState& state, const ZonedTime& now);

// The flows a window's fallback runs: its fallback flow ids in order, then, when its fallback
// trigger id names one of its triggers, that trigger's action flows. A flow listed twice runs twice.
std::vector<std::string> FallbackFlows(const db::TemplateSlot& slot);

// A window state after the day reset: "pending", the skip count and trigger skips kept, the rest
// cleared.
TimeSlotState DayResetState(const TimeSlotState& old);
// The day reset of a whole document: every stored window reset, the reset date set, the crash
// report kept.
void ResetDay(ActivePlanRuntimeState& state, const std::string& today);

// The state changes of every window-state write: the check time when `touch`, `breakExecuted` =
// `close`, and, unless the window was skipped or failed, "completed" when closing, else "active".
void MarkSlotWrite(TimeSlotState& state, bool close, bool touch, db::Time now);

// Stores one window's state in the plan row under the plan-row lock, over the row as it stands:
// the other windows, the reset date and the crash report are kept, so a skip, an edit or a
// recovery field written meanwhile survives. A stored document that does not read is replaced
// by one holding this window alone.
Status WriteWindowState(ActivePlanService& plans, const std::string& slotId, const TimeSlotState& state);

// The session id of a window's own trace rows: "<plan id>_window_<window id>".
std::string WindowSessionID(const std::string& planId, const std::string& slotId);

// The "WINDOW_START" row of a window's first handling in the day.
db::ExecutionTrace WindowStartRow(const db::ActivePlan& plan, const db::TemplateSlot& slot, db::Time now);

// The "TRIGGER_FIRE" row of a trigger run; `flowNames` in the order of `flowIds` ("(deleted)" for a
// flow that is gone). `firedAt` is the operating system's time.
db::ExecutionTrace TriggerFireRow(const db::ActivePlan& plan, const db::TemplateSlot& slot,
                                  const db::TemplateTrigger& trigger, const std::vector<std::string>& flowIds,
                                  const std::vector<std::string>& flowNames, bool isBreak, db::Time now,
                                  db::Time firedAt);

}  // namespace vm::scheduling
