/*
 * Stores trace rows through statements kept on the connection, with InsertTrace as the one-row
 * wrapper. A TraceWriter reuses its statements from call to call, so each method resets its
 * statement before binding: SQLite refuses new bindings on one that is still in the middle of a
 * run.
 */
#include "db/trace_store.h"

#include <SQLiteCpp/Database.h>

#include "db/database.h"

namespace vm::db {
namespace {

// The bind without a value sets NULL, which also clears what an earlier row left in this
// parameter.
void BindTextOrNull(SQLite::Statement& q, int index, const std::string& v) {
  if (v.empty())
    q.bind(index);
  else
    q.bind(index, v);
}

}  // namespace

TraceWriter::TraceWriter(SQLite::Database& c)
    : c_(c),
      insert_(c,
              "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, node_id, node_label, handle, "
              "message, data_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      newest_(c,
              "SELECT id, data_json FROM execution_traces WHERE session_id = ? AND event_type = 'BLOCK_END' AND "
              "node_id = ? ORDER BY id DESC LIMIT 1") {}

int64_t TraceWriter::Insert(const ExecutionTrace& row, std::chrono::seconds offset) {
  SQLite::Statement& q = *insert_;
  q.reset();
  q.bind(1, row.SessionID);
  q.bind(2, row.FlowID);
  q.bind(3, FormatDbTimeAt(row.Timestamp, offset));
  q.bind(4, row.EventType);
  q.bind(5, row.NodeID);
  q.bind(6, row.NodeLabel);
  q.bind(7, row.Handle);
  q.bind(8, row.Message);
  BindTextOrNull(q, 9, row.DataJSON);
  q.exec();
  return c_.getLastInsertRowid();
}

std::optional<BlockEndRow> TraceWriter::NewestBlockEnd(const std::string& sessionId, const std::string& nodeId) {
  SQLite::Statement& q = *newest_;
  q.reset();
  q.bind(1, sessionId);
  q.bind(2, nodeId);
  if (!q.executeStep()) return std::nullopt;
  BlockEndRow r;
  r.ID = q.getColumn(0).getInt64();
  const SQLite::Column data = q.getColumn(1);
  if (!data.isNull()) r.DataJSON = data.getString();
  // The row's values are already copied into `r`; the reset ends the open read, which would
  // otherwise last until the next call.
  q.reset();
  return r;
}

bool TraceWriter::ReplaceBlockEnd(int64_t id, const std::string& dataJson, Time at, std::chrono::seconds offset,
                                  const std::string& message) {
  SQLite::Statement* q = nullptr;
  if (message.empty()) {
    if (!replace_) replace_.emplace(c_, "UPDATE execution_traces SET data_json = ?, timestamp = ? WHERE id = ?");
    q = &**replace_;
  } else {
    if (!replaceMessage_)
      replaceMessage_.emplace(c_, "UPDATE execution_traces SET data_json = ?, timestamp = ?, message = ? WHERE id = ?");
    q = &**replaceMessage_;
  }
  q->reset();
  // The id is the last parameter of both statements: number 3 without a message, number 4 with
  // one.
  int i = 1;
  BindTextOrNull(*q, i++, dataJson);
  q->bind(i++, FormatDbTimeAt(at, offset));
  if (!message.empty()) q->bind(i++, message);
  q->bind(i, static_cast<int64_t>(id));
  // The count of changed rows is 0 when no row has this id.
  return q->exec() > 0;
}

Result<int64_t> InsertTrace(Database& db, const ExecutionTrace& row, std::chrono::seconds offset) {
  return db.Try([&](SQLite::Database& c) {
    TraceWriter w(c);
    return w.Insert(row, offset);
  });
}

}  // namespace vm::db
