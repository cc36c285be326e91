/*
 * Checks the session, system event and trace tables on a migrated database, and the text form of
 * times written with an offset. Rows go in through the store functions and are read back partly
 * through those and partly through raw SQL, so the stored text is checked apart from the code that
 * parses it. The catalogue helpers in the fixture compare tables and indexes with the expected
 * schema. Times start from one fixed instant, which keeps the expected strings constant whatever
 * the machine's clock or zone.
 */
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "db/record_helpers.h"
#include "db/session_store.h"
#include "db/system_event_store.h"
#include "db/time_text.h"
#include "db/trace_store.h"
#include "db_fixture.h"

namespace vm::db {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// Leaves the status and end time at the struct's defaults. The recovery test relies on that: a
// session built here and never completed must count as running.
Session RunOf(const std::string& id, Time start, const std::string& type = "FLOW",
              std::optional<std::string> program = std::nullopt, std::optional<std::string> trigger = std::nullopt) {
  Session s;
  s.ID = id;
  s.Type = type;
  s.StartTime = start;
  s.ProgramID = std::move(program);
  s.TriggerID = std::move(trigger);
  return s;
}

ExecutionTrace Trace(const std::string& session, Time at, const std::string& type) {
  ExecutionTrace t;
  t.SessionID = session;
  t.Timestamp = at;
  t.EventType = type;
  return t;
}

class HistoryTablesTest : public MigratedDbTest {
 protected:
  // Returns a set because the tests ask just for membership, so further indexes on the table do no
  // harm.
  std::set<std::string> Indexes(const std::string& table) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?");
      q.bind(1, table);
      std::set<std::string> out;
      while (q.executeStep()) out.insert(q.getColumn(0).getString());
      return out;
    });
  }
  // Builds one string per column from its name, lower-cased type and NOT NULL flag, for example
  // "type text 1". The flag reflects the declaration alone, which is why the primary key "id" can
  // show 0. The word notnull is quoted because it is also an SQL keyword.
  std::vector<std::string> Columns(const std::string& table) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT name || ' ' || lower(type) || ' ' || \"notnull\" FROM pragma_table_info(?)");
      q.bind(1, table);
      std::vector<std::string> out;
      while (q.executeStep()) out.push_back(q.getColumn(0).getString());
      return out;
    });
  }
  // Reads the first column of the first row. A NULL and a missing row give different marker texts,
  // so a failed comparison shows which of the two happened.
  std::string Text(const std::string& sql) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      return q.executeStep() ? (q.getColumn(0).isNull() ? std::string("<null>") : q.getColumn(0).getString())
                             : std::string("<none>");
    });
  }
};

TEST_F(HistoryTablesTest, SessionsAndSystemEventsHaveTheirColumnsAndIndexes) {
  EXPECT_EQ(Columns("sessions"),
            (std::vector<std::string>{"id text 0", "parent_session_id text 0", "program_id text 0", "window_id text 0",
                                      "trigger_id text 0", "type text 1", "status text 1", "start_time datetime 1",
                                      "end_time datetime 0", "meta_json text 0"}));
  EXPECT_EQ(Columns("system_events"),
            (std::vector<std::string>{"id integer 0", "timestamp datetime 1", "category text 1", "event_type text 1",
                                      "severity text 1", "source text 0", "message text 0", "data_json text 0"}));
  const auto sessions = Indexes("sessions");
  for (const char* name : {"idx_sessions_parent_session_id", "idx_sessions_program_id", "idx_sessions_window_id",
                           "idx_sessions_trigger_id", "idx_sessions_status"})
    EXPECT_TRUE(sessions.count(name)) << name;
  const auto events = Indexes("system_events");
  for (const char* name : {"idx_system_events_timestamp", "idx_system_events_category", "idx_system_events_event_type",
                           "idx_sysevents_cat_ts", "idx_sysevents_type_ts", "idx_sysevents_severity"})
    EXPECT_TRUE(events.count(name)) << name;
  // SQLite reports a default as the SQL expression that was declared, so the single quotes are
  // part of the expected text.
  EXPECT_EQ(Text("SELECT dflt_value FROM pragma_table_info('system_events') WHERE name = 'severity'"), "'INFO'");
}

TEST_F(HistoryTablesTest, SessionLifeAndCrashRecovery) {
  const Time start = Time(seconds(1'768'471'200));  // 2026-01-15 10:00:00 UTC
  ASSERT_TRUE(CreateSession(*db_, RunOf("a", start, "FLOW", "p"), hours(2)).ok());
  ASSERT_TRUE(CreateSession(*db_, RunOf("b", start), hours(2)).ok());
  ASSERT_TRUE(CreateSession(*db_, RunOf("c", start), hours(2)).ok());
  EXPECT_FALSE(CreateSession(*db_, RunOf("a", start), hours(2)).ok());  // exists

  // The result has two layers: ok() says the statement ran, and the bool inside says whether a
  // session was found. An unknown id is therefore a success holding false, not an error.
  auto ended = CompleteSession(*db_, "b", start + seconds(30), hours(2));
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(*ended);
  auto missing = CompleteSession(*db_, "zz", start, hours(2));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);

  auto a = GetSession(*db_, "a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ProgramID, std::optional<std::string>("p"));
  EXPECT_EQ(a->WindowID, std::nullopt);
  EXPECT_EQ(a->StartTime, start);
  // The last argument of the create and complete calls is the offset used in the stored text:
  // 10:00 UTC with two hours becomes 12:00+02:00. The instant read back above is still equal to
  // the original.
  EXPECT_EQ(Text("SELECT start_time FROM sessions WHERE id = 'a'"), "2026-01-15 12:00:00+02:00");
  EXPECT_EQ(Text("SELECT end_time FROM sessions WHERE id = 'b'"), "2026-01-15 12:00:30+02:00");
  EXPECT_TRUE(IsRecordNotFound(GetSession(*db_, "zz").error()));

  // Sessions "a" and "c" were never completed, so two rows change. "b" already has an end and must
  // keep both its status and its time.
  auto aborted = AbortRunningSessions(*db_, start + hours(1));
  ASSERT_TRUE(aborted.ok());
  EXPECT_EQ(*aborted, 2);
  // The inner query sorts by id before the rows are joined, as group_concat on its own promises no
  // order.
  EXPECT_EQ(Text("SELECT group_concat(id || ':' || status, ',') FROM (SELECT * FROM sessions ORDER BY id)"),
            "a:ABORTED,b:COMPLETED,c:ABORTED");
  EXPECT_EQ(GetSession(*db_, "a")->EndTime, std::optional<Time>(start + hours(1)));
}

// Five sessions go in and three are removed: "orphan", "test" and "manual". "kept" stays because
// it has a trace, and "other" stays without one because its type and missing trigger put it
// outside the clean-up.
TEST_F(HistoryTablesTest, OrphanSessionsGoWhenNoTraceIsLeft) {
  const Time t = Time(seconds(1'768'471'200));
  ASSERT_TRUE(CreateSession(*db_, RunOf("kept", t), seconds(0)).ok());
  ASSERT_TRUE(CreateSession(*db_, RunOf("orphan", t), seconds(0)).ok());
  ASSERT_TRUE(CreateSession(*db_, RunOf("test", t, "TEST"), seconds(0)).ok());
  ASSERT_TRUE(CreateSession(*db_, RunOf("other", t, "OTHER"), seconds(0)).ok());
  // Differs from "other" in its trigger alone, so its removal shows that the trigger decides as
  // well as the type.
  ASSERT_TRUE(CreateSession(*db_, RunOf("manual", t, "OTHER", std::nullopt, "manual_intervention"), seconds(0)).ok());
  auto id = InsertTrace(*db_, Trace("kept", t, "LOG"), seconds(0));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto gone = DeleteOrphanSessions(*db_);
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_EQ(*gone, 3);
  EXPECT_EQ(Text("SELECT group_concat(id, ',') FROM (SELECT id FROM sessions ORDER BY id)"), "kept,other");
}

TEST_F(HistoryTablesTest, TraceWriterInsertsAndReplacesABlockEnd) {
  const Time t = Time(seconds(1'768'471'200));
  // The writer works on the connection lent by With, so it must not outlive this lambda. A failed
  // ASSERT in here leaves just the lambda, and the query after it still runs.
  db_->With([&](SQLite::Database& c) {
    TraceWriter w(c);
    ExecutionTrace row = Trace("s", t, "BLOCK_END");
    row.FlowID = "f";
    row.NodeID = "n";
    row.NodeLabel = "L";
    row.Handle = "h";
    row.Message = "m";
    row.DataJSON = R"({"outputs":{"witness_status":"preliminary","targetMl":5}})";
    const int64_t first = w.Insert(row, hours(-5));
    row.DataJSON = R"({"outputs":{"witness_status":"final"}})";
    const int64_t second = w.Insert(row, hours(-5));
    // Both rows share session, node and timestamp, so the time cannot separate them: the later
    // insert must win.
    auto newest = w.NewestBlockEnd("s", "n");
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->ID, second);
    EXPECT_FALSE(w.NewestBlockEnd("s", "other").has_value());
    // Replaces the older row by its id, although a newer one exists for the node. Its time moves
    // from 05:00:00 to 05:00:01 at offset -5, and its amount follows the new JSON from 5 to 7.
    EXPECT_TRUE(w.ReplaceBlockEnd(first, R"({"outputs":{"targetMl":7}})", t + seconds(1), hours(-5), ""));
    EXPECT_FALSE(w.ReplaceBlockEnd(9999, "{}", t, hours(0), "x"));
  });
  // Joining with || gives NULL if one part is NULL, so this comparison also proves that all four
  // columns are filled.
  EXPECT_EQ(Text("SELECT timestamp || '|' || message || '|' || actuator_ml || '|' || handle FROM execution_traces "
                 "ORDER BY id LIMIT 1"),
            "2026-01-15 05:00:01-05:00|m|7.0|h");
}

TEST(FormatDbTimeAt, WritesTheGivenOffset) {
  // The 250 milliseconds appear as ".25" in the text, as trailing zeros are dropped.
  const Time t = Time(seconds(1'768'471'200)) + std::chrono::milliseconds(250);
  EXPECT_EQ(FormatDbTimeAt(t, seconds(0)), "2026-01-15 10:00:00.25+00:00");
  EXPECT_EQ(FormatDbTimeAt(t, hours(2)), "2026-01-15 12:00:00.25+02:00");
  // Eleven hours back from 10:00 crosses midnight, so the date has to change along with the hour.
  EXPECT_EQ(FormatDbTimeAt(t, -hours(11)), "2026-01-14 23:00:00.25-11:00");
  EXPECT_EQ(FormatDbTimeAt(t, hours(5) + std::chrono::minutes(30)), "2026-01-15 15:30:00.25+05:30");
  // Parsing must take the offset off again: 12:00:00.25+02:00 has to come back as the same
  // instant, fraction included.
  auto back = ParseDbTime(FormatDbTimeAt(t, hours(2)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace vm::db
