/*
 * Exports the execution traces of a label into an SQLite archive file of its own and checks what
 * lands there: row contents, metadata, indexes, commit batches, refusals and the download copy.
 * Most tests seed devices and traces in the main database, call ExportDevice, then open the
 * archive and compare what it holds. A test's steps share the fixture's database, clock, archive
 * root and guard, so a second export meets the file the first one left. The tests on interruption
 * and on locking run the export in another thread or process and wait for a visible state before
 * they act on it.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive_fixture.h"
#include "support/log_file.h"

namespace vm::backup {
namespace {

// The archive's row of `id` as "<timestamp>|<event_type>|<sensor>|<raw>|<raw unit>|<ml>|<dur>|<doses>|
// <start>|<end>|<flow>|<status>|<error>|<extra>", NULL written as "-".
std::string ArchivedRow(SQLite::Database& a, int64_t id) {
  // The order of the SELECT list is the order of the fields in the returned text, so a column
  // added in the middle shifts every expected string that follows it.
  SQLite::Statement q(a,
                      "SELECT timestamp, event_type, sensor_val, raw_val, raw_unit, actuator_ml, actuator_duration, "
                      "actuator_doses, captured_start, captured_end, captured_flow, status, error_msg, extra_json "
                      "FROM raw_traces WHERE id = ?");
  q.bind(1, id);
  // Reading a column without a current row would throw. The marker lets the caller's comparison
  // fail with a readable text instead.
  if (!q.executeStep()) return "<no row>";
  std::string out;
  for (int i = 0; i < q.getColumnCount(); ++i) {
    if (i > 0) out += '|';
    const SQLite::Column c = q.getColumn(i);
    if (c.isNull()) {
      out += '-';
    } else if (c.isFloat() || c.isInteger()) {
      out += json::FormatNumber(c.getDouble());
    } else {
      out += c.getString();
    }
  }
  return out;
}

// The indexes of an archive file, by name.
std::vector<std::string> IndexNames(SQLite::Database& a) {
  std::vector<std::string> names;
  // SQLite keeps a NULL sql for the indexes it makes itself, such as the one behind a TEXT PRIMARY
  // KEY. The filter drops those and leaves the ones created by a statement.
  SQLite::Statement q(a, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  while (q.executeStep()) names.push_back(q.getColumn(0).getString());
  return names;
}

// Must stay in alphabetical order: IndexNames sorts by name and the vectors are compared position
// by position.
const std::vector<std::string> kArchiveIndexes = {"idx_raw_sensor_val", "idx_raw_timestamp", "idx_raw_traces_unique"};

using ArchiveExport = ArchiveTest;

TEST_F(ArchiveExport, CopiesALabelsRowsAndNamesTheDevice) {
  AddDevice("dev-ph", "pH probe", "SENSOR", "ph1", "ph", "PH-4502C");
  json::Value withRaw = Reading("dev-ph", "ph1", 6.1);
  withRaw["outputs"]["reading_raw"] = {{"val", 512}, {"unit", "adc"}};
  const int64_t first = AddTrace(withRaw, At(2025, 5, 1, 14, 5, 9, 3h, 250ms), 3h);
  // Added after the first reading but one second earlier, so archive_first_seen has to come from
  // the timestamps and not from the order of insertion.
  const int64_t start =
      AddTrace(json::Value{{"inputs", {{"analyticsLabel", "ph1"}}}}, At(2025, 5, 1, 14, 5, 8, 3h), 3h, "BLOCK_START");
  const int64_t second = AddTrace(Reading("dev-ph", "ph1", 6.3), At(2025, 5, 1, 15, 0, 0, 3h), 3h);
  AddTrace(Reading("dev-ec", "ec1", 1.2), At(2025, 5, 1, 15, 0, 0, 3h), 3h);  // another label

  auto file = Archives().ExportDevice("ph1");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_EQ(*file, ArchiveFile("ph1"));

  SQLite::Database a = OpenArchiveFile("ph1");
  // The timestamp is local time with its offset. The 250 ms appear as ".25" without a trailing
  // zero, and a whole second, as in the rows below, has no fraction at all.
  EXPECT_EQ(ArchivedRow(a, first), "2025-05-01 14:05:09.25+03:00|BLOCK_END|6.1|512|adc|-|-|-|-|-|-|success|-|-");
  EXPECT_EQ(ArchivedRow(a, start), "2025-05-01 14:05:08+03:00|BLOCK_START|-|-|-|-|-|-|-|-|-|success|-|-");
  EXPECT_EQ(ArchivedRow(a, second), "2025-05-01 15:00:00+03:00|BLOCK_END|6.3|-|-|-|-|-|-|-|-|success|-|-");
  EXPECT_EQ(Count("ph1"), 3);

  const auto meta = Meta("ph1");
  // The span from 14:05:08 to 15:00:00 is 3292 s, about 0.04 days, hence "0.0". Three rows make
  // two intervals, so the sample interval is 3292 / 2 = 1646 s. The block start has no reading and
  // stays out of the average: (6.1 + 6.3) / 2 = 6.20. The raw unit comes from the one row that has
  // one. The map is compared whole, so an extra key fails the test as surely as a missing one.
  const std::map<std::string, std::string> want = {
      {"source_system", "VornaMarks v5.5"},
      {"analytics_label", "ph1"},
      {"device_name", "pH probe"},
      {"device_type", "SENSOR"},
      {"resource_role", "ph"},
      {"model_id", "PH-4502C"},
      {"last_synced_at", "2025-05-02T08:00:00Z"},
      {"created_at", "2025-05-02T08:00:00Z"},
      {"raw_unit", "adc"},
      {"archive_records_count", "3"},
      {"archive_first_seen", "2025-05-01 14:05:08+03:00"},
      {"archive_last_seen", "2025-05-01 15:00:00+03:00"},
      {"primary_metric", "sensor_val"},
      {"primary_unit", "pH"},
      {"min_val", "6.10"},
      {"max_val", "6.30"},
      {"avg_val", "6.20"},
      {"error_records_count", "0"},
      {"data_span_days", "0.0"},
      {"sample_interval_sec", "1646"},
  };
  EXPECT_EQ(meta, want);
}

TEST_F(ArchiveExport, ASecondExportAddsNothingAndKeepsTheCreationTime) {
  AddDevice("dev-ph", "pH probe", "SENSOR", "ph1");
  const int64_t id = AddTrace(Reading("dev-ph", "ph1", 6.1), At(2025, 5, 1, 10, 0, 0));
  AddTrace(Reading("dev-ph", "ph1", 6.2), At(2025, 5, 1, 10, 1, 0));
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());

  // The history rewrites a block end under its id; the archive keeps what it was given.
  auto st = db_->Try([&](SQLite::Database& c) {
    db::TraceWriter w(c);
    // Both the time and the reading change under an id the archive already holds. An export that
    // overwrote by id would show 9.9 at 10:00:05 in the check further down.
    w.ReplaceBlockEnd(id, json::Dump(Reading("dev-ph", "ph1", 9.9)), At(2025, 5, 1, 10, 0, 5), 0s, "");
  });
  ASSERT_TRUE(st.ok());
  const auto logFile = std::filesystem::path(dir_.path()) / "log.txt";
  test::LogToFile(logFile);
  // Moves the clock from 08:00:00 to 08:01:30, so that last_synced_at can be told apart from
  // created_at, which has to keep the time of the first export.
  now_ += 90s;
  auto again = Archives().ExportDevice("ph1");
  const std::string logged = test::LoggedText(logFile);
  // Logging goes back to stdout before the next assertion, because a failing ASSERT leaves the
  // test at once and later tests would go on writing to this file.
  test::LogToStdout();
  ASSERT_TRUE(again.ok()) << again.error().Message();

  EXPECT_EQ(Count("ph1"), 2);
  EXPECT_EQ(Count("ph1", "sensor_val = 6.1 AND timestamp = '2025-05-01 10:00:00+00:00'"), 1);
  const auto meta = Meta("ph1");
  EXPECT_EQ(meta.at("last_synced_at"), "2025-05-02T08:01:30Z");
  EXPECT_EQ(meta.at("created_at"), "2025-05-02T08:00:00Z");
  EXPECT_NE(logged.find("Traces skipped"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"skipped\":1"), std::string::npos) << logged;
}

TEST_F(ArchiveExport, ALabelWithoutTracesGetsAFileAllTheSame) {
  auto file = Archives().ExportDevice("quiet");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  SQLite::Database a = OpenArchiveFile("quiet");
  EXPECT_TRUE(a.tableExists("metadata"));
  EXPECT_TRUE(a.tableExists("raw_traces"));
  EXPECT_EQ(IndexNames(a), kArchiveIndexes);
  const auto meta = Meta("quiet");
  EXPECT_EQ(meta.at("archive_records_count"), "0");
  EXPECT_EQ(meta.at("primary_metric"), "sensor_val");
  // Without a device these keys are present with an empty value; at() would throw if one were
  // absent. archive_first_seen below is different: with no rows the key is not written at all.
  for (const char* key : {"device_name", "device_type", "resource_role", "model_id"})
    EXPECT_EQ(meta.at(key), "") << key;
  EXPECT_EQ(meta.at("source_system"), "VornaMarks v5.5");
  EXPECT_EQ(meta.count("archive_first_seen"), 0u);
#ifndef _WIN32
  // The export makes the root directory itself, and other users must not be given write permission
  // on it. Windows has no such permission bits, hence the guard.
  EXPECT_EQ(std::filesystem::status(root_).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
#endif
}

TEST_F(ArchiveExport, RefusesLabelsNoFileCanBeNamedAfter) {
  EXPECT_EQ(Archives().ExportDevice("").error().Message(), "analytics label is required");
  // Separators, a colon and two dots in a row are each refused. "x..y" shows that the dots count
  // anywhere in the label, not just when they form a whole path component.
  for (const char* label : {"a/b", "x..y", "a:b", "a\\b", ".."}) {
    auto r = Archives().ExportDevice(label);
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_TRUE(r.error().HasPrefix("archive label ")) << r.error().Message();
  }
  // The root does not even exist afterwards, so the label is checked before anything is created on
  // disk.
  EXPECT_FALSE(std::filesystem::exists(root_));
}

TEST_F(ArchiveExport, ALabelsRowsAreThoseOfTheLabelAndThoseOfTheDeviceOfThatId) {
  const int64_t both = AddTrace(Reading("ph1", "ph1", 6.0), At(2025, 5, 1, 10, 0, 3));
  const int64_t labelOnly = AddTrace(Reading("dev-x", "ph1", 6.1), At(2025, 5, 1, 10, 0, 1));
  const int64_t otherLabel = AddTrace(Reading("ph1", "other", 6.2), At(2025, 5, 1, 10, 0, 2));
  // Has no label and is found through its deviceId. It is added last but is the earliest trace,
  // which makes its 10:00:00 the archive_first_seen expected below.
  const int64_t noLabel =
      AddTrace(json::Value{{"inputs", {{"deviceId", "ph1"}}}, {"outputs", {{"reading_standard", {{"val", 6.3}}}}}},
               At(2025, 5, 1, 10, 0, 0));
  AddTrace(Reading("dev-y", "zz", 7.0), At(2025, 5, 1, 10, 0, 4));  // neither

  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  SQLite::Database a = OpenArchiveFile("ph1");
  SQLite::Statement q(a, "SELECT id FROM raw_traces ORDER BY id");
  std::vector<int64_t> ids;
  while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
  // The trace that matches by label and by device id appears once here: the two conditions are
  // joined as one set, and a row meeting both must not be copied twice.
  std::vector<int64_t> want = {both, labelOnly, otherLabel, noLabel};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(Meta("ph1").at("archive_first_seen"), "2025-05-01 10:00:00+00:00");
}

TEST_F(ArchiveExport, ALabelWithoutDeviceIsCopiedRowByRow) {
  // Actuator traces of a label no device carries: every row, the OFF too, as a sensor's would be.
  AddTrace(Command("gone", "ON", {{"end_val", 100}}), At(2025, 5, 1, 10, 0, 0));
  AddTrace(Command("gone", "OFF", {{"end_val", 80}}), At(2025, 5, 1, 10, 0, 30));
  ASSERT_TRUE(Archives().ExportDevice("gone").ok());
  // For a known actuator this ON and OFF would be merged into one run. The missing device is what
  // keeps them as two rows.
  EXPECT_EQ(Count("gone"), 2);
  EXPECT_EQ(Meta("gone").at("device_type"), "");
}

TEST_F(ArchiveExport, AnActuatorsRunsBecomeOneRowEach) {
  // The label argument is empty, so the export of "pump1" reaches this device through its id.
  AddDevice("pump1", "Pump", "actuator", "", "pump");
  struct Event {
    const char* action;
    json::Value capture;
    json::Value outputs;
    db::Time at;
    std::chrono::seconds offset;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> rows;  // ml|dur|start|end|flow per archived row, in time order
  };
  const json::Value none;
  // In the first case the run lasts 30 s less the 5 s witness delay, so 25, and uses 100 - 80 =
  // 20. Across the clock change 03:59:50+03:00 and 03:00:20+02:00 are also 30 s apart, though the
  // local clock runs backwards. A run's start is the end_val of its own capture: the pulse starts
  // at 47, not 50, and its delta of -3 is archived as 3. For ON after ON the capture's 4 wins over
  // the target of 9, and 10:00:00 to 10:01:00 gives 60 s.
  const std::vector<Case> cases = {
      {"ON then OFF measured by the witness",
       {{"ON", {{"end_val", 100}}, json::Value::object(), At(2025, 5, 1, 10, 0, 0), 0s},
        {"OFF", {{"end_val", 80}}, {{"witnessDelaySeconds", 5}}, At(2025, 5, 1, 10, 0, 30), 0s}},
       {"2025-05-01 10:00:00+00:00|20|25|100|80|20"}},
      {"the same pair across the hour that repeats when clocks go back",
       {{"ON", {{"end_val", 100}}, json::Value::object(), At(2025, 10, 26, 3, 59, 50, 3h), 3h},
        {"OFF", {{"end_val", 80}}, {{"witnessDelaySeconds", 5}}, At(2025, 10, 26, 3, 0, 20, 2h), 2h}},
       {"2025-10-26 03:59:50+03:00|20|25|100|80|20"}},
      {"a dose and a pulse",
       {{"DOSE", none, {{"targetMl", 12.5}}, At(2025, 5, 1, 10, 0, 0), 0s},
        {"PULSE_ON",
         {{"start_val", 50}, {"end_val", 47}, {"delta", -3}},
         json::Value::object(),
         At(2025, 5, 1, 11, 0, 0),
         0s}},
       // A run's end value is its successor's witness value, whatever the successor.
       {"2025-05-01 10:00:00+00:00|12.5|0|-|47|-", "2025-05-01 11:00:00+00:00|3|0|47|-|-"}},
      {"ON followed by ON: its capture's amount, its time up to the next; an ON of nothing is not a run",
       {{"ON", {{"start_val", 10}, {"end_val", 14}, {"delta", 4}}, {{"targetMl", 9}}, At(2025, 5, 1, 10, 0, 0), 0s},
        {"ON", none, json::Value::object(), At(2025, 5, 1, 10, 1, 0), 0s},
        {"ON", none, {{"targetMl", 0}, {"duration", 0}}, At(2025, 5, 1, 10, 1, 30), 0s}},
       {"2025-05-01 10:00:00+00:00|4|60|14|-|-"}},
      {"a preliminary end is never archived",
       {{"ON", {{"end_val", 100}}, {{"witness_status", "preliminary"}, {"duration", 9}}, At(2025, 5, 1, 10, 0, 0), 0s},
        {"DOSE", none, {{"targetMl", 2}, {"witness_status", "final"}}, At(2025, 5, 1, 10, 5, 0), 0s}},
       {"2025-05-01 10:05:00+00:00|2|0|-|-|-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and one label. Traces or a file left from the previous case
    // would add their rows to this one's.
    ASSERT_TRUE(db_->Exec("DELETE FROM execution_traces").ok());
    std::filesystem::remove(ArchiveFile("pump1"));
    for (const Event& e : c.events) AddTrace(Command("pump1", e.action, e.capture, e.outputs), e.at, e.offset);
    auto r = Archives().ExportDevice("pump1");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Declared inside the loop so that the handle is closed before the next round removes the
    // file.
    SQLite::Database a = OpenArchiveFile("pump1");
    SQLite::Statement q(
        a,
        "SELECT timestamp, actuator_ml, actuator_duration, captured_start, captured_end, captured_flow, "
        "event_type, sensor_val, actuator_doses FROM raw_traces ORDER BY timestamp");
    std::vector<std::string> rows;
    while (q.executeStep()) {
      // The timestamp leads the row text, followed by the numeric columns 1 to 5 of the SELECT.
      // Columns 6 to 8 hold the same for every run and are checked apart from it.
      std::string row = q.getColumn(0).getString();
      for (int i = 1; i <= 5; ++i) {
        const SQLite::Column col = q.getColumn(i);
        row += "|" + (col.isNull() ? std::string("-") : json::FormatNumber(col.getDouble()));
      }
      EXPECT_EQ(q.getColumn(6).getString(), "BLOCK_END");
      EXPECT_TRUE(q.getColumn(7).isNull());
      EXPECT_TRUE(q.getColumn(8).isNull());
      rows.push_back(row);
    }
    EXPECT_EQ(rows, c.rows);
  }
  // Reads the file of the last case, since each round replaces the one before.
  EXPECT_EQ(Meta("pump1").at("primary_metric"), "actuator_ml");
}

TEST_F(ArchiveExport, ASensorsRowsKeepTheirStatusAndErrors) {
  AddDevice("dev-t", "Thermometer", "SENSOR", "t1", "temp");
  struct Case {
    json::Value data;
    std::string want;  // status|error|raw|raw unit
  };
  // Builds trace data that carries the label and nothing else, then sets the given top-level
  // members. A member left out, such as status, is really missing from the data.
  auto with = [](json::Value extra) {
    json::Value d = {{"inputs", {{"analyticsLabel", "t1"}}}};
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
  };
  // An empty "error" gives way to the one in outputs, hence "timeout". A missing or empty status
  // is archived as "success", and an empty unit as NULL. One member of the wrong type costs the
  // row all four fields: a numeric status also drops the valid raw value 3 and its unit. The row
  // itself is still archived.
  const std::vector<Case> cases = {
      {with({{"status", "error"}, {"error", ""}, {"outputs", {{"error", "timeout"}}}}), "error|timeout|-|-"},
      {with({{"error_msg", "late"}}), "success|late|-|-"},
      {with({{"status", ""}, {"outputs", {{"reading_raw", {{"val", 3}, {"unit", ""}}}}}}), "success|-|3|-"},
      // Members of another JSON type make the data unreadable.
      {with({{"status", 5}, {"outputs", {{"reading_raw", {{"val", 3}, {"unit", "adc"}}}}}}), "-|-|-|-"},
      {with({{"outputs", {{"reading_raw", {{"val", "3"}}}}}}), "-|-|-|-"},
      {with({{"outputs", "none"}}), "-|-|-|-"},
  };
  std::vector<int64_t> ids;
  // Each case gets a minute of its own. Rows without readings are otherwise alike, and the
  // archive's unique index would keep just one of those with the same timestamp.
  for (size_t i = 0; i < cases.size(); ++i)
    ids.push_back(AddTrace(cases[i].data, At(2025, 5, 1, 10, static_cast<int>(i), 0), 0s, "BLOCK_END"));
  ASSERT_TRUE(Archives().ExportDevice("t1").ok());
  SQLite::Database a = OpenArchiveFile("t1");
  for (size_t i = 0; i < cases.size(); ++i) {
    SQLite::Statement q(a, "SELECT status, error_msg, raw_val, raw_unit FROM raw_traces WHERE id = ?");
    q.bind(1, ids[i]);
    ASSERT_TRUE(q.executeStep());
    std::string got;
    for (int c = 0; c < 4; ++c) {
      if (c > 0) got += '|';
      const SQLite::Column col = q.getColumn(c);
      // Status, error and unit are text and taken as they are; the raw value is a number and is
      // formatted.
      got += col.isNull() ? std::string("-") : col.isText() ? col.getString() : json::FormatNumber(col.getDouble());
    }
    EXPECT_EQ(got, cases[i].want) << json::Dump(cases[i].data);
  }
  // The raw unit of unreadable data is not the archive's.
  EXPECT_EQ(Meta("t1").count("raw_unit"), 0u);
}

TEST_F(ArchiveExport, CommitsEveryThousandInserts) {
  // The file change counter moves once per committed write; the three exports write the same
  // metadata, so their counters differ by their batches alone.
  std::map<std::string, uint32_t> counters;
  // 1000 fills one batch exactly, 1001 spills a single row into a second, and 2500 ends on a
  // partial third.
  for (const auto& [label, rows] : std::vector<std::pair<std::string, int>>{{"a", 1000}, {"b", 1001}, {"c", 2500}}) {
    // The readings repeat every seven rows, but one second between traces keeps the timestamps
    // distinct, so no row is lost as a duplicate. The init capture of label is needed because
    // C++17 lambdas cannot capture a structured binding.
    AddTraces(
        rows, [&, label = label](int i) { return Reading("dev-" + label, label, 5 + i % 7); }, At(2025, 5, 1, 0, 0, 0),
        1s);
    auto r = Archives().ExportDevice(label);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Count(label), rows);
    counters[label] = ChangeCounter(ArchiveFile(label));
    // A new file's value index is made with the last batch, in its commit.
    SQLite::Database a = OpenArchiveFile(label);
    EXPECT_EQ(IndexNames(a), kArchiveIndexes) << label;
  }
  EXPECT_EQ(counters["b"] - counters["a"], 1u);  // 1000, then 1
  EXPECT_EQ(counters["c"] - counters["a"], 2u);  // 1000, 1000, 500
}

TEST_F(ArchiveExport, AReadThatFailsMidwayKeepsTheCopiedRowsAndFails) {
  AddReadings("ph1", 20000);
  // The export's own pool of one connection, whose reads the test can cut short.
  auto pool = db::Database::Open(dir_ / "vm.db", {.maxOpen = 1, .maxIdle = 1, .logStatements = false, .vfs = {}});
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  // With a single connection in the pool, this is the handle the export will read through. maxIdle
  // = 1 keeps it open between uses, so the pointer stays valid for the interrupt.
  sqlite3* handle = (*pool)->With([](SQLite::Database& c) { return c.getHandle(); });
  SensorArchiveService archives(**pool, guard_, Options());

  // Declared after the pool and the service, so it is destroyed first. The destructor of a
  // std::async future waits for the thread, which means a failed assertion below cannot pull
  // either of them away from a running export.
  auto running = std::async(std::launch::async, [&] { return archives.ExportDevice("ph1"); });
  // Once the first batch is in the archive, the trace read is interrupted.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int64_t copied = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(ArchiveFile("ph1"))) {
      try {
        // A new read-only handle for each look, closed at the end of the block, so that the test
        // does not hold a lock against the export's commits. The 1000 ms is the busy timeout.
        SQLite::Database a(ArchiveFile("ph1").string(), SQLite::OPEN_READONLY, 1000);
        copied = a.execAndGet("SELECT COUNT(*) FROM raw_traces").getInt64();
      } catch (const SQLite::Exception&) {
        copied = 0;  // the file is being made or written
      }
    }
    if (copied >= 1000) break;
    std::this_thread::yield();
  }
  ASSERT_GE(copied, 1000);
  // SQLite allows this call from another thread while the connection is open. It makes the
  // statements running at that moment fail, so the trace read has to be still under way; the 20000
  // rows leave time for that.
  sqlite3_interrupt(handle);
  auto r = running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().HasPrefix("failed to read execution traces: ")) << r.error().Message();
  const int64_t kept = Count("ph1");
  // More than one batch may have been committed between the last count and the interrupt, so just
  // the bounds are fixed.
  EXPECT_GE(kept, 1000);
  EXPECT_LT(kept, 20000);
  // A failed export has to give up its mark too, or the export below would be refused as already
  // in progress.
  EXPECT_FALSE(guard_.Exporting("ph1"));
  // The rows copied came with the whole file's indexes.
  {
    SQLite::Database a = OpenArchiveFile("ph1");
    EXPECT_EQ(IndexNames(a), kArchiveIndexes);
  }
  // The next export copies the rest.
  ASSERT_TRUE(archives.ExportDevice("ph1").ok());
  // The interrupt is spent on the statements it stopped, so the same connection serves this export
  // normally.
  EXPECT_EQ(Count("ph1"), 20000);
}

TEST_F(ArchiveExport, AnExportKilledMidwayKeepsItsBatchesClaimsNoTotalAndTheNextOneCompletesTheFile) {
  AddReadings("ph1", 20000);
  // The export runs in a child process, which opens the main database anew, and is killed there.
  db_.reset();
  // The parent has closed its database before this point because an SQLite connection must not be
  // carried across a fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto pool = db::Database::Open(dir_ / "vm.db", {.maxOpen = 2, .maxIdle = 2, .logStatements = false, .vfs = {}});
    // _exit ends the child without running destructors or exit handlers copied from the parent,
    // such as those of the fixture and the test framework. Code 2 is a normal exit and is caught
    // by the WIFSIGNALED check.
    if (!pool.ok()) ::_exit(2);
    ArchiveGuard guard;
    SensorArchiveService archives(**pool, guard, Options());
    (void)archives.ExportDevice("ph1");
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int64_t copied = 0;
  bool exited = false;
  int status = 0;
  // Waits for at least two committed batches, and gives up if the child ends by itself or the
  // minute runs out.
  while (copied < 2000 && !exited && std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(ArchiveFile("ph1"))) {
      try {
        SQLite::Database a(ArchiveFile("ph1").string(), SQLite::OPEN_READONLY, 1000);
        copied = a.execAndGet("SELECT COUNT(*) FROM raw_traces").getInt64();
      } catch (const SQLite::Exception&) {
        copied = 0;  // the file is being made or written
      }
    }
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended. That
    // second result also reaps the child, so it must not be waited for again; exited remembers
    // this.
    exited = ::waitpid(child, &status, WNOHANG) == child;
    std::this_thread::yield();
  }
  if (!exited) {
    ::kill(child, SIGKILL);
    // Blocks until the child is really gone, so that no writer is left when the file is opened
    // below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  // True for an end by signal. A child that finished the export or failed to open its database has
  // called _exit and lands here as a failure.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the export ended before it was killed";
  ASSERT_GE(copied, 2000);

  {
    // Opened for writing, as the next export opens it: the open batch is rolled back.
    SQLite::Database a = OpenArchiveFile("ph1");
    EXPECT_EQ(a.execAndGet("PRAGMA integrity_check").getString(), "ok");
    const int64_t kept = a.execAndGet("SELECT COUNT(*) FROM raw_traces").getInt64();
    // The child may have committed further batches between the last count and the kill, so more
    // than copied is possible.
    EXPECT_GE(kept, copied);
    EXPECT_LT(kept, 20000);
    EXPECT_EQ(kept % 1000, 0) << "only whole batches are committed";
    // No statistics: nothing in the file gives a total it does not hold.
    const auto meta = ReadMetadata(a);
    // The statistics are written once the rows are complete, so their absence marks an archive
    // whose export did not finish.
    EXPECT_EQ(meta.count("archive_records_count"), 0u);
    EXPECT_EQ(meta.count("archive_last_seen"), 0u);
  }

  // The fixture's own database was closed before the fork, and Archives() needs it again.
  auto db = db::OpenAndMigrate(dir_ / "vm.db", false);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  db_ = std::move(*db);
  auto r = Archives().ExportDevice("ph1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Count("ph1"), 20000);
  EXPECT_EQ(Meta("ph1")["archive_records_count"], "20000");
  SQLite::Database a = OpenArchiveFile("ph1");
  EXPECT_EQ(IndexNames(a), kArchiveIndexes);
}

TEST_F(ArchiveExport, OneExportPerLabelAtATime) {
  AddTrace(Reading("dev-ph", "ph1", 6.1), At(2025, 5, 1, 10, 0, 0));
  AddTrace(Reading("dev-ec", "ec1", 1.1), At(2025, 5, 1, 10, 0, 0));
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());

  // A reader holding the file's lock keeps the first export waiting in its opening steps.
  SQLite::Database holder(ArchiveFile("ph1").string(), SQLite::OPEN_READWRITE);
  // An exclusive transaction keeps other connections from reading or writing the file, so the
  // first export cannot get past opening it and stays in progress for as long as the test needs.
  holder.exec("BEGIN EXCLUSIVE");
  auto first = std::async(std::launch::async, [&] { return Archives().ExportDevice("ph1"); });
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  while (!guard_.Exporting("ph1") && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The label is marked while the file is still locked, which means the claim is made before the
  // export gets access to the archive.
  ASSERT_TRUE(guard_.Exporting("ph1"));

  auto second = Archives().ExportDevice("ph1");
  ASSERT_FALSE(second.ok());
  // Must be asked before the holder commits. The refusal comes from the mark in guard_, not from
  // the file lock.
  EXPECT_EQ(second.error().Message(), "export already in progress for label: ph1");
  // The mark is held per label, so another label's export goes through meanwhile.
  EXPECT_TRUE(Archives().ExportDevice("ec1").ok());
  holder.exec("COMMIT");

  auto done = first.get();
  EXPECT_TRUE(done.ok()) << done.error().Message();
  EXPECT_FALSE(guard_.Exporting("ph1"));
  EXPECT_TRUE(Archives().ExportDevice("ph1").ok());
}

TEST_F(ArchiveExport, TheDownloadIsACopyOfTheArchive) {
  AddTraces(
      1200, [](int i) { return Reading("dev-ph", "ph1", i); }, At(2025, 5, 1, 0, 0, 0), 1s);
  ArchiveDownload download;
  auto r = Archives().ExportDevice("ph1", &download);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_FALSE(download.file.empty());
  EXPECT_NE(download.file, ArchiveFile("ph1"));
  ASSERT_TRUE(download.modified.has_value());
  // The download carries the modification time of the archive, not that of the copy. Both sides
  // are cut to whole seconds, so a difference in the fraction alone does not matter.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*download.modified),
            std::chrono::floor<std::chrono::seconds>(
                std::chrono::file_clock::to_sys(std::filesystem::last_write_time(ArchiveFile("ph1")))));
  {
    // The block closes the copy before it is removed below.
    SQLite::Database copy(download.file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copy.execAndGet("SELECT COUNT(*) FROM raw_traces").getInt(), 1200);
    EXPECT_EQ(copy.execAndGet("SELECT value FROM metadata WHERE key = 'archive_records_count'").getString(), "1200");
  }
  // Removing the download leaves the archive with all its rows, so the two are separate files and
  // not two names of one.
  std::filesystem::remove(download.file);
  EXPECT_EQ(Count("ph1"), 1200);
}

}  // namespace
}  // namespace vm::backup
