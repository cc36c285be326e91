#include "db/controller_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "db/db_fixture.h"
#include "db/init_db.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

using namespace std::chrono_literals;

class ControllerStoreTest : public MigratedDbTest {
 protected:
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }

  // "name type default pk" for each column, in table order.
  static std::vector<std::string> Layout(Database& db, const std::string& table) {
    return db.With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT name, lower(type), coalesce(dflt_value, '-'), pk FROM pragma_table_info(?) ORDER BY cid");
      q.bind(1, table);
      std::vector<std::string> out;
      while (q.executeStep())
        out.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " +
                      q.getColumn(2).getString() + " " + q.getColumn(3).getString());
      return out;
    });
  }
  std::vector<std::string> IndexColumns(const std::string& index) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
      q.bind(1, index);
      std::vector<std::string> out;
      while (q.executeStep()) out.push_back(q.getColumn(0).getString());
      return out;
    });
  }
  std::string IndexTable(const std::string& index) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT coalesce(max(tbl_name), '') FROM sqlite_master WHERE type = 'index' AND name = ?");
      q.bind(1, index);
      q.executeStep();
      return q.getColumn(0).getString();
    });
  }
  std::string Text(const std::string& sql, const std::string& id) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      q.bind(1, id);
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::string("<null>");
      return q.getColumn(0).getString();
    });
  }
  // A controller with only the columns a test cares about; the rest take their column defaults.
  void Insert(const std::string& id, int active, const char* deletedAt = nullptr) {
    db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "INSERT INTO controllers (id, name, is_active, deleted_at) VALUES (?, ?, ?, ?)");
      q.bind(1, id);
      q.bind(2, "board " + id);
      q.bind(3, active);
      if (deletedAt != nullptr) q.bind(4, deletedAt);
      q.exec();
    });
  }
  static std::vector<std::string> Ids(const std::vector<ControllerRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ID);
    return out;
  }
};

TEST_F(ControllerStoreTest, MigrationCreatesTheThreeTablesColumnByColumn) {
  struct Case {
    const char* table;
    std::vector<std::string> layout;
  };
  const Case cases[] = {
      {"controllers",
       {"id text - 1",
        "name text - 0",
        "description text - 0",
        "mac_address text - 0",
        "type text - 0",
        "status text - 0",
        "last_connection_check datetime - 0",
        "is_active numeric - 0",
        "ports text - 0",
        "capabilities text - 0",
        "features text - 0",
        "conn_type text - 0",
        "conn_serial_port text - 0",
        "conn_baud_rate integer - 0",
        "conn_ip text - 0",
        "conn_port integer - 0",
        "conn_mqtt_id text - 0",
        "conn_mqtt_auth text - 0",
        "conn_mqtt_url text - 0",
        "electrical_specs text - 0",
        "created_at datetime - 0",
        "updated_at datetime - 0",
        "deleted_at datetime - 0",
        "operation_mode text 'always_on' 0",
        "sleep_interval integer 1800 0",
        "wifi_retries integer 3 0",
        "wifi_retry_delay integer 5 0"}},
      {"relays",
       {"id text - 1", "name text - 0", "type text - 0", "status text - 0", "controller_id text - 0",
        "channels text - 0", "connection_strategy text - 0", "config text - 0", "created_at datetime - 0",
        "updated_at datetime - 0", "deleted_at datetime - 0"}},
      {"expanders",
       {"id text - 1", "name text - 0", "definition_id text - 0", "type text - 0", "provided_pin_type text - 0",
        "status text - 0", "controller_id text - 0", "bus_port_id text - 0", "i2_c_address integer - 0",
        "channels text - 0", "config text - 0", "controller_order integer 0 0", "created_at datetime - 0",
        "updated_at datetime - 0", "deleted_at datetime - 0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Layout(*db_, c.table), c.layout) << c.table;
}

TEST_F(ControllerStoreTest, IndexesOnTheNewTablesExist) {
  struct Case {
    const char* index;
    const char* table;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      // Made by the execution-trace step, which warned while the table was missing.
      {"idx_controllers_active_status", "controllers", {"is_active", "status"}},
      {"idx_controllers_deleted_at", "controllers", {"deleted_at"}},
      {"idx_relays_deleted_at", "relays", {"deleted_at"}},
      {"idx_expanders_deleted_at", "expanders", {"deleted_at"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndexTable(c.index), c.table) << c.index;
    EXPECT_EQ(IndexColumns(c.index), c.columns) << c.index;
  }
}

TEST_F(ControllerStoreTest, OlderControllersTableGainsTheMissingColumnsWithDefaults) {
  const std::string path = (dir_ / "old.db").string();
  {
    auto old = Database::Open(path);
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE((*old)->Exec("CREATE TABLE controllers (id text PRIMARY KEY, name text, status text, "
                             "updated_at datetime, deleted_at datetime);"
                             "INSERT INTO controllers VALUES ('c1', 'Tent', 'online', NULL, NULL);")
                    .ok());
  }
  auto db = OpenAndMigrate(path, false);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // Columns appended by the migration come after the old ones; the set is complete either way.
  EXPECT_EQ(Layout(**db, "controllers").size(), 27u);

  auto c = FindController(**db, "c1");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Name, "Tent");
  EXPECT_EQ(c->Status, "online");
  EXPECT_EQ(c->OperationMode, "always_on");
  EXPECT_EQ(c->SleepInterval, 1800);
  EXPECT_EQ(c->WifiRetries, 3);
  EXPECT_EQ(c->WifiRetryDelay, 5);
  EXPECT_FALSE(c->IsActive);
}

TEST_F(ControllerStoreTest, FindReadsEveryColumn) {
  Exec(R"sql(
    INSERT INTO controllers (id, name, description, mac_address, type, status, last_connection_check, is_active,
      ports, capabilities, features, conn_type, conn_serial_port, conn_baud_rate, conn_ip, conn_port,
      conn_mqtt_id, conn_mqtt_auth, conn_mqtt_url, electrical_specs, created_at, updated_at,
      operation_mode, sleep_interval, wifi_retries, wifi_retry_delay)
    VALUES ('c1', 'Greenhouse', 'north wall', 'AA:BB:CC:DD:EE:FF', 'ESP32_WROOM_32', 'online',
      '2026-03-01 10:00:05.5+00:00', 1, '{"D4":{"isLocked":true,"isActive":false,"triggerLogic":"LOW"}}',
      '["i2c","ota"]', '["deep_sleep"]', 'mqtt', '/dev/ttyUSB0', 115200, '10.0.0.7:4210', 4210,
      'gh-1', 'user:secret', 'tcp://broker:1883', '{"adc_max":4095}', '2026-01-01 00:00:00',
      '2026-02-01 12:30:00', 'deep_sleep', 600, 7, 9);
  )sql");
  auto r = FindController(*db_, "c1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const ControllerRow& c = *r;
  EXPECT_EQ(c.ID, "c1");
  EXPECT_EQ(c.Name, "Greenhouse");
  EXPECT_EQ(c.Description, "north wall");
  EXPECT_EQ(c.MacAddress, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(c.Type, "ESP32_WROOM_32");
  EXPECT_EQ(c.Status, "online");
  EXPECT_EQ(c.LastConnectionCheck, *ParseDbTime("2026-03-01 10:00:05.5+00:00"));
  EXPECT_TRUE(c.IsActive);
  EXPECT_EQ(c.Ports["D4"]["triggerLogic"], "LOW");
  EXPECT_EQ(c.Ports["D4"]["isLocked"], true);
  EXPECT_EQ(c.Capabilities, json::Parse(R"(["i2c","ota"])"));
  EXPECT_EQ(c.Features, json::Parse(R"(["deep_sleep"])"));
  EXPECT_EQ(c.Connection.Type, "mqtt");
  EXPECT_EQ(c.Connection.SerialPort, "/dev/ttyUSB0");
  EXPECT_EQ(c.Connection.BaudRate, 115200);
  EXPECT_EQ(c.Connection.IP, "10.0.0.7:4210");
  EXPECT_EQ(c.Connection.Port, 4210);
  EXPECT_EQ(c.Connection.MqttID, "gh-1");
  EXPECT_EQ(c.Connection.MqttAuth, "user:secret");
  EXPECT_EQ(c.Connection.MqttUrl, "tcp://broker:1883");
  EXPECT_EQ(c.ElectricalSpecs["adc_max"], 4095);
  EXPECT_EQ(c.CreatedAt, *ParseDbTime("2026-01-01 00:00:00"));
  EXPECT_EQ(c.UpdatedAt, *ParseDbTime("2026-02-01 12:30:00"));
  EXPECT_FALSE(c.DeletedAt.has_value());
  EXPECT_EQ(c.OperationMode, "deep_sleep");
  EXPECT_EQ(c.SleepInterval, 600);
  EXPECT_EQ(c.WifiRetries, 7);
  EXPECT_EQ(c.WifiRetryDelay, 9);
}

TEST_F(ControllerStoreTest, UnsetAndBrokenCellsReadAsEmpty) {
  Exec("INSERT INTO controllers (id, ports, capabilities) VALUES ('c1', '{\"D4\":', 'not json')");
  auto c = FindController(*db_, "c1");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->Ports.is_null());
  EXPECT_TRUE(c->Capabilities.is_null());
  EXPECT_TRUE(c->Features.is_null());
  EXPECT_TRUE(IsZeroTime(c->LastConnectionCheck));
  EXPECT_TRUE(IsZeroTime(c->CreatedAt));
  EXPECT_EQ(c->Connection.Type, "");
  EXPECT_EQ(c->Connection.BaudRate, 0);
  EXPECT_FALSE(c->IsActive);
  EXPECT_EQ(c->OperationMode, "always_on");
}

TEST_F(ControllerStoreTest, MissingAndSoftDeletedControllersAreNotFound) {
  Insert("live", 1);
  Insert("gone", 1, "2026-01-01 00:00:00");
  EXPECT_TRUE(FindController(*db_, "live").ok());
  for (const char* id : {"gone", "nope", ""}) {
    auto r = FindController(*db_, id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().Message(), "record not found") << id;
  }
}

TEST_F(ControllerStoreTest, LastConnectionCheckStampsOnlyTheLiveRow) {
  Insert("c1", 1);
  Insert("c2", 1);
  Insert("gone", 1, "2026-01-01 00:00:00");
  const Time t = *ParseDbTime("2026-04-02 08:15:30.123456789+00:00");

  ASSERT_TRUE(SetLastConnectionCheck(*db_, "c1", t).ok());
  auto c1 = FindController(*db_, "c1");
  ASSERT_TRUE(c1.ok());
  EXPECT_EQ(c1->LastConnectionCheck, t);
  EXPECT_FALSE(IsZeroTime(c1->UpdatedAt));

  EXPECT_EQ(Text("SELECT last_connection_check FROM controllers WHERE id = ?", "c2"), "<null>");
  EXPECT_TRUE(SetLastConnectionCheck(*db_, "gone", t).ok());
  EXPECT_EQ(Text("SELECT last_connection_check FROM controllers WHERE id = ?", "gone"), "<null>");
  EXPECT_EQ(Text("SELECT updated_at FROM controllers WHERE id = ?", "gone"), "<null>");
  // An id without a row is not an error for the link layer: it stamps whatever it last heard from.
  EXPECT_TRUE(SetLastConnectionCheck(*db_, "nope", t).ok());

  // A later stamp replaces the earlier one.
  ASSERT_TRUE(SetLastConnectionCheck(*db_, "c1", t + 90s).ok());
  EXPECT_EQ(FindController(*db_, "c1")->LastConnectionCheck, t + 90s);
}

TEST_F(ControllerStoreTest, ActiveListHasLiveActiveRowsInInsertionOrder) {
  Insert("c3", 1);
  Insert("c1", 0);
  Insert("c5", 1, "2026-01-01 00:00:00");
  Insert("c2", 1);
  Exec("INSERT INTO controllers (id) VALUES ('c4')");  // is_active NULL counts as inactive
  Insert("c0", 1);

  auto rows = ListActiveControllers(*db_);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(Ids(*rows), (std::vector<std::string>{"c3", "c2", "c0"}));
  EXPECT_EQ((*rows)[1].Name, "board c2");

  Exec("UPDATE controllers SET deleted_at = '2026-02-01 00:00:00' WHERE id = 'c3'");
  Exec("UPDATE controllers SET is_active = 1 WHERE id = 'c1'");
  rows = ListActiveControllers(*db_);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(Ids(*rows), (std::vector<std::string>{"c1", "c2", "c0"}));
}

TEST_F(ControllerStoreTest, NoActiveControllersIsAnEmptyList) {
  Insert("c1", 0);
  auto rows = ListActiveControllers(*db_);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace vm::db
