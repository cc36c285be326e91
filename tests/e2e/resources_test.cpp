// The resource analytics' records over the running server, as the resource pages keep them.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

TEST(ResourcesE2E, ProfilesStockRefillsAndCheckpointsThroughTheApi) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::string base = srv.Url("/api/analytics/resources");

  // A body that does not bind stores nothing.
  HttpReply r = Http("POST", base + "/profiles", R"({"name":"Nutrient A","deviceFilters":["pump-a"]})", kJson);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Data(Http("GET", base + "/profiles")), json::Value::array());

  r = Http("POST", base + "/profiles", R"({"name":"Nutrient A","unit":"ml","deviceFilters":"[\"pump-a\"]"})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string profile = Data(r)["id"];
  EXPECT_EQ(Data(r)["isActive"], true);

  r = Http("POST", base + "/stock", R"({"name":"Tank A","unit":"l"})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string stock = Data(r)["id"];
  r = Http("PUT", base + "/profiles/" + profile, R"({"stockSourceId":")" + stock + R"("})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["stockSourceId"], stock);

  r = Http("POST", base + "/stock/" + stock + "/refills",
           R"({"stockProfileId":"another","amount":20,"price":9.5,"currency":"EUR","refillDate":"2025-03-01"})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["stockProfileId"], stock);
  const json::Value refills = Data(Http("GET", base + "/stock/" + stock + "/refills"));
  ASSERT_EQ(refills.size(), 1u);
  EXPECT_EQ(refills[0]["price"], 9.5);

  EXPECT_EQ(Http("POST", base + "/stock/" + stock + "/reconcile", R"({"actualAmount":0})", kJson).status, 400);
  r = Http("POST", base + "/stock/" + stock + "/reconcile", R"({"actualAmount":12.5})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Data(r).contains("note"));
  EXPECT_EQ(Data(Http("GET", base + "/stock/" + stock + "/checkpoints")).size(), 1u);

  // Deactivated: gone from the list, and further updates are refused.
  ASSERT_EQ(Http("PUT", base + "/profiles/" + profile, R"({"isActive":false})", kJson).status, 200);
  EXPECT_EQ(Data(Http("GET", base + "/profiles")), json::Value::array());
  r = Http("PUT", base + "/profiles/" + profile, R"({"name":"B"})", kJson);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), json::Parse(R"({"success":false,"error":"record not found"})"));

  EXPECT_EQ(Body(Http("DELETE", base + "/profiles/unknown")),
            json::Parse(R"({"success":true,"message":"Profile deleted"})"));
  EXPECT_EQ(Body(Http("DELETE", base + "/refills/abc")), json::Parse(R"({"success":true,"message":"Refill deleted"})"));
  EXPECT_EQ(Data(Http("GET", base + "/stock/" + stock + "/refills")).size(), 1u);
  EXPECT_EQ(Data(Http("GET", base + "/devices")), json::Value::array());

  // The runtime detail reads 30 days unless told otherwise.
  r = Http("GET", base + "/runtime/detail");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), Body(Http("GET", base + "/runtime/detail?period=30d")));
  EXPECT_EQ(Data(r), json::Parse(R"({"summary":{"totalSeconds":0,"devices":[]},"chartData":[]})"));
}

}  // namespace
}  // namespace vm::e2e
