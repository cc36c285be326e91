// The substrate's dryback over a real SQLite file, moisture rows stamped relative to the injected
// clock: the peak after a named flow's last run (settling and after), the steepest recent rise
// without a flow, what is no irrigation, the risk zones and message forms, and the settling setting.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "indices/dryback.h"
#include "indices_fixture.h"

namespace vm::indices {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// 2026-05-10 hh:mm UTC, the fixture's day.
Time At(int hh, int mm) { return std::chrono::sys_days{std::chrono::year{2026} / 5 / 10} + hours(hh) + minutes(mm); }

class Dryback : public IndicesFixture {
 protected:
  void AddMoisture(Time at, double value) {
    AddTrace("soil", value, std::chrono::duration_cast<std::chrono::seconds>(Now() - at), "SENSOR_READ");
  }
  // A row of a flow's run at `at`, as the flow history writes its first row.
  void AddFlowRun(const std::string& flowId, Time at) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, data_json) "
                          "VALUES ('run', ?, ?, 'BLOCK_START', '{}')");
      q.bind(1, flowId);
      q.bind(2, db::FormatDbTimeAt(at, std::chrono::seconds(0)));
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  CalculatedIndexValue Compute(const std::string& id, json::Value overrides = json::Value()) {
    auto v = service_->ComputeIndexValue(id, "", overrides);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : CalculatedIndexValue{};
  }
};

TEST_F(Dryback, AFlowRunsPeakIsTheHighestMoistureWhileItSettles) {
  clock_.Set(At(8, 0));
  AddFlowRun("irrigate", At(8, 0));
  for (const auto& [at, v] : std::vector<std::pair<Time, double>>{
           {At(7, 55), 30}, {At(8, 5), 45}, {At(8, 15), 47}, {At(8, 30), 48}, {At(8, 40), 50}, {At(9, 30), 45}}) {
    AddMoisture(at, v);
  }
  clock_.Set(At(8, 10));
  AddSensor("soil", 44);
  const std::string id = AddIndex("dryback", {{"soil_moisture", "soil"}}, json::Map({{"flowId", "irrigate"}}));
  // Still settling: no dryback, the peak so far.
  CalculatedIndexValue v = Compute(id);
  EXPECT_EQ(v.Value, 0);
  EXPECT_EQ(v.Status, "info");
  EXPECT_EQ(v.StatusMsg,
            "Saturated / Settling - Substrate Dryback: -0.00% (Flow Run: 2026-05-10 08:00, Peak: 45.00% at 08:05)");
  // Seven minutes of settling ("7.5") are over at 08:10.
  EXPECT_EQ(Compute(id, json::Map({{"settlingMinutes", 7.5}})).Value, 1.0);

  // Later, the peak of 08:00 to 08:35; the 50 % of 08:40 comes too late.
  clock_.Set(At(10, 0));
  const DrybackCalculator calc(history_);
  const DrybackSearch s = calc.calculateCurrentDryback("soil", "irrigate", 20, 44);
  EXPECT_EQ(s.Irrigation, At(8, 0));
  EXPECT_EQ(s.PeakAt, At(8, 30));
  EXPECT_DOUBLE_EQ(s.Peak, 48);
  EXPECT_DOUBLE_EQ(s.Dryback, 4);
}

TEST_F(Dryback, WithoutAFlowTheSteepestRecentRiseIsTheIrrigation) {
  const double moisture[] = {40.0, 48.0, 48.6, 48.2, 47.9, 47.6, 47.3, 47.1, 47.0, 46.8};
  for (int i = 0; i < 10; ++i) AddMoisture(At(9, 5 * i), moisture[i]);
  clock_.Set(At(10, 0));
  AddSensor("soil", 44);
  // A flow that never ran is searched like no flow.
  const std::string id = AddIndex("dryback", {{"soil_moisture", "soil"}}, json::Map({{"flowId", "never"}}));
  const CalculatedIndexValue v = Compute(id);
  EXPECT_EQ(v.Value, 4.6);
  EXPECT_EQ(v.Status, "success");
  EXPECT_EQ(v.StatusMsg,
            "Optimal Uptake (Transpiration) - Substrate Dryback: -4.60% (Flow Run: 2026-05-10 09:05, Peak: 48.60% at "
            "09:10)");
}

TEST_F(Dryback, SlowRisesAndRisesAcrossGapsAreNoIrrigation) {
  struct Case {
    const char* name;
    int gapMinutes;
    double rise;
    bool irrigation;
  } cases[] = {
      {"0.4 % a minute", 5, 2.0, false},
      {"a rise across 31 minutes", 31, 30.0, false},
      {"0.5 % a minute", 5, 2.5, true},
      {"across exactly 30 minutes", 30, 15.0, true},
  };
  const DrybackCalculator calc(history_);
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->Try([](SQLite::Database& db) { db.exec("DELETE FROM execution_traces"); }).ok());
    AddMoisture(At(9, 0), 40);
    AddMoisture(At(9, c.gapMinutes), 40 + c.rise);
    const DrybackSearch s = calc.calculateCurrentDryback("soil", "", 20, 39);
    EXPECT_EQ(s.Irrigation.has_value(), c.irrigation) << c.name;
    if (c.irrigation) {
      EXPECT_EQ(s.Irrigation, At(9, c.gapMinutes)) << c.name;
    }
    // Either way the highest row of the last day is the peak.
    EXPECT_DOUBLE_EQ(s.Peak, 40 + c.rise) << c.name;
  }
}

TEST_F(Dryback, TheZonesLeadTheMessageAndThePeakFormsFollowWhatIsKnown) {
  AddMoisture(At(10, 0), 50);
  AddMoisture(At(11, 0), 49);
  struct Case {
    double current;
    std::string status, msg;
  } cases[] = {
      {40.5, "warning", "Target Irrigation Zone - Substrate Dryback: -9.50% (Peak: 50.00% at 10:00)"},
      {38.0, "error", "Severe Dryback Risk - Substrate Dryback: -12.00% (Peak: 50.00% at 10:00)"},
      // Above every row of the day: the current moisture is the peak, now its time.
      {55.0, "info", "Saturated / Settling - Substrate Dryback: -0.00% (Peak: 55.00% at 12:00)"},
  };
  for (const Case& c : cases) {
    DrybackCalculator calc(history_);
    db::ComputedIndex idx;
    idx.Config.SensorMappings = {{"soil_moisture", "soil"}};
    auto info = service_->GetCatalog();
    ASSERT_TRUE(info.ok());
    CatalogIndexInfo catalog;
    for (const auto& e : info->Indices)
      if (e.IndexType == "dryback") catalog.RiskZones = e.RiskZones;
    ComputeContext ctx{.IndexItem = &idx, .CatalogInfo = &catalog, .Readings = {{"soil_moisture", c.current}}};
    auto r = calc.Compute(ctx);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Status, c.status) << c.current;
    EXPECT_EQ(r->StatusMsg, c.msg);
  }

  const DrybackCalculator calc(history_);
  db::ComputedIndex idx;
  auto r = calc.Compute(ComputeContext{.IndexItem = &idx});
  EXPECT_EQ(r->Status, "unknown");
  EXPECT_EQ(r->StatusMsg, "Incomplete sensor data for Dryback calculation (requires soil_moisture)");
  // Nothing mapped: the peak is the current moisture, without time.
  r = calc.Compute(ComputeContext{.IndexItem = &idx, .Readings = {{"soil_moisture", 30}}});
  EXPECT_EQ(r->StatusMsg, "Substrate Dryback: -0.00% (Peak: 30.00%)");
  EXPECT_EQ(r->Status, "success");

  const TriggerEvaluation t = calc.EvaluateTrigger(IndexCondition("x", ">=", 8, std::nullopt, "anything"), 9.5, 3);
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 9.5);
}

TEST_F(Dryback, SettlingMinutesGivenAsTextReadTwenty) {
  clock_.Set(At(8, 0));
  AddFlowRun("irrigate", At(8, 0));
  AddMoisture(At(8, 5), 45);
  clock_.Set(At(8, 10));
  AddSensor("soil", 44);
  const std::string text =
      AddIndex("dryback", {{"soil_moisture", "soil"}}, json::Map({{"flowId", "irrigate"}, {"settlingMinutes", "5"}}));
  EXPECT_EQ(Compute(text).Value, 0);  // settling for 20 minutes, not 5
  const std::string huge =
      AddIndex("dryback", {{"soil_moisture", "soil"}}, json::Map({{"flowId", "irrigate"}, {"settlingMinutes", 1e300}}));
  EXPECT_EQ(Compute(huge).Value, 0);  // settles for ever, without overflow
}

}  // namespace
}  // namespace vm::indices
