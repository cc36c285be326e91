// The resource dashboard's cards and the detail of one profile: totals in display units, trends,
// sparklines, peaks, and the null lists the resource pages expect.
#include <gtest/gtest.h>

#include <chrono>

#include "analytics/resource_api.h"
#include "resource_stock_fixture.h"

namespace vm::analytics {
namespace {

using namespace std::chrono;

// Midnight UTC of 1 March 2025. The tests add hours and days to it, so a dose at kMar1 + hours(10)
// is expected back under the date 2025-03-01, and one at kMar1 - days(1) under 2025-02-28.
const Time kMar1 = Time{sys_days{year{2025} / 3 / 1}};

// JSON as a client reads it back: members in name order.
json::Value ReadBack(const json::Value& v) { return json::Parse(json::Dump(v)); }

// Returns a reference into the dashboard passed in, so that value has to outlive the use of the
// card: callers keep the JSON in a variable, read the card within the same expression, or copy it.
// The first card with the id wins.
const json::Value& CardOf(const json::Value& dashboard, const std::string& id) {
  for (const auto& card : dashboard["profiles"])
    if (card["profileId"] == id) return card;
  // Static, because a reference to a local would dangle after the return. ADD_FAILURE marks the
  // test as failed but lets it run on, so the caller still needs a value to read.
  static const json::Value none;
  ADD_FAILURE() << "no card " << id;
  return none;
}

// The stock figures are keyed by stock id next to the cards, not inside them, so a stock that no
// profile draws on is still reported: 300 refilled, nothing used, 300 remaining.
TEST_F(StockTest, WithoutActiveProfilesTheCardsAreNullAndTheRestFilled) {
  const std::string tank = Stock();
  Refill(tank, 300, "2025-03-01", Now() - days(4));
  auto d = usage_->GetDashboardData("30d");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const json::Value v = d->ToJson();
  EXPECT_TRUE(v["profiles"].is_null());
  EXPECT_EQ(v["stockInfos"][tank]["remaining"], 300.0);
  EXPECT_EQ(ReadBack(v["runtime"]), json::Parse(R"({"totalSeconds":0,"devices":[]})"));
}

// The order of the two drops matters. With the stock table gone and the profiles still readable,
// the answer stays 200 with an empty stockInfos object; once the profiles are gone too, it is 500
// with the database's own text in details.
TEST_F(StockTest, DashboardFailsOnlyWhenTheProfilesCannotBeRead) {
  Exec("DROP TABLE resource_stock_profiles");
  ResourceReply r = Call("GET", "/dashboard");
  EXPECT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body["data"]["stockInfos"], json::Value::object());

  Exec("DROP TABLE resource_profiles");
  r = Call("GET", "/dashboard");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "Failed to fetch dashboard data");
  EXPECT_NE(r.body["details"].get<std::string>().find("no such table"), std::string::npos) << json::Dump(r.body);
}

// Doses are written in ml and shown in the profile's unit. For the first profile, 100 + 50 on 1
// March and 2350 on 2 March make 2500 ml, so the card shows 2.5 L and the sparkline 0.15 and 2.35.
TEST_F(StockTest, CardsShowTheDisplayUnitAndADailySparkline) {
  const std::string tank = Stock("L");
  const std::string litres = Profile("L", R"(["pump-a", "pump-b"])", tank, "Nutrient");
  const std::string drops = Profile("drops", R"(["pump-c"])", std::nullopt, "Acid");
  const std::string quiet = Profile("L", R"(["pump-q"])", std::nullopt, "Quiet");
  const std::string bare = Profile("L", "[]", tank, "Bare");
  const std::string mixed = Profile("L", R"(["pump-m", "flow-m"])", std::nullopt, "Mixed");
  Dose(kMar1 + hours(10), 100, "pump-a");
  Dose(kMar1 + hours(11), 50, "pump-b");
  Dose(kMar1 + days(1) + hours(9), 2350, "pump-a");
  Dose(kMar1 + hours(9), 7, "pump-c");
  Dose(kMar1 + hours(9), 500, "pump-m");
  Flow(kMar1 + hours(10), 2, "flow-m");

  auto d = usage_->GetDashboardData("30d");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const json::Value v = d->ToJson();
  ASSERT_EQ(v["profiles"].size(), 5u);
  EXPECT_EQ(v["profiles"][0]["profileId"], litres);  // in sort order

  const json::Value& l = CardOf(v, litres);
  EXPECT_EQ(l["unit"], "L");
  EXPECT_DOUBLE_EQ(l["totalValue"].get<double>(), 2.5);
  // The average divides by the 30 days of the period, not by the two days that have doses.
  EXPECT_DOUBLE_EQ(l["avgPerDay"].get<double>(), 2.5 / 30);
  ASSERT_EQ(l["sparkline"].size(), 2u);
  EXPECT_DOUBLE_EQ(l["sparkline"][0]["val"].get<double>(), 0.15);  // both labels' doses of one date
  EXPECT_EQ(l["sparkline"][0]["time"], "2025-03-01");
  EXPECT_DOUBLE_EQ(l["sparkline"][1]["val"].get<double>(), 2.35);
  EXPECT_EQ(l["stockSourceId"], tank);
  // The card names its stock by id but carries no figures; a client looks the id up in stockInfos.
  EXPECT_TRUE(l["stock"].is_null());

  // A unit outside the catalog shows the raw amounts under itself.
  const json::Value& a = CardOf(v, drops);
  EXPECT_EQ(a["unit"], "drops");
  EXPECT_EQ(a["totalValue"], 7.0);
  // An unlinked profile leaves the member out instead of sending null.
  EXPECT_FALSE(a.contains("stockSourceId"));

  // Labels without daily amounts: a null sparkline. No labels: only the profile's own fields.
  EXPECT_TRUE(CardOf(v, quiet)["sparkline"].is_null());
  // The whole object is compared, so an extra member would fail. This profile is linked to the
  // tank, yet its card has no stockSourceId, because a profile without labels gets no more than
  // these fields.
  EXPECT_EQ(ReadBack(CardOf(v, bare)),
            json::Parse(R"({"profileId":")" + bare +
                        R"(","name":"Bare","icon":"drop","unit":"L","totalValue":0.0,)"
                        R"("avgPerDay":0.0,"trendPercent":0.0,"sparkline":null,"stock":null})"));

  // 500 ml dosed and 2 litres captured are 2.5 litres.
  EXPECT_DOUBLE_EQ(CardOf(v, mixed)["totalValue"].get<double>(), 2.5);
}

// For "7d" a dose ten days back falls in the previous period and one three days back in the
// current one. The trend is the change relative to the previous amount, rounded to two decimals:
// (150 - 200) / 200 gives -25, (4 - 3) / 3 gives 33.33. A rise from zero has no such ratio and is
// shown as 100, and zero to zero as 0.
TEST_F(StockTest, TrendsAgainstThePreviousPeriod) {
  struct Case {
    const char* label;
    double previous, current, trend;
  } cases[] = {{"from-zero", 0, 5, 100}, {"still", 0, 0, 0}, {"less", 200, 150, -25}, {"third", 3, 4, 33.33}};
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    // Each case has a label of its own, so its doses reach one profile alone.
    ids[c.label] = Profile("drops", std::string(R"([")") + c.label + R"("])");
    if (c.previous > 0) Dose(Now() - days(10), c.previous, c.label);
    if (c.current > 0) Dose(Now() - days(3), c.current, c.label);
  }
  auto week = usage_->GetDashboardData("7d");
  ASSERT_TRUE(week.ok());
  auto all = usage_->GetDashboardData("all");
  ASSERT_TRUE(all.ok());
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(CardOf(week->ToJson(), ids[c.label])["trendPercent"].get<double>(), c.trend) << c.label;
    // From the beginning there is nothing to compare with, and it is one day long.
    const json::Value card = CardOf(all->ToJson(), ids[c.label]);
    EXPECT_EQ(card["trendPercent"], 0.0) << c.label;
    EXPECT_EQ(card["avgPerDay"], card["totalValue"]) << c.label;
    EXPECT_DOUBLE_EQ(card["totalValue"].get<double>(), c.previous + c.current) << c.label;
  }
}

// Guards against a query for each profile: 3 and 12 profiles must cause the same number of reads
// of each history tier.
TEST_F(StockTest, DashboardStatementsDoNotGrowWithTheProfiles) {
  auto statementsFor = [&](int profiles) {
    Exec("DELETE FROM resource_profiles");
    // The labels repeat after three, so both runs ask for the same pump-0 to pump-2 and differ in
    // the number of profiles alone.
    for (int i = 0; i < profiles; ++i) Profile("L", R"(["pump-)" + std::to_string(i % 3) + R"("])");
    db::StatementCounter::Reset();
    EXPECT_TRUE(usage_->GetDashboardData("30d").ok());
    return std::make_pair(TierReads("execution_traces"), TierReads("sensor_readings_compact"));
  };
  Dose(Now() - days(2), 100, "pump-0");
  const auto few = statementsFor(3);
  EXPECT_EQ(statementsFor(12), few);
}

TEST_F(StockTest, ProfileDetailTotalsPeakStockAndTable) {
  const std::string tank = Stock("L");
  Refill(tank, 5000, "2025-02-20", Now() - days(13));
  const std::string drops = Profile("drops", R"(["pump-a"])", tank);
  Dose(kMar1 - days(2) + hours(8), 3);
  Dose(kMar1 - days(1) + hours(8), 5);
  Dose(kMar1 + hours(8), 5);

  auto d = usage_->GetProfileDetail(drops, "30d");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->unit, "drops");
  EXPECT_DOUBLE_EQ(d->summary.total, 13);
  EXPECT_EQ(d->summary.peakDay, "2025-02-28");  // the first of the two fives
  EXPECT_EQ(d->summary.peakValue, 5);
  ASSERT_EQ(d->chartData.size(), 3u);
  ASSERT_EQ(d->breakdown.size(), 3u);
  // The table runs newest first: the last dose, on 1 March, heads it.
  EXPECT_EQ(d->breakdown[0].date, "2025-03-01 08:00:00");
  ASSERT_TRUE(d->summary.stock.has_value());
  // 5000 refilled less the 13 dosed. Neither number is converted, although the stock's unit is L.
  EXPECT_DOUBLE_EQ(d->summary.stock->remaining, 4987);

  // A profile in litres shows every amount converted.
  const std::string litres = Profile("L", R"(["pump-l"])");
  Dose(kMar1 + hours(9), 2500, "pump-l");
  d = usage_->GetProfileDetail(litres, "30d");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(ReadBack(d->ToJson()["chartData"]), json::Parse(R"([{"date":"2025-03-01","amount":2.5}])"));
  EXPECT_DOUBLE_EQ(d->breakdown.at(0).amount, 2.5);
  EXPECT_TRUE(d->ToJson()["summary"]["stock"].is_null());
}

TEST_F(StockTest, ProfileDetailFailuresAndEmptyAnswers) {
  auto missing = usage_->GetProfileDetail("no-such-profile", "30d");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "record not found");
  const ResourceReply r = Call("GET", "/profiles/no-such-profile/detail");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json::Parse(R"({"success":false,"error":"Failed to fetch profile detail data",)"
                                R"("details":"record not found"})"));

  // Without labels, the empty answer, with null lists; inactive profiles are shown too.
  const std::string bare = Profile("L", "not a list");
  // Deactivated after creation, since creating a profile makes it active whatever was asked for.
  ASSERT_TRUE(profiles_->UpdateProfile(bare, {{"isActive", false}}).ok());
  const ResourceReply empty = Call("GET", "/profiles/" + bare + "/detail?period=7d");
  ASSERT_EQ(empty.status, 200);
  // The unit is empty here although the profile is in L: without labels the answer is a default
  // one, not built from the profile.
  EXPECT_EQ(empty.body["data"], json::Parse(R"({"unit":"","summary":{"total":0.0,"avgPerDay":0.0,"peakDay":"",)"
                                            R"("peakValue":0.0,"stock":null},"chartData":null,"breakdown":null})"));

  // The router never matches an empty id; the handler itself refuses it.
  const AnalyticsHandler handler({*db_, time_, *profiles_, Units(), &clock_, TimeZone::Utc()});
  // Called directly with a request that carries no path parameter, which is how the handler comes
  // to see an empty id.
  http::Request req;
  req.method = "GET";
  const http::Response refused = handler.GetProfileDetail(req);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::Parse(refused.body), json::Parse(R"({"success":false,"error":"Profile ID is required"})"));
}

}  // namespace
}  // namespace vm::analytics
