#pragma once
// The nutrient routes on a router over a freshly migrated database file, with a clock the test sets.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "core/time_service.h"
#include "db/db_fixture.h"
#include "http/router.h"
#include "nutrient/nutrient_api.h"

namespace vm::nutrient {

struct NutrientReply {
  int status = 0;
  json::Value body;  // null when the reply has none; objects sorted by key
  std::string raw;   // the body as sent

  // "data" with its members in the order they were written.
  json::Value OrderedData() const { return json::Value::parse(raw)["data"]; }
};

class NutrientApiTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    RegisterNutrientRoutes(router_.Prefix("/api"), *db_, [this] { return clock_.Now(); });
  }

  NutrientReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    http::SetTarget(req, "/api/fertilizer" + path);
    req.body = body;
    http::Response res = router_.Dispatch(req);
    NutrientReply r{res.status, nullptr, res.body};
    if (!res.body.empty()) r.body = json::Parse(res.body);
    return r;
  }

  // Creates through the API and answers the reply's data.
  json::Value Create(const std::string& path, const std::string& body) {
    NutrientReply r = Call("POST", path, body);
    EXPECT_EQ(r.status, 201) << path << " " << json::Dump(r.body);
    return r.body["data"];
  }

  json::Value Get(const std::string& path) {
    NutrientReply r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << json::Dump(r.body);
    return r.body["data"];
  }

  // Runs SQL of the test's own (triggers, raw rows).
  void Exec(const std::string& sql) {
    Status st = db_->Exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  int64_t Count(const std::string& table) {
    auto n = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT count(*) FROM " + table);
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
    EXPECT_TRUE(n.ok());
    return n ? *n : -1;
  }

  std::string Column(const std::string& sql) {
    auto v = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      return q.executeStep() ? (q.getColumn(0).isNull() ? std::string("<NULL>") : q.getColumn(0).getString())
                             : std::string("<none>");
    });
    EXPECT_TRUE(v.ok());
    return v ? *v : "";
  }

  ManualClock clock_{Time{std::chrono::sys_days{std::chrono::year{2025} / 3 / 5}} + std::chrono::hours(14) +
                     std::chrono::minutes(7)};
  http::Router router_;
};

}  // namespace vm::nutrient
