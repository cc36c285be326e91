/*
 * Stores and reads flow runs as rows of "sessions". The statements that start and end a run work
 * on a caller's connection and let exceptions through; their pool counterparts run the same code
 * inside `Try`, which turns a thrown failure into the returned error. Reading goes through one
 * field table, which ties each member to its JSON key and column and also produces the JSON form.
 */
#include "db/session_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/field_table.h"
#include "db/prepared.h"
#include "db/record_helpers.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// An unset optional becomes SQL NULL, while a set but empty string is stored as empty text, so the
// two stay distinct in the table.
void BindOptional(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v)
    q.bind(index, *v);
  else
    q.bind(index);  // NULL
}

// The run's length is no column: left out of the JSON form while unset.
CustomField<Session> DurationField() {
  return {
      [](const Session& s) -> json::Value {
        // The null given for an unset duration is what `Omit::kNull` in the field table acts on to
        // drop the key.
        return s.DurationSeconds ? json::Value(*s.DurationSeconds) : json::Value();
      },
      [](Session& s, const json::Value& v, std::string_view record) -> Status {
        // An explicit null clears a duration set earlier instead of leaving the old value.
        if (v.is_null()) {
          s.DurationSeconds.reset();
          return Status::Ok();
        }
        // Whole numbers pass too: 90 is kept as 90.0, but the text "90" is a mismatch.
        if (!v.is_number()) return json::MismatchError(v, record, "durationSeconds", "float64");
        s.DurationSeconds = v.get<double>();
        return Status::Ok();
      },
  };
}

}  // namespace

void InsertSession(SQLite::Database& c, const Session& s, std::chrono::seconds offset) {
  Prepared qKept(c,
                 "INSERT INTO sessions (id, parent_session_id, program_id, window_id, trigger_id, type, status, "
                 "start_time, end_time, meta_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  SQLite::Statement& q = *qKept;
  // The bind positions follow the column list of the INSERT, so a column added in the middle
  // shifts every number after it.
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

// The row is matched by id alone, whatever its status: ending a session again replaces its end
// time and still answers true. False means that no row has this id.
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

// Nothing tells a crashed run from a live one here, so this must run before new sessions start. A
// second call finds no running rows and answers 0.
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
    // The inner IS NOT NULL is essential: with trace ids ('a', NULL), the test 'b' NOT IN (...)
    // yields NULL rather than true, and no orphan would be deleted. The parentheses keep the OR
    // from reaching sessions that still have traces.
    SQLite::Statement q(c,
                        "DELETE FROM sessions WHERE id NOT IN (SELECT DISTINCT session_id FROM execution_traces "
                        "WHERE session_id IS NOT NULL) AND (type IN (?, ?) OR trigger_id = ?)");
    q.bind(1, std::string("FLOW"));
    q.bind(2, std::string("TEST"));
    q.bind(3, std::string("manual_intervention"));
    return q.exec();
  });
}

// Built once, on the first call, and shared afterwards. The empty column name marks a field that
// exists only in JSON.
const FieldTable<Session>& Session::Table() {
  using S = Session;
  static const FieldTable<S> t("Session", "sessions",
                               {
                                   {"id", "id", &S::ID},
                                   {"parentSessionId", "parent_session_id", &S::ParentSessionID},
                                   {"programId", "program_id", &S::ProgramID},
                                   {"windowId", "window_id", &S::WindowID},
                                   {"triggerId", "trigger_id", &S::TriggerID},
                                   {"type", "type", &S::Type},
                                   {"status", "status", &S::Status},
                                   {"startTime", "start_time", &S::StartTime},
                                   {"endTime", "end_time", &S::EndTime},
                                   {"metaJson", "meta_json", &S::MetaJSON},
                                   {"durationSeconds", "", DurationField(), Omit::kNull},
                               });
  return t;
}

// The table's columns, spelled out for the history's statements.
const char* const kSessionColumns =
    "id, parent_session_id, program_id, window_id, trigger_id, type, status, start_time, end_time, meta_json";

// The query must select its columns in the order of `kSessionColumns`; a new column has to be
// added there and in `Table()` at the same position.
Session ReadSessionRow(const SQLite::Statement& q) {
  Session s;
  (void)Session::Table().Read(q, s);  // no field of a session fails its read
  return s;
}

Result<Session> GetSession(Database& db, const std::string& id) {
  // The lambda answers a Result itself, so a missing row comes back as an ordinary error without
  // an exception.
  return db.Try([&](SQLite::Database& c) -> Result<Session> {
    SQLite::Statement q(c, Session::Table().SelectSql() + " WHERE id = ?");
    q.bind(1, id);
    return Session::Table().ReadOne(q);
  });
}

json::Value Session::ToJson() const { return Table().ToJson(*this); }

}  // namespace vm::db
