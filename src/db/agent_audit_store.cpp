/*
 * Stores and queries the audit log of agent tool calls. Entries are read through one field table
 * that ties columns to members, while the INSERT names its columns by hand, so a new stored field
 * has to be added in both. Counting and listing share WhereOf and BindFilter, so under one filter
 * they select the same entries. The totals, the last time and the busiest tools cover the whole
 * table.
 */
#include "db/agent_audit_store.h"

#include <SQLiteCpp/Statement.h>

#include <chrono>

#include "db/database.h"
#include "db/field_table.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// The filter as a WHERE clause whose parameters BindFilter binds from index 1.
std::string WhereOf(const AgentAuditFilter& f) {
  std::string where;
  auto add = [&](const char* cond) {
    where += where.empty() ? std::string(" WHERE ") + cond : std::string(" AND ") + cond;
  };
  if (!f.tool.empty()) add("tool = ?");
  // Tests whether the filter is set, not its value: success = false still adds the condition and
  // so finds the failed calls.
  if (f.success) add("success = ?");
  return where;
}

// Must test the same fields in the same order as WhereOf. With a tool and success = false it binds
// the tool at 1 and 0 at 2 and answers 3, where ListAgentAuditEntries puts the limit.
int BindFilter(SQLite::Statement& q, const AgentAuditFilter& f) {
  int i = 1;
  if (!f.tool.empty()) q.bind(i++, f.tool);
  if (f.success) q.bind(i++, *f.success ? 1 : 0);
  return i;
}

}  // namespace

const FieldTable<AgentAuditEntry>& AgentAuditEntry::Table() {
  using E = AgentAuditEntry;
  // Built on the first call and shared afterwards; C++ runs this initialisation once even when
  // several threads arrive together.
  static const FieldTable<E> t("AgentAuditEntry", tables::kAgentAuditEntries,
                               {
                                   {"id", "id", &E::ID},
                                   {"timestamp", "timestamp", &E::Timestamp},
                                   {"agentId", "agent_id", &E::AgentID},
                                   {"clientIp", "client_ip", &E::ClientIP},
                                   {"tool", "tool", &E::Tool},
                                   {"args", "args", &E::Args},
                                   {"success", "success", &E::Success},
                                   {"error", "error", &E::Error},
                                   {"durationMs", "duration_ms", &E::DurationMs},
                               });
  return t;
}

json::Value AgentAuditEntry::ToJson() const { return Table().ToJson(*this); }

Status InsertAgentAuditEntry(Database& db, const AgentAuditEntry& e) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "INSERT INTO agent_audit_entries (timestamp, agent_id, client_ip, tool, args, success, error, "
                        "duration_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, FormatDbTimeAt(e.Timestamp, std::chrono::seconds(0)));
    q.bind(2, e.AgentID);
    q.bind(3, e.ClientIP);
    q.bind(4, e.Tool);
    q.bind(5, e.Args);
    q.bind(6, e.Success ? 1 : 0);
    q.bind(7, e.Error);
    q.bind(8, static_cast<int64_t>(e.DurationMs));
    q.exec();
  });
}

Result<int64_t> CountAgentAuditEntries(Database& db, const AgentAuditFilter& filter) {
  return db.Try([&](SQLite::Database& c) -> int64_t {
    SQLite::Statement q(c, "SELECT COUNT(*) FROM agent_audit_entries" + WhereOf(filter));
    BindFilter(q, filter);
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Result<std::vector<AgentAuditEntry>> ListAgentAuditEntries(Database& db, const AgentAuditFilter& filter, int64_t limit,
                                                           int64_t offset) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, AgentAuditEntry::Table().SelectSql() + WhereOf(filter) +
                               " ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET ?");
    int i = BindFilter(q, filter);
    // SQLite takes LIMIT -1 as no limit. The id in the ORDER BY settles equal timestamps, so the
    // order of the pages does not vary between calls.
    q.bind(i++, static_cast<int64_t>(limit < 0 ? -1 : limit));
    q.bind(i, static_cast<int64_t>(offset < 0 ? 0 : offset));
    return AgentAuditEntry::Table().ReadAll(q);
  });
}

Result<AgentAuditTotals> SumAgentAuditEntries(Database& db) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN success THEN 1 ELSE 0 END), 0), "
                        "COALESCE(AVG(duration_ms), 0) FROM agent_audit_entries");
    // COUNT gives a row even for an empty table, where SUM and AVG are NULL and become 0.
    // Durations 10, 20 and 60 with one failed call give 3 calls, 2 successes and an average of 30.
    q.executeStep();
    AgentAuditTotals t;
    t.calls = q.getColumn(0).getInt64();
    t.successes = q.getColumn(1).getInt64();
    t.avgDurationMs = q.getColumn(2).getDouble();
    return t;
  });
}

Result<Time> LastAgentAuditTime(Database& db) {
  return db.Try([&](SQLite::Database& c) -> Time {
    SQLite::Statement q(c, "SELECT MAX(timestamp) FROM agent_audit_entries");
    // MAX over an empty table still gives one row, holding NULL, so it is the null test that
    // catches this case.
    if (!q.executeStep() || q.getColumn(0).isNull()) return kZeroTime;
    return ReadTime(q.getColumn(0));
  });
}

Result<std::vector<std::pair<std::string, int64_t>>> BusiestAgentTools(Database& db, int n) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT tool, COUNT(*) AS n FROM agent_audit_entries GROUP BY tool ORDER BY n DESC LIMIT ?");
    // SQLite reads a negative n as no limit. Tools with equal counts come in no fixed order.
    q.bind(1, n);
    std::vector<std::pair<std::string, int64_t>> out;
    while (q.executeStep()) out.emplace_back(ReadText(q.getColumn(0)), q.getColumn(1).getInt64());
    return out;
  });
}

}  // namespace vm::db
