/*
 * Tests the archive file by itself, with no export involved: its schema, the upgrade of an older
 * layout, the units derived from roles and the statistics kept in its metadata. Tests that need a
 * file work on "a.db" in the fixture's temporary directory, insert rows by hand and read the
 * results back through SQL or ReadMetadata. Order matters for the statistics: roles, units and
 * rows must be in the file before UpdateArchiveMetadataStats runs, because it derives its values
 * from them.
 */
#include "backup/archive_file.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace vm::backup {
namespace {

class ArchiveFileTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value, which a function with a return
  // type does not allow. A second call in a test opens the same file again unless it was removed
  // in between.
  SQLite::Database Open() {
    auto a = OpenArchiveForWriting(dir_ / "a.db");
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return std::move(*a);
  }

  // One row of raw_traces with defaults for a valid block end. The setters return the row itself,
  // so a case names just the fields it cares about, as in Row().Ml(12.5).Dur(4). Two rows with the
  // same fields clash under the unique index, so cases with several rows vary the timestamp or the
  // type.
  struct Row {
    std::string ts = "2025-05-01 10:00:00+00:00";
    std::string type = "BLOCK_END";
    // An empty optional is stored as NULL, which the statistics treat differently from a 0.
    std::optional<double> sensor, ml, dur, flow;
    std::string status = "success";
    Row& Ts(std::string v) { return ts = std::move(v), *this; }
    Row& Type(std::string v) { return type = std::move(v), *this; }
    Row& Sensor(std::optional<double> v) { return sensor = v, *this; }
    Row& Ml(double v) { return ml = v, *this; }
    Row& Dur(double v) { return dur = v, *this; }
    Row& Flow(double v) { return flow = v, *this; }
    Row& Status(std::string v) { return status = std::move(v), *this; }
  };
  // The verb can be swapped for "INSERT OR IGNORE" to let the unique index drop a duplicate
  // silently; a plain INSERT throws on one.
  static void Insert(SQLite::Database& a, const Row& r, const char* verb = "INSERT") {
    SQLite::Statement q(a, std::string(verb) +
                               " INTO raw_traces (timestamp, event_type, sensor_val, actuator_ml, actuator_duration, "
                               "captured_flow, status) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, r.ts);
    q.bind(2, r.type);
    int i = 3;
    // The list must keep the order of the columns in the statement: the index runs from
    // placeholder 3 to 6 alongside it.
    for (const auto& v : {r.sensor, r.ml, r.dur, r.flow}) {
      // bind with an index alone sets the parameter to NULL.
      if (v)
        q.bind(i, *v);
      else
        q.bind(i);
      ++i;
    }
    q.bind(7, r.status);
    q.exec();
  }

  testsupport::TempDir dir_{"archive-file"};
};

TEST_F(ArchiveFileTest, AnOldFileGetsItsColumnsLosesItsDuplicatesAndGainsItsIndexes) {
  {
    // A file of an earlier layout: no raw_val, raw_unit, status, error_msg, extra_json, no index.
    SQLite::Database old(dir_ / "a.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The rows contain duplicates on purpose. A unique index cannot be created over them, so
    // opening the file has to remove them first.
    old.exec(
        "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE raw_traces (id INTEGER PRIMARY KEY, timestamp DATETIME NOT NULL, event_type TEXT NOT NULL,"
        " sensor_val REAL, actuator_ml REAL, actuator_duration REAL, actuator_doses REAL, captured_start REAL,"
        " captured_end REAL, captured_flow REAL);"
        "INSERT INTO raw_traces (id, timestamp, event_type, sensor_val) VALUES"
        " (5, '2025-05-01 10:00:00+00:00', 'BLOCK_END', 6.1),"
        " (3, '2025-05-01 10:00:00+00:00', 'BLOCK_END', 6.1),"
        " (4, '2025-05-01 10:00:00+00:00', 'BLOCK_END', NULL),"
        " (6, '2025-05-01 10:00:00+00:00', 'BLOCK_END', -999999),"
        " (7, '2025-05-01 10:00:00+03:00', 'BLOCK_END', 6.1)");
  }
  SQLite::Database a = Open();
  // Of each group alike under the unique index the smallest rowid stays; NULL and -999999 are one.
  std::vector<int64_t> ids;
  SQLite::Statement q(a, "SELECT id FROM raw_traces ORDER BY id");
  while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
  // Rows 3 and 5 are equal and 3 stays. Row 4 with NULL and row 6 with -999999 count as equal and
  // 4 stays. Row 7 has the same clock time but another offset in its text, so it is a different
  // point.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 4, 7}));
  for (const char* column : {"raw_val", "raw_unit", "status", "error_msg", "extra_json"}) {
    EXPECT_EQ(
        a.execAndGet(std::string("SELECT COUNT(*) FROM pragma_table_info('raw_traces') WHERE name = '") + column + "'")
            .getInt(),
        1)
        << column;
  }
  for (const char* index : {"idx_raw_traces_unique", "idx_raw_timestamp", "idx_raw_sensor_val"}) {
    EXPECT_EQ(
        a.execAndGet(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + index + "'")
            .getInt(),
        1)
        << index;
  }
  // A NULL and a -999999 under the same other values are one point: the second is ignored.
  Insert(a, Row().Ts("2025-05-02 10:00:00+00:00").Sensor(std::nullopt), "INSERT OR IGNORE");
  Insert(a, Row().Ts("2025-05-02 10:00:00+00:00").Sensor(-999999), "INSERT OR IGNORE");
  // SQLite's unique indexes take two NULLs as different, and NULL as different from any number. A
  // count of 1 shows that the index compares NULL as if it were -999999.
  EXPECT_EQ(a.execAndGet("SELECT COUNT(*) FROM raw_traces WHERE timestamp LIKE '2025-05-02%'").getInt(), 1);
}

TEST_F(ArchiveFileTest, AFreshFileHasBothTablesInTheirColumnOrder) {
  SQLite::Database a = Open();
  std::vector<std::string> columns;
  // cid is the position of the column in the table, so this checks the layout and not merely the
  // set of names.
  SQLite::Statement q(a, "SELECT name FROM pragma_table_info('raw_traces') ORDER BY cid");
  while (q.executeStep()) columns.push_back(q.getColumn(0).getString());
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "timestamp", "event_type", "sensor_val", "raw_val", "raw_unit",
                                               "actuator_ml", "actuator_duration", "actuator_doses", "captured_start",
                                               "captured_end", "captured_flow", "status", "error_msg", "extra_json"}));
  EXPECT_TRUE(a.tableExists("metadata"));
  // With a rollback journal the archive is a single file once no transaction is open; in WAL mode,
  // content could sit in a second file beside it.
  EXPECT_EQ(a.execAndGet("PRAGMA journal_mode").getString(), "delete");
}

TEST_F(ArchiveFileTest, ANonDatabaseFileFailsTheSchema) {
  // SQLite does not look at the header when it opens a file, but on the first access to its
  // content. That is why the error comes from the schema step.
  testsupport::WriteFile(dir_ / "a.db", std::string(4096, 'x'));
  auto a = OpenArchiveForWriting(dir_ / "a.db");
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().HasPrefix("failed to initialize archive schema: ")) << a.error().Message();
}

TEST_F(ArchiveFileTest, UnitsOfTheRoles) {
  // "EC", "RH" and "Pump" show that capitals are accepted, while " ph" with its leading blank
  // finds no unit, so the role is not trimmed. A role without a unit gives an empty string here;
  // the "%" of the statistics test is chosen elsewhere.
  const std::map<std::string, std::string> cases = {{"EC", "uS/cm"},       {"soil_tds", "mg/L"},
                                                    {"RH", "%"},           {"water_temperature", "C"},
                                                    {"tank_volume", "ml"}, {"level", "mm"},
                                                    {"flow", "L/min"},     {"ph", "pH"},
                                                    {"orp", "mV"},         {"par", "umol/m2/s"},
                                                    {"lux", "lux"},        {"co2", "ppm"},
                                                    {"weight", "g"},       {"velocity", "m/s"},
                                                    {"sound", "dBA"},      {"pressure", "bar"},
                                                    {"battery", "V"},      {"Pump", "mL"},
                                                    {"nutrient_b", "mL"},  {" ph", ""},
                                                    {"unknown", ""},       {"", ""}};
  for (const auto& [role, unit] : cases) EXPECT_EQ(UnitForRole(role), unit) << role;
}

TEST_F(ArchiveFileTest, StatisticsOfASensorArchive) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> meta;  // written before the refresh
    std::vector<Row> rows;
    std::map<std::string, std::string> want;  // "" for a key that must be absent
  };
  // The unit is the first non-empty one of base_unit, display_unit and the role's unit, with "%"
  // when none is found. For the two rows an hour apart the average is (6.104 + 6.2) / 2 = 6.152,
  // written as 6.15, and 3600 s is 0.04 days, written as 0.0. The three rows span 216001 s: that
  // is 2.5 days, and over two intervals 108000.5 s, which comes out as 108000. A single row has no
  // interval, so both span keys are left out.
  const std::vector<Case> cases = {
      {"a sensor with role EC and no unit keys",
       {{"resource_role", "EC"}},
       {Row().Sensor(1200)},
       {{"primary_metric", "sensor_val"}, {"primary_unit", "uS/cm"}, {"min_val", "1200.00"}}},
      {"an unknown role without raw unit", {{"resource_role", "mystery"}}, {Row().Sensor(1)}, {{"primary_unit", "%"}}},
      {"base unit first, then display unit",
       {{"base_unit", "K"}, {"display_unit", "F"}, {"resource_role", "temp"}},
       {Row().Sensor(1)},
       {{"primary_unit", "K"}}},
      {"display unit before the role",
       {{"base_unit", ""}, {"display_unit", "F"}, {"resource_role", "temp"}},
       {Row().Sensor(1)},
       {{"primary_unit", "F"}}},
      {"two rows an hour apart",
       {},
       {Row().Ts("2025-05-01 10:00:00+02:00").Sensor(6.104), Row().Ts("2025-05-01 11:00:00+02:00").Sensor(6.2)},
       {{"archive_records_count", "2"},
        {"archive_first_seen", "2025-05-01 10:00:00+02:00"},
        {"archive_last_seen", "2025-05-01 11:00:00+02:00"},
        {"min_val", "6.10"},
        {"max_val", "6.20"},
        {"avg_val", "6.15"},
        {"data_span_days", "0.0"},
        {"sample_interval_sec", "3600"}}},
      {"one row: no span",
       {},
       {Row().Sensor(5)},
       {{"archive_records_count", "1"}, {"data_span_days", ""}, {"sample_interval_sec", ""}}},
      {"rows without readings",
       {},
       {Row().Type("BLOCK_START"), Row().Ts("2025-05-01 11:00:00+00:00").Status("error")},
       {{"primary_metric", "sensor_val"},
        {"min_val", ""},
        {"max_val", ""},
        {"avg_val", ""},
        {"error_records_count", "1"}}},
      {"three rows over 2.5 days",
       {},
       {Row().Ts("2025-05-01 00:00:00+00:00").Sensor(1), Row().Ts("2025-05-02 00:00:00+00:00").Sensor(2),
        Row().Ts("2025-05-03 12:00:01+00:00").Sensor(3)},
       {{"data_span_days", "2.5"}, {"sample_interval_sec", "108000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each case, since metadata keys and rows of the previous one would otherwise
    // count in this one.
    std::filesystem::remove(dir_ / "a.db");
    SQLite::Database a = Open();
    // Written before the refresh because the unit is chosen from these keys.
    for (const auto& [k, v] : c.meta) ASSERT_TRUE(WriteMetadata(a, k, v).ok());
    for (const Row& r : c.rows) Insert(a, r);
    UpdateArchiveMetadataStats(a, "sensor");
    const auto meta = ReadMetadata(a);
    // Just the keys named by the case are compared; others may be there as well.
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_EQ(meta.count(k), 0u) << k;
      } else {
        // Falls back to a marker because at() would throw on a missing key and end the test before
        // the remaining cases ran.
        EXPECT_EQ(meta.count(k) ? meta.at(k) : "<absent>", v) << k;
      }
    }
  }
}

TEST_F(ArchiveFileTest, StatisticsOfAnActuatorArchive) {
  {
    SQLite::Database a = Open();
    // Only durations: the statistics describe them.
    Insert(a, Row().Ts("2025-05-01 10:00:00+00:00").Ml(0).Dur(10));
    Insert(a, Row().Ts("2025-05-01 11:00:00+00:00").Dur(30));
    Insert(a, Row().Ts("2025-05-01 12:00:00+00:00").Dur(0));
    UpdateArchiveMetadataStats(a, "actuator");
    const auto meta = ReadMetadata(a);
    // A volume of 0 does not make this an archive of volumes, so the durations are described
    // instead. The duration of 0 is left out too: the minimum is 10, and the average (10 + 30) / 2
    // = 20 rather than 40 / 3.
    EXPECT_EQ(meta.at("primary_metric"), "actuator_duration");
    EXPECT_EQ(meta.at("primary_unit"), "s");
    EXPECT_EQ(meta.at("min_val"), "10.00");
    EXPECT_EQ(meta.at("max_val"), "30.00");
    EXPECT_EQ(meta.at("avg_val"), "20.00");
  }
  std::filesystem::remove(dir_ / "a.db");
  {
    SQLite::Database a = Open();
    // Volumes: millilitres, else the witnessed flow; a 0 of its own hides the flow.
    Insert(a, Row().Ts("2025-05-01 10:00:00+00:00").Ml(12.5).Dur(4));
    Insert(a, Row().Ts("2025-05-01 11:00:00+00:00").Dur(25).Flow(20));
    Insert(a, Row().Ts("2025-05-01 12:00:00+00:00").Ml(0).Dur(9).Flow(99));
    // The rows count as 12.5, 20 from the flow, and 0. The last is left out, and its flow of 99
    // does not step in, so the average is (12.5 + 20) / 2 = 16.25. The type is given in capitals
    // here and in small letters above, with the same effect.
    UpdateArchiveMetadataStats(a, "ACTUATOR");
    const auto meta = ReadMetadata(a);
    EXPECT_EQ(meta.at("primary_metric"), "actuator_ml");
    EXPECT_EQ(meta.at("primary_unit"), "mL");
    EXPECT_EQ(meta.at("min_val"), "12.50");
    EXPECT_EQ(meta.at("max_val"), "20.00");
    EXPECT_EQ(meta.at("avg_val"), "16.25");
  }
}

TEST_F(ArchiveFileTest, AfterEveryRowIsGoneOnlyTheCountsChange) {
  SQLite::Database a = Open();
  Insert(a, Row().Ts("2025-05-01 10:00:00+00:00").Sensor(1).Status("error"));
  Insert(a, Row().Ts("2025-05-01 11:00:00+00:00").Sensor(3));
  UpdateArchiveMetadataStats(a, "");
  // Taken while both rows exist, so each key compared below has a value; at() would throw
  // otherwise.
  const auto before = ReadMetadata(a);
  a.exec("DELETE FROM raw_traces");
  // With no rows there is no new range, minimum or average to write, and the refresh leaves the
  // old entries in place instead of deleting them. The two counts are written even when they are
  // 0.
  UpdateArchiveMetadataStats(a, "");
  auto after = ReadMetadata(a);
  EXPECT_EQ(after.at("archive_records_count"), "0");
  EXPECT_EQ(after.at("error_records_count"), "0");
  for (const char* key : {"archive_first_seen", "archive_last_seen", "min_val", "max_val", "avg_val", "data_span_days",
                          "sample_interval_sec"}) {
    EXPECT_EQ(after.at(key), before.at(key)) << key;
  }
}

TEST_F(ArchiveFileTest, AMetadataRowWithoutValueIsNotRead) {
  SQLite::Database a = Open();
  a.exec("INSERT INTO metadata (key, value) VALUES ('empty', NULL), ('kept', '')");
  const auto meta = ReadMetadata(a);
  // A NULL value is dropped, while an empty string is kept, so a caller can tell a key without a
  // value from one set to nothing.
  EXPECT_EQ(meta.count("empty"), 0u);
  EXPECT_EQ(meta.at("kept"), "");
}

}  // namespace
}  // namespace vm::backup
