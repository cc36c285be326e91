/*
 * Runs the database start-up on real files in a temporary folder and checks what it creates,
 * seeds, repairs, logs and reports on failure. A test may first shape the file with plain SQL,
 * then opens it through the start-up and looks at the schema, the rows or the captured log. The
 * query helpers read through the database held by the fixture, so they need a start before them.
 * Starting again on the same file shows which changes are made once and which stored values
 * survive.
 */
#include "db/init_db.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "db/schema.h"
#include "db/settings_repo.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;

// A database file in a fresh temporary folder, set up with plain SQL before the start-up runs.
class StartupTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters of its argument in place, so it needs a writable buffer,
  // and the folder name can be copied from it only after the call.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vm_db_init_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "vm.db").string();
  }
  // The database is closed before its folder is removed, so no open connection is left holding
  // files in it.
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }

  // Runs SQL on the file before (or between) start-ups, outside any pool.
  void Prepare(const std::string& sql) {
    // Creates the file if it is not there yet. The connection closes when the function returns, so
    // the next start-up does not meet a second one.
    SQLite::Database c(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    c.exec(sql);
  }

  // Closes the earlier database first, which makes a repeated call a true restart on the same
  // file. The returned reference is valid until the next call or the end of the test.
  Database& Start() {
    db_.reset();
    auto db = OpenAndMigrate(path_, false);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    return *db_;
  }

  // Start-up with its log lines.
  std::string StartCapturing() {
    // The flush must come before the capture ends, or log lines still waiting to be written would
    // be absent from the returned text.
    testing::internal::CaptureStdout();
    Start();
    log::Flush();
    return testing::internal::GetCapturedStdout();
  }

  // Binds the argument only when the statement has a parameter, so plain queries can leave it out.
  // A NULL value and a missing row both come back as nullopt, and callers that must tell them
  // apart need a second check.
  std::optional<std::string> Scalar(const std::string& sql, const std::string& arg = {}) {
    return db_->With([&](SQLite::Database& c) -> std::optional<std::string> {
      SQLite::Statement q(c, sql);
      if (q.getBindParameterCount() > 0) q.bind(1, arg);
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
      return q.getColumn(0).getString();
    });
  }
  // The table name is pasted into the SQL as it stands, so a caller can add a condition to it, as
  // the device test does with a WHERE clause.
  int64_t Count(const std::string& table) { return std::stoll(*Scalar("SELECT count(*) FROM " + table)); }
  bool Exists(const std::string& type, const std::string& name) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?");
      q.bind(1, type);
      q.bind(2, name);
      q.executeStep();
      return q.getColumn(0).getInt64() > 0;
    });
  }
  // Uses table_xinfo rather than table_info because it also lists generated and hidden columns.
  // The names come in table order, which the tests compare too.
  std::vector<std::string> Columns(const std::string& table) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT name FROM pragma_table_xinfo(?)");
      q.bind(1, table);
      std::vector<std::string> out;
      while (q.executeStep()) out.push_back(q.getColumn(0).getString());
      return out;
    });
  }
  // Gives the whole schema as one text, sorted by name so that two starts can be compared.
  // Automatic indexes have no SQL of their own, and without coalesce that NULL would wipe out
  // their entire line.
  std::string SchemaText() {
    return db_->With([](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY name");
      std::string out;
      while (q.executeStep()) out += q.getColumn(0).getString() + "\n";
      return out;
    });
  }
  std::optional<std::string> Setting(const std::string& key) {
    return Scalar("SELECT value FROM system_settings WHERE key = ?", key);
  }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

TEST_F(StartupTest, FreshFileIsCreatedMigratedAndSeeded) {
  std::string logs = StartCapturing();
  EXPECT_TRUE(fs::exists(path_));

  for (const char* table : {"system_settings", "measurement_standards", "execution_traces"})
    EXPECT_TRUE(Exists("table", table)) << table;
  EXPECT_EQ(Columns("agent_audit_entries"),
            (std::vector<std::string>{"id", "timestamp", "agent_id", "client_ip", "tool", "args", "success", "error",
                                      "duration_ms"}));
  for (const char* table : {"devices", "controllers", "relays", "expanders"})
    EXPECT_TRUE(Exists("table", table)) << table;

  EXPECT_EQ(Columns("system_settings"),
            (std::vector<std::string>{"key", "value", "category", "data_type", "description", "updated_at"}));
  EXPECT_EQ(Columns("measurement_standards"),
            (std::vector<std::string>{"category", "base_unit", "display_unit", "is_auto", "precision", "updated_at"}));
  EXPECT_EQ(*Scalar("SELECT type FROM pragma_table_info('measurement_standards') WHERE name = 'is_auto'"), "numeric");
  // The pk value is the column's place in the primary key counted from 1, and 0 would mean that it
  // is not part of it.
  EXPECT_EQ(*Scalar("SELECT pk FROM pragma_table_info('system_settings') WHERE name = 'key'"), "1");
  EXPECT_TRUE(Exists("index", "idx_system_settings_category"));

  auto standards = ListMeasurementStandards(*db_);
  ASSERT_TRUE(standards.ok());
  // The size is asserted before the loop, since the code below reads fixed positions and would
  // otherwise run past the end of a shorter list.
  ASSERT_EQ(standards->size(), 15u);
  const char* categories[] = {"Volume",    "Temperature",   "Time",     "Conductivity", "Acidity",
                              "Potential", "Concentration", "Pressure", "PAR",          "Illuminance",
                              "Flow",      "Distance",      "Weight",   "Sound Level",  "Voltage"};
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ((*standards)[i].Category, categories[i]);
    EXPECT_FALSE((*standards)[i].IsAuto);
    EXPECT_FALSE(IsZeroTime((*standards)[i].UpdatedAt));
  }
  // Position 11 counts from zero and is the twelfth category above, Distance.
  const auto& distance = (*standards)[11];
  EXPECT_EQ(distance.BaseUnit, "mm");
  EXPECT_EQ(distance.DisplayUnit, "cm");
  EXPECT_EQ(distance.Precision, 1);

  auto settings = ListSystemSettings(*db_);
  ASSERT_TRUE(settings.ok());
  // Thirteen entries make 12 the last valid position. The checks pin the first entry and the last
  // three, so a default inserted between them shifts the order and fails here.
  ASSERT_EQ(settings->size(), 13u);
  EXPECT_EQ((*settings)[0].Key, "ui.show_welcome");
  EXPECT_EQ((*settings)[10].Key, "system.pause_timeout_action");
  EXPECT_EQ((*settings)[11].Key, "automation.runaway_rows_per_second");
  EXPECT_EQ(*Setting("automation.runaway_rows_per_second"), "1000");
  EXPECT_EQ((*settings)[12].Key, "automation.runaway_seconds");
  EXPECT_EQ(*Setting("automation.runaway_seconds"), "30");
  // The two raw literals join into one JSON text. It is compared character by character, so key
  // order and spacing matter as well as the values.
  EXPECT_EQ(*Setting("mixer.automix_settings"),
            R"({"macroPriority":["p","ca","n","mg","k","s"],"microPriority":["fe","b","mn","zn","cu","mo"],)"
            R"("overshootWarnPct":115,"nh4MaxPct":10,"excludeElements":[]})");
  // The lookup has two layers, the result and an optional inside it. Both are tested, in that
  // order, before the setting is read.
  auto crash = FindSystemSetting(*db_, "crash_recovery.default_action");
  ASSERT_TRUE(crash.ok() && crash->has_value());
  EXPECT_EQ((*crash)->Value, "ignore");
  EXPECT_EQ((*crash)->Category, "Crash Recovery");
  EXPECT_EQ((*crash)->DataType, "string");
  EXPECT_EQ((*crash)->Description, "Default action to take on timeout: ignore, resume, or stop.");

  for (const char* idx : {"idx_exec_traces_event_time", "idx_exec_traces_time_event", "idx_exec_traces_flow_event_time",
                          "idx_exec_traces_label_type_time", "idx_traces_session_type", "idx_traces_device_timestamp",
                          "idx_traces_sensor_val_ts", "idx_traces_actuator_ml_ts", "idx_traces_actuator_dur_ts",
                          "idx_traces_type_timestamp", "idx_traces_label_timestamp"})
    EXPECT_TRUE(Exists("index", idx)) << idx;
  EXPECT_TRUE(Exists("index", "idx_controllers_active_status"));
  for (const char* idx : {"idx_sysevents_cat_ts", "idx_sysevents_type_ts", "idx_sysevents_severity"})
    EXPECT_TRUE(Exists("index", idx)) << idx;
  // The compact tier's table comes from its record, with its unique index; the analytics step adds
  // the other two.
  for (const char* idx : {"idx_src_device_bucket", "idx_src_label_bucket", "idx_src_type_label_bucket"})
    EXPECT_TRUE(Exists("index", idx)) << idx;

  // Looks for the presence of each line and says nothing about their order.
  for (const char* line :
       {"Startup WAL checkpoint executed successfully (WAL truncated)", "Database connection established",
        "Database migration completed", "Seeded MeasurementStandard", "Seeded SystemSetting",
        "ExecutionTrace table and indexes verified", "Analytics performance indexes verified"})
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  // A start can succeed although an index was not created, so success alone proves nothing about
  // indexes. The log must be free of these messages too.
  EXPECT_EQ(logs.find("Failed to create index on execution_traces"), std::string::npos);
  EXPECT_EQ(logs.find("Index creation failed"), std::string::npos);
  EXPECT_NE(logs.find(path_), std::string::npos);
}

// Changes one setting and one standard and adds a trace between two starts. The second start must
// leave all three as they are, write no seed message and produce exactly the same schema text.
TEST_F(StartupTest, SecondStartSeedsNothingAndKeepsEdits) {
  Start();
  ASSERT_TRUE(db_->Exec("UPDATE system_settings SET value = '15' WHERE key = 'system.max_pause_minutes'").ok());
  ASSERT_TRUE(db_->Exec("UPDATE measurement_standards SET display_unit = 'ml' WHERE category = 'Volume'").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO execution_traces (session_id, event_type) VALUES ('s', 'BLOCK_END')").ok());
  std::string before = SchemaText();

  std::string logs = StartCapturing();
  EXPECT_EQ(logs.find("Seeded"), std::string::npos);
  EXPECT_EQ(SchemaText(), before);
  EXPECT_EQ(*Setting("system.max_pause_minutes"), "15");
  EXPECT_EQ(*Scalar("SELECT display_unit FROM measurement_standards WHERE category = 'Volume'"), "ml");
  EXPECT_EQ(Count("system_settings"), 13);
  EXPECT_EQ(Count("measurement_standards"), 15);
  EXPECT_EQ(Count("execution_traces"), 1);
}

// Seeding looks at single rows, not at whether a table is empty: a removed default returns at the
// next start although its neighbours are still there.
TEST_F(StartupTest, DeletedDefaultComesBack) {
  Start();
  ASSERT_TRUE(db_->Exec("DELETE FROM system_settings WHERE key = 'analytics.compaction_hour'").ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM measurement_standards WHERE category = 'PAR'").ok());
  Start();
  EXPECT_EQ(*Setting("analytics.compaction_hour"), "3");
  EXPECT_EQ(*Scalar("SELECT base_unit FROM measurement_standards WHERE category = 'PAR'"), "umol/m2/s");
}

// Treats 180 as a lower bound, applied at each start to whatever is stored.
TEST_F(StartupTest, RetentionIsRaisedTo180Days) {
  struct Case {
    const char* stored;
    const char* after;
  };
  // The values around the bound are the telling ones: 179 is raised and 180 stays. Larger numbers
  // such as 365 are kept, and text that is not a number, such as "abc", ends at 180.
  const Case cases[] = {{"90", "180"},  {"365", "365"}, {"abc", "180"},  {"", "180"},
                        {"179", "180"}, {"180", "180"}, {"1000", "1000"}};
  // This first start creates the settings table that the saves in the loop need. All cases then
  // reuse the one file, each overwriting the value left by the case before.
  Start();
  for (const auto& c : cases) {
    SystemSetting s{kHotRetentionKey, c.stored, "Analytics", "int", "d", Now()};
    ASSERT_TRUE(SaveSystemSetting(*db_, s).ok());
    Start();
    EXPECT_EQ(*Setting(kHotRetentionKey), c.after) << "stored " << c.stored;
  }
}

// The old table has its own id as primary key where the current one uses the category. It is
// dropped and seeded afresh, so the stored display unit "gal" is lost and the default "L" takes
// its place.
TEST_F(StartupTest, LegacyStandardsTableIsReplaced) {
  Prepare(
      "CREATE TABLE measurement_standards (id integer PRIMARY KEY, category text, base_unit text, display_unit text);"
      "INSERT INTO measurement_standards (category, base_unit, display_unit) VALUES ('Volume', 'ml', 'gal');");
  std::string logs = StartCapturing();
  EXPECT_NE(logs.find("Detected legacy MeasurementStandard schema. Dropping table to fix Primary Key."),
            std::string::npos);
  auto columns = Columns("measurement_standards");
  // std::find returns the end position when nothing matches, so equality means that the id column
  // is gone.
  EXPECT_EQ(std::find(columns.begin(), columns.end(), "id"), columns.end());
  EXPECT_EQ(*Scalar("SELECT pk FROM pragma_table_info('measurement_standards') WHERE name = 'category'"), "1");
  EXPECT_EQ(Count("measurement_standards"), 15);
  EXPECT_EQ(*Scalar("SELECT display_unit FROM measurement_standards WHERE category = 'Volume'"), "L");
}

// Here the table is extended in place, not rebuilt: the four missing columns are added after the
// existing ones, and a column the program does not know keeps its data.
TEST_F(StartupTest, MissingColumnsAreAddedWithoutLosingRows) {
  Prepare(
      "CREATE TABLE system_settings (key text PRIMARY KEY, value text, obsolete text);"
      "INSERT INTO system_settings VALUES ('system.max_pause_minutes', '5', 'x');");
  Start();
  EXPECT_EQ(Columns("system_settings"), (std::vector<std::string>{"key", "value", "obsolete", "category", "data_type",
                                                                  "description", "updated_at"}));
  EXPECT_TRUE(Exists("index", "idx_system_settings_category"));
  EXPECT_EQ(*Setting("system.max_pause_minutes"), "5");
  EXPECT_EQ(*Scalar("SELECT obsolete FROM system_settings WHERE key = 'system.max_pause_minutes'"), "x");
  // The prepared row counts as one of the thirteen defaults, so twelve are added and its value "5"
  // is not overwritten.
  EXPECT_EQ(Count("system_settings"), 13);
}

TEST_F(StartupTest, DeviceRowsAreRepaired) {
  // Row "a" lacks its creation time and "b" its update time, and both have a reading without
  // content. Row "c" is complete and serves as the control that has to come through unchanged.
  Prepare(
      "CREATE TABLE devices (id text PRIMARY KEY, last_reading text, created_at datetime, updated_at datetime);"
      "INSERT INTO devices VALUES ('a', '', NULL, '2020-01-01 00:00:00');"
      "INSERT INTO devices VALUES ('b', '\"\"', '2020-01-01 00:00:00', NULL);"
      "INSERT INTO devices VALUES ('c', '{\"v\":1}', '2020-01-01 00:00:00', '2020-01-01 00:00:00');");
  Start();
  // A missing row would pass this check as well. The later reads of the time columns of "a" and
  // "b" show that the rows still exist.
  EXPECT_FALSE(Scalar("SELECT last_reading FROM devices WHERE id = 'a'").has_value());
  EXPECT_FALSE(Scalar("SELECT last_reading FROM devices WHERE id = 'b'").has_value());
  EXPECT_EQ(*Scalar("SELECT last_reading FROM devices WHERE id = 'c'"), "{\"v\":1}");
  EXPECT_NE(*Scalar("SELECT created_at FROM devices WHERE id = 'a'"), "2020-01-01 00:00:00");
  EXPECT_NE(*Scalar("SELECT updated_at FROM devices WHERE id = 'b'"), "2020-01-01 00:00:00");
  // The repair works column by column: filling the creation time of "a" must not touch the update
  // time it already had.
  EXPECT_EQ(*Scalar("SELECT updated_at FROM devices WHERE id = 'a'"), "2020-01-01 00:00:00");
  EXPECT_EQ(Count("devices WHERE created_at IS NULL OR updated_at IS NULL"), 0);
}

// Unlike the settings table, a trace table that already exists gets no new columns. Indexes are
// still added where their columns are present, and the others are left out without failing the
// start.
TEST_F(StartupTest, ExistingTraceTableIsLeftAlone) {
  Prepare(
      "CREATE TABLE execution_traces (id INTEGER PRIMARY KEY, session_id TEXT, event_type TEXT, timestamp "
      "DATETIME, data_json TEXT);");
  std::string logs = StartCapturing();
  EXPECT_EQ(Columns("execution_traces"),
            (std::vector<std::string>{"id", "session_id", "event_type", "timestamp", "data_json"}));
  // This index can be built because the prepared table has both an event type and a timestamp.
  EXPECT_TRUE(Exists("index", "idx_exec_traces_event_time"));
  EXPECT_FALSE(Exists("index", "idx_exec_traces_label_type_time"));  // analytics_label is missing
  EXPECT_FALSE(Exists("index", "idx_traces_sensor_val_ts"));
  EXPECT_NE(logs.find("ExecutionTrace table and indexes verified"), std::string::npos);
}

TEST_F(StartupTest, StatementsAreLoggedOnlyInDebugMode) {
  // The level is lowered for both runs, so the difference between them comes from the debug
  // argument alone. It is set back to INFO below because the logger is shared by the whole
  // process.
  log::InitLogger("DEBUG");
  // The database is local to the lambda and closes when it returns, so the second run opens the
  // file afresh.
  auto run = [&](bool debug) {
    testing::internal::CaptureStdout();
    auto db = OpenAndMigrate(path_, debug);
    EXPECT_TRUE(db.ok());
    log::Flush();
    return testing::internal::GetCapturedStdout();
  };
  // The quiet run comes first and has the most to do, as it creates and seeds the file. Its
  // silence is therefore the stronger proof.
  std::string quiet = run(false);
  std::string loud = run(true);
  log::InitLogger("INFO");
  EXPECT_EQ(quiet.find("SELECT"), std::string::npos);
  EXPECT_NE(loud.find("SELECT"), std::string::npos);
}

TEST_F(StartupTest, OpenFailureIsReported) {
  // SQLite can create a file but not the folder above it, so the open fails. The outer message
  // names the failed step, and the cause carries SQLite's own text.
  auto db = OpenAndMigrate((dir_ / "missing" / "vm.db").string(), false);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message(), "Failed to connect to database");
  ASSERT_NE(db.error().Cause(), nullptr);
  EXPECT_EQ(db.error().Cause()->Message(), "unable to open database file");
}

TEST_F(StartupTest, MigrationFailureIsReported) {
  // A view in the place of a table makes the table's creation fail.
  Prepare("CREATE VIEW system_settings AS SELECT 1 AS key;");
  auto db = OpenAndMigrate(path_, false);
  ASSERT_FALSE(db.ok());
  // The message differs from the one for a failed open, which lets a caller tell the stage that
  // failed.
  EXPECT_EQ(db.error().Message(), "Failed to migrate database");
}

// Tables and indexes share one set of names in SQLite, so the trace table cannot be created under
// a name that an index holds.
TEST_F(StartupTest, TraceTableFailureIsReported) {
  // An index already carries the name.
  Prepare("CREATE TABLE other (a text); CREATE INDEX execution_traces ON other(a);");
  auto db = OpenAndMigrate(path_, false);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message(), "Failed to create execution_traces table");
}

using StartupDeathTest = StartupTest;

// The threadsafe style starts the test program again for the child process instead of continuing
// from a bare fork, which matters once threads are running. The suite name ends in DeathTest, so
// GoogleTest runs it ahead of the ordinary suites.
TEST_F(StartupDeathTest, InitDbEndsTheProcessWhenTheFileCannotBeOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InitDB((dir_ / "missing" / "vm.db").string(), false), testing::ExitedWithCode(1), "");
}

// InitDB returns nothing and publishes the database through DB(). The fixture's own pointer stays
// empty here, so helpers such as Scalar and Count cannot be used in this test.
TEST_F(StartupTest, InitDbSetsTheProcessHandle) {
  InitDB(path_, false);
  EXPECT_EQ(DB().Path(), path_);
  auto standards = ListMeasurementStandards(DB());
  ASSERT_TRUE(standards.ok());
  EXPECT_EQ(standards->size(), 15u);
}

}  // namespace
}  // namespace vm::db
