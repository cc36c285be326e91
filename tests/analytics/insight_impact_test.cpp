// The dose impact over matched windows and the hint for an empty answer.
#include <cmath>

#include "insight_fixture.h"

namespace vm::analytics {
namespace {

// Puts one dosed window and its three devices into the database, so the expected coefficient can
// be worked out by hand. The order of the criteria carries meaning: the first one on a sensor
// gives its value before the dose, the second one its value after, and the tank criterion supplies
// the volume.
class InsightImpactTest : public InsightTest {
 protected:
  // EC before and after dosing, the reservoir's volume, and the dosing pump.
  void SetUpTank(const std::string& ecLabel, const std::string& volumeUnit, double volume) {
    // The window records the tank without a unit, so the base unit on this device row is what
    // tells litres from millilitres.
    AddDevice("ec-1", ecLabel, "ec", "mS/cm");
    AddDevice("vol-1", "tank", "volume", volumeUnit);
    AddDevice("pump-1", "dosing", "nutrient", "ml");
    AddWindow("w1", "2025-03-01", "08:00", {{ecLabel, 1.2, 1.8, 1.8}, {"tank", volume, volume, volume, "", "volume"}},
              {{"dosing", 50, 1, 5}});
  }
  std::vector<Criterion> TankCriteria(const std::string& ecLabel, double volume) {
    // With a volume of 100 the ranges are 1.0 to 1.4, 1.6 to 2.0 and 50 to 150. The two ranges on
    // the same label do not overlap, so the start and the end of the window cannot be mistaken for
    // each other.
    return {Crit(ecLabel, 1.2, 0.2), Crit(ecLabel, 1.8, 0.2), Crit("tank", volume, volume / 2)};
  }
};

TEST_F(InsightImpactTest, TheCoefficientIsTheChangePerMillilitrePerLitre) {
  struct Case {
    std::string volumeUnit;
    double volume;
  };
  // Both cases describe the same 100 litres. A dose of 50 ml is then 0.5 ml/L, and a change of 0.6
  // over 0.5 gives 1.2 in either unit.
  for (const Case& c : std::vector<Case>{{"L", 100}, {"ml", 100000}}) {
    // Both rounds share one database and reuse the same device and window ids, so the rows of the
    // first round have to go before the second is set up.
    Exec("DELETE FROM devices");
    Exec("DELETE FROM insight_sessions");
    SetUpTank("ec", c.volumeUnit, c.volume);
    auto r = Service().GetInsights(TankCriteria("ec", c.volume), {Target("dosing", "ml")});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->Impact.Available);
    ASSERT_EQ(r->Impact.Entries.size(), 1u);
    const ImpactEntry& e = r->Impact.Entries[0];
    EXPECT_EQ(e.SensorLabel, "ec");
    EXPECT_NEAR(e.DeltaValue, 0.6, 1e-12);
    EXPECT_EQ(e.DeltaUnit, "mS/cm");
    EXPECT_EQ(e.ResourceLabel, "dosing");
    EXPECT_EQ(e.DosedTotal, 50);
    EXPECT_EQ(e.DosedUnit, "ml");
    EXPECT_EQ(e.VolumeMl, c.volume);  // in the volume sensor's own unit
    EXPECT_EQ(e.VolumeUnit, "ml");
    EXPECT_TRUE(e.HasCoefficient);
    // Exact equality holds because the coefficient is rounded to four decimals, while the plain
    // difference 1.8 - 1.2 above needs a tolerance.
    EXPECT_EQ(e.Coefficient, 1.2) << c.volumeUnit;
    EXPECT_EQ(e.CoefficientUnit, "mS/cm per ml/L");
    EXPECT_EQ(e.CyclesUsed, 1);
  }
}

TEST_F(InsightImpactTest, ALabelWithCapitalsIsFoundByItsLowerCase) {
  SetUpTank("EC_Main", "L", 100);
  // The metric "dose_amount" counts as a dose just as "ml" does, and leads to the same 1.2.
  auto r = Service().GetInsights(TankCriteria("EC_Main", 100), {Target("dosing", "dose_amount")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Impact.Entries.size(), 1u);
  // The entry must report the label in its stored spelling, not in lower case.
  EXPECT_EQ(r->Impact.Entries[0].SensorLabel, "EC_Main");
  EXPECT_EQ(r->Impact.Entries[0].Coefficient, 1.2);
}

TEST_F(InsightImpactTest, PairsWithoutAContributingCycleHaveNoEntry) {
  SetUpTank("ec", "L", 100);
  // This sensor has neither a criterion nor a value in the window, so it must not add an entry to
  // any case.
  AddDevice("ph-1", "ph", "ph", "pH");
  struct Case {
    std::string name;
    std::vector<Criterion> criteria;
    std::vector<TargetResource> targets;
    int entries;
    bool coefficient;
  };
  const std::vector<Case> cases = {
      {"one criterion: no after value", {Crit("ec", 1.2, 0.2)}, {Target("dosing", "ml")}, 0, false},
      {"doses is no dose target", TankCriteria("ec", 100), {Target("dosing", "doses")}, 0, false},
      {"duration is no dose target", TankCriteria("ec", 100), {Target("dosing", "duration")}, 0, false},
      {"no volume criterion", {Crit("ec", 1.2, 0.2), Crit("ec", 1.8, 0.2)}, {Target("dosing", "ml")}, 1, false},
      {"two dose targets, duplicates kept",
       TankCriteria("ec", 100),
       {Target("dosing", "ml"), Target("dosing", "ml"), Target("dosing", "manual_amount")},
       3,
       true},
      {"a volume sensor alone measures nothing",
       {Crit("tank", 100, 50), Crit("tank", 100, 50)},
       {Target("dosing", "ml")},
       0,
       false},
  };
  for (const Case& c : cases) {
    auto r = Service().GetInsights(c.criteria, c.targets);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The window matches in every case, which shows that a missing entry comes from the impact
    // rules and not from an empty search.
    ASSERT_EQ(r->Summary.MatchCount, 1) << c.name;
    EXPECT_EQ(static_cast<int>(r->Impact.Entries.size()), c.entries) << c.name;
    EXPECT_EQ(r->Impact.Available, c.entries > 0) << c.name;
    for (const ImpactEntry& e : r->Impact.Entries) {
      EXPECT_EQ(e.HasCoefficient, c.coefficient) << c.name;
      // An entry without a volume is still reported, but its coefficient fields must stay at zero
      // and empty so that no number is shown without a basis.
      if (!c.coefficient) {
        EXPECT_EQ(e.Coefficient, 0) << c.name;
        EXPECT_EQ(e.CoefficientUnit, "") << c.name;
        EXPECT_EQ(e.VolumeMl, 0) << c.name;
      }
    }
  }
}

// The sensor does move from 1.2 to 1.8 here, but a change per millilitre has no meaning when
// nothing was dosed, so the cycle is left out and no entry remains.
TEST_F(InsightImpactTest, ADoseOfZeroDoesNotContribute) {
  AddDevice("ec-1", "ec", "ec", "mS/cm");
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.2, 1.8, 1.8}}, {{"dosing", 0, 0, 0}});
  auto r = Service().GetInsights({Crit("ec", 1.2, 0.2), Crit("ec", 1.8, 0.2)}, {Target("dosing", "ml")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Impact.Available);
  EXPECT_TRUE(r->Impact.Entries.empty());
}

// Calls the computation directly with hand-made matches, which allows values that need rounding
// and a fixed order of cycles.
TEST(InsightImpact, TheCoefficientMeanIsRoundedToFourDecimalsAndTheDoseIsTheLastCycles) {
  LabelMetadata labels;
  labels["ec"].ResourceRole = "ec";
  labels["tank"].ResourceRole = "volume";
  labels["tank"].BaseUnit = "L";
  const std::vector<Criterion> criteria = {Crit("ec", 1, 1), Crit("ec", 2, 1), Crit("tank", 100, 100)};
  auto cycle = [](double before, double after, double dose, double volume) {
    CycleMatch c;
    // Criterion values are keyed by the position of the criterion as text, and target values by
    // label and metric joined with a bar. The keys must agree with the criteria and the target
    // passed below.
    c.CriteriaValues = {{"0", before}, {"1", after}, {"2", volume}};
    c.TargetValues = {{"pump|ml", dose}};
    c.TargetUnits = {{"pump|ml", "ml"}};
    return c;
  };
  // Coefficients delta / (dose / litres): 1.23456 and 1.23456 -> 1.2346.
  const std::vector<CycleMatch> cycles = {cycle(1, 1 + 1.23456, 100, 100), cycle(1, 1 + 0.61728, 50, 100)};
  const ImpactAnalysis a = ComputeImpactAnalysis(cycles, criteria, labels, {Target("pump", "ml")});
  ASSERT_EQ(a.Entries.size(), 1u);
  EXPECT_EQ(a.Entries[0].Coefficient, 1.2346);
  EXPECT_EQ(a.Entries[0].DosedTotal, 50);  // the last contributing cycle, the oldest
  EXPECT_EQ(a.Entries[0].CyclesUsed, 2);
  EXPECT_EQ(a.Entries[0].DeltaUnit, "");  // no unit recorded and no base unit on the device
}

// The two windows hold separate EC ranges, 1.2 to 1.9 and 2.2 to 2.5, so a criterion can match one
// day, the other or neither. The reported minimum and maximum span start, end and peak over both
// windows: for temp that is 18 to 22.
TEST_F(InsightTest, TheHintNamesTheFirstCriterionThatMatchesNothingAlone) {
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.2, 1.8, 1.9}, {"temp", 20, 21, 22, "C", "temp"}});
  AddWindow("w2", "2025-03-02", "08:00", {{"ec", 2.2, 2.4, 2.5}, {"temp", 18, 19, 19.5, "C", "temp"}});
  struct Case {
    std::string name;
    std::vector<Criterion> criteria;
    bool null;
    int64_t index;
    bool hasData;
    double min, max;
  };
  const std::vector<Case> cases = {
      {"second out of range", {Crit("ec", 1.2, 0.1), Crit("temp", 30, 1)}, false, 1, true, 18, 22},
      {"first out of range", {Crit("ec", 5, 0.1), Crit("temp", 30, 1)}, false, 0, true, 1.2, 2.5},
      {"unknown label", {Crit("ec", 1.2, 0.1), Crit("nothing", 1, 1)}, false, 1, false, 0, 0},
      {"each alone, never together", {Crit("ec", 1.2, 0.1), Crit("temp", 18, 0.1)}, true, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = Service().GetInsights(c.criteria, {Target("ec", "end")});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->Summary.MatchCount, 0) << c.name;
    // In the last case EC matches only the first window and temp only the second. No single
    // criterion is to blame, so the hint is absent and becomes null in the JSON.
    if (c.null) {
      EXPECT_FALSE(r->Suggestions.has_value()) << c.name;
      EXPECT_TRUE(ToJson(*r)["suggestions"].is_null()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->Suggestions.has_value()) << c.name;
    ASSERT_EQ(r->Suggestions->size(), 1u) << c.name;
    const InsightSuggestion& s = r->Suggestions->front();
    EXPECT_EQ(s.Type, "out_of_range");
    EXPECT_EQ(s.CriterionIndex, c.index) << c.name;
    EXPECT_EQ(s.Label, c.criteria[static_cast<std::size_t>(c.index)].AnalyticsLabel);
    // A label without any stored value is reported with the same type, but with this flag false
    // and both limits at zero.
    EXPECT_EQ(s.HasData, c.hasData) << c.name;
    EXPECT_EQ(s.ActualMin, c.min) << c.name;
    EXPECT_EQ(s.ActualMax, c.max) << c.name;
  }
}

TEST_F(InsightTest, MatchedCyclesAnswerAnEmptyHintList) {
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.2, 1.8, 1.9}});
  auto r = Service().GetInsights({Crit("ec", 1.2, 0.1)}, {Target("ec", "end")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // An empty list means that cycles were found, whereas null means that none matched and no single
  // criterion explains it. Readers of the JSON can tell the two apart.
  EXPECT_EQ(json::Dump(ToJson(*r)["suggestions"]), "[]");
}

}  // namespace
}  // namespace vm::analytics
