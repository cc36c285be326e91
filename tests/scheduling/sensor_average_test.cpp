// The sensor average over a real database file and real archive files: the trace rows of the
// window, the archive rows before the first of them, the device look-up, and the archive file name
// check that keeps every opened file inside the archives folder.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/time_service.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "db/sensor_average.h"
#include "db/time_text.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-03-01 10:40:00 in Sofia (+02:00).
Time SofiaMorning() { return Time(std::chrono::seconds(1772354400)); }

class SensorAverageTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    ASSERT_TRUE(time_.SetTimezone("Europe/Sofia").ok());
    root_ = dir_ / "archives" / "sensors";
    fs::create_directories(root_);
  }

  SensorAverageOptions Options() const { return {.time = &time_, .archivesRoot = root_}; }

  // The stored form of `t` in the grower's zone, as the history writes it.
  std::string Local(Time t) const { return FormatDbTimeAt(t, time_.GetTimezone().OffsetAt(t)); }

  void Trace(const std::string& deviceId, const std::string& label, double value, const std::string& timestamp,
             const std::string& eventType = "BLOCK_END") {
    InsertSensorTrace(eventType, deviceId, label, value, timestamp);
  }

  // An archive file at `file` holding `rows` (reading, stored timestamp).
  static void Archive(const fs::path& file, const std::vector<std::pair<double, std::string>>& rows) {
    SQLite::Database a(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    a.exec("CREATE TABLE IF NOT EXISTS raw_traces (id INTEGER PRIMARY KEY, sensor_val REAL, timestamp TEXT)");
    for (const auto& [v, ts] : rows) {
      SQLite::Statement q(a, "INSERT INTO raw_traces (sensor_val, timestamp) VALUES (?, ?)");
      q.bind(1, v);
      q.bind(2, ts);
      q.exec();
    }
  }

  void Device(const std::string& id, const std::string& label) {
    db::Device d;
    d.ID = id;
    d.Name = id;
    d.Type = "SENSOR";
    d.AnalyticsLabel = label;
    d.CreatedAt = d.UpdatedAt = Now();
    ASSERT_TRUE(InsertDevice(*db_, d).ok());
  }

  ManualClock clock_{SofiaMorning()};
  TimeService time_{nullptr, clock_};
  fs::path root_;
};

TEST_F(SensorAverageTest, ArchiveRowsCountOnlyBeforeTheFirstTraceRow) {
  const Time now = SofiaMorning();  // 10:40
  Device("d1", "tank");
  Trace("d1", "tank", 10, Local(now - 40min));  // 10:00
  Trace("d1", "tank", 20, Local(now - 20min));  // 10:20
  // 09:00, 09:30, 10:00 (the same reading the trace table holds) and 10:30. Two of them are
  // written in UTC without an offset: the window is compared as instants, not as texts.
  Archive(
      root_ / "tank.db",
      {{1, "2026-03-01 07:00:00"}, {2, Local(now - 70min)}, {10, Local(now - 40min)}, {100, "2026-03-01 08:30:00"}});

  auto avg = CalculateSensorAverage(*db_, "d1", 7200, Options());
  ASSERT_TRUE(avg.ok()) << avg.error().Message();
  EXPECT_EQ(avg->Count, 4);
  EXPECT_DOUBLE_EQ(avg->Value, (10 + 20 + 1 + 2) / 4.0);
}

TEST_F(SensorAverageTest, ArchiveRowsAloneMakeTheAverage) {
  const Time now = SofiaMorning();
  // A label no device carries stands for both the device id and the label.
  Archive(root_ / "tank.db", {{4, Local(now - 30min)}, {8, Local(now - 10min)}, {1000, Local(now - 3h)}});
  auto avg = CalculateSensorAverage(*db_, "tank", 3600, Options());
  ASSERT_TRUE(avg.ok()) << avg.error().Message();
  EXPECT_EQ(avg->Count, 2);
  EXPECT_DOUBLE_EQ(avg->Value, 6);
}

TEST_F(SensorAverageTest, TraceRowsOfTheWindowBySensor) {
  const Time now = SofiaMorning();
  Device("d1", "tank");
  Device("bare", "");
  Trace("d1", "", 10, Local(now - 5min));     // by device id
  Trace("x", "tank", 30, Local(now - 5min));  // by label
  Trace("d1", "tank", 500, Local(now - 2h));  // before the window
  Trace("d1", "tank", 700, Local(now - 5min), "BLOCK_START");
  Trace("bare", "", 3, Local(now - 1min));
  Trace("other", "bare", 99, Local(now - 1min));  // a label equal to the id of a device without one
  Archive(root_ / "bare.db", {{1000, Local(now - 1min)}});

  struct Case {
    std::string sensor;
    int64_t count;
    double value;
  };
  for (const Case& c : std::vector<Case>{{"d1", 2, 20}, {"tank", 2, 20}, {"bare", 1, 3}}) {
    SCOPED_TRACE(c.sensor);
    auto avg = CalculateSensorAverage(*db_, c.sensor, 3600, Options());
    ASSERT_TRUE(avg.ok()) << avg.error().Message();
    EXPECT_EQ(avg->Count, c.count);
    EXPECT_DOUBLE_EQ(avg->Value, c.value);
  }
}

TEST_F(SensorAverageTest, WindowReachesBackAcrossMidnightAndFollowsSimulatedTime) {
  // 00:10 in Sofia; the window of one hour starts at 23:10 of the day before.
  const Time now = SofiaMorning() - 10h - 30min;
  clock_.Set(now);
  Trace("d1", "", 6, Local(now - 50min));
  Trace("d1", "", 8, Local(now - 5min));
  auto avg = CalculateSensorAverage(*db_, "d1", 3600, Options());
  ASSERT_TRUE(avg.ok()) << avg.error().Message();
  EXPECT_EQ(avg->Count, 2);
  EXPECT_DOUBLE_EQ(avg->Value, 7);

  // Simulated time a day later: nothing recorded in its window.
  time_.EnableSimulation(true, now + 24h);
  EXPECT_EQ(CalculateSensorAverage(*db_, "d1", 3600, Options()).error().Message(), "no historical readings in window");
}

TEST_F(SensorAverageTest, ErrorsOfTheAverage) {
  EXPECT_EQ(CalculateSensorAverage(*db_, "d1", 0, Options()).error().Message(), "invalid period 0 seconds");
  EXPECT_EQ(CalculateSensorAverage(*db_, "d1", -5, Options()).error().Message(), "invalid period -5 seconds");
  EXPECT_EQ(CalculateSensorAverage(*db_, "d1", 60, Options()).error().Message(), "no historical readings in window");
  ASSERT_TRUE(db_->Exec("DROP TABLE execution_traces").ok());
  auto failed = CalculateSensorAverage(*db_, "d1", 60, Options());
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().HasPrefix("failed to query sensor history: ")) << failed.error().Message();
}

TEST_F(SensorAverageTest, LabelsThatWouldLeaveTheArchivesFolderOpenNoFile) {
  const Time now = SofiaMorning();
  // Readable archives beside and above the folder, and one whose name holds a colon.
  Archive(root_ / ".." / "x.db", {{5, Local(now - 1min)}});
  Archive(root_ / "a:b.db", {{5, Local(now - 1min)}});
  Device("d2", "a:b");
  for (const std::string sensor : {"../x", "d2", "a:b"}) {
    SCOPED_TRACE(sensor);
    EXPECT_EQ(CalculateSensorAverage(*db_, sensor, 3600, Options()).error().Message(),
              "no historical readings in window");
  }
  // The trace rows of such a label still count.
  Trace("../x", "", 9, Local(now - 1min));
  auto avg = CalculateSensorAverage(*db_, "../x", 3600, Options());
  ASSERT_TRUE(avg.ok()) << avg.error().Message();
  EXPECT_EQ(avg->Count, 1);
}

TEST_F(SensorAverageTest, ArchiveFileNameCheck) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "empty"},
      {"/", "path character"},
      {"a/b", "path character"},
      {"a\\b", "path character"},
      {"..", "path character"},
      {"tank..old", "path character"},
      {"a:b", "path character"},
      {"C:", "path character"},
      {std::string("a\0b", 3), "control character"},
      {"a\nb", "control character"},
      {"a\x7f", "control character"},
  };
  for (const auto& [label, why] : refused) {
    SCOPED_TRACE(json::Dump(json::Value(label)));
    auto file = SensorArchiveFile(root_, label);
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error().Message().find("refused: " + why), std::string::npos) << file.error().Message();
  }

  auto plain = SensorArchiveFile(root_, "tank-1 (north)");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*plain, root_ / "tank-1 (north).db");
  // The file need not exist, nor the folder (the writer makes it).
  EXPECT_TRUE(SensorArchiveFile(dir_ / "not-yet" / "sensors", "tank").ok());
  EXPECT_TRUE(SensorArchiveFile(fs::path(kSensorArchivesRoot), "tank").ok());

  // A link inside the folder that leads out of it is refused, and its target never read.
  Archive(dir_ / "outside.db", {{5, Local(SofiaMorning() - 1min)}});
  fs::create_symlink(dir_ / "outside.db", root_ / "sneaky.db");
  auto linked = SensorArchiveFile(root_, "sneaky");
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().Message().find("leaves the archive folder"), std::string::npos);
  EXPECT_FALSE(CalculateSensorAverage(*db_, "sneaky", 3600, Options()).ok());
}

TEST_F(SensorAverageTest, ArchiveIsReadWithoutBeingWritten) {
  const Time now = SofiaMorning();
  const fs::path file = root_ / "tank.db";
  Archive(file, {{4, Local(now - 1min)}, {0, "not a time"}});
  // A row whose reading does not scan is skipped.
  {
    SQLite::Database a(file.string(), SQLite::OPEN_READWRITE);
    a.exec("INSERT INTO raw_traces (sensor_val, timestamp) VALUES ('soggy', '" + Local(now - 2min) + "')");
  }
  const auto before = fs::last_write_time(file);
  fs::permissions(file, fs::perms::owner_read, fs::perm_options::replace);
  auto avg = CalculateSensorAverage(*db_, "tank", 3600, Options());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(avg.ok()) << avg.error().Message();
  EXPECT_EQ(avg->Count, 1);
  EXPECT_DOUBLE_EQ(avg->Value, 4);
  EXPECT_EQ(fs::last_write_time(file), before);

  // A file that is no database adds nothing and fails nothing.
  std::filesystem::resize_file(file, 0);
  { std::ofstream(file) << "not sqlite"; }
  Trace("tank", "", 2, Local(now - 1min));
  auto onlyTraces = CalculateSensorAverage(*db_, "tank", 3600, Options());
  ASSERT_TRUE(onlyTraces.ok()) << onlyTraces.error().Message();
  EXPECT_EQ(onlyTraces->Count, 1);
}

}  // namespace
}  // namespace vm::db
