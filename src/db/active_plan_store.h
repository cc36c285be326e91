#pragma once
// The row of "active_plans": the one program the system runs at a time, a frozen copy of the
// template it was loaded from together with the scheduler's state of its windows and the values
// the grower gave the flows' variables. Every operation reads it afresh; a write of the whole
// record writes every column, and of two overlapping writes the later one wins.
//
// The window states of the runtime state are kept one row per window ("active_plan_windows"),
// so that a tick reads and writes only the window it handles: the runtime state column then holds
// the rest of the document with an empty "windowStates". The reads of the whole record put the
// document back together, and the writes of a whole document split it again, so callers see one
// document. A document whose "windowStates" is not an object is kept whole in the column, as a
// row from before the split is until its first window write.
//
// The snapshot generation tells a reader whether the definition snapshot changed without reading
// it: every write that changes the snapshot changes the number, so a decoded snapshot may be kept
// for as long as the plan's id and generation stay the same.
//
//   auto running = RunningPlanExists(db);   // manual runs are refused while this is true
//   if (!running) ...                       // the database failed
//
// The three JSON documents (definition snapshot, runtime state, variable values) are kept and
// answered as text: their JSON form shows them as strings that hold JSON.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace vm::db {

class Database;

namespace plan_status {
inline constexpr const char* kLoaded = "loaded";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kStopped = "stopped";
}  // namespace plan_status

struct ActivePlan {
  std::string ID;                        // UUID made when the plan is loaded
  std::string SourceTemplateID;          // the template that was loaded
  std::string Name;                      // the template's name at load time
  std::string Status;                    // plan_status; stored as given
  std::optional<std::string> LastError;  // JSON text of the error of the last failed stop or start audit
  std::string DefinitionSnapshot;        // JSON text of the template as loaded
  std::string RuntimeState;              // JSON text of the windows' runtime state; "{}" when loaded
  std::string VariableValues;            // JSON text: variable context id -> values; "{}" when none
  bool HasConfigurationGap = false;      // a variable context that needs values has none
  int64_t MissingVariablesCount = 0;     // how many such contexts lack an entry
  Time CreatedAt = kZeroTime;
  std::optional<Time> StartedAt;
  std::optional<Time> PausedAt;
  std::optional<Time> StoppedAt;
  // Read, never written from the record: set by the store on every write that changes the snapshot.
  int64_t SnapshotGeneration = 0;
  // Set by FirstActivePlanForTick only: RuntimeState lacks the window states, which are in the
  // window rows (ForEachActivePlanWindowState, FindActivePlanWindowState).
  bool WindowStatesLeftOut = false;

  static constexpr std::string_view TableName() { return "active_plans"; }

  // Keys in field order: "id", "sourceTemplateId", "name", "status", "lastError",
  // "definitionSnapshot", "runtimeState", "variableValues", "hasConfigurationGap",
  // "missingVariablesCount", "createdAt", "startedAt", "pausedAt", "stoppedAt". "lastError" and
  // the three optional times are left out while null; the JSON documents are strings.
  json::Value ToJson() const;
};

// Whether a row whose status is exactly "running" exists; a paused, stopped, loaded or absent plan
// answers false. Errors are the database's.
Result<bool> RunningPlanExists(Database& db);

// The first row in primary-key order; Error "record not found" when the table is empty.
Result<ActivePlan> FirstActivePlan(Database& db);

// The record for a tick of the scheduler: no definition snapshot (SnapshotGeneration tells whether
// one kept from an earlier read is still the row's), and the runtime state column as stored, which
// lacks the window states when WindowStatesLeftOut is set. Error "record not found" without a row.
Result<ActivePlan> FirstActivePlanForTick(Database& db);
// The definition snapshot of the plan with this id and its generation; "record not found" without
// a row.
struct PlanSnapshot {
  std::string Text;
  int64_t Generation = 0;
};
Result<PlanSnapshot> FindActivePlanSnapshot(Database& db, const std::string& id);
// The highest revision among the plan's window rows (0 without rows) and how many there are.
// Every window write takes a revision above all earlier ones, and a document written whole gives
// all its rows one such revision; rows are removed only by a write of the whole document (or of
// the plan). So a reader that knew the mark sees every change after it in the rows of a higher
// revision, and a read that returns every row is a whole new set.
struct WindowRowsMark {
  int64_t Revision = 0;
  int64_t Count = 0;
  bool operator==(const WindowRowsMark&) const = default;
};
Result<WindowRowsMark> ActivePlanWindowsMark(Database& db, const std::string& planId);
// Calls `each(windowId, stateJson)` for every window row of the plan whose revision is above
// `afterRevision` (every row by default), in window id order.
Status ForEachActivePlanWindowState(Database& db, const std::string& planId,
                                    const std::function<void(std::string_view, std::string_view)>& each,
                                    int64_t afterRevision = -1);
// One window row's state text; none when the window has no row.
Result<std::optional<std::string>> FindActivePlanWindowState(Database& db, const std::string& planId,
                                                             const std::string& windowId);

// Inserts the whole record, times and texts as given (a zero CreatedAt is stamped with now).
Status InsertActivePlan(Database& db, const ActivePlan& p);

// Writes every column of the record to the row with its id.
Status SaveActivePlan(Database& db, const ActivePlan& p);

// The id and the runtime state of the plan FirstActivePlan answers, without the rest of the row:
// the window writes of every tick touch only this column, while the snapshot beside it may be
// megabytes.
struct PlanRuntimeState {
  std::string ID;
  std::string RuntimeState;
};
Result<PlanRuntimeState> FirstActivePlanRuntimeState(Database& db);
// `synced`: the commit reaches the disk before this returns, so that a power cut right after it
// cannot undo it (the pool's connections otherwise commit without a sync of the log). For the
// writes that mark a run as started: crash recovery must find them after any end of the process.
Status SaveActivePlanRuntimeState(Database& db, const std::string& id, const std::string& runtimeState,
                                  bool synced = false);
// Replaces one window's state (`stateJson`, a JSON object) of the first plan, writing its window
// row alone: the scheduler's window writes. A row from before the split has its document split
// first. Answers false, writing nothing, when there is no plan or the stored document is not a
// JSON object with an object (or no) "windowStates"; the caller then edits the document as a
// whole. `synced` as SaveActivePlanRuntimeState takes it.
Result<bool> SetFirstActivePlanWindowState(Database& db, const std::string& slotId, const std::string& stateJson,
                                           bool synced = false);
// Removes the row with this id and its window rows; an unknown id is no error.
Status DeleteActivePlan(Database& db, const std::string& id);

// One row of "program_run_histories": the summary of an unloaded plan's run.
struct ProgramRunHistory {
  std::string ID;  // the plan's id
  std::string TemplateID;
  std::string TemplateName;
  std::string Status;  // "CRASHED" or "STOPPED"
  std::optional<Time> StartedAt;
  std::optional<Time> EndedAt;
  int64_t RunDurationSeconds = 0;
  std::string CrashReasonJSON;
  std::string SnapshotJSON;
  Time CreatedAt = kZeroTime;

  static constexpr std::string_view TableName() { return "program_run_histories"; }
};

Status InsertProgramRunHistory(Database& db, const ProgramRunHistory& h);
// The row with this id; "record not found" when there is none.
Result<ProgramRunHistory> FindProgramRunHistory(Database& db, const std::string& id);

}  // namespace vm::db
