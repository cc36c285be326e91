// The archive as its other readers see it: the scheduler's trigger averages
// (db::CalculateSensorAverage) and the irrigation advisor's two statements.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "backup/archive_fixture.h"
#include "db/sensor_average.h"

namespace vm::backup {
namespace {

using ArchiveReaders = ArchiveTest;

TEST_F(ArchiveReaders, TheTriggerAverageCountsArchivedReadingsOnce) {
  AddDevice("dev-ph", "pH", "SENSOR", "ph1", "ph");
  const db::Time now = std::chrono::system_clock::now();
  // Five readings recorded at the grower's offset, archived, then moved out of the trace table.
  for (int i = 1; i <= 5; ++i) AddTrace(Reading("dev-ph", "ph1", i), now - std::chrono::minutes(60 - 10 * i), 3h);
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM execution_traces").ok());
  const db::SensorAverageOptions options{.time = nullptr, .archivesRoot = root_};
  auto archived = db::CalculateSensorAverage(*db_, "ph1", 3600, options);
  ASSERT_TRUE(archived.ok()) << archived.error().Message();
  EXPECT_EQ(archived->Count, 5);
  EXPECT_DOUBLE_EQ(archived->Value, 3);
  // By the device's id too: it resolves to the labelled device.
  EXPECT_EQ(db::CalculateSensorAverage(*db_, "dev-ph", 3600, options)->Count, 5);

  // Two newer readings, in the trace table and (after the next export) in the archive as well.
  AddTrace(Reading("dev-ph", "ph1", 10), now - 5min, 3h);
  AddTrace(Reading("dev-ph", "ph1", 20), now - 1min, 3h);
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  auto both = db::CalculateSensorAverage(*db_, "ph1", 3600, options);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->Count, 7);
  EXPECT_DOUBLE_EQ(both->Value, 45.0 / 7);
  // A window of the last 15 minutes: one archived reading (at -10 min) and the two recent ones.
  EXPECT_EQ(db::CalculateSensorAverage(*db_, "ph1", 15 * 60, options)->Count, 3);
}

TEST_F(ArchiveReaders, AnUnlabelledDevicesArchiveIsNeverAveraged) {
  AddDevice("dev-t", "Thermometer", "SENSOR", "");
  const db::Time now = std::chrono::system_clock::now();
  AddTrace(Reading("dev-t", "", 21), now - 10min);
  ASSERT_TRUE(Archives().ExportDevice("dev-t").ok());
  EXPECT_EQ(Count("dev-t"), 1);
  ASSERT_TRUE(db_->Exec("DELETE FROM execution_traces").ok());
  auto avg = db::CalculateSensorAverage(*db_, "dev-t", 3600, {.time = nullptr, .archivesRoot = root_});
  ASSERT_FALSE(avg.ok());
  EXPECT_EQ(avg.error().Message(), "no historical readings in window");
}

TEST_F(ArchiveReaders, TheAdvisorsStatementsReadTheArchive) {
  AddTrace(Reading("dev-ph", "ph1", 6.1), At(2025, 5, 1, 14, 5, 9, 3h, 250ms), 3h);
  AddTrace(Reading("dev-ph", "ph1", 6.2), At(2025, 5, 1, 14, 6, 0, 3h), 3h);
  AddTrace(json::Value{{"inputs", {{"analyticsLabel", "ph1"}}}}, At(2025, 5, 1, 14, 7, 0), 0s, "BLOCK_START");
  ASSERT_TRUE(Archives().ExportDevice("ph1").ok());
  SQLite::Database a(ArchiveFile("ph1").string(), SQLite::OPEN_READONLY);
  SQLite::Statement span(
      a, "SELECT COUNT(*), MIN(timestamp), MAX(timestamp) FROM raw_traces WHERE sensor_val IS NOT NULL");
  ASSERT_TRUE(span.executeStep());
  EXPECT_EQ(span.getColumn(0).getInt(), 2);
  EXPECT_EQ(span.getColumn(1).getString(), "2025-05-01 14:05:09.25+03:00");
  EXPECT_EQ(span.getColumn(2).getString(), "2025-05-01 14:06:00+03:00");
  // Every time the advisor reads is a date and a time with a blank, a fraction at most, an offset.
  const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,9})?[+-]\d{2}:\d{2})");
  SQLite::Statement series(
      a, "SELECT timestamp, sensor_val FROM raw_traces WHERE sensor_val IS NOT NULL ORDER BY timestamp ASC");
  int rows = 0;
  while (series.executeStep()) {
    EXPECT_TRUE(std::regex_match(series.getColumn(0).getString(), form)) << series.getColumn(0).getString();
    ++rows;
  }
  EXPECT_EQ(rows, 2);
}

}  // namespace
}  // namespace vm::backup
