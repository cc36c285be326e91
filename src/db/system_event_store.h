#pragma once
// The table "system_events": what happened to the installation outside the flow runs (plan
// lifecycle, device status and configuration, critical errors, start-up and shutdown, the remote
// link), one row per bus event, written by the system-event recorder. Times are the events' own,
// in the process's zone.
//
//   db.Transaction([&](SQLite::Database& c) { SystemEventWriter w(c); for (auto& e : rows) w.Insert(e); });
//   auto stop = NewestSystemEventOfType(db, "PROGRAM_STOP");   // Result<std::optional<SystemEvent>>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace SQLite {
class Database;
}

namespace vm::db {

class Database;

struct SystemEvent {
  int64_t ID = 0;
  Time Timestamp{};
  std::string Category;
  std::string EventType;
  std::string Severity = "INFO";
  std::string Source;
  std::string Message;
  std::string DataJSON;  // empty when the event had no data

  // Keys in field order: "id", "timestamp", "category", "eventType", "severity", "source",
  // "message", "dataJson".
  json::Value ToJson() const;
};

// Inserts rows over one connection with one prepared statement. Throws SQLite::Exception.
class SystemEventWriter {
 public:
  explicit SystemEventWriter(SQLite::Database& c);
  int64_t Insert(const SystemEvent& e);

 private:
  SQLite::Database& c_;
  SQLite::Statement insert_;
};

Result<int64_t> InsertSystemEvent(Database& db, const SystemEvent& e);

// The columns in the order ReadSystemEventRow reads them.
extern const char* const kSystemEventColumns;
SystemEvent ReadSystemEventRow(const SQLite::Statement& q);

// The rows whose data has "programID" equal to `programId`, oldest first.
Result<std::vector<SystemEvent>> ListSystemEventsOfProgram(Database& db, const std::string& programId);
// The newest row (by timestamp) of this event type; none when there is no such row.
Result<std::optional<SystemEvent>> NewestSystemEventOfType(Database& db, const std::string& eventType);

}  // namespace vm::db
