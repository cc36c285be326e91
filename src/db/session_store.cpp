#include "db/session_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/prepared.h"
#include "db/record_helpers.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

void BindOptional(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v)
    q.bind(index, *v);
  else
    q.bind(index);  // NULL
}

std::optional<std::string> ReadOptional(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

}  // namespace

void InsertSession(SQLite::Database& c, const Session& s, std::chrono::seconds offset) {
  Prepared qKept(c,
                 "INSERT INTO sessions (id, parent_session_id, program_id, window_id, trigger_id, type, status, "
                 "start_time, end_time, meta_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  SQLite::Statement& q = *qKept;
  q.bind(1, s.ID);
  BindOptional(q, 2, s.ParentSessionID);
  BindOptional(q, 3, s.ProgramID);
  BindOptional(q, 4, s.WindowID);
  BindOptional(q, 5, s.TriggerID);
  q.bind(6, s.Type);
  q.bind(7, s.Status);
  q.bind(8, FormatDbTimeAt(s.StartTime, offset));
  if (s.EndTime)
    q.bind(9, FormatDbTimeAt(*s.EndTime, offset));
  else
    q.bind(9);
  q.bind(10, s.MetaJSON);
  q.exec();
}

bool EndSession(SQLite::Database& c, const std::string& id, Time end, std::chrono::seconds offset) {
  Prepared qKept(c, "UPDATE sessions SET status = ?, end_time = ? WHERE id = ?");
  SQLite::Statement& q = *qKept;
  q.bind(1, std::string(kSessionCompleted));
  q.bind(2, FormatDbTimeAt(end, offset));
  q.bind(3, id);
  return q.exec() > 0;
}

Status CreateSession(Database& db, const Session& s, std::chrono::seconds offset) {
  return db.Try([&](SQLite::Database& c) { InsertSession(c, s, offset); });
}

Result<bool> CompleteSession(Database& db, const std::string& id, Time end, std::chrono::seconds offset) {
  return db.Try([&](SQLite::Database& c) { return EndSession(c, id, end, offset); });
}

Result<int64_t> AbortRunningSessions(Database& db, Time end) {
  return db.Try([&](SQLite::Database& c) -> int64_t {
    SQLite::Statement q(c, "UPDATE sessions SET status = ?, end_time = ? WHERE status = ?");
    q.bind(1, std::string(kSessionAborted));
    BindTime(q, 2, end);
    q.bind(3, std::string(kSessionRunning));
    return q.exec();
  });
}

Result<int64_t> DeleteOrphanSessions(Database& db) {
  return db.Try([&](SQLite::Database& c) -> int64_t {
    SQLite::Statement q(c,
                        "DELETE FROM sessions WHERE id NOT IN (SELECT DISTINCT session_id FROM execution_traces "
                        "WHERE session_id IS NOT NULL) AND (type IN (?, ?) OR trigger_id = ?)");
    q.bind(1, std::string("FLOW"));
    q.bind(2, std::string("TEST"));
    q.bind(3, std::string("manual_intervention"));
    return q.exec();
  });
}

const char* const kSessionColumns =
    "id, parent_session_id, program_id, window_id, trigger_id, type, status, start_time, end_time, meta_json";

Session ReadSessionRow(const SQLite::Statement& q) {
  Session s;
  s.ID = q.getColumn(0).getString();
  s.ParentSessionID = ReadOptional(q.getColumn(1));
  s.ProgramID = ReadOptional(q.getColumn(2));
  s.WindowID = ReadOptional(q.getColumn(3));
  s.TriggerID = ReadOptional(q.getColumn(4));
  s.Type = ReadText(q.getColumn(5));
  s.Status = ReadText(q.getColumn(6));
  s.StartTime = ReadTime(q.getColumn(7));
  if (!q.getColumn(8).isNull()) s.EndTime = ReadTime(q.getColumn(8));
  s.MetaJSON = ReadText(q.getColumn(9));
  return s;
}

Result<Session> GetSession(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<Session> {
    SQLite::Statement q(c, std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE id = ?");
    q.bind(1, id);
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    return ReadSessionRow(q);
  });
}

json::Value Session::ToJson() const {
  auto optional = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["parentSessionId"] = optional(ParentSessionID);
  v["programId"] = optional(ProgramID);
  v["windowId"] = optional(WindowID);
  v["triggerId"] = optional(TriggerID);
  v["type"] = Type;
  v["status"] = Status;
  v["startTime"] = FormatJsonTime(StartTime);
  v["endTime"] = EndTime ? json::Value(FormatJsonTime(*EndTime)) : json::Value();
  v["metaJson"] = MetaJSON;
  if (DurationSeconds) v["durationSeconds"] = *DurationSeconds;
  return v;
}

}  // namespace vm::db
