#pragma once
// A freshly migrated database file in a temporary folder, a bus of the test's own and a time
// service on a clock that stands still, in a zone two hours east of UTC.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/init_db.h"
#include "support/temp_files.h"

namespace vm::history {

// 2026-01-15 10:00:00 UTC.
inline Time FixedNow() { return Time(std::chrono::seconds(1768471200)); }

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto db = db::OpenAndMigrate(dir_ / "vm.db", false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(time_.SetTimezone("Europe/Sofia").ok());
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

  int64_t Count(const std::string& sql) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  }

  testsupport::TempDir dir_{"history"};
  std::unique_ptr<db::Database> db_;
  ManualClock clock_{FixedNow()};
  TimeService time_{nullptr, clock_};
  bus::EventBus bus_;
};

// A run event as the automation republishes it.
inline bus::EventPayload RunEvent(const std::string& topic, const std::string& session, json::Value data,
                                  const std::string& node = "", std::map<std::string, std::string> meta = {}) {
  bus::EventPayload e = bus::MakeEvent(topic, std::move(data), bus::NowUnixMillis());
  e.SessionID = session;
  e.FlowID = "flow-1";
  e.NodeID = node;
  e.NodeLabel = node.empty() ? "" : "Label " + node;
  e.Meta = std::make_shared<const std::map<std::string, std::string>>(std::move(meta));
  return e;
}

}  // namespace vm::history
