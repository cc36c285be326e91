/*
 * Removes sessions orphaned by a deletion of trace rows, in two calls around that deletion. The
 * first collects session ids in a temporary table, the second deletes those that no trace names
 * any more. Since the table belongs to the connection, both calls must use the same one.
 */
#include "db/ghost_sessions.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace vm::db {
namespace {

// A session is a ghost once no row names it; the session index answers that per id.
constexpr const char* kNoTraceLeft = "NOT EXISTS (SELECT 1 FROM execution_traces t WHERE t.session_id = sessions.id)";
constexpr const char* kFlowKinds = "(type IN ('FLOW', 'TEST') OR trigger_id = 'manual_intervention')";

// Emptying matters because ids left by an earlier, unfinished clean-up would otherwise join this
// one.
void ResetRemembered(SQLite::Database& c) {
  c.exec("CREATE TEMP TABLE IF NOT EXISTS cleared_sessions (id TEXT PRIMARY KEY)");
  c.exec("DELETE FROM temp.cleared_sessions");
}

}  // namespace

void RememberTraceSessions(SQLite::Database& c, const std::string& where,
                           const std::function<void(SQLite::Statement&)>& bind) {
  ResetRemembered(c);
  SQLite::Statement q(c,
                      "INSERT OR IGNORE INTO temp.cleared_sessions (id) SELECT DISTINCT session_id FROM "
                      "execution_traces WHERE session_id IS NOT NULL AND (" +
                          where + ")");
  // `bind` may be empty when `where` has no parameters.
  if (bind) bind(q);
  q.exec();
}

int64_t DeleteGhostSessions(SQLite::Database& c, GhostRule rule) {
  std::string sql =
      std::string("DELETE FROM sessions WHERE id IN (SELECT id FROM temp.cleared_sessions) AND ") + kNoTraceLeft;
  if (!rule.zombies) sql += " AND status <> 'RUNNING'";
  if (rule.flowKindsOnly) sql += std::string(" AND ") + kFlowKinds;
  int64_t deleted = c.exec(sql);
  // The first DELETE already took remembered running ghosts, so this one counts only the rest and
  // no session is counted twice.
  if (rule.zombies) {
    std::string stuck = std::string("DELETE FROM sessions WHERE status = 'RUNNING' AND ") + kNoTraceLeft;
    if (rule.flowKindsOnly) stuck += std::string(" AND ") + kFlowKinds;
    deleted += c.exec(stuck);
  }
  c.exec("DELETE FROM temp.cleared_sessions");
  return deleted;
}

}  // namespace vm::db
