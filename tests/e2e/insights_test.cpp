// The insights and the dashboard's statistics against the running server, as the web UI asks them.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

class InsightsE2E : public ::testing::Test {
 protected:
  void SetUp() override { srv_.StartHealthy(); }
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url("/api/analytics" + path), body, kJson);
  }

  ServerProcess srv_;
};

TEST_F(InsightsE2E, QuestionsSavedQueriesAndTheCatalogue) {
  // A quote in a label is refused by the engine; no criteria by the handler.
  HttpReply r = Call("POST", "/insights",
                     R"({"criteria": [{"analytics_label": "ec\"x", "value": 1.2, "tolerance": 0.2}],
                         "target_resources": [{"analytics_label": "dosing", "metric_key": "ml"}]})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Body(r)["error"], "Failed to fetch insights");
  EXPECT_EQ(Body(r)["details"], "invalid analytics label: ec\"x");
  EXPECT_TRUE(Contains(srv_.Log(), "Failed to get insights"));
  r = Call("POST", "/insights", R"({"target_resources": [{"analytics_label": "dosing", "metric_key": "ml"}]})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Body(r)["error"], "At least one criterion must be defined");
  r = Call("POST", "/insights", "{");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Body(r)["error"], "Invalid request body");
  EXPECT_TRUE(Body(r)["details"].is_string());

  // Nothing frozen yet: no match, and the hint says the label has no data.
  r = Call("POST", "/insights",
           R"({"criteria": [{"analytics_label": "вода 1", "value": 20, "tolerance": 1}],
               "target_resources": [{"analytics_label": "dosing", "metric_key": "ml"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value data = Data(r);
  EXPECT_EQ(data["summary"]["match_count"], 0);
  EXPECT_EQ(data["summary"]["confidence"], "low");
  EXPECT_EQ(json::Dump(data["cycles"]), "[]");
  EXPECT_EQ(json::Dump(data["distribution"]), "[]");
  ASSERT_EQ(data["suggestions"].size(), 1u);
  EXPECT_EQ(data["suggestions"][0]["label"], "вода 1");
  EXPECT_EQ(data["suggestions"][0]["has_data"], false);

  // Saved queries: saved, listed newest first, updated, deleted.
  r = Call("POST", "/insights/save", R"({"name": "", "query": {}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "Query name is required");
  r = Call("POST", "/insights/save", R"({"name": "EC up"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["message"], "Query saved successfully");
  r = Call("POST", "/insights/save",
           R"({"name": "pH", "query": {"criteria": [{"analytics_label": "ph", "value": 6, "tolerance": 0.5,
               "order_index": 0, "metric_key": "start"}], "target_resources": []}})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("GET", "/insights/saved");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value list = Data(r);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "pH");
  EXPECT_EQ(list[1]["name"], "EC up");
  EXPECT_EQ(list[1]["query_json"], R"({"criteria":null,"target_resources":null})");
  const std::string id = list[1]["id"].get<std::string>();

  r = Call("PUT", "/insights/saved/" + id, R"({"name": "EC up, renamed", "query": {"target_resources": []}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["message"], "Query updated successfully");
  r = Call("PUT", "/insights/saved/unknown", R"({"name": "x"})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Body(r)["error"], "Failed to update query");
  EXPECT_EQ(Body(r)["details"], "query not found");
  list = Data(Call("GET", "/insights/saved"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], id);  // still second: the order is the creation's
  EXPECT_EQ(list[1]["name"], "EC up, renamed");

  r = Call("DELETE", "/insights/saved/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Call("DELETE", "/insights/saved/unknown");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["message"], "Query deleted successfully");
  EXPECT_EQ(Data(Call("GET", "/insights/saved")).size(), 1u);

  r = Call("GET", "/insights/metadata");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Dump(Data(r)), "[]");
}

TEST_F(InsightsE2E, DashboardStatisticsOfUnknownAndRepeatedDevices) {
  HttpReply r = Call("POST", "/dashboard/stats", R"({"deviceIds": []})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Dump(Body(r)), R"({"data":{},"success":true})");

  for (const char* period : {"0", "-5"}) {
    r = Call("POST", "/dashboard/stats",
             std::string(R"({"deviceIds": ["nope", "nope"], "periodHours": )") + period + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value data = Data(r);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(json::Dump(Sorted(data["nope"])),
              R"({"avgValue":0,"currentValue":0,"deviceId":"nope","periodHours":24,"startValue":0,)"
              R"("trendDirection":"flat"})");
  }
  // A period near 2^63 hours reads as far back as the tiers go and reports the hours asked.
  r = Call("POST", "/dashboard/stats", R"({"deviceIds": ["nope"], "periodHours": 9223372036854774784})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["nope"]["trendDirection"], "flat");

  r = Call("POST", "/dashboard/stats", R"({"deviceIds": "x"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(Body(r)["error"].is_string());
  EXPECT_FALSE(Body(r).contains("success"));
}

}  // namespace
}  // namespace vm::e2e
