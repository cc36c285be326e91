// The stock ledger: movements through the API, the figures they give, and the statistics window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/time_text.h"
#include "nutrient/nutrient_fixture.h"
#include "nutrient/stock_ledger.h"

namespace vm::nutrient {
namespace {

// Posts stock movements of one raw material through the HTTP routes and checks the stock, money
// and price figures computed from them, then the start of the statistics window. SetUp runs the
// base fixture first, because creating "salt" needs its database and routes, and the movements
// here need "salt" to exist. Move writes a row through the API and steps the shared clock; Salt
// reads the resulting figures back from the material list. Tests alternate the two, so each read
// shows what the rows present at that moment add up to.
class LedgerTest : public NutrientApiTest {
 protected:
  void SetUp() override {
    NutrientApiTest::SetUp();
    Create("/raw-materials", R"({"id":"salt","name":"Salt"})");
  }

  // Adds a movement of "salt" dated `day` days after 1 March 2025 (noon UTC); answers its id.
  std::string Move(const std::string& type, double qty, int day, double price = 0) {
    json::Value body = json::Value::object();
    body["fertilizerId"] = "salt";
    body["type"] = type;
    body["normalizedQty"] = qty;
    // A zero price is left out of the body, so such a movement is posted as one without money.
    if (price != 0) body["totalPrice"] = price;
    // Day 0 gives 2025-03-01 and day 9 gives 2025-03-10; the padding keeps the day at two digits.
    // The offset must stay within 0 to 30 to name a day of March.
    body["date"] = "2025-03-" + std::string(day + 1 < 10 ? "0" : "") + std::to_string(day + 1) + "T12:00:00Z";
    clock_.Advance(std::chrono::seconds(1));  // every insert later than the one before
    return Create("/inventory/transactions", json::Dump(body))["id"].get<std::string>();
  }

  // Goes through the list rather than the single read, so it also covers the path that computes
  // figures for many materials. A missing row is recorded as a failure without stopping the test.
  json::Value Salt() {
    for (const json::Value& f : Get("/raw-materials"))
      if (f["id"] == "salt") return f;
    ADD_FAILURE() << "no salt in the list";
    return nullptr;
  }
};

// Follows the price through two movements that bring in stock: 25 for 1000 gives 25 per 1000
// units, then 35 for 1500 gives 23.333.
TEST_F(LedgerTest, PurchasesAndProductionsMakeThePrice) {
  // The body offers its own id and unitPrice to show that neither is taken over for a purchase.
  NutrientReply bought = Call("POST", "/inventory/transactions",
                              R"({"fertilizerId":"salt","type":"PURCHASE","normalizedQty":1000,"totalPrice":25,
                                  "unitPrice":9,"id":"mine","quantity":1,"unit":"kg"})");
  ASSERT_EQ(bought.status, 201) << bought.raw;
  const json::Value t = bought.OrderedData();
  EXPECT_NE(t["id"], "mine");  // always the server's
  // 25 / 1000, not the 9 that was sent.
  EXPECT_EQ(t["unitPrice"], 0.025);
  EXPECT_EQ(t["date"], db::FormatJsonTime(clock_.Now()));  // no date: now
  // The key order can be checked because OrderedData parses the raw text again; the reply's parsed
  // body has its keys sorted.
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "fertilizerId", "type", "quantity", "unit", "normalizedQty",
                                            "totalPrice", "unitPrice", "note", "date", "created_at"}));

  json::Value salt = Salt();
  EXPECT_EQ(salt["currentStock"], 1000);
  EXPECT_EQ(salt["totalSpent"], 25);
  EXPECT_EQ(salt["totalPurchased"], 1000);
  EXPECT_EQ(salt["pricePerKg"], 25);

  // A production counts like a purchase in all three totals: stock and purchased rise by 500,
  // spent by 10.
  json::Value made = Create("/inventory/transactions",
                            R"({"fertilizerId":"salt","type":"PRODUCTION","normalizedQty":500,"totalPrice":10})");
  EXPECT_FALSE(made.contains("unitPrice"));  // stays as sent: 0, left out
  EXPECT_FALSE(made.contains("batchId"));
  // The single read must agree with the list that Salt uses.
  salt = Get("/raw-materials/salt");
  EXPECT_EQ(salt["currentStock"], 1500);
  EXPECT_EQ(salt["totalSpent"], 35);
  EXPECT_EQ(salt["totalPurchased"], 1500);
  EXPECT_NEAR(salt["pricePerKg"].get<double>(), 23.333, 0.001);

  // An update answers the computed figures, whatever the body says of them, and stores none.
  NutrientReply upd = Call("PUT", "/raw-materials/salt", R"({"currentStock":1,"pricePerKg":2,"brand":"B"})");
  ASSERT_EQ(upd.status, 200);
  EXPECT_EQ(upd.body["data"]["currentStock"], 1500);
  EXPECT_NEAR(upd.body["data"]["pricePerKg"].get<double>(), 23.333, 0.001);
  EXPECT_EQ(upd.body["data"]["brand"], "B");

  // An explicit zero price is dropped from the reply just like an absent one, while batchId shows
  // up once it is set.
  json::Value consumed =
      Create("/inventory/transactions",
             R"({"fertilizerId":"salt","type":"CONSUMPTION","normalizedQty":5,"totalPrice":0,"batchId":"mix-1"})");
  EXPECT_FALSE(consumed.contains("totalPrice"));
  EXPECT_EQ(consumed["batchId"], "mix-1");
}

struct Movement {
  const char* type;
  double qty;
  int day;
};

// The moves are listed in the order they are inserted, which may differ from the order of their
// days. The totals are what the whole list must give.
struct StockCase {
  const char* name;
  std::vector<Movement> moves;
  double stock;
  double spent;
  double purchased;
};

// An adjustment replaces the stock counted so far, and movements after it are added or subtracted.
// The purchased total ignores adjustments: with two of them the stock is 500 + 30 = 530, yet
// purchased is 70 + 30 = 100.
TEST_F(LedgerTest, TheLatestAdjustmentSetsTheStock) {
  // Date decides first, then insertion. An adjustment to 500 on day 5 overrides the purchase of
  // day 2 although that was inserted later, leaving 500 - 100 = 400. On equal dates a purchase of
  // 100 adds to the 500 when inserted second and is absorbed when inserted first.
  const std::vector<StockCase> cases = {
      {"none", {}, 0, 0, 0},
      {"signed sum", {{"PURCHASE", 1000, 0}, {"CONSUMPTION", 300, 1}, {"PRODUCTION", 50, 2}}, 750, 0, 1050},
      {"an adjustment",
       {{"PURCHASE", 1000, 0}, {"CONSUMPTION", 300, 1}, {"ADJUSTMENT", 500, 2}, {"CONSUMPTION", 100, 3}},
       400,
       0,
       1000},
      {"by date, not insertion",
       {{"ADJUSTMENT", 500, 5}, {"PURCHASE", 1000, 2}, {"CONSUMPTION", 100, 6}},
       400,
       0,
       1000},
      {"two adjustments",
       {{"ADJUSTMENT", 50, 0}, {"PURCHASE", 70, 1}, {"ADJUSTMENT", 500, 2}, {"PURCHASE", 30, 3}},
       530,
       0,
       100},
      {"a purchase inserted after on the same date", {{"ADJUSTMENT", 500, 2}, {"PURCHASE", 100, 2}}, 600, 0, 100},
      {"a purchase inserted before on the same date", {{"PURCHASE", 100, 2}, {"ADJUSTMENT", 500, 2}}, 500, 0, 100},
      {"more out than in", {{"PURCHASE", 100, 0}, {"CONSUMPTION", 250, 1}}, -150, 0, 100},
      {"a type that counts for nothing", {{"PURCHASE", 100, 0}, {"RETURN", 40, 1}}, 100, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the ledger but keeps "salt", so no case sees the rows of the one before.
    Exec("DELETE FROM fertilizer_transactions");
    for (const Movement& m : c.moves) Move(m.type, m.qty, m.day);
    auto figures = RecalculateFertilizerInventory(*db_, "salt");
    ASSERT_TRUE(figures.ok()) << figures.error().Message();
    EXPECT_DOUBLE_EQ(figures->currentStock, c.stock);
    EXPECT_DOUBLE_EQ(figures->totalPurchased, c.purchased);
    EXPECT_DOUBLE_EQ(figures->pricePerKg, 0);  // no money spent, and no division by zero
    // The list computes the same figures for every material in one read.
    EXPECT_EQ(Salt()["currentStock"], c.stock);
  }
}

// Each delete uncovers the next older starting point: 500 - 100 = 400, then 800 - 100 = 700, then
// 1000 - 300 - 100 = 600 with no adjustment left.
TEST_F(LedgerTest, DeletingAMovementRevertsTheStock) {
  Move("PURCHASE", 1000, 0);
  Move("CONSUMPTION", 300, 1);
  const std::string first = Move("ADJUSTMENT", 800, 2);
  const std::string latest = Move("ADJUSTMENT", 500, 3);
  Move("CONSUMPTION", 100, 4);
  EXPECT_EQ(Salt()["currentStock"], 400);

  NutrientReply del = Call("DELETE", "/inventory/transactions/" + latest);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, json::Map({{"success", true}, {"message", "Transaction deleted and stock reverted"}}));
  EXPECT_EQ(Salt()["currentStock"], 700);  // back to the earlier adjustment
  ASSERT_EQ(Call("DELETE", "/inventory/transactions/" + first).status, 200);
  EXPECT_EQ(Salt()["currentStock"], 600);  // the full signed sum

  // The row is already gone, and a second delete of it answers an error, unlike the deletes of
  // materials or recipes.
  NutrientReply unknown = Call("DELETE", "/inventory/transactions/" + latest);
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, json::Map({{"success", false}, {"error", "record not found"}}));
}

TEST_F(LedgerTest, AMovementNeedsAKnownRawMaterial) {
  struct Bad {
    const char* body;
    int status;
    const char* error;
  };
  // The fourth body has no type either, yet the answer is about the unknown material.
  for (const Bad& b : {Bad{"", 400, "EOF"}, Bad{R"({"type":"PURCHASE"})", 400, "Fertilizer ID is required"},
                       Bad{R"({"fertilizerId":"","type":"PURCHASE"})", 400, "Fertilizer ID is required"},
                       Bad{R"({"fertilizerId":"nope"})", 404, "Fertilizer not found"},
                       Bad{R"({"fertilizerId":"salt","date":"yesterday"})", 400,
                           "json: field FertilizerTransaction.date: cannot parse time \"yesterday\""}}) {
    SCOPED_TRACE(b.body);
    NutrientReply r = Call("POST", "/inventory/transactions", b.body);
    EXPECT_EQ(r.status, b.status);
    EXPECT_EQ(r.body["error"], b.error);
  }
  EXPECT_EQ(Count("fertilizer_transactions"), 0);
}

// The window starts on 3 February at 14:07, so the movement of 12:00 that day falls out by about
// two hours and the one of 4 February stays in.
TEST_F(LedgerTest, ListsAndStatistics) {
  // Now is 5 March 2025 14:07 UTC (the fixture's clock); the window starts 30 days earlier.
  auto at = [](const char* when) {
    return std::string(R"({"fertilizerId":"salt","type":"PURCHASE","normalizedQty":1,"date":")") + when + "\"}";
  };
  const std::string old = Create("/inventory/transactions", at("2025-02-03T12:00:00Z"))["id"];     // 30 days 2 h
  const std::string recent = Create("/inventory/transactions", at("2025-02-04T12:00:00Z"))["id"];  // 29 days
  const std::string today = Create("/inventory/transactions", at("2025-03-05T10:00:00Z"))["id"];
  Create("/raw-materials", R"({"id":"other"})");
  // Sent without a date, so it is dated now and lies inside the window; it would show up below if
  // the reads did not filter by material.
  Create("/inventory/transactions", R"({"fertilizerId":"other","type":"PURCHASE","normalizedQty":1})");

  json::Value all = Get("/inventory/transactions/salt");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], today);  // newest date first
  EXPECT_EQ(all[2]["id"], old);
  json::Value stats = Get("/inventory/stats/salt");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["id"], recent);  // oldest first
  EXPECT_EQ(stats[1]["id"], today);
  // An unknown material gives an empty list, not a 404.
  EXPECT_EQ(Get("/inventory/transactions/unknown"), json::Value::array());
}

// Noon in Berlin is 10:00 UTC in April but 11:00 UTC on 11 March. Subtracting 30 times 24 hours
// would give 10:00 and fail here.
TEST(StatsWindowStart, CountsCalendarDaysInTheLocalZone) {
  const char* before = getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv pointed to.
  const std::string saved = before != nullptr ? before : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  using namespace std::chrono;
  // 10 April 2025 12:00 in Berlin (summer time, +2); 30 days earlier the clocks were at +1.
  const db::Time now = sys_days{year{2025} / 4 / 10} + hours(10) + milliseconds(250);
  const db::Time start = StatsWindowStart(now);
  EXPECT_EQ(start, sys_days{year{2025} / 3 / 11} + hours(11) + milliseconds(250));
  // An unset TZ and an empty one are different states, so each is restored in its own way. The
  // zone belongs to the whole process and would otherwise leak into later tests.
  if (before != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vm::nutrient
