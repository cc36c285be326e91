// The irrigation advisor over a real database file and fixture archive files: cycle detection,
// the suggested trigger, the calibration run and its errors, the sensor profile and the archive
// information of the compatible sensors.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "analytics/irrigation_advisor.h"
#include "analytics_fixture.h"

namespace vm::analytics {
namespace {

// 2026-05-10 10:00 UTC.
Time Ten() { return LabNoon() - 2h; }

// Turns pairs of minutes and values into trace points counted from 10:00 UTC with a zero offset.
// Minutes may be fractional, and the pairs keep their order, so a test can place two samples at
// one time.
std::vector<tracePoint> Series(const std::vector<std::pair<double, double>>& minutesAndValues) {
  std::vector<tracePoint> out;
  for (const auto& [m, v] : minutesAndValues) {
    out.push_back({Ten() + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double, std::ratio<60>>(m)),
                   std::chrono::seconds(0), v});
  }
  return out;
}

// The example irrigation: a rise from 40 to 46 over two minutes, settling at 44.
const std::vector<std::pair<double, double>> kShot = {{0, 40.0}, {1, 43.0}, {2, 46.0},
                                                      {3, 45.9}, {4, 45.0}, {20, 44.0}};

// Sets nothing but the baseline, the one field the trigger rule below reads.
std::vector<detectedCycle> CyclesWithBaselines(const std::vector<double>& baselines) {
  std::vector<detectedCycle> out;
  for (double b : baselines) {
    detectedCycle c;
    c.BaselineBefore = b;
    out.push_back(c);
  }
  return out;
}

// The suggested-trigger rule as a walk over every candidate, for comparison.
SuggestedTrigger WalkEveryCandidate(const std::vector<detectedCycle>& cycles) {
  // Needs at least one cycle, since the first one seeds both limits.
  double lo = cycles[0].BaselineBefore, hi = lo;
  for (const auto& c : cycles) {
    lo = std::min(lo, c.BaselineBefore);
    hi = std::max(hi, c.BaselineBefore);
  }
  int64_t best = 0;
  double value = 0;
  // Candidates run in half steps from the floor of the lowest baseline to the ceiling of the
  // highest, and each is supported by the baselines at most 5 away. For 30, 31 and 48 the
  // candidate 30 already has two supporters, with a mean of 30.5.
  for (double t = std::floor(lo); t <= std::ceil(hi); t += 0.5) {
    int64_t n = 0;
    double sum = 0;
    for (const auto& c : cycles) {
      if (std::abs(c.BaselineBefore - t) <= 5) {
        ++n;
        sum += c.BaselineBefore;
      }
    }
    // The strict comparison lets the lowest candidate win a tie. With "at least" the highest one
    // would win, and the mean could come from other baselines.
    if (n > best) {
      best = n;
      value = sum / static_cast<double>(n);
    }
  }
  return {std::round(value * 2) / 2, best};
}

TEST(IrrigationCycles, TheExampleShotIsOneCycle) {
  // A step starts a rise at 2 % per minute or more, and the level counts as settled 15 minutes
  // after the peak. Both steps of the shot rise by 3 % per minute.
  const auto cycles = AdvisorService::detectIrrigationCycles(Series(kShot), 2.0, 15);
  ASSERT_EQ(cycles.size(), 1u);
  const detectedCycle& c = cycles[0];
  EXPECT_EQ(c.BaselineBefore, 40);
  EXPECT_EQ(c.Peak, 46);
  EXPECT_EQ(c.PeakTime, Ten() + 2min);
  // The peak is at minute 2, so settling is due at minute 17. The first sample from then on is the
  // one at minute 20, which is why 45.0 at minute 4 is not taken.
  EXPECT_EQ(c.Settled, 44);
  EXPECT_EQ(c.SettledTime, Ten() + 20min);
  EXPECT_EQ(c.DrainDropPct, 2);
  EXPECT_EQ(c.RiseDuration, 2);
  EXPECT_EQ(c.FillRate, 3);
  EXPECT_EQ(c.StartTime, Ten());
}

TEST(IrrigationCycles, GapsTiesDipsAndOpenRises) {
  // The first two cases fix the limit for a gap inside a rise: 45 minutes are still allowed and 46
  // are not. In the third, the fall to 45.9 closes the first cycle, and the step of 4.1 up to 50
  // opens another.
  const struct {
    const char* name;
    std::vector<std::pair<double, double>> samples;
    size_t cycles;
  } cases[] = {
      {"a 46-minute gap inside a rise drops it", {{0, 40}, {1, 44}, {47, 46}, {48, 45}}, 0},
      {"a 45-minute gap does not", {{0, 40}, {1, 44}, {46, 46}, {47, 45}}, 1},
      {"a falling step within 0.3 of the peak ends the rise", {{0, 40}, {1, 46}, {2, 45.9}, {3, 50}, {4, 49}}, 2},
      {"a rise still open at the last sample makes no cycle", {{0, 40}, {1, 40}, {2, 43}, {3, 46}}, 0},
      // The tied sample is skipped; the next step is measured from the second of the pair.
      {"two samples with one time", {{0, 40}, {1, 40}, {1, 43}, {2, 41}}, 0},
      {"a peak not above its baseline", {{0, 40}, {1, 42}, {2, 39}}, 1},
  };
  // The last case settles at 39, below its baseline of 40, and still counts as a cycle.
  for (const auto& c : cases) {
    EXPECT_EQ(AdvisorService::detectIrrigationCycles(Series(c.samples), 2.0, 15).size(), c.cycles) << c.name;
  }
  // The tie: 40 at minute 1 then 43 at the same minute; from 43, 41 is a fall, not a rise. Had the
  // step from the first 40 been measured, the rise would start at 40.
  const auto tie = AdvisorService::detectIrrigationCycles(Series({{0, 40}, {1, 40}, {1, 43}, {2, 47}, {3, 44}}), 2, 15);
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].BaselineBefore, 43);
  // The rise runs from the second sample of minute 1 to the peak at minute 2.
  EXPECT_EQ(tie[0].RiseDuration, 1);

  // A rising step still below the peak but within 0.3 of it keeps the rise open: 45.8 comes at the
  // peak's own time (a skipped step), so 45.8 -> 45.9 is the first step measured after the peak.
  const auto dip =
      AdvisorService::detectIrrigationCycles(Series({{0, 40}, {1, 46}, {1, 45.8}, {2, 45.9}, {3, 47}, {4, 44}}), 2, 15);
  ASSERT_EQ(dip.size(), 1u);
  // The step from 45.9 to 47 is only 1.1 % per minute, too slow to start a rise of its own. It can
  // lift the peak to 47 only if the first rise is still open.
  EXPECT_EQ(dip[0].Peak, 47);
  EXPECT_EQ(dip[0].Settled, 44);  // no sample 15 minutes on: the last one
}

TEST(IrrigationCycles, BaselineTrendLooksBackTwoHoursOrFiveSamples) {
  // In the cases with two samples an hour apart, a change of 1 is a trend and a change of 0.5 is
  // not. A single sample has nothing to be compared with and is stable.
  const struct {
    std::vector<std::pair<double, double>> samples;
    const char* trend;
  } cases[] = {
      {{{0, 40}}, "stable"},
      {{{0, 40}, {60, 41}}, "rising"},
      {{{0, 40}, {60, 40.5}}, "stable"},
      {{{0, 41}, {60, 40}}, "falling"},
      // The window of the last two hours is the last sample alone: five samples back instead.
      {{{0, 30}, {100, 35}, {200, 40}, {300, 45}, {400, 50}, {600, 50}}, "rising"},
      {{{0, 30}, {300, 31}, {500, 50}}, "stable"},  // fewer than five: the window is 50 alone
  };
  for (const auto& c : cases) EXPECT_EQ(AdvisorService::calculateBaselineTrend(Series(c.samples)), c.trend);
}

TEST(IrrigationCycles, SuggestedTriggerIsTheMostSupportedLevel) {
  auto t = AdvisorService::findSuggestedTrigger(CyclesWithBaselines({30, 31, 48}));
  EXPECT_EQ(t.triggerPct, 30.5);
  EXPECT_EQ(t.count, 2);
  // Without cycles the answer falls back to 50 with a count of zero, so callers must read the
  // count to know whether the level has any support.
  t = AdvisorService::findSuggestedTrigger({});
  EXPECT_EQ(t.triggerPct, 50);
  EXPECT_EQ(t.count, 0);

  // The fixed seed makes each run draw the same baselines, so a failure can be repeated from the
  // spread and round it prints.
  std::mt19937 gen(7);
  // A spread of 3 fits within the reach of one candidate, while 100 scatters up to nine baselines
  // into small groups, where ties are common.
  for (const double spread : {3.0, 12.0, 40.0, 100.0}) {
    std::uniform_real_distribution<double> pick(20, 20 + spread);
    for (int round = 0; round < 40; ++round) {
      std::vector<double> baselines;
      const int n = 1 + round % 9;
      // Odd rounds snap the baselines to half steps, so that distances of exactly 5 occur and test
      // the edge of the range. Even rounds keep arbitrary fractions.
      for (int i = 0; i < n; ++i) baselines.push_back(round % 2 ? std::round(pick(gen) * 2) / 2 : pick(gen));
      const auto cycles = CyclesWithBaselines(baselines);
      const SuggestedTrigger fast = AdvisorService::findSuggestedTrigger(cycles);
      const SuggestedTrigger walk = WalkEveryCandidate(cycles);
      EXPECT_EQ(fast.count, walk.count) << spread << " " << round;
      EXPECT_EQ(fast.triggerPct, walk.triggerPct) << spread << " " << round;
    }
  }
}

TEST(IrrigationParams, PresetsAndManualValues) {
  const auto& presets = AdvisorService::GetSubstratePresets();
  ASSERT_EQ(presets.size(), 9u);
  EXPECT_EQ(presets.front().substrateType, "rockwool");
  EXPECT_EQ(presets.back().substrateType, "custom");
  // One manual value is enough to make the source "manual", and the other value then comes from
  // the same pair of 20 and 1 that an empty request gets. The method matters as well: rockwool
  // with "flood_drain" resolves to 20 and 1, while with "drip" the full run below uses 15 and 2.
  const struct {
    AdvisorRunRequest request;
    const char* source;
    double window;
    double threshold;
  } cases[] = {
      {{.manualRiseThresholdPctPerMin = 0.8}, "manual", 20, 0.8},
      {{.manualSettlingWindowMin = 30}, "manual", 30, 1},
      {{.substrateType = "soil"}, "preset", 50, 0.5},
      {{.substrateType = "coco_perlite", .irrigationMethod = "direct"}, "preset", 20, 1.2},
      {{.substrateType = "rockwool", .irrigationMethod = "flood_drain"}, "preset", 20, 1},
      {{}, "preset", 20, 1},
  };
  for (const auto& c : cases) {
    const ResolvedParams p = AdvisorService::ResolveParams(c.request);
    EXPECT_EQ(p.source, c.source);
    EXPECT_EQ(p.settlingWindowMin, c.window);
    EXPECT_EQ(p.riseThresholdPctPerMin, c.threshold);
  }
}

// Offers both sources of the advisor: traces written to the database through AddReading, and
// archives as one SQLite file per label.
class AdvisorFixture : public AnalyticsFixture {
 protected:
  void SetUp() override {
    AnalyticsFixture::SetUp();
    // The archives sit two levels down in the temporary directory, so a label that climbs out with
    // ".." still lands inside it and can be tested with a real file.
    archives_ = dir_ / "archives" / "sensors";
    std::filesystem::create_directories(archives_);
  }
  // Each call builds a new service on a pointer to the fixture's database, which the fixture keeps
  // owning.
  AdvisorService Advisor() const { return AdvisorService({.db = db_.get(), .archivesRoot = archives_}); }

  // An archive file of `label` holding these rows (time text, value or null).
  void WriteArchive(const std::string& label, const std::vector<std::pair<std::string, std::string>>& rows) {
    // The label is used as the file name without any check, and a second call with the same label
    // fails because the table already exists.
    SQLite::Database a((archives_ / (label + ".db")).string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    a.exec(
        "CREATE TABLE raw_traces (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME NOT NULL, "
        "sensor_val REAL)");
    // The value is inserted as SQL text, which lets a test write NULL or a quoted string. SQLite
    // keeps a string that is no number as text even in a REAL column.
    for (const auto& [time, value] : rows)
      a.exec("INSERT INTO raw_traces (timestamp, sensor_val) VALUES ('" + time + "', " + value + ")");
  }
  // Replays the example shot from the given start. Its samples span 20 minutes, so starts further
  // apart than that do not overlap.
  void AddShot(const std::string& label, Time start) {
    for (const auto& [m, v] : kShot)
      AddReading("probe", v,
                 start + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double, std::ratio<60>>(m)),
                 label);
  }
  // This substrate and method resolve to a threshold of 2 and a settling window of 15, and the
  // distance from trigger to target is 10 points. The expected numbers below depend on all three.
  static AdvisorRunRequest Rockwool(std::string label) {
    return {.analyticsLabel = std::move(label),
            .triggerPct = 40,
            .targetPct = 50,
            .substrateType = "rockwool",
            .irrigationMethod = "drip"};
  }

  std::filesystem::path archives_;
};

TEST_F(AdvisorFixture, TheExampleRunGivesTheWholeAnswer) {
  AddShot("slab", Ten());
  auto run = Advisor().RunIrrigationCalibration(Rockwool("slab"));
  ASSERT_TRUE(run.ok()) << run.error().Message();
  const json::Value v = run->ToJson();
  // One shot has no drying stretch up to a next one, so the dryback figures 45, 25 and 85 are not
  // measured from these samples. The interval is 10 points at 45 minutes, 450, and the next shot
  // is due after the 4 points from 44 down to 40, 180 minutes.
  EXPECT_EQ(json::Dump(v),
            R"({"template_id":"","fill_rate_pct_per_min":3,"estimated_duration_min":4,"avg_drain_drop_pct":2,)"
            R"("cycles_total":1,"cycles_in_range":1,"confidence":"LOW","data_range_start":"2026-05-10 10:00",)"
            R"("data_range_end":"2026-05-10 10:20","baseline_current":44,"baseline_trend":"rising",)"
            R"("range_match":"exact","warning":null,"used_settling_window_min":15,)"
            R"("used_rise_threshold_pct_per_min":2,"params_source":"preset","dryback_avg_min_per_pct":45,)"
            R"("dryback_fastest_min_per_pct":25,"dryback_slowest_min_per_pct":85,)"
            R"("estimated_cycle_interval_min":450,"estimated_next_shot_min":180,"suggested_trigger_pct":40,)"
            R"("trigger_cycles_count":1})");
}

TEST_F(AdvisorFixture, DrybackRangeAndLoweredSensitivity) {
  // Two shots two hours apart: the substrate dries from 44 to 40 in 100 minutes, 25 min/%.
  AddShot("slab", Ten() - 2h);
  // The 100 minutes without samples between the shots do no harm, because a long gap drops a cycle
  // only while it is rising.
  AddShot("slab", Ten());
  AdvisorRunRequest far = Rockwool("slab");
  // Both shots start at 40, far from a trigger of 60. They are still used as the nearest ones, at
  // the price of a warning and low confidence.
  far.triggerPct = 60;
  far.targetPct = 70;
  auto run = Advisor().RunIrrigationCalibration(far);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->cyclesTotal, 2);
  EXPECT_EQ(run->cyclesInRange, 0);
  EXPECT_EQ(run->rangeMatch, "nearest");
  EXPECT_EQ(run->confidence, "LOW");
  EXPECT_EQ(*run->warning,
            "No cycles found matching the exact trigger range. Calculated using nearest recorded cycles.");
  EXPECT_EQ(run->drybackAvgMinPerPct, 25);
  EXPECT_EQ(run->drybackFastestMinPerPct, 25);
  EXPECT_EQ(run->drybackSlowestMinPerPct, 25);
  // Ten points from trigger to target at 25 minutes each.
  EXPECT_EQ(run->estimatedCycleIntervalMin, 250);
  // The current level of 44 is already below the trigger of 60, so the wait is cut off at zero and
  // does not turn negative.
  EXPECT_EQ(run->estimatedNextShotMin, 0);

  // A gentle rise of 1.5 %/min is missed at 2 and found at the halved 1.
  AddReading("probe", 30, Ten() + 3h, "gentle");
  AddReading("probe", 31.5, Ten() + 3h + 1min, "gentle");
  AddReading("probe", 33, Ten() + 3h + 2min, "gentle");
  AddReading("probe", 32, Ten() + 3h + 3min, "gentle");
  run = Advisor().RunIrrigationCalibration(Rockwool("gentle"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->rangeMatch, "nearest_threshold");
  // The answer reports the threshold that found the cycles, not the preset one.
  EXPECT_EQ(run->usedRiseThresholdPctPerMin, 1);
  EXPECT_EQ(run->confidence, "LOW");
  EXPECT_EQ(*run->warning, "Cycles detected using lowered sensitivity threshold.");

  // A rise of 0.0625 %/min: at 0.1 no second detection is tried; at 0.125 the halved threshold
  // finds it.
  AddReading("probe", 30, Ten() + 4h, "slow");
  AddReading("probe", 30.0625, Ten() + 4h + 1min, "slow");
  AddReading("probe", 30.125, Ten() + 4h + 2min, "slow");
  AddReading("probe", 30.0, Ten() + 4h + 3min, "slow");
  AdvisorRunRequest slow = Rockwool("slow");
  // Half of 0.1 would be 0.05, which this rise of 0.0625 would pass. Finding no cycle therefore
  // proves that the second detection was not run.
  slow.manualRiseThresholdPctPerMin = 0.1;
  slow.triggerPct = 25;
  slow.targetPct = 35;
  run = Advisor().RunIrrigationCalibration(slow);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->cyclesTotal, 0);
  EXPECT_EQ(run->usedRiseThresholdPctPerMin, 0.1);
  EXPECT_EQ(*run->warning,
            "No irrigation cycles detected in historical data. Verify that moisture changes are recorded.");
  // Half of 0.125 is exactly the rate of the rise, so the threshold itself must count as reached.
  // The sample values are sums of powers of two, which keeps the rate free of rounding.
  slow.manualRiseThresholdPctPerMin = 0.125;
  run = Advisor().RunIrrigationCalibration(slow);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->cyclesTotal, 1);
  EXPECT_EQ(run->usedRiseThresholdPctPerMin, 0.0625);
  EXPECT_EQ(run->paramsSource, "manual");
}

TEST_F(AdvisorFixture, RequestsAreCheckedBeforeAnyRead) {
  AddShot("slab", Ten());
  const struct {
    AdvisorRunRequest request;
    const char* error;
  } cases[] = {
      {{}, "analytics_label is required"},
      {{.analyticsLabel = "slab", .triggerPct = 60, .targetPct = 60}, "target_pct must be greater than trigger_pct"},
      {{.analyticsLabel = "slab", .triggerPct = 61, .targetPct = 60}, "target_pct must be greater than trigger_pct"},
  };
  for (const auto& c : cases) {
    auto run = Advisor().RunIrrigationCalibration(c.request);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().Message(), c.error);
  }
  // One point of distance is enough, whereas equal values are refused above.
  auto run = Advisor().RunIrrigationCalibration({.analyticsLabel = "slab", .triggerPct = 60, .targetPct = 61});
  ASSERT_TRUE(run.ok());
  // A settling window past every sample settles on the last one.
  run = Advisor().RunIrrigationCalibration(
      {.analyticsLabel = "slab", .triggerPct = 40, .targetPct = 50, .manualSettlingWindowMin = 1e300});
  ASSERT_TRUE(run.ok());
  // The peak of 46 less the last sample of 44. The huge window must not overflow when it is
  // compared with sample times.
  EXPECT_EQ(run->avgDrainDropPct, 2);
  run = Advisor().RunIrrigationCalibration({.analyticsLabel = "nothing", .triggerPct = 40, .targetPct = 50});
  // A label without readings is no error: the run succeeds with a warning, and its range and trend
  // stay empty.
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(*run->warning, "Insufficient sensor data recorded for this sensor.");
  EXPECT_EQ(run->dataRangeStart, "");
  EXPECT_EQ(run->baselineTrend, "");
}

TEST_F(AdvisorFixture, TheArchiveSeriesSkipsRowsThatDoNotRead) {
  WriteArchive("slab", {
                           {"2026-05-10 10:00:00+02:00", "40.0"},
                           {"2026-05-10 08:01:00.5", "43.0"},  // UTC
                           {"2026-05-10T10:02:00+02:00", "46.0"},
                           {"2026-05-10T08:03:00Z", "45.9"},
                           {"yesterday", "45.5"},
                           {"2026-05-10 08:03:30", "NULL"},
                           {"2026-05-10 08:03:40", "'wet'"},
                           {"2026-05-10 10:04:00+02:00", "45.0"},
                           {"2026-05-10 10:20:00+02:00", "44.0"},
                       });
  // Three of the nine rows are dropped: one with an unreadable time, one with a null and one with
  // a text value.
  auto points = Advisor().fetchArchivePoints("slab");
  ASSERT_TRUE(points.ok()) << points.error().Message();
  std::vector<double> values;
  // A space sorts before "T", so the two rows written with "T" come last although they were taken
  // between the others. The order of this list is not the order in time.
  for (const auto& p : *points) values.push_back(p.value);
  // In the order of the stored texts, as the file gives them.
  EXPECT_EQ(values, (std::vector<double>{43.0, 40.0, 45.0, 44.0, 45.9, 46.0}));
  EXPECT_EQ((*points)[0].at, Ten() - 2h + 1min + 500ms);
  // The instant is held in UTC, two hours before the written 10:00, and the offset is kept beside
  // it for display.
  EXPECT_EQ((*points)[1].at, Ten() - 2h);
  EXPECT_EQ((*points)[1].offset, 2h);
  EXPECT_EQ((*points)[4].at, Ten() - 2h + 3min);

  // The example shot in the three forms, with an unreadable row among them.
  WriteArchive("shot", {
                           {"2026-05-10 10:00:00+00:00", "40.0"},
                           {"2026-05-10 10:01:00.5", "43.0"},
                           {"2026-05-10 10:02:00+00:00", "46.0"},
                           {"2026-05-10 10:03:00", "45.9"},
                           {"2026-05-10 10:03:30 UTC", "45.5"},
                           {"2026-05-10 10:04:00-00:00", "45.0"},
                           {"2026-05-10T12:20:00+02:00", "44.0"},
                       });
  AdvisorRunRequest r = Rockwool("shot");
  r.dataSource = "archive";
  auto run = Advisor().RunIrrigationCalibration(r);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // The row ending in " UTC" is skipped, and the others happen to sort in time order as text, so
  // the detection sees the shot as it was recorded.
  EXPECT_EQ(run->cyclesTotal, 1);
  EXPECT_EQ(run->dataRangeStart, "2026-05-10 10:00");
  EXPECT_EQ(run->dataRangeEnd, "2026-05-10 12:20");  // in the offset the row was stored with
  EXPECT_NEAR(run->fillRatePctPerMin, 3, 1e-9);
  EXPECT_EQ(run->avgDrainDropPct, 2);
}

TEST_F(AdvisorFixture, RefusedAndMissingArchivesOpenNothing) {
  // A file that the refused labels would reach.
  WriteArchive("x", {{"2026-05-10 10:00:00", "40"}, {"2026-05-10 10:01:00", "45"}});
  // With this copy in place "../x" names a real archive, so the error must come from the check of
  // the label and not from a file that is absent.
  std::filesystem::copy_file(archives_ / "x.db", archives_.parent_path() / "x.db");
  for (const char* label : {"../x", "a:b", "a/b", "a\\b"}) {
    AdvisorRunRequest r = Rockwool(label);
    r.dataSource = "archive";
    auto run = Advisor().RunIrrigationCalibration(r);
    ASSERT_FALSE(run.ok()) << label;
    EXPECT_TRUE(run.error().Message().starts_with("failed to fetch archive data: archive label "))
        << run.error().Message();
  }
  AdvisorRunRequest r = Rockwool("missing");
  r.dataSource = "archive";
  auto run = Advisor().RunIrrigationCalibration(r);
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(run.error().Message().starts_with("failed to fetch archive data: failed to open archive: "))
      << run.error().Message();
  // Opening an archive for reading must not create it, or a mistyped label would leave an empty
  // file behind and count as an archive later.
  EXPECT_FALSE(std::filesystem::exists(archives_ / "missing.db"));

  // A file that is not a database fails the query.
  std::ofstream(archives_ / "junk.db") << "not a database";
  r = Rockwool("junk");
  r.dataSource = "archive";
  run = Advisor().RunIrrigationCalibration(r);
  ASSERT_FALSE(run.ok());
  // The message is matched only up to "failed to ", which accepts the failure both at opening and
  // at the query.
  EXPECT_TRUE(run.error().Message().starts_with("failed to fetch archive data: failed to ")) << run.error().Message();
}

TEST_F(AdvisorFixture, CompatibleSensorsCarryTheirArchiveInformation) {
  const auto add = [&](const std::string& id, const std::string& name, const std::string& label,
                       const std::string& role, bool enabled = true, const std::string& type = "SENSOR") {
    db::Device d;
    d.ID = id;
    d.Name = name;
    d.Type = type;
    d.IsEnabled = enabled;
    d.AnalyticsLabel = label;
    d.ResourceRole = role;
    ASSERT_TRUE(db::InsertDevice(*db_, d).ok());
  };
  // The names are lettered so that sorting by name puts m2 before m1, unlike the order of
  // insertion or of the ids.
  add("m1", "B slab", "slab", "soil_moisture");
  add("m2", "A air", "air", "air_humidity");
  add("m3", "C dots", "../x", "soil_moisture");
  add("m4", "D colon", "a:b", "soil_moisture");
  add("m5", "E empty", "empty", "soil_moisture");
  // Each of these four breaks one condition: it is disabled, has no label, has another role or is
  // no sensor. None of them may appear in the list.
  add("n1", "off", "off", "soil_moisture", false);
  add("n2", "nolabel", "", "soil_moisture");
  add("n3", "ph", "ph", "ph");
  add("n4", "valve", "v", "soil_moisture", true, "ACTUATOR");
  WriteArchive("slab", {{"2026-05-01 10:00:00", "40"}, {"2026-05-02 10:00:00", "41"}, {"2026-05-03 10:00:00", "NULL"}});
  // The file exists, but its only row has no value, so it must count as no archive.
  WriteArchive("empty", {{"2026-05-01 10:00:00", "NULL"}});
  WriteArchive("x", {{"2026-05-01 10:00:00", "40"}});
  std::filesystem::copy_file(archives_ / "x.db", archives_.parent_path() / "x.db");

  auto devices = Advisor().GetCompatibleSensors("");
  ASSERT_TRUE(devices.ok()) << devices.error().Message();
  std::vector<std::string> ids;
  for (const auto& d : *devices) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m1", "m3", "m4", "m5"}));
  const auto info = Advisor().EnrichSensorsWithArchiveInfo(*devices);
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[0]["has_archive"], false);
  EXPECT_EQ(info[1]["id"], "m1");
  EXPECT_EQ(info[1]["has_archive"], true);
  // The row with a null is left out of the count and also of the last time seen, which stays at
  // the second day.
  EXPECT_EQ(info[1]["archive_records_count"], 2);
  EXPECT_EQ(info[1]["archive_first_seen"], "2026-05-01 10:00:00");
  EXPECT_EQ(info[1]["archive_last_seen"], "2026-05-02 10:00:00");
  // These are the label that climbs out of the directory, the one with a colon and the archive
  // without values. The count is absent, not zero, so readers must test for the key.
  for (size_t i : {2u, 3u, 4u}) {
    EXPECT_EQ(info[i]["has_archive"], false) << i;
    EXPECT_FALSE(info[i].contains("archive_records_count")) << i;
  }
  // A sensor whose label is refused as a file name stays in the list with its label unchanged.
  EXPECT_EQ(info[2]["analyticsLabel"], "../x");
}

TEST_F(AdvisorFixture, TheSensorProfileReadsTheTraces) {
  // An unknown label gives a valid profile, with the fallback trigger of 50 and a count of zero.
  // Here the trend is "stable", while a calibration run on such a label leaves it empty.
  auto empty = Advisor().GetSensorProfile("nothing");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(json::Dump(empty->ToJson()),
            R"({"analytics_label":"nothing","cycles_total":0,"suggested_trigger_pct":50,"trigger_cycles_count":0,)"
            R"("baseline_current":0,"baseline_trend":"stable"})");
  EXPECT_EQ(Advisor().GetSensorProfile("").error().Message(), "analytics_label is required");
  AddShot("slab", Ten());
  auto profile = Advisor().GetSensorProfile("slab");
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->cyclesTotal, 1);
  // The only baseline is 40, so the mean of its supporters is 40 as well.
  EXPECT_EQ(profile->suggestedTriggerPct, 40);
  EXPECT_EQ(profile->triggerCyclesCount, 1);
  EXPECT_EQ(profile->baselineCurrent, 44);
  EXPECT_EQ(profile->baselineTrend, "rising");
}

}  // namespace
}  // namespace vm::analytics
