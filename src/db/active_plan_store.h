#pragma once
// The row of "active_plans": the one program the system runs at a time, a frozen copy of the
// template it was loaded from together with the scheduler's state of its windows and the values
// the grower gave the flows' variables. Nobody caches the row: every operation reads it afresh and
// writes it back whole, and of two overlapping writes the later one wins.
//
//   auto running = RunningPlanExists(db);   // manual runs are refused while this is true
//   if (!running) ...                       // the database failed
//
// The three JSON documents (definition snapshot, runtime state, variable values) are kept and
// answered as text: their JSON form shows them as strings that hold JSON.
#include <cstdint>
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
// The same row with an empty DefinitionSnapshot: for the roads that run a window's flows and
// write its state, which never read the snapshot beside them (megabytes for a large plan).
Result<ActivePlan> FirstActivePlanWithoutSnapshot(Database& db);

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
// Replaces one window's state (`stateJson`, a JSON object) in the first plan's runtime state with
// one statement, without reading the row: the scheduler's window writes. Answers false, writing
// nothing, when there is no plan, the stored document is not a JSON object with an object (or no)
// "windowStates", or the window id cannot be written as a JSON path label; the caller then edits
// the document as a whole. `synced` as SaveActivePlanRuntimeState takes it.
Result<bool> SetFirstActivePlanWindowState(Database& db, const std::string& slotId, const std::string& stateJson,
                                           bool synced = false);
// Removes the row with this id; an unknown id is no error.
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
