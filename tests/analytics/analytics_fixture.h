#pragma once
// A migrated database file in a temporary folder, the grower's clock on a manual clock the test
// sets, and helpers that put devices, block-end readings (stamped as the flow history stamps them,
// in the grower's zone with its offset) and compact buckets into the tables.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "analytics/sensor_service.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/init_db.h"
#include "db/time_text.h"
#include "support/reading_trace.h"
#include "support/temp_files.h"

namespace vm::analytics {

using namespace std::chrono_literals;

// 2026-05-10 12:00:00 UTC.
inline Time LabNoon() { return std::chrono::sys_days{std::chrono::year{2026} / 5 / 10} + std::chrono::hours(12); }

class AnalyticsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("analytics");
    auto db = db::OpenAndMigrate((dir_ / "vm.db").string(), false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    time_ = std::make_unique<TimeService>(nullptr, clock_);
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The grower's zone; the operating system's zone of the service stays UTC.
  void SetZone(const std::string& name) {
    ASSERT_TRUE(time_->SetTimezone(name).ok());
    time_->WaitForSaves();
  }

  AnalyticsSensorService Sensors() const {
    return AnalyticsSensorService({.db = *db_, .time = time_.get(), .clock = &clock_, .localZone = TimeZone::Utc()});
  }

  void AddDevice(const std::string& id, const std::string& label = "", const std::string& role = "",
                 const std::string& name = "", const std::string& unit = "") {
    db::Device d;
    d.ID = id;
    d.Name = name.empty() ? "Sensor " + id : name;
    d.Type = "SENSOR";
    d.IsEnabled = true;
    d.AnalyticsLabel = label;
    d.ResourceRole = role;
    d.DisplayUnit = unit;
    d.CreatedAt = d.UpdatedAt = clock_.Now();
    Status st = db::InsertDevice(*db_, d);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // A block-end reading of `deviceId` at `at`, stamped in the grower's zone.
  void AddReading(const std::string& deviceId, double value, Time at, const std::string& label = "",
                  const std::string& eventType = "BLOCK_END") {
    const Status st =
        testsupport::InsertReadingTrace(*db_, deviceId, value, at, time_->GetTimezone(), eventType, label);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // A half-hour bucket of the compact tier starting at `start`, in the grower's zone.
  void AddBucket(const std::string& deviceId, double avg, Time start, const std::string& label = "") {
    const auto offset = time_->GetTimezone().OffsetAt(start);
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO sensor_readings_compact (device_id, analytics_label, bucket_start, "
                          "bucket_end, sensor_avg, sensor_count) VALUES (?, ?, ?, ?, ?, 1)");
      q.bind(1, deviceId);
      q.bind(2, label);
      q.bind(3, db::FormatDbTimeAt(start, offset));
      q.bind(4, db::FormatDbTimeAt(start + 30min, offset));
      q.bind(5, avg);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  void SetSetting(const std::string& key, const std::string& value) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT OR REPLACE INTO system_settings (key, value, category) VALUES (?, ?, 'Analytics')");
      q.bind(1, key);
      q.bind(2, value);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  std::filesystem::path dir_;
  std::unique_ptr<db::Database> db_;
  ManualClock clock_{LabNoon()};
  std::unique_ptr<TimeService> time_;
};

// RFC 3339 text of an instant in UTC, as the requests send it.
inline std::string Utc(Time t) { return db::FormatJsonTime(t); }

}  // namespace vm::analytics
