/*
 * Calls the session and device-history handlers directly, without a router, on rows that the tests
 * insert, and checks both the reply and what is left in the tables. A test writes sessions,
 * devices or traces, then hands a handler its path parameters, query and body through one helper
 * that returns the status and the parsed JSON. Edits and deletions of compacted rows need a step
 * in between: the rows are folded into the compact tier and the last folded id is stored, since
 * that id decides whether a row counts in its bucket. SQLite triggers that abort stand in for
 * failing writes.
 */
#include "history/history_api.h"

#include <gtest/gtest.h>

#include "api_call.h"
#include "db/sql_values.h"
#include "history/compaction.h"
#include "history/tiers.h"
#include "trace_fixture.h"

namespace vm::history {
namespace {

class HistoryApiTest : public TraceRowsTest {
 protected:
  HistoryServices S() { return HistoryServices{*db_, time_, clock_, TimeZone::Utc()}; }

  using Handler = http::Response (*)(const HistoryServices&, http::Request&);
  // The params play the part of the path segments a router would have cut out, and the query is
  // the raw text after the question mark. The services object is a local captured by reference, so
  // a handler run through here must not keep it beyond the call.
  ApiReply Call(Handler h, std::map<std::string, std::string> params = {}, const std::string& query = "",
                const std::string& body = "") {
    const HistoryServices s = S();
    return CallHandler([&](http::Request& req) { return h(s, req); }, std::move(params), query, body);
  }

  // An empty trigger or window is stored as NULL rather than as an empty string, and so is a
  // missing end, which is how a running session looks. Start and end are bound as the text given,
  // so they have to be written in the stored form with their offset, such as 2026-01-15
  // 08:00:00+02:00.
  void AddSession(const std::string& id, const std::string& start, const std::optional<std::string>& end,
                  const std::string& status = "COMPLETED", const std::string& trigger = "",
                  const std::string& window = "") {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO sessions (id, program_id, window_id, trigger_id, type, status, start_time, "
                          "end_time, meta_json) VALUES (?, NULL, ?, ?, 'FLOW', ?, ?, ?, '')");
      q.bind(1, id);
      if (window.empty())
        q.bind(2);
      else
        q.bind(2, window);
      if (trigger.empty())
        q.bind(3);
      else
        q.bind(3, trigger);
      q.bind(4, status);
      q.bind(5, start);
      if (end)
        q.bind(6, *end);
      else
        q.bind(6);
      q.exec();
    });
    // A failed ASSERT inside a helper leaves the helper alone; the test that called it runs on and
    // fails again at its own checks.
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  void AddDevice(const std::string& id, const std::string& label) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "INSERT INTO devices (id, name, type, analytics_label) VALUES (?, ?, 'SENSOR', ?)");
      q.bind(1, id);
      q.bind(2, "Device " + id);
      q.bind(3, label);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Folds every row up to now as the backfill does, and marks them folded.
  void FoldAllAsTheBackfill() {
    // The rows are collected first, so the reading statement is finished before the worker writes.
    // The order by id matters at the end, where the last row's id is taken as the highest one
    // folded.
    std::vector<FoldRow> rows;
    db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT " + FoldRowColumns() + " FROM execution_traces ORDER BY id");
      while (q.executeStep()) rows.push_back(ReadFoldRow(q));
    });
    CompactionWorker w(*db_, time_, clock_, TimeZone::Utc());
    ASSERT_TRUE(w.ProcessBatch(rows, false, clock_.Now(), false).ok());
    // Rows added later get higher ids than this one and therefore count as not folded yet. An
    // empty table stores 0, which is below the id of any row inserted afterwards.
    SetSetting(kBackfillFoldedIdKey, std::to_string(rows.empty() ? 0 : rows.back().id));
  }
};

// The 501 sessions are one more than the largest limit the list obeys. 500 is taken as asked,
// while 501 is out of range and falls back to 100 instead of being cut to 500. The device history
// treats an excess differently: 10000 is cut to 3000, which shows only because 3001 rows are
// stored.
TEST_F(HistoryApiTest, ListLimitsFallBackToTheirDefaults) {
  ASSERT_TRUE(db_->Transaction([&](SQLite::Database& c) {
                   SQLite::Statement q(c,
                                       "INSERT INTO sessions (id, type, status, start_time) VALUES (?, 'FLOW', "
                                       "'COMPLETED', ?)");
                   for (int i = 0; i < 501; ++i) {
                     // A statement that has been run must be reset before it takes new values;
                     // without this SQLite refuses the bind of the second round.
                     q.reset();
                     q.bind(1, "s" + std::to_string(i));
                     q.bind(2, db::FormatDbTimeAt(FixedNow() + seconds(i), hours(2)));
                     q.exec();
                   }
                 })
                  .ok());
  const struct {
    const char* query;
    size_t rows;
  } cases[] = {{"limit=0", 100},   {"limit=-5", 100}, {"limit=abc", 100}, {"limit=501", 100},
               {"limit=500", 500}, {"", 100},         {"limit=7", 7}};
  for (const auto& c : cases) {
    ApiReply r = Call(GetSessions, {}, c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body.size(), c.rows) << c.query;
  }
  // Newest first, and without "flowId" no duration.
  ApiReply r = Call(GetSessions, {}, "limit=2");
  // Session i starts i seconds after the fixed time, so s500 has the latest start.
  EXPECT_EQ(r.body[0]["id"], "s500");
  EXPECT_FALSE(r.body[0].contains("durationSeconds"));
  EXPECT_FALSE(r.body[0].contains("children"));
  EXPECT_TRUE(r.body[0]["triggerId"].is_null());

  // The device history: 50 by default, at most 3000.
  ASSERT_TRUE(db_->Transaction([&](SQLite::Database& c) {
                   SQLite::Statement q(c,
                                       "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                                       "VALUES ('s', ?, 'BLOCK_END', ?)");
                   TraceSpec s = Reading("", 0);
                   for (int i = 0; i < 3001; ++i) {
                     // The reading is the row's own index, so the newest row can be recognised
                     // below by its value of 3000.
                     s.reading = i;
                     q.reset();
                     q.bind(1, db::FormatDbTimeAt(FixedNow() + seconds(i), hours(2)));
                     q.bind(2, json::Dump(TraceData(s)));
                     q.exec();
                   }
                 })
                  .ok());
  for (const auto& [query, rows] : {std::pair{"limit=10000", 3000u}, std::pair{"", 50u}, std::pair{"limit=-1", 50u},
                                    std::pair{"limit=x", 50u}, std::pair{"limit=3", 3u}}) {
    ApiReply d = Call(GetDeviceHistory, {{"id", "ph-1"}}, query);
    ASSERT_EQ(d.status, 200);
    EXPECT_EQ(d.body["data"].size(), rows) << query;
  }
  ApiReply d = Call(GetDeviceHistory, {{"id", "ph-1"}}, "limit=1");
  EXPECT_EQ(d.body["data"][0]["sensorVal"], 3000);
  EXPECT_FALSE(d.body["data"][0].contains("dataJson"));
}

TEST_F(HistoryApiTest, TheLastSessionOfATriggerWindowOrFlow) {
  // The rows are laid out so that a wrong filter gives a wrong id. "running" is the newest and
  // matches both t-1 and w-1, and "by-window" is later than "by-trigger". The answer to t-1 with
  // w-1 is "by-trigger", whose own window is w-2, so the window is not even applied as a second
  // condition.
  AddSession("by-window", "2026-01-15 08:00:00+02:00", "2026-01-15 08:01:00+02:00", "COMPLETED", "t-other", "w-1");
  AddSession("by-trigger", "2026-01-15 07:00:00+02:00", "2026-01-15 07:01:00+02:00", "COMPLETED", "t-1", "w-2");
  AddSession("running", "2026-01-15 09:00:00+02:00", std::nullopt, "RUNNING", "t-1", "w-1");
  // Both filters given: the trigger decides.
  ApiReply r = Call(GetLastSessionForTrigger, {}, "triggerId=t-1&windowId=w-1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["sessionId"], "by-trigger");
  EXPECT_EQ(r.body["data"]["id"], "by-trigger");
  EXPECT_EQ(r.body["data"]["sessionId"], "by-trigger");
  EXPECT_EQ(r.body["success"], true);
  // Only exactly "true" includes running ones.
  EXPECT_EQ(Call(GetLastSessionForTrigger, {}, "triggerId=t-1&includeRunning=TRUE").body["sessionId"], "by-trigger");
  r = Call(GetLastSessionForTrigger, {}, "triggerId=t-1&includeRunning=true");
  EXPECT_EQ(r.body["sessionId"], "running");
  EXPECT_TRUE(r.body["endTime"].is_null());
  EXPECT_EQ(Call(GetLastSessionForTrigger, {}, "windowId=w-1").body["sessionId"], "by-window");

  // The flag is no filter by itself, hence 400. A filter that is given but matches nothing is a
  // 404.
  r = Call(GetLastSessionForTrigger, {}, "includeRunning=true");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json::Map({{"error", "triggerId, windowId, or flowId is required"}}));
  r = Call(GetLastSessionForTrigger, {}, "triggerId=nobody");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, json::Map({{"error", "No session found"}, {"details", "record not found"}}));
}

TEST_F(HistoryApiTest, AFlowsSessionsCarryTheirTracedDuration) {
  // Stored 10 minutes, traced 60 s: more than 120 s apart, so the end is the last trace.
  AddSession("long", "2026-01-15 10:00:00+02:00", "2026-01-15 10:10:00+02:00");
  // Stored 180 s, traced 60 s: 120 s apart exactly, the stored end stays.
  AddSession("close", "2026-01-15 11:00:00+02:00", "2026-01-15 11:03:00+02:00");
  // No traces of the flow: the stored span.
  AddSession("untraced", "2026-01-15 12:00:00+02:00", "2026-01-15 12:00:30+02:00");
  for (const auto& [session, from, to] :
       {std::tuple{"long", "2026-01-15 10:00:00+02:00", "2026-01-15 10:01:00+02:00"},
        std::tuple{"close", "2026-01-15 11:00:00.5+02:00", "2026-01-15 11:01:00.5+02:00"}}) {
    TraceSpec t;
    t.session = session;
    t.time = from;
    t.eventType = "LOG";
    AddTrace(t);
    t.time = to;
    AddTrace(t);
  }
  // The only trace of this session belongs to another flow, so the list for flow-1 has two entries
  // without it, and it turns up under another-flow.
  TraceSpec other;
  other.session = "untraced";
  other.flow = "another-flow";
  other.time = "2026-01-15 12:00:10+02:00";
  AddTrace(other);
  ApiReply r = Call(GetSessions, {}, "flowId=flow-1");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 2u);
  EXPECT_EQ(r.body[0]["id"], "close");
  // The duration is the traced one even where the stored end is kept. Start, end and duration
  // therefore need not agree: 11:00 to 11:03 is answered with 60 seconds.
  EXPECT_EQ(r.body[0]["durationSeconds"], 60);
  EXPECT_EQ(r.body[0]["endTime"], db::FormatJsonTime(*db::ParseDbTime("2026-01-15 11:03:00+02:00")));
  EXPECT_EQ(r.body[1]["id"], "long");
  EXPECT_EQ(r.body[1]["durationSeconds"], 60);
  EXPECT_EQ(r.body[1]["endTime"], db::FormatJsonTime(*db::ParseDbTime("2026-01-15 10:01:00+02:00")));
  r = Call(GetSessions, {}, "flowId=another-flow");
  ASSERT_EQ(r.body.size(), 1u);
  EXPECT_EQ(r.body[0]["durationSeconds"], 0);  // one trace of that flow: first and last are the same
}

TEST_F(HistoryApiTest, ASessionsTraceAndItsDeletion) {
  AddSession("run-1", "2026-01-15 10:00:00+02:00", "2026-01-15 10:10:00+02:00");
  // The later reading is inserted first, so ids run against time. Sorted by id the trace would
  // begin with 7; the expected 6 shows that it is sorted by timestamp.
  TraceSpec t = Reading("2026-01-15 10:00:02+02:00", 7);
  AddTrace(t);
  t.time = "2026-01-15 10:00:01+02:00";
  t.reading = 6;
  AddTrace(t);
  ApiReply r = Call(GetSessionTrace, {{"id", "run-1"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 2u);
  EXPECT_EQ(r.body[0]["sensorVal"], 6);  // oldest first
  EXPECT_EQ(r.body[0]["deviceId"], "ph-1");
  EXPECT_TRUE(r.body[0]["dataJson"].is_string());
  EXPECT_FALSE(r.body[0].contains("actuatorMl"));
  // An unknown session has an empty trace, not a 404.
  EXPECT_EQ(Call(GetSessionTrace, {{"id", "nobody"}}).body, json::Value::array());

  // The router never matches an empty segment; the handler itself refuses it.
  r = Call(DeleteSession, {{"id", ""}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json::Map({{"error", "Session ID required"}}));
  r = Call(DeleteSession, {{"id", "run-1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json::Map({{"success", true}, {"message", "Session deleted successfully"}}));
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(Call(DeleteSession, {{"id", "run-1"}}).status, 200);  // nothing left to match: still success

  // A failure in the middle keeps both.
  AddSession("run-2", "2026-01-15 11:00:00+02:00", std::nullopt);
  t.session = "run-2";
  AddTrace(t);
  // The abort hits the delete of the session row. Its trace has to be there afterwards too,
  // because a session and its traces go together or not at all.
  Exec("CREATE TRIGGER refuse BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept'); END");
  r = Call(DeleteSession, {{"id", "run-2"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "Failed to delete session: kept");
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces WHERE session_id = 'run-2'"), 1);
}

TEST_F(HistoryApiTest, EditsAndDeletionsOfFoldedRowsKeepTheirBucketTrue) {
  AddDevice("ph-1", "");
  // The first two rows share the bucket that starts at 10:00 and average (10 + 20) / 2 = 15. The
  // third has the 11:00 bucket to itself.
  const int64_t a = AddTrace(Reading("2025-06-01 10:01:00+03:00", 10));
  const int64_t b = AddTrace(Reading("2025-06-01 10:02:00+03:00", 20));
  const int64_t alone = AddTrace(Reading("2025-06-01 11:00:00+03:00", 5));
  FoldAllAsTheBackfill();
  // A missing bucket comes back as an empty map, so reading a column of it yields an empty text
  // and a failed comparison instead of an access past the end. The values are SQLite's text of the
  // columns, hence "15.0" and not 15.
  auto bucket = [&](const std::string& start) {
    auto rows =
        Rows("SELECT * FROM sensor_readings_compact WHERE device_id = 'ph-1' AND bucket_start = '" + start + "'");
    return rows.empty() ? std::map<std::string, std::string>{} : rows[0];
  };
  EXPECT_EQ(bucket("2025-06-01 10:00:00+03:00")["sensor_avg"], "15.0");

  ApiReply r =
      Call(UpdateDeviceHistoryTrace, {{"id", "ph-1"}, {"traceId", std::to_string(b)}}, "", R"({"sensorVal": 40})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, json::Map({{"success", true}}));
  // Now (10 + 40) / 2 = 25 over an unchanged count of 2: the edit replaces the old value in the
  // bucket and is not added as a third reading.
  auto edited = bucket("2025-06-01 10:00:00+03:00");
  EXPECT_EQ(edited["sensor_avg"], "25.0");
  EXPECT_EQ(edited["sensor_max"], "40.0");
  EXPECT_EQ(edited["sensor_count"], "2");
  // The unit of the reading stays beside the new value.
  EXPECT_EQ(Rows("SELECT json_extract(data_json, '$.outputs.reading_standard.unit') AS u FROM execution_traces WHERE "
                 "id = " +
                 std::to_string(b))[0]["u"],
            "pH");

  // "startVal" alone on a row without an end value: the delta is minus the start.
  r = Call(UpdateDeviceHistoryTrace, {{"id", "ph-1"}, {"traceId", std::to_string(a)}}, "",
           R"({"startVal": 4, "capturedFlow": 99})");
  ASSERT_EQ(r.status, 200);
  // The flow is computed as 0 - 4 = -4, and the 99 sent as "capturedFlow" is not what gets stored.
  EXPECT_EQ(Rows("SELECT captured_flow, captured_start FROM execution_traces WHERE id = " + std::to_string(a))[0],
            (std::map<std::string, std::string>{{"captured_flow", "-4.0"}, {"captured_start", "4.0"}}));

  // Deleting the only folded trace of a bucket deletes the bucket.
  r = Call(DeleteDeviceHistoryTrace, {{"id", "ph-1"}, {"traceId", std::to_string(alone)}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(bucket("2025-06-01 11:00:00+03:00").empty());
  r = Call(DeleteDeviceHistoryTrace, {{"id", "ph-1"}, {"traceId", std::to_string(b)}});
  ASSERT_EQ(r.status, 200);
  // The edited 40 leaves the bucket with its row. What remains is the first row's 10, since the
  // earlier change to that row touched its capture and not its reading.
  EXPECT_EQ(bucket("2025-06-01 10:00:00+03:00")["sensor_avg"], "10.0");

  // A row the compact tier does not count yet leaves the buckets alone.
  const int64_t fresh = AddTrace(Reading("2025-06-01 10:03:00+03:00", 1000));
  // The time of this row falls into the 10:00 bucket, but its id is above the stored folded id.
  // Neither its 1000 nor the new 2 may reach the bucket, so the count stays at 1.
  r = Call(UpdateDeviceHistoryTrace, {{"id", "ph-1"}, {"traceId", std::to_string(fresh)}}, "", R"({"sensorVal": 2})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(bucket("2025-06-01 10:00:00+03:00")["sensor_count"], "1");

  // A failed bucket write keeps the row as it was and answers the step's text.
  Exec("CREATE TRIGGER refuse UPDATE ON sensor_readings_compact BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The row and its bucket have to change together, so the value 77 must be gone from the table as
  // well.
  r = Call(UpdateDeviceHistoryTrace, {{"id", "ph-1"}, {"traceId", std::to_string(a)}}, "", R"({"sensorVal": 77})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json::Map({{"success", false}, {"error", "Failed to save bucket: kept"}}));
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces WHERE sensor_val = 77"), 0);
}

TEST_F(HistoryApiTest, APairAcrossBucketsCountsInTheOnsBucket) {
  // An ON and its OFF are measured together, as the ON's end value minus the OFF's: 100 - 90 = 10.
  // The amount is booked in the bucket of the ON, so changing the OFF has to update a bucket other
  // than the one its own time falls in.
  TraceSpec on;
  on.time = "2025-06-01 10:25:00+03:00";
  on.deviceId = "pump-1";
  on.deviceType = "ACTUATOR";
  on.action = "ON";
  on.endVal = 100;
  AddTrace(on);
  TraceSpec off = on;
  off.time = "2025-06-01 10:40:00+03:00";
  off.action = "OFF";
  off.endVal = 90;
  const int64_t offId = AddTrace(off);
  FoldAllAsTheBackfill();
  const std::string onBucket =
      "SELECT captured_flow_sum FROM sensor_readings_compact WHERE bucket_start = '2025-06-01 10:00:00+03:00'";
  EXPECT_EQ(Rows(onBucket)[0]["captured_flow_sum"], "10.0");
  ApiReply r =
      Call(UpdateDeviceHistoryTrace, {{"id", "pump-1"}, {"traceId", std::to_string(offId)}}, "", R"({"endVal": 70})");
  ASSERT_EQ(r.status, 200);
  // 100 - 70 = 30, although the edited row does not lie in this bucket.
  EXPECT_EQ(Rows(onBucket)[0]["captured_flow_sum"], "30.0");
  r = Call(DeleteDeviceHistoryTrace, {{"id", "pump-1"}, {"traceId", std::to_string(offId)}});
  ASSERT_EQ(r.status, 200);
  // The ON has lost its partner. Its bucket remains because the ON row is still counted there, but
  // with no flow.
  EXPECT_EQ(Rows(onBucket)[0]["captured_flow_sum"], "0.0");
}

TEST_F(HistoryApiTest, ARowOfTheLabelButAnotherDeviceIsNotThisDevicesToChange) {
  AddDevice("ph-new", "tank_ph");
  TraceSpec own = Reading("2026-01-15 10:00:00+02:00", 6, "ph-new");
  own.label = "tank_ph";
  AddTrace(own);
  // This row has the same label under a different device id. The history of "ph-new" shows it
  // through the label, while editing and deleting go by the device id of the row.
  TraceSpec replaced = Reading("2026-01-14 10:00:00+02:00", 5.5, "ph-old");
  replaced.label = "tank_ph";
  const int64_t oldRow = AddTrace(replaced);
  TraceSpec noValue = own;
  noValue.reading.reset();
  noValue.eventType = "BLOCK_START";
  AddTrace(noValue);

  ApiReply r = Call(GetDeviceHistory, {{"id", "ph-new"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["data"].size(), 2u);  // its own reading and the label's, not the row without a value
  EXPECT_EQ(r.body["data"][0]["deviceId"], "ph-new");
  EXPECT_EQ(r.body["data"][1]["deviceId"], "ph-old");

  const json::Value notFound =
      json::Map({{"success", false}, {"error", "Trace not found or does not belong to this device"}});
  for (auto* h : {UpdateDeviceHistoryTrace, DeleteDeviceHistoryTrace}) {
    r = Call(h, {{"id", "ph-new"}, {"traceId", std::to_string(oldRow)}}, "", R"({"sensorVal": 1})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, notFound);
  }
  // An id that is not a number gets the same 404 as a row that cannot be found.
  EXPECT_EQ(Call(DeleteDeviceHistoryTrace, {{"id", "ph-new"}, {"traceId", "abc"}}).status, 404);
  EXPECT_EQ(
      Count("SELECT count(*) FROM execution_traces WHERE id = " + std::to_string(oldRow) + " AND sensor_val = 5.5"), 1);

  // A body that does not parse, or a value of the wrong kind, changes nothing.
  r = Call(UpdateDeviceHistoryTrace, {{"id", "ph-old"}, {"traceId", std::to_string(oldRow)}}, "", "{oops");
  EXPECT_EQ(r.status, 400);
  // The prefix alone is compared, as the text after it comes from the parser.
  EXPECT_EQ(r.body["error"].get<std::string>().rfind("Invalid request body: ", 0), 0u);
  r = Call(UpdateDeviceHistoryTrace, {{"id", "ph-old"}, {"traceId", std::to_string(oldRow)}}, "",
           R"({"sensorVal": "high"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces WHERE sensor_val = 5.5"), 1);
}

}  // namespace
}  // namespace vm::history
