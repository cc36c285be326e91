// The device answers byte for byte: the list, the deleted list, the orphans and one device of a mixed
// installation, compared with the answers the handlers gave before they wrote straight into the
// answer buffer. Everything in the fixture is fixed (ids, times, templates of its own), so any
// change of a byte is a change of the answer form.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "inventory/device_api.h"
#include "inventory/device_fixture.h"
#include "support/build_paths.h"
#include "support/temp_files.h"

namespace vm::inventory {
namespace {

// An answer as the handlers gave it, kept beside this file.
std::string Established(const std::string& name) {
  // The path is built from the source directory, so the expected answers are read where they are
  // kept and need no copy beside the test program.
  return testsupport::ReadFile(std::filesystem::path(testsupport::kSourceDir) / "tests/inventory/testdata" / name);
}

// SetUp lays out one fixed installation, the same for each test, and Answer runs a handler on it.
// A new device or controller here can change several expected files at once, so the rows are best
// treated as part of those files.
class DeviceAnswerTest : public DeviceFixture {
 protected:
  void SetUp() override {
    // Must come first: the service, the database, the directory and the template manager used
    // below belong to the base fixture.
    DeviceFixture::SetUp();
    api_ = std::make_unique<DeviceApi>(DeviceApi{*service_, *db_});
    // Templates of the fixture's own, so the catalog shipped with the server can change freely.
    testsupport::WriteFile(dir_ / "custom_templates" / "devices" / "sensors" / "tpl_probe.json",
                           R"({"id":"tpl_probe","name":"Probe <T> & co","type":"SENSOR",
                               "roles":{"temp":{"defaultStrategy":"offset","displayUnits":["C","F"]}},
                               "measurements":{"t":{"limits":{"min":-40,"max":85.5}}},
                               "ratio":0.1,"big":1e21,"tiny":-0.000001,"flag":false,"none":null})");
    // The commands differ in shape: params with a slaveId, plain text instead of an object, no
    // params, params without a slaveId, and params that are an array. The devices on this template
    // vary as well: b-parent has slaveId 4, d-kid2 has 9 and c-kid has none.
    testsupport::WriteFile(dir_ / "custom_templates" / "devices" / "sensors" / "tpl_bus.json",
                           R"({"id":"tpl_bus","name":"Bus","commands":{"READ":{"params":{"slaveId":1,"reg":0}},
                               "RAW":"text","PING":{"cmd":"PING"},"SET":{"params":{"value":2}},
                               "LIST":{"params":[1,2]}}})");
    // Called once both files are written, since a template file added after the load would not be
    // part of it.
    templates_->LoadCustomDeviceTemplates();

    // A board type meant to be unknown, an adc_max of 0 and a login with a password, which makes
    // this the controller with the edge values. The last argument goes into the SQL unquoted, so
    // NULL is the keyword and the date for c3 brings its own quotes.
    Controller("c1", "Main", "NoSuchBoard", "online", R"({"D2":{"id":"D2","pin":2,"isOccupied":false}})",
               R"({"adc_max":0})", "grower:secret", "NULL");
    Controller("c2", "Side", kUnoType, "offline", "{}", R"({"adc_max":4095})", "", "NULL");
    Controller("c3", "Gone", kUnoType, "online", "{}", R"({"adc_max":1})", "", "'2026-01-05 00:00:00+00:00'");

    // Covers the text and number forms where writers differ: an escaped quote, angle brackets, an
    // ampersand, a letter outside ASCII, a fraction and 1e21.
    Device(R"({"id":"a-probe","name":"Probe \"A\" <1> & é","type":"SENSOR","isEnabled":true,
               "status":"online","controllerOrder":0,"dashboardOrder":3,"tags":["zone-1","<b>"],
               "hardware":{"parentId":"c1","port":"D2","pin":2},
               "config":{"driverId":"tpl_probe","activeRole":"temp","sampling":{"count":2,"delayMs":10}},
               "metadata":{"x":[1,2.5,"<&>"]},"displayUnits":{"t":"C"},
               "lastReading":{"value":21.5,"raw":1e21,"unit":"C","timestamp":"2026-01-02T03:04:05Z"},
               "created_at":"2026-01-02T00:00:01Z","updated_at":"2026-01-02T00:00:02Z"})");
    Device(R"({"id":"b-parent","name":"EC bus","controllerOrder":1,
               "hardware":{"parentId":"c2","port":"A0"},"config":{"driverId":"tpl_bus","slaveId":4,"baudRate":9600},
               "created_at":"2026-01-02T00:00:03Z","updated_at":"2026-01-02T00:00:03Z"})");
    // Shares controllerOrder 1 with its parent and with d-kid2, and its created_at with d-kid2.
    // The order of such ties is part of the expected bytes, so changing one of these values may
    // move entries in the list.
    Device(R"({"id":"c-kid","name":"EC kid","controllerOrder":1,"parentDeviceId":"b-parent",
               "config":{"driverId":"tpl_bus"},
               "created_at":"2026-01-02T00:00:04Z","updated_at":"2026-01-02T00:00:04Z"})");
    Device(R"({"id":"d-kid2","name":"EC kid 2","controllerOrder":1,"parentDeviceId":"b-parent",
               "config":{"driverId":"tpl_bus","slaveId":9},
               "created_at":"2026-01-02T00:00:04Z","updated_at":"2026-01-02T00:00:05Z"})");
    Device(R"({"id":"e-relay","name":"Pump","type":"ACTUATOR","controllerOrder":0,
               "hardware":{"relayId":"r1","channel":1},"calibrations":{"temp:offset":{"offset":-0.5}},
               "created_at":"2026-01-02T00:00:06Z","updated_at":"2026-01-02T00:00:06Z"})");
    // Points at c3, the deleted controller, and at a template that is not among those written
    // above.
    Device(R"({"id":"f-unknown","name":"Unknown","controllerOrder":2,
               "hardware":{"parentId":"c3","port":"D3"},"config":{"driverId":"no_such_template"},
               "created_at":"2026-01-02T00:00:07Z","updated_at":"2026-01-02T00:00:07Z"})");
    // The parent named here is not inserted, in contrast to i-kid-of-deleted, whose parent has a
    // row that is marked as deleted.
    Device(R"({"id":"g-lost","name":"Lost kid","controllerOrder":2,"parentDeviceId":"ghost",
               "config":{"driverId":"tpl_bus"},
               "created_at":"2026-01-02T00:00:08Z","updated_at":"2026-01-02T00:00:08Z"})");
    Device(R"({"id":"h-deleted","name":"Deleted kid","parentDeviceId":"b-parent","config":{"driverId":"tpl_bus"},
               "created_at":"2026-01-02T00:00:09Z","updated_at":"2026-01-02T00:00:09Z",
               "deleted_at":"2026-01-03T00:00:00Z"})");
    Device(R"({"id":"i-kid-of-deleted","name":"Kid of deleted","controllerOrder":3,"parentDeviceId":"h-deleted",
               "hardware":{"parentId":"c1"},"config":{"driverId":"tpl_bus"},
               "created_at":"2026-01-02T00:00:10Z","updated_at":"2026-01-02T00:00:10Z"})");
    Device(R"({"id":"j-plain","controllerOrder":3,
               "created_at":"2026-01-02T00:00:10Z","updated_at":"2026-01-02T00:00:11Z"})");
    // Text that is not valid UTF-8 and the line separator, as stored by hand.
    Exec("UPDATE devices SET name = CAST(X'6261FF6E' AS TEXT) WHERE id = 'j-plain'");
    // char(8232) is U+2028 and char(9) is a tab. JSON demands an escape for the tab but allows
    // U+2028 to stand raw, so the expected files settle which form is written.
    Exec("UPDATE devices SET model = 'line' || char(8232) || 'sep' || char(9) WHERE id = 'j-plain'");
  }

  void Controller(const std::string& id, const std::string& name, const std::string& type, const std::string& status,
                  const std::string& ports, const std::string& specs, const std::string& auth,
                  const std::string& deletedAt) {
    // The values are joined into the SQL text, so a name, ports or specs containing an apostrophe
    // would break the statement. Both timestamps are constants, which keeps the answers the same
    // on every run.
    Exec(
        "INSERT INTO controllers (id, name, description, mac_address, type, status, last_connection_check, "
        "is_active, ports, capabilities, features, conn_type, conn_serial_port, conn_baud_rate, conn_ip, conn_port, "
        "conn_mqtt_id, conn_mqtt_auth, conn_mqtt_url, electrical_specs, created_at, updated_at, deleted_at, "
        "operation_mode, sleep_interval, wifi_retries, wifi_retry_delay) VALUES ('" +
        id + "', '" + name + "', 'desc " + name + "', 'AA:BB', '" + type + "', '" + status +
        "', '2026-01-01 10:00:00+00:00', 1, '" + ports + "', '[\"PING\"]', NULL, 'mqtt', '', 0, '', 0, 'm-" + id +
        "', '" + auth + "', '', '" + specs + "', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:01+00:00', " +
        deletedAt + ", 'always_on', 1800, 3, 5)");
  }
  // Stores the device through the database layer and not the service, with the id and times given
  // in the body. A failed ASSERT leaves only this helper, so SetUp goes on with the next device;
  // the printed body tells which one failed.
  void Device(const std::string& body) {
    auto d = db::Device::FromJson(json::Parse(body));
    ASSERT_TRUE(d.ok()) << d.error().Message();
    ASSERT_TRUE(db::InsertDevice(*db_, *d).ok()) << body;
  }

  // Calls the handler directly with a hand-made request, without a server or routing: the id goes
  // where a handler looks for its path parameter, and the query is passed as raw text.
  std::string Answer(http::Response (*fn)(DeviceApi&, http::Request&), const std::string& id = "",
                     const std::string& query = "") {
    http::Request req;
    if (!id.empty()) req.params["id"] = id;
    req.rawQuery = query;
    http::Response r = fn(*api_, req);
    // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions that return
    // void.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.GetHeader("Content-Type"), "application/json; charset=utf-8");
    return r.body;
  }

  std::unique_ptr<DeviceApi> api_;
};

TEST_F(DeviceAnswerTest, ListAnswerIsTheEstablishedOne) {
  EXPECT_EQ(Answer(GetDevices), Established("device_list.json"));
}

TEST_F(DeviceAnswerTest, DeletedListAnswerIsTheEstablishedOne) {
  EXPECT_EQ(Answer(GetDevices, "", "deleted=true"), Established("device_list_deleted.json"));
}

TEST_F(DeviceAnswerTest, OrphanAnswerIsTheEstablishedOne) {
  EXPECT_EQ(Answer(GetOrphans), Established("device_orphans.json"));
}

TEST_F(DeviceAnswerTest, OneDeviceAnswersAreTheEstablishedOnes) {
  // c-kid has no hardware and no slaveId of its own, only a parent device, while a-probe has the
  // fullest record, so the two answers lie far apart.
  EXPECT_EQ(Answer(GetDevice, "c-kid"), Established("device_c-kid.json"));
  EXPECT_EQ(Answer(GetDevice, "a-probe"), Established("device_a-probe.json"));
}

}  // namespace
}  // namespace vm::inventory
