// The backup's record tables on a migrated database file: every table decodes what it exports,
// so rows written by the stores come back the same after an export, an emptied table and an
// insert of the decoded rows.
#include "backup/backup_tables.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/local_key.h"
#include "db/controller_store.h"
#include "db/dashboard.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/diary_store.h"
#include "db/flow_store.h"
#include "db/init_db.h"
#include "db/notification_store.h"
#include "db/nutrient_store.h"
#include "db/relay_store.h"
#include "db/resource_definition_store.h"
#include "db/resource_profile_store.h"
#include "db/saved_query_store.h"
#include "db/schema.h"
#include "db/session_store.h"
#include "db/settings_repo.h"
#include "db/template_store.h"
#include "support/temp_files.h"

namespace vm::backup {
namespace {

using namespace std::chrono_literals;

// Test times count from one fixed base, so a run does not depend on the clock. T(1, 250) is
// 1760000001 seconds and 250 microseconds after the epoch, and different offsets make two swapped
// time columns show up in a comparison.
db::Time T(int64_t seconds, int64_t micros = 0) {
  return db::Time{std::chrono::seconds{1760000000 + seconds} + std::chrono::microseconds{micros}};
}

// A fatal gtest assertion returns from its function without a value, so it compiles only in a void
// function. This one returns the unwrapped value and therefore records a failure with EXPECT.
template <class R>
R Must(Result<R> r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return std::move(*r);
}

// Being void, this helper can use the fatal ASSERT form, but that ends just the helper: the
// calling test or fill function goes on with its next statement and is merely marked as failed.
void MustOk(const Status& st) { ASSERT_TRUE(st.ok()) << st.error().Message(); }

// gtest builds a new fixture for each test, so each one starts from a freshly migrated file
// holding just the seeded rows. What one test's fill functions write is not seen by another.
class BackupTablesTest : public ::testing::Test {
 protected:
  // The opening is done here rather than in a constructor because ASSERT needs a void function.
  // When it fails, gtest skips the test body, so no test runs with a null db_.
  void SetUp() override {
    // The local variable may share its name with the namespace: a name in front of :: is looked up
    // among namespaces and types, so the call still reaches db::OpenAndMigrate.
    auto db = db::OpenAndMigrate(dir_ / "vm.db", false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }

  // Looks a table up by its backup key, which can differ from the SQL name: "programs" answers the
  // entry whose table is "templates". Code that builds SQL has to use the entry's table member,
  // not the key.
  const BackupTable& Table(std::string_view key) {
    const BackupTable* t = FindBackupTable(key);
    EXPECT_NE(t, nullptr) << key;
    return *t;
  }

  // The table's rows, read inside one read transaction as the backup reads them.
  json::Value Export(std::string_view key) {
    // The lambda names its return type so that the export's Result passes through Try unchanged,
    // with either the rows or the error.
    auto rows = db_->Try([&](SQLite::Database& c) -> Result<json::Value> {
      c.exec("BEGIN");
      auto r = Table(key).exportRows(c);
      // The transaction is ended before the result is looked at, also when exportRows reports an
      // error. SQLite does not nest transactions, so one left open would make the BEGIN of the
      // next Export fail.
      c.exec("COMMIT");
      return r;
    });
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    // After a failed export the caller gets a default value, and the EXPECT above has already
    // marked the test as failed.
    return rows.ok() ? *rows : json::Value();
  }

  // A plain insert of the decoded values; the columns a row leaves out take their declared
  // defaults.
  Status Insert(std::string_view table, const RowValues& values) {
    // Builds the statement from the columns the row really has. A row with id and name becomes
    // INSERT INTO flows (`id`, `name`) VALUES (?, ?), so a column that is not listed gets its
    // default, while one listed with a null is written as NULL.
    return db_->Try([&](SQLite::Database& c) {
      std::string columns, marks;
      for (const auto& [column, _] : values) {
        // The backticks let a column be named like an SQL keyword. The separator is chosen by
        // whether the text is still empty, so the first column gets no comma in front.
        columns += (columns.empty() ? "`" : ", `") + column + "`";
        marks += marks.empty() ? "?" : ", ?";
      }
      // SQLite does not accept an empty column list with an empty VALUES list, so a row without
      // columns needs the DEFAULT VALUES form.
      SQLite::Statement q(c, values.empty()
                                 ? "INSERT INTO " + std::string(table) + " DEFAULT VALUES"
                                 : "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + marks + ")");
      // SQLite numbers its parameters from 1. This loop walks the same container in the same order
      // as the one that wrote the marks, so the i-th value meets the i-th column.
      int i = 1;
      for (const auto& [_, v] : values) {
        std::visit(
            [&](const auto& x) {
              // The stored alternative is known at compile time inside the generic lambda. For a
              // null the bind call without a value is used, which binds NULL; the other
              // alternatives go to the matching bind overload.
              if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::nullptr_t>) {
                q.bind(i);
              } else {
                q.bind(i, x);
              }
            },
            v);
        ++i;
      }
      q.exec();
    });
  }

  // Runs plain SQL for states that a test sets up past the stores, such as an emptied table or a
  // deletion mark.
  void Exec(const std::string& sql) {
    MustOk(db_->Try([&](SQLite::Database& c) { c.exec(sql); }));
  }

  // Members are destroyed in reverse order, so with the directory declared first the database is
  // closed before its directory goes away.
  testsupport::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  // A fixed key of kLocalKeySize equal bytes keeps the tests repeatable. The parentheses matter:
  // they choose the string constructor taking a count and a character, where braces would make a
  // string of two characters.
  crypto::SecretBox box_{std::string(crypto::kLocalKeySize, '\x2a')};
};

// --- rows written through the stores, at least two per table ---

void FillDevices(db::Database& db, const crypto::SecretBox&) {
  // The first device fills the nested objects, lists and maps of the JSON form, so that the
  // columns behind them hold something other than their defaults when the round trip compares
  // them.
  auto d = Must(db::Device::FromJson(json::Parse(R"({
    "id": "dev-1", "name": "pH probe", "model": "ezo", "analyticsLabel": "tank_ph", "type": "SENSOR",
    "isEnabled": true, "status": "online", "subStatus": "ok", "tags": ["a", "b"], "group": "tank",
    "hardware": {"boardType": "ESP32", "port": "A0", "pin": 34, "parentId": "ctl-1", "expanderChannel": 2},
    "config": {"driverId": "driver-ph", "pollInterval": 5000}, "metadata": {"note": "x"},
    "dashboardPinned": true, "dashboardOrder": 3, "controllerOrder": 2, "baseUnit": "pH", "displayUnit": "pH",
    "displayUnits": {"ph": "pH"}, "calibrations": {"ph:linear": {"k": 1.5}},
    "lastReading": {"value": 6.1, "raw": 2.5, "unit": "pH", "timestamp": "2025-10-09T10:00:00Z"},
    "resourceRole": "ph", "parentDeviceId": "dev-0"})")));
  // The 250 microseconds show whether a fraction of a second survives storing, export and
  // decoding; the other times of this row are whole seconds.
  d.CreatedAt = T(1, 250);
  d.UpdatedAt = T(2);
  d.LastConnectionCheck = T(3);
  MustOk(db::InsertDevice(db, d));
  // The second device sets little more than its name and type, so the export also meets a row
  // whose optional members are unset.
  db::Device plain;
  plain.ID = "dev-2";
  plain.Name = "pump";
  plain.Type = "ACTUATOR";
  plain.CreatedAt = T(4);
  plain.UpdatedAt = T(4);
  MustOk(db::InsertDevice(db, plain));
}

void FillRelays(db::Database& db, const crypto::SecretBox&) {
  // In the round trip this runs before the controllers are filled, so "ctl-1" is a reference
  // without a stored target. One channel is occupied and one is free, which covers both shapes of
  // a channel entry.
  auto r = Must(db::Relay::FromJson(json::Parse(R"({
    "id": "rel-1", "name": "Board", "type": "4_channel", "status": "online", "controllerId": "ctl-1",
    "channels": [{"channelIndex": 0, "controllerPortId": "D1", "isOccupied": true,
                  "occupiedBy": {"type": "device", "id": "dev-2", "name": "pump"}},
                 {"channelIndex": 1, "isOccupied": false}],
    "connectionStrategy": "direct", "config": {"inverted": true}})")));
  r.CreatedAt = T(5);
  r.UpdatedAt = T(6);
  MustOk(db::InsertRelay(db, r));
  // A relay with no controller, no channels and no times set, next to the full one above.
  db::Relay orphan;
  orphan.ID = "rel-2";
  orphan.Name = "Spare";
  MustOk(db::InsertRelay(db, orphan));
}

void FillControllers(db::Database& db, const crypto::SecretBox& box) {
  auto c = Must(db::ControllerFromJson(json::Parse(R"({
    "id": "ctl-1", "name": "Main", "description": "rack", "macAddress": "AA:BB", "type": "esp32",
    "status": "online", "isActive": true, "ports": {"A0": {"mode": "adc"}}, "capabilities": ["adc"],
    "features": ["ota"], "connection": {"type": "mqtt", "mqttId": "main", "mqttAuth": "user:secret",
    "mqttUrl": "tcp://10.0.0.2:1883", "baudRate": 115200, "port": 4210, "ip": "10.0.0.9"},
    "electrical_specs": {"adc_max": 4095}, "operationMode": "deep_sleep", "sleepInterval": 600,
    "wifiRetries": 4, "wifiRetryDelay": 7})")));
  c.CreatedAt = T(7);
  c.UpdatedAt = T(8);
  // Two outcomes are checked here: Must reports an error, while ASSERT_TRUE catches a false
  // answer, which arrives as a successful Result and would otherwise pass unnoticed.
  ASSERT_TRUE(Must(db::InsertControllerIfUnique(db, c, box)));
  // The bare controller has no MAC address and no connection, so the nested connection object is
  // also exported from a row that has nothing to put in it.
  db::ControllerRow bare;
  bare.ID = "ctl-2";
  bare.Name = "Spare";
  ASSERT_TRUE(Must(db::InsertControllerIfUnique(db, bare, box)));
}

void FillTemplates(db::Database& db, const crypto::SecretBox&) {
  db::Template t;
  t.ID = "tpl-1";
  t.Name = "Day";
  t.Description = "grow";
  // The same 90 stands in the settings of the configuration text below. Change both together, so
  // that the record does not contradict itself.
  t.MinCycleInterval = 90;
  t.Configuration = R"({"settings":{"minCycleInterval":90,"mode":"x"},"timeSlots":[]})";
  t.CreatedAt = T(9);
  t.UpdatedAt = T(10);
  MustOk(db::InsertTemplate(db, t));
  db::Template empty;
  empty.ID = "tpl-2";
  empty.Name = "Empty";
  MustOk(db::InsertTemplate(db, empty));
}

void FillFlows(db::Database& db, const crypto::SecretBox&) {
  db::Flow f;
  f.ID = "flow-1";
  f.Name = "Dose";
  f.Mode = "SIMPLE";
  f.NodesJSON = R"([{"id":"n1","data":{"v":1.5}}])";
  f.EdgesJSON = "[]";
  f.VariablesJSON = R"({"x":1})";
  // False is the telling value here, because the column's default is active: if the export or the
  // decoder dropped the member, the flow would come back active and the comparison would fail.
  f.IsActive = false;
  f.TimeoutSec = 30;
  f.OnTimeout = "STOP";
  f.CreatedAt = T(11);
  f.UpdatedAt = T(12);
  MustOk(db::InsertFlow(db, f));
  db::Flow bare;
  bare.ID = "flow-2";
  bare.Name = "Bare";
  MustOk(db::InsertFlow(db, bare));
}

void FillRules(db::Database& db, const crypto::SecretBox&) {
  db::NotificationRule r;
  r.ID = "rule-1";
  r.Event = "DEVICE_OFFLINE";
  r.ChannelID = "chan-x";
  r.IsEnabled = true;
  r.Template = "{{ name }} is offline";
  MustOk(db::InsertNotificationRule(db, r));
  // This rule has neither channel nor template, the counterpart to the first one, which sets both.
  db::NotificationRule none;
  none.ID = "rule-2";
  none.Event = "PROGRAM_START";
  MustOk(db::InsertNotificationRule(db, none));
}

void FillRefills(db::Database& db, const crypto::SecretBox&) {
  // InsertRefill works on the raw connection, so both inserts run inside one Try. The lambda
  // declares Status as its return type because its branches return an error in one place and a
  // Status in another.
  MustOk(db.Try([](SQLite::Database& c) -> Status {
    db::ResourceRefill r;
    r.StockProfileID = "stock-1";
    r.Amount = 20.5;
    r.Price = 3.1;
    r.Currency = "EUR";
    r.RefillDate = "2025-10-01";
    r.CreatedAt = T(13);
    if (auto a = db::InsertRefill(c, r); !a) return a.error();
    // The same record is written a second time with its price taken away and a note added, which
    // gives one row with a price and one without. No id is set for either, since that column is
    // numbered by the database.
    r.Price.reset();
    r.Note = "free";
    if (auto b = db::InsertRefill(c, r); !b) return b.error();
    return Status::Ok();
  }));
}

void FillProfiles(db::Database& db, const crypto::SecretBox&) {
  MustOk(db.Try([](SQLite::Database& c) -> Status {
    db::ResourceProfile p;
    p.ID = "prof-1";
    p.Name = "Water";
    p.DeviceFilters = R"(["pump_a"])";
    p.StockSourceID = "stock-1";
    p.SortOrder = 2;
    p.CreatedAt = T(14);
    p.UpdatedAt = T(15);
    // Returning at the first failure keeps its message; going on would replace it with the outcome
    // of the second insert.
    if (Status st = db::InsertResourceProfile(c, p); !st) return st;
    p.ID = "prof-2";
    // The second profile differs where it matters for the round trip: it has no stock source and
    // it is inactive, while its other fields repeat those of the first.
    p.StockSourceID.reset();
    p.IsActive = false;
    return db::InsertResourceProfile(c, p);
  }));
}

void FillStockProfiles(db::Database& db, const crypto::SecretBox&) {
  MustOk(db.Try([](SQLite::Database& c) -> Status {
    db::ResourceStockProfile p;
    p.ID = "stock-1";
    p.Name = "Tank";
    p.Unit = "L";
    p.CreatedAt = T(16);
    p.UpdatedAt = T(17);
    if (Status st = db::InsertStockProfile(c, p); !st) return st;
    p.ID = "stock-2";
    // The inactive flag is written once as false, so that a decoder leaving it out would be
    // noticed.
    p.IsActive = false;
    return db::InsertStockProfile(c, p);
  }));
}

void FillDefinitions(db::Database& db, const crypto::SecretBox&) {
  // One row of its own is enough here, as the migrated database already brings seeded definitions
  // that are exported with it.
  db::ResourceDefinition d;
  d.Key = "co2_test";
  d.DisplayName = "CO2";
  d.BaseUnit = "g";
  d.IsTracked = true;
  d.UpdatedAt = T(18);
  MustOk(db::InsertResourceDefinition(db, d));
}

// A nutrient or diary record from its JSON form, inserted by the module's shared statement.
template <class R>
void InsertNutrient(db::Database& db, const char* body) {
  R r;
  MustOk(r.Decode(json::Parse(body)));
  // The insert gets a fixed time with 5 microseconds instead of the current one, so repeated runs
  // write the same rows. Both rows of a table share it and cannot be told apart by it.
  MustOk(db::InsertRow(db, r, T(19, 5)));
}

void FillTransactions(db::Database& db, const crypto::SecretBox&) {
  // The numbers agree with each other: 2 kg are 2000 in the normalized quantity, and 12.5 divided
  // by 2 gives the unit price of 6.25.
  InsertNutrient<db::FertilizerTransaction>(
      db, R"({"id":"tx-1","fertilizerId":"fert-1","type":"PURCHASE","quantity":2,"unit":"kg","normalizedQty":2000,
              "totalPrice":12.5,"unitPrice":6.25,"note":"n","batchId":"b1","date":"2025-10-02T00:00:00Z"})");
  InsertNutrient<db::FertilizerTransaction>(db, R"({"id":"tx-2","fertilizerId":"fert-1","type":"CONSUMPTION"})");
}

void FillDiaryLogs(db::Database& db, const crypto::SecretBox&) {
  // The blocks are a list of objects inside the record, so this row also takes nested JSON through
  // its column and back.
  InsertNutrient<db::DiaryLog>(db, R"({"id":"log-1","objectId":"obj-1","title":"Week 1",
      "recordedAt":"2025-10-03T08:00:00Z","blocks":[{"type":"text","content":"ok"}],"lastStatusColor":"green"})");
  InsertNutrient<db::DiaryLog>(db, R"({"id":"log-2","objectId":"obj-1"})");
}

void FillDiaryObjects(db::Database& db, const crypto::SecretBox&) {
  InsertNutrient<db::DiaryObject>(db, R"({"id":"obj-1","name":"Tent","type":"tent","growthStage":"veg",
      "settings":{"light":"18/6"}})");
  InsertNutrient<db::DiaryObject>(db, R"({"id":"obj-2","name":"Old","isArchived":true})");
}

void FillMixes(db::Database& db, const crypto::SecretBox&) {
  // The recipe, water profile and fertilizer named here are filled later in the round trip, so the
  // mix is stored while they do not exist yet.
  InsertNutrient<db::SolutionMix>(db, R"({"id":"mix-1","name":"A","recipeId":"rec-1","waterProfileId":"wp-1",
      "waterVolumeLiter":100,"concentration":1.5,"items":[{"fertilizerId":"fert-1","amount":12.5,"tank":"A"}],
      "totalCost":3.5,"estimatedEc":1.8,"crop":"tomato"})");
  InsertNutrient<db::SolutionMix>(db, R"({"id":"mix-2","name":"B"})");
}

void FillWaterProfiles(db::Database& db, const crypto::SecretBox&) {
  InsertNutrient<db::WaterProfile>(db, R"({"id":"wp-1","name":"Tap","ca":40.5,"mg":10,"ec":0.4,"ph":7.2})");
  InsertNutrient<db::WaterProfile>(db, R"({"id":"wp-2","name":"RO"})");
}

void FillRecipes(db::Database& db, const crypto::SecretBox&) {
  InsertNutrient<db::Recipe>(db, R"({"id":"rec-1","name":"Veg","crop":"tomato","n":180,"k":250.5,"targetEc":2.1})");
  InsertNutrient<db::Recipe>(db, R"({"id":"rec-2","name":"Bloom"})");
}

void FillFertilizers(db::Database& db, const crypto::SecretBox&) {
  // The metadata is a text that itself holds JSON, hence the escaped quotes; it has to come back
  // as a text and not as an object. Both flags are given as false explicitly.
  InsertNutrient<db::Fertilizer>(db, R"({"id":"fert-1","name":"CalNit","brand":"X","isLiquid":false,
      "nNo3":15.5,"ca":19,"groupTag":"A","metadata":"{\"k\":1}","eligibleForMix":false})");
  InsertNutrient<db::Fertilizer>(db, R"({"id":"fert-2","name":"Plain"})");
}

void FillSettings(db::Database& db, const crypto::SecretBox&) {
  db::SystemSetting ai;
  ai.Key = db::kAiConfigKey;
  // Keys stand at two depths, "sk-1" at the top and "sk-2" under the chat role.
  // ExportIsTheRecordsOwnForm searches the exported value for the first one, so it must stay in
  // this text.
  ai.Value = R"({"provider":"openai","apiKey":"sk-1","roles":{"chat":{"provider":"openai","apiKey":"sk-2"}}})";
  ai.Category = "ai";
  ai.DataType = "json";
  MustOk(db::SaveSystemSetting(db, ai));
}

void FillStandards(db::Database& db, const crypto::SecretBox&) {
  db::MeasurementStandard s;
  s.Category = "TestVolume";
  s.BaseUnit = "ml";
  s.DisplayUnit = "L";
  s.IsAuto = true;
  s.Precision = 2;
  MustOk(db::SaveMeasurementStandard(db, s));
}

void FillSections(db::Database& db, const crypto::SecretBox&) {
  db::UIDashboardSection s;
  s.ID = "sec-test";
  s.SectionKey = "test_section";
  s.Title = "Test";
  // This field takes a parsed value where other fills pass JSON as text. The 1.5 beside the list
  // shows that a fraction inside it is kept.
  s.ConfigJSON = json::Parse(R"({"deviceIds":["dev-1"],"n":1.5})");
  s.SortOrder = 9;
  s.IsEnabled = false;
  s.CreatedAt = T(20);
  s.UpdatedAt = T(21);
  MustOk(db::InsertDashboardSection(db, s));
}

void FillSavedQueries(db::Database& db, const crypto::SecretBox&) {
  // One query has a time with microseconds and the next a whole second, so both written forms of a
  // time are read back.
  MustOk(db::InsertSavedQuery(db, {"q-1", "Dry days", R"({"criteria":[]})", T(22, 7)}));
  MustOk(db::InsertSavedQuery(db, {"q-2", "Other", "{}", T(23)}));
}

// The journal writes these two tables from its own floor; the rows here carry its columns.
void FillInsights(db::Database& db, const crypto::SecretBox&) {
  // The first row has a time with a +02:00 offset and the second one with +00:00. The second also
  // holds empty texts in its JSON columns, so the export has to cope with a text there that is not
  // JSON.
  MustOk(db.Try([](SQLite::Database& c) {
    c.exec(
        "INSERT INTO insight_sessions (id, program_id, window_id, date, timestamp, template_name, window_name, "
        "window_start, window_end, sensors_json, actuators_json) VALUES ('ins-1', 'tpl-1', 'w1', '2025-10-04', "
        "'2025-10-04 08:00:00+02:00', 'Day', 'Morning', '08:00', '10:00', '{\"tank_ph\":{\"avg\":6.1}}', '{}'), "
        "('ins-2', '', 'w2', '2025-10-05', '2025-10-05 06:00:00+00:00', '', '', '', '', '', '')");
  }));
}

void FillJournal(db::Database& db, const crypto::SecretBox&) {
  // As with the insights, a full row stands beside one whose optional texts are empty,
  // details_json included. The lambda returns nothing, and Try then answers a plain Status.
  MustOk(db.Try([](SQLite::Database& c) {
    c.exec(
        "INSERT INTO journal_windows (id, date, window_id, window_name, program_id, program_name, window_start, "
        "window_end, status, details_json, created_at) VALUES ('jw-1', '2025-10-04', 'w1', 'Morning', 'tpl-1', "
        "'Day', '08:00', '10:00', 'completed', '{\"windowId\":\"w1\"}', '2025-10-04 10:00:00+02:00'), "
        "('jw-2', '2025-10-05', 'w2', '', '', '', '', '', '', '', '2025-10-05 10:00:00+00:00')");
  }));
}

void FillSessions(db::Database& db, const crypto::SecretBox&) {
  db::Session s;
  s.ID = "sess-1";
  s.ParentSessionID = "sess-0";
  s.ProgramID = "tpl-1";
  s.WindowID = "w1";
  s.TriggerID = "t1";
  // The start uses six digits of microseconds, so a loss of precision anywhere on the way changes
  // the exported text.
  s.StartTime = T(24, 123456);
  s.EndTime = T(25);
  s.Status = db::kSessionCompleted;
  s.MetaJSON = R"({"k":"v"})";
  MustOk(db::CreateSession(db, s, 2h));
  // The second session has no parent, program or end time, so it goes through the round trip with
  // these left unset.
  db::Session running;
  running.ID = "sess-2";
  running.StartTime = T(26);
  MustOk(db::CreateSession(db, running, 0s));
}

struct RoundTrip {
  std::string_view key;
  // The fill functions share one signature so that they fit this pointer; that is why they take
  // the box, though FillControllers is the one that uses it.
  void (*fill)(db::Database&, const crypto::SecretBox&);
};

// In restore order; the seeded settings, standards, sections and definitions come along.
const RoundTrip kRoundTrips[] = {
    {"devices", FillDevices},
    {"relays", FillRelays},
    {"controllers", FillControllers},
    {"programs", FillTemplates},
    {"flows", FillFlows},
    {"notification_rules", FillRules},
    {"resource_refills", FillRefills},
    {"resource_profiles", FillProfiles},
    {"resource_stock_profiles", FillStockProfiles},
    {"resource_definitions", FillDefinitions},
    {"fertilizer_transactions", FillTransactions},
    {"diary_logs", FillDiaryLogs},
    {"diary_objects", FillDiaryObjects},
    {"solution_mixes", FillMixes},
    {"water_profiles", FillWaterProfiles},
    {"recipes", FillRecipes},
    {"fertilizers", FillFertilizers},
    {"system_settings", FillSettings},
    {"measurement_standards", FillStandards},
    {"dashboard_sections", FillSections},
    {"saved_queries", FillSavedQueries},
    {"insight_sessions", FillInsights},
    {"journal_windows", FillJournal},
    {"sessions", FillSessions},
};

TEST_F(BackupTablesTest, TheTwentyFourKeysInRestoreOrder) {
  // The sizes are compared with ASSERT first, because the loop below indexes kRoundTrips by the
  // position in BackupTables and would otherwise run past its end if a table were added.
  ASSERT_EQ(BackupTables().size(), std::size(kRoundTrips));
  for (size_t i = 0; i < BackupTables().size(); ++i) EXPECT_EQ(BackupTables()[i].key, kRoundTrips[i].key) << i;
  // These two keys differ from the SQL names behind them, so a mix-up of key and table would show
  // here.
  EXPECT_EQ(Table("programs").table, "templates");
  EXPECT_EQ(Table("dashboard_sections").table, "ui_dashboard_sections");
  // An unknown key answers null, which is what lets the Table helper detect a misspelled one.
  EXPECT_EQ(FindBackupTable("expanders"), nullptr);
}

TEST_F(BackupTablesTest, EveryTableDecodesWhatItExports) {
  // The loop works on one database, so the tables filled and restored in earlier rounds keep their
  // rows while later ones run. A new table needs a fill function and an entry at its restore
  // position.
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(std::string(c.key));
    c.fill(*db_, box_);
    const BackupTable& t = Table(c.key);
    const json::Value before = Export(c.key);
    ASSERT_TRUE(before.is_array());
    // Without a row the loops below would have nothing to compare, and the test would pass without
    // having shown anything.
    ASSERT_GE(before.size(), 1u);
    // The rows carry every column of the table's declaration between them (a record's JSON form
    // leaves some members out while null or 0, which their columns' defaults give back), so
    // nothing stored is lost on the way.
    const auto declaration = std::find_if(db::RecordTables().begin(), db::RecordTables().end(),
                                          [&](const db::TableSpec& s) { return s.name == t.table; });
    ASSERT_NE(declaration, db::RecordTables().end());
    std::set<std::string> declared;
    for (const auto& column : declaration->columns) declared.insert(column.name);
    // The columns are gathered over the whole export because a single row may leave some out: if
    // one row carries a and b and another a and c, the set is a, b and c.
    std::set<std::string> carried;
    std::vector<RowValues> decoded;
    for (const json::Value& row : before) {
      auto values = t.decodeRow(row);
      ASSERT_TRUE(values.ok()) << values.error().Message() << "\n" << json::Dump(row);
      // The names are collected before the next line moves the values away.
      for (const auto& [column, _] : *values) carried.insert(column);
      decoded.push_back(std::move(*values));
    }
    // Equality works in both directions: a declared column that no row carries fails, and so does
    // a decoded column that the table does not declare.
    EXPECT_EQ(carried, declared);
    // A real DELETE is needed here. Rows merely marked as deleted would vanish from the export
    // too, but their ids would still collide with the inserts below.
    Exec("DELETE FROM " + std::string(t.table));
    ASSERT_EQ(Export(c.key).size(), 0u);
    // The rows go back in the order they were exported in, which the comparison of the two exports
    // below depends on.
    for (const RowValues& values : decoded) MustOk(Insert(t.table, values));
    // Comparing the written text instead of the values also covers the order of the rows and the
    // way numbers are written.
    EXPECT_EQ(json::Dump(Export(c.key)), json::Dump(before));
  }
}

TEST_F(BackupTablesTest, ExportIsTheRecordsOwnForm) {
  FillDevices(*db_, box_);
  FillFlows(*db_, box_);
  FillSettings(*db_, box_);
  auto devices = Must(db::ListDevices(*db_, false));
  json::Value own = json::Value::array();
  for (const auto& d : devices) own.push_back(d.ToJson());
  // The listing orders by controller order, the export as the rows are stored.
  json::Value exported = Export("devices");
  // With equal sizes, finding each listed row in the export is enough to show that both hold the
  // same rows, since the ids make the rows distinct.
  ASSERT_EQ(exported.size(), own.size());
  for (const auto& row : own) EXPECT_NE(std::find(exported.begin(), exported.end(), row), exported.end());

  auto flows = Must(db::ListFlows(*db_, false));
  json::Value ownFlows = json::Value::array();
  for (const auto& f : flows) ownFlows.push_back(f.ToJson());
  // Comparing two arrays is sensitive to order, so this also requires that flows are listed and
  // exported in the same sequence.
  EXPECT_EQ(Export("flows"), ownFlows);

  // Every setting, the AI configuration included, with its keys as stored.
  bool sawAi = false;
  for (const auto& row : Export("system_settings")) {
    if (row["key"] == db::kAiConfigKey) {
      sawAi = true;
      // The value is a JSON text inside the row, so the stored key is searched for as a substring;
      // an export that masked it would fail here.
      EXPECT_NE(row["value"].get<std::string>().find("sk-1"), std::string::npos);
    }
  }
  // Without this flag the check inside the loop would pass unnoticed if the AI setting were
  // missing from the export.
  EXPECT_TRUE(sawAi);
}

TEST_F(BackupTablesTest, SoftDeletedRowsAreNotExported) {
  FillFlows(*db_, box_);
  FillControllers(*db_, box_);
  FillTemplates(*db_, box_);
  // For these three tables the deletion goes through the stores, so their way of marking a row has
  // to match what the export filters on.
  MustOk(db::SoftDeleteFlow(*db_, "flow-1"));
  MustOk(db::SoftDeleteController(*db_, "ctl-1"));
  MustOk(db::SoftDeleteTemplate(*db_, "tpl-2", T(30)));
  FillDevices(*db_, box_);
  // For devices and relays the mark is set directly in deleted_at, which ties the export's filter
  // to that column itself.
  Exec("UPDATE devices SET deleted_at = '2025-10-01 00:00:00+00:00' WHERE id = 'dev-2'");
  FillRelays(*db_, box_);
  Exec("UPDATE relays SET deleted_at = '2025-10-01 00:00:00+00:00' WHERE id = 'rel-1'");
  // Reduces an export to its ids. As a set, the result does not depend on the row order.
  auto ids = [&](std::string_view key) {
    std::set<std::string> out;
    for (const auto& row : Export(key)) out.insert(row["id"].get<std::string>());
    return out;
  };
  // Each table had two rows and one was deleted. Naming the exact remaining set shows both that
  // the deleted row is gone and that the live one stayed.
  EXPECT_EQ(ids("flows"), std::set<std::string>{"flow-2"});
  EXPECT_EQ(ids("controllers"), std::set<std::string>{"ctl-2"});
  EXPECT_EQ(ids("programs"), std::set<std::string>{"tpl-1"});
  EXPECT_EQ(ids("devices"), std::set<std::string>{"dev-1"});
  EXPECT_EQ(ids("relays"), std::set<std::string>{"rel-2"});
}

// Tells a column that is absent from one that is present with a null: the first is left to its
// default on insert, the second is written as NULL.
bool HasColumn(const RowValues& values, std::string_view column) {
  return std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == column; });
}

TEST_F(BackupTablesTest, ARowThatDoesNotFitFailsWithTheDecodersText) {
  struct Case {
    std::string_view key;
    const char* row;
    const char* message;
  };
  // The texts are compared in full. They name the JSON type found, the path of the member and the
  // type wanted; a nested member adds its parent, as in Controller.connection.port.
  const Case cases[] = {
      {"flows", R"({"id":"f","timeoutSec":"ten"})",
       "json: cannot unmarshal string into field Flow.timeoutSec of type int64"},
      {"devices", R"({"id":"d","dashboardOrder":"x"})",
       "json: cannot unmarshal string into field Device.dashboardOrder of type int64"},
      {"recipes", R"({"id":"r","n":"lots"})", "json: cannot unmarshal string into field Recipe.n of type float64"},
      {"resource_refills", R"({"price":"cheap"})",
       "json: cannot unmarshal string into field ResourceRefill.price of type float64"},
      // Checks of the record's own decoder beyond its stored fields hold as well.
      {"resource_definitions", R"({"key":"k","availableUnits":"kg"})",
       "json: cannot unmarshal string into field ResourceDefinition.availableUnits of type []string"},
      {"controllers", R"({"id":"c","connection":{"port":"80"}})",
       "json: cannot unmarshal string into field Controller.connection.port of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    auto r = Table(c.key).decodeRow(json::Parse(c.row));
    // The check has to be fatal, because the next line reads the error, which exists just in a
    // failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // A row that is no object fits no record.
  for (const BackupTable& t : BackupTables()) {
    // A text, a list and a number are tried on each of the 24 tables, 72 decodes in all. Only the
    // start of the message is compared, as the rest differs from record to record.
    for (const char* row : {R"("text")", "[1]", "5"}) {
      auto r = t.decodeRow(json::Parse(row));
      ASSERT_FALSE(r.ok()) << t.key << " " << row;
      EXPECT_NE(r.error().Message().find("json: cannot unmarshal"), std::string::npos) << t.key;
    }
  }
}

TEST_F(BackupTablesTest, UnknownMembersAreIgnoredAndAbsentOnesYieldNoColumn) {
  const auto& flows = Table("flows");
  auto plain = flows.decodeRow(json::Parse(R"({"id":"f1","name":"A"})"));
  // "executionCount" holds a text where a number would be expected, and the row still decodes: an
  // unknown member is skipped without a look at its type.
  auto extra = flows.decodeRow(json::Parse(R"({"id":"f1","name":"A","usedIn":[1],"executionCount":"many"})"));
  ASSERT_TRUE(plain.ok() && extra.ok());
  EXPECT_EQ(*plain, *extra);
  // The two columns are id and name; nothing is made up for the members the row leaves out.
  EXPECT_EQ(plain->size(), 2u);

  // A flow without "isActive" takes the column default (active); one with false stays inactive.
  EXPECT_FALSE(HasColumn(*plain, "is_active"));
  MustOk(Insert("flows", *plain));
  auto off = flows.decodeRow(json::Parse(R"({"id":"f2","isActive":false,"deletedAt":null})"));
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE(HasColumn(*off, "is_active"));
  // A null is carried: the column is written NULL, not left to its default.
  ASSERT_TRUE(HasColumn(*off, "deleted_at"));
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(
      std::find_if(off->begin(), off->end(), [](const auto& v) { return v.first == "deleted_at"; })->second));
  // The NULL in deleted_at means not deleted, so this flow appears in the export below next to the
  // first one.
  MustOk(Insert("flows", *off));
  const json::Value rows = Export("flows");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["isActive"], true);
  // The first row gave no validation status, so "VALID" can come only from the column's default.
  EXPECT_EQ(rows[0]["validationStatus"], "VALID");
  EXPECT_EQ(rows[1]["isActive"], false);

  // A controller's nested connection gives only the columns of the members it carries.
  auto ctl = Table("controllers").decodeRow(json::Parse(R"({"id":"c","connection":{"ip":"10.0.0.1"}})"));
  ASSERT_TRUE(ctl.ok());
  EXPECT_TRUE(HasColumn(*ctl, "conn_ip"));
  EXPECT_FALSE(HasColumn(*ctl, "conn_mqtt_auth"));
  EXPECT_FALSE(HasColumn(*ctl, "operation_mode"));

  // An auto-increment id that is absent or 0 is left to the database; another one is kept.
  for (const char* row : {R"({"amount":1})", R"({"id":0,"amount":1})"}) {
    auto refill = Table("resource_refills").decodeRow(json::Parse(row));
    ASSERT_TRUE(refill.ok());
    // An id column holding 0 would be stored as the id 0; leaving it out makes SQLite assign the
    // next number.
    EXPECT_FALSE(HasColumn(*refill, "id")) << row;
  }
  auto kept = Table("resource_refills").decodeRow(json::Parse(R"({"id":7,"amount":1})"));
  ASSERT_TRUE(kept.ok());
  // An id such as 7 has to survive, so that a restored refill keeps the number it was exported
  // with.
  EXPECT_TRUE(HasColumn(*kept, "id"));
}

}  // namespace
}  // namespace vm::backup
