// The history strategies of the pairing calculators over a real SQLite file, with trace rows
// stamped relative to the injected process clock: VPD moving averages and today's stress minutes
// (through the service's settings and through trigger conditions), the pairing of two sensors'
// rows, the LTD stress thresholds and zero windows, and the dew point's margin and averages.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "indices/dewpoint.h"
#include "indices/ltd.h"
#include "indices/vpd.h"
#include "indices_fixture.h"

namespace vm::indices {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class IndexHistory : public IndicesFixture {
 protected:
  // Temperature and humidity sensors reading 25 °C and 60 % now (1.27 kPa) and a VPD index on them.
  std::string VpdIndex() {
    AddSensor("t", 25);
    AddSensor("h", 60);
    return AddIndex("vpd", {{"air_temp", "t"}, {"air_humidity", "h"}});
  }
  // A temperature and a humidity row `ago` before now.
  void AddPair(double t, double rh, seconds ago) {
    AddTrace("t", t, ago);
    AddTrace("h", rh, ago);
  }
  CalculatedIndexValue Compute(const std::string& id, json::Value overrides) {
    auto v = service_->ComputeIndexValue(id, "", overrides);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : CalculatedIndexValue{};
  }
  // Today's clock time `hh:mm` UTC, as an age before the clock's now (noon).
  static seconds At(int hh, int mm) { return std::chrono::hours(12) - std::chrono::hours(hh) - minutes(mm); }
};

TEST_F(IndexHistory, AVpdMovingAverageTakesItsWindowFromTheSettings) {
  const std::string id = VpdIndex();
  AddPair(25, 60, minutes(5));                   // 1.27
  AddPair(22, 65, minutes(10));                  // 0.93
  AddPair(20, 80, minutes(18));                  // 0.47
  AddPair(28, 50, minutes(25));                  // 1.89
  AddTrace("t", 40, minutes(3), "BLOCK_START");  // not a block end: never read
  struct Case {
    json::Value window;
    double average;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"20", 0.89, "VPD (20-min Average): 0.89 kPa"},
      {20, 0.89, "VPD (20-min Average): 0.89 kPa"},
      {7.9, 1.27, "VPD (7-min Average): 1.27 kPa"},
      {0, 1.10, "VPD (15-min Average): 1.10 kPa"},
      {"abc", 1.10, "VPD (15-min Average): 1.10 kPa"},
      {nullptr, 1.10, "VPD (15-min Average): 1.10 kPa"},
      {"30", 1.14, "VPD (30-min Average): 1.14 kPa"},
      {1e12, 1.14, "VPD (52704000-min Average): 1.14 kPa"},  // a century: all the history
  };
  for (const Case& c : cases) {
    json::Value overrides = json::Value::object({{"strategy", "moving_average"}});
    if (!c.window.is_null()) overrides["window"] = c.window;
    const CalculatedIndexValue v = Compute(id, overrides);
    ASSERT_TRUE(v.Value) << json::Dump(c.window);
    EXPECT_DOUBLE_EQ(*v.Value, c.average) << json::Dump(c.window);
    EXPECT_EQ(v.Unit, "kPa");
    EXPECT_EQ(v.Status, "success");
    EXPECT_EQ(v.StatusMsg, c.message);
  }
  // A window without rows answers the live value under the average's message.
  const std::string other = AddIndex("vpd", {{"air_temp", "t"}, {"air_humidity", "missing"}});
  const CalculatedIndexValue v = Compute(other, json::Value::object({{"strategy", "moving_average"}}));
  EXPECT_EQ(v.StatusMsg, "Mapped device 'missing' not found");
  clock_.Advance(std::chrono::hours(2));
  AddSensor("t2", 25);
  AddSensor("h2", 60);
  const std::string fresh = AddIndex("vpd", {{"air_temp", "t2"}, {"air_humidity", "h2"}});
  const CalculatedIndexValue live = Compute(fresh, json::Value::object({{"strategy", "moving_average"}}));
  EXPECT_EQ(*live.Value, 1.27);
  EXPECT_EQ(live.StatusMsg, "VPD (15-min Average): 1.27 kPa");
}

TEST_F(IndexHistory, TodaysStressMinutesCountSpansUpToHalfAnHourAboveTheThreshold) {
  const std::string id = VpdIndex();
  // 1.27 kPa at 10:00, 10:10 and 11:00, humidity within three minutes of each.
  for (auto [hh, mm] : std::vector<std::pair<int, int>>{{10, 0}, {10, 10}, {11, 0}}) {
    AddTrace("t", 25, At(hh, mm));
    AddTrace("h", 60, At(hh, mm) - minutes(2));
  }
  AddPair(25, 60, std::chrono::hours(13));  // yesterday: not today
  AddPair(25, 60, std::chrono::hours(12) + minutes(10));

  // The 50-minute span is a gap, and the last row has no successor: 10 minutes.
  CalculatedIndexValue v = Compute(id, {{"strategy", "stress_duration"}, {"threshold", "1.2"}});
  EXPECT_EQ(*v.Value, 10);
  EXPECT_EQ(v.Unit, "min");
  EXPECT_EQ(v.Status, "success");
  EXPECT_EQ(v.StatusMsg, "Stress Duration (Today): 10 min");
  // 1.27 is below the default threshold of 1.4.
  v = Compute(id, {{"strategy", "stress_duration"}});
  EXPECT_EQ(*v.Value, 0);
  v = Compute(id, {{"strategy", "stress_duration"}, {"threshold", "abc"}});
  EXPECT_EQ(*v.Value, 0);

  // As a trigger: minutes ≥ value, valueMax the threshold.
  TriggerEvaluation t = service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, ">=", 10, 1.2, "stress_duration"));
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 10);
  t = service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, "between", 5, 1.2, "stress_duration"));
  EXPECT_TRUE(t.Fired);  // "between" ignores valueMax: it is the threshold
  t = service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, ">=", 10, std::nullopt, "stress_duration"));
  EXPECT_FALSE(t.Fired);
  EXPECT_EQ(t.Value, 0);
}

TEST_F(IndexHistory, OneTemperatureRowTodayCountsNoStress) {
  const std::string id = VpdIndex();
  AddPair(30, 20, minutes(30));
  AddTrace("h", 20, minutes(20));
  const CalculatedIndexValue v = Compute(id, {{"strategy", "stress_duration"}});
  EXPECT_EQ(*v.Value, 0);
}

TEST_F(IndexHistory, AnHourOfHighVpdTodayFiresAStressTriggerOfSixtyMinutes) {
  const std::string id = VpdIndex();
  for (int m = 0; m <= 70; m += 10) AddPair(30, 40, At(9, m));  // 2.55 kPa from 09:00 to 10:10
  TriggerEvaluation t =
      service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, ">=", 60, std::nullopt, "stress_duration"));
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 70);
}

TEST_F(IndexHistory, TwoSensorsPairWithTheNearestRowWithinThreeMinutesTheLaterOnTies) {
  const std::string id = VpdIndex();
  AddTrace("t", 25, minutes(5));
  AddTrace("h", 80, minutes(6));  // 0.63 kPa with 25 °C
  AddTrace("h", 60, minutes(4));  // 1.27 kPa: equally near and later
  const CalculatedIndexValue v = Compute(id, {{"strategy", "moving_average"}});
  EXPECT_EQ(*v.Value, 1.27);

  // 181 seconds away is no partner: nothing pairs, the live value stands.
  AddSensor("t2", 20);
  AddSensor("h2", 80);
  const std::string far = AddIndex("vpd", {{"air_temp", "t2"}, {"air_humidity", "h2"}});
  AddTrace("t2", 30, minutes(5));
  AddTrace("h2", 40, minutes(5) + seconds(181));
  EXPECT_EQ(*Compute(far, {{"strategy", "moving_average"}}).Value, 0.47);
  AddTrace("h2", 40, minutes(5) - seconds(180));  // 180 seconds still pairs
  EXPECT_EQ(*Compute(far, {{"strategy", "moving_average"}}).Value, 2.55);

  struct Case {
    std::vector<int> first, second;  // seconds
    std::vector<std::optional<size_t>> partner;
  };
  auto rows = [](const std::vector<int>& secs) {
    std::vector<SensorRow> out;
    for (int s : secs) out.push_back({FixtureNoon() + seconds(s), static_cast<double>(s)});
    return out;
  };
  const std::vector<Case> cases = {
      {{0}, {}, {std::nullopt}}, {{0}, {-60, 60}, {1}},
      {{0}, {-60, 61}, {0}},     {{0}, {-181, 181}, {std::nullopt}},
      {{0}, {-180}, {0}},        {{0, 100, 1000}, {10, 10, 95, 990}, {0, 2, 3}},  // of rows at one instant, the first
      {{0, 5}, {3, 3}, {0, 0}},  {{-500, 0, 500}, {0}, {std::nullopt, 0, std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(PairNearest(rows(c.first), rows(c.second)), c.partner);
}

TEST_F(IndexHistory, RowsOfALabelGroupIncludeAReplacedProbeUnderTheSameLabel) {
  AddTrace("probe", 1, minutes(30), "BLOCK_END", "tank");
  AddTrace("old-probe", 2, minutes(20), "BLOCK_END", "tank");
  AddTrace("other", 3, minutes(15), "BLOCK_END", "soil");
  AddTrace("probe", 4, minutes(10), "BLOCK_START", "tank");
  AddTrace("unlabelled", 5, minutes(5));
  auto values = [&](const std::string& device, const std::string& label, bool blockEndOnly) {
    auto rows = history_->ReadRows(
        {.deviceId = device, .label = label, .range = history_->LastMinutes(60), .blockEndOnly = blockEndOnly});
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<double> out;
    if (rows.ok())
      for (const SensorRow& r : *rows) out.push_back(r.Value);
    return out;
  };
  EXPECT_EQ(values("probe", "", true), std::vector<double>({1}));
  EXPECT_EQ(values("probe", "tank", true), std::vector<double>({1, 2}));
  EXPECT_EQ(values("probe", "tank", false), std::vector<double>({1, 2, 4}));
  // An empty label in the rows is no group.
  EXPECT_EQ(values("unlabelled", "", true), std::vector<double>({5}));
}

TEST_F(IndexHistory, AVpdMovingAverageTriggerTakesItsWindowFromValueMaxAndNoUpperBound) {
  const std::string id = VpdIndex();
  AddPair(25, 52.65, minutes(25));  // 1.50 kPa: inside 30 minutes, outside the default 15
  AddPair(20, 80, minutes(40));
  TriggerEvaluation t = service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, "between", 0.8, 30, "moving_average"));
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 1.5);
  // Without valueMax: 15 minutes hold no row, the live 1.27 is compared.
  t = service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, ">", 1.3, std::nullopt, "moving_average"));
  EXPECT_FALSE(t.Fired);
  EXPECT_EQ(t.Value, 1.27);

  // The index deleted after its live value was computed: the live value is compared.
  const VPDCalculator vpd(history_);
  ASSERT_TRUE(service_->DeleteIndex(id).ok());
  t = vpd.EvaluateTrigger(IndexCondition(id, ">", 1.0, 30, "moving_average"), 1.27, 0);
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 1.27);
  EXPECT_EQ(vpd.CalculateTodayStressDuration("index:" + id, 1.0), 0);
}

TEST_F(IndexHistory, TheBoundsAreWrittenInTheGrowersZone) {
  ASSERT_TRUE(time_->SetTimezone("Europe/Sofia").ok());  // noon UTC is 15:00 there, UTC+3
  const std::string id = VpdIndex();
  // 22:30 UTC yesterday is 01:30 today in Sofia, and the rows say so with their offset.
  AddPair(30, 40, std::chrono::hours(13) + minutes(30));
  AddPair(30, 40, std::chrono::hours(13) + minutes(20));
  EXPECT_EQ(*Compute(id, {{"strategy", "stress_duration"}}).Value, 10);
  EXPECT_EQ(history_->Today().From, "2026-05-10 00:00:00");
  EXPECT_EQ(history_->Today().To, "2026-05-10 15:00:00");
  EXPECT_EQ(history_->LastMinutes(90).From, "2026-05-10 13:30:00");
}

TEST_F(IndexHistory, LtdStressCountsDifferencesAtOrBelowItsThresholdOfAnySign) {
  AddSensor("a", 26);
  AddSensor("l", 24);
  const std::string id = AddIndex("ltd", {{"air_temp", "a"}, {"leaf_temp", "l"}});
  const std::vector<std::pair<double, double>> rows = {{24.0, 24.0}, {24.5, 24.0}, {25.0, 24.0}, {26.0, 24.0}};
  for (size_t i = 0; i < rows.size(); ++i) {
    AddTrace("a", rows[i].first, At(10, static_cast<int>(10 * i)));
    AddTrace("l", rows[i].second, At(10, static_cast<int>(10 * i)) - seconds(30));
  }
  struct Case {
    std::optional<double> valueMax;
    double minutes;
  };
  for (const Case& c : std::vector<Case>{{0.0, 10}, {std::nullopt, 20}, {-1.0, 0}, {1.0, 30}}) {
    TriggerEvaluation t =
        service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, ">=", 0, c.valueMax, "stress_duration"));
    EXPECT_EQ(t.Value, c.minutes) << c.valueMax.value_or(-99);
  }

  // The moving average of the differences, and a window of 0 minutes from a valueMax of 0.5.
  TriggerEvaluation t = service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, ">", 0, 200, "moving_average"));
  EXPECT_EQ(t.Value, 0.9);  // (0 + 0.5 + 1 + 2) / 4 = 0.875, one decimal half away from zero
  t = service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, ">", 0, 0.5, "moving_average"));
  EXPECT_EQ(t.Value, 2.0);  // the live difference
}

TEST_F(IndexHistory, ADewPointMarginUsesTheNewestLeafOrAirRow) {
  AddSensor("t", 25);
  AddSensor("h", 60);
  AddSensor("leaf", 20);
  const std::string noLeaf = AddIndex("dewpoint", {{"air_temp", "t"}, {"air_humidity", "h"}});
  const std::string withLeaf = AddIndex("dewpoint", {{"air_temp", "t"}, {"air_humidity", "h"}, {"leaf_temp", "leaf"}});
  const std::string unmapped = AddIndex("dewpoint", {});
  AddTrace("t", 24, minutes(30));
  AddTrace("t", 23, minutes(40), "BLOCK_START");  // the newest row by id, whatever its type

  TriggerEvaluation t =
      service_->EvaluateIndexTrigger(noLeaf, 0, IndexCondition(noLeaf, "<", 7, std::nullopt, "dew_point_margin"));
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 6.32);  // 23 − 16.68
  // A leaf device without rows: the air row again; with a row, the leaf's.
  t = service_->EvaluateIndexTrigger(withLeaf, 0, IndexCondition(withLeaf, "<", 7, std::nullopt, "dew_point_margin"));
  EXPECT_EQ(t.Value, 6.32);
  AddTrace("leaf", 17, minutes(50));
  t = service_->EvaluateIndexTrigger(withLeaf, 0, IndexCondition(withLeaf, "between", 0, 0.5, "dew_point_margin"));
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 0.32);
  // No mappings at all: the live dew point is compared.
  const DewpointCalculator dew(history_);
  t = dew.EvaluateTrigger(IndexCondition(unmapped, ">", 16, std::nullopt, "dew_point_margin"), 16.68, 0);
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 16.68);
  EXPECT_FALSE(dew.CalculateLiveMargin(unmapped, 16.68).ok());
}

TEST_F(IndexHistory, ADewPointMovingAverageIsTheDewPointOfTheMeansAndKeepsItsUpperBound) {
  AddSensor("t", 25);
  AddSensor("h", 60);
  const std::string id = AddIndex("dewpoint", {{"air_temp", "t"}, {"air_humidity", "h"}});
  AddTrace("t", 20, minutes(5), "BLOCK_START");  // any event type counts
  AddTrace("t", 24, minutes(8));
  AddTrace("h", 80, minutes(17));
  // Only temperature rows in 15 minutes: the live dew point.
  TriggerEvaluation t =
      service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, ">", 0, std::nullopt, "moving_average"));
  EXPECT_EQ(t.Value, 16.68);
  // 30 minutes: mean 22 °C and 80 %.
  t = service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, "between", 15, 30, "moving_average"));
  EXPECT_EQ(t.Value, ComputeDewPointAtPoint(22, 80));
  EXPECT_TRUE(t.Fired);
  t = service_->EvaluateIndexTrigger(id, 0, IndexCondition(id, "between", 15, 18, "moving_average"));
  EXPECT_FALSE(t.Fired);  // 18 is both the window and the upper bound, which 18.38 °C is above
  EXPECT_EQ(t.Value, ComputeDewPointAtPoint(22, 80));
}

}  // namespace
}  // namespace vm::indices
