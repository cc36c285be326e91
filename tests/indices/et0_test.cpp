// The crop's water demand: the daily and hourly formulas from tables, the live value through the
// service over a real SQLite file (today's light integral from rows stamped relative to the
// injected clock, the risk zones, the rate strategy, the light role's fallback to par), and the
// trigger's step accumulator and rate from the newest rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "indices/et0.h"
#include "indices/index_rules.h"
#include "indices_fixture.h"

namespace vm::indices {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(Et0Formulas, DailyFigureOfTheTurcTypeForm) {
  struct Case {
    double t, rh, dli, kc, want;
  } cases[] = {
      {25, 60, 20, 1, 1.25},   {25, 40, 20, 1, 1.43}, {25, 60, 0, 1, 0.41},  {-10, 60, 20, 1, 0},
      {25, 60, 20, 0.8, 1.00}, {30, 30, 35, 1, 2.58}, {25, 60, 20, 0, 1.25},  // kc 0 reads 1
      {-15, 60, 20, 1, 0},     {25, 0, 20, 1, 2.12},                          // humidity 0 reads 1 %
      {25, 150, 20, 1, 1.25},                                                 // above 100 % reads 100
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ComputeDailyET0(c.t, c.rh, c.dli, 3, c.kc), c.want) << c.t << " " << c.rh << " " << c.dli;
  }
}

TEST(Et0Formulas, HourlyRateOfThePenmanMonteithForm) {
  struct Case {
    double t, rh, light, wind, kc, want;
  } cases[] = {
      {25, 60, 1000, 0.5, 1, 0.18},   {25, 60, 0, 0.5, 1, 0.02},    {25, 60, 1000, 2, 1, 0.21},
      {25, 60, 1000, 0.5, 0.8, 0.14}, {30, 50, 1500, 1.0, 1, 0.30}, {25, 60, 1000, 0, 1, 0.18},  // wind 0 reads 0.5
      {25, 60, -50, 0.5, 1, 0.02},  // no negative radiation
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ComputeInstantaneousTranspirationRate(c.t, c.rh, c.light, c.wind, c.kc), c.want)
        << c.t << " " << c.light << " " << c.wind << " " << c.kc;
  }
  EXPECT_TRUE(std::isnan(ComputeInstantaneousTranspirationRate(-237.3, 60, 1000, 0.5, 1)));
  EXPECT_TRUE(std::isnan(ComputeInstantaneousTranspirationRate(-273, 100, 1000, 0.5, 1)));
}

class Et0 : public IndicesFixture {
 protected:
  // Sensors reading 25 °C, 60 % and a light of 1,000 µmol/m²/s with 20,000 s of that light today
  // (20 mol/m²; the last a second ago, as a row stamped at the very second of now is out of range).
  void Sensors() {
    AddSensor("t", 25);
    AddSensor("h", 60);
    AddSensor("p", 1000);
    for (int s = 20001; s >= 1; s -= 1000) AddTrace("p", 1000, seconds(s));
  }
  // An index over them, the light mapped as solar_radiation (the role the catalog requires).
  std::string Et0Index(json::Value settings = nullptr) {
    Sensors();
    return AddIndex("et0", {{"air_temp", "t"}, {"air_humidity", "h"}, {"solar_radiation", "p"}}, std::move(settings));
  }
  CalculatedIndexValue Compute(const std::string& id, json::Value overrides = json::Value()) {
    auto v = service_->ComputeIndexValue(id, "", overrides);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : CalculatedIndexValue{};
  }
};

TEST_F(Et0, TheDailyFigureTakesTodaysLightIntegralAndTheZones) {
  const std::string id = Et0Index();
  CalculatedIndexValue v = Compute(id);
  EXPECT_EQ(v.Value, 1.25);
  EXPECT_EQ(v.Unit, "mm");
  EXPECT_EQ(v.Status, "info");
  EXPECT_EQ(v.StatusMsg, "Low / Night Evaporation (Today: +1.25 mm, Rate: 0.18 mm/h, DLI: 20.00 mol/m², Kc: 1.00)");

  // Beyond the last zone: the default label, success.
  v = Compute(id, json::Map({{"kc", 20}}));
  EXPECT_EQ(v.Value, 24.97);
  EXPECT_EQ(v.Status, "success");
  EXPECT_EQ(v.StatusMsg, "Optimal Water Demand (Today: +24.97 mm, Rate: 3.55 mm/h, DLI: 20.00 mol/m², Kc: 20.00)");
}

TEST_F(Et0, WithoutSolarRadiationTheParDeviceGivesTheLightAndTheIntegral) {
  Sensors();
  const ET0Calculator calc(history_);
  db::ComputedIndex idx;
  idx.Config.SensorMappings = {{"air_temp", "t"}, {"air_humidity", "h"}, {"solar_radiation", ""}, {"par", "p"}};
  auto r = calc.Compute(
      ComputeContext{.IndexItem = &idx, .Readings = {{"air_temp", 25}, {"air_humidity", 60}, {"par", 1000}}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Value, 1.25);
  EXPECT_EQ(r->StatusMsg, "Optimal Water Demand (Today: +1.25 mm, Rate: 0.18 mm/h, DLI: 20.00 mol/m², Kc: 1.00)");
}

TEST_F(Et0, TheRateStrategyAnswersMillimetresAnHourWithTheDailyStatus) {
  const std::string id = Et0Index(json::Map({{"strategy", "instantaneous"}}));
  const CalculatedIndexValue v = Compute(id);
  EXPECT_EQ(v.Value, 0.18);
  EXPECT_EQ(v.Unit, "mm/h");
  EXPECT_EQ(v.Status, "info");
  EXPECT_EQ(v.StatusMsg, "Transpiration Rate: 0.18 mm/h (Today: +1.25 mm)");
}

TEST_F(Et0, AWindReadingOfZeroKeepsTheDefaultWind) {
  const std::string id = Et0Index(json::Map({{"strategy", "instantaneous"}, {"defaultWind", 2}}));
  AddSensor("w", 0);
  ASSERT_TRUE(
      service_
          ->UpdateIndex(id, json::Map({{"config", json::Map({{"sensorMappings", json::Map({{"wind_speed", "w"}})}})}}))
          .ok());
  EXPECT_EQ(Compute(id).Value, 0.21);
}

TEST_F(Et0, MissingInputsAreNoValueOrTheDefaults) {
  AddSensor("t", 25);
  AddSensor("h", 60);
  AddSensor("s", 0);
  // A light device without rows today: no integral (0.41 mm at 25 °C and 60 %).
  const std::string dark = AddIndex("et0", {{"air_temp", "t"}, {"air_humidity", "h"}, {"solar_radiation", "s"}});
  EXPECT_EQ(Compute(dark).Value, 0.41);

  const ET0Calculator calc(history_);
  db::ComputedIndex idx;
  idx.Config.SensorMappings = {{"air_temp", "t"}, {"air_humidity", "h"}, {"solar_radiation", ""}};
  auto noLight = calc.Compute(ComputeContext{.IndexItem = &idx});
  ASSERT_TRUE(noLight.ok());
  EXPECT_EQ(noLight->Value, std::nullopt);
  EXPECT_EQ(noLight->Status, "unknown");
  EXPECT_EQ(noLight->StatusMsg, "Missing required sensor mappings (Air Temp, Humidity, Light/PAR)");

  idx.Config.SensorMappings = {{"air_temp", "t"}, {"air_humidity", "h"}, {"solar_radiation", "gone"}};
  ComputeContext ctx;
  ctx.IndexItem = &idx;
  auto r = calc.Compute(ctx);  // 22 °C, 60 %, no light; the missing device's integral is 0
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Value, ComputeDailyET0(22, 60, 0, 0.5, 1));
  EXPECT_EQ(r->Status, "success");

  ctx.Readings = {{"air_temp", -237.3}};
  r = calc.Compute(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Value, std::nullopt);
  EXPECT_EQ(r->Status, "error");
  EXPECT_EQ(r->StatusMsg, "Calculation error: result is not a finite number");

  EXPECT_EQ(calc.Compute(ComputeContext{})->StatusMsg, "Missing index configuration");
}

TEST_F(Et0, TriggersAccumulateStepsOrCompareTheNewestRate) {
  const std::string id = Et0Index();
  AddSensor("w", 3);
  ASSERT_TRUE(
      service_
          ->UpdateIndex(id, json::Map({{"config", json::Map({{"sensorMappings", json::Map({{"wind_speed", "w"}})}})}}))
          .ok());
  AddTrace("t", 25, minutes(5));
  AddTrace("h", 60, minutes(5));
  AddTrace("w", 0, minutes(5));  // a newest wind of 0 reads 0.5 m/s: a rate of 0.18

  const ET0Calculator calc(history_);
  struct Case {
    std::string sensor, strategy, op;
    double value, live;
    int64_t step;
    bool fired;
    double compared;
  } cases[] = {
      {id, "step_accumulator", ">=", 2, 3.9, 1, false, 3.9},
      {id, "step_accumulator", ">=", 2, 4.0, 1, true, 4.0},
      {id, "", "<", 2, 4.0, 1, true, 4.0},                   // the default; the operator is not consulted
      {id, "step_accumulator", ">=", 0, 2.0, 1, true, 2.0},  // no step size: steps of 1
      {"index:" + id, "instantaneous", ">=", 0.18, 9, 0, true, 0.18},
      {id, "instantaneous", ">", 0.18, 9, 0, false, 0.18},
      {"index:gone", "instantaneous", ">", 1, 1.25, 0, true, 1.25},  // a deleted index: the live figure
  };
  for (const Case& c : cases) {
    const TriggerEvaluation t = calc.EvaluateTrigger(
        IndexCondition(IndexIdOf(c.sensor), c.op, c.value, std::nullopt, c.strategy), c.live, c.step);
    EXPECT_EQ(t.Fired, c.fired) << c.strategy << " " << c.live;
    EXPECT_DOUBLE_EQ(t.Value, c.compared) << c.strategy << " " << c.live;
    EXPECT_FALSE(t.Err) << c.strategy;
  }
  const TriggerEvaluation bad =
      calc.EvaluateTrigger(IndexCondition(id, ">", 1, std::nullopt, "moving_average"), 1.2, 0);
  EXPECT_FALSE(bad.Fired);
  EXPECT_EQ(bad.Value, 1.2);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Message(), "unsupported ET0 trigger strategy: moving_average");
}

}  // namespace
}  // namespace vm::indices
