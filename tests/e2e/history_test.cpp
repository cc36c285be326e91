// The flow history through the real server: a test run browsed through /api/history, then its
// traces deleted by mode through /api/system with the session they leave empty, and the events
// the process recorded of its own start.
#include <gtest/gtest.h>

#include <string>

#include "flow_rows.h"
#include "harness.h"

namespace vm::e2e {
namespace {

TEST(HistoryE2E, ATestRunIsBrowsedAndDeletedByMode) {
  ServerProcess srv;
  srv.StartHealthy();
  PutFlow(srv, "hf",
          Nodes({Node("s", "START", json::Value::object()), Node("l", "LOG", {{"message", "hello"}}),
                 Node("e", "END", json::Value::object())}),
          Chain({"s", "l", "e"}));
  HttpReply start = Http("POST", srv.Url("/api/automation/test/start"), R"({"flowId":"hf","execute":true})", kJson);
  ASSERT_EQ(start.status, 200) << start.body;
  ASSERT_TRUE(WaitFor([&] {
    return CountRows(srv, "SELECT COUNT(*) FROM sessions WHERE id = 'test_hf' AND end_time IS NOT NULL") == 1;
  }));
  // The recorder writes the traces after the session ends; the run's last trace is its end.
  ASSERT_TRUE(WaitFor([&] {
    return CountRows(srv, "SELECT COUNT(*) FROM execution_traces WHERE session_id = 'test_hf' AND node_id = 'e'") > 0;
  })) << srv.Log();

  // The session of the flow, with the span of its traces.
  HttpReply sessions = Http("GET", srv.Url("/api/history/sessions?flowId=hf"));
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  json::Value list = json::Parse(sessions.body);
  ASSERT_TRUE(list.is_array() && list.size() == 1) << sessions.body;
  EXPECT_EQ(list[0]["id"], "test_hf");
  EXPECT_TRUE(list[0]["durationSeconds"].is_number()) << sessions.body;

  // Its trace, oldest first, ending at the END node.
  HttpReply trace = Http("GET", srv.Url("/api/history/sessions/test_hf/trace"));
  ASSERT_EQ(trace.status, 200) << trace.body;
  json::Value rows = json::Parse(trace.body);
  ASSERT_TRUE(rows.is_array() && !rows.empty()) << trace.body;
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_LE(rows[i - 1]["timestamp"].get<std::string>(), rows[i]["timestamp"].get<std::string>());
  EXPECT_EQ(rows[0]["sessionId"], "test_hf");
  const long traced = CountRows(srv, "SELECT COUNT(*) FROM execution_traces WHERE session_id = 'test_hf'");
  EXPECT_EQ(static_cast<long>(rows.size()), traced);

  // The test traces go, and with them the session they leave empty.
  HttpReply deleted = Http("DELETE", srv.Url("/api/system/traces"), R"({"mode":"test"})", kJson);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  json::Value outcome = json::Parse(deleted.body);
  EXPECT_EQ(outcome["success"], true);
  EXPECT_EQ(outcome["deleted"], traced);
  EXPECT_EQ(outcome["ghosts"], 1);
  EXPECT_EQ(CountRows(srv, "SELECT COUNT(*) FROM sessions WHERE id = 'test_hf'"), 0);

  HttpReply stats = Http("GET", srv.Url("/api/system/data-stats"));
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(Data(stats)["tracesBreakdown"]["testFlows"]["traces"], 0) << stats.body;

  // The process's own start is among the events, counted.
  HttpReply events = Http("GET", srv.Url("/api/system/events?type=SYSTEM_STARTUP"));
  ASSERT_EQ(events.status, 200) << events.body;
  json::Value page = json::Parse(events.body);
  EXPECT_EQ(page["success"], true);
  EXPECT_GE(page["total"].get<int64_t>(), 1) << events.body;
  ASSERT_TRUE(page["data"].is_array() && !page["data"].empty()) << events.body;
  EXPECT_EQ(page["data"][0]["eventType"], "SYSTEM_STARTUP");
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
