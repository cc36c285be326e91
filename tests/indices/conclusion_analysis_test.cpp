// The day analysis of a conclusion from tables: the nearest sample, the rules, the daily window,
// the periods with their metrics, the reported periods, the day's summary with its recommendation
// texts, and the summary across several conclusions.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "indices/conclusion_analysis.h"
#include "indices/conclusions_catalog.h"

namespace vm::indices {
namespace {

using namespace std::chrono_literals;

// 2026-05-10 00:00:00 UTC.
Time Midnight() { return std::chrono::sys_days{std::chrono::year{2026} / 5 / 10}; }
// The parts simply add up, so a negative one moves back: At(9h, 58min, -1ms) is 09:57:59.999. The
// result is a UTC instant; tests that need local time shift it through a zone.
Time At(std::chrono::hours h, std::chrono::minutes m = 0min, std::chrono::nanoseconds s = 0s) {
  return Midnight() + h + m + s;
}

// The static is parsed once, on the first call, and lives until the process ends. References and
// pointers into it, such as those Entry hands out, therefore stay valid across tests.
const ConclusionsCatalog& Catalog() {
  static const ConclusionsCatalog catalog = [] {
    auto text = EmbeddedFS::Get().Read("config/conclusions_catalog.json");
    EXPECT_TRUE(text.has_value());
    auto parsed = ParseConclusionsCatalog(*text);
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    return *parsed;
  }();
  return catalog;
}

// The reference points into the shared static catalog, so callers may keep it. The type has to be
// one the catalog lists.
const CatalogConclusion& Entry(const std::string& type) {
  const CatalogConclusion* e = Catalog().Find(type);
  EXPECT_NE(e, nullptr) << type;
  return *e;
}

// The day of one input through the same steps as the service: periods, the kept ones, metrics,
// summary.
ConclusionAnalysisResult AnalyzeDay(const std::string& type, const SeriesByRole& series, const std::string& lang = "",
                                    const TimeZone& zone = TimeZone::Utc(), std::string_view start = "",
                                    std::string_view end = "") {
  const CatalogConclusion& e = Entry(type);
  const ConclusionSeries* reference = nullptr;
  std::map<std::string, std::string> inputs;
  for (const auto& [role, s] : series) {
    // Each series is handed in ready-made, so each role is reported as "ok"; failed inputs are not
    // modelled here.
    inputs[role] = "ok";
    // The longest series sets the time steps. The comparison is strict, so between equally long
    // ones the first in the map's iteration order stays. At least one series must be passed,
    // because the reference is dereferenced below.
    if (reference == nullptr || s.size() > reference->size()) reference = &s;
  }
  // The start and end of the window are used while the periods are built, before the type's
  // minimum length is applied. A short stress period is thus gone before metrics and totals are
  // worked out.
  auto periods = KeepReportedPeriods(buildPeriods(*reference, series, e.Rules, zone, start, end), e.MinWindowMinutes);
  // Metrics have to be filled in before the summary, which takes the periods over by move.
  populatePeriodMetrics(periods, series, e.Rules);
  // The date is a fixed label that is carried into the result; it is not derived from the samples.
  return computeSummary(std::move(periods), "2026-05-10", e, inputs, lang);
}

// Against the catalog's limit of 80 the samples read ok, warning, warning, ok, and the last one
// only closes the final step. The steps last 10, 10, 30 and 10 minutes, so the warning runs 10 +
// 30 = 40 minutes, enough to pass the type's 30-minute minimum.
ConclusionSeries WorkedMoisture() {
  return {{At(10h), 50}, {At(10h, 10min), 82}, {At(10h, 20min), 84}, {At(10h, 50min), 60}, {At(11h), 60}};
}

TEST(ConclusionAnalysis, TheNearestSampleIsWithinTwoMinutesAndTheEarliestOnTies) {
  // The duplicate instant with values 1 and 2 shows which of two equal samples wins. The gap from
  // 10:00 to 10:04 puts 10:02 exactly at the limit from both sides, and 10:04 and 10:06 leave
  // 10:05 halfway at 60 s.
  const ConclusionSeries series = {{At(10h), 1}, {At(10h), 2}, {At(10h, 4min), 3}, {At(10h, 6min), 4}};
  struct Case {
    Time t;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {At(10h), 1},                         // two samples at one instant: the first
      {At(9h, 58min), 1},                   // exactly 120 s before the first
      {At(9h, 58min, -1ms), std::nullopt},  // 120.001 s away
      {At(10h, 2min), 1},                   // 120 s from both neighbours: the earlier
      {At(10h, 2min, 1ms), 3},              // nearer to the later one
      {At(10h, 5min), 3},                   // a tie between 10:04 and 10:06
      {At(10h, 8min), 4},                   // exactly 120 s after the last
      {At(10h, 8min, 1ms), std::nullopt},   // past the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatRfc3339(c.t, TimeZone::Utc()));
    EXPECT_EQ(findClosestValue(series, c.t), c.want);
  }
  // An empty series yields no value, the same result as a sample that is too far away.
  EXPECT_EQ(findClosestValue({}, At(10h)), std::nullopt);
}

TEST(ConclusionAnalysis, RulesMatchWhenAllConditionsHoldInListOrder) {
  // The label is built from the status, so the status alone tells which rule matched.
  auto rule = [](std::string status, std::vector<CatalogConclusionCondition> conds) {
    return CatalogConclusionRule{std::move(conds), status, status + " label"};
  };
  // The order carries meaning: a = 11 with b = 4 satisfies both "error" and "warning", and the
  // earlier entry wins. Swapping the first two would turn that case into a warning.
  const std::vector<CatalogConclusionRule> rules = {
      rule("error", {{"a", ">", 10}, {"b", "<", 5}}),
      rule("warning", {{"a", ">=", 10}}),
      rule("eq", {{"a", "==", 7}}),
      rule("ne", {{"a", "!=", 3}}),
      rule("le", {{"a", "<=", -1}}),
  };
  struct Case {
    std::map<std::string, double> values;
    std::string status;
    std::string label;
  };
  // The row with a = -1 is the one that proves "!=" is not evaluated: -1 differs from 3, yet the
  // "ne" rule is passed over and "le" answers. When nothing matches, the outcome is "ok" with the
  // label "Normal".
  const std::vector<Case> cases = {
      {{{"a", 11}, {"b", 4}}, "error", "error label"},
      {{{"a", 11}, {"b", 5}}, "warning", "warning label"},  // the second condition fails
      {{{"a", 11}}, "warning", "warning label"},            // b has no value: the first rule fails
      {{{"a", 10}}, "warning", "warning label"},
      {{{"a", 7}}, "eq", "eq label"},
      {{{"a", 3}}, "ok", "Normal"},  // "!=" never holds
      {{{"a", -1}}, "le", "le label"},
      {{}, "ok", "Normal"},
  };
  for (const auto& c : cases) {
    const RuleOutcome got = applyRules(rules, c.values);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Label, c.label);
  }
  // A rule without conditions always holds.
  EXPECT_EQ(applyRules({rule("always", {})}, {}).Status, "always");
}

TEST(ConclusionAnalysis, TheDailyWindowIncludesBothEndMinutesAndRunsOverMidnight) {
  const TimeZone utc = TimeZone::Utc();
  struct Case {
    Time t;
    std::string start, end;
    bool inside;
  };
  // Times are compared by minute of the day, so 06:00:59 still counts as 06:00 and 06:01 is the
  // first minute outside. A start later than the end wraps: 23:30 is minute 1410, past 22:00 at
  // 1320, and so inside. Equal start and end leave a window of one minute. "8:5" to "9:0" means
  // minutes 485 to 540, which is why 03:00 at 180 is outside and 08:30 at 510 inside.
  const std::vector<Case> cases = {
      {At(23h, 30min), "22:00", "06:00", true},
      {At(5h, 59min), "22:00", "06:00", true},
      {At(6h, 0min, 59s), "22:00", "06:00", true},
      {At(6h, 1min), "22:00", "06:00", false},
      {At(21h, 59min), "22:00", "06:00", false},
      {At(22h), "22:00", "06:00", true},
      {At(8h), "08:00", "18:00", true},
      {At(18h, 0min, 30s), "08:00", "18:00", true},
      {At(18h, 1min), "08:00", "18:00", false},
      {At(12h, 0min), "12:00", "12:00", true},
      {At(12h, 1min), "12:00", "12:00", false},
      {At(3h), "", "06:00", true},  // an empty end or start: the whole day
      {At(3h), "22:00", "", true},
      {At(3h), "ten", "06:00", true},  // unreadable: the whole day
      {At(3h), "22-00", "06:00", true},
      {At(3h), "8:5", "9:0", false},  // single digits read as numbers
      {At(8h, 30min), "8:5", "9:0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + "-" + c.end + " at " + FormatRfc3339(c.t, utc));
    EXPECT_EQ(isTimeInWindow(c.t, utc, c.start, c.end), c.inside);
  }
  // The minute of the day is read in the grower's zone.
  auto plus3 = TimeZone::Load("Etc/GMT-3");
  // The Etc zone names carry an inverted sign, so "Etc/GMT-3" lies ahead of UTC. The assertion
  // must stop the test on failure, since the zone is dereferenced next.
  ASSERT_TRUE(plus3.ok());
  // 05:00 UTC is 08:00 in this zone, and the one-minute window makes the check fail for any other
  // offset read from the zone.
  EXPECT_TRUE(isTimeInWindow(At(5h), *plus3, "08:00", "08:00"));
  EXPECT_FALSE(isTimeInWindow(At(5h), utc, "08:00", "08:00"));
}

TEST(ConclusionAnalysis, TheWorkedMoistureDayGivesThreePeriodsAndAWarning) {
  const ConclusionAnalysisResult day = AnalyzeDay("substrate_moisture", {{"soil_moisture", WorkedMoisture()}});
  // This has to be an assertion that ends the test, because the loop below indexes three periods.
  ASSERT_EQ(day.Periods.size(), 3u);
  struct Want {
    std::string start, end, status, label;
    int64_t minutes;
    double min, max, avg, limit;
    std::string op;
  };
  // Neighbouring periods share their boundary sample, and both count it in their metrics. The
  // first period therefore has a maximum of 82 and an average of (50 + 82) / 2 = 66, although 82
  // is already over the limit. The warning period likewise takes in the closing 60. Limit and
  // operator come from the rule that matched, and stay 0 and empty for "ok".
  const std::vector<Want> want = {
      {"2026-05-10T10:00:00Z", "2026-05-10T10:10:00Z", "ok", "Normal", 10, 50, 82, 66, 0, ""},
      {"2026-05-10T10:10:00Z", "2026-05-10T10:50:00Z", "warning", "High Moisture — Reduce Irrigation", 40, 60, 84,
       (82.0 + 84 + 60) / 3, 80, ">"},
      {"2026-05-10T10:50:00Z", "2026-05-10T11:00:00Z", "ok", "Normal", 10, 60, 60, 60, 0, ""},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& p = day.Periods[i];
    EXPECT_EQ(p.Start, want[i].start);
    EXPECT_EQ(p.End, want[i].end);
    EXPECT_EQ(p.Status, want[i].status);
    EXPECT_EQ(p.Label, want[i].label);
    EXPECT_EQ(p.DurationMin, want[i].minutes);
    ASSERT_EQ(p.Metrics.count("soil_moisture"), 1u);
    const PeriodMetric& m = p.Metrics.at("soil_moisture");
    EXPECT_DOUBLE_EQ(m.Min, want[i].min);
    EXPECT_DOUBLE_EQ(m.Max, want[i].max);
    EXPECT_DOUBLE_EQ(m.Avg, want[i].avg);
    EXPECT_DOUBLE_EQ(m.Limit, want[i].limit);
    EXPECT_EQ(m.Op, want[i].op);
  }
  // The worked mean is 226 / 3 = 75.333, about 0.0033 away from the rounded figure and so within
  // the tolerance.
  EXPECT_NEAR(day.Periods[1].Metrics.at("soil_moisture").Avg, 75.33, 0.005);
  // Warning minutes count as stress but not as critical time, so the same 40 minutes appear in one
  // total and leave the other at zero.
  EXPECT_EQ(day.TotalStressMin, 40);
  EXPECT_EQ(day.TotalCriticalMin, 0);
  EXPECT_EQ(day.DominantStatus, "warning");
  ASSERT_TRUE(day.PeakPeriod.has_value());
  EXPECT_EQ(day.PeakPeriod->Start, "2026-05-10T10:10:00Z");
  EXPECT_EQ(day.Recommendation, "Moisture approaching limits. Review irrigation timing and duration.");

  // The JSON form is checked separately because its keys are spelled differently from the fields,
  // for example "peakPeriod" for PeakPeriod.
  const json::Value v = day.ToJson();
  EXPECT_EQ(v["date"], "2026-05-10");
  EXPECT_EQ(v["peakPeriod"]["durationMin"], 40);
  EXPECT_EQ(v["inputStatus"]["soil_moisture"], "ok");
  EXPECT_EQ(v["periods"][1]["metrics"]["soil_moisture"]["op"], ">");
}

TEST(ConclusionAnalysis, OnlyExactlyBgSelectsTheBulgarianText) {
  const std::map<std::string, std::string> want = {
      {"bg", "Влажността на субстрата наближава границите. Прегледайте графика на поливане."},
      {"BG", "Moisture approaching limits. Review irrigation timing and duration."},
      {"en", "Moisture approaching limits. Review irrigation timing and duration."},
      {"", "Moisture approaching limits. Review irrigation timing and duration."},
  };
  // The comparison is case-sensitive, and anything else, including no language at all, falls back
  // to English rather than failing.
  for (const auto& [lang, text] : want)
    EXPECT_EQ(AnalyzeDay("substrate_moisture", {{"soil_moisture", WorkedMoisture()}}, lang).Recommendation, text)
        << lang;
  // A type without a Bulgarian text keeps the English one.
  EXPECT_EQ(RecommendationText(Entry("daily_recommendation"), "error", "bg"),
            "Critical issues detected today. Immediate corrective action required before next cycle.");
  EXPECT_EQ(RecommendationText(Entry("mold_risk"), "warning", "bg"),
            "Повишен риск от мухъл. Увеличете циркулацията на въздуха и намалете влажността.");
  // The "ok" status has no advice to give, so the text is empty instead of falling back to another
  // status.
  EXPECT_EQ(RecommendationText(Entry("mold_risk"), "ok", "bg"), "");
}

TEST(ConclusionAnalysis, ShortStressPeriodsAreDroppedWhileShortOkPeriodsStay) {
  // 29 minutes of "High Moisture" between two minutes of normal moisture.
  const ConclusionSeries series = {{At(10h), 60}, {At(10h, 1min), 85}, {At(10h, 30min), 60}, {At(10h, 31min), 60}};
  // The type's minimum is 30 minutes, so the 29-minute warning is one minute too short. The
  // one-minute "ok" periods are not measured against that minimum.
  const ConclusionAnalysisResult day = AnalyzeDay("substrate_moisture", {{"soil_moisture", series}});
  // The two "ok" periods stay separate after the stretch between them is removed; neighbours are
  // not joined again.
  ASSERT_EQ(day.Periods.size(), 2u);
  EXPECT_EQ(day.Periods[0].Status, "ok");
  EXPECT_EQ(day.Periods[0].DurationMin, 1);
  EXPECT_EQ(day.Periods[1].Status, "ok");
  // Totals, dominant status and peak are all taken from the kept periods, so the dropped warning
  // leaves no trace in the summary.
  EXPECT_EQ(day.TotalStressMin, 0);
  EXPECT_EQ(day.DominantStatus, "ok");
  EXPECT_FALSE(day.PeakPeriod.has_value());
  EXPECT_EQ(day.Recommendation, "");
  // Without a peak the key is left out altogether, not written as null, so readers must test for
  // its presence.
  EXPECT_FALSE(day.ToJson().contains("peakPeriod"));
}

TEST(ConclusionAnalysis, StepsCountWholeMinutesAndJoinOnEqualStatusOnly) {
  // Heat then cold at the root: two "error" labels form one period under the first label; a
  // 30-second step counts one minute and a five-hour gap 300.
  const ConclusionSeries series = {{At(1h), 30}, {At(1h, 0min, 30s), 10}, {At(6h, 0min, 30s), 10}, {At(6h, 40min), 20}};
  const auto periods =
      buildPeriods(series, {{"substrate_temp", series}}, Entry("root_temp_stress").Rules, TimeZone::Utc(), "", "");
  ASSERT_EQ(periods.size(), 1u);
  EXPECT_EQ(periods[0].Label, "Critical Root Heat Stress");
  // 01:00:00 to 01:00:30 is raised to one minute, the next step is exactly 300, and 06:00:30 to
  // 06:40:00 is 39.5 minutes cut down to 39. The rounding is done per step, not on the whole span.
  EXPECT_EQ(periods[0].DurationMin, 1 + 300 + 39);
  EXPECT_EQ(periods[0].End, "2026-05-10T06:40:00Z");

  // One sample: no step, no period.
  EXPECT_TRUE(buildPeriods({{At(1h), 30}}, {{"substrate_temp", {{At(1h), 30}}}}, Entry("root_temp_stress").Rules,
                           TimeZone::Utc(), "", "")
                  .empty());
}

TEST(ConclusionAnalysis, PeriodsOutsideTheWindowAreInactiveAndTimesAreWrittenInUtc) {
  auto plus3 = TimeZone::Load("Etc/GMT-3");  // three hours ahead of UTC
  ASSERT_TRUE(plus3.ok());
  // 08:50, 09:00, 09:40 and 10:00 local: the first step is outside the window 09:00-23:00.
  const ConclusionSeries series = {{At(5h, 50min), 85}, {At(6h), 85}, {At(6h, 40min), 85}, {At(7h), 60}};
  const ConclusionAnalysisResult day =
      AnalyzeDay("substrate_moisture", {{"soil_moisture", series}}, "", *plus3, "09:00", "23:00");
  ASSERT_EQ(day.Periods.size(), 2u);
  // A step is placed by its starting sample: 08:50 local is before 09:00, so the ten minutes up to
  // 09:00 are inactive even though 85 is above the limit. The period is also kept despite being
  // shorter than 30 minutes.
  EXPECT_EQ(day.Periods[0].Status, "inactive");
  EXPECT_EQ(day.Periods[0].Label, "Inactive");
  // No rule is applied outside the window, so there is no limit or operator to report, while the
  // metric itself is still filled in.
  EXPECT_EQ(day.Periods[0].Metrics.at("soil_moisture").Op, "");
  EXPECT_EQ(day.Periods[1].Status, "warning");
  EXPECT_EQ(day.Periods[1].Start, "2026-05-10T06:00:00Z");
  EXPECT_EQ(day.Periods[1].End, "2026-05-10T07:00:00Z");
  // The steps of 40 and 20 minutes add up to 60; the ten inactive minutes are left out of the
  // stress total.
  EXPECT_EQ(day.TotalStressMin, 60);
}

TEST(ConclusionAnalysis, AnInputWithoutANearbySampleFailsTheRulesThatNeedIt) {
  // Climate stress needs both inputs; the temperature has no reading near 10:10.
  const ConclusionSeries vpd = {{At(10h), 1.7}, {At(10h, 10min), 1.7}, {At(10h, 50min), 1.0}};
  const ConclusionSeries temp = {{At(10h), 29}, {At(10h, 50min), 20}};
  // AnalyzeDay would hide the result here: the error lasts 10 minutes and this type drops stress
  // shorter than 30, so the periods are inspected before that filter.
  const auto periods = buildPeriods(vpd, {{"vpd_index", vpd}, {"air_temp", temp}}, Entry("climate_stress").Rules,
                                    TimeZone::Utc(), "", "");
  ASSERT_EQ(periods.size(), 2u);
  // At 10:00 both inputs are present, and 1.7 > 1.6 with 29 > 28 gives the error. At 10:10 the
  // nearest temperature is ten minutes old, beyond the two-minute limit, so both rules fail and
  // the step is "ok" although the VPD is unchanged.
  EXPECT_EQ(periods[0].Status, "error");
  EXPECT_EQ(periods[0].DurationMin, 10);
  EXPECT_EQ(periods[1].Status, "ok");
}

// Builds a finished day by hand, without samples or periods, for the tests that summarise several
// conclusions. The totals are taken as given and not checked against each other.
ConclusionAnalysisResult Day(std::string status, int64_t stress, int64_t critical, int64_t peakMinutes,
                             std::string recommendation, std::string peakStart = "2026-05-10T10:00:00Z") {
  ConclusionAnalysisResult r;
  r.DominantStatus = std::move(status);
  r.TotalStressMin = stress;
  r.TotalCriticalMin = critical;
  r.Recommendation = std::move(recommendation);
  // A peak length of zero stands for a day without a peak; otherwise the peak takes the day's own
  // status.
  if (peakMinutes > 0) {
    ConclusionStatusPeriod p;
    p.Start = std::move(peakStart);
    p.Status = r.DominantStatus;
    p.DurationMin = peakMinutes;
    r.PeakPeriod = p;
  }
  return r;
}

TEST(ConclusionAnalysis, DerivedDaysSummariseTheOtherConclusions) {
  // A has more stress but only a warning, B has less but an error. That separates choices made by
  // length from choices made by severity.
  const std::vector<conclusionResultInfo> results = {
      {"A", Day("warning", 45, 0, 45, RecommendationText(Entry("climate_stress"), "warning", ""))},
      {"B",
       Day("error", 20, 20, 20, RecommendationText(Entry("root_temp_stress"), "error", ""), "2026-05-10T14:00:00Z")},
      {"C", Day("ok", 0, 0, 0, "")},
  };
  // The limiting factor goes by total stress, so A with 45 minutes beats B with 20 despite B's
  // error. The daily list follows the order of the results, and C adds no line because its text is
  // empty.
  const std::map<std::string, std::string> want = {
      {"limiting_factor",
       "The main limiting factor for the day is 'A' with a total of 45 minutes of registered stress."},
      {"daily_recommendation",
       "Recommended actions for the next cycle:\n"
       "\u2022 A: Monitor conditions. Consider light humidification during the peak period.\n"
       "\u2022 B: Root zone temperature is outside safe limits. Check irrigation water temperature and thermal "
       "insulation.\n"},
      {"peak_stress_period",
       "Multiple critical stress factors converged during this period. Review climate, nutrition, and lighting "
       "conditions."},
  };
  for (const auto& [type, text] : want) {
    SCOPED_TRACE(type);
    const ConclusionAnalysisResult day = SummarizeDerivedDay(Entry(type), "2026-05-10", results, "");
    EXPECT_EQ(day.DominantStatus, "error");
    ASSERT_TRUE(day.PeakPeriod.has_value());
    // Severity outranks length for the peak: B's 20-minute error is chosen over A's 45-minute
    // warning.
    EXPECT_EQ(day.PeakPeriod->Start, "2026-05-10T14:00:00Z");
    EXPECT_EQ(day.PeakPeriod->DurationMin, 20);
    // The totals are plain sums over the conclusions, 45 + 20 and 0 + 20, with no check for stress
    // that overlaps in time.
    EXPECT_EQ(day.TotalStressMin, 65);
    EXPECT_EQ(day.TotalCriticalMin, 20);
    EXPECT_EQ(day.Recommendation, text);
    EXPECT_TRUE(day.Periods.empty());
    EXPECT_TRUE(day.InputStatus.empty());
    // The empty list has to appear as an array, so clients can loop over it without a null check.
    EXPECT_EQ(day.ToJson()["periods"], json::Value::array());
  }
}

TEST(ConclusionAnalysis, DerivedTextsOnCalmDaysTiesAndInBulgarian) {
  // Every conclusion "ok" (an inactive stretch does not count as stress).
  const std::vector<conclusionResultInfo> calm = {{"A", Day("ok", 0, 0, 0, "")}, {"B", Day("ok", 0, 0, 0, "")}};
  EXPECT_EQ(SummarizeDerivedDay(Entry("limiting_factor"), "d", calm, "").Recommendation,
            "No limiting factors registered today. All sources are operating normally.");
  EXPECT_EQ(SummarizeDerivedDay(Entry("daily_recommendation"), "d", calm, "").Recommendation,
            "All systems are operating within normal limits. No corrective actions needed.");
  // With no results at all there is no stress to describe, and this type has no sentence for a
  // calm day, so the text stays empty.
  EXPECT_EQ(SummarizeDerivedDay(Entry("peak_stress_period"), "d", {}, "").Recommendation, "");
  EXPECT_EQ(SummarizeDerivedDay(Entry("limiting_factor"), "d", calm, "bg").Recommendation,
            "Няма регистрирани лимитиращи фактори днес. Всички източници работят нормално.");
  EXPECT_EQ(SummarizeDerivedDay(Entry("daily_recommendation"), "d", calm, "bg").Recommendation,
            "Всички системи работят в нормални граници. Няма нужда от корективни действия.");

  // Equal stress: the earlier conclusion is the limiting factor; of two equally long peaks of one
  // status the earlier stays. A warning without a recommendation adds no line.
  const std::vector<conclusionResultInfo> tie = {
      {"First", Day("warning", 30, 0, 30, "", "2026-05-10T08:00:00Z")},
      {"Second", Day("warning", 30, 0, 30, "Do this.", "2026-05-10T09:00:00Z")},
  };
  const auto limiting = SummarizeDerivedDay(Entry("limiting_factor"), "d", tie, "bg");
  EXPECT_EQ(limiting.Recommendation,
            "Основният ограничаващ фактор за деня е 'First' с общо 30 минути регистриран стрес.");
  EXPECT_EQ(limiting.PeakPeriod->Start, "2026-05-10T08:00:00Z");
  // Only the heading is translated. The lines repeat the recommendations as stored in each result,
  // so "Do this." stays as it is.
  EXPECT_EQ(SummarizeDerivedDay(Entry("daily_recommendation"), "d", tie, "bg").Recommendation,
            "Препоръчителни действия за следващия цикъл:\n\u2022 Second: Do this.\n");
  EXPECT_EQ(SummarizeDerivedDay(Entry("peak_stress_period"), "d", tie, "bg").Recommendation,
            "Умерен комбиниран стрес през този период. Проучете детайлите за отделните изводи.");
}

}  // namespace
}  // namespace vm::indices
