// The insight engine over frozen windows written by the journal: the checks, the funnel, the
// cycles, the statistics and the histogram.
#include <cmath>

#include "analytics/insight_label.h"
#include "insight_fixture.h"

namespace vm::analytics {
namespace {

// Runs insight questions over stored windows and checks each stage of the answer: validation,
// matching, cycle values, statistics, histogram and the hint given when nothing matches. AddWindow
// writes a window with sensor facts (start, end, peak) and actuator facts (total ml, count,
// duration), and GetInsights matches criteria against the sensor facts and reads the targets from
// the matching windows. Tests that loop over data sets clear insight_sessions first, since
// left-over windows would match too. The last test calls the histogram function directly, with
// values given to it in memory.
TEST_F(InsightTest, ChecksTheListsFirstThenEveryLabel) {
  auto s = Service();
  struct Case {
    std::vector<Criterion> criteria;
    std::vector<TargetResource> targets;
    std::string error;
  };
  // Both list checks come before any label check, so a'b with no targets is reported as missing
  // targets. Labels are then checked criteria first: a.b is named although x|y is wrong as well.
  const std::vector<Case> cases = {
      {{}, {}, "criteria cannot be empty"},
      {{}, {Target("dose", "ml")}, "criteria cannot be empty"},
      {{Crit("a'b", 1, 0)}, {}, "target_resources cannot be empty"},
      {{Crit("ec", 1, 0), Crit("a.b", 1, 0)}, {Target("x|y", "ml")}, "invalid analytics label: a.b"},
      {{Crit("ec", 1, 0)}, {Target("x|y", "ml")}, "invalid analytics label: x|y"},
  };
  for (const Case& c : cases) {
    auto r = s.GetInsights(c.criteria, c.targets);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(InsightLabel, LettersOfAnyScriptDigitsUnderscoresHyphensAndBlanks) {
  // Besides quotes and punctuation this covers text that is not valid UTF-8: a lone 0xff and a
  // two-byte character cut after 0xc3. The vertical tab is refused although the other blanks below
  // are accepted. Refusing "|" also keeps keys such as "dose|ml" unambiguous.
  for (const char* bad : {"", "a'b", "a\"b", "a.b", "a|b", "a\\b", "$x", "a;b", "\xff", "a\xc3", "tank\v1"})
    EXPECT_FALSE(IsValidAnalyticsLabel(bad)) << bad;
  for (const char* good : {"water_temp", "вода 1", "pH-Main", "水温", "a\tb\nc\fd\re", "42"})
    EXPECT_TRUE(IsValidAnalyticsLabel(good)) << good;
  // Lowering must work beyond ASCII, or labels in Cyrillic that differ only in case would not meet
  // under one key.
  EXPECT_EQ(LowerLabel("EC_Main"), "ec_main");
  EXPECT_EQ(LowerLabel("ВОДА"), "вода");
}

TEST_F(InsightTest, AnInvalidLabelFailsTheCallAndAValidOneOfAnyScriptIsAsked) {
  AddWindow("w1", "2025-03-01", "08:00", {{"вода 1", 20, 21, 22, "C", "temp"}}, {{"pH-Main", 5, 1, 2}});
  // The range 20.5 to 21.5 holds the end value 21 but neither the start 20 nor the peak 22.
  auto r = Service().GetInsights({Crit("вода 1", 21, 0.5)}, {Target("pH-Main", "ml")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Summary.MatchCount, 1);
  ASSERT_EQ(r->Cycles.size(), 1u);
  EXPECT_EQ(r->Cycles[0].TargetValues.at("pH-Main|ml"), 5);
  // One bad label fails the whole call; the valid criterion before it gives no partial answer.
  auto bad = Service().GetInsights({Crit("вода 1", 21, 0.5), Crit("a\"b", 1, 1)}, {Target("pH-Main", "ml")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid analytics label: a\"b");
}

TEST_F(InsightTest, TheRangeMatchesStartEndOrPeakWhateverTheToleranceSign) {
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.0, 1.5, 1.7}}, {{"dose", 10, 1, 5}});
  AddWindow("w2", "2025-03-02", "08:00", {{"ec", 2.0, 2.1, 2.2}}, {{"dose", 20, 2, 5}});
  struct Case {
    double value, tolerance;
    int matches;
    double cycleValue;  // of the newest match
  };
  // The value reported is the first one in range, tried as start, end, peak. For 1.5 ± 0.2 that is
  // the end, 1.5, and for 1.05 ± 0.1 the start, 1.0.
  const std::vector<Case> cases = {
      {1.5, 0.2, 1, 1.5},   // start outside, end inside: the end
      {1.5, -0.2, 1, 1.5},  // the absolute tolerance
      {1.7, 0.05, 1, 1.7},  // only the peak
      {1.05, 0.1, 1, 1.0},  // the start first
      {2.05, 1.1, 2, 2.0},  // both windows, the newest first
      {5.0, 0.2, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = Service().GetInsights({Crit("ec", c.value, c.tolerance)}, {Target("dose", "ml")});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Summary.MatchCount, c.matches) << c.value << " ± " << c.tolerance;
    // Without a match there is no Cycles[0] to read. The key "0" is the criterion's position in
    // the question, written as text.
    if (c.matches > 0) EXPECT_DOUBLE_EQ(r->Cycles[0].CriteriaValues.at("0"), c.cycleValue) << c.value;
  }
}

TEST_F(InsightTest, TwoCriteriaOnOneLabelHoldForTheStartAndTheEnd) {
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.2, 1.8, 1.8}}, {{"dose", 50, 1, 5}});
  AddWindow("w2", "2025-03-02", "08:00", {{"ec", 1.2, 1.2, 1.2}}, {{"dose", 50, 1, 5}});
  // Each criterion may be met by a different value of the window: w1 meets 1.2 with its start and
  // 1.8 with its end. In w2 nothing lies in 1.7 to 1.9, so it drops out.
  auto r = Service().GetInsights({Crit("ec", 1.2, 0.1), Crit("ec", 1.8, 0.1)}, {Target("dose", "ml")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Summary.MatchCount, 1);
  const CycleMatch& c = r->Cycles[0];
  EXPECT_EQ(c.SessionID, "w1_2025-03-01_plan-1");
  EXPECT_EQ(c.Date, "2025-03-01");
  EXPECT_EQ(c.Timestamp, "2025-03-01T08:00:00+02:00");  // the window's start in the grower's zone
  EXPECT_EQ(c.TemplateName, "Lettuce");
  EXPECT_EQ(c.WindowName, "Window w1");
  EXPECT_DOUBLE_EQ(c.CriteriaValues.at("0"), 1.2);
  // Values are keyed by position and not by label; keyed by label, the two criteria on "ec" would
  // overwrite each other.
  EXPECT_DOUBLE_EQ(c.CriteriaValues.at("1"), 1.8);
  EXPECT_EQ(c.CriteriaUnits.at("1"), "mS/cm");
}

TEST_F(InsightTest, ConfidenceFollowsTheMatchCountAndOnlyTheNewest500Count) {
  // The cases sit on both sides of each step: 3 is still low, 4 to 9 are medium and 10 is the
  // first high.
  const std::vector<std::pair<int, std::string>> cases = {{3, "low"}, {4, "medium"}, {9, "medium"}, {10, "high"}};
  for (const auto& [n, confidence] : cases) {
    // Without this the windows of the previous round would be counted as well and the expected
    // count of n would not hold.
    Exec("DELETE FROM insight_sessions");
    AddDays(n, {{"ec", 1.5, 1.5, 1.5}}, {{"dose", 10, 1, 5}});
    auto r = Service().GetInsights({Crit("ec", 1.5, 0.1)}, {Target("dose", "ml")});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Summary.MatchCount, n);
    EXPECT_EQ(r->Summary.Confidence, confidence) << n;
  }
  Exec("DELETE FROM insight_sessions");
  AddDays(503, {{"ec", 1.5, 1.5, 1.5}}, {{"dose", 10, 1, 5}});
  auto r = Service().GetInsights({Crit("ec", 1.5, 0.1)}, {Target("dose", "ml")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The cap applies to the count itself, not just to the list of cycles: 503 windows match and 500
  // are reported. With day 1 on 2025-01-01, days 4 to 503 remain.
  EXPECT_EQ(r->Summary.MatchCount, 500);
  EXPECT_EQ(r->Summary.Confidence, "high");
  EXPECT_EQ(r->Cycles.front().Date, "2026-05-18");  // day 503
  EXPECT_EQ(r->Cycles.back().Date, "2025-01-04");   // the three oldest are left out
}

TEST_F(InsightTest, StatisticsAndTheHistogramOfTheFirstTarget) {
  struct Case {
    std::vector<double> values;
    std::vector<std::pair<std::string, int64_t>> buckets;
  };
  std::vector<std::pair<std::string, int64_t>> wide;
  // Builds "0-25" up to "475-500". Buckets 10 wide would need 50 of them for this span, so the
  // expected answer has 20 wider ones.
  for (int b = 0; b < 20; ++b) wide.push_back({std::to_string(b * 25) + "-" + std::to_string(b * 25 + 25), 0});
  wide.front().second = 1;
  wide.back().second = 1;  // the maximum counts in the last bucket
  // Buckets start at the smallest value, not at a round number: from 12 the bounds are 22, 32, 42
  // and 52, and 44 falls into the last. Empty buckets in between are kept. A single value has no
  // span and still gives two buckets.
  const std::vector<Case> cases = {
      {{7}, {{"7-17", 1}, {"17-27", 0}}},
      {{0, 500}, wide},
      {{12, 18, 25, 31, 44}, {{"12-22", 2}, {"22-32", 2}, {"32-42", 0}, {"42-52", 1}}},
      {{-5, 4}, {{"-5-5", 2}}},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM insight_sessions");
    // Each value gets its own day. The date text has room for one digit, so a case can hold at
    // most nine values.
    for (std::size_t i = 0; i < c.values.size(); ++i)
      AddWindow("w" + std::to_string(i), "2025-04-0" + std::to_string(i + 1), "08:00", {{"ec", 1.5, 1.5, 1.5}},
                {{"dose", c.values[i], 1, 5}});
    // The second target checks that the histogram follows the order asked and uses the dose alone,
    // while the statistics cover both targets.
    auto r = Service().GetInsights({Crit("ec", 1.5, 0.1)}, {Target("dose", "ml"), Target("ec", "end")});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(r->Distribution.has_value());
    std::vector<std::pair<std::string, int64_t>> got;
    for (const DistributionBucket& b : *r->Distribution) got.push_back({b.Range, b.Count});
    EXPECT_EQ(got, c.buckets) << c.values.size();

    ASSERT_EQ(r->Summary.Resources.size(), 2u);
    const ResourceStatistic& dose = r->Summary.Resources[0];  // sorted by key: "dose|ml", "ec|end"
    EXPECT_EQ(dose.AnalyticsLabel, "dose");
    EXPECT_EQ(dose.MetricKey, "ml");
    EXPECT_EQ(dose.Unit, "ml");
    double sum = 0, lo = c.values[0], hi = c.values[0];
    for (double v : c.values) sum += v, lo = std::min(lo, v), hi = std::max(hi, v);
    const double mean = sum / static_cast<double>(c.values.size());
    double sq = 0;
    for (double v : c.values) sq += (v - mean) * (v - mean);
    EXPECT_DOUBLE_EQ(dose.Average, mean);
    EXPECT_EQ(dose.Min, lo);
    EXPECT_EQ(dose.Max, hi);
    // The sample deviation, dividing by n - 1, and 0 for a single value, where that divisor would
    // be zero. For 12, 18, 25, 31, 44 the mean is 26 and the squares sum to 610, which gives the
    // root of 152.5, about 12.35.
    EXPECT_DOUBLE_EQ(dose.StdDev, c.values.size() < 2 ? 0 : std::sqrt(sq / static_cast<double>(c.values.size() - 1)));
    EXPECT_EQ(r->Summary.Resources[1].Unit, "mS/cm");
  }
}

TEST_F(InsightTest, TargetsTakeTheActuatorFactBeforeTheSensorFact) {
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.5, 1.6, 1.7}, {"pump", 3, 4, 5, "L", "volume"}},
            {{"pump", 42, 3, 12.5}});
  struct Case {
    TargetResource target;
    double value;
    std::string unit;
    int64_t executions;
  };
  // The pump has both kinds of facts, so 42 ml must come from the actuator and not from its sensor
  // values 3, 4, 5. For "ec" the sensor fact answers: "sensor_val" gives the end, "volume" gives
  // the peak, and the executions are 1.
  const std::vector<Case> cases = {
      {Target("pump", "doses"), 3, "doses", 3},     {Target("pump", "action_count"), 3, "doses", 3},
      {Target("pump", "duration"), 12.5, "sec", 3}, {Target("pump", "duration_sec"), 12.5, "sec", 3},
      {Target("pump", "ml"), 42, "ml", 3},          {Target("pump", "manual_amount"), 42, "ml", 3},
      {Target("ec", "start"), 1.5, "mS/cm", 1},     {Target("ec", "peak"), 1.7, "mS/cm", 1},
      {Target("ec", "volume"), 1.7, "mS/cm", 1},    {Target("ec", "sensor_val"), 1.6, "mS/cm", 1},
  };
  for (const Case& c : cases) {
    auto r = Service().GetInsights({Crit("ec", 1.5, 0.1)}, {c.target, Target("none", "ml")});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->Cycles.size(), 1u);
    const CycleMatch& m = r->Cycles[0];
    const std::string key = TargetKey(c.target);
    EXPECT_EQ(m.TargetValues.at(key), c.value) << key;
    EXPECT_EQ(m.TargetUnits.at(key), c.unit) << key;
    EXPECT_EQ(m.TargetExecutions.at(key), c.executions) << key;
    EXPECT_EQ(m.TargetValues.count("none|ml"), 0u);  // a label without facts has no entry
  }
}

TEST_F(InsightTest, NoMatchAnswersEmptyListsAndTheHint) {
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.5, 1.6, 1.7}}, {{"dose", 10, 1, 5}});
  auto r = Service().GetInsights({Crit("ec", 3, 0.1)}, {Target("dose", "ml")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Checked after conversion to JSON, because the difference between [] and null shows there. No
  // match gives an empty distribution; matches that lack the first target give null.
  const json::Value v = ToJson(*r);
  EXPECT_EQ(json::Dump(v["summary"]), R"({"match_count":0,"confidence":"low","resources":[]})");
  EXPECT_EQ(json::Dump(v["distribution"]), "[]");
  EXPECT_EQ(json::Dump(v["cycles"]), "[]");
  EXPECT_EQ(json::Dump(v["impact_analysis"]), R"({"available":false,"entries":[]})");
  ASSERT_TRUE(v["suggestions"].is_array());
  EXPECT_EQ(v["suggestions"][0]["criterion_index"], 0);
}

TEST_F(InsightTest, AWindowWhoseSensorFactsAreNotJsonIsPassedOver) {
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.5, 1.6, 1.7}}, {{"dose", 10, 1, 5}});
  AddWindow("w2", "2025-03-02", "08:00", {{"ec", 1.5, 1.6, 1.7}}, {{"dose", 10, 1, 5}});
  // An empty text is not a JSON document. The window would match by its original values, so a
  // count of 1 shows that it was skipped and did not fail the query.
  Exec("UPDATE insight_sessions SET sensors_json = '' WHERE window_id = 'w2'");
  auto r = Service().GetInsights({Crit("ec", 1.5, 0.1)}, {Target("dose", "ml")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Summary.MatchCount, 1);
  EXPECT_EQ(r->Cycles[0].SessionID, "w1_2025-03-01_plan-1");
  // The hint's reads pass over it too.
  r = Service().GetInsights({Crit("ec", 9, 0.1)}, {Target("dose", "ml")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Suggestions.has_value());
  EXPECT_EQ(r->Suggestions->at(0).ActualMin, 1.5);
  EXPECT_EQ(r->Suggestions->at(0).ActualMax, 1.7);
}

TEST_F(InsightTest, FactsThatDoNotDecodeLeaveTheCycleWithoutValues) {
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.5, 1.6, 1.7}}, {{"dose", 10, 1, 5}, {"pump", 5, 1, 5}});
  // The facts are decoded as a whole: in the first text the pump's 5 is well formed, but the
  // dose's "ten" makes both values disappear.
  for (const char* facts : {R"({"dose": {"total_ml": "ten"}, "pump": {"total_ml": 5}})", R"({"dose": 3, "pump": {}})",
                            "not json", R"(["dose"])"}) {
    Exec(std::string("UPDATE insight_sessions SET actuators_json = '") + facts + "'");
    auto r = Service().GetInsights({Crit("ec", 1.5, 0.1)}, {Target("dose", "ml"), Target("pump", "ml")});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The window still matches because criteria read the sensor facts, which are untouched;
    // damaged actuator facts cost the values, not the cycle.
    ASSERT_EQ(r->Cycles.size(), 1u) << facts;
    EXPECT_TRUE(r->Cycles[0].TargetValues.empty()) << facts;
    EXPECT_FALSE(r->Distribution.has_value());  // no cycle has the first target: null
    EXPECT_TRUE(ToJson(*r)["distribution"].is_null());
  }
}

}  // namespace
}  // namespace vm::analytics

namespace vm::analytics {
namespace {

TEST(InsightDistribution, ASpanBeyondTheDoublesRangeStillCountsEveryValue) {
  std::vector<CycleMatch> cycles(3);
  // The span is 3e308, more than a double can hold (about 1.8e308), so a plain maximum minus
  // minimum becomes infinite and cannot give a bucket width.
  cycles[0].TargetValues["t|ml"] = -1.5e308;
  cycles[1].TargetValues["t|ml"] = 0;
  cycles[2].TargetValues["t|ml"] = 1.5e308;
  const auto buckets = BuildDistribution(cycles, "t|ml");
  ASSERT_TRUE(buckets.has_value());
  ASSERT_EQ(buckets->size(), 20u);
  int64_t total = 0;
  for (const DistributionBucket& b : *buckets) total += b.Count;
  // The sum shows that no value is lost or counted twice; which bucket each one lands in is left
  // open.
  EXPECT_EQ(total, 3);
  EXPECT_FALSE(BuildDistribution(cycles, "other|ml").has_value());
}

}  // namespace
}  // namespace vm::analytics
