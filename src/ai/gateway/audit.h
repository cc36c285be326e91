#pragma once
// The audit log of the agent queries: each entry is written on the log's own small pool, so a
// reply never waits for the database, and read back by the listing and the statistics of
// /api/v1/agent/audit. An entry the pool refuses, or whose insert fails, is logged and lost.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/executor.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/agent_audit_store.h"

namespace vm::db {
class Database;
}

namespace vm::gateway {

struct AuditQuery {
  std::string tool;             // empty: every tool
  std::optional<bool> success;  // none: both outcomes
  int64_t limit = 50;           // below 0: all
  int64_t offset = 0;
};

struct AuditPage {
  std::vector<db::AgentAuditEntry> entries;
  int64_t total = 0;  // the matching entries before paging
};

// One row of the busiest tools; it encodes with its field names, {"Tool", "Count"}.
struct ToolCount {
  std::string Tool;
  int64_t Count = 0;
};

struct AuditStats {
  int64_t totalCalls = 0;
  int64_t successCount = 0;
  int64_t failCount = 0;
  double successRate = 0;  // percent
  double avgDurationMs = 0;
  db::Time lastCallAt = db::kZeroTime;
  std::vector<ToolCount> topTools;  // at most five, the busiest first

  json::Value ToJson() const;
};

// The leading decimal integer of `text` (an optional sign, then digits), saturated to the 64-bit
// range; nullopt when the text does not begin with one.
std::optional<int64_t> LeadingInteger(const std::string& text);

class AuditLog {
 public:
  // `db` must outlive the log; `now` stamps the entries (the operating system's clock by default).
  explicit AuditLog(db::Database& db, NowFunction now = {});
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Encodes the arguments (null: "null"; "{}" when they cannot be encoded), stamps the entry and
  // hands its insert to the pool; returns at once.
  void LogAuditEntry(const std::string& agentId, const std::string& clientIp, const std::string& tool,
                     const json::Value& args, bool success, int64_t durationMs, const std::string& error);

  Result<AuditPage> List(const AuditQuery& query) const;
  // Never fails: a figure whose read fails keeps its zero.
  AuditStats Stats() const;

  // Waits until every entry handed over so far is written (or lost).
  void Drain() { writes_.WaitIdle(); }
  // Writes what is queued, then refuses new entries. Idempotent.
  void Shutdown() { writes_.Shutdown(); }

 private:
  db::Database& db_;
  NowFunction now_;
  BoundedExecutor writes_{ExecutorLimits{.name = "agent audit", .maxWorkers = 2, .queueCapacity = 1024}};
};

}  // namespace vm::gateway
