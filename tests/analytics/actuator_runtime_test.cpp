// Actuator runtime over both tiers, over a real SQLite file, on an injected clock.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "resource_history_fixture.h"

namespace vm::analytics {
namespace {

// Checks how actuator running time is added up from hot log rows and from compact buckets, and how
// the usage service and its HTTP route report it. Tests plant rows with Add and AddBucket at
// offsets from the injected clock, move the border between the tiers with SetRetention, then
// compare summaries, chart points or reply bodies. RuntimeSecondsOf looks a label up in a summary
// and returns -1 when it is missing, so an absent device is told apart from one with zero seconds.
double RuntimeSecondsOf(const RuntimeSummary& s, const std::string& label) {
  for (const auto& d : s.devices)
    if (d.analyticsLabel == label) return d.totalSeconds;
  return -1;
}

TEST_F(ResourceHistoryTest, AnOpenRunCountsUpToTheEarlierOfTheRangesEndAndNow) {
  const Time now = clock_.Now();
  Add({.at = now - 2h, .label = "open", .device = "d1", .action = "ON"});
  Add({.at = now - 240h, .label = "old", .device = "d2", .action = "ON"});
  // A row stamped in simulated future time counts nothing rather than less than nothing.
  Add({.at = now + 1h, .label = "future", .device = "d3", .action = "TURN_ON"});
  // The range runs two hours past now, so the future row lies inside it, and the open run must
  // stop at now: 2 h, or 7200 s, not 4 h.
  auto current = usage_->GetRuntimeSummary(now - 24h, now + 2h);
  ASSERT_TRUE(current.ok());
  EXPECT_NEAR(RuntimeSecondsOf(*current, "open"), 7200, 1e-2);
  EXPECT_EQ(RuntimeSecondsOf(*current, "future"), -1);
  // A range that ended 7 days ago: the ON of 10 days ago ran 3 days in it, not 10.
  auto past = usage_->GetRuntimeSummary(now - 480h, now - 168h);
  ASSERT_TRUE(past.ok());
  // The run began 240 h ago and the range ended 168 h ago, which leaves 72 h, or three days.
  EXPECT_NEAR(RuntimeSecondsOf(*past, "old"), 3 * 86400, 1e-2);
  // This run began after the range had ended, so the label is absent and not listed with zero.
  EXPECT_EQ(RuntimeSecondsOf(*past, "open"), -1);
  // The usage totals count an ON without a successor as nothing.
  EXPECT_EQ(usage_->CalculateTotalUsageByLabels({"open"}, now - 24h, now).Sec, 0);
}

TEST_F(ResourceHistoryTest, WhatCountsAsRunningAndEachLabelsShare) {
  // Ten days of retention put the February bucket in the compact tier, while the rows from five
  // hours ago stay hot.
  SetRetention(10);
  const Time t = clock_.Now() - 5h;
  Add({.at = t, .label = "a", .device = "da", .duration = 100});
  Add({.at = t, .label = "b", .device = "db", .duration = 100});
  Add({.at = t, .label = "c", .device = "dc", .action = "TURN_ON"});
  // The pair ON and OFF, 100 s apart, must weigh the same as the explicit durations of "a" and
  // "b".
  Add({.at = t + 100s, .label = "c", .device = "dc", .action = "OFF"});
  // A hot row of type "actuator" does not count; a compact one does.
  Add({.at = t, .label = "lower", .device = "dl", .deviceType = "actuator", .duration = 500});
  AddBucket(sys_days(2025y / 2 / 20) + 10h, "lower", 0, 50, 0, "actuator");
  auto hot = usage_->GetRuntimeSummary(t - 1h, clock_.Now());
  ASSERT_TRUE(hot.ok());
  // Three labels of 100 s each; the 500 s of "lower" would show here if its hot row counted.
  EXPECT_NEAR(hot->totalSeconds, 300, 1e-3);
  ASSERT_EQ(hot->devices.size(), 3u);
  // 100 of 300 is 33.33…, rounded to one decimal, so the shares need not add up to 100.
  for (const auto& d : hot->devices) EXPECT_DOUBLE_EQ(d.percent, 33.3) << d.analyticsLabel;
  auto all = usage_->GetRuntimeSummary(db::kZeroTime, clock_.Now());
  ASSERT_TRUE(all.ok());
  // Only the bucket's 50 s appear, even though the range now spans both tiers and includes the hot
  // row of 500 s.
  EXPECT_EQ(RuntimeSecondsOf(*all, "lower"), 50);
  // A range without a start counts as one day, so the daily average equals the total.
  for (const auto& d : all->devices) EXPECT_EQ(d.avgPerDay, d.totalSeconds) << d.analyticsLabel;
}

TEST_F(ResourceHistoryTest, ALabelInBothTiersKeepsTheCompactName) {
  SetRetention(10);
  AddBucket(sys_days(2025y / 2 / 20) + 10h, "x", 0, 50, 0, "ACTUATOR", "Bucket pump");
  Add({.at = sys_days(2025y / 3 / 1) + 10h, .label = "x", .device = "dx", .duration = 25});
  auto detail = usage_->GetRuntimeDetail("all");
  ASSERT_TRUE(detail.ok());
  // The two tiers are merged by label: one device with 50 + 25 = 75 s, not two entries.
  ASSERT_EQ(detail->summary.devices.size(), 1u);
  EXPECT_EQ(detail->summary.devices[0].deviceName, "Bucket pump");
  EXPECT_EQ(detail->summary.devices[0].totalSeconds, 75);
  EXPECT_EQ(detail->summary.devices[0].avgPerDay, 75);
  // "all" steps by days in both tiers.
  ASSERT_EQ(detail->chartData.size(), 2u);
  EXPECT_EQ(detail->chartData[0].date, "2025-02-20");
  EXPECT_EQ(detail->chartData[1].date, "2025-03-01");
}

TEST_F(ResourceHistoryTest, TheSeriesStepFollowsThePeriodsLength) {
  const Time now = clock_.Now();  // 14:07
  // 14:07 less 3 h 5 min is 11:02, a minute off the full hour, so hour steps and minute steps give
  // different dates below.
  Add({.at = now - 3h - 5min, .label = "a", .device = "da", .duration = 30});
  auto day = usage_->GetRuntimeDetail("24h");
  ASSERT_TRUE(day.ok());
  ASSERT_EQ(day->chartData.size(), 1u);
  // A period of 24 hours steps by the hour, so 11:02 is reported as 11:00.
  EXPECT_EQ(day->chartData[0].date, "2025-03-05 11:00:00");
  auto half = usage_->GetRuntimeDetail("12h");
  ASSERT_TRUE(half.ok());
  ASSERT_EQ(half->chartData.size(), 1u);
  // Twelve hours step by the minute, which keeps 11:02.
  EXPECT_EQ(half->chartData[0].date, "2025-03-05 11:02:00");
  auto month = usage_->GetRuntimeDetail("30d");
  ASSERT_TRUE(month.ok());
  ASSERT_EQ(month->chartData.size(), 1u);
  EXPECT_EQ(month->chartData[0].date, "2025-03-05");
  EXPECT_EQ(RuntimeDetailJson(*month)["chartData"][0]["totalSeconds"], 30);

  // Everything in the compact tier: its minute points fall on the buckets' starts.
  SetRetention(-1);
  // Two buckets half an hour apart, both inside the last twelve hours, must stay two separate
  // points.
  AddBucket(sys_days(2025y / 3 / 5) + 10h, "b", 0, 20, 0);
  AddBucket(sys_days(2025y / 3 / 5) + 10h + 30min, "b", 0, 40, 0);
  auto compact = usage_->GetRuntimeDetail("12h");
  ASSERT_TRUE(compact.ok());
  // Collecting into a set compares the distinct dates whatever their order; the filter on "b"
  // keeps the earlier row of "a" out.
  std::set<std::string> dates;
  for (const auto& p : compact->chartData)
    if (p.analyticsLabel == "b") dates.insert(p.date);
  EXPECT_EQ(dates, (std::set<std::string>{"2025-03-05 10:00:00", "2025-03-05 10:30:00"}));
}

TEST_F(ResourceHistoryTest, TheRuntimeRouteDefaultsToThirtyDays) {
  // One row is 20 days old and the other 40, so a default of thirty days must count the first and
  // leave out the second.
  Add({.at = clock_.Now() - 20 * 24h, .label = "a", .device = "da", .duration = 30});
  Add({.at = clock_.Now() - 40 * 24h, .label = "b", .device = "db", .duration = 30});
  const ResourceReply plain = Call("GET", "/runtime/detail");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, Call("GET", "/runtime/detail?period=30d").body);
  // 30 s is the newer row alone; both rows together would give 60.
  EXPECT_EQ(plain.body["data"]["summary"]["totalSeconds"], 30);
  // The longer period takes in the second row as well, which shows that the route does read the
  // parameter and that the equality above means something.
  EXPECT_NE(plain.body, Call("GET", "/runtime/detail?period=60d").body);
}

}  // namespace
}  // namespace vm::analytics
