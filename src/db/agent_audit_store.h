#pragma once
// The agent gateway's audit table: one row per agent query, whether the tool ran, failed or was
// refused. Rows are only inserted; nothing updates or deletes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

namespace tables {
inline constexpr std::string_view kAgentAuditEntries = "agent_audit_entries";
}

struct AgentAuditEntry {
  int64_t ID = 0;              // assigned by the insert
  Time Timestamp = kZeroTime;  // the operating system's clock when the query's outcome was known
  std::string AgentID;         // "dev-mode" or the token's 8-digit fingerprint
  std::string ClientIP;        // the connection's remote IP, without the port
  std::string Tool;            // as the query named it, registered or not
  std::string Args = "null";   // compact JSON, keys in byte order; "null" without arguments
  bool Success = false;        // the tool ran and returned a result
  std::string Error;           // empty on success
  int64_t DurationMs = 0;      // whole milliseconds; 0 for a refused query

  static constexpr std::string_view TableName() { return tables::kAgentAuditEntries; }
  static const FieldTable<AgentAuditEntry>& Table();
  // "id", "timestamp", "agentId", "clientIp", "tool", "args", "success", "error", "durationMs".
  json::Value ToJson() const;
};

// The timestamp is stored as UTC text, so that the text order of the column is its time order.
Status InsertAgentAuditEntry(Database& db, const AgentAuditEntry& e);

struct AgentAuditFilter {
  std::string tool;             // empty: every tool
  std::optional<bool> success;  // none: both outcomes
};
Result<int64_t> CountAgentAuditEntries(Database& db, const AgentAuditFilter& filter);
// Newest first; `limit` below 0: all; `offset` at or below 0: none skipped.
Result<std::vector<AgentAuditEntry>> ListAgentAuditEntries(Database& db, const AgentAuditFilter& filter, int64_t limit,
                                                           int64_t offset);

struct AgentAuditTotals {
  int64_t calls = 0;
  int64_t successes = 0;
  double avgDurationMs = 0;
};
Result<AgentAuditTotals> SumAgentAuditEntries(Database& db);
// The newest timestamp; kZeroTime on an empty table.
Result<Time> LastAgentAuditTime(Database& db);
// The tools with the most rows, the busiest first, at most `n`.
Result<std::vector<std::pair<std::string, int64_t>>> BusiestAgentTools(Database& db, int n);

}  // namespace vm::db
