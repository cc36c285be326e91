#pragma once
// A freshly migrated database file in a temporary folder of its own, removed after the test.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"
#include "db/database.h"
#include "db/init_db.h"

namespace vm::db {

class MigratedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vm_db_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = OpenAndMigrate((dir_ / "vm.db").string(), false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A live controller reached over the network at 127.0.0.1:`port`, named "ctl-<id>".
  void AddNetworkController(const std::string& id, int port, const std::string& type = "Arduino_Uno_R4_WiFi",
                            const std::string& mode = "always_on", const std::string& status = "online") {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO controllers (id, name, type, status, is_active, conn_type, conn_ip, conn_port, "
                          "operation_mode) VALUES (?, ?, ?, ?, 1, 'network', '127.0.0.1', ?, ?)");
      q.bind(1, id);
      q.bind(2, "ctl-" + id);
      q.bind(3, type);
      q.bind(4, status);
      q.bind(5, port);
      q.bind(6, mode);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // A sensor's reading as the flow history stores it: one execution_traces row whose data names the
  // device and its analytics label and holds the reading in its standard unit.
  void InsertSensorTrace(const std::string& eventType, const std::string& deviceId, const std::string& label,
                         double value, const std::string& timestamp) {
    json::Value data = json::Value::object();
    data["inputs"] = json::Value::object({{"deviceId", deviceId}, {"analyticsLabel", label}});
    data["outputs"] = json::Value::object({{"reading_standard", json::Value::object({{"val", value}})}});
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                          "VALUES ('s', ?, ?, ?)");
      q.bind(1, timestamp);
      q.bind(2, eventType);
      q.bind(3, json::Dump(data));
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  std::filesystem::path dir_;
  std::unique_ptr<Database> db_;
};

}  // namespace vm::db
