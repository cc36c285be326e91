/*
 * Checks that SQLite computes a trace row's reading, dose, device and capture columns from its
 * event type and JSON data, and that writers can't set them. The tests insert rows through a small
 * helper on the fixture's migrated database, then read the computed columns back as SQL literals,
 * so NULL, text and numbers stay distinct. Others cover the table's defaults, its ids and a
 * repeated migration. The last test needs no database: it compares the direct JSON writer of a
 * trace row with the dump of the row's value.
 */
#include "db/execution_traces.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include "db_fixture.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/init_db.h"
#include "db/time_text.h"
#include "db/trace_rows.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;

// The order matters: the schema test expects the columns in exactly this sequence after the stored
// ones. The names are also pasted into the SELECT that reads them back.
const std::vector<std::string> kGenerated = {"sensor_val",    "actuator_ml",   "actuator_doses", "actuator_duration",
                                             "device_id",     "device_name",   "device_type",    "analytics_label",
                                             "resource_role", "captured_flow", "captured_start", "captured_end"};

class TracesTest : public MigratedDbTest {
 protected:
  // Without data the third parameter stays unbound, which SQLite treats as NULL. A row the table
  // refuses comes back as a failed result, so tests can check for refusal; otherwise the result is
  // the new row's id.
  Result<int64_t> Insert(const std::string& eventType, const std::optional<std::string>& dataJson) {
    return db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "INSERT INTO execution_traces (session_id, event_type, data_json) VALUES (?, ?, ?)");
      q.bind(1, std::string("session-1"));
      q.bind(2, eventType);
      if (dataJson) q.bind(3, *dataJson);
      q.exec();
      return c.getLastInsertRowid();
    });
  }

  // Each generated column of a row in SQL literal form ("NULL", "250.0", "'pump-1'").
  std::map<std::string, std::string> Generated(int64_t id) {
    return db_->With([&](SQLite::Database& c) {
      std::string sql = "SELECT ";
      // quote() shows the storage class along with the value: a missing value reads NULL, a text
      // keeps its quotes, and a REAL keeps its decimal point, as in 250.0.
      for (size_t i = 0; i < kGenerated.size(); ++i) sql += (i > 0 ? ", quote(" : "quote(") + kGenerated[i] + ")";
      SQLite::Statement q(c, sql + " FROM execution_traces WHERE id = ?");
      q.bind(1, id);
      // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
      // return a map.
      EXPECT_TRUE(q.executeStep());
      std::map<std::string, std::string> out;
      for (size_t i = 0; i < kGenerated.size(); ++i) out[kGenerated[i]] = q.getColumn(static_cast<int>(i)).getString();
      return out;
    });
  }
};

TEST_F(TracesTest, ColumnsAreStoredThenGenerated) {
  auto cols = db_->With([](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT name, type, hidden FROM pragma_table_xinfo('execution_traces')");
    std::vector<std::string> out;
    while (q.executeStep())
      out.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " + q.getColumn(2).getString());
    return out;
  });
  std::vector<std::string> want = {
      "id INTEGER 0",   "session_id TEXT 0", "flow_id TEXT 0", "timestamp DATETIME 0", "event_type TEXT 0",
      "node_id TEXT 0", "node_label TEXT 0", "handle TEXT 0",  "message TEXT 0",       "data_json TEXT 0"};
  // Hidden kind 2: a virtual generated column.
  for (const auto& g : kGenerated) {
    // The five columns that describe the device are text, all others REAL; that type is why a JSON
    // integer such as 250 reads back as 250.0.
    bool text =
        g == "device_id" || g == "device_name" || g == "device_type" || g == "analytics_label" || g == "resource_role";
    want.push_back(g + (text ? " TEXT 2" : " REAL 2"));
  }
  EXPECT_EQ(cols, want);
}

struct GeneratedCase {
  const char* name;
  const char* eventType;
  std::optional<std::string> dataJson;        // nullopt: NULL
  std::map<std::string, std::string> filled;  // every other generated column reads NULL
};

TEST_F(TracesTest, GeneratedColumnsFollowTheEventData) {
  // Only the inputs member, without the braces around it, so a case can put it into an object next
  // to its own outputs.
  const std::string device =
      R"("inputs":{"deviceId":"pump-1","deviceName":"Pump","deviceType":"pump","analyticsLabel":"A","resourceRole":"water")";
  // The pairs show which columns depend on the event type. A targetMl of 250 fills actuator_ml on
  // BLOCK_END, but the same value on BLOCK_START leaves it NULL, while the device columns and the
  // sensor value are filled on other events too.
  const std::vector<GeneratedCase> cases = {
      {"block end with a target volume", "BLOCK_END", R"({"outputs":{"targetMl":250}})", {{"actuator_ml", "250.0"}}},
      {"block start carries no actuator values",
       "BLOCK_START",
       "{" + device + R"(},"outputs":{"targetMl":250,"duration":4}})",
       {{"device_id", "'pump-1'"},
        {"device_name", "'Pump'"},
        {"device_type", "'pump'"},
        {"analytics_label", "'A'"},
        {"resource_role", "'water'"}}},
      {"no data", "BLOCK_END", std::nullopt, {}},
      {"empty object", "BLOCK_END", "{}", {}},
      {"sensor reading on any event",
       "SENSOR_READ",
       R"({"outputs":{"reading_standard":{"val":6.2}}})",
       {{"sensor_val", "6.2"}}},
      {"doses and duration on block end",
       "BLOCK_END",
       R"({"inputs":{"params":{"amount":3}},"outputs":{"duration":12.5}})",
       {{"actuator_doses", "3.0"}, {"actuator_duration", "12.5"}}},
      {"doses ignored elsewhere", "BLOCK_START", R"({"inputs":{"params":{"amount":3}}})", {}},
      {"captured flow",
       "WINDOW_END",
       R"({"inputs":{"sensor_capture":{"delta":-1.5,"start_val":10,"end_val":8.5}}})",
       {{"captured_flow", "-1.5"}, {"captured_start", "10.0"}, {"captured_end", "8.5"}}},
  };
  for (const auto& c : cases) {
    auto id = Insert(c.eventType, c.dataJson);
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().Message();
    auto got = Generated(*id);
    for (const auto& col : kGenerated) {
      // Columns a case does not list are checked as well and must read NULL, so a value that lands
      // in the wrong column fails the case.
      auto it = c.filled.find(col);
      EXPECT_EQ(got[col], it == c.filled.end() ? "NULL" : it->second) << c.name << ": " << col;
    }
  }
}

TEST_F(TracesTest, WritersCannotNameGeneratedColumns) {
  Status insert = db_->Exec("INSERT INTO execution_traces (session_id, event_type, sensor_val) VALUES ('s', 'X', 1)");
  EXPECT_FALSE(insert.ok());
  // Puts a row in the table, so the refused UPDATE has something it would otherwise change.
  ASSERT_TRUE(Insert("X", "{}").ok());
  EXPECT_FALSE(db_->Exec("UPDATE execution_traces SET actuator_ml = 3").ok());
}

TEST_F(TracesTest, DataMustBeJson) {
  // Both plain text and JSON that breaks off midway are refused. NULL is a different matter: other
  // tests insert rows without data.
  EXPECT_FALSE(Insert("BLOCK_END", "not json").ok());
  EXPECT_FALSE(Insert("BLOCK_END", "{\"inputs\":").ok());
  EXPECT_TRUE(Insert("BLOCK_END", R"({"inputs":{}})").ok());
}

TEST_F(TracesTest, TimestampDefaultsAndIdsAreNeverReused) {
  // Together with the second allowed below, the stamp may lie up to two seconds before the insert,
  // which leaves room for a default that holds whole seconds.
  Time before = Now() - std::chrono::seconds(1);
  auto first = Insert("A", std::nullopt);
  auto second = Insert("B", std::nullopt);
  ASSERT_TRUE(first.ok() && second.ok());
  auto stamp = db_->With([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT timestamp FROM execution_traces WHERE id = ?");
    q.bind(1, *first);
    q.executeStep();
    return q.getColumn(0).getString();
  });
  auto t = ParseDbTime(stamp);
  ASSERT_TRUE(t.ok()) << stamp;
  EXPECT_GE(*t, before - std::chrono::seconds(1));

  // An ordinary SQLite rowid would start again at 1 once the table is empty. The third id still
  // has to exceed the second, so an id held elsewhere never comes to mean another row.
  ASSERT_TRUE(db_->Exec("DELETE FROM execution_traces").ok());
  auto third = Insert("C", std::nullopt);
  ASSERT_TRUE(third.ok());
  EXPECT_GT(*third, *second);
}

TEST_F(TracesTest, MigratingAgainChangesNothing) {
  ASSERT_TRUE(Insert("BLOCK_END", R"({"outputs":{"targetMl":5}})").ok());
  // Covers the table and whatever belongs to it, such as indexes. Entries SQLite creates by itself
  // have no sql text, and coalesce keeps their names from turning into NULL in the concatenation.
  auto schema = [&] {
    return db_->With([](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "SELECT name || coalesce(sql, '') FROM sqlite_master WHERE tbl_name = 'execution_traces' "
                          "ORDER BY name");
      std::string out;
      while (q.executeStep()) out += q.getColumn(0).getString() + "\n";
      return out;
    });
  };
  std::string before = schema();
  // The fixture has already migrated this database, so this run must find nothing to do. The row
  // count afterwards shows that the table was not emptied and built again.
  ASSERT_TRUE(MigrateExecutionTraces(*db_).ok());
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(
      db_->With([](SQLite::Database& c) { return c.execAndGet("SELECT count(*) FROM execution_traces").getInt(); }), 1);
}

// The list answers write trace records straight into their buffer; they must be the bytes of the
// record's JSON value, member for member.
TEST(TraceRowJson, WrittenStraightIsTheValuesText) {
  ExecutionTraceRow full;
  full.Trace.ID = 42;
  full.Trace.SessionID = "p1_flow_0_1";
  full.Trace.FlowID = "f\"1";
  // A time with half a second in it, 00:00:01.5 on 1 March 2026, so the fraction has to be written
  // alike by both encoders.
  full.Trace.Timestamp = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::milliseconds(1500);
  full.Trace.EventType = "BLOCK_END";
  full.Trace.NodeID = "n1";
  full.Trace.NodeLabel = "pH \u00e9 <read>";
  full.Trace.Handle = "out";
  full.Trace.Message = "line\nbreak";
  full.Trace.DataJSON = R"({"value":5.5})";
  full.SensorVal = 5.5;
  full.ActuatorML = 0.1;
  full.ActuatorDoses = -3;
  full.ActuatorDuration = 1e21;
  full.DeviceID = "ph-1";
  full.DeviceName = "Probe";
  full.DeviceType = "SENSOR";
  full.AnalyticsLabel = "ph";
  full.ResourceRole = "water";
  // This member is given text while its neighbours get numbers, so both kinds of value pass
  // through the writer.
  full.CapturedFlow = "-0.5";
  full.CapturedStart = 100;
  full.CapturedEnd = 99.75;
  ExecutionTraceRow empty;  // every member that may be left out is
  ExecutionTraceRow negative;
  negative.Trace.ID = -7;
  for (const ExecutionTraceRow* row : {&full, &empty, &negative}) {
    std::string written;
    row->WriteJson(written);
    EXPECT_EQ(written, json::Dump(row->ToJson()));
  }
  // The full row has 22 members: ten from the trace itself and one for each of the twelve
  // generated columns. Nine remain when nothing is set, so thirteen are optional.
  EXPECT_EQ(full.ToJson().size(), 22u);
  EXPECT_EQ(empty.ToJson().size(), 9u);
  // A negative id is written as 0, and the loop above has checked that the direct writer does the
  // same.
  EXPECT_EQ(negative.ToJson()["id"], 0);
}

}  // namespace
}  // namespace vm::db
