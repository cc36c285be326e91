#pragma once
// The table "sessions": one row per flow run, created when the run starts and ended when it ends
// (or aborted by the scheduler's crash recovery).
//
// The recorder's times are the grower's: they are written with the offset of the configured zone
// at that instant, so that text order is time order within that zone. The functions taking a
// connection run on the caller's connection (inside its transaction, when it has one) and throw
// SQLite::Exception; those taking the pool answer a Status or Result.
//
//   Session s{.ID = sessionId, .StartTime = local.instant};
//   InsertSession(conn, s, local.Offset());
//   EndSession(conn, sessionId, later.instant, later.Offset());
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace vm::db {

class Database;
template <class R>
class FieldTable;

inline constexpr const char* kSessionRunning = "RUNNING";
inline constexpr const char* kSessionCompleted = "COMPLETED";
inline constexpr const char* kSessionAborted = "ABORTED";

struct Session {
  std::string ID;
  std::optional<std::string> ParentSessionID;  // null unless the start named one
  std::optional<std::string> ProgramID;
  std::optional<std::string> WindowID;
  std::optional<std::string> TriggerID;
  std::string Type = "FLOW";
  std::string Status = kSessionRunning;
  Time StartTime{};
  std::optional<Time> EndTime;  // null while running
  std::string MetaJSON;         // a JSON object's text, or empty
  // Not a column: the run's length as the history list computes it; left out of JSON when unset.
  std::optional<double> DurationSeconds;

  static const FieldTable<Session>& Table();
  // Keys in field order: "id", "parentSessionId", "programId", "windowId", "triggerId" (each
  // null when absent), "type", "status", "startTime", "endTime" (null while running),
  // "metaJson", and "durationSeconds" only when set. "children" is never loaded, so never shown.
  json::Value ToJson() const;
};

// Inserts the row; an id that exists already fails (a primary-key violation).
void InsertSession(SQLite::Database& c, const Session& s, std::chrono::seconds offset);
// Sets the session "COMPLETED" with the end time; answers whether a row matched.
bool EndSession(SQLite::Database& c, const std::string& id, Time end, std::chrono::seconds offset);

Status CreateSession(Database& db, const Session& s, std::chrono::seconds offset);
Result<bool> CompleteSession(Database& db, const std::string& id, Time end, std::chrono::seconds offset);

// Sets every "RUNNING" session "ABORTED" with `end` (written in the process's zone); answers how
// many rows changed.
Result<int64_t> AbortRunningSessions(Database& db, Time end);
// Deletes every session that no trace refers to any more and whose type is "FLOW" or "TEST" or
// whose trigger is "manual_intervention"; answers how many rows went.
Result<int64_t> DeleteOrphanSessions(Database& db);

// The columns in the order ReadSessionRow reads them, for the lists of the history.
extern const char* const kSessionColumns;
Session ReadSessionRow(const SQLite::Statement& q);

// One session by id; the layer's not-found error ("record not found") when there is none.
Result<Session> GetSession(Database& db, const std::string& id);

}  // namespace vm::db
