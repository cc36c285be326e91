#include "db/active_plan_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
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
    SQLite::Statement q(c, "SELECT EXISTS (SELECT 1 FROM active_plans WHERE status = ?)");
    q.bind(1, plan_status::kRunning);
    q.executeStep();
    return q.getColumn(0).getInt64() != 0;
  });
}

Result<ActivePlan> FirstActivePlan(Database& db) {
  return db.Try([](SQLite::Database& c) -> Result<ActivePlan> {
    SQLite::Statement q(c,
                        "SELECT id, source_template_id, name, status, last_error, definition_snapshot, "
                        "runtime_state, variable_values, has_configuration_gap, missing_variables_count, "
                        "created_at, started_at, paused_at, stopped_at FROM active_plans ORDER BY id LIMIT 1");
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

Status InsertActivePlan(Database& db, const ActivePlan& p) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "INSERT INTO active_plans (id, source_template_id, name, status, last_error, "
                        "definition_snapshot, runtime_state, variable_values, has_configuration_gap, "
                        "missing_variables_count, created_at, started_at, paused_at, stopped_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, p.ID);
    q.bind(2, p.SourceTemplateID);
    q.bind(3, p.Name);
    q.bind(4, p.Status);
    BindOptionalText(q, 5, p.LastError);
    q.bind(6, p.DefinitionSnapshot);
    q.bind(7, p.RuntimeState);
    q.bind(8, p.VariableValues);
    q.bind(9, p.HasConfigurationGap ? 1 : 0);
    q.bind(10, static_cast<int64_t>(p.MissingVariablesCount));
    BindTime(q, 11, IsZeroTime(p.CreatedAt) ? Now() : p.CreatedAt);
    BindOptionalTime(q, 12, p.StartedAt);
    BindOptionalTime(q, 13, p.PausedAt);
    BindOptionalTime(q, 14, p.StoppedAt);
    q.exec();
  });
}

}  // namespace vm::db
