#pragma once
// The resource analytics over a freshly migrated database file: the record service on a clock the
// test sets, a time service on the same clock, the compiled-in units catalog, and the resource
// routes on a router of their own.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/resource_api.h"
#include "analytics/resource_profile_service.h"
#include "core/embedded_fs.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/db_fixture.h"
#include "hardware/units.h"
#include "http/router.h"

namespace vm::analytics {

struct ResourceReply {
  int status = 0;
  json::Value body;
};

class ResourceTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    profiles_.emplace(*db_, [this] { return clock_.Now(); });
    RegisterResourceRoutes(router_.Prefix("/api/analytics"),
                           {*db_, time_, *profiles_, Units(), &clock_, TimeZone::Utc()});
  }

  // The compiled-in units catalog, as the process loads it.
  static const hardware::Service& Units() {
    static const hardware::Service units = hardware::Service::Init(&EmbeddedFS::Get());
    return units;
  }

  ResourceReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    http::SetTarget(req, "/api/analytics/resources" + path);
    req.body = body;
    http::Response res = router_.Dispatch(req);
    ResourceReply r{res.status, nullptr};
    if (!res.body.empty()) r.body = json::Parse(res.body);
    return r;
  }

  void Exec(const std::string& sql) {
    Status st = db_->Exec(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().Message();
  }

  // One row per entry: column name to its value as text, NULL as "<null>".
  std::vector<std::map<std::string, std::string>> Rows(const std::string& sql) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      std::vector<std::map<std::string, std::string>> rows;
      while (q.executeStep()) {
        std::map<std::string, std::string> row;
        for (int i = 0; i < q.getColumnCount(); ++i)
          row[q.getColumnName(i)] = q.getColumn(i).isNull() ? "<null>" : q.getColumn(i).getString();
        rows.push_back(std::move(row));
      }
      return rows;
    });
  }

  int64_t Count(const std::string& table) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT count(*) FROM " + table);
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  }

  // 2025-03-05 14:07:00 UTC.
  ManualClock clock_{Time{std::chrono::sys_days{std::chrono::year{2025} / 3 / 5}} + std::chrono::hours(14) +
                     std::chrono::minutes(7)};
  TimeService time_{nullptr, clock_};
  std::optional<ResourceProfileService> profiles_;
  http::Router router_;
};

}  // namespace vm::analytics
