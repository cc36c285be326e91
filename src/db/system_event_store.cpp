/*
 * Stores system events in one table and reads them back through a fixed column list, so the order
 * in kSystemEventColumns and the column indexes in ReadSystemEventRow must change together. The
 * free functions run their SQL inside Database::Try and hand back a Result, while the writer works
 * directly on a connection and lets exceptions through. InsertSystemEvent joins the two by
 * building a writer for a single row.
 */
#include "db/system_event_store.h"

#include <SQLiteCpp/Database.h>

#include "db/database.h"
#include "db/sql_values.h"

namespace vm::db {
const char* const kSystemEventColumns = "id, timestamp, category, event_type, severity, source, message, data_json";

SystemEvent ReadSystemEventRow(const SQLite::Statement& q) {
  SystemEvent e;
  e.ID = q.getColumn(0).getInt64();
  e.Timestamp = ReadTime(q.getColumn(1));
  e.Category = ReadText(q.getColumn(2));
  e.EventType = ReadText(q.getColumn(3));
  e.Severity = ReadText(q.getColumn(4));
  e.Source = ReadText(q.getColumn(5));
  e.Message = ReadText(q.getColumn(6));
  e.DataJSON = ReadText(q.getColumn(7));
  return e;
}

SystemEventWriter::SystemEventWriter(SQLite::Database& c)
    : c_(c),
      insert_(c,
              "INSERT INTO system_events (timestamp, category, event_type, severity, source, message, data_json) "
              "VALUES (?, ?, ?, ?, ?, ?, ?)") {}

int64_t SystemEventWriter::Insert(const SystemEvent& e) {
  // The statement is reused between calls, and SQLite refuses new bindings on one that has been
  // stepped and not reset.
  insert_.reset();
  BindTime(insert_, 1, e.Timestamp);
  insert_.bind(2, e.Category);
  insert_.bind(3, e.EventType);
  insert_.bind(4, e.Severity);
  insert_.bind(5, e.Source);
  insert_.bind(6, e.Message);
  insert_.bind(7, e.DataJSON);
  insert_.exec();
  // The rowid belongs to the connection's latest insert, so it is read before anything else can
  // insert there.
  return c_.getLastInsertRowid();
}

Result<int64_t> InsertSystemEvent(Database& db, const SystemEvent& e) {
  return db.Try([&](SQLite::Database& c) {
    SystemEventWriter w(c);
    return w.Insert(e);
  });
}

Result<std::vector<SystemEvent>> ListSystemEventsOfProgram(Database& db, const std::string& programId) {
  return db.Try([&](SQLite::Database& c) {
    // json_extract raises an error on malformed text, so the CASE tests validity first. Invalid
    // data yields NULL, which equals nothing, and the row drops out.
    SQLite::Statement q(c, std::string("SELECT ") + kSystemEventColumns +
                               " FROM system_events WHERE CASE WHEN json_valid(data_json) THEN "
                               "json_extract(data_json, '$.programID') END = ? "
                               "ORDER BY timestamp ASC, id ASC");
    q.bind(1, programId);
    std::vector<SystemEvent> rows;
    while (q.executeStep()) rows.push_back(ReadSystemEventRow(q));
    return rows;
  });
}

Result<std::optional<SystemEvent>> NewestSystemEventOfType(Database& db, const std::string& eventType) {
  return db.Try([&](SQLite::Database& c) -> std::optional<SystemEvent> {
    // The id breaks ties: of rows 7 and 9 with equal timestamps, 9 is returned.
    SQLite::Statement q(c, std::string("SELECT ") + kSystemEventColumns +
                               " FROM system_events WHERE event_type = ? ORDER BY timestamp DESC, id DESC LIMIT 1");
    q.bind(1, eventType);
    if (!q.executeStep()) return std::nullopt;
    return ReadSystemEventRow(q);
  });
}

json::Value SystemEvent::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["timestamp"] = FormatJsonTime(Timestamp);
  v["category"] = Category;
  v["eventType"] = EventType;
  v["severity"] = Severity;
  v["source"] = Source;
  v["message"] = Message;
  v["dataJson"] = DataJSON;
  return v;
}

}  // namespace vm::db
