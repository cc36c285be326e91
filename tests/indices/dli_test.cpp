// The daily light integral over a real SQLite file, rows stamped relative to the injected clock
// (noon UTC): the trapezoid with its gaps, today's running figure and past days through the
// service, the grouping by day, the label group, the missing mapping and device, and the step
// accumulator trigger.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "indices/dli.h"
#include "indices_fixture.h"

namespace vm::indices {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Rows `values[i]` at `offsets[i]` after a fixed instant.
std::vector<SensorRow> RowsAt(const std::vector<std::pair<seconds, double>>& points) {
  std::vector<SensorRow> rows;
  for (const auto& [at, v] : points) rows.push_back({FixtureNoon() + at, v});
  return rows;
}

TEST(DliIntegral, TrapezoidsOverSpansUpToHalfAnHour) {
  std::vector<SensorRow> constant;
  for (int m = 0; m <= 12 * 60; ++m) constant.push_back({FixtureNoon() + minutes(m), 400});
  struct Case {
    const char* name;
    std::vector<SensorRow> rows;
    double want;
  } cases[] = {
      {"ten minutes of 500 and 700", RowsAt({{0s, 500}, {minutes(10), 700}}), 0.36},
      {"the same 31 minutes apart is a gap", RowsAt({{0s, 500}, {minutes(31), 700}}), 0},
      {"exactly half an hour still counts", RowsAt({{0s, 500}, {minutes(30), 700}}), 1.08},
      {"three rows half an hour apart", RowsAt({{0s, 100}, {seconds(1800), 200}, {seconds(3600), 300}}), 0.72},
      {"a constant 400 for 12 h every minute", constant, 17.28},
      {"one row", RowsAt({{0s, 900}}), 0},
      {"no rows", {}, 0},
      {"rows at one instant add nothing", RowsAt({{0s, 500}, {0s, 700}}), 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(computeDliFromTraces(c.rows), c.want) << c.name;
}

class Dli : public IndicesFixture {
 protected:
  CalculatedIndexValue Compute(const std::string& id, const std::string& date = "") {
    auto v = service_->ComputeIndexValue(id, date, json::Value());
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : CalculatedIndexValue{};
  }
  static void Expect(const CalculatedIndexValue& v, std::optional<double> value, const std::string& status,
                     const std::string& msg) {
    EXPECT_EQ(v.Value, value) << msg;
    EXPECT_EQ(v.Status, status) << msg;
    EXPECT_EQ(v.StatusMsg, msg);
  }
};

TEST_F(Dli, TodayIntegratesTheRowsSinceMidnightAndAPastDayItsOwn) {
  AddSensor("par", 650);
  const std::string id = AddIndex("dli", {{"par", "par"}});
  AddTrace("par", 500, minutes(20));
  AddTrace("par", 700, minutes(10));
  AddTrace("par", 300, hours(13));  // before midnight: yesterday's
  Expect(Compute(id), 0.36, "success", "Daily Light Integral (Today)");
  EXPECT_EQ(Compute(id).Unit, "mol/m²/d");

  // Yesterday holds one row only: no integral.
  Expect(Compute(id, "2026-05-09"), std::nullopt, "unknown", "No DLI data available for 2026-05-09");
  AddTrace("par", 500, hours(24) + minutes(10));
  AddTrace("par", 700, hours(24));
  Expect(Compute(id, "2026-05-09"), 0.36, "success", "Daily Light Integral for 2026-05-09");
}

TEST_F(Dli, ASingleRowTodayIsZeroAndSuccess) {
  AddSensor("par", 650);
  const std::string id = AddIndex("dli", {{"par", "par"}});
  AddTrace("par", 500, minutes(20));
  Expect(Compute(id), 0, "success", "Daily Light Integral (Today)");
}

TEST_F(Dli, OnlyAClosedDayOfOneRowIsStoredAsZero) {
  AddSensor("par", 650);
  AddTrace("par", 500, hours(40));  // 2026-05-08 20:00, the only row of that day
  AddTrace("par", 500, hours(20));  // 2026-05-09 16:00
  AddTrace("par", 700, hours(20) - minutes(10));
  AddTrace("par", 800, hours(2));  // today, 10:00: the open day's only row
  auto one = calculateDailyDLIRange(*history_, "par", "2026-05-08 00:00:00", "2026-05-10 23:59:59");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(*one, (std::map<std::string, double>{{"2026-05-08", 0}, {"2026-05-09", 0.36}}));

  auto alone = calculateDailyDLIRange(*history_, "par", "2026-05-10 00:00:00", "2026-05-10 23:59:59");
  ASSERT_TRUE(alone.ok());
  EXPECT_TRUE(alone->empty());
}

TEST_F(Dli, ALabelledDeviceCountsTheRowsOfItsLabelGroup) {
  AddSensor("par", 650);
  const std::string id = AddIndex("dli", {{"par", "par"}});
  AddTrace("par", 500, minutes(20), "BLOCK_END", "canopy");
  AddTrace("old-par", 700, minutes(10), "BLOCK_END", "canopy");
  AddTrace("par", 900, minutes(15), "BLOCK_START", "canopy");         // no block end: not read
  Expect(Compute(id), 0, "success", "Daily Light Integral (Today)");  // unlabelled: its own row only

  ASSERT_TRUE(db::UpdateDeviceFields(*db_, "par", json::Map({{"analyticsLabel", "canopy"}})).ok());
  Expect(Compute(id), 0.36, "success", "Daily Light Integral (Today)");
}

TEST_F(Dli, AMissingMappingOrDeviceIsNoValue) {
  AddSensor("par", 650);
  AddTrace("par", 500, minutes(20));
  AddTrace("par", 700, minutes(10));
  // A par reading without the par role mapped is still no mapping.
  const std::string unmapped = AddIndex("dli", {{"light", "par"}});
  Expect(Compute(unmapped), std::nullopt, "unknown", "Missing sensor mapping for role 'par'");

  // The service answers a missing mapped device before the calculator runs; the calculator's own
  // answer is the storage layer's.
  ASSERT_TRUE(db::DeleteDeviceRow(*db_, "par").ok());
  const DLICalculator calc(history_);
  db::ComputedIndex idx;
  idx.Config.SensorMappings = {{"par", "par"}};
  for (const auto& [date, msg] : std::vector<std::pair<std::string, std::string>>{
           {"", "Failed to calculate DLI: record not found"},
           {"2026-05-09", "Failed to calculate daily DLI: record not found"}}) {
    auto r = calc.Compute(ComputeContext{.IndexItem = &idx, .DateStr = date});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Value, std::nullopt);
    EXPECT_EQ(r->Status, "error");
    EXPECT_EQ(r->StatusMsg, msg);
  }
  auto none = calc.Compute(ComputeContext{});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->StatusMsg, "Missing index configuration");
  EXPECT_EQ(none->Status, "unknown");
}

TEST_F(Dli, TheStepAccumulatorFiresOncePerFurtherStepOfLight) {
  const DLICalculator calc(history_);
  struct Case {
    std::string strategy;
    std::string op;
    double value;
    double live;
    int64_t step;
    bool fired;
    double compared;
  } cases[] = {
      {"step_accumulator", ">=", 5, 12.3, 2, false, 2.3},
      {"step_accumulator", ">=", 5, 15.0, 2, true, 5.0},
      {"", ">=", 5, 15.0, 2, true, 5.0},                 // the default strategy
      {"step_accumulator", ">=", 5, 4.0, 2, false, 0},   // less than the steps already fired
      {"step_accumulator", ">=", 0, 2.0, 3, true, 2.0},  // no step size: the live value
      {"absolute_value", ">=", 5, 12.3, 2, true, 12.3},
      {"absolute_value", "<", 5, 12.3, 0, false, 12.3},
  };
  for (const Case& c : cases) {
    const TriggerEvaluation t =
        calc.EvaluateTrigger(IndexCondition("x", c.op, c.value, std::nullopt, c.strategy), c.live, c.step);
    EXPECT_EQ(t.Fired, c.fired) << c.strategy << " " << c.live;
    EXPECT_DOUBLE_EQ(t.Value, c.compared) << c.strategy << " " << c.live;
    EXPECT_FALSE(t.Err);
  }
}

}  // namespace
}  // namespace vm::indices
