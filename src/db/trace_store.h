#pragma once
// Writing rows of "execution_traces" (the table itself is db/execution_traces.h): the run events
// the flow history records and the scheduler's window-start and trigger-fire rows.
//
// Only the ten stored columns are written; the generated ones follow from data_json. Times are
// written with the given offset (the grower's configured zone at that instant), like the sessions.
//
// TraceWriter uses the connection's kept statements (db/prepared.h), for many rows in one
// transaction:
//
//   db.Transaction([&](SQLite::Database& c) {
//     TraceWriter w(c);
//     for (const ExecutionTrace& t : rows) w.Insert(t, offset);
//   });
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "db/prepared.h"
#include "db/time_text.h"

namespace SQLite {
class Database;
}

namespace vm::db {

class Database;

// The stored columns of one row; `ID` is the database's (0 before the insert).
struct ExecutionTrace {
  int64_t ID = 0;
  std::string SessionID;
  std::string FlowID;
  Time Timestamp{};
  std::string EventType;
  std::string NodeID;
  std::string NodeLabel;
  std::string Handle;
  std::string Message;
  std::string DataJSON;  // a JSON object's text; empty is stored as NULL
};

// The newest block-end row of one block in one run, as far as replacing it needs.
struct BlockEndRow {
  int64_t ID = 0;
  std::string DataJSON;
};

class TraceWriter {
 public:
  // The connection must outlive the writer. Throws SQLite::Exception (here and below).
  explicit TraceWriter(SQLite::Database& c);

  // Inserts the row and answers its id.
  int64_t Insert(const ExecutionTrace& row, std::chrono::seconds offset);
  // The row with the highest id of this session and node whose event type is "BLOCK_END".
  std::optional<BlockEndRow> NewestBlockEnd(const std::string& sessionId, const std::string& nodeId);
  // Overwrites the row's data and time, and its message when `message` is not empty; the other
  // columns keep their values. Answers whether the row still existed.
  bool ReplaceBlockEnd(int64_t id, const std::string& dataJson, Time at, std::chrono::seconds offset,
                       const std::string& message);

 private:
  SQLite::Database& c_;
  Prepared insert_;
  Prepared newest_;
  std::optional<Prepared> replace_;         // taken on first use
  std::optional<Prepared> replaceMessage_;  // the same, also setting the message
};

// One row through the pool; answers its id.
Result<int64_t> InsertTrace(Database& db, const ExecutionTrace& row, std::chrono::seconds offset);

}  // namespace vm::db
