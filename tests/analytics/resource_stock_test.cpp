// The stock of a store: refills, use, remaining amount, days left and costs, and the first
// activity of the labels that shortens the window of the rate.
#include <gtest/gtest.h>

#include <chrono>

#include "analytics/resource_display.h"
#include "resource_stock_fixture.h"

namespace vm::analytics {
namespace {

using namespace std::chrono;

// Now is 2025-03-05 14:07 UTC.
TEST_F(StockTest, RemainingAndDaysLeftAtTheRateOfThePeriod) {
  const std::string tank = Stock();
  Profile("ml", R"(["pump-a"])", tank);
  Seen(Now() - days(90));
  Refill(tank, 10000, "2025-02-10", Now() - days(23));
  Refill(tank, 5000, "2025-02-20", Now() - days(13));
  for (int d : {20, 10, 2}) Dose(Now() - days(d), 2000);

  const AnalysisPeriod p = Period("30d");
  const StockInfo info = usage_->CalculateStockInfo(tank, p.start, p.end);
  EXPECT_EQ(info.baseUnit, "ml");
  EXPECT_DOUBLE_EQ(info.totalRefilled, 15000);
  EXPECT_DOUBLE_EQ(info.totalConsumed, 6000);
  EXPECT_DOUBLE_EQ(info.remaining, 9000);
  EXPECT_DOUBLE_EQ(info.daysLeft, 45);  // 9,000 at 200 a day

  // The dashboard hands in what it has read already and gets the same figures.
  auto dashboard = usage_->GetDashboardData("30d");
  ASSERT_TRUE(dashboard.ok()) << dashboard.error().Message();
  EXPECT_EQ(dashboard->stockInfos.at(tank).ToJson(), info.ToJson());
}

TEST_F(StockTest, RateWindowFollowsThePeriodAndTheFirstActivity) {
  // A period under a day takes its rate over the week before its end: 1,400 in 7 days.
  const std::string week = Stock();
  Profile("ml", R"(["pump-w"])", week);
  Seen(Now() - days(90), "pump-w");
  Dose(Now() - days(5), 1400, "pump-w");
  Refill(week, 2000, "2025-02-01", Now() - days(40));
  const AnalysisPeriod halfDay = Period("12h");
  const StockInfo w = usage_->CalculateStockInfo(week, halfDay.start, halfDay.end);
  EXPECT_DOUBLE_EQ(w.remaining, 600);
  EXPECT_DOUBLE_EQ(w.daysLeft, 3);

  // Labels first active 2 hours before the end count 0.1 days, not 0.083: 50 a tenth of a day.
  const std::string fresh = Stock();
  Profile("ml", R"(["pump-f"])", fresh);
  Dose(Now() - hours(2), 50, "pump-f");
  Refill(fresh, 1000, "2025-03-05", Now() - hours(3));
  const AnalysisPeriod month = Period("30d");
  const StockInfo f = usage_->CalculateStockInfo(fresh, month.start, month.end);
  EXPECT_DOUBLE_EQ(f.remaining, 950);
  EXPECT_DOUBLE_EQ(f.daysLeft, 1.9);  // 950 / 500
}

TEST_F(StockTest, LatestCheckpointUpToTheEndAndRefillsEnteredAfterIt) {
  const AnalysisPeriod p = Period("30d");
  // Exactly at the end counts; of two equal times the later created; one after the end does not.
  const std::string tank = Stock();
  Refill(tank, 5000, "2025-02-10", Now() - days(23));
  Checkpoint(tank, Now() - days(1), 9999, Now());
  Checkpoint(tank, Now(), 500, Now() - minutes(2));
  Checkpoint(tank, Now(), 700, Now() - minutes(1));
  Checkpoint(tank, Now() + minutes(5), 1, Now());
  StockInfo info = usage_->CalculateStockInfo(tank, p.start, p.end);
  EXPECT_DOUBLE_EQ(info.remaining, 700);
  EXPECT_DOUBLE_EQ(info.totalConsumed, 0);
  EXPECT_DOUBLE_EQ(info.daysLeft, 0);

  // Level 1,000 measured yesterday at noon; a refill entered before it but dated today is not a
  // later refill, one entered after it is; only the use since the measurement is taken off.
  const std::string measured = Stock();
  Profile("ml", R"(["pump-m"])", measured);
  const Time noon = Time{sys_days{year{2025} / 3 / 4}} + hours(12);
  Checkpoint(measured, noon, 1000, noon);
  Refill(measured, 400, "2025-03-05", noon - hours(2));
  Refill(measured, 300, "2025-03-04", noon + hours(1));
  Dose(noon - hours(4), 50, "pump-m");
  Dose(noon + hours(21), 100, "pump-m");
  info = usage_->CalculateStockInfo(measured, p.start, p.end);
  EXPECT_DOUBLE_EQ(info.totalRefilled, 700);
  EXPECT_DOUBLE_EQ(info.totalConsumed, 150);
  EXPECT_DOUBLE_EQ(info.remaining, 1200);  // 1,000 + 300 - 100
}

TEST_F(StockTest, RefillsAndCostsUpToTheEndDate) {
  const std::string tank = Stock();
  Profile("ml", R"(["pump-a"])", tank);
  Seen(Now() - days(90));
  Refill(tank, 1000, "2025-03-01", Now() - days(4), 20.0, "");
  Refill(tank, 1000, "2025-03-02", Now() - days(3), 30.0, "EUR");
  Refill(tank, 100, "2025-03-03", Now() - days(2));
  Refill(tank, 500, "2025-03-06", Now() - hours(1), 99.0, "EUR");  // dated after the end
  Dose(Now() - days(1), 525);

  const AnalysisPeriod p = Period("30d");
  const StockInfo info = usage_->CalculateStockInfo(tank, p.start, p.end);
  EXPECT_DOUBLE_EQ(info.totalRefilled, 2100);
  EXPECT_EQ(info.totalCost, (std::map<std::string, double>{{"$", 20}, {"EUR", 30}}));
  ASSERT_EQ(info.consumedCost.size(), 2u);
  EXPECT_DOUBLE_EQ(info.consumedCost.at("$"), 5);  // 20 / 2,100 x 525
  EXPECT_DOUBLE_EQ(info.consumedCost.at("EUR"), 7.5);
  EXPECT_EQ(info.ToJson()["totalCost"], json::Parse(R"({"$":20.0,"EUR":30.0})"));
}

TEST_F(StockTest, UseBeyondTheStockAndStoresNothingDrawsFrom) {
  const AnalysisPeriod p = Period("30d");
  const std::string tank = Stock();
  Profile("ml", R"(["pump-a"])", tank);
  Seen(Now() - days(90));
  Refill(tank, 100, "2025-02-10", Now() - days(23));
  Dose(Now() - days(3), 300);
  StockInfo info = usage_->CalculateStockInfo(tank, p.start, p.end);
  EXPECT_DOUBLE_EQ(info.remaining, -200);
  EXPECT_DOUBLE_EQ(info.daysLeft, -20);  // at 10 a day

  // Only an inactive profile draws from this one: nothing is used.
  const std::string idle = Stock();
  const std::string off = Profile("ml", R"(["pump-a"])", idle);
  ASSERT_TRUE(profiles_->UpdateProfile(off, {{"isActive", false}}).ok());
  Refill(idle, 800, "2025-02-10", Now() - days(23));
  info = usage_->CalculateStockInfo(idle, p.start, p.end);
  EXPECT_DOUBLE_EQ(info.totalConsumed, 0);
  EXPECT_DOUBLE_EQ(info.remaining, 800);
  EXPECT_DOUBLE_EQ(info.daysLeft, 0);
  EXPECT_EQ(info.ToJson()["consumedCost"], json::Value::object());
}

TEST_F(StockTest, BaseUnitAndCapturedFlowInMillilitres) {
  const AnalysisPeriod p = Period("30d");
  EXPECT_EQ(usage_->CalculateStockInfo(Stock("L"), p.start, p.end).baseUnit, "ml");
  EXPECT_EQ(usage_->CalculateStockInfo(Stock("bogus"), p.start, p.end).baseUnit, "ml");
  EXPECT_EQ(usage_->CalculateStockInfo("no-such-stock", p.start, p.end).baseUnit, "ml");

  // Litres captured by flow and millilitres dosed are one amount in millilitres.
  const std::string tank = Stock("L");
  Profile("L", R"(["pump-a", "flow-a"])", tank);
  Seen(Now() - days(90));
  Flow(Now() - days(2), 2, "flow-a");
  Dose(Now() - days(1), 500);
  const StockInfo info = usage_->CalculateStockInfo(tank, p.start, p.end);
  EXPECT_DOUBLE_EQ(info.totalConsumed, 2500);
  EXPECT_DOUBLE_EQ(info.remaining, -2500);
}

TEST_F(StockTest, FirstActivityTextsInTheConfiguredZone) {
  const TimeZone sofia = UsageZone("Europe/Sofia");  // +02:00 in winter
  const Time noonUtc = Time{sys_days{year{2025} / 1 / 15}} + hours(12);
  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2025-01-15 12:00:00.25+00:00", noonUtc + milliseconds(250)},
      {"  2025-01-15 14:00:00.123456789 ", noonUtc + nanoseconds(123456789)},
      {"2025-01-15 14:00:00", noonUtc},
      {"2025-01-15T12:00:00Z", noonUtc},
      {"2025-01-15T13:30:00.5+01:30", noonUtc + milliseconds(500)},
      {"2025-01-15T14:00:00", noonUtc},
      {"2025-01-15", noonUtc - hours(14)},
      {"2025-01-15 12:00:00Z", std::nullopt},
      {"2025-01-15 12:00:00.1234567891+00:00", std::nullopt},
      {"2025-02-30", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseActivityTime(c.text, sofia), c.want) << c.text;
}

TEST_F(StockTest, FirstActiveTimesOverBothTiers) {
  AddBucket(Time{sys_days{year{2024} / 6 / 1}}, "pump-a", 0, 0, 0);
  Seen(Now() - days(4), "pump-a");
  Seen(Now() - days(3), "pump-b");
  ActuatorEvent started;
  started.at = Now() - days(9);
  started.label = "pump-b";
  started.eventType = "BLOCK_START";
  Add(started);

  db::StatementCounter::Reset();
  const auto first = usage_->BatchGetFirstActiveTimes({"pump-a", "pump-b", "pump-c"});
  EXPECT_EQ(TierReads("sensor_readings_compact"), 1);
  EXPECT_EQ(TierReads("execution_traces"), 1);
  EXPECT_EQ(first,
            (std::map<std::string, Time>{{"pump-a", Time{sys_days{year{2024} / 6 / 1}}}, {"pump-b", Now() - days(3)}}));
  EXPECT_EQ(usage_->GetFirstActiveTime({"pump-b", "pump-c"}), Now() - days(3));
  EXPECT_EQ(usage_->GetFirstActiveTime({"pump-a", "pump-b"}), Time{sys_days{year{2024} / 6 / 1}});
  EXPECT_EQ(usage_->GetFirstActiveTime({"pump-c"}), std::nullopt);

  db::StatementCounter::Reset();
  EXPECT_TRUE(usage_->BatchGetFirstActiveTimes({}).empty());
  EXPECT_EQ(usage_->GetFirstActiveTime({}), std::nullopt);
  EXPECT_EQ(db::StatementCounter::Statements().size(), 0u);
}

}  // namespace
}  // namespace vm::analytics
