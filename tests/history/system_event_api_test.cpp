/*
 * Drives the maintenance endpoints for stored history (data statistics, trace sessions, trace
 * deletion, event listing, facets and event deletion) through SystemEventController and checks
 * status, body and, in places, the raw text. The fixture writes rows straight into the test
 * database, Call then runs one controller method on a request, and SQL counts show what a deletion
 * left behind. The expected totals are sums over the rows that Fixture inserts, so a row added
 * there changes the statistics, group and deletion figures together. Trace rows are stamped at
 * +02:00 and event rows at +00:00, which matters wherever a test checks an age or a time bound.
 */
#include "history/system_event_api.h"

#include <gtest/gtest.h>

#include "api_call.h"
#include "trace_fixture.h"

namespace vm::history {
namespace {

// Seeds sessions, traces and events with plain SQL or trace specs, so a test can create states
// such as traces without a session or a session without traces. The database, the clock and the
// time service come from the base fixture.
class MaintenanceApiTest : public TraceRowsTest {
 protected:
  // The operating system's zone is UTC here, the grower's Sofia (the fixture's time service).
  SystemEventController Controller() {
    // A controller is built for each call, so what one call leaves for the next is what it stored
    // in the database.
    return SystemEventController(HistoryServices{*db_, time_, clock_, TimeZone::Utc()});
  }

  // Takes the endpoint as a pointer to a const member function, so one helper serves the reads and
  // the deletions alike. The query is passed as it stands in a URL, so special characters in it
  // must already be percent-encoded.
  ApiReply Call(http::Response (SystemEventController::*op)(http::Request&) const, const std::string& query = "",
                const std::string& body = "") {
    const SystemEventController c = Controller();
    return CallHandler([&](http::Request& req) { return (c.*op)(req); }, {}, query, body);
  }

  // The start time is the same for each session, so tests must tell sessions apart by id and
  // status. Without a meta argument the column gets an empty text, not NULL.
  void AddSession(const std::string& id, const std::string& status, const std::string& meta = "") {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO sessions (id, type, status, start_time, meta_json) VALUES (?, 'FLOW', ?, "
                          "'2026-01-15 09:00:00+02:00', ?)");
      q.bind(1, id);
      q.bind(2, status);
      q.bind(3, meta);
      q.exec();
    });
    // A fatal assertion in a helper leaves only the helper; the calling test goes on, and its
    // later counts may then fail as well.
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // The n rows share one time, so a group's first and last seen differ only when its sessions were
  // added with different times, as for p1 in Fixture.
  void AddTraces(const std::string& session, int n, const std::string& time) {
    for (int i = 0; i < n; ++i) {
      TraceSpec t;
      t.session = session;
      t.eventType = "LOG";
      t.time = time;
      AddTrace(t);
    }
  }
  // Severity and source are fixed, which is why the facets test expects INFO as the only severity.
  void AddEvent(const std::string& time, const std::string& category, const std::string& type,
                const std::string& message, const std::string& data = "") {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO system_events (timestamp, category, event_type, severity, source, message, "
                          "data_json) VALUES (?, ?, ?, 'INFO', 'System', ?, ?)");
      q.bind(1, time);
      q.bind(2, category);
      q.bind(3, type);
      q.bind(4, message);
      q.bind(5, data);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Every kind of stored history at once.
  void Fixture() {
    // Clearing first lets a test call this repeatedly, as the deletion test does for each case;
    // leftover rows would otherwise add to the exact counts. System events are not cleared here.
    Exec("DELETE FROM execution_traces");
    Exec("DELETE FROM sessions");
    Exec("DELETE FROM program_run_histories");
    AddSession("p1_flow_0_1700000000_a", "COMPLETED", R"({"templateName":"Summer"})");
    AddTraces("p1_flow_0_1700000000_a", 3, "2026-01-15 10:00:00+02:00");
    AddTraces("p1_window_w1", 2, "2026-01-15 10:05:00+02:00");  // the scheduler's rows: no session
    AddSession("p2_flow_1_1700000001_b", "RUNNING");
    AddTraces("p2_flow_1_1700000001_b", 1, "2026-01-15 11:00:00+02:00");
    AddSession("p3_flow_0_1700000002_c", "COMPLETED", R"({"templateName":"Older name"})");
    AddTraces("p3_flow_0_1700000002_c", 1, "2026-01-15 12:00:00+02:00");
    // The session of p3 says COMPLETED and "Older name" while this run history says CRASHED and
    // "Winter". The two disagree so that the group listing shows which one wins: it reports Winter
    // with an error.
    Exec(
        "INSERT INTO program_run_histories (id, template_id, template_name, status) VALUES ('p3', 't3', 'Winter', "
        "'CRASHED')");
    AddSession("test_flowA", "COMPLETED");
    AddTraces("test_flowA", 2, "2026-01-15 13:00:00+02:00");
    // Metadata that is not JSON must not break the listing; this run simply appears with an empty
    // name.
    AddSession("m_w1_flowB", "COMPLETED", "not json");
    AddTraces("m_w1_flowB", 1, "2026-01-15 14:00:00+02:00");
    AddSession("uuid-err", "ERROR");
    AddTraces("uuid-err", 2, "2026-01-15 15:00:00+02:00");
    AddTraces("ghost-run", 1, "2026-01-15 16:00:00+02:00");  // an orphan
    AddSession("fresh-run", "RUNNING");                      // just started: no trace yet
  }
  // The deletion test reads zero as "these traces are gone", so a session is only useful in its
  // list if Fixture gave it traces.
  int64_t Traces(const std::string& session) {
    return Count("SELECT count(*) FROM execution_traces WHERE session_id = '" + session + "'");
  }
  bool HasSession(const std::string& id) { return Count("SELECT count(*) FROM sessions WHERE id = '" + id + "'") > 0; }
};

// The figures for one kind of history. The keys are set in the order the reply writes them,
// because the statistics are compared as text.
json::Value Item(int64_t count, int64_t traces, int64_t zombies, int64_t errors) {
  json::Value v = json::Value::object();
  v["count"] = count;
  v["traces"] = traces;
  v["zombies"] = zombies;
  v["errors"] = errors;
  return v;
}

// Checks the totals and the grouping over one Fixture, where each session shows a different state:
// finished, running, failed, orphaned or without traces.
TEST_F(MaintenanceApiTest, StatsAndTraceSessionsOfEveryKind) {
  Fixture();
  AddEvent("2026-01-15 08:00:00+00:00", "PLAN", "PROGRAM_START", "started");
  AddEvent("2026-01-15 08:01:00+00:00", "LIFECYCLE", "SYSTEM_STARTUP", "");
  AddEvent("2026-01-15 08:02:00+00:00", "PLAN", "PROGRAM_STOP", "stopped");

  ApiReply r = Call(&SystemEventController::GetDataStats);
  ASSERT_EQ(r.status, 200);
  json::Value breakdown = json::Value::object();
  // Program runs have 3 + 2 + 1 + 1 = 7 traces, the scheduler's two rows for p1 included. The
  // running p2 is the one zombie, and the crash recorded only in p3's run history does not count
  // as an error here.
  breakdown["programRuns"] = Item(3, 7, 1, 0);
  breakdown["testFlows"] = Item(1, 2, 0, 0);
  // Traces are 1 for m_w1_flowB, 2 for uuid-err and 1 for ghost-run. The zombie is fresh-run,
  // which is RUNNING but has no trace.
  breakdown["standalone"] = Item(3, 4, 1, 1);
  // Only ghost-run counts: p1_window_w1 has no session either, but the scheduler's window rows are
  // not orphans.
  breakdown["orphan"] = Item(1, 1, 0, 0);
  // Two sessions are RUNNING, but only p2 has a trace, so the traced one alone is counted here.
  breakdown["zombie"] = Item(1, 1, 0, 0);
  breakdown["error"] = Item(1, 2, 0, 0);
  json::Value data = json::Value::object();
  data["systemEvents"] = 3;
  data["systemEventsBreakdown"] = json::Map({{"LIFECYCLE", 1}, {"PLAN", 2}});
  data["executionTraces"] = 13;
  // The seven are the added sessions, fresh-run among them; ghost-run and p1_window_w1 exist only
  // as traces.
  data["sessions"] = 7;
  data["sessionsBreakdown"] = json::Map({{"program", 3}, {"standalone", 3}, {"test", 1}});
  data["agentAudit"] = 0;
  data["tracesBreakdown"] = breakdown;
  // On the wire in the record's order.
  EXPECT_EQ(r.raw, json::Dump(http::Ok(data)));

  r = Call(&SystemEventController::GetTraceSessions);
  ASSERT_EQ(r.status, 200);
  struct Expected {
    const char *prefix, *name, *type;
    int flows, traces;
    const char *first, *last;
    bool error, zombie;
  };
  // Groups come newest last trace first. The p1 row joins a flow with 3 traces at 10:00 and the
  // window rows with 2 at 10:05, giving 2 flows and 5 traces. The session fresh-run is absent
  // because groups are made from traces.
  const Expected expected[] = {
      {"ghost-run", "", "standalone", 1, 1, "2026-01-15 16:00:00+02:00", "2026-01-15 16:00:00+02:00", false, false},
      {"uuid-err", "", "standalone", 1, 2, "2026-01-15 15:00:00+02:00", "2026-01-15 15:00:00+02:00", true, false},
      {"m_w1_flowB", "", "standalone", 1, 1, "2026-01-15 14:00:00+02:00", "2026-01-15 14:00:00+02:00", false, false},
      {"test_flowA", "", "test", 1, 2, "2026-01-15 13:00:00+02:00", "2026-01-15 13:00:00+02:00", false, false},
      {"p3", "Winter", "program", 1, 1, "2026-01-15 12:00:00+02:00", "2026-01-15 12:00:00+02:00", true, false},
      {"p2", "", "program", 1, 1, "2026-01-15 11:00:00+02:00", "2026-01-15 11:00:00+02:00", false, true},
      {"p1", "Summer", "program", 2, 5, "2026-01-15 10:00:00+02:00", "2026-01-15 10:05:00+02:00", false, false},
  };
  ASSERT_EQ(r.body["data"].size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const Expected& e = expected[i];
    json::Value v = json::Value::object();
    v["programPrefix"] = e.prefix;
    v["name"] = e.name;
    v["type"] = e.type;
    v["flowCount"] = e.flows;
    v["traceCount"] = e.traces;
    v["firstSeen"] = e.first;
    v["lastSeen"] = e.last;
    v["hasError"] = e.error;
    v["hasZombie"] = e.zombie;
    // Key order is left out of this comparison by sorting; the order on the wire is checked on the
    // raw text after the loop.
    json::SortKeys(v);
    EXPECT_EQ(r.body["data"][i], v) << i;
  }
  // Searching backwards from position 0 can match only at the start, so this tests that the reply
  // begins with the text.
  EXPECT_EQ(r.raw.rfind(R"({"data":[{"programPrefix":"ghost-run","name":"","type":"standalone",)"
                        R"("flowCount":1,"traceCount":1,"firstSeen":"2026-01-15 16:00:00+02:00","lastSeen":)"
                        R"("2026-01-15 16:00:00+02:00","hasError":false,"hasZombie":false},)",
                        0),
            0u);
}

// A flagged session marks every group whose prefix begins its id, ASCII case ignored, and no
// group whose prefix only sorts beside it.
TEST_F(MaintenanceApiTest, TraceSessionsFlagGroupsByPrefix) {
  Exec("DELETE FROM execution_traces");
  Exec("DELETE FROM sessions");
  AddTraces("p4_flow_0_1", 1, "2026-01-15 10:00:00+02:00");
  AddTraces("p40_flow_0_1", 1, "2026-01-15 11:00:00+02:00");
  AddTraces("p4", 1, "2026-01-15 12:00:00+02:00");  // a standalone run named like the plan
  AddTraces("m_2", 1, "2026-01-15 13:00:00+02:00");
  AddTraces("m_1", 1, "2026-01-15 13:00:00+02:00");  // same time: by prefix
  AddSession("P4_FLOW_0_2", "ERROR");                // no trace, upper case
  AddSession("m_10", "RUNNING");
  ApiReply r = Call(&SystemEventController::GetTraceSessions);
  ASSERT_EQ(r.status, 200);
  // P4_FLOW_0_2 begins with p4 once case is ignored, so it flags both p4 groups, the program and
  // the standalone run, but not p40. In the same way m_10 marks m_1 as a zombie and leaves m_2
  // alone.
  const struct {
    const char *prefix, *type;
    bool error, zombie;
  } expected[] = {
      {"m_1", "standalone", false, true}, {"m_2", "standalone", false, false}, {"p4", "standalone", true, false},
      {"p40", "program", false, false},   {"p4", "program", true, false},
  };
  ASSERT_EQ(r.body["data"].size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const json::Value& g = r.body["data"][i];
    EXPECT_EQ(g["programPrefix"], expected[i].prefix) << i;
    EXPECT_EQ(g["type"], expected[i].type) << i;
    EXPECT_EQ(g["hasError"], expected[i].error) << i;
    EXPECT_EQ(g["hasZombie"], expected[i].zombie) << i;
  }
}

// Checks which traces and sessions each delete request removes, then the age limit, then the
// requests that are refused.
TEST_F(MaintenanceApiTest, TraceDeletionByMode) {
  const struct {
    const char* body;
    std::vector<std::string> gone;  // sessions whose traces went
    // Here deleted counts traces and ghosts counts sessions removed with them. Prefix p1 gives 3 +
    // 2 = 5 traces but one ghost, as the window rows have no session; orphan gives none. Zombie
    // gives 1 trace and 2 ghosts, since fresh-run goes too. Mode names are case-sensitive: "TEST"
    // falls through to the age limit and finds nothing 30 days old. With all set the mode is
    // ignored, and 5 of the 6 traced sessions go, p2 being the one still RUNNING.
    int64_t deleted, ghosts;
  } cases[] = {
      {R"({"mode":"test"})", {"test_flowA"}, 2, 1},
      // Never the scheduler's window rows, never test rows.
      {R"({"mode":"orphan"})", {"ghost-run"}, 1, 0},
      {R"({"mode":"error"})", {"uuid-err"}, 2, 1},
      // Zombies: the running runs' traces, and the runs stuck running, traced or not.
      {R"({"mode":"zombie"})", {"p2_flow_1_1700000001_b"}, 1, 2},
      {R"({"mode":"prefix","sessionPrefix":"p1"})", {"p1_flow_0_1700000000_a", "p1_window_w1"}, 5, 1},
      // The pattern's own wildcards match themselves only.
      {R"({"mode":"prefix","sessionPrefix":"%"})", {}, 0, 0},
      {R"({"mode":"prefix","sessionPrefix":"p1_flow_"})", {"p1_flow_0_1700000000_a"}, 3, 1},
      {R"({"mode":"session","sessionId":"m_w1_flowB"})", {"m_w1_flowB"}, 1, 1},
      {R"({"sessionId":"m_w1_flowB"})", {"m_w1_flowB"}, 1, 1},
      {R"({"mode":"TEST","olderThanDays":30})", {}, 0, 0},
      {R"({"all":true,"mode":"test"})",
       {"p1_flow_0_1700000000_a", "p1_window_w1", "p2_flow_1_1700000001_b", "p3_flow_0_1700000002_c", "test_flowA",
        "m_w1_flowB", "uuid-err", "ghost-run"},
       13,
       5},
  };
  // The sessions that have traces in Fixture; fresh-run has none and is checked by its session row
  // instead.
  const std::vector<std::string> all = {"p1_flow_0_1700000000_a",
                                        "p1_window_w1",
                                        "p2_flow_1_1700000001_b",
                                        "p3_flow_0_1700000002_c",
                                        "test_flowA",
                                        "m_w1_flowB",
                                        "uuid-err",
                                        "ghost-run"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Fixture();
    ApiReply r = Call(&SystemEventController::DeleteTraces, "", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["deleted"], c.deleted);
    EXPECT_EQ(r.body["ghosts"], c.ghosts);
    for (const std::string& s : all) {
      // Compared both ways, so a mode that deletes too much fails just like one that deletes too
      // little.
      const bool gone = std::find(c.gone.begin(), c.gone.end(), s) != c.gone.end();
      EXPECT_EQ(Traces(s) == 0, gone) << s;
    }
    // A run that has just started survives every mode but the one that removes runs stuck running.
    EXPECT_EQ(HasSession("fresh-run"), std::string(c.body) != R"({"mode":"zombie"})");
  }

  // By age, in the grower's zone: the fixture's clock reads 2026-01-15 12:00 in Sofia.
  Fixture();
  // Seven days before the clock is exactly 2026-01-08 12:00:00+02:00. The row one second earlier
  // goes and the row on the limit stays. An unknown mode is accepted here because an age is given.
  AddTraces("aged", 1, "2026-01-08 11:59:59+02:00");
  AddTraces("young", 1, "2026-01-08 12:00:00+02:00");
  ApiReply r = Call(&SystemEventController::DeleteTraces, "", R"({"mode":"whatever","olderThanDays":7})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["deleted"], 1);
  EXPECT_EQ(Traces("aged"), 0);
  EXPECT_EQ(Traces("young"), 1);

  // Each of these must answer 400 with its exact message: a mode without its parameter, an unknown
  // mode with no age, an empty request and a field of the wrong type.
  const struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"mode":"session"})", "sessionId is required for mode session"},
      {R"({"mode":"prefix"})", "sessionPrefix is required for mode prefix"},
      {R"({"mode":"nonsense"})", "Invalid delete mode or missing parameters"},
      {R"({})", "Invalid delete mode or missing parameters"},
      {R"({"all":"yes"})", "json: cannot unmarshal string into field DeleteTracesRequest.all of type bool"},
  };
  for (const auto& c : refused) {
    r = Call(&SystemEventController::DeleteTraces, "", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, json::Map({{"success", false}, {"error", c.error}})) << c.body;
  }
  r = Call(&SystemEventController::DeleteTraces, "", "{");
  EXPECT_EQ(r.status, 400);
  // The 13 fixture traces and "young" are still there, so no refused request deleted anything.
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces"), 14);
}

TEST_F(MaintenanceApiTest, EventsAreFilteredSortedAndPaged) {
  // One transaction commits the 150 rows together instead of one by one.
  ASSERT_TRUE(db_->Transaction([&](SQLite::Database& c) {
                   SQLite::Statement q(c,
                                       "INSERT INTO system_events (timestamp, category, event_type, severity, source, "
                                       "message, data_json) VALUES (?, ?, 'DEVICE_ONLINE', 'INFO', 'HardwareService', "
                                       "?, '')");
                   for (int i = 0; i < 150; ++i) {
                     // SQLite refuses new bindings on a statement that has been stepped until it
                     // is reset.
                     q.reset();
                     // Row i lies 150 - i minutes before the fixed time, so board 0 is the oldest
                     // and board 149 the newest, one minute before it. Even rows are HARDWARE and
                     // odd ones ZZZ, 75 of each.
                     q.bind(1, db::FormatDbTimeAt(FixedNow() - minutes(150 - i), seconds(0)));
                     q.bind(2, i % 2 == 0 ? "HARDWARE" : "ZZZ");
                     q.bind(3, "board " + std::to_string(i));
                     q.exec();
                   }
                 })
                  .ok());
  AddEvent("2026-01-15 10:30:00+00:00", "PLAN", "PROGRAM_PAUSE", "PROGRAM_PAUSE: 100% full_tank",
           R"({"programID":"plan-7","reason":"100% full_tank"})");

  // An unknown sort column sorts by time; an order other than "asc" is descending.
  ApiReply r = Call(&SystemEventController::GetEvents, "sortBy=category&order=ASC&limit=1001&offset=-3");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["total"], 151);
  ASSERT_EQ(r.body["data"].size(), 100u);
  EXPECT_EQ(r.body["data"][0]["eventType"], "PROGRAM_PAUSE");
  EXPECT_EQ(r.body["data"][1]["message"], "board 149");
  // Ascending by time, the offset skips board 0.
  r = Call(&SystemEventController::GetEvents, "order=asc&limit=2&offset=1");
  EXPECT_EQ(r.body["data"][0]["message"], "board 1");
  // The message sort is by character code: the capital P comes before the small b of "board",
  // which a sort ignoring case would reverse.
  r = Call(&SystemEventController::GetEvents, "sortBy=message&order=asc&limit=1");
  EXPECT_EQ(r.body["data"][0]["message"], "PROGRAM_PAUSE: 100% full_tank");

  // Filters; the message is a substring, its "%" and "_" only themselves, letter case ignored.
  r = Call(&SystemEventController::GetEvents, "message=0%25%20FULL_");
  EXPECT_EQ(r.body["total"], 1);
  // As a wildcard the percent sign would match all 151 rows.
  EXPECT_EQ(Call(&SystemEventController::GetEvents, "message=%25").body["total"], 1);
  EXPECT_EQ(Call(&SystemEventController::GetEvents, "programId=plan-7").body["total"], 1);
  EXPECT_EQ(Call(&SystemEventController::GetEvents, "category=HARDWARE&type=DEVICE_ONLINE").body["total"], 75);
  EXPECT_EQ(Call(&SystemEventController::GetEvents, "severity=CRITICAL").body["total"], 0);
  // "from" in another offset is moved into the rows' zone; a bound that does not read is ignored.
  r = Call(&SystemEventController::GetEvents, "from=2026-01-15T12:29:00%2B02:00&to=2026-01-15T10:31:00Z");
  EXPECT_EQ(r.body["total"], 1);
  EXPECT_EQ(Call(&SystemEventController::GetEvents, "from=yesterday").body["total"], 151);

  r = Call(&SystemEventController::GetEventFacets);
  ASSERT_EQ(r.status, 200);
  // Facets list each stored value once, in sorted order.
  EXPECT_EQ(r.body["data"]["categories"], json::Value::array({"HARDWARE", "PLAN", "ZZZ"}));
  EXPECT_EQ(r.body["data"]["types"], json::Value::array({"DEVICE_ONLINE", "PROGRAM_PAUSE"}));
  EXPECT_EQ(r.body["data"]["severities"], json::Value::array({"INFO"}));
}

// Shows the precedence when several choices are given: all first, then ids, then age.
TEST_F(MaintenanceApiTest, EventDeletionInItsOrderOfChoice) {
  AddEvent("2026-01-08 09:59:59+00:00", "PLAN", "PROGRAM_START", "old");  // clock: 2026-01-15 10:00 UTC
  AddEvent("2026-01-08 10:00:00+00:00", "PLAN", "PROGRAM_START", "week");
  AddEvent("2026-01-15 09:00:00+00:00", "PLAN", "PROGRAM_STOP", "new");
  // A false flag, an empty list and zero days each count as not given, so nothing is deleted and
  // the request is refused.
  ApiReply r = Call(&SystemEventController::DeleteEvents, "", R"({"all":false,"ids":[],"olderThanDays":0})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json::Map({{"success", false}, {"error", "Must specify 'all', 'ids' or 'olderThanDays'"}}));
  EXPECT_EQ(Call(&SystemEventController::DeleteEvents, "", "{}").status, 400);
  EXPECT_EQ(Call(&SystemEventController::DeleteEvents, "", "[").status, 400);

  // The limit is 2026-01-08 10:00:00 UTC; "old" is one second before it and goes, while "week"
  // lies exactly on it and stays.
  r = Call(&SystemEventController::DeleteEvents, "", R"({"olderThanDays":7})");
  EXPECT_EQ(r.body, json::Map({{"success", true}, {"deleted", 1}}));
  // Ids before age.
  const int64_t newest = Count("SELECT id FROM system_events WHERE message = 'new'");
  // An age of one day would also have removed "week", so its survival shows that the age is
  // ignored once ids are given.
  r = Call(&SystemEventController::DeleteEvents, "",
           R"({"ids":[)" + std::to_string(newest) + R"(],"olderThanDays":1})");
  EXPECT_EQ(r.body["deleted"], 1);
  EXPECT_EQ(Count("SELECT count(*) FROM system_events WHERE message = 'week'"), 1);
  // No event has id 999, yet the remaining row goes, because all overrides the list.
  r = Call(&SystemEventController::DeleteEvents, "", R"({"all":true,"ids":[999]})");
  EXPECT_EQ(r.body["deleted"], 1);
  EXPECT_EQ(Count("SELECT count(*) FROM system_events"), 0);
}

}  // namespace
}  // namespace vm::history
