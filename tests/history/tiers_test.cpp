#include "history/tiers.h"

#include <gtest/gtest.h>

#include "trace_fixture.h"

namespace vm::history {
namespace {

TEST(SettingIntTest, OnlyASignAndDecimalDigitsRead) {
  const struct {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"180", 180},
      {"+90", 90},
      {"0090", 90},
      {"-3", -3},
      {"0", 0},
      {"180 ", {}},
      {" 180", {}},
      {"1e2", {}},
      {"30.5", {}},
      {"", {}},
      {"+", {}},
      {"--1", {}},
      {"0x10", {}},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSettingInt(c.text), c.value) << '"' << c.text << '"';
}

class TiersTest : public TraceRowsTest {
 protected:
  // The operating system's zone of these tests: Berlin, which changes its clocks.
  TimeZone os_ = Zone("Europe/Berlin");
  ManualClock osClock_{os_.FromLocal(Wall(2026y / March / 30d, 15h))};
  HistoryTiers Tiers() { return HistoryTiers(*db_, osClock_, os_); }
};

TEST_F(TiersTest, TheRetentionSettingAsTheCutoffReadsIt) {
  const struct {
    const char* value;
    year_month_day midnight;  // of the cutoff, Berlin time
  } cases[] = {
      {"180", 2025y / October / 1d},  {"180 ", 2025y / October / 1d},  {"1e2", 2025y / October / 1d},
      {"30.5", 2025y / October / 1d}, {"+90", 2025y / December / 30d}, {"0090", 2025y / December / 30d},
      {"1", 2026y / March / 29d},     {"0", 2026y / March / 30d},      {"-2", 2026y / April / 1d},
  };
  for (const auto& c : cases) {
    SetSetting(db::kHotRetentionKey, c.value);
    EXPECT_EQ(Tiers().HotCutoff(), os_.FromLocal(Wall(c.midnight))) << c.value;
  }
  // Without the row: the default.
  Exec("DELETE FROM system_settings WHERE key = 'analytics.hot_retention_days'");
  EXPECT_EQ(Tiers().HotCutoff(), os_.FromLocal(Wall(2025y / October / 1d)));
}

TEST_F(TiersTest, TheCutoffIsALocalMidnightAcrossClockChanges) {
  // 29 March 2026 has 23 hours in Berlin: the midnight before it is at +01:00, the one after at
  // +02:00; calendar days, not 24-hour steps.
  SetSetting(db::kHotRetentionKey, "1");
  EXPECT_EQ(db::FormatDbTimeAt(Tiers().HotCutoff(), hours(1)), "2026-03-29 00:00:00+01:00");
  SetSetting(db::kHotRetentionKey, "0");
  EXPECT_EQ(db::FormatDbTimeAt(Tiers().HotCutoff(), hours(2)), "2026-03-30 00:00:00+02:00");
  // A minute before midnight it is still the day before.
  osClock_.Set(os_.FromLocal(Wall(2026y / March / 29d, 23h + 59min)));
  EXPECT_EQ(Tiers().HotCutoff(), os_.FromLocal(Wall(2026y / March / 29d)));
  osClock_.Advance(minutes(1));
  EXPECT_EQ(Tiers().HotCutoff(), os_.FromLocal(Wall(2026y / March / 30d)));
}

TEST_F(TiersTest, ARangeSplitsAtTheCutoff) {
  SetSetting(db::kHotRetentionKey, "0");
  const Time c = Tiers().HotCutoff();
  const Time before = c - hours(5), after = c + hours(5);

  // Ending exactly at the cutoff: wholly compact. Starting at it: wholly hot.
  TimeSplit s = Tiers().SplitTimeRange(before, c);
  EXPECT_TRUE(s.HasCompact());
  EXPECT_FALSE(s.HasHot());
  EXPECT_EQ(s.compactStart, before);
  EXPECT_EQ(s.compactEnd, c);
  EXPECT_TRUE(db::IsZeroTime(s.hotStart) && db::IsZeroTime(s.hotEnd));
  s = Tiers().SplitTimeRange(c, after);
  EXPECT_FALSE(s.HasCompact());
  EXPECT_TRUE(db::IsZeroTime(s.compactStart) && db::IsZeroTime(s.compactEnd));
  EXPECT_EQ(s.hotStart, c);
  EXPECT_EQ(s.hotEnd, after);
  // Across it: both, meeting at the cutoff.
  s = Tiers().SplitTimeRange(before, after);
  EXPECT_EQ(s.compactStart, before);
  EXPECT_EQ(s.compactEnd, c);
  EXPECT_EQ(s.hotStart, c);
  EXPECT_EQ(s.hotEnd, after);
  // From the beginning of the history: a compact part without a start.
  s = Tiers().SplitTimeRange(db::kZeroTime, after);
  EXPECT_TRUE(s.HasCompact());
  EXPECT_TRUE(db::IsZeroTime(s.compactStart));
  EXPECT_EQ(s.compactEnd, c);
  EXPECT_EQ(s.hotStart, c);

  // A changed retention applies at the next split, without a restart.
  SetSetting(db::kHotRetentionKey, "-3");
  s = Tiers().SplitTimeRange(before, after);
  EXPECT_TRUE(s.HasCompact());
  EXPECT_FALSE(s.HasHot());
  EXPECT_EQ(s.compactEnd, after);
}

}  // namespace
}  // namespace vm::history
