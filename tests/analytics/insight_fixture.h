#pragma once
// A freshly migrated database whose frozen windows are written as the journal writes them: each
// window's details go through the journal aggregator, which stores their sensor and actuator facts
// in "insight_sessions". Windows are stamped in the time service's zone (Europe/Sofia).
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/insight_service.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/init_db.h"
#include "history/journal_aggregator.h"
#include "history/journal_records.h"
#include "support/temp_files.h"

namespace vm::analytics {

// One sensor of a window: its analytics label and how it moved.
struct SensorSpec {
  std::string label;
  double start = 0, end = 0, peak = 0;
  std::string unit = "mS/cm";
  std::string role = "ec";
};
// One actuator's usage in a window.
struct DoseSpec {
  std::string label;
  double ml = 0, doses = 0, duration = 0;
  std::string role = "nutrient";
};

class InsightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::OpenAndMigrate(dir_ / "vm.db", false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(time_.SetTimezone("Europe/Sofia").ok());
    journal_ = std::make_unique<history::JournalAggregator>(*db_, time_);
  }
  void TearDown() override {
    journal_.reset();
    time_.WaitForSaves();
  }

  // A completed window of day `date` starting at `start` (HH:MM), its facts stored by the journal.
  void AddWindow(const std::string& id, const std::string& date, const std::string& start,
                 const std::vector<SensorSpec>& sensors, const std::vector<DoseSpec>& doses = {}) {
    history::WindowDetailsResponse d;
    d.WindowID = id;
    d.WindowName = "Window " + id;
    d.ProgramID = "plan-1";
    d.ProgramName = "Lettuce";
    d.WindowStart = start;
    d.WindowEnd = "23:59";
    d.Status = "COMPLETED";
    for (const SensorSpec& s : sensors) {
      history::TelemetryParam p;
      p.DeviceName = "Sensor " + s.label;
      p.AnalyticsLabel = s.label;
      p.Role = s.role;
      p.Unit = s.unit;
      p.StartVal = s.start;
      p.EndVal = s.end;
      p.PeakVal = s.peak;
      d.Telemetry.push_back(p);
    }
    for (const DoseSpec& x : doses) {
      history::ResourceUsage u;
      u.DeviceName = "Pump " + x.label;
      u.AnalyticsLabel = x.label;
      u.Role = x.role;
      u.Action = "DOSE";
      u.TotalML = x.ml;
      u.TotalDoses = x.doses;
      u.TotalDuration = x.duration;
      d.Resources.push_back(u);
    }
    history::JournalWindow w;
    w.ID = id + "_" + date + "_plan-1";
    w.Date = date;
    w.WindowID = id;
    w.WindowName = d.WindowName;
    w.ProgramID = d.ProgramID;
    w.ProgramName = d.ProgramName;
    w.WindowStart = start;
    w.WindowEnd = d.WindowEnd;
    w.Status = "COMPLETED";
    w.DetailsJSON = json::Dump(history::ToJson(d));
    w.CreatedAt = db::Now();
    Status st = journal_->BuildInsightSessionFromWindow(w);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // `n` windows on consecutive days from 2025-01-01, each with the same facts.
  void AddDays(int n, const std::vector<SensorSpec>& sensors, const std::vector<DoseSpec>& doses = {}) {
    for (int i = 0; i < n; ++i) {
      const auto day = std::chrono::sys_days(std::chrono::year{2025} / 1 / 1) + std::chrono::days(i);
      const std::chrono::year_month_day ymd(day);
      char date[16];
      std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
      AddWindow("w", date, "08:00", sensors, doses);
    }
  }

  void AddDevice(const std::string& id, const std::string& label, const std::string& role, const std::string& baseUnit,
                 bool deleted = false) {
    db::Device d;
    d.ID = id;
    d.Name = "Device " + id;
    d.AnalyticsLabel = label;
    d.Type = "SENSOR";
    d.ResourceRole = role;
    d.BaseUnit = baseUnit;
    if (deleted) d.DeletedAt = db::Now();
    Status st = db::InsertDevice(*db_, d);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }

  AnalyticsInsightService Service() { return AnalyticsInsightService(*db_); }

  testsupport::TempDir dir_{"analytics"};
  std::unique_ptr<db::Database> db_;
  ManualClock clock_{Time(std::chrono::seconds(1768471200))};  // 2026-01-15 10:00 UTC
  TimeService time_{nullptr, clock_};
  std::unique_ptr<history::JournalAggregator> journal_;
};

inline Criterion Crit(const std::string& label, double value, double tolerance) {
  Criterion c;
  c.AnalyticsLabel = label;
  c.Value = value;
  c.Tolerance = tolerance;
  return c;
}
inline TargetResource Target(const std::string& label, const std::string& metric) { return {label, metric}; }

}  // namespace vm::analytics
