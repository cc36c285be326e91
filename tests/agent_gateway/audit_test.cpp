// The audit log over a SQLite file: entries written in the background with their arguments as
// sorted compact JSON, the listing's filters and paging, and the statistics.
#include "gateway/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "db/db_fixture.h"

namespace vm::gateway {
namespace {

using namespace std::chrono_literals;

// An empty tool or an absent success value leaves that filter off, so the defaults ask for the
// newest fifty entries of any kind.
AuditQuery Q(std::string tool, std::optional<bool> success, int64_t limit = 50, int64_t offset = 0) {
  AuditQuery q;
  q.tool = std::move(tool);
  q.success = success;
  q.limit = limit;
  q.offset = offset;
  return q;
}

class Audit : public db::MigratedDbTest {
 protected:
  // Each entry one second after the last, so their order is known.
  NowFunction Stepping() {
    // The lambda counts in the fixture's own member, so the log using it must not outlive the
    // fixture. The first entry gets second 1'800'000'000, the third 1'800'000'002.
    return [this] { return db::Time(std::chrono::seconds(1'800'000'000) + (step_++) * 1s); };
  }
  int step_ = 0;
};

TEST(AuditParams, LeadingInteger) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // Parsing takes an optional sign and the digits after it and ignores the rest, but a leading
  // blank is not skipped and a sign alone is no number. Values beyond 64 bits are clamped to the
  // nearest limit instead of being refused; the last two rows are the limits themselves.
  const Case cases[] = {
      {"12", 12},
      {"12abc", 12},
      {"-3", -3},
      {"+7x", 7},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingInteger(c.text), c.value) << c.text;
}

TEST_F(Audit, EmptyTableGivesZeroStatistics) {
  AuditLog log(*db_);
  // With no calls, the rate and the average must be 0 and not the result of a division by zero.
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(json::Dump(log.Stats().ToJson()),
            R"({"totalCalls":0,"successCount":0,"failCount":0,"successRate":0,"avgDurationMs":0,)"
            R"("lastCallAt":"0001-01-01T00:00:00Z","topTools":[]})");
  auto page = log.List({});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 0);
  EXPECT_TRUE(page->entries.empty());
}

TEST_F(Audit, EntriesAreWrittenInTheBackgroundAndReadBack) {
  AuditLog log(*db_, Stepping());
  // A null argument value is stored as the text "null", whereas the empty object of the third
  // entry is stored as "{}".
  log.LogAuditEntry("dev-mode", "127.0.0.1", "get_system_status", json::Value(), true, 3, "");
  log.LogAuditEntry("a4bb8eb2", "10.0.0.5", "send_command", json::Parse(R"({"z":1,"deviceId":"P1","a":{"y":2,"b":3}})"),
                    false, 0, "Permission denied");
  log.LogAuditEntry("a4bb8eb2", "10.0.0.5", "control_relay", json::Value::object(), false, 0, "Tool not found");
  // Entries are written in the background, so listing before the queue is drained could miss some
  // of them.
  log.Drain();

  auto page = log.List({});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->total, 3);
  ASSERT_EQ(page->entries.size(), 3u);
  EXPECT_EQ(page->entries[0].Tool, "control_relay");  // newest first
  EXPECT_EQ(page->entries[0].Args, "{}");
  const auto& refused = page->entries[1];
  // The keys were given as z, deviceId, a; they are sorted at the nested level too.
  EXPECT_EQ(refused.Args, R"({"a":{"b":3,"y":2},"deviceId":"P1","z":1})");
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Error, "Permission denied");
  EXPECT_EQ(refused.DurationMs, 0);
  EXPECT_EQ(refused.ClientIP, "10.0.0.5");
  json::Value first = page->entries[2].ToJson();
  EXPECT_EQ(first["args"], "null");
  EXPECT_EQ(first["agentId"], "dev-mode");
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["durationMs"], 3);
  std::set<std::string> keys;
  for (const auto& [k, _] : first.items()) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"id", "timestamp", "agentId", "clientIp", "tool", "args", "success", "error",
                                         "durationMs"}));

  struct Case {
    AuditQuery q;
    int64_t total;
    std::vector<std::string> tools;
  };
  // The total counts what the filters match, before paging: a limit of 0 returns no entries but
  // still a total of 3. A limit of -1 lifts the limit, and a negative offset acts as 0. Limit 1
  // with offset 1 skips the newest entry and returns the middle one.
  const Case cases[] = {
      {Q("", std::nullopt, 0), 3, {}},
      {Q("", std::nullopt, -1), 3, {"control_relay", "send_command", "get_system_status"}},
      {Q("", std::nullopt, 1, 1), 3, {"send_command"}},
      {Q("", std::nullopt, 5, -4), 3, {"control_relay", "send_command", "get_system_status"}},
      {Q("send_command", std::nullopt), 1, {"send_command"}},
      {Q("", true), 1, {"get_system_status"}},
      {Q("", false), 2, {"control_relay", "send_command"}},
      {Q("send_command", true), 0, {}},
  };
  for (const auto& c : cases) {
    auto p = log.List(c.q);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->total, c.total);
    std::vector<std::string> tools;
    for (const auto& e : p->entries) tools.push_back(e.Tool);
    EXPECT_EQ(tools, c.tools) << c.q.tool << " " << c.q.limit << " " << c.q.offset;
  }

  AuditStats s = log.Stats();
  EXPECT_EQ(s.totalCalls, 3);
  EXPECT_EQ(s.successCount, 1);
  EXPECT_EQ(s.failCount, 2);
  // One success in three calls, as a percentage. The average duration below is (3 + 0 + 0) / 3 =
  // 1, so refused calls count in it with their zero.
  EXPECT_DOUBLE_EQ(s.successRate, 100.0 / 3.0);
  EXPECT_DOUBLE_EQ(s.avgDurationMs, 1.0);
  EXPECT_EQ(s.lastCallAt, db::Time(std::chrono::seconds(1'800'000'002)));
}

TEST_F(Audit, TheFiveBusiestToolsComeFirst) {
  AuditLog log(*db_, Stepping());
  // Eleven distinct tools; tool i is called i + 1 times.
  for (int i = 0; i < 11; ++i)
    for (int n = 0; n <= i; ++n) log.LogAuditEntry("x", "127.0.0.1", "tool_" + std::to_string(i), {}, true, 1, "");
  log.Drain();
  AuditStats s = log.Stats();
  ASSERT_EQ(s.topTools.size(), 5u);
  EXPECT_EQ(s.topTools[0].Tool, "tool_10");
  EXPECT_EQ(s.topTools[0].Count, 11);
  // The five highest counts are 11, 10, 9, 8 and 7, so the fifth place has 7. The total further
  // down still covers all tools: 1 + 2 + ... + 11 = 66.
  EXPECT_EQ(s.topTools[4].Count, 7);
  EXPECT_EQ(json::Dump(s.ToJson()["topTools"][0]), R"({"Tool":"tool_10","Count":11})");
  EXPECT_EQ(s.totalCalls, 66);
}

TEST_F(Audit, ArgumentsThatCannotBeEncodedAreStoredAsAnEmptyObject) {
  AuditLog log(*db_);
  json::Value args = json::Value::object();
  // JSON has no form for NaN, so these arguments cannot be dumped. The entry itself must still be
  // written, with "{}" in their place.
  args["x"] = std::nan("");
  log.LogAuditEntry("x", "127.0.0.1", "list_flows", args, true, 1, "");
  log.Drain();
  auto page = log.List({});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].Args, "{}");
}

TEST_F(Audit, AnEntryTheLogCannotTakeIsLostWithoutHarm) {
  AuditLog log(*db_);
  // Once shut down, the log takes no more entries: the call below must return normally and leave
  // no row, while listing still works because it reads the database.
  log.Shutdown();
  log.LogAuditEntry("x", "127.0.0.1", "list_flows", {}, true, 1, "");
  auto page = log.List({});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 0);
}

}  // namespace
}  // namespace vm::gateway
