/*
 * Checks the controller store against a real SQLite database, from the migrated schema up to whole
 * records, column updates, bus look-ups and transactions. Tests seed rows either through raw SQL,
 * which can hold states the store would not write itself, or through the store's own insert, and
 * then read back through the store or straight from the cell. Comparing those two paths is what
 * shows sealing, soft deletion and defaults at work. The second fixture builds on the first and
 * adds a secret box whose key has to stay the same between a write and the read that opens it.
 * Expected error texts are compared word for word in many places, so rewording a message in the
 * store means changing it here too.
 */
#include "db/controller_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/local_key.h"
#include "db/database.h"
#include "db/db_fixture.h"
#include "db/init_db.h"
#include "db/sql_values.h"
#include "support/error_is.h"

namespace vm::db {
namespace {

using namespace std::chrono_literals;

// Uses the database handle and scratch directory inherited from the base fixture. The helpers
// query SQLite directly, so a wrong read in the store cannot hide a wrong write.
class ControllerStoreTest : public MigratedDbTest {
 protected:
  // A fatal assertion in a helper returns from the helper only, so the test body goes on after a
  // failed statement. The SQL text is printed to tell which one it was.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }

  // "name type default pk" for each column, in table order.
  static std::vector<std::string> Layout(Database& db, const std::string& table) {
    return db.With([&](SQLite::Database& c) {
      SQLite::Statement q(
          c, "SELECT name, lower(type), coalesce(dflt_value, '-'), pk FROM pragma_table_info(?) ORDER BY cid");
      q.bind(1, table);
      std::vector<std::string> out;
      while (q.executeStep())
        out.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " + q.getColumn(2).getString() +
                      " " + q.getColumn(3).getString());
      return out;
    });
  }
  // Ordered by seqno because the order of columns in a composite index decides which queries can
  // use it; the same columns swapped must not compare equal.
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
      // The max() aggregate yields exactly one row even when nothing matches, so the step below
      // needs no check. A missing index comes out as an empty string through coalesce.
      SQLite::Statement q(c, "SELECT coalesce(max(tbl_name), '') FROM sqlite_master WHERE type = 'index' AND name = ?");
      q.bind(1, index);
      q.executeStep();
      return q.getColumn(0).getString();
    });
  }
  // The SQL must have one placeholder, which takes the id. A missing row and a NULL cell both come
  // back as "<null>", so a caller that needs to tell them apart has to check the row some other
  // way.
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
      // SQLite treats a parameter that was never bound as NULL, so skipping the bind leaves
      // deleted_at NULL and the row live.
      if (deletedAt != nullptr) q.bind(4, deletedAt);
      q.exec();
    });
  }
  // Keeps the order of the rows, so comparing the result also checks how a list was sorted.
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
  // Each entry reads name, lower-cased type, default, primary key position. SQLite reports a
  // default as the text of its SQL expression, so a string default keeps its quotes:
  // "operation_mode text 'always_on' 0" is a text column defaulting to always_on that is not in
  // the key, while "-" means no default was declared.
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
  // The vectors are compared element by element, so a column added, renamed or moved by a
  // migration needs the same change at the same position in the list above.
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
  // An index that does not exist gives an empty table name and an empty column list, so both
  // expectations fail with the index name instead of crashing the test.
  for (const auto& c : cases) {
    EXPECT_EQ(IndexTable(c.index), c.table) << c.index;
    EXPECT_EQ(IndexColumns(c.index), c.columns) << c.index;
  }
}

TEST_F(ControllerStoreTest, OlderControllersTableGainsTheMissingColumnsWithDefaults) {
  // Uses a file of its own because the fixture's database has already been migrated and could not
  // show the upgrade of an older table.
  const std::string path = (dir_ / "old.db").string();
  {
    // The inner block ends the life of this handle before the same file is opened again for
    // migration.
    auto old = Database::Open(path);
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE((*old)
                    ->Exec("CREATE TABLE controllers (id text PRIMARY KEY, name text, status text, "
                           "updated_at datetime, deleted_at datetime);"
                           "INSERT INTO controllers VALUES ('c1', 'Tent', 'online', NULL, NULL);")
                    .ok());
  }
  auto db = OpenAndMigrate(path, false);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  // Columns appended by the migration come after the old ones; the set is complete either way.
  EXPECT_EQ(Layout(**db, "controllers").size(), 27u);

  // The row was there before the new columns were. SQLite gives existing rows the declared default
  // of an added column, hence 1800, 3 and 5, whereas is_active has no default, stays NULL and
  // reads as false.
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
  // The integers all differ from one another and from the column defaults (600 rather than 1800, 7
  // rather than 3, 9 rather than 5), so a skipped or swapped column shows up as a wrong value.
  // Only deleted_at is left out, which keeps the row findable.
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
  // The stored text has a fraction and an offset. Both sides go through the same parser, so this
  // checks that the right cell was read in full, not how the parser works.
  EXPECT_EQ(c.LastConnectionCheck, *ParseDbTime("2026-03-01 10:00:05.5+00:00"));
  EXPECT_TRUE(c.IsActive);
  // The JSON columns arrive parsed, not as text, so nested members can be reached directly.
  EXPECT_EQ(c.Ports["D4"]["triggerLogic"], "LOW");
  EXPECT_EQ(c.Ports["D4"]["isLocked"], true);
  EXPECT_EQ(c.Capabilities, json::Parse(R"(["i2c","ota"])"));
  EXPECT_EQ(c.Features, json::Parse(R"(["deep_sleep"])"));
  EXPECT_EQ(c.Connection.Type, "mqtt");
  EXPECT_EQ(c.Connection.SerialPort, "/dev/ttyUSB0");
  EXPECT_EQ(c.Connection.BaudRate, 115200);
  // The address is handed back exactly as stored, including its ":4210" suffix; the port column is
  // read separately and neither is derived from the other.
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
  // Ports holds JSON that stops halfway, capabilities holds no JSON at all, and most other columns
  // are NULL. None of this may fail the read: one bad cell must not make the controller impossible
  // to load.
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
  // Not empty like the others, because the insert left the column out and the schema default was
  // stored in its place.
  EXPECT_EQ(c->OperationMode, "always_on");
}

TEST_F(ControllerStoreTest, MissingAndSoftDeletedControllersAreNotFound) {
  Insert("live", 1);
  Insert("gone", 1, "2026-01-01 00:00:00");
  EXPECT_TRUE(FindController(*db_, "live").ok());
  // A soft-deleted id, an unknown id and the empty id give the same message, so a caller cannot
  // tell from the error whether the row once existed.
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
  // Nine fractional digits check that the stamp survives being written as text and parsed again:
  // the comparison below is for equality, so rounding to seconds on the way would fail it.
  const Time t = *ParseDbTime("2026-04-02 08:15:30.123456789+00:00");

  ASSERT_TRUE(SetLastConnectionCheck(*db_, "c1", t).ok());
  auto c1 = FindController(*db_, "c1");
  ASSERT_TRUE(c1.ok());
  EXPECT_EQ(c1->LastConnectionCheck, t);
  // The seeded row had no updated_at, so a non-zero time here can only come from the stamping
  // call, which moves both columns.
  EXPECT_FALSE(IsZeroTime(c1->UpdatedAt));

  EXPECT_EQ(Text("SELECT last_connection_check FROM controllers WHERE id = ?", "c2"), "<null>");
  // Stamping a soft-deleted row reports success yet writes nothing. The two checks after it cover
  // both columns, since touching updated_at alone would also be a change to a deleted record.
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
  // The ids are deliberately out of alphabetical order, so the expected c3, c2, c0 can only result
  // from insertion order. The rows left out are inactive (c1), soft-deleted (c5) and without a
  // value (c4).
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

  // Swaps one row out and another in to show that the order follows the position at insertion, not
  // the time of activation: c1 was inserted second, so it now comes ahead of c2 and c0 although it
  // was activated last.
  Exec("UPDATE controllers SET deleted_at = '2026-02-01 00:00:00' WHERE id = 'c3'");
  Exec("UPDATE controllers SET is_active = 1 WHERE id = 'c1'");
  rows = ListActiveControllers(*db_);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(Ids(*rows), (std::vector<std::string>{"c1", "c2", "c0"}));
}

TEST_F(ControllerStoreTest, NoActiveControllersIsAnEmptyList) {
  Insert("c1", 0);
  // Having nothing active is a success with no rows, unlike a look-up by id, which reports an
  // error when it finds nothing.
  auto rows = ListActiveControllers(*db_);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

// The inventory's side of the store: whole records, column updates, sealing, detaching, look-ups.
class ControllerRecordsTest : public ControllerStoreTest {
 protected:
  // Shared by the writes and reads of a test. The key must be exactly kLocalKeySize bytes long
  // here and differ from the one used where a login is meant not to open.
  crypto::SecretBox box_{std::string(crypto::kLocalKeySize, '\x2a')};

  // Gives the record the same values the schema would supply as defaults. Both times are set to
  // one fixed moment in the past, so a later write can be recognised by updated_at having moved.
  ControllerRow Record(const std::string& id, const std::string& name) {
    ControllerRow c;
    c.ID = id;
    c.Name = name;
    c.Type = "ESP32_WROOM_32";
    c.Status = "offline";
    c.CreatedAt = c.UpdatedAt = *ParseDbTime("2026-05-01 10:00:00");
    c.OperationMode = "always_on";
    c.SleepInterval = 1800;
    c.WifiRetries = 3;
    c.WifiRetryDelay = 5;
    return c;
  }
  // The insert has two ways of not succeeding: an error, or a plain false when a live row already
  // has the id or name. Both are checked, because the second would otherwise leave the test
  // running without its row.
  void Add(const ControllerRow& c) {
    auto r = InsertControllerIfUnique(*db_, c, box_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(*r) << c.ID;
  }
  // Reads the first column of the first row as raw text, bypassing the store's parsing, unsealing
  // and live-row filter. As with Text, no row and NULL look the same.
  std::string Cell(const std::string& sql) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::string("<null>");
      return q.getColumn(0).getString();
    });
  }
};

TEST_F(ControllerRecordsTest, UpdateKeysResolveAgainstTheFixedColumns) {
  struct Case {
    const char* key;
    const char* column;  // nullptr: names no column
  };
  // A key may be the column name, the field name (CreatedAt) or the camel-case JSON name
  // (lastConnectionCheck), and it has to match exactly: Last_Connection_Check resolves to nothing.
  // Keys that carry SQL fragments also resolve to nothing, which matters because a column name
  // cannot be bound as a parameter.
  const Case cases[] = {
      {"name", "name"},
      {"status", "status"},
      {"electrical_specs", "electrical_specs"},
      {"conn_mqtt_auth", "conn_mqtt_auth"},
      {"CreatedAt", "created_at"},
      {"MacAddress", "mac_address"},
      {"ID", "id"},
      {"lastConnectionCheck", "last_connection_check"},
      {"electricalSpecs", "electrical_specs"},
      {"wifiRetryDelay", "wifi_retry_delay"},
      {"connMqttID", "conn_mqtt_id"},
      {"connMqttUrl", "conn_mqtt_url"},
      {"bogus", nullptr},
      {"", nullptr},
      {"Last_Connection_Check", nullptr},
      {"mqttAuth", nullptr},  // a connection key on its own names no column
      {"name = 'x', status", nullptr},
      {"status\" = 'pwned', \"name", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ResolveControllerColumn(c.key);
    if (c.column == nullptr) {
      // value_or keeps the failure message printable when the optional is empty, which is the
      // expected case here.
      EXPECT_FALSE(got.has_value()) << c.key << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.column) << c.key;
    }
  }
}

TEST_F(ControllerRecordsTest, AnUnknownColumnFailsBeforeAnySql) {
  Add(Record("c1", "Main"));
  // Taken before the call because a rejected update must leave the time stamp alone as well as the
  // values.
  const std::string before = Cell("SELECT updated_at FROM controllers WHERE id = 'c1'");
  // The valid column comes first on purpose: if names were checked one at a time while writing,
  // status would already be "online" when the bad one was reached.
  Status st = UpdateControllerColumns(*db_, "c1", {{"status", "online"}, {"status\" = 'pwned', \"name", "x"}}, box_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "no such column: status\" = 'pwned', \"name");
  EXPECT_EQ(Cell("SELECT status FROM controllers WHERE id = 'c1'"), "offline");
  EXPECT_EQ(Cell("SELECT updated_at FROM controllers WHERE id = 'c1'"), before);
}

TEST_F(ControllerRecordsTest, ColumnValuesAreBoundByKind) {
  Add(Record("c1", "Main"));
  // Covers one value of each kind: an array stored as its JSON text, a JSON time, a boolean, a
  // whole number given as a floating-point value, and text with both kinds of quote. The name
  // appears twice to fix the rule for duplicates, which is that the last one wins.
  ASSERT_TRUE(UpdateControllerColumns(*db_, "c1",
                                      {{"capabilities", json::Parse(R"(["ota","i2c"])")},
                                       {"last_connection_check", "2026-06-01T12:00:00Z"},
                                       {"is_active", true},
                                       {"sleep_interval", 600.0},
                                       {"description", "it's \"quoted\""},
                                       {"name", "First"},
                                       {"name", "Second"}},
                                      box_)
                  .ok());
  auto c = FindController(*db_, "c1");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Capabilities, json::Parse(R"(["ota","i2c"])"));
  EXPECT_EQ(c->LastConnectionCheck, *ParseJsonTime("2026-06-01T12:00:00Z"));
  EXPECT_TRUE(c->IsActive);
  EXPECT_EQ(c->SleepInterval, 600);
  EXPECT_EQ(c->Description, "it's \"quoted\"");
  EXPECT_EQ(c->Name, "Second");
  // No updated_at was passed in, so the update sets it by itself. The record started at 2026-05-01
  // 10:00:00, and any later clock satisfies the check.
  EXPECT_GT(c->UpdatedAt, *ParseDbTime("2026-05-01 10:00:00"));
  // Asks SQLite for the storage class, because reading the cell as an integer would give 600 for a
  // stored real as well.
  EXPECT_EQ(Cell("SELECT typeof(sleep_interval) FROM controllers WHERE id = 'c1'"), "integer");
}

TEST_F(ControllerRecordsTest, UniquenessCountsLiveNamesAndIds) {
  Add(Record("c1", "Main"));
  struct Case {
    const char* id;
    const char* name;
    bool inserted;
  };
  // The first case clashes on the name, the second on the id, and both give false rather than an
  // error. The third goes in because names are compared with case: "main" is not "Main".
  const Case cases[] = {{"c2", "Main", false}, {"c1", "Other", false}, {"c3", "main", true}};
  for (const auto& c : cases) {
    auto r = InsertControllerIfUnique(*db_, Record(c.id, c.name), box_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.inserted) << c.id << " " << c.name;
  }
  // A soft-deleted name is free again; its id still holds the primary key.
  ASSERT_TRUE(SoftDeleteController(*db_, "c1").ok());
  EXPECT_TRUE(*InsertControllerIfUnique(*db_, Record("c4", "Main"), box_));
  // The store's own check looks at live rows only, so the deleted c1 passes it and the primary key
  // then refuses the insert. That is why this clash is an error while the ones above were a plain
  // false.
  auto clash = InsertControllerIfUnique(*db_, Record("c1", "Fresh"), box_);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Message(), "UNIQUE constraint failed: controllers.id");
}

TEST_F(ControllerRecordsTest, TheMqttLoginIsSealedOnDiskAndOpenedOnlyForTheLink) {
  ControllerRow c = Record("c1", "Main");
  c.IsActive = true;
  c.Connection.Type = "mqtt";
  c.Connection.MqttAuth = "grower:hunter2";
  Add(c);

  // Read straight from the cell, since a read through the store could have opened the value
  // already.
  const std::string stored = Cell("SELECT conn_mqtt_auth FROM controllers WHERE id = 'c1'");
  EXPECT_TRUE(crypto::SecretBox::IsSealed(stored)) << stored;
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);

  // Without a box the look-up hands back the sealed text unchanged; passing the box is what makes
  // it open the login.
  EXPECT_EQ(FindController(*db_, "c1")->Connection.MqttAuth, stored);
  EXPECT_EQ(FindController(*db_, "c1", &box_)->Connection.MqttAuth, "grower:hunter2");
  auto active = ListActiveControllers(*db_, &box_);
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ((*active)[0].Connection.MqttAuth, "grower:hunter2");
  // The row was read without a box, so the JSON form sees only sealed text. The user name cannot
  // be told from that, and the whole value is masked instead of showing "grower:" in front.
  EXPECT_EQ(ControllerToJson(*FindController(*db_, "c1"))["connection"]["mqttAuth"], "***MASKED***");

  // A login that no longer opens (another key) keeps the link from using it.
  crypto::SecretBox other(std::string(crypto::kLocalKeySize, '\x01'));
  // The two reads treat an unopenable login differently. Looking up one controller fails outright,
  // while the list keeps the row and blanks its login, so one bad record does not take the other
  // controllers out of the list.
  EXPECT_FALSE(FindController(*db_, "c1", &other).ok());
  EXPECT_EQ((*ListActiveControllers(*db_, &other))[0].Connection.MqttAuth, "");

  // Column writes seal too.
  ASSERT_TRUE(UpdateControllerColumns(*db_, "c1", {{"conn_mqtt_auth", "grower:newpass"}}, box_).ok());
  EXPECT_TRUE(crypto::SecretBox::IsSealed(Cell("SELECT conn_mqtt_auth FROM controllers WHERE id = 'c1'")));
  EXPECT_EQ(FindController(*db_, "c1", &box_)->Connection.MqttAuth, "grower:newpass");
}

TEST_F(ControllerRecordsTest, APlainStoredLoginIsReadAndSealedAtItsNextWrite) {
  // Raw SQL is needed here because the store's own writes would seal the login before it reached
  // the table.
  Exec("INSERT INTO controllers (id, name, is_active, conn_mqtt_auth) VALUES ('old', 'Old', 1, 'u:p')");
  // A value that does not look sealed passes through the box as it is, so rows holding plain
  // logins keep working until they are next saved.
  EXPECT_EQ(FindController(*db_, "old", &box_)->Connection.MqttAuth, "u:p");
  // This look-up takes no box, so the row carries the login as stored. Saving the unchanged row is
  // enough to seal it.
  auto row = FindControllerAnyState(*db_, "old");
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(SaveController(*db_, *row, box_).ok());
  const std::string stored = Cell("SELECT conn_mqtt_auth FROM controllers WHERE id = 'old'");
  EXPECT_TRUE(crypto::SecretBox::IsSealed(stored)) << stored;
  EXPECT_EQ(FindController(*db_, "old", &box_)->Connection.MqttAuth, "u:p");
}

TEST_F(ControllerRecordsTest, MaskingKeepsTheUserName) {
  struct Case {
    const char* stored;
    const char* shown;
  };
  // The value is split at its first colon, so "user:a:b" keeps "user" and hides "a:b", and text
  // without a colon is shown whole as a user name. Masking a masked value changes nothing. Sealed
  // text is recognised before the split; otherwise its leading "enc" would be shown as if it were
  // a user name.
  const Case cases[] = {
      {"", ""},
      {"user", "user"},
      {"user:secret", "user:***MASKED***"},
      {"user:a:b", "user:***MASKED***"},
      {":secret", ":***MASKED***"},
      {"user:***MASKED***", "user:***MASKED***"},
      {"enc:v1:c2VhbGVk", "***MASKED***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskMqttAuth(c.stored), c.shown) << c.stored;
}

TEST_F(ControllerRecordsTest, TheJsonFormListsTheFieldsInOrder) {
  ControllerRow c = Record("c1", "Main");
  c.Connection.MqttAuth = "u:p";
  c.ElectricalSpecs = json::Parse(R"({"adc_max":4095})");
  json::Value v = ControllerToJson(c);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The order and the mixed spelling (electrical_specs and CreatedAt among camel-case names) are
  // both part of what is compared, so tidying a key in the store breaks this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "name",
                                            "description",
                                            "macAddress",
                                            "type",
                                            "status",
                                            "lastConnectionCheck",
                                            "isActive",
                                            "ports",
                                            "capabilities",
                                            "features",
                                            "connection",
                                            "electrical_specs",
                                            "CreatedAt",
                                            "UpdatedAt",
                                            "DeletedAt",
                                            "operationMode",
                                            "sleepInterval",
                                            "wifiRetries",
                                            "wifiRetryDelay"}));
  // Compares the dumped text, so it also fixes the member order inside the connection. Empty
  // members are written out, not dropped, and the login is already masked in this form.
  EXPECT_EQ(
      json::Dump(v["connection"]),
      R"({"type":"","serialPort":"","baudRate":0,"ip":"","port":0,"mqttId":"","mqttAuth":"u:***MASKED***","mqttUrl":""})");
  EXPECT_EQ(v["electrical_specs"], json::Parse(R"({"adc_max":4095})"));
  // The two unset times differ in form: a controller that is not deleted has null here, while a
  // connection check that never happened is written as the zero time in year 1.
  EXPECT_TRUE(v["DeletedAt"].is_null());
  EXPECT_EQ(v["lastConnectionCheck"], "0001-01-01T00:00:00Z");
}

TEST_F(ControllerRecordsTest, DecodingAControllerReportsTheFirstWrongMember) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: decodes
  };
  // The message names the path to the member down to the nested one (connection.baudRate) and the
  // kind that was found. A number is quoted with its value, a string is not, and a body that is
  // not an object has no field to name.
  const Case cases[] = {
      {R"({"name":"Main","type":"X","sleepInterval":60,"connection":{"type":"mqtt","mqttAuth":"u:p"}})", nullptr},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field Controller.name of type string"},
      {R"({"connection":"mqtt"})", "json: cannot unmarshal string into field Controller.connection of type Connection"},
      {R"({"connection":{"baudRate":"fast"}})",
       "json: cannot unmarshal string into field Controller.connection.baudRate of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type Controller"},
  };
  for (const auto& c : cases) {
    auto r = ControllerFromJson(json::Parse(c.body));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->SleepInterval, 60);
      // Decoding keeps the login as plain text; masking belongs to the JSON output and sealing to
      // the writes.
      EXPECT_EQ(r->Connection.MqttAuth, "u:p");
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST_F(ControllerRecordsTest, DetachingRemovesOnlyThisControllersParentId) {
  // Only d1 and r1 should change. The others are near misses: an id that merely starts with C1
  // (d2), deleted rows (d3, r2), hardware that is not valid JSON (d4) or is NULL (d5), a parentId
  // one level down (d6), and another controller (r3).
  Exec(R"sql(
    INSERT INTO devices (id, name, hardware, deleted_at) VALUES
      ('d1', 'pump', '{"port":"D2","pins":[{"portId":"D2","gpio":2}],"parentId":"C1","expanderChannel":0}', NULL),
      ('d2', 'probe', '{"port":"A0","parentId":"C10"}', NULL),
      ('d3', 'gone', '{"port":"D3","parentId":"C1"}', '2026-01-01 00:00:00'),
      ('d4', 'broken', '{"parentId":"C1"', NULL),
      ('d5', 'blank', NULL, NULL),
      ('d6', 'nested', '{"port":"D4","note":{"parentId":"C1"}}', NULL);
    INSERT INTO relays (id, name, controller_id, deleted_at) VALUES
      ('r1', 'live', 'C1', NULL), ('r2', 'gone', 'C1', '2026-01-01 00:00:00'), ('r3', 'other', 'C2', NULL);
  )sql");
  ASSERT_TRUE(DetachControllerDevices(*db_, "C1").ok());
  ASSERT_TRUE(DetachControllerRelays(*db_, "C1").ok());
  struct Case {
    const char* sql;
    const char* value;
  };
  // The rows left alone must come back as the identical text, and d1 must lose parentId while its
  // other members keep their order. A detached relay holds an empty string, not NULL, which Cell
  // would have shown as "<null>".
  const Case cases[] = {
      {"SELECT hardware FROM devices WHERE id = 'd1'",
       R"({"port":"D2","pins":[{"portId":"D2","gpio":2}],"expanderChannel":0})"},
      {"SELECT hardware FROM devices WHERE id = 'd2'", R"({"port":"A0","parentId":"C10"})"},
      {"SELECT hardware FROM devices WHERE id = 'd3'", R"({"port":"D3","parentId":"C1"})"},
      {"SELECT hardware FROM devices WHERE id = 'd4'", R"({"parentId":"C1")"},
      {"SELECT hardware FROM devices WHERE id = 'd5'", "<null>"},
      {"SELECT hardware FROM devices WHERE id = 'd6'", R"({"port":"D4","note":{"parentId":"C1"}})"},
      {"SELECT controller_id FROM relays WHERE id = 'r1'", ""},
      {"SELECT controller_id FROM relays WHERE id = 'r2'", "C1"},
      {"SELECT controller_id FROM relays WHERE id = 'r3'", "C2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cell(c.sql), c.value) << c.sql;
}

TEST_F(ControllerRecordsTest, BusLookupsListWhatHangsOnThePortInOrder) {
  // Each row settles one question. In d1 slaveId wins over addr; in d2 "0x11" is read as
  // hexadecimal and an empty deleted_at counts as live; in d8 "35" is decimal. Of the relays, r1
  // names the port in its config and r2 through a channel, next to array members that are not
  // objects. Expander e2 has address 0 and so falls back to its slaveId, while e3 has neither and
  // drops out of the bus list.
  Exec(R"sql(
    INSERT INTO devices (id, name, status, hardware, config, deleted_at) VALUES
      ('d1', 'ph', 'online', '{"port":"UART_BUS_1","parentId":"C1"}', '{"slaveId":3,"addr":"9"}', NULL),
      ('d2', 'ec', 'offline', '{"port":"UART_BUS_1","parentId":"C1"}', '{"addr":"0x11"}', ''),
      ('d3', 'far', 'online', '{"port":"UART_BUS_1","parentId":"C10"}', '{"slaveId":4}', NULL),
      ('d4', 'gone', 'online', '{"port":"UART_BUS_1","parentId":"C1"}', '{"slaveId":5}', '2026-01-01 00:00:00'),
      ('d5', 'plain', 'online', '{"port":"UART_BUS_1","parentId":"C1"}', '{"driverId":"x"}', NULL),
      ('d6', 'broken', 'online', '{"port":"UART_BUS_1"', '{"slaveId":6}', NULL),
      ('d7', 'other port', 'online', '{"port":"UART_BUS_10","parentId":"C1"}', '{"slaveId":7}', NULL),
      ('d8', 'lux', 'online', '{"port":"UART_BUS_1","parentId":"C1"}', '{"addr":"35"}', NULL);
    INSERT INTO relays (id, name, status, controller_id, connection_strategy, config, channels, deleted_at) VALUES
      ('r1', 'rs485 board', 'online', 'C1', 'modbus', '{"uartPortId":"UART_BUS_1","slaveId":8}', '[]', NULL),
      ('r2', 'by channel', 'online', 'C1', 'modbus', '{"slaveId":9}', '[{"controllerPortId":"UART_BUS_1"},"x",7]', NULL),
      ('r3', 'no id', 'online', 'C1', 'modbus', '{"uartPortId":"UART_BUS_1"}', '[]', NULL),
      ('r4', 'i2c board', 'online', 'C1', 'i2c', '{"addr":"0x20","slaveId":1}', 'not json', NULL),
      ('r5', 'direct', 'online', 'C1', 'direct', '{"uartPortId":"UART_BUS_1","slaveId":10}', '[]', NULL);
    INSERT INTO expanders (id, name, status, controller_id, bus_port_id, i2_c_address, config, deleted_at) VALUES
      ('e1', 'mux', 'online', 'C1', 'UART_BUS_1', 32, '{}', NULL),
      ('e2', 'rtu', 'online', 'C1', 'UART_BUS_1', 0, '{"slaveId":12}', NULL),
      ('e3', 'bare', 'online', 'C1', 'UART_BUS_1', 0, '{}', NULL),
      ('e4', 'gone', 'online', 'C1', 'UART_BUS_1', 33, '{}', '2026-01-01 00:00:00');
  )sql");
  auto ids = ListBusOccupiedIds(*db_, "C1", "UART_BUS_1");
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  json::Value got = json::Value::array();
  for (const auto& r : *ids) got.push_back(r.ToJson());
  // Devices come first, then relays, then expanders, each in the order inserted. The hexadecimal
  // "0x11" has become 17. Rows d5, r3 and e3 are missing because they have no id to occupy, and r4
  // and r5 because their connection strategy is not modbus.
  EXPECT_EQ(json::Dump(got), R"([{"name":"ph","slaveId":3,"status":"online"},)"
                             R"({"name":"ec","slaveId":17,"status":"offline"},)"
                             R"({"name":"lux","slaveId":35,"status":"online"},)"
                             R"({"name":"rs485 board","slaveId":8,"status":"online"},)"
                             R"({"name":"by channel","slaveId":9,"status":"online"},)"
                             R"({"name":"mux","slaveId":32,"status":"online"},)"
                             R"({"name":"rtu","slaveId":12,"status":"online"}])");

  auto addrs = ListI2COccupiedAddresses(*db_, "C1", "UART_BUS_1");
  ASSERT_TRUE(addrs.ok()) << addrs.error().Message();
  got = json::Value::array();
  for (const auto& r : *addrs) got.push_back(r.ToJson());
  // The same data seen as I2C addresses: expanders now come before relays, and an expander's
  // address is reported as stored, so e2 and e3 appear with 0 instead of a fallback or an
  // omission. The i2c relay is listed although it names no port and its channels are not JSON; its
  // addr "0x20" gives 32 and wins over slaveId 1. Address 32 appears twice because duplicates are
  // not merged.
  EXPECT_EQ(json::Dump(got), R"([{"name":"ph","address":3,"status":"online","type":"device"},)"
                             R"({"name":"ec","address":17,"status":"offline","type":"device"},)"
                             R"({"name":"lux","address":35,"status":"online","type":"device"},)"
                             R"({"name":"mux","address":32,"status":"online","type":"expander"},)"
                             R"({"name":"rtu","address":0,"status":"online","type":"expander"},)"
                             R"({"name":"bare","address":0,"status":"online","type":"expander"},)"
                             R"({"name":"i2c board","address":32,"status":"online","type":"relay"}])");

  // The percent sign is the wildcard of SQL LIKE. Finding nothing shows that the ids are compared
  // literally, since as patterns these two would match the rows above.
  auto none = ListBusOccupiedIds(*db_, "C%", "UART_BUS_%");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(ControllerRecordsTest, ListingSeparatesLiveAndDeletedRows) {
  Add(Record("c1", "A"));
  Add(Record("c2", "B"));
  Add(Record("c3", "C"));
  ASSERT_TRUE(SoftDeleteController(*db_, "c2").ok());
  EXPECT_EQ(Ids(*ListControllers(*db_, false)), (std::vector<std::string>{"c1", "c3"}));
  auto deleted = ListControllers(*db_, true);
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(Ids(*deleted), (std::vector<std::string>{"c2"}));
  EXPECT_TRUE((*deleted)[0].DeletedAt.has_value());
  EXPECT_TRUE(FindControllerAnyState(*db_, "c2").ok());
  EXPECT_FALSE(FindController(*db_, "c2").ok());

  // Soft deletion only hides the row from the ordinary look-up; after the hard delete not even the
  // any-state look-up finds it.
  ASSERT_TRUE(HardDeleteController(*db_, "c2").ok());
  EXPECT_EQ(FindControllerAnyState(*db_, "c2").error().Message(), "record not found");
}

TEST_F(ControllerRecordsTest, WrittenTextIsTheDumpOfTheValue) {
  // The checks at the end go by position: 0 is an empty record, 1 the full one, and 2 to 4 hold
  // the out-of-range and fractional numbers. New rows belong at the end.
  std::vector<ControllerRow> rows;
  rows.push_back(ControllerRow{});
  // The name collects bytes that need care when written as JSON: quotes, angle brackets, an
  // ampersand, the paragraph separator U+2029 and a lone 0xfe, which is not valid UTF-8.
  ControllerRow full = Record("c1", "Main \"<1>\" & \xE2\x80\xA9 \xfe");
  full.Ports = json::Parse(R"({"D2":{"id":"D2","pin":2,"ratio":0.25},"A0":{"id":"A0","pin":1e21}})");
  full.Capabilities = json::Parse(R"(["ota","i2c"])");
  // Filled by position, in the order type, serial port, baud rate, IP, port, MQTT id, login, URL.
  // Several neighbours have the same type, so a swap would compile without complaint.
  full.Connection = {"mqtt", "/dev/ttyUSB0", 115200, "10.0.0.2", 4210, "m1", "grower:secret", "tcp://b:1883"};
  full.ElectricalSpecs = json::Parse(R"({"adc_max":4095})");
  full.DeletedAt = *ParseDbTime("2026-05-02 10:00:00");
  rows.push_back(full);
  for (const char* specs :
       {R"({"adc_max":1e30})", R"({"adc_max":-1e30})", R"({"adc_max":12.9})", R"("text")", "null"}) {
    ControllerRow c = Record("c2", "odd specs");
    c.ElectricalSpecs = json::Parse(specs);
    rows.push_back(c);
  }
  for (const auto& c : rows) {
    std::string out;
    WriteControllerJson(out, c);
    // One side appends text directly and the other builds a value and dumps it. They have to agree
    // byte for byte, so a field added to one must be added to the other at the same place.
    EXPECT_EQ(out, json::Dump(ControllerToJson(c))) << c.ID;
  }
  // Numbers beyond what the answer's integer holds are held at its ends, never cast unchecked.
  EXPECT_EQ(ControllerToJson(rows[2])["electrical_specs"]["adc_max"], INT64_MAX);
  EXPECT_EQ(ControllerToJson(rows[3])["electrical_specs"]["adc_max"], INT64_MIN);
  // A fraction within range is cut off, not rounded: 12.9 becomes 12.
  EXPECT_EQ(ControllerToJson(rows[4])["electrical_specs"]["adc_max"], 12);
}

TEST_F(ControllerRecordsTest, StoreKeptColumnsAndNumbersTheirColumnCannotHoldAreNotWritable) {
  // Two separate refusals are covered. The id and the three row times are refused under each of
  // the spellings listed, whatever the value, even null. Numbers are refused when the integer
  // column cannot hold them: 0.5 is not whole and -9.3e18 lies below the int64 minimum of about
  // -9.22e18, while -9e18 still fits.
  struct Case {
    const char* key;
    json::Value value;
    std::string error;  // empty: writable
  } cases[] = {
      {"id", "pwn", "field id cannot be updated"},
      {"ID", "pwn", "field ID cannot be updated"},
      {"created_at", "2026-01-01T00:00:00Z", "field created_at cannot be updated"},
      {"CreatedAt", "2026-01-01T00:00:00Z", "field CreatedAt cannot be updated"},
      {"createdAt", nullptr, "field createdAt cannot be updated"},
      {"updated_at", 1, "field updated_at cannot be updated"},
      {"UpdatedAt", "x", "field UpdatedAt cannot be updated"},
      {"deleted_at", "pwn", "field deleted_at cannot be updated"},
      {"DeletedAt", "pwn", "field DeletedAt cannot be updated"},
      {"deletedAt", nullptr, "field deletedAt cannot be updated"},
      {"conn_port", 1e30,
       "invalid value for field conn_port: json: cannot unmarshal number 1e+30 into field Controller.conn_port of type "
       "int64"},
      {"sleep_interval", 0.5,
       "invalid value for field sleep_interval: json: cannot unmarshal number 0.5 into field Controller.sleep_interval "
       "of type int64"},
      {"connBaudRate", -9.3e18,
       "invalid value for field connBaudRate: json: cannot unmarshal number -9.3e+18 into field "
       "Controller.connBaudRate "
       "of type int64"},
      {"conn_port", -9e18, ""},
      {"name", "x", ""},
      {"is_active", "yes", ""},  // the wrong kind is the column value's to refuse
      {"bogus", 1e30, ""},
  };
  // The error repeats the key as the caller spelled it (connBaudRate, not conn_baud_rate). An
  // unknown key such as bogus passes this check even with 1e30; rejecting it is left to the step
  // that resolves column names.
  for (const auto& c : cases) {
    EXPECT_TRUE(test::ErrorIs(CheckControllerFieldWritable(c.key, c.value), c.error)) << c.key;
  }
}

TEST_F(ControllerRecordsTest, ColumnValuesOfARequestMustFitTheColumnsKind) {
  // The key is used for the message and the column decides which kind is wanted. Number, boolean
  // and time columns refuse other kinds, null is accepted for a time, and a text column takes the
  // number 5 as it is.
  struct Case {
    const char* key;
    const char* column;
    json::Value value;
    std::string error;  // empty: taken as given (numbers as whole numbers)
  } cases[] = {
      {"sleep_interval", "sleep_interval", 600.0, ""},
      {"sleep_interval", "sleep_interval", "600",
       "invalid value for field sleep_interval: json: cannot unmarshal string into field Controller.sleep_interval of "
       "type int64"},
      {"isActive", "is_active", true, ""},
      {"is_active", "is_active", 1,
       "invalid value for field is_active: json: cannot unmarshal number 1 into field Controller.is_active of type "
       "bool"},
      {"lastConnectionCheck", "last_connection_check", "2026-06-01T12:00:00Z", ""},
      {"lastConnectionCheck", "last_connection_check", nullptr, ""},
      {"lastConnectionCheck", "last_connection_check", 5,
       "invalid value for field lastConnectionCheck: json: cannot unmarshal number 5 into field "
       "Controller.lastConnectionCheck of type time"},
      {"name", "name", 5, ""},
      {"capabilities", "capabilities", json::Value::array({"ota"}), ""},
      {"conn_mqtt_auth", "conn_mqtt_auth", "u:p", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test::ErrorIs(ControllerColumnValue(c.key, c.column, c.value), c.error)) << c.key;
  }
  // The loop checks only that the value is accepted; this checks what comes out of it.
  EXPECT_EQ(*ControllerColumnValue("sleep_interval", "sleep_interval", 600.0), 600);
  auto badTime = ControllerColumnValue("lastConnectionCheck", "last_connection_check", "yesterday");
  ASSERT_FALSE(badTime.ok());
  // Searching backwards from position 0 tests for a prefix. The rest of the message is the time
  // parser's wording, which this test does not pin down.
  EXPECT_EQ(badTime.error().Message().rfind("invalid value for field lastConnectionCheck: ", 0), 0u)
      << badTime.error().Message();
}

TEST_F(ControllerRecordsTest, ATransactionWritesAllOrNothing) {
  Add(Record("c1", "Main"));
  Add(Record("c2", "Other"));
  // Joins the columns into one string so that a single comparison covers them all. In SQL the
  // joined result is NULL if any part is NULL, which works here because the record sets all three.
  const std::string before = Cell("SELECT name || status || updated_at FROM controllers WHERE id = 'c1'");
  Status failed = RunControllerTransaction(*db_, box_, [&](ControllerTransaction& tx) -> Status {
    auto c = tx.Find("c1");
    if (!c) return c.error();
    // This update succeeds inside the transaction; it is the error returned after it that has to
    // undo the write, including the time stamp.
    if (Status st = tx.Update("c1", {{"name", c->Name + " renamed"}, {"status", "online"}}); !st) return st;
    return Error("refused after the write");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "refused after the write");
  EXPECT_EQ(Cell("SELECT name || status || updated_at FROM controllers WHERE id = 'c1'"), before);

  ASSERT_TRUE(RunControllerTransaction(*db_, box_, [&](ControllerTransaction& tx) -> Status {
                auto relays = tx.CountRelays("c1");
                if (!relays) return relays.error();
                // The fatal assertion macros need a function returning void, and this body returns
                // a Status, so the checks inside are the non-fatal kind.
                EXPECT_EQ(*relays, 0);
                // A failed look-up does not end the transaction by itself. Only the status
                // returned by the body decides, so the rename after it is still committed.
                EXPECT_EQ(tx.Find("ghost").error().Message(), "record not found");
                return tx.Update("c1", {{"name", "Renamed"}});
              }).ok());
  EXPECT_EQ(Cell("SELECT name FROM controllers WHERE id = 'c1'"), "Renamed");
  EXPECT_EQ(Cell("SELECT name FROM controllers WHERE id = 'c2'"), "Other");
}

TEST_F(ControllerRecordsTest, LiveControllersAreFoundByIdManyAtATime) {
  for (int i = 0; i < 3; ++i) Add(Record("c" + std::to_string(i), "n" + std::to_string(i)));
  ASSERT_TRUE(SoftDeleteController(*db_, "c1").ok());
  // Contains a repeated id, a soft-deleted one and one that does not exist. The thousand unknown
  // ids added next bring the total to 1005, above the 999 bound parameters that many SQLite builds
  // allow in one statement.
  std::vector<std::string> ids = {"c2", "c0", "c1", "c2", "ghost"};
  for (int i = 0; i < 1000; ++i) ids.push_back("x" + std::to_string(i));
  auto found = FindLiveControllers(*db_, ids);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  auto got = Ids(*found);
  // Sorted before comparing because the look-up need not return rows in the order asked for. The
  // repeated c2 must still come back once.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"c0", "c2"}));
  // An empty request is answered with an empty list, not with an error.
  EXPECT_TRUE(FindLiveControllers(*db_, {})->empty());
}

TEST_F(ControllerRecordsTest, LargePortMapsReadAsStoredAfterEveryChange) {
  // Port maps large enough to be kept parsed between reads; more of them than are kept.
  auto portMap = [](int variant) {
    // Forty ports whose pin is the port number plus the variant, so no two variants have the same
    // text: P0 has pin 0 in the first and 99 in the last. A stale map from an earlier round would
    // therefore show up as a mismatch.
    json::Value ports = json::Value::object();
    for (int p = 0; p < 40; ++p)
      ports["P" + std::to_string(p)] = json::Value::object({{"id", "P" + std::to_string(p)}, {"pin", p + variant}});
    // Sorting is by text, which puts P10 before P2, unlike the order in which the loop added them.
    // The comparison is between dumped texts, so this difference would count.
    json::SortKeys(ports);  // as a stored map reads back
    return ports;
  };
  Add(Record("c1", "Main"));
  for (int variant = 0; variant < 100; ++variant) {
    ASSERT_TRUE(UpdateControllerColumns(*db_, "c1", {{"ports", json::Dump(portMap(variant))}}, box_).ok());
    // Read twice because the second read may be served from a map kept by the first, and both have
    // to match what was just written.
    for (int read = 0; read < 2; ++read) {
      auto c = FindController(*db_, "c1");
      ASSERT_TRUE(c.ok());
      ASSERT_EQ(json::Dump(c->Ports), json::Dump(portMap(variant))) << variant;
    }
  }
  // Replaces a valid map with text that does not parse. The read afterwards must give null, not
  // the last map that did parse.
  ASSERT_TRUE(
      UpdateControllerColumns(*db_, "c1", {{"ports", "not json, but long enough: " + std::string(600, 'x')}}, box_)
          .ok());
  EXPECT_TRUE(FindController(*db_, "c1")->Ports.is_null());
}

}  // namespace
}  // namespace vm::db
