// POST /auto-balance through the router: the recipe, the water and the raw materials come from the
// database, the prices from the stock ledger.
#include <gtest/gtest.h>

#include <string>

#include "nutrient/nutrient_fixture.h"

namespace vm::nutrient {
namespace {

// Stores four raw materials, a recipe and a water profile through the API, then asks the
// auto-balance endpoint for amounts and checks them with their costs and error texts. The setup
// runs before each test; one helper builds the request and another compares the reply row by row.
// The request names the materials in the reverse of their creation order, so the comparison also
// proves that rows come back in storage order. Tests may add materials or purchases before they
// ask.
class AutoBalanceTest : public NutrientApiTest {
 protected:
  void SetUp() override {
    NutrientApiTest::SetUp();
    // Created in this order, with ids that sort the other way.
    Create("/raw-materials", R"({"id":"z-cn","n_no3":14.4,"n_nh4":1.1,"n_total":15.5,"ca":19})");
    Create("/raw-materials", R"({"id":"y-kn","n_no3":13,"n_total":13,"k":38})");
    Create("/raw-materials", R"({"id":"x-mkp","p":22.7,"k":28.7})");
    Create("/raw-materials", R"({"id":"w-ms","mg":9.9,"s":13})");
    Create("/recipes", R"({"id":"tomato","n":160,"no3":150,"nh4":10,"p":50,"k":250,"ca":180,"mg":50,"s":65})");
    Create("/water-profiles", R"({"id":"tap","n":20,"ca":40,"mg":10,"s":5})");
  }

  NutrientReply Balance(const std::string& water, const std::string& extra = "") {
    // The extra text lands inside the fertilizerIds array after "z-cn", so it must start with a
    // comma and hold quoted ids.
    return Call("POST", "/auto-balance",
                R"({"recipeId":"tomato","volumeLiter":100,"fertilizerIds":["w-ms","x-mkp","y-kn","z-cn")" + extra +
                    R"(],"waterProfileId":")" + water + "\"}");
  }

  void ExpectAmounts(const NutrientReply& r, const std::vector<double>& want) {
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(r.status, 200) << r.raw;
    const json::Value& rows = r.body["data"];
    ASSERT_EQ(rows.size(), want.size()) << r.raw;
    const char* order[] = {"z-cn", "y-kn", "x-mkp", "w-ms"};  // storage order
    for (size_t j = 0; j < want.size(); ++j) {
      EXPECT_EQ(rows[j]["fertilizerId"], order[j]);
      EXPECT_NEAR(rows[j]["amount"].get<double>(), want[j], 0.01) << order[j];
    }
  }
};

TEST_F(AutoBalanceTest, TheWorkedExampleWithAndWithoutWater) {
  // The last amount can be checked by hand, since only w-ms supplies mg and s. The least-squares
  // fit to 50 and 65 is (0.099*50 + 0.13*65) / (0.099² + 0.13²) = 501.85 per litre, which over 100
  // litres and divided by 1000 gives 50.185.
  const std::vector<double> plain = {80.064, 40.835, 28.802, 50.185};
  // An unknown water id counts as no water, unlike an unknown recipe, which is a 404.
  for (const char* none : {"", "none", "deleted-long-ago"}) {
    SCOPED_TRACE(none);
    NutrientReply r = Balance(none);
    ExpectAmounts(r, plain);
    // Without a purchase in the ledger the price is 1, so cost equals amount.
    for (const json::Value& row : r.body["data"]) EXPECT_EQ(row["cost"], row["amount"]);
  }
  // The tap's own content is taken off the targets first: mg falls to 40 and s to 60, and the same
  // fit gives 440.43 per litre, or 44.043.
  ExpectAmounts(Balance("tap"), {62.400, 42.699, 27.284, 44.043});
  // Ids that match nothing are skipped, repeated ones count once, and a material with no content is left out.
  Create("/raw-materials", R"({"id":"empty","name":"nothing in it"})");
  ExpectAmounts(Balance("", R"(,"ghost","z-cn","empty")"), plain);
}

TEST_F(AutoBalanceTest, APricedMaterialCostsItsPricePerKilogram) {
  Create("/inventory/transactions",
         R"({"fertilizerId":"y-kn","type":"PURCHASE","normalizedQty":1000,"totalPrice":2000})");
  // The purchase sets a price of 2000 / 1000 = 2, so the 40.835 of y-kn costs 81.67. The tolerance
  // is doubled because the price doubles the amount's error.
  NutrientReply r = Balance("none");
  ASSERT_EQ(r.status, 200);
  const json::Value& kn = r.body["data"][1];
  ASSERT_EQ(kn["fertilizerId"], "y-kn");
  EXPECT_DOUBLE_EQ(kn["cost"].get<double>(), 2 * kn["amount"].get<double>());
  EXPECT_NEAR(kn["cost"].get<double>(), 81.67, 0.02);
}

TEST_F(AutoBalanceTest, ItsFailuresAndTheirTexts) {
  struct Bad {
    const char* body;
    int status;
    const char* error;
  };
  // An absent volume fails just as a negative one does, and ids that match nothing fail like an
  // empty list. The volume 1e-310 is tiny but positive, so it passes the volume check and is
  // refused only when the material is worked out.
  for (const Bad& b : {
           Bad{"", 400, "EOF"},
           Bad{R"({"volumeLiter":"1"})", 400,
               "json: cannot unmarshal string into field AutoBalanceRequest.volumeLiter of type float64"},
           Bad{R"({"recipeId":"nope","volumeLiter":10,"fertilizerIds":["z-cn"]})", 404, "Recipe not found"},
           Bad{R"({"recipeId":"tomato","volumeLiter":10})", 500, "no fertilizers provided"},
           Bad{R"({"recipeId":"tomato","volumeLiter":10,"fertilizerIds":["ghost"]})", 500, "no fertilizers provided"},
           Bad{R"({"recipeId":"tomato","fertilizerIds":["z-cn"]})", 500, "invalid volume"},
           Bad{R"({"recipeId":"tomato","volumeLiter":-1,"fertilizerIds":["z-cn"]})", 500, "invalid volume"},
           Bad{R"({"recipeId":"tomato","volumeLiter":1e-310,"fertilizerIds":["z-cn"]})", 500,
               "invalid composition or volume for raw material z-cn"},
       }) {
    SCOPED_TRACE(b.body);
    NutrientReply r = Call("POST", "/auto-balance", b.body);
    EXPECT_EQ(r.status, b.status);
    EXPECT_EQ(r.body, json::Map({{"success", false}, {"error", b.error}}));
  }
}

}  // namespace
}  // namespace vm::nutrient
