// Resource usage over both tiers, over a real SQLite file, on an injected clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resource_history_fixture.h"

namespace vm::analytics {
namespace {

// Rows that the tests add without naming a label are expected under this one, so it has to stay
// equal to the default label of the fixture's events.
const std::vector<std::string> kUsagePumpA = {"pump-a"};

// Without hours and minutes this is midnight UTC, which is what the cases that sit exactly on the
// cutoff rely on.
Time UsageUtc(year_month_day d, hours h = 0h, minutes m = 0min) { return sys_days(d) + h + m; }

TEST_F(ResourceHistoryTest, EachTierIsReadOnlyForItsPartOfTheRange) {
  SetRetention(10);  // the cutoff: 2025-02-23 00:00
  // The bucket lies before the cutoff and the dose after it, and their amounts differ, so the sum
  // alone tells which tier was counted: 5, 40 or 45 for both.
  AddBucket(UsageUtc(2025y / 2 / 20, 10h), "pump-a", 5, 0, 0);
  Add({.at = UsageUtc(2025y / 3 / 1, 10h), .action = "DOSE", .ml = 40});
  struct Case {
    const char* name;
    Time start, end;
    double ml;
    int compactReads, hotReads;
  };
  const Time now = clock_.Now();
  // The cutoff itself belongs to the hot tier: a range that starts there needs no compact read,
  // and one that ends there needs no hot read. A kZeroTime start stands for the whole history and
  // still costs one statement per tier.
  const Case cases[] = {
      {"after the cutoff", UsageUtc(2025y / 2 / 23), now, 40, 0, 1},
      {"up to the cutoff", UsageUtc(2025y / 2 / 1), UsageUtc(2025y / 2 / 23), 5, 1, 0},
      {"across it", UsageUtc(2025y / 2 / 1), now, 45, 1, 1},
      {"from the beginning", db::kZeroTime, now, 45, 1, 1},
  };
  for (const auto& c : cases) {
    // The counter runs on across calls, so it is cleared before each measured group; otherwise the
    // reads of the previous case would be added in.
    db::StatementCounter::Reset();
    EXPECT_EQ(usage_->CalculateTotalUsageByLabels(kUsagePumpA, c.start, c.end).ML, c.ml) << c.name;
    EXPECT_EQ(TierReads("sensor_readings_compact"), c.compactReads) << c.name;
    EXPECT_EQ(TierReads("execution_traces"), c.hotReads) << c.name;
    // Every operation costs at most one statement per tier, whatever the number of labels.
    db::StatementCounter::Reset();
    (void)usage_->CalculateBatchUsageByLabels({"pump-a", "pump-b", "pump-c"}, c.start, c.end);
    (void)usage_->GetDailyBreakdownByLabels({"pump-a", "pump-b", "pump-c"}, c.start, c.end);
    (void)usage_->GetDailyBatchBreakdownByLabels({"pump-a", "pump-b", "pump-c"}, c.start, c.end);
    // Three operations ran since the reset, each over three labels. One statement per operation
    // gives 3 reads of a tier in range, while one per label would give 9.
    EXPECT_EQ(TierReads("sensor_readings_compact"), 3 * c.compactReads) << c.name;
    EXPECT_EQ(TierReads("execution_traces"), 3 * c.hotReads) << c.name;
  }
  EXPECT_EQ(usage_->CalculateTotalUsageByLabels({}, db::kZeroTime, now).ML, 0);
  EXPECT_TRUE(usage_->CalculateBatchUsageByLabels({}, db::kZeroTime, now).empty());
}

TEST_F(ResourceHistoryTest, SecondsAndLitresOfTheHotTier) {
  const Time t = UsageUtc(2025y / 3 / 4, 8h);
  // ON then ON: the first runs up to the second; the last has no successor and counts 0 here.
  Add({.at = t, .label = "on-on", .device = "d1", .action = "ON", .endVal = 10});
  // The end value falls from 10 to 8, yet no litres are expected: a pair of two ON rows gives its
  // 60 seconds but no flow.
  Add({.at = t + 60s, .label = "on-on", .device = "d1", .action = "ON", .endVal = 8});
  // ON then OFF: the gap less the witness delay, and the witness change as litres.
  Add({.at = t, .label = "on-off", .device = "d2", .action = "ON", .endVal = 10});
  // 100 s between the rows less 20 s of delay leaves 80 s, and 10 - 7 gives 3 litres.
  Add({.at = t + 100s, .label = "on-off", .device = "d2", .action = "OFF", .endVal = 7, .witnessDelay = 20});
  // A witness delay longer than the gap gives 0 seconds, never less.
  Add({.at = t, .label = "late-witness", .device = "d3", .action = "ON"});
  // 30 - 45 would be -15 seconds, which has to be cut off at 0 so that it can't reduce the time of
  // other runs in a sum.
  Add({.at = t + 30s, .label = "late-witness", .device = "d3", .action = "OFF", .witnessDelay = 45});
  // A preliminary block end is followed by its final row: the dose counts once, in every statement.
  Add({.at = t, .label = "dose", .device = "d4", .action = "DOSE", .ml = 40, .preliminary = true});
  Add({.at = t + 1s, .label = "dose", .device = "d4", .action = "DOSE", .ml = 40});
  // A pulse's captured delta, and a timed run.
  Add({.at = t, .label = "pulse", .device = "d5", .action = "PULSE_ON", .duration = 12, .delta = -2.5});

  const std::vector<std::string> labels = {"on-on", "on-off", "late-witness", "dose", "pulse"};
  auto batch = usage_->CalculateBatchUsageByLabels(labels, t - 1h, clock_.Now());
  struct Expect {
    const char* label;
    double ml, sec, flow;
  };
  const Expect expected[] = {
      {"on-on", 0, 60, 0}, {"on-off", 0, 80, 3}, {"late-witness", 0, 0, 0}, {"dose", 40, 0, 0}, {"pulse", 0, 12, 2.5}};
  // Each label is asked for alone and looked up in the batch result, so the single and the batch
  // calculation are held to the same figures. The captured delta of -2.5 has to come out as 2.5 in
  // both.
  for (const auto& e : expected) {
    SCOPED_TRACE(e.label);
    const UsageTotals got = usage_->CalculateTotalUsageByLabels({e.label}, t - 1h, clock_.Now());
    EXPECT_NEAR(got.ML, e.ml, 1e-6);
    EXPECT_NEAR(got.Sec, e.sec, 1e-3);
    EXPECT_NEAR(got.Flow, e.flow, 1e-9);
    const UsageTotals b = batch[e.label];
    EXPECT_NEAR(b.ML, e.ml, 1e-6);
    EXPECT_NEAR(b.Sec, e.sec, 1e-3);
    EXPECT_NEAR(b.Flow, e.flow, 1e-9);
  }
  EXPECT_EQ(batch.count("late-witness"), 1u);  // it switched, so it is there with nothing
  // The daily breakdowns are checked separately from the totals: counting the preliminary row as
  // well would show 80 here.
  EXPECT_EQ(usage_->GetDailyBatchBreakdownByLabels({"dose"}, t - 1h, clock_.Now())["dose"][0].amount, 40);
  EXPECT_EQ(usage_->GetDailyBreakdownByLabels({"dose"}, t - 1h, clock_.Now())[0].amount, 40);
}

TEST_F(ResourceHistoryTest, DailyAmountsAddLitresAsMillilitres) {
  SetRetention(10);
  // The litres of a bucket may be negative and count by their size: 10 ml and 2 litres make the
  // 2,010 expected for this day.
  AddBucket(UsageUtc(2025y / 2 / 20, 10h), "pump-a", 10, 0, -2);
  Add({.at = UsageUtc(2025y / 3 / 2, 9h), .action = "DOSE", .ml = 40});
  // Falls on the same day as the dose above, so the two are added: 40 + 3 x 1,000 = 3,040.
  Add({.at = UsageUtc(2025y / 3 / 2, 11h), .action = "PULSE_ON", .delta = 3});
  Add({.at = UsageUtc(2025y / 3 / 3, 9h), .action = "PULSE_ON", .delta = 3});
  const std::vector<DailyStat> days =
      usage_->GetDailyBreakdownByLabels(kUsagePumpA, UsageUtc(2025y / 2 / 1), clock_.Now());
  // Only days with use get an entry, in date order with the compact tier's day first, although the
  // range covers more than a month.
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].date, "2025-02-20");
  EXPECT_EQ(days[0].amount, 2010);
  EXPECT_EQ(days[1].date, "2025-03-02");
  EXPECT_EQ(days[1].amount, 3040);
  EXPECT_EQ(days[2].date, "2025-03-03");
  EXPECT_EQ(days[2].amount, 3000);
  auto batch = usage_->GetDailyBatchBreakdownByLabels(kUsagePumpA, UsageUtc(2025y / 2 / 1), clock_.Now());
  ASSERT_EQ(batch["pump-a"].size(), 3u);
  EXPECT_EQ(batch["pump-a"][1].amount, 3040);
}

TEST_F(ResourceHistoryTest, TheDetailTableShowsEveryCountedEventNewestFirst) {
  // One session has a window name and the other an explicit JSON null, which must not be shown as
  // a name.
  Exec(
      "INSERT INTO sessions (id, type, status, start_time, meta_json) VALUES "
      "('run-w', 'FLOW', 'COMPLETED', '2025-03-04 08:00:00', '{\"windowName\":\"Morning\"}'), "
      "('run-n', 'FLOW', 'COMPLETED', '2025-03-04 08:00:00', '{\"windowName\":null}')");
  const Time t = UsageUtc(2025y / 3 / 4, 8h);
  Add({.at = t, .action = "DOSE", .ml = 25, .session = "run-w"});
  // The ON and OFF rows form one entry of the table, dated at the ON: 10 - 9.5 litres over 60
  // seconds.
  Add({.at = t + 10min, .action = "ON", .endVal = 10, .session = "run-n"});
  Add({.at = t + 11min, .action = "OFF", .endVal = 9.5, .session = "run-n"});
  // No session row has the id "manual", so the name can't be found there and the fallback text is
  // expected, the same as for the null name.
  Add({.at = t + 20min, .action = "DOSE", .ml = 5, .session = "manual"});
  // No final row follows this preliminary one, and it is still left out. Six rows would otherwise
  // be five entries, but the dose, the ON/OFF pair and the manual dose leave three.
  Add({.at = t + 30min, .action = "DOSE", .ml = 5, .preliminary = true, .session = "manual"});
  auto rows = usage_->GetDetailTableByLabels(kUsagePumpA, t - 1h, clock_.Now());
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].window_name, "Manual / Flow");
  EXPECT_EQ((*rows)[0].amount, 5);
  EXPECT_EQ((*rows)[1].date, "2025-03-04 08:10:00");
  EXPECT_EQ((*rows)[1].window_name, "Manual / Flow");
  EXPECT_EQ((*rows)[1].amount, 500);  // half a litre
  EXPECT_NEAR((*rows)[1].duration, 60, 1e-3);
  EXPECT_EQ((*rows)[2].window_name, "Morning");
  EXPECT_EQ((*rows)[2].device_name, "Name dev-a");
}

TEST_F(ResourceHistoryTest, ADayRangeSelectsItsTracesWhateverTheSystemZone) {
  // The operating system two hours ahead of the grower's zone.
  Configure("UTC", "Europe/Sofia");
  const Time now = clock_.Now();
  // The amounts 1, 10 and 100 show which rows were selected. The first lies a second before the
  // range and the second a second inside it, so a start shifted by the two hours between the zones
  // would either let in the 1 or lose the 10.
  Add({.at = now - 24h - 1s, .action = "DOSE", .ml = 1});
  Add({.at = now - 24h + 1s, .action = "DOSE", .ml = 10});
  Add({.at = now - 1s, .action = "DOSE", .ml = 100});
  EXPECT_EQ(usage_->CalculateTotalUsageByLabels(kUsagePumpA, now - 24h, now).ML, 110);
}

TEST_F(ResourceHistoryTest, OneDayCarriesOneDateInBothTiers) {
  // The grower in Sofia, the operating system in UTC: 01:00 in Sofia is the evening before in UTC.
  Configure("Europe/Sofia", "UTC");
  SetRetention(10);
  const TimeZone sofia = UsageZone("Europe/Sofia");
  // Reads the day and hour as wall time in Sofia. In winter 01:00 there is 23:00 UTC of the day
  // before, so grouping by UTC days would give 2025-02-19 and 2025-03-03 below.
  auto at = [&](year_month_day d, hours h) { return sofia.FromLocal(LocalTime(local_days(d).time_since_epoch() + h)); };
  AddBucket(at(2025y / 2 / 20, 1h), "pump-a", 7, 0, 0);
  Add({.at = at(2025y / 3 / 4, 1h), .action = "DOSE", .ml = 3});
  const std::vector<DailyStat> days =
      usage_->GetDailyBreakdownByLabels(kUsagePumpA, UsageUtc(2025y / 2 / 1), clock_.Now());
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].date, "2025-02-20");
  EXPECT_EQ(days[1].date, "2025-03-04");
}

}  // namespace
}  // namespace vm::analytics
