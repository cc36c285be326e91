// Growing degree days over a real SQLite file, buckets of the compact tier written as the nightly
// compaction writes them and block-end rows stamped relative to the injected clock (noon UTC): the
// day formula, progress and completion, the settings' acceptance, the merge of both tiers and the
// live reading, the day of a bucket in a zone ahead of UTC, a target beyond any calendar, the
// missing inputs and failed reads, and the triggers.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "indices/gdd.h"
#include "indices_fixture.h"

namespace vm::indices {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

TEST(GddFormula, AveragesTheDaysExtremesWithOnlyTheMaximumCapped) {
  struct Case {
    double max, min, base, cutoff, want;
  } cases[] = {
      {28, 16, 10, 30, 12}, {35, 18, 10, 30, 14},       // the maximum capped at 30
      {31, 12, 10, 30, 11}, {12, 5, 10, 30, 1},         // the minimum raised to the base
      {8, 2, 10, 30, 0},    {35, 18, 10, 0, 16.5},      // no cutoff
      {20, 40, 10, 30, 20}, {10.03, 10, 10, 30, 0.02},  // the minimum is never capped; halves round away
      {25, 15, -5, 30, 25},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(ComputeDailyGDD(c.max, c.min, c.base, c.cutoff), c.want)
        << c.max << "/" << c.min << " base " << c.base << " cutoff " << c.cutoff;
}

class Gdd : public IndicesFixture {
 protected:
  void SetUp() override {
    IndicesFixture::SetUp();
    auto catalog = service_->GetCatalog();
    ASSERT_TRUE(catalog.ok()) << catalog.error().Message();
    info_.IndexType = "gdd";
    info_.RiskZones = catalog->Find("gdd")->RiskZones;
  }

  // A 30-minute bucket of a temperature sensor, its start written as stored ("2026-05-01
  // 10:00:00+00:00").
  void AddBucket(const std::string& deviceId, const std::string& start, double min, double max,
                 const std::string& label = "") {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO sensor_readings_compact (device_id, analytics_label, device_type, bucket_start, "
                          "bucket_end, sensor_avg, sensor_min, sensor_max, sensor_count) "
                          "VALUES (?, ?, 'SENSOR', ?, ?, ?, ?, ?, 2)");
      q.bind(1, deviceId);
      q.bind(2, label);
      q.bind(3, start);
      q.bind(4, start);
      q.bind(5, (min + max) / 2);
      q.bind(6, min);
      q.bind(7, max);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // One bucket on each of the `n` days before today, with these extremes.
  void AddDaysBefore(int n, double min, double max) {
    for (int d = n; d >= 1; --d) {
      char start[40];
      std::snprintf(start, sizeof start, "2026-05-%02d 10:00:00+00:00", 10 - d);
      AddBucket("air", start, min, max);
    }
  }

  // The calculator's answer for an index mapping air_temp to "air" with these settings.
  ComputeResult Run(json::Value settings, std::optional<double> live = {}, const std::string& date = "") {
    db::ComputedIndex idx;
    idx.ID = "g";
    idx.IndexType = "gdd";
    idx.Config.SensorMappings = {{"air_temp", "air"}};
    ComputeContext ctx{.IndexItem = &idx, .CatalogInfo = &info_, .DateStr = date};
    if (settings.is_object()) ctx.ConfigSettings = std::move(settings);
    if (live) ctx.Readings["air_temp"] = *live;
    auto r = GDDCalculator(history_).Compute(ctx);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ComputeResult{};
  }

  CatalogIndexInfo info_;
};

TEST_F(Gdd, ProgressAndCompletionFollowTheTotalOverTheDaysCounted) {
  AddSensor("air", 20);
  struct Case {
    const char* name;
    double min, max;
    json::Value settings;
    double value;
    std::string status;
    std::string msg;
  } cases[] = {
      {"100 over 10 days", 15, 25, json::Map({{"startDate", "2026-05-01"}}), 100, "success",
       "Steady Growth Rate (Today: +10.00 GDD, First Data: 2026-05-01, Day 10, 20.0% of 500 GDD, "
       "Est. Completion: ~19.06.2026 (40 days))"},
      {"0.3 over 10 days", 10, 10.06, json::Map({{"startDate", "2026-05-01"}}), 0.3, "warning",
       "Thermal Stagnation (Cold) (Today: +0.03 GDD, First Data: 2026-05-01, Day 10, 0.1% of 500 GDD, "
       "Insufficient Heat Accumulation)"},
      {"500.2 over 10 days", 50, 70.04, json::Map({{"startDate", "2026-05-01"}, {"upperCutoff", 100}}), 500.2, "info",
       "Rapid / High Heat Rate (Today: +50.02 GDD, First Data: 2026-05-01, Day 10, 100.0% of 500 GDD, "
       "Target Reached)"},
      {"today's part only", 15, 25, json::Map({{"startDate", "2026-05-01"}, {"strategy", "daily_progress"}}), 10,
       "success", "Today: +10.00 GDD (Total: 100.00 GDD)"},
      {"a later start counts fewer days", 15, 25, json::Map({{"startDate", "2026-05-06"}, {"targetGDD", 100}}), 50,
       "success",
       "Steady Growth Rate (Today: +10.00 GDD, First Data: 2026-05-06, Day 5, 50.0% of 100 GDD, "
       "Est. Completion: ~15.05.2026 (5 days))"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->Try([](SQLite::Database& db) { db.exec("DELETE FROM sensor_readings_compact"); }).ok());
    ASSERT_TRUE(db_->Try([](SQLite::Database& db) { db.exec("DELETE FROM execution_traces"); }).ok());
    AddDaysBefore(9, c.min, c.max);
    // Today from the raw rows of the morning; the live reading lies between them.
    AddTrace("air", c.min, hours(5));
    AddTrace("air", c.max, hours(2));
    const ComputeResult r = Run(c.settings, (c.min + c.max) / 2);
    EXPECT_EQ(r.Value, c.value) << c.name;
    EXPECT_EQ(r.Unit, "GDD") << c.name;
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.StatusMsg, c.msg) << c.name;
  }
}

TEST_F(Gdd, BaseAndCutoffAreReadOnlyAsNumbersInTheirRange) {
  AddSensor("air", 20);
  AddTrace("air", 5, hours(5));
  AddTrace("air", 35, hours(2));
  struct Case {
    json::Value settings;
    double want;
  } cases[] = {
      {json::Value::object(), 10},
      {json::Map({{"upperCutoff", 0}}), 10},
      {json::Map({{"upperCutoff", -5}}), 10},
      {json::Map({{"upperCutoff", 40}}), 12.5},
      {json::Map({{"baseTemp", -20}}), 10},
      {json::Map({{"baseTemp", "8"}}), 10},
      {json::Map({{"baseTemp", 8}}), 11},
      {json::Map({{"baseTemp", -19.5}}), 37},
      {json::Map({{"targetGDD", "20"}}), 10},  // the default 500 still: 2.0 %
  };
  for (const Case& c : cases) {
    const ComputeResult r = Run(c.settings);
    EXPECT_EQ(r.Value, c.want) << json::Dump(c.settings);
  }
  EXPECT_NE(Run(json::Map({{"targetGDD", "20"}})).StatusMsg.find("2.0% of 500 GDD"), std::string::npos);
}

TEST_F(Gdd, AFreshIndexWithOnlyALiveReadingIsDayOneOfToday) {
  AddSensor("air", 25);
  const std::string id = AddIndex("gdd", {{"air_temp", "air"}});
  auto v = service_->ComputeIndexValue(id, "", json::Value());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->Value, 15);
  EXPECT_EQ(v->Unit, "GDD");
  EXPECT_EQ(v->Status, "success");
  EXPECT_EQ(v->StatusMsg,
            "Steady Growth Rate (Today: +15.00 GDD, First Data: 2026-05-10, Day 1, 3.0% of 500 GDD, "
            "Est. Completion: ~12.06.2026 (33 days))");
  v = service_->ComputeIndexValue(id, "", json::Map({{"strategy", "daily_progress"}}));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->StatusMsg, "Today: +15.00 GDD (Total: 15.00 GDD)");

  // A past day before the start reads no rows; the live reading still makes today.
  AddTrace("air", 40, days(3));
  const ComputeResult r = Run(json::Map({{"startDate", "2026-05-09"}}), 25, "2026-05-08");
  EXPECT_EQ(r.Value, 15);
  EXPECT_NE(r.StatusMsg.find("First Data: 2026-05-10, Day 1,"), std::string::npos) << r.StatusMsg;

  // Today is the time service's, simulated time included.
  time_->EnableSimulation(true, FixtureNoon() + days(2));
  EXPECT_NE(Run(nullptr, 25).StatusMsg.find("First Data: 2026-05-12, Day 1,"), std::string::npos);
}

TEST_F(Gdd, BothTiersAndTheLabelGroupMergeIntoOneEntryPerDay) {
  AddSensor("air", 20);
  AddBucket("air", "2026-05-07 10:00:00+00:00", 14, 20);
  AddBucket("air", "2026-05-07 14:00:00+00:00", 16, 26);  // the same day: min 14, max 26
  AddBucket("old-air", "2026-05-08 10:00:00+00:00", 12, 22, "tent");
  AddBucket("other", "2026-05-08 11:00:00+00:00", 0, 50);  // another device: never read
  AddBucket("air", "2026-05-06 10:00:00+00:00", 20, 20);   // before the start
  // Raw rows of a day the compact tier also holds widen it; a new day is appended.
  AddTrace("air", 10, days(3) - hours(1));                 // 2026-05-07 13:00
  AddTrace("air", 18, days(1) + hours(1));                 // 2026-05-09 11:00
  AddTrace("air", 24, days(1));                            // 2026-05-09 12:00
  AddTrace("air", 40, days(1) - hours(1), "BLOCK_START");  // not a block end
  AddTrace("old-air", 30, days(2), "BLOCK_END", "tent");   // 2026-05-08 12:00, label group
  const json::Value settings = json::Map({{"startDate", "2026-05-07"}});

  // Unlabelled: its own rows; 2026-05-07 {10, 26} = 8, 2026-05-09 {18, 24} = 11, today {20} = 10.
  ComputeResult r = Run(settings, 20);
  EXPECT_EQ(r.Value, 29);
  EXPECT_NE(r.StatusMsg.find("First Data: 2026-05-07, Day 3,"), std::string::npos) << r.StatusMsg;

  // Labelled: the group's bucket and row of 2026-05-08 {12, 30} = 11 count too.
  ASSERT_TRUE(db::UpdateDeviceFields(*db_, "air", json::Map({{"analyticsLabel", "tent"}})).ok());
  r = Run(settings, 20);
  EXPECT_EQ(r.Value, 40);
  EXPECT_NE(r.StatusMsg.find("Day 4,"), std::string::npos) << r.StatusMsg;

  // A past day ends the range; without a live reading today adds nothing.
  r = Run(settings, std::nullopt, "2026-05-08");
  EXPECT_EQ(r.Value, 19);
  EXPECT_NE(r.StatusMsg.find("Today: +0.00 GDD, First Data: 2026-05-07, Day 2,"), std::string::npos) << r.StatusMsg;
}

TEST_F(Gdd, ABucketCountsForTheDayItsStartIsWrittenWithInTheGrowersZone) {
  ASSERT_TRUE(time_->SetTimezone("Europe/Sofia").ok());  // noon UTC is 15:00 there, UTC+3
  AddSensor("air", 20);
  AddBucket("air", "2026-01-09 20:00:00+02:00", 12, 12);
  AddBucket("air", "2026-01-10 00:30:00+02:00", 30, 30);  // 2026-01-09 22:30 UTC
  ComputeResult r = Run(json::Map({{"startDate", "2026-01-09"}}), std::nullopt, "2026-01-10");
  EXPECT_EQ(r.Value, 22);  // 2 + 20, not one day of {12, 30}
  EXPECT_NE(r.StatusMsg.find("First Data: 2026-01-09, Day 2,"), std::string::npos) << r.StatusMsg;

  // A raw row of 22:30 UTC yesterday is 01:30 today in Sofia.
  AddTrace("air", 25, hours(13) + minutes(30));
  r = Run(json::Map({{"strategy", "daily_progress"}}));
  EXPECT_EQ(r.StatusMsg, "Today: +15.00 GDD (Total: 15.00 GDD)");
}

TEST_F(Gdd, ATargetBeyondAnyCalendarEndsTheEstimateWithinTheTimeType) {
  AddSensor("air", 25);
  const ComputeResult r = Run(json::Map({{"targetGDD", 1e15}}), 25);
  EXPECT_EQ(r.Value, 15);
  const std::string prefix =
      "Steady Growth Rate (Today: +15.00 GDD, First Data: 2026-05-10, Day 1, 0.0% of "
      "1000000000000000 GDD, Est. Completion: ~";
  ASSERT_EQ(r.StatusMsg.substr(0, prefix.size()), prefix);
  unsigned day = 0, month = 0;
  int year = 0;
  long long k = 0;
  ASSERT_EQ(std::sscanf(r.StatusMsg.c_str() + prefix.size(), "%2u.%2u.%4d (%lld days))", &day, &month, &year, &k), 4)
      << r.StatusMsg;
  // The date is the one `k` days after today, within the last days a time point holds.
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  ASSERT_TRUE(date.ok());
  EXPECT_EQ(year, 2262);
  EXPECT_EQ((std::chrono::sys_days(date) - std::chrono::sys_days{std::chrono::year{2026} / 5 / 10}).count(), k);
}

TEST_F(Gdd, MissingInputsAndFailedReadsAreAnsweredInTheResult) {
  const GDDCalculator calc(history_);
  auto none = calc.Compute(ComputeContext{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Status, "unknown");
  EXPECT_EQ(none->StatusMsg, "Missing index configuration");
  db::ComputedIndex unmapped;
  unmapped.Config.SensorMappings = {{"air_temp", ""}};
  auto r = calc.Compute(ComputeContext{.IndexItem = &unmapped, .Readings = {{"air_temp", 20}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, "unknown");
  EXPECT_EQ(r->StatusMsg, "Missing sensor mapping for role 'air_temp'");

  struct Case {
    const char* name;
    std::optional<double> live;
    std::optional<double> value;
    std::string status;
    std::string msg;
  } cases[] = {
      {"no device", 20, std::nullopt, "error", "Mapped device 'air' not found"},
      {"no data", std::nullopt, std::nullopt, "unknown", "No temperature data recorded since 2026-05-01"},
      {"no compact tier: the raw rows still count", std::nullopt, 10, "success", ""},
      {"no raw rows", 20, std::nullopt, "error", "Failed to query historical traces: no such table: execution_traces"},
  };
  const json::Value settings = json::Map({{"startDate", "2026-05-01"}});
  for (const Case& c : cases) {
    const std::string name = c.name;
    if (name == "no data") AddSensor("air", 20);
    if (name == "no compact tier: the raw rows still count") {
      AddTrace("air", 15, hours(3));
      AddTrace("air", 25, hours(2));
      ASSERT_TRUE(db_->Try([](SQLite::Database& db) { db.exec("DROP TABLE sensor_readings_compact"); }).ok());
    }
    if (name == "no raw rows") {
      ASSERT_TRUE(db_->Try([](SQLite::Database& db) { db.exec("DROP TABLE execution_traces"); }).ok());
    }
    const ComputeResult got = Run(settings, c.live);
    EXPECT_EQ(got.Value, c.value) << name;
    EXPECT_EQ(got.Status, c.status) << name;
    if (!c.msg.empty()) {
      EXPECT_EQ(got.StatusMsg, c.msg) << name;
    }
  }
}

TEST_F(Gdd, TriggersCompareTheLiveValueOrTodaysDegreeDays) {
  AddSensor("air", 20);
  AddSensor("near", 20);
  const std::string id = AddIndex("gdd", {{"air_temp", "air"}}, json::Map({{"baseTemp", 8}}));
  const std::string unmapped = AddIndex("gdd", {{"air_temp", ""}});
  AddTrace("air", 12, hours(4));
  AddTrace("air", 28, hours(1));
  AddTrace("air", 40, days(1));                         // yesterday
  AddTrace("near", 50, hours(2), "BLOCK_END", "tent");  // a label group is not read here
  AddTrace("air", 45, hours(2), "SENSOR_READ");         // not a block end
  ASSERT_TRUE(db::UpdateDeviceFields(*db_, "air", json::Map({{"analyticsLabel", "tent"}})).ok());

  auto today = GDDCalculator(history_).calculateTodayGDD("index:" + id);
  ASSERT_TRUE(today.ok()) << today.error().Message();
  EXPECT_EQ(*today, 12);  // {12, 28} with base 8
  EXPECT_EQ(GDDCalculator(history_).calculateTodayGDD(unmapped).error().Message(), "missing air_temp mapping");
  EXPECT_EQ(GDDCalculator(history_).calculateTodayGDD("index:gone").error().Message(), "record not found");

  struct Case {
    std::string index;
    std::string strategy;
    std::string op;
    double value;
    double live;
    bool fired;
    double compared;
    std::string error;
  } cases[] = {
      {id, "", ">=", 100, 120, true, 120, ""},  // the default: the live value
      {id, "absolute_value", "<", 100, 120, false, 120, ""},
      {id, "daily_progress", ">", 11.5, 120, true, 12, ""},
      {id, "daily_progress", ">", 12, 120, false, 12, ""},
      {"gone", "daily_progress", ">", 100, 120, true, 120, ""},   // the index is gone: the live value
      {unmapped, "daily_progress", ">", 100, 90, false, 90, ""},  // the mapping was removed
      {id, "step_accumulator", ">=", 1, 120, false, 120, "unsupported GDD trigger strategy: step_accumulator"},
      {id, "moving_average", ">=", 1, 120, false, 120, "unsupported GDD trigger strategy: moving_average"},
  };
  const GDDCalculator calc(history_);
  for (const Case& c : cases) {
    const TriggerEvaluation t = calc.EvaluateTrigger(IndexCondition(c.index, c.op, c.value, {}, c.strategy), c.live, 3);
    EXPECT_EQ(t.Fired, c.fired) << c.strategy << " " << c.op << " " << c.value;
    EXPECT_EQ(t.Value, c.compared) << c.strategy << " " << c.op << " " << c.value;
    EXPECT_EQ(t.Err ? t.Err->Message() : "", c.error) << c.strategy;
  }

  // Today is the simulated day: nothing is recorded on it yet.
  time_->EnableSimulation(true, FixtureNoon() + days(2));
  EXPECT_EQ(*calc.calculateTodayGDD(id), 0);
}

}  // namespace
}  // namespace vm::indices
