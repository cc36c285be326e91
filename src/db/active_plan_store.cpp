#include "db/active_plan_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/prepared.h"
#include "db/record_helpers.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

void BindOptionalText(SQLite::Statement& q, int i, const std::optional<std::string>& v) {
  if (v) {
    q.bind(i, *v);
  } else {
    q.bind(i);
  }
}

void BindOptionalTime(SQLite::Statement& q, int i, const std::optional<Time>& t) {
  if (t) {
    BindTime(q, i, *t);
  } else {
    q.bind(i);
  }
}

// Binds every column but the id, from `first` on, source_template_id to stopped_at in the order both
// statements list them; answers the next index.
int BindPlanBody(SQLite::Statement& q, int first, const ActivePlan& p, Time createdAt) {
  int i = first;
  q.bind(i++, p.SourceTemplateID);
  q.bind(i++, p.Name);
  q.bind(i++, p.Status);
  BindOptionalText(q, i++, p.LastError);
  q.bind(i++, p.DefinitionSnapshot);
  q.bind(i++, p.RuntimeState);
  q.bind(i++, p.VariableValues);
  q.bind(i++, p.HasConfigurationGap ? 1 : 0);
  q.bind(i++, static_cast<int64_t>(p.MissingVariablesCount));
  BindTime(q, i++, createdAt);
  BindOptionalTime(q, i++, p.StartedAt);
  BindOptionalTime(q, i++, p.PausedAt);
  BindOptionalTime(q, i++, p.StoppedAt);
  return i;
}

std::optional<Time> ReadOptionalTime(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return ReadTime(c);
}

}  // namespace

json::Value ActivePlan::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["sourceTemplateId"] = SourceTemplateID;
  v["name"] = Name;
  v["status"] = Status;
  if (LastError) v["lastError"] = *LastError;
  v["definitionSnapshot"] = DefinitionSnapshot;
  v["runtimeState"] = RuntimeState;
  v["variableValues"] = VariableValues;
  v["hasConfigurationGap"] = HasConfigurationGap;
  v["missingVariablesCount"] = MissingVariablesCount;
  v["createdAt"] = FormatJsonTime(CreatedAt);
  if (StartedAt) v["startedAt"] = FormatJsonTime(*StartedAt);
  if (PausedAt) v["pausedAt"] = FormatJsonTime(*PausedAt);
  if (StoppedAt) v["stoppedAt"] = FormatJsonTime(*StoppedAt);
  return v;
}

Result<bool> RunningPlanExists(Database& db) {
  return db.Try([](SQLite::Database& c) {
    Prepared qKept(c, "SELECT EXISTS (SELECT 1 FROM active_plans WHERE status = ?)");
    SQLite::Statement& q = *qKept;
    q.bind(1, plan_status::kRunning);
    q.executeStep();
    return q.getColumn(0).getInt64() != 0;
  });
}

namespace {

// The first row, its snapshot read or left empty.
Result<ActivePlan> ReadFirstActivePlan(Database& db, bool snapshot) {
  return db.Try([&](SQLite::Database& c) -> Result<ActivePlan> {
    Prepared kept(c, std::string("SELECT id, source_template_id, name, status, last_error, ") +
                         (snapshot ? "definition_snapshot" : "NULL") +
                         ", runtime_state, variable_values, has_configuration_gap, missing_variables_count, "
                         "created_at, started_at, paused_at, stopped_at FROM active_plans ORDER BY id LIMIT 1");
    SQLite::Statement& q = *kept;
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    ActivePlan p;
    p.ID = ReadText(q.getColumn(0));
    p.SourceTemplateID = ReadText(q.getColumn(1));
    p.Name = ReadText(q.getColumn(2));
    p.Status = ReadText(q.getColumn(3));
    if (!q.getColumn(4).isNull()) p.LastError = q.getColumn(4).getString();
    p.DefinitionSnapshot = ReadText(q.getColumn(5));
    p.RuntimeState = ReadText(q.getColumn(6));
    p.VariableValues = ReadText(q.getColumn(7));
    p.HasConfigurationGap = ReadBool(q.getColumn(8));
    p.MissingVariablesCount = q.getColumn(9).getInt64();
    p.CreatedAt = ReadTime(q.getColumn(10));
    p.StartedAt = ReadOptionalTime(q.getColumn(11));
    p.PausedAt = ReadOptionalTime(q.getColumn(12));
    p.StoppedAt = ReadOptionalTime(q.getColumn(13));
    return p;
  });
}

}  // namespace

Result<ActivePlan> FirstActivePlan(Database& db) { return ReadFirstActivePlan(db, true); }

Result<ActivePlan> FirstActivePlanWithoutSnapshot(Database& db) { return ReadFirstActivePlan(db, false); }

Status InsertActivePlan(Database& db, const ActivePlan& p) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "INSERT INTO active_plans (id, source_template_id, name, status, last_error, "
                        "definition_snapshot, runtime_state, variable_values, has_configuration_gap, "
                        "missing_variables_count, created_at, started_at, paused_at, stopped_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, p.ID);
    BindPlanBody(q, 2, p, IsZeroTime(p.CreatedAt) ? Now() : p.CreatedAt);
    q.exec();
  });
}

Status SaveActivePlan(Database& db, const ActivePlan& p) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "UPDATE active_plans SET source_template_id = ?, name = ?, status = ?, last_error = ?, "
                        "definition_snapshot = ?, runtime_state = ?, variable_values = ?, has_configuration_gap = ?, "
                        "missing_variables_count = ?, created_at = ?, started_at = ?, paused_at = ?, stopped_at = ? "
                        "WHERE id = ?");
    const int next = BindPlanBody(q, 1, p, p.CreatedAt);
    q.bind(next, p.ID);
    q.exec();
  });
}

Result<PlanRuntimeState> FirstActivePlanRuntimeState(Database& db) {
  return db.Try([](SQLite::Database& c) -> Result<PlanRuntimeState> {
    Prepared qKept(c, "SELECT id, runtime_state FROM active_plans ORDER BY id LIMIT 1");
    SQLite::Statement& q = *qKept;
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    return PlanRuntimeState{ReadText(q.getColumn(0)), ReadText(q.getColumn(1))};
  });
}

namespace {

// A synced commit for the life of the object; the level is the connection's own and goes back to
// normal before the connection returns to the pool, whatever the statement does.
class SyncLevel {
 public:
  SyncLevel(SQLite::Database& c, bool on) : c_(c), on_(on) {
    if (on_) c_.exec("PRAGMA synchronous = FULL");
  }
  ~SyncLevel() {
    if (!on_) return;
    try {
      c_.exec("PRAGMA synchronous = NORMAL");
    } catch (const SQLite::Exception&) {
    }
  }
  SyncLevel(const SyncLevel&) = delete;
  SyncLevel& operator=(const SyncLevel&) = delete;

 private:
  SQLite::Database& c_;
  bool on_;
};

}  // namespace

Status SaveActivePlanRuntimeState(Database& db, const std::string& id, const std::string& runtimeState, bool synced) {
  return db.Try([&](SQLite::Database& c) {
    SyncLevel level(c, synced);
    Prepared qKept(c, "UPDATE active_plans SET runtime_state = ? WHERE id = ?");
    SQLite::Statement& q = *qKept;
    q.bind(1, runtimeState);
    q.bind(2, id);
    q.exec();
  });
}

Result<bool> SetFirstActivePlanWindowState(Database& db, const std::string& slotId, const std::string& stateJson,
                                           bool synced) {
  // The id becomes a quoted label of the path; one that would end the label early is left to the
  // whole-document write.
  if (slotId.find_first_of("\"\\") != std::string::npos) return false;
  return db.Try([&](SQLite::Database& c) -> Result<bool> {
    SyncLevel level(c, synced);
    SQLite::Statement q(c,
                        "UPDATE active_plans SET runtime_state = json_set(runtime_state, ?, json(?)) "
                        "WHERE id = (SELECT id FROM active_plans ORDER BY id LIMIT 1) "
                        "AND json_valid(runtime_state) AND json_type(runtime_state) = 'object' "
                        "AND coalesce(json_type(runtime_state, '$.windowStates'), 'object') = 'object'");
    q.bind(1, "$.windowStates.\"" + slotId + "\"");
    q.bind(2, stateJson);
    return q.exec() == 1;
  });
}

Status DeleteActivePlan(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM active_plans WHERE id = ?");
    q.bind(1, id);
    q.exec();
  });
}

Status InsertProgramRunHistory(Database& db, const ProgramRunHistory& h) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "INSERT INTO program_run_histories (id, template_id, template_name, status, started_at, "
                        "ended_at, run_duration_seconds, crash_reason_json, snapshot_json, created_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, h.ID);
    q.bind(2, h.TemplateID);
    q.bind(3, h.TemplateName);
    q.bind(4, h.Status);
    BindOptionalTime(q, 5, h.StartedAt);
    BindOptionalTime(q, 6, h.EndedAt);
    q.bind(7, static_cast<int64_t>(h.RunDurationSeconds));
    q.bind(8, h.CrashReasonJSON);
    q.bind(9, h.SnapshotJSON);
    BindTime(q, 10, IsZeroTime(h.CreatedAt) ? Now() : h.CreatedAt);
    q.exec();
  });
}

Result<ProgramRunHistory> FindProgramRunHistory(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<ProgramRunHistory> {
    SQLite::Statement q(c,
                        "SELECT id, template_id, template_name, status, started_at, ended_at, run_duration_seconds, "
                        "crash_reason_json, snapshot_json, created_at FROM program_run_histories WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    ProgramRunHistory h;
    h.ID = ReadText(q.getColumn(0));
    h.TemplateID = ReadText(q.getColumn(1));
    h.TemplateName = ReadText(q.getColumn(2));
    h.Status = ReadText(q.getColumn(3));
    h.StartedAt = ReadOptionalTime(q.getColumn(4));
    h.EndedAt = ReadOptionalTime(q.getColumn(5));
    h.RunDurationSeconds = q.getColumn(6).getInt64();
    h.CrashReasonJSON = ReadText(q.getColumn(7));
    h.SnapshotJSON = ReadText(q.getColumn(8));
    h.CreatedAt = ReadTime(q.getColumn(9));
    return h;
  });
}

}  // namespace vm::db
