// The three pairing calculators' pure arithmetic, from tables: VPD (Tetens form, two decimals),
// the dew point (Magnus form, margin to leaf or air) and the leaf temperature depression, each
// classified by the catalog's zones or the settings' own; the values whose arithmetic has no
// finite answer; and the live-value trigger comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "indices/dewpoint.h"
#include "indices/index_rules.h"
#include "indices/ltd.h"
#include "indices/vpd.h"

namespace vm::indices {
namespace {

// The catalog entry of `type` as the service hands it to a calculator.
CatalogIndexInfo CatalogInfoOf(const std::string& type) {
  // The checks here are EXPECT, as gtest's ASSERT macros return without a value and do not compile
  // in a function that returns one. Each later step therefore needs its own fallback: a failed
  // read still parses some text, and a failed parse leads to a null entry.
  auto text = EmbeddedFS::Get().Read("config/indices_catalog.json");
  EXPECT_TRUE(text.has_value());
  auto catalog = ParseIndicesCatalog(text.value_or(""));
  EXPECT_TRUE(catalog.ok());
  const CatalogIndex* e = catalog.ok() ? catalog->Find(type) : nullptr;
  EXPECT_NE(e, nullptr) << type;
  // A type the catalog does not hold has already failed the test above; the empty info only keeps
  // the null pointer from being read below.
  if (e == nullptr) return {};
  // The arguments are positional, so their order must follow the declaration of CatalogIndexInfo.
  return CatalogIndexInfo{e->IndexType,       e->Name,     e->Unit, true, e->SupportedStrategies,
                          e->DefaultStrategy, e->RiskZones};
}

// A calculator without history: its database is missing, so nothing but the live value counts.
std::shared_ptr<const TraceHistory> NoHistory() { return std::make_shared<TraceHistory>(TraceHistory::Options{}); }

// Computes from live readings alone, with no index item and no settings in the context. The
// context takes the address of `info`, which must outlive the call; null means no zones to
// classify by. Only a failed call fails here: a missing reading or an arithmetic error comes back
// as an ok result whose Status tells of it, for the caller to check.
ComputeResult ComputeWith(const IndexCalculator& calc, std::map<std::string, double> readings,
                          const CatalogIndexInfo* info) {
  ComputeContext ctx;
  ctx.Readings = std::move(readings);
  ctx.CatalogInfo = info;
  auto r = calc.Compute(ctx);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ComputeResult{};
}

// The deficit is the saturation pressure at the air temperature times the missing share of
// humidity: at 25 °C about 3.168 kPa, times 0.40 at 60 %, is 1.267, rounded to 1.27.
TEST(VPDFormula, TheTetensFormRoundedAndClassifiedByTheCatalogZones) {
  const CatalogIndexInfo info = CatalogInfoOf("vpd");
  const VPDCalculator vpd(NoHistory());
  struct Case {
    double t, rh, value;
    const char* status;   // null: not checked
    const char* message;  // null: not checked
  };
  // Warning and error occur on both sides of the optimum, as at 0.47 and 1.27 kPa, so only the
  // message tells too humid from too dry. At 110 % the plain product would be negative, and the
  // rounded function answers 0.
  const std::vector<Case> cases = {
      {25, 60, 1.27, "warning", "Accelerated Evaporation (High Demand)"},
      {20, 80, 0.47, "warning", "Under-transpiration (High Humidity)"},
      {22, 65, 0.93, "success", "Optimal (Flowering / Fruiting)"},
      {28, 50, 1.89, "error", "Danger (High VPD / Stomata Blockage)"},
      {30, 40, 2.55, nullptr, nullptr},
      {0, 50, 0.31, nullptr, nullptr},
      {25, 100, 0, "error", "Danger (Low VPD / Suffocation)"},
      {25, 110, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Compared exactly, so the result must be the very double the two-decimal literal reads as.
    // The calculator is then held to the same figure, which also shows that it hands over
    // temperature and humidity in the right order.
    EXPECT_EQ(ComputeVPDAtPoint(c.t, c.rh), c.value) << c.t << "/" << c.rh;
    const ComputeResult r = ComputeWith(vpd, {{"air_temp", c.t}, {"air_humidity", c.rh}}, &info);
    // Stops the test before an empty optional is dereferenced.
    ASSERT_TRUE(r.Value) << c.t << "/" << c.rh;
    EXPECT_EQ(*r.Value, c.value) << c.t << "/" << c.rh;
    EXPECT_EQ(r.Unit, "");  // the catalog's kPa
    if (c.status != nullptr) {
      EXPECT_EQ(r.Status, c.status) << c.t << "/" << c.rh;
    }
    if (c.message != nullptr) {
      EXPECT_EQ(r.StatusMsg, c.message) << c.t << "/" << c.rh;
    }
  }
  // Unrounded and kept negative, for analyses over paired readings.
  EXPECT_NEAR(computeVPDAtPoint(25, 110), -0.317, 0.0005);
  // The unrounded function differs from the rounded one only in the case of its first letter; the
  // same point gives 1.26707 here and 1.27 there.
  EXPECT_NEAR(computeVPDAtPoint(25, 60), 1.26707, 0.00001);

  // 5.3 kPa is past every zone; without zones the value is shown as it is.
  const CatalogIndexInfo wide = info;
  ComputeResult r = ComputeWith(vpd, {{"air_temp", 45}, {"air_humidity", 43.5}}, &wide);
  ASSERT_TRUE(r.Value);
  // Pins the value beyond 5.0 first, so the status below is known to come from a value that no
  // zone holds. Zones without a match give an error, while no zones at all give success with the
  // plain number.
  ASSERT_GE(*r.Value, 5.0);
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.StatusMsg, "Extreme VPD Value");
  r = ComputeWith(vpd, {{"air_temp", 25}, {"air_humidity", 60}}, nullptr);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.StatusMsg, "VPD: 1.27 kPa");

  r = ComputeWith(vpd, {{"air_temp", 25}}, &info);
  EXPECT_FALSE(r.Value);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.StatusMsg, "Incomplete sensor data for VPD calculation (requires air_temp and air_humidity)");
}

// The zone is chosen by the margin, reference temperature minus dew point, and not by the dew
// point itself. The leaf is the reference when it is read, else the air: 25 - 16.68 = 8.32 to air,
// 17.5 - 17.19 = 0.31 to leaf. A leaf at 16.0 is colder than the dew point, hence -1.19.
TEST(DewPointFormula, TheMagnusFormWithTheMarginToLeafOrAir) {
  const CatalogIndexInfo info = CatalogInfoOf("dewpoint");
  const DewpointCalculator dew(NoHistory());
  struct Case {
    std::map<std::string, double> readings;
    double value;
    const char* status;
    const char* message;
  };
  // Inside a zone the message is its label with the margin and the reference; outside, it is the
  // dew point with the margin. A margin of 97.42 still finds a zone and 112.42 does not, so
  // changing the catalog's outer bounds can change these rows.
  const std::vector<Case> cases = {
      {{{"air_temp", 25}, {"air_humidity", 60}},
       16.68,
       "success",
       "Optimal Aeration (Safe Zone) (+8.32°C Margin to Air)"},
      {{{"air_temp", 20}, {"air_humidity", 80}}, 16.44, "info", "Caution / Watch Zone (+3.56°C Margin to Air)"},
      {{{"air_temp", 22}, {"air_humidity", 65}},
       15.11,
       "success",
       "Optimal Aeration (Safe Zone) (+6.89°C Margin to Air)"},
      {{{"air_temp", 18}, {"air_humidity", 95}, {"leaf_temp", 17.5}},
       17.19,
       "error",
       "Active Condensation (Severe Risk) (+0.31°C Margin to Leaf)"},
      {{{"air_temp", 18}, {"air_humidity", 95}, {"leaf_temp", 16.0}},
       17.19,
       "error",
       "Active Condensation (Severe Risk) (-1.19°C Below Leaf)"},
      // Humidity 0 is taken as 0.01 %, above 100 as 100; margins outside every zone show the value.
      {{{"air_temp", 25}, {"air_humidity", 0}},
       -72.42,
       "success",
       "Optimal Aeration (Safe Zone) (+97.42°C Margin to Air)"},
      {{{"air_temp", 25}, {"air_humidity", 0}, {"leaf_temp", 40}},
       -72.42,
       "success",
       "Dew Point: -72.42 °C (+112.42°C Margin)"},
      {{{"air_temp", 25}, {"air_humidity", 120}},
       25.00,
       "error",
       "Active Condensation (Severe Risk) (+0.00°C Margin to Air)"},
      {{{"air_temp", 20}, {"air_humidity", 50}, {"leaf_temp", -60}},
       9.25,
       "success",
       "Dew Point: 9.25 °C (-69.25°C Active Condensation)"},
  };
  for (const Case& c : cases) {
    const ComputeResult r = ComputeWith(dew, c.readings, &info);
    ASSERT_TRUE(r.Value) << c.message;
    EXPECT_EQ(*r.Value, c.value) << c.message;
    EXPECT_EQ(r.Status, c.status) << c.message;
    EXPECT_EQ(r.StatusMsg, c.message);
  }
  // A negative humidity meets the same floor as 0, since the logarithm in the formula has no
  // finite value there.
  EXPECT_EQ(ComputeDewPointAtPoint(25, -5), -72.42);
  const ComputeResult r = ComputeWith(dew, {{"air_temp", 25}}, &info);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.StatusMsg, "Incomplete sensor data for Dew Point calculation (requires air_temp and air_humidity)");
}

TEST(LTDFormula, AirMinusLeafToOneDecimalClassifiedOnlyByZonesTheSettingsGive) {
  const CatalogIndexInfo info = CatalogInfoOf("ltd");
  // The plain "LTD:" messages below depend on the catalog giving this type no zones.
  EXPECT_TRUE(info.RiskZones.empty());
  const LTDCalculator ltd(NoHistory());
  ComputeResult r = ComputeWith(ltd, {{"air_temp", 26.0}, {"leaf_temp", 23.5}}, &info);
  EXPECT_EQ(*r.Value, 2.5);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.StatusMsg, "LTD: 2.5 °C");
  r = ComputeWith(ltd, {{"air_temp", 24.0}, {"leaf_temp", 24.3}}, &info);
  // In binary, 24.0 - 24.3 is not exactly -0.3; the exact comparison holds only because the result
  // is rounded to one decimal.
  EXPECT_EQ(*r.Value, -0.3);
  EXPECT_EQ(r.StatusMsg, "LTD: -0.3 °C");

  CatalogIndexInfo zoned = info;
  // The zone holds 0 up to but not including 1.5, so a difference of 0.8 takes its label and
  // status, and 1.5 falls back to success with the value.
  zoned.RiskZones = {{"Closing stomata", 0, 1.5, "warning", ""}};
  r = ComputeWith(ltd, {{"air_temp", 24.8}, {"leaf_temp", 24.0}}, &zoned);
  EXPECT_EQ(*r.Value, 0.8);
  EXPECT_EQ(r.Status, "warning");
  EXPECT_EQ(r.StatusMsg, "Closing stomata");
  r = ComputeWith(ltd, {{"air_temp", 25.5}, {"leaf_temp", 24.0}}, &zoned);  // the upper bound is outside
  EXPECT_EQ(*r.Value, 1.5);
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.StatusMsg, "LTD: 1.5 °C");

  r = ComputeWith(ltd, {{"leaf_temp", 24.0}}, &info);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_EQ(r.StatusMsg, "Incomplete sensor data for LTD calculation (requires air_temp and leaf_temp)");
}

// The Tetens form divides by t + 237.3 and the Magnus form by t + 237.7. Exactly at the VPD pole
// plain arithmetic would give exp(-inf) = 0 and so a believable 0 kPa, which is why NaN is
// demanded there. Just below the pole the exponent is huge and positive, and the exponential
// overflows instead.
TEST(IndexFormulas, ArithmeticWithoutAFiniteAnswerGivesNoValueAndAnError) {
  const VPDCalculator vpd(NoHistory());
  const DewpointCalculator dew(NoHistory());
  const LTDCalculator ltd(NoHistory());
  EXPECT_TRUE(std::isnan(ComputeVPDAtPoint(-237.3, 50)));
  EXPECT_TRUE(std::isnan(computeVPDAtPoint(-237.3, 50)));
  EXPECT_TRUE(std::isnan(ComputeVPDAtPoint(-237.30000001, 50)));
  EXPECT_TRUE(std::isnan(ComputeDewPointAtPoint(-237.7, 50)));

  struct Case {
    const IndexCalculator* calc;
    std::map<std::string, double> readings;
  };
  // For the leaf depression the overflow is in the subtraction: 1e308 + 1e308 exceeds the largest
  // double and becomes infinite.
  for (const Case& c : std::vector<Case>{{&vpd, {{"air_temp", -237.3}, {"air_humidity", 50}}},
                                         {&dew, {{"air_temp", -237.7}, {"air_humidity", 50}}},
                                         {&ltd, {{"air_temp", 1e308}, {"leaf_temp", -1e308}}}}) {
    const ComputeResult r = ComputeWith(*c.calc, c.readings, nullptr);
    EXPECT_FALSE(r.Value) << c.calc->Type();
    EXPECT_EQ(r.Status, "error") << c.calc->Type();
    EXPECT_EQ(r.StatusMsg, "Calculation error: result is not a finite number") << c.calc->Type();
  }
}

TEST(IndexFormulas, TheLiveValueIsComparedWithTheFullComparisonUnderUnknownStrategies) {
  const VPDCalculator vpd(NoHistory());
  const DewpointCalculator dew(NoHistory());
  const LTDCalculator ltd(NoHistory());
  auto cond = [](std::string op, double v, std::optional<double> max, std::string strategy) {
    db::TriggerCondition c;
    c.SensorID = "index:i1";
    c.Operator = std::move(op);
    c.Value = v;
    c.ValueMax = max;
    c.Strategy = std::move(strategy);
    return c;
  };
  // For these three calculators a strategy they do not know is no error: the live value is
  // compared and Err stays empty. "between" without an upper value fires at 5.0 over a lower bound
  // of 1.0, while an upper bound of 2.0 stops it. An unknown operator such as "=>" does not fire.
  for (const IndexCalculator* calc : std::vector<const IndexCalculator*>{&vpd, &dew, &ltd}) {
    for (const char* strategy : {"", "instantaneous", "rising", "step_accumulator"}) {
      TriggerEvaluation t = calc->EvaluateTrigger(cond("between", 1.0, std::nullopt, strategy), 5.0, 0);
      EXPECT_TRUE(t.Fired) << calc->Type() << " " << strategy;
      EXPECT_EQ(t.Value, 5.0);
      EXPECT_FALSE(t.Err);
      t = calc->EvaluateTrigger(cond("between", 1.0, 2.0, strategy), 5.0, 0);
      EXPECT_FALSE(t.Fired) << calc->Type() << " " << strategy;
      EXPECT_FALSE(calc->EvaluateTrigger(cond("=>", 1.0, std::nullopt, strategy), 5.0, 0).Fired);
    }
  }
  // Without its history a moving average compares the live value, and a stress duration is 0.
  TriggerEvaluation t = vpd.EvaluateTrigger(cond("between", 0.8, 30, "moving_average"), 1.5, 0);
  // The live 1.5 lies between 0.8 and 30.
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 1.5);
  t = vpd.EvaluateTrigger(cond(">=", 0, std::nullopt, "stress_duration"), 1.5, 0);
  EXPECT_TRUE(t.Fired);
  // The live 1.5 would satisfy >= 0 as well, so only the reported value shows that the duration
  // was compared.
  EXPECT_EQ(t.Value, 0);
  // A failed margin makes the dew point compare its live value.
  t = dew.EvaluateTrigger(cond("<", 20, std::nullopt, "dew_point_margin"), 16.68, 0);
  EXPECT_TRUE(t.Fired);
  // The reported value is the dew point and not a margin, which shows what was compared with 20.
  EXPECT_EQ(t.Value, 16.68);
}

}  // namespace
}  // namespace vm::indices
