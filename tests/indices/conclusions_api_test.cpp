// The /api/analytics/conclusions handlers through a router over the real service: the routes in
// their order, the catalog winning over ":id", the statuses of the failures, and the empty path id
// that no route can carry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/router.h"
#include "indices/conclusions_api.h"
#include "indices/conclusions_routes.h"
#include "indices/conclusions_service.h"
#include "indices_fixture.h"

namespace vm::indices {
namespace {

// Drives the routes in process: Call hands a request straight to the router, and the handlers
// behind it use a service built on the objects of the base fixture.
class ConclusionsApiTest : public IndicesFixture {
 protected:
  void SetUp() override {
    // The base has to run first, because the service below is built from its database, indices
    // service and clock.
    IndicesFixture::SetUp();
    conclusions_ =
        InitConclusionsService({.db = *db_, .indices = *service_, .time = time_.get(), .files = &EmbeddedFS::Get()});
    RegisterConclusionsRoutes(router_.Prefix("/api/analytics/conclusions"), *conclusions_);
  }
  void TearDown() override {
    // The service is released before the base fixture takes down the objects it was built from.
    conclusions_.reset();
    IndicesFixture::TearDown();
  }
  // Returns the status with the parsed body. An empty body becomes a null JSON value and is not
  // sent through the parser.
  std::pair<int, json::Value> Call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request req;
    req.method = method;
    http::SetTarget(req, target);
    req.body = body;
    http::Response res = router_.Dispatch(req);
    return {res.status, res.body.empty() ? json::Value() : json::Parse(res.body)};
  }

  http::Router router_;
  std::unique_ptr<ConclusionsService> conclusions_;
};

TEST_F(ConclusionsApiTest, TheRoutesAnswerInTheirOrderWithTheThreeKeys) {
  // The order is part of the contract: "catalog" also fits the pattern ":id", so its route is
  // listed ahead of that one.
  EXPECT_EQ(router_.Routes(),
            (std::vector<std::string>{"GET /api/analytics/conclusions/catalog", "GET /api/analytics/conclusions",
                                      "GET /api/analytics/conclusions/:id", "POST /api/analytics/conclusions",
                                      "PATCH /api/analytics/conclusions/:id", "DELETE /api/analytics/conclusions/:id",
                                      "GET /api/analytics/conclusions/:id/analyze"}));
  auto [status, body] = Call("GET", "/api/analytics/conclusions/catalog");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["data"]["conclusions"].size(), 12u);
  // The whole envelope is compared, which pins an empty list to an array and the error to an
  // explicit null. It has to run before the table below, whose third row creates a conclusion.
  EXPECT_EQ(Call("GET", "/api/analytics/conclusions").second,
            json::Map({{"success", true}, {"data", json::Value::array()}, {"error", nullptr}}));

  struct Case {
    std::string method, target, body;
    int status;
  };
  // The rows share one database and run in order. The failures for an unknown id differ by method:
  // 404 on read, 500 on update and analysis, and 200 on delete, which treats a missing record as
  // done. A PATCH with an array gives 400 rather than 500, so the body is decoded before the
  // record is looked up.
  const std::vector<Case> cases = {
      {"POST", "/api/analytics/conclusions", "{", 400},
      {"POST", "/api/analytics/conclusions", R"({"name": 5})", 400},
      {"POST", "/api/analytics/conclusions", R"({"name": "A", "conclusionType": "ec_stability"})", 201},
      {"GET", "/api/analytics/conclusions/none", "", 404},
      {"PATCH", "/api/analytics/conclusions/none", R"({"name": "x"})", 500},
      {"PATCH", "/api/analytics/conclusions/none", "[1, 2]", 400},
      {"PATCH", "/api/analytics/conclusions/none", "\"text\"", 400},
      {"DELETE", "/api/analytics/conclusions/none", "", 200},
      {"GET", "/api/analytics/conclusions/none/analyze?date=2026-05-10&lang=bg", "", 500},
  };
  for (const Case& c : cases) {
    auto [s, b] = Call(c.method, c.target, c.body);
    EXPECT_EQ(s, c.status) << c.method << " " << c.target << " " << c.body;
    ASSERT_TRUE(b.is_object());
    EXPECT_EQ(b.size(), 3u);
    // Success and error mirror each other on each answer, with 201 counting as success just like
    // 200.
    EXPECT_EQ(b["success"], c.status < 300);
    EXPECT_EQ(b["error"].is_null(), c.status < 300) << json::Dump(b);
  }
  EXPECT_EQ(Call("PATCH", "/api/analytics/conclusions/none", "[1, 2]").second["error"],
            "json: cannot unmarshal array into value of type map[string]interface {}");
  EXPECT_EQ(Call("GET", "/api/analytics/conclusions/none/analyze").second["error"],
            "conclusion not found: record not found");
}

TEST_F(ConclusionsApiTest, AnEmptyPathIdIsAMissingParameter) {
  // No route carries an empty id, so the handlers are asked directly.
  const ConclusionsHandler h(*conclusions_);
  http::Request req;
  // The four handlers share one signature, so member pointers can run them all against the same
  // request, which carries no path parameters.
  for (auto call : {&ConclusionsHandler::GetConclusion, &ConclusionsHandler::UpdateConclusion,
                    &ConclusionsHandler::DeleteConclusion, &ConclusionsHandler::AnalyzeConclusion}) {
    http::Response res = (h.*call)(req);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(json::Parse(res.body),
              json::Map({{"success", false}, {"data", nullptr}, {"error", "Missing parameter: id"}}));
  }
}

}  // namespace
}  // namespace vm::indices
