#pragma once
// The JSON documents kept in the plan row's text columns: the runtime state the scheduler keeps
// for each time window (with the day's reset date and a crash report), and the helpers that name
// the variable contexts of a plan.
//
//   auto state = DecodeRuntimeState(plan.RuntimeState);   // fails when the text does not parse
//   state->WindowStates.emplace()["slot-1"].Status = "pending";
//   plan.RuntimeState = json::Dump(ToJson(*state));
//
// Every writer writes the whole document and keeps the members it does not change.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/template_store.h"
#include "db/time_text.h"

namespace vm::scheduling {

// One window's runtime state. Fields marked "kept out when empty" are left out of the JSON while
// empty; the others are always written (times as the zero time of year 1 when unset).
struct TimeSlotState {
  std::string Status;                                                 // "status"
  db::Time LastCheck = db::kZeroTime;                                 // "lastCheck"
  int64_t SkipCount = 0;                                              // "skipCount", kept out when 0
  std::map<std::string, int64_t> TriggerCounts;                       // "triggerCounts", kept out when empty
  bool BreakExecuted = false;                                         // "breakExecuted"
  bool FallbackExecuted = false;                                      // "fallbackExecuted"
  std::string ActiveTriggerID;                                        // "activeTriggerId", kept out when empty
  std::string CurrentFlowID;                                          // "currentFlowId", kept out when empty
  int64_t CurrentActionIndex = 0;                                     // "currentActionIndex"
  db::Time FlowStartTime = db::kZeroTime;                             // "flowStartTime"
  std::optional<std::vector<std::string>> TriggerQueue;               // "triggerQueue", null when never set
  bool StartEmitted = false;                                          // "startEmitted"
  std::map<std::string, db::Time> TriggerSkips;                       // "triggerSkips", kept out when empty
  std::map<std::string, db::Time> LastTriggeredTimes;                 // "lastTriggeredTimes", kept out when empty
  std::map<std::string, std::vector<std::string>> ExecutedGridSlots;  // "executedGridSlots", kept out when empty
  std::map<std::string, int64_t> ConsecutiveHits;                     // "consecutiveHits", kept out when empty
};

// Left after an unclean shutdown; settled by crash recovery.
struct CrashReport {
  db::Time DetectedAt = db::kZeroTime;
  std::string SlotID;
  std::string SlotName;
  std::string TriggerID;
  std::string TriggerName;
  std::string InterruptedFlowID;
  std::vector<std::string> PendingFlowIDs;
  std::string PreCrashStatus;
  bool Resolved = false;
  int64_t AutoResolveTimeout = 0;  // seconds
  std::string DefaultAction;
  // The devices the interrupted flow had already switched on: a resume would switch them again.
  std::vector<std::string> SwitchedDevices;  // "switchedDevices", always written
};

struct ActivePlanRuntimeState {
  // Window id -> state; written as null while the map was never made.
  std::optional<std::map<std::string, TimeSlotState>> WindowStates;
  std::string LastResetDate;             // "YYYY-MM-DD", kept out when empty
  std::optional<CrashReport> CrashInfo;  // kept out when absent
};

json::Value ToJson(const TimeSlotState& s);
json::Value ToJson(const CrashReport& r);
json::Value ToJson(const ActivePlanRuntimeState& s);

// Decoders of the stored documents. A text that is not JSON, a document that is not an object or a
// member of the wrong kind fails with the decoder's text; absent members stay empty.
Result<TimeSlotState> DecodeTimeSlotState(const json::Value& v);
Result<CrashReport> DecodeCrashReport(const json::Value& v);
Result<ActivePlanRuntimeState> DecodeRuntimeState(std::string_view text);
// One window's stored state text (a window row): JSON null reads as an empty state, as it does
// inside the whole document.
Result<TimeSlotState> DecodeTimeSlotStateText(std::string_view text);
// The plan's definition snapshot (the template as loaded). Fails with the JSON reader's text or
// the template decoder's; callers put their own words in front.
Result<db::Template> DecodeSnapshot(std::string_view text);

// A window state the plan has not seen yet: status "pending", everything else empty.
TimeSlotState PendingSlotState();

// The variable context of a flow among a trigger's actions, and of a window's fallback flow.
std::string TriggerContextID(std::string_view slotId, std::string_view triggerId, std::string_view flowId);
std::string FallbackContextID(std::string_view slotId, std::string_view flowId);

// "YYYY-MM-DD".
std::string FormatDate(int year, unsigned month, unsigned day);

}  // namespace vm::scheduling
