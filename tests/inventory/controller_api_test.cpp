// The controller REST handlers, called with plain requests, over the same real pieces as the
// service tests.
#include "inventory/controller_api.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "controller_test_support.h"
#include "hardware/port_orchestrator.h"
#include "support/build_paths.h"
#include "support/temp_files.h"

namespace vm::inventory {
namespace {

using testing::BuiltInTemplates;
using testing::ControllerServiceFixture;

// Builds HTTP requests by hand, passes them to the handlers as ordinary function calls, and checks
// the status, the JSON envelope and, where it matters, the database row left behind. Each test
// starts by adding controllers through the create handler, the fixture's Create or hand-written
// SQL, then acts on them by id. Calls within a test share one database, so their order counts: a
// delete must come before the restore that undoes it.
class ControllerApiTest : public ControllerServiceFixture {
 protected:
  // An empty id leaves the id parameter out of the map instead of storing an empty string. The
  // query goes in as raw text, so a handler has to parse it itself. Callers keep the result in a
  // named variable because handlers take the request by non-const reference.
  static http::Request Req(const std::string& id = "", const std::string& body = "", const std::string& query = "") {
    http::Request r;
    if (!id.empty()) r.params["id"] = id;
    r.body = body;
    r.rawQuery = query;
    return r;
  }
  static json::Value Body(const http::Response& r) { return json::Parse(r.body); }
  http::Response Post(const std::string& body) {
    auto req = Req("", body);
    return CreateController(*service_, req);
  }
};

TEST_F(ControllerApiTest, CreatingMainAnswersTheStoredRecordAndASecondMainIsRefused) {
  // Only name and type are sent, so the values checked below, such as sleepInterval 1800 and
  // wifiRetries 3, are defaults filled in during creation.
  auto res = Post(R"({"name":"Main","type":"Arduino_Uno_R4_WiFi"})");
  ASSERT_EQ(res.status, 201) << res.body;
  json::Value data = Body(res)["data"];
  EXPECT_EQ(data["name"], "Main");
  EXPECT_EQ(data["status"], "offline");
  EXPECT_EQ(data["operationMode"], "always_on");
  EXPECT_EQ(data["sleepInterval"], 1800);
  EXPECT_EQ(data["wifiRetries"], 3);
  EXPECT_EQ(data["wifiRetryDelay"], 5);
  EXPECT_EQ(data["electrical_specs"], json::Parse(R"({"adc_max":16383})"));
  // The port count is taken from the built-in template, so adding a port to the template does not
  // break this check.
  EXPECT_EQ(data["ports"].size(), (*BuiltInTemplates().GetControllerTemplate("Arduino_Uno_R4_WiFi"))["ports"].size());
  for (const auto& [id, port] : data["ports"].items()) EXPECT_EQ(port["isOccupied"], false) << id;
  EXPECT_EQ(data["ports"]["D3"]["pwm"], true);
  EXPECT_TRUE(data["DeletedAt"].is_null());
  // The timestamps depend on the clock, so only their presence is checked.
  EXPECT_TRUE(data.contains("CreatedAt") && data.contains("UpdatedAt"));

  // The same body again, while the first row is still live, must give a 400 with exactly this
  // envelope.
  auto again = Post(R"({"name":"Main","type":"Arduino_Uno_R4_WiFi"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again), json::Parse(R"({"success":false,"error":"controller with this name or ID already exists"})"));
}

TEST_F(ControllerApiTest, CreationFailuresAnswer400WithTheirText) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The rows fail at successive stages: nothing to decode, a decoded body without a type, and a
  // field of the wrong JSON type. The type X is not what fails in the last row, since the password
  // test below creates a controller with it and gets 201.
  const Case cases[] = {
      {"", "EOF"},
      {R"({"name":"Main"})", "missing required fields"},
      {R"({"name":"Main","type":"X","isActive":"yes"})",
       "json: cannot unmarshal string into field Controller.isActive of type bool"},
  };
  for (const auto& c : cases) {
    auto res = Post(c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(json::GetString(Body(res), "error"), c.error) << c.body;
  }
}

TEST_F(ControllerApiTest, AnswersNeverCarryTheMqttPassword) {
  // The password is the part of mqttAuth after the colon; the user name before it stays readable
  // in answers.
  auto res = Post(R"({"name":"Main","type":"X","connection":{"type":"mqtt","mqttAuth":"grower:hunter2"}})");
  ASSERT_EQ(res.status, 201);
  EXPECT_EQ(res.body.find("hunter2"), std::string::npos);
  const std::string id = json::GetString(Body(res)["data"], "id");
  auto list = Req();
  auto one = Req(id);
  // Sends the masked text back, as a client does that edits a record it has just read. The mask
  // must not be stored as the new password.
  auto put = Req(id, R"({"connection":{"type":"mqtt","mqttAuth":"grower:***MASKED***"},"description":"d"})");
  // A braced list is evaluated left to right, so both reads run before the update.
  for (const auto& r :
       {GetControllers(*service_, list), GetController(*service_, one), UpdateController(*service_, put)}) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("grower:***MASKED***"), std::string::npos) << r.body;
  }
  // Reads the record through the database layer with the box, past the masking of the answers: the
  // original password has survived the masked update.
  EXPECT_EQ(db::FindController(*db_, id, box_.get())->Connection.MqttAuth, "grower:hunter2");
}

TEST_F(ControllerApiTest, ReadingListingAndUpdating) {
  const std::string id = Create("Main");
  const std::string gone = Create("Gone");
  // A deleted controller keeps its row, which is why the deleted=true listing below can still find
  // it.
  ASSERT_TRUE(service_->DeleteController(gone).ok());

  struct ListCase {
    const char* query;
    std::string onlyId;
  };
  // Only the exact lowercase text true switches to deleted controllers. TRUE and 1 are not errors;
  // they give the live list.
  const ListCase lists[] = {{"", id}, {"deleted=true", gone}, {"deleted=TRUE", id}, {"deleted=1", id}};
  for (const auto& c : lists) {
    auto req = Req("", "", c.query);
    auto res = GetControllers(*service_, req);
    ASSERT_EQ(res.status, 200);
    json::Value data = Body(res)["data"];
    // Must stop the test on a wrong size, because the next line indexes element 0.
    ASSERT_EQ(data.size(), 1u) << c.query;
    EXPECT_EQ(data[0]["id"], c.onlyId) << c.query;
  }

  // A deleted controller reads exactly like an id that never existed.
  for (const std::string& missing : {std::string("nope"), gone}) {
    auto req = Req(missing);
    auto res = GetController(*service_, req);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(Body(res), json::Parse(R"({"success":false,"error":"Controller not found"})"));
  }

  struct UpdateCase {
    std::string id;
    const char* body;
    int status;
    const char* error;  // nullptr: success
  };
  // The rows run in order against one controller, and only the first may change it. The 30-digit
  // conn_port does not fit an int64 and shows up in the error as a floating-point number,
  // 1.2345678901234568e+29. The CreatedAt row pairs an allowed field with a refused one, so it
  // also tests that nothing is written in part.
  const UpdateCase updates[] = {
      {id, R"({"description":"north"})", 200, nullptr},
      {id, "[1]", 400, "json: cannot unmarshal array into value of type ControllerChanges"},
      {id, "{", 400, nullptr},
      {id, R"({"bogus":1})", 500, "no such column: bogus"},
      {id, R"({"id":"pwn"})", 400, "field id cannot be updated"},
      {id, R"({"deleted_at":"pwn"})", 400, "field deleted_at cannot be updated"},
      {id, R"({"description":"x","CreatedAt":"2020-01-01T00:00:00Z"})", 400, "field CreatedAt cannot be updated"},
      {id, R"({"conn_port":123456789012345678901234567890})", 400,
       "invalid value for field conn_port: json: cannot unmarshal number 1.2345678901234568e+29 into field "
       "Controller.conn_port of type int64"},
      {id, R"({"is_active":"yes"})", 500,
       "invalid value for field is_active: json: cannot unmarshal string into field Controller.is_active of type bool"},
      {"nope", R"({"name":"x"})", 500, "record not found"},
  };
  for (const auto& c : updates) {
    auto req = Req(c.id, c.body);
    auto res = UpdateController(*service_, req);
    EXPECT_EQ(res.status, c.status) << c.body;
    // A null error skips the text check only. The row with the lone brace has one too, although it
    // expects a 400.
    if (c.error != nullptr) {
      EXPECT_EQ(json::GetString(Body(res), "error"), c.error) << c.body;
    }
  }
  // Still north, not x: the refused body that also carried a description left no trace.
  auto req = Req(id);
  EXPECT_EQ(Body(GetController(*service_, req))["data"]["description"], "north");
}

TEST_F(ControllerApiTest, DeleteRestoreAndHardDeleteAnswerTheirMessages) {
  const std::string id = Create("Main");
  // Puts a device on port D2 of the controller; the link is the parentId inside the hardware JSON.
  Exec("INSERT INTO devices (id, name, hardware) VALUES ('d1', 'pump', '{\"port\":\"D2\",\"parentId\":\"" + id +
       "\"}')");
  auto del = Req(id);
  auto res = DeleteController(*service_, del);
  EXPECT_EQ(Body(res), json::Parse(R"({"success":true,"message":"Controller deleted"})"));
  // Deleting the controller removes parentId from the device but keeps its port.
  EXPECT_EQ(Cell("SELECT hardware FROM devices WHERE id = 'd1'"), R"({"port":"D2"})");

  // A restore body that does not read means no new name.
  auto broken = Req(id, "{not json");
  res = RestoreController(*service_, broken);
  EXPECT_EQ(Body(res), json::Parse(R"({"success":true,"message":"Controller restored"})"));
  // A search anchored at position 0 is a prefix test. Deletion renamed the row to Main_del_ plus a
  // suffix, and a restore without a new name leaves it so.
  EXPECT_EQ(Column(id, "name").rfind("Main_del_", 0), 0u);
  // The controller is already restored here; a second restore with a name still succeeds and
  // renames it.
  auto named = Req(id, R"({"name":"Back"})");
  ASSERT_EQ(RestoreController(*service_, named).status, 200);
  EXPECT_EQ(Column(id, "name"), "Back");
  auto unknown = Req("nope");
  // Restoring an unknown id gives 500, unlike reading one, which gives 404.
  res = RestoreController(*service_, unknown);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(json::GetString(Body(res), "error"), "record not found");

  auto hard = Req(id);
  res = HardDeleteController(*service_, hard);
  EXPECT_EQ(Body(res), json::Parse(R"({"success":true,"message":"Controller permanently deleted"})"));
  EXPECT_EQ(Cell("SELECT count(*) FROM controllers"), "0");
}

TEST_F(ControllerApiTest, BusLookupsNeedTheBusPort) {
  const std::string id = Create("Main");
  Exec(
      "INSERT INTO devices (id, name, status, hardware, config) VALUES ('d1', 'ph', 'online', "
      "'{\"port\":\"UART_BUS_1\",\"parentId\":\"" +
      id + "\"}', '{\"slaveId\":3}')");
  using Handler = http::Response (*)(ControllerService&, http::Request&);
  struct Case {
    Handler handler;
    const char* query;
    int status;
    const char* body;
  };
  // A missing busPort and an empty one are refused alike. Both lookups match the device by its
  // port name, so the I2C one also finds the device on UART_BUS_1 and reports its slaveId 3 as
  // address. A bus without devices gives an empty array, not null.
  const Case cases[] = {
      {GetBusOccupiedIds, "", 400, R"({"success":false,"error":"busPort is required"})"},
      {GetBusOccupiedIds, "busPort=", 400, R"({"success":false,"error":"busPort is required"})"},
      {GetI2COccupiedAddresses, "", 400, R"({"success":false,"error":"busPort is required"})"},
      {GetBusOccupiedIds, "busPort=UART_BUS_1", 200,
       R"({"success":true,"data":[{"name":"ph","slaveId":3,"status":"online"}]})"},
      {GetI2COccupiedAddresses, "busPort=UART_BUS_1", 200,
       R"({"success":true,"data":[{"name":"ph","address":3,"status":"online","type":"device"}]})"},
      {GetBusOccupiedIds, "busPort=I2C_BUS_1", 200, R"({"success":true,"data":[]})"},
  };
  for (const auto& c : cases) {
    auto req = Req(id, "", c.query);
    auto res = c.handler(*service_, req);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(Body(res), json::Parse(c.body)) << c.query;
  }
}

// The list and one controller byte for byte, compared with the answers the handlers gave before
// they wrote straight into the answer buffer. Rows are written by hand with fixed ids and times.
TEST_F(ControllerApiTest, ReadAnswersAreTheEstablishedOnes) {
  auto sealed = box_->Seal("grower:hunter2");
  ASSERT_TRUE(sealed.ok());
  // The helper puts quotes around each argument except deletedAt, which is pasted as it is: pass
  // NULL bare, or a date with its own quotes. An argument holding a single quote would end its SQL
  // literal early.
  auto insert = [&](const std::string& id, const std::string& name, const std::string& ports, const std::string& auth,
                    const std::string& specs, const std::string& deletedAt) {
    Exec(
        "INSERT INTO controllers (id, name, description, mac_address, type, status, last_connection_check, "
        "is_active, ports, capabilities, features, conn_type, conn_serial_port, conn_baud_rate, conn_ip, conn_port, "
        "conn_mqtt_id, conn_mqtt_auth, conn_mqtt_url, electrical_specs, created_at, updated_at, deleted_at, "
        "operation_mode, sleep_interval, wifi_retries, wifi_retry_delay) VALUES ('" +
        id + "', '" + name +
        "', 'line\nbreak <b> & é', 'AA:BB:CC', 'Arduino_Uno_R4_WiFi', 'online', "
        "'2026-01-01 10:00:00+00:00', 1, '" +
        ports +
        "', '[\"PING\",\"READ\"]', NULL, 'mqtt', '/dev/ttyUSB0', "
        "115200, '10.0.0.2', 4210, 'm-" +
        id + "', '" + auth + "', 'tcp://broker:1883', '" + specs +
        "', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:01+00:00', " + deletedAt + ", 'deep_sleep', 900, 4, 6)");
  };
  // The three rows differ in what is hard to write out: a fractional pin and angle brackets here,
  // a sealed password and no ports in c2, ports that are not JSON and a password text without a
  // colon in c3.
  insert("c1", "Main",
         R"({"D2":{"id":"D2","pin":2,"pwm":true,"label":"D2 <pwm>","isOccupied":false},"A0":{"id":"A0","pin":14.5}})",
         "grower:secret", R"({"adc_max":0})", "NULL");
  insert("c2", "Sealed", "{}", *sealed, R"({"adc_max":4095})", "NULL");
  insert("c3", "Gone", "not json", "solo", R"({"adc_max":1})", "'2026-01-05 00:00:00+00:00'");

  auto list = Req();
  auto deleted = Req("", "", "deleted=true");
  auto one = Req("c1");
  // Answers and file names are paired by index, so both arrays must keep the same order.
  const std::string answers[] = {GetControllers(*service_, list).body, GetControllers(*service_, deleted).body,
                                 GetController(*service_, one).body};
  const char* const established[] = {"controller_list.json", "controller_list_deleted.json", "controller_c1.json"};
  for (size_t i = 0; i < std::size(answers); ++i) {
    const auto file = std::filesystem::path(testsupport::kSourceDir) / "tests/inventory/testdata" / established[i];
    EXPECT_EQ(answers[i], testsupport::ReadFile(file)) << file;
  }
}

TEST_F(ControllerApiTest, PortStatusAndSerialPorts) {
  const std::string id = Create("Main");
  hardware::PortOrchestrator ports(*db_, BuiltInTemplates());
  auto req = Req(id);
  auto res = GetControllerPorts(ports, req);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(Body(res)["data"].contains("D2"));
  auto missing = Req("nope");
  EXPECT_EQ(GetControllerPorts(ports, missing).status, 500);

  auto serial = Req();
  res = GetSerialPorts(serial);
  ASSERT_EQ(res.status, 200);
  json::Value data = Body(res)["data"];
  // The result depends on the machine running the test. No ports must come out as null, so an
  // empty array fails.
  EXPECT_TRUE(data.is_null() || (data.is_array() && !data.empty())) << res.body;
}

}  // namespace
}  // namespace vm::inventory
