// The /api/analytics/indices handlers through a router over the real service: every answer's
// three keys, the status of each failure, the compute request's date and overrides, and the empty
// path id that no route can carry.
#include <gtest/gtest.h>

#include <string>

#include "http/router.h"
#include "indices/indices_api.h"
#include "indices/indices_routes.h"
#include "indices_fixture.h"

namespace vm::indices {
namespace {

// Sends requests through an in-process router and checks status and parsed JSON, with no network
// involved. SetUp fills the router over the fixture's service, Call turns a method, target and
// body into one of these replies, and ExpectFailure compares a refused one. The first test walks a
// single index through create, read, compute, patch and delete, so its steps depend on their order
// and on the clock it moves. The second gathers refusals and ends by calling handler methods
// without the router.
struct IndicesReply {
  int status = 0;
  json::Value body;
};

class IndicesApiTest : public IndicesFixture {
 protected:
  // The base must run first: it creates service_, which the registration dereferences.
  void SetUp() override {
    IndicesFixture::SetUp();
    RegisterIndicesRoutes(router_.Prefix("/api/analytics/indices"), *service_);
  }
  // The target may carry a query string. An answer without text leaves the body as JSON null,
  // because an empty string would not parse.
  IndicesReply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request req;
    req.method = method;
    http::SetTarget(req, target);
    req.body = body;
    http::Response res = router_.Dispatch(req);
    IndicesReply r{res.status, nullptr};
    if (!res.body.empty()) r.body = json::Parse(res.body);
    return r;
  }
  // Compares the complete body, so an extra key, or data beside the error, fails too.
  static void ExpectFailure(const IndicesReply& r, int status, const std::string& error) {
    EXPECT_EQ(r.status, status) << json::Dump(r.body);
    EXPECT_EQ(r.body, json::Map({{"success", false}, {"data", nullptr}, {"error", error}})) << json::Dump(r.body);
  }

  http::Router router_;
};

TEST_F(IndicesApiTest, TheRoutesAnswerInTheirOrderWithTheThreeKeys) {
  // The comparison is ordered: catalog has to stay ahead of :id, a pattern its path would fit as
  // well.
  EXPECT_EQ(router_.Routes(),
            (std::vector<std::string>{"GET /api/analytics/indices/catalog", "GET /api/analytics/indices",
                                      "GET /api/analytics/indices/:id", "POST /api/analytics/indices",
                                      "PATCH /api/analytics/indices/:id", "DELETE /api/analytics/indices/:id",
                                      "GET /api/analytics/indices/:id/compute"}));
  IndicesReply r = Call("GET", "/api/analytics/indices/catalog");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["success"], true);
  EXPECT_TRUE(r.body["error"].is_null());
  EXPECT_EQ(r.body["data"]["indices"].size(), 7u);

  r = Call("GET", "/api/analytics/indices");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json::Map({{"success", true}, {"data", json::Value::array()}, {"error", nullptr}}));

  AddSensor("t", 25);
  AddSensor("h", 60);
  r = Call(
      "POST", "/api/analytics/indices",
      R"({"name": "Tent VPD", "indexType": "vpd", "config": {"sensorMappings": {"air_temp": "t", "air_humidity": "h"}}})");
  ASSERT_EQ(r.status, 201) << json::Dump(r.body);
  // Kept as a copy because r is overwritten by the next call; the single read, the list and the
  // patched config are all measured against it.
  const json::Value created = r.body["data"];
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created["config"]["settings"], nullptr);
  EXPECT_TRUE(db::ParseJsonTime(created["createdAt"].get<std::string>()).ok());

  r = Call("GET", "/api/analytics/indices/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"], created);
  r = Call("GET", "/api/analytics/indices");
  ASSERT_EQ(r.body["data"].size(), 1u);
  EXPECT_EQ(r.body["data"][0], created);

  r = Call("GET", "/api/analytics/indices/" + id + "/compute");
  EXPECT_EQ(r.status, 200);
  const json::Value v = r.body["data"];
  // Air at 25 °C saturates near 3.17 kPa, and 60 % humidity leaves 40 % of that as deficit: 3.17 ×
  // 0.4 ≈ 1.27.
  EXPECT_EQ(v["value"], 1.27);
  EXPECT_EQ(v["unit"], "kPa");
  EXPECT_EQ(v["isStale"], false);
  EXPECT_EQ(v["status"], "warning");
  EXPECT_EQ(v["statusMsg"], "Accelerated Evaporation (High Demand)");
  EXPECT_EQ(v["readings"], json::Map({{"air_humidity", 60}, {"air_temp", 25}}));

  // Text overrides reach the calculator; a date is passed on and the answer is never stale.
  r = Call("GET", "/api/analytics/indices/" + id + "/compute?strategy=moving_average&window=20");
  EXPECT_EQ(r.body["data"]["statusMsg"], "VPD (20-min Average): 1.27 kPa");
  // Both readings were taken at the old now, so they become 3600 s old, past the 300 s default
  // limit. The next two calls differ only in the date.
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(Call("GET", "/api/analytics/indices/" + id + "/compute").body["data"]["isStale"], true);
  EXPECT_EQ(Call("GET", "/api/analytics/indices/" + id + "/compute?date=2024-05-01").body["data"]["isStale"], false);

  r = Call("PATCH", "/api/analytics/indices/" + id, R"({"name": "Renamed"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["name"], "Renamed");
  EXPECT_EQ(r.body["data"]["config"], created["config"]);

  r = Call("DELETE", "/api/analytics/indices/" + id);
  EXPECT_EQ(r.body, json::Map({{"success", true}, {"data", true}, {"error", nullptr}}));
  // Deleting an id that is already gone succeeds with the same answer, so a client may repeat the
  // request.
  r = Call("DELETE", "/api/analytics/indices/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"], true);
}

TEST_F(IndicesApiTest, FailuresAnswerTheirStatusAndText) {
  ExpectFailure(Call("GET", "/api/analytics/indices/nope"), 404, "record not found");
  // The same missing record is a 404 on a plain read but a 500 on patch and compute.
  ExpectFailure(Call("PATCH", "/api/analytics/indices/nope", R"({"name": "n"})"), 500, "record not found");
  ExpectFailure(Call("GET", "/api/analytics/indices/nope/compute"), 500, "record not found");
  ExpectFailure(Call("POST", "/api/analytics/indices", R"({"name": 5})"), 400,
                "json: cannot unmarshal number 5 into field ComputedIndex.name of type string");
  ExpectFailure(Call("POST", "/api/analytics/indices", "[1]"), 400,
                "json: cannot unmarshal array into value of type ComputedIndex");
  ExpectFailure(Call("POST", "/api/analytics/indices", R"({"config": {"sensorMappings": []}})"), 400,
                "json: cannot unmarshal array into field ComputedIndexConfig.sensorMappings of type map[string]string");
  ExpectFailure(Call("POST", "/api/analytics/indices", ""), 400, "EOF");

  const std::string id = AddIndex("vpd", {{"air_temp", "t"}});
  ExpectFailure(Call("PATCH", "/api/analytics/indices/" + id, "[]"), 400,
                "json: cannot unmarshal array into value of type map[string]interface {}");
  // The expected text is taken from a POST with the same broken body, which ties both routes to
  // one parse message without spelling it out.
  ExpectFailure(Call("PATCH", "/api/analytics/indices/" + id, "{"), 400,
                Call("POST", "/api/analytics/indices", "{").body["error"].get<std::string>());
  ExpectFailure(Call("PATCH", "/api/analytics/indices/" + id, R"({"id": "x", "name": "n"})"), 500,
                "field id cannot be updated");
  // The refused patch also held a valid name; the name given by AddIndex shows that none of it was
  // written.
  EXPECT_EQ(Call("GET", "/api/analytics/indices/" + id).body["data"]["name"], "vpd index");

  // No route carries an empty id, so the handlers are asked directly.
  const IndicesHandler h(*service_);
  http::Request req;
  // The request has neither id nor body, so the answer about the id also shows that UpdateIndex
  // checks it before parsing.
  for (auto call : {&IndicesHandler::GetIndex, &IndicesHandler::UpdateIndex, &IndicesHandler::DeleteIndex,
                    &IndicesHandler::ComputeIndexValue}) {
    http::Response res = (h.*call)(req);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json::Parse(res.body),
              json::Map({{"success", false}, {"data", nullptr}, {"error", "Missing parameter: id"}}));
  }
}

}  // namespace
}  // namespace vm::indices
