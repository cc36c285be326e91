/*
 * Records agent calls and reads them back as pages and totals. LogAuditEntry does the encoding and
 * stamping on the caller's thread and leaves only the insert to the pool, while List and Stats
 * query the database directly, so they can miss entries still queued until Drain has returned.
 */
#include "gateway/audit.h"

#include <cctype>
#include <limits>
#include <utility>

#include "core/log.h"
#include "db/database.h"

namespace vm::gateway {

json::Value AuditStats::ToJson() const {
  json::Value top = json::Value::array();
  for (const auto& t : topTools) top.push_back(json::Value::object({{"Tool", t.Tool}, {"Count", t.Count}}));
  json::Value v = json::Value::object();
  v["totalCalls"] = totalCalls;
  v["successCount"] = successCount;
  v["failCount"] = failCount;
  v["successRate"] = successRate;
  v["avgDurationMs"] = avgDurationMs;
  v["lastCallAt"] = db::FormatJsonTime(lastCallAt);
  v["topTools"] = std::move(top);
  return v;
}

std::optional<int64_t> LeadingInteger(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  // Reads the sign and steps past it; a sign with no digit after it is rejected by the next test.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  // Accumulated as a negative number, whose range holds the largest magnitude.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool saturated = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const int d = text[i] - '0';
    if (saturated) continue;
    // Tested before the multiplication, so v * 10 - d cannot overflow. With v =
    // -922337203685477580, d = 8 passes and gives exactly the minimum, while d = 9 saturates.
    if (v < (kMin + d) / 10) {
      saturated = true;
      continue;
    }
    v = v * 10 - d;
  }
  if (negative) return saturated ? kMin : v;
  // The minimum has no positive counterpart, so negating it would overflow; it becomes the maximum
  // instead.
  if (saturated || v == kMin) return std::numeric_limits<int64_t>::max();
  return -v;
}

AuditLog::AuditLog(db::Database& db, NowFunction now) : db_(db), now_(OrSystemNow(std::move(now))) {}

void AuditLog::LogAuditEntry(const std::string& agentId, const std::string& clientIp, const std::string& tool,
                             const json::Value& args, bool success, int64_t durationMs, const std::string& error) {
  db::AgentAuditEntry e;
  // The caller's value is const, so a copy is sorted; equal arguments then give the same text
  // whatever order their keys came in.
  json::Value sorted = args;
  json::SortKeys(sorted);
  if (auto text = json::TryDump(sorted); text.ok()) {
    e.Args = std::move(*text);
  } else {
    log::Error("Failed to marshal audit args", {{"error", text.error()}});
    e.Args = "{}";
  }
  // Stamped before queueing, so the time is that of the call, not of the insert. With two workers,
  // rows may be inserted in another order than their stamps.
  e.Timestamp = now_();
  e.AgentID = agentId;
  e.ClientIP = clientIp;
  e.Tool = tool;
  e.Success = success;
  e.Error = error;
  e.DurationMs = durationMs;
  std::function<void()> write = [&db = db_, e = std::move(e)] {
    if (Status st = db::InsertAgentAuditEntry(db, e); !st)
      log::Error("Failed to save audit entry", {{"error", st.error()}});
  };
  if (Status st = writes_.Submit(std::move(write)); !st)
    log::Error("Failed to save audit entry", {{"error", st.error()}});
}

Result<AuditPage> AuditLog::List(const AuditQuery& query) const {
  const db::AgentAuditFilter filter{query.tool, query.success};
  auto total = db::CountAgentAuditEntries(db_, filter);
  if (!total.ok()) return total.error();
  auto entries = db::ListAgentAuditEntries(db_, filter, query.limit, query.offset);
  if (!entries.ok()) return entries.error();
  return AuditPage{std::move(*entries), *total};
}

AuditStats AuditLog::Stats() const {
  AuditStats s;
  if (auto t = db::SumAgentAuditEntries(db_); t.ok()) {
    s.totalCalls = t->calls;
    s.successCount = t->successes;
    // Derived rather than read, so successes and failures add up to the calls.
    s.failCount = t->calls - t->successes;
    s.avgDurationMs = t->avgDurationMs;
    // Skipped without calls to avoid dividing by zero. The casts keep the fraction: 3 of 4 gives
    // 75.0.
    if (t->calls > 0) s.successRate = static_cast<double>(t->successes) / static_cast<double>(t->calls) * 100.0;
  }
  if (auto last = db::LastAgentAuditTime(db_); last.ok()) s.lastCallAt = *last;
  if (auto top = db::BusiestAgentTools(db_, 5); top.ok())
    for (auto& [tool, count] : *top) s.topTools.push_back({tool, count});
  return s;
}

}  // namespace vm::gateway
