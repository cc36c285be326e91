// Analysis periods on an injected "now", with the operating system's zone and the configured zone
// set apart.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "analytics/analysis_period.h"

namespace vm::analytics {
namespace {

using namespace std::chrono;

TimeZone PeriodZone(const std::string& name) {
  auto z = TimeZone::Load(name);
  EXPECT_TRUE(z.ok()) << name;
  return z.ok() ? *z : TimeZone::Utc();
}

// The instant of a wall-clock reading in `zone`.
Time PeriodAt(const TimeZone& zone, year_month_day d, hours h = hours(0), minutes m = minutes(0)) {
  return zone.FromLocal(LocalTime(local_days(d).time_since_epoch() + h + m));
}

class AnalysisPeriodTest : public ::testing::Test {
 protected:
  TimeZone local_ = PeriodZone("Europe/Sofia");
  TimeZone configured_ = PeriodZone("Asia/Kolkata");
};

TEST_F(AnalysisPeriodTest, UnreadableTextsGiveThirtyCalendarDays) {
  const Time now = PeriodAt(local_, 2025y / 3 / 31, 12h);
  // Thirty calendar days back on the local calendar: the same wall time, across the clock change.
  const Time thirty = PeriodAt(local_, 2025y / 3 / 1, 12h);
  for (const char* text : {"", "d", "0d", "-5d", "5D", "5x", "ALL", "custom:2025-3-1:2025-03-31",
                           "custom:2025-03-01:2025-03-31:x", "custom:", "99999999999999999999d", "5.5d"}) {
    const AnalysisPeriod p = ParsePeriod(text, now, local_, configured_);
    EXPECT_EQ(p.start, thirty) << text;
    EXPECT_EQ(p.end, now) << text;
    EXPECT_EQ(p.previousEnd, thirty) << text;
    EXPECT_EQ(p.previousStart, thirty - (now - thirty)) << text;
  }
}

TEST_F(AnalysisPeriodTest, RelativePeriodsStepBackOnTheLocalCalendar) {
  struct Case {
    const char* text;
    Time now;
    Time start;
  };
  const Time now = PeriodAt(local_, 2025y / 6 / 15, 9h, 30min);
  const Case cases[] = {
      {"+5d", now, PeriodAt(local_, 2025y / 6 / 10, 9h, 30min)},
      {"12h", now, now - 12h},
      {"2w", now, PeriodAt(local_, 2025y / 6 / 1, 9h, 30min)},
      {"1y", now, PeriodAt(local_, 2024y / 6 / 15, 9h, 30min)},
      // A day the target month lacks rolls over into the next month.
      {"1m", PeriodAt(local_, 2025y / 3 / 31, 10h), PeriodAt(local_, 2025y / 3 / 3, 10h)},
      {"1m", PeriodAt(local_, 2024y / 3 / 31, 10h), PeriodAt(local_, 2024y / 3 / 2, 10h)},
      {"13m", PeriodAt(local_, 2025y / 1 / 15, 10h), PeriodAt(local_, 2023y / 12 / 15, 10h)},
      {"1y", PeriodAt(local_, 2024y / 2 / 29, 10h), PeriodAt(local_, 2023y / 3 / 1, 10h)},
  };
  for (const auto& c : cases) {
    auto start = ParseRelativePeriod(c.text, c.now, local_);
    ASSERT_TRUE(start.has_value()) << c.text;
    EXPECT_EQ(*start, c.start) << c.text;
  }
  for (const char* text : {"", "5", "d", "0d", "-1d", "5D", "5s", "x5d", "5 d"})
    EXPECT_FALSE(ParseRelativePeriod(text, now, local_).has_value()) << text;
}

TEST_F(AnalysisPeriodTest, DaysOfAPeriod) {
  const Time now = PeriodAt(local_, 2025y / 6 / 15, 9h);
  EXPECT_EQ(CalculatePeriodDays(ParsePeriod("24h", now, local_, configured_).start, now), 1);
  EXPECT_EQ(CalculatePeriodDays(ParsePeriod("1d", now, local_, configured_).start, now), 1);
  EXPECT_EQ(CalculatePeriodDays(ParsePeriod("7d", now, local_, configured_).start, now), 7);
  // One calendar day across a clock change is 23 or 25 hours.
  const Time spring = PeriodAt(local_, 2025y / 3 / 30, 12h);
  EXPECT_NEAR(CalculatePeriodDays(ParsePeriod("1d", spring, local_, configured_).start, spring), 23.0 / 24, 1e-9);
  const Time autumn = PeriodAt(local_, 2025y / 10 / 26, 12h);
  EXPECT_NEAR(CalculatePeriodDays(ParsePeriod("1d", autumn, local_, configured_).start, autumn), 25.0 / 24, 1e-9);
  // "all" has no start and no previous range: one day, so averages equal totals.
  const AnalysisPeriod all = ParsePeriod("all", now, local_, configured_);
  EXPECT_TRUE(db::IsZeroTime(all.start));
  EXPECT_EQ(all.end, now);
  EXPECT_FALSE(all.HasPrevious());
  EXPECT_EQ(CalculatePeriodDays(all.start, all.end), 1);
  EXPECT_EQ(CalculatePeriodDays(now, now), 1);
  EXPECT_EQ(CalculatePeriodDays(now, now - 1h), 1);
}

TEST_F(AnalysisPeriodTest, CustomRangesAreWholeDaysOfTheConfiguredZone) {
  const Time now = PeriodAt(local_, 2025y / 6 / 15, 9h);
  const AnalysisPeriod p = ParsePeriod("custom:2025-03-01:2025-03-31", now, local_, configured_);
  EXPECT_EQ(p.start, PeriodAt(configured_, 2025y / 3 / 1));
  EXPECT_EQ(p.end, PeriodAt(configured_, 2025y / 4 / 1) - 1ns);
  EXPECT_EQ(CalculatePeriodDays(p.start, p.end), 31);
  EXPECT_EQ(p.previousEnd, PeriodAt(configured_, 2025y / 3 / 1));
  EXPECT_EQ(p.previousStart, p.start - (p.end - p.start));
  // An end before the start is taken as it is; its length reads as one day.
  const AnalysisPeriod back = ParsePeriod("custom:2025-03-31:2025-03-01", now, local_, configured_);
  EXPECT_LT(back.end, back.start);
  EXPECT_GT(back.previousStart, back.start);
  EXPECT_EQ(CalculatePeriodDays(back.start, back.end), 1);
  // February 30 is no date.
  EXPECT_EQ(ParsePeriod("custom:2025-02-30:2025-03-31", now, local_, configured_).end, now);
}

TEST_F(AnalysisPeriodTest, APeriodBeyondWhatTheClockHoldsStartsAtTheEarliestTime) {
  const Time now = PeriodAt(local_, 2025y / 6 / 15, 9h);
  for (const char* text : {"99999999999d", "99999999999h", "9999999w", "99999999m", "9999999y", "400y"}) {
    const AnalysisPeriod p = ParsePeriod(text, now, local_, configured_);
    EXPECT_EQ(p.start, EarliestPeriodTime()) << text;
    EXPECT_EQ(p.end, now) << text;
    EXPECT_FALSE(p.HasPrevious()) << text;
    EXPECT_GT(CalculatePeriodDays(p.start, p.end), 120000) << text;
  }
  // Still within reach: a previous range is there when it fits, absent when it would not.
  EXPECT_TRUE(ParsePeriod("100y", now, local_, configured_).HasPrevious());
  EXPECT_FALSE(ParsePeriod("200y", now, local_, configured_).HasPrevious());
}

TEST_F(AnalysisPeriodTest, TheTimeServiceGivesNowAndTheConfiguredZone) {
  ManualClock clock(PeriodAt(local_, 2025y / 6 / 15, 9h));
  TimeService time(nullptr, clock);
  ASSERT_TRUE(time.SetTimezone("Asia/Kolkata").ok());
  time.EnableSimulation(true, PeriodAt(local_, 2025y / 1 / 10, 8h));
  const AnalysisPeriod p = ParsePeriod("1d", time, local_);
  EXPECT_EQ(p.end, time.Now());
  EXPECT_EQ(p.start, PeriodAt(local_, 2025y / 1 / 9, 8h));
  EXPECT_EQ(ParsePeriod("custom:2025-03-01:2025-03-01", time, local_).start, PeriodAt(configured_, 2025y / 3 / 1));
  time.WaitForSaves();
}

}  // namespace
}  // namespace vm::analytics
