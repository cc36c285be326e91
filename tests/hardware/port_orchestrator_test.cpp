// Port occupancy against a real database file and the built-in controller catalog.
#include "hardware/port_orchestrator.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "db/db_fixture.h"
#include "hardware/template_manager.h"
#include "support/temp_files.h"

namespace vm::hardware {
namespace {

// Gives both arms of "deleted ? Text(...) : kNull" a common type; a bare string literal beside
// kNull would not compile.
std::optional<std::string> Text(std::string s) { return s; }
constexpr std::nullopt_t kNull = std::nullopt;

// Two lifetimes meet in this fixture: the template catalog is loaded once for the whole suite,
// while each test gets its own orchestrator over the database of the base fixture. The helpers
// write rows with plain SQL, and the orchestrator is then asked about them.
class PortOrchestratorTest : public db::MigratedDbTest {
 protected:
  // The path given to the constructor is a subdirectory that nothing here creates. The templates
  // come from the embedded files, so the tests depend on the ids and pins of the built-in boards.
  static void SetUpTestSuite() {
    customDir_ = testsupport::MakeTempDir("ports_custom");
    templates_ = new TemplateManager(customDir_ / "absent");
    templates_->InitTemplatesEmbedded(EmbeddedFS::Get());
  }
  static void TearDownTestSuite() {
    delete templates_;
    // Setting the pointer back to null leaves no dangling value should gtest run the suite's setup
    // again in the same process.
    templates_ = nullptr;
    std::filesystem::remove_all(customDir_);
  }

  void SetUp() override {
    // The base setup has to come first, because the next line dereferences db_.
    MigratedDbTest::SetUp();
    ports_ = std::make_unique<PortOrchestrator>(*db_, *templates_);
  }

  // Runs one statement with text or NULL parameters, given in the order of the question marks. A
  // failed statement ends only this helper, not the calling test, which goes on after the recorded
  // failure.
  void Exec(const std::string& sql, const std::vector<std::optional<std::string>>& values) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      for (size_t i = 0; i < values.size(); ++i) {
        if (values[i]) {
          // SQLite numbers its parameters from 1, so values[0] goes to index 1.
          q.bind(static_cast<int>(i + 1), *values[i]);
        } else {
          // Called without a value, bind stores SQL NULL, which is not the same as the empty text
          // that an engaged but empty string would store.
          q.bind(static_cast<int>(i + 1));
        }
      }
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Adds an active controller whose type is the key the template is looked up by. The ports text
  // goes in unparsed, so a test can store malformed JSON. A deleted controller stays in the table
  // and differs only in its deleted_at.
  void AddController(const std::string& id, const std::string& type, std::optional<std::string> ports = kNull,
                     bool deleted = false) {
    Exec("INSERT INTO controllers (id, name, type, ports, is_active, deleted_at) VALUES (?, ?, ?, ?, 1, ?)",
         {id, "Controller " + id, type, ports, deleted ? Text("2024-01-01 00:00:00") : kNull});
  }
  // Both JSON columns are stored as given, which lets a test break one of them while the other
  // stays readable.
  void AddDevice(const std::string& id, const std::string& name, std::optional<std::string> hardware,
                 std::optional<std::string> config = kNull, bool deleted = false) {
    Exec("INSERT INTO devices (id, name, type, hardware, config, deleted_at) VALUES (?, ?, 'SENSOR', ?, ?, ?)",
         {id, name, hardware, config, deleted ? Text("2024-01-01 00:00:00") : kNull});
  }
  // A device on controller `controller` with main port `port` and optional slave id.
  void Wire(const std::string& id, const std::string& name, const std::string& controller, const std::string& port,
            int slaveId = 0, bool deleted = false) {
    // A slave id of 0 leaves the key out altogether; 3 gives {"driverId":"x","slaveId":3}.
    std::string cfg = slaveId ? R"({"driverId":"x","slaveId":)" + std::to_string(slaveId) + "}" : R"({"driverId":"x"})";
    // The JSON is joined from plain text without escaping, so controller ids and port names must
    // not contain quotes or backslashes.
    AddDevice(id, name, R"({"parentId":")" + controller + R"(","port":")" + port + R"("})", cfg, deleted);
  }
  // The channels text is a JSON list whose objects name a port under controllerPortId, so one
  // relay board can take several ports at once.
  void AddRelay(const std::string& id, const std::string& name, const std::string& controller,
                std::optional<std::string> channels, bool deleted = false) {
    Exec("INSERT INTO relays (id, name, controller_id, channels, deleted_at) VALUES (?, ?, ?, ?, ?)",
         {id, name, controller, channels, deleted ? Text("2024-01-01 00:00:00") : kNull});
  }

  // On failure the test is marked as failed and a null value comes back, so the caller still runs
  // on. A test that expects an error calls GetControllerPortsStatus itself.
  json::Value Status(const std::string& controller) {
    auto s = ports_->GetControllerPortsStatus(controller);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : json::Value();
  }
  // "" when the port may be used, else the refusal's text.
  std::string Check(const std::string& controller, const std::string& port, const std::string& own = "") {
    auto st = ports_->ValidatePortAvailability(controller, port, own);
    return st.ok() ? "" : st.error().Message();
  }

  static inline std::filesystem::path customDir_;
  // A raw pointer owned by the suite's setup and teardown; the tests only borrow it.
  static TemplateManager* templates_;
  std::unique_ptr<PortOrchestrator> ports_;
};

TemplateManager* PortOrchestratorTest::templates_ = nullptr;

TEST_F(PortOrchestratorTest, IdleControllerReportsEveryTemplatePortWithDefaults) {
  AddController("c1", "Arduino_Nano");
  json::Value s = Status("c1");
  ASSERT_TRUE(s.is_object());
  // Buses count as ports too: I2C_BUS_1 is one of the 23 entries beside the pins.
  EXPECT_EQ(s.size(), 23u);
  // Comparing the whole dump fixes the set of fields as well as their values, so a field added to
  // or dropped from an idle port fails here.
  EXPECT_EQ(json::Dump(s["D3"]),
            R"({"connectedDevices":[],"devicesCount":0,"isLocked":false,"isOccupied":false,"mappedPins":[],)"
            R"("pwm":true,"triggerLogic":"HIGH","type":"digital"})");
  EXPECT_EQ(s["D0"]["isLocked"], true);  // reserved for the USB serial link
  EXPECT_EQ(json::Dump(s["I2C_BUS_1"]["mappedPins"]), R"(["A4","A5"])");
  EXPECT_EQ(s["I2C_BUS_1"]["type"], "i2c_bus");
  for (const auto& [id, p] : s.items()) {
    // On an idle controller these two keys are absent rather than null or empty, so a reader of
    // the report can test for their presence.
    EXPECT_FALSE(p.contains("occupiedBy")) << id;
    EXPECT_FALSE(p.contains("lockedByInterface")) << id;
  }
  // The map comes out in key order.
  std::vector<std::string> keys;
  for (const auto& [id, p] : s.items()) keys.push_back(id);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// The lock is settled in steps: a boolean isLocked decides; failing that, a boolean isActive locks
// when false; failing that, the template's reservation stands. A4 is reserved, so
// {"isActive":true} frees it, while "isActive":1 is no boolean and leaves it locked. Values of the
// wrong kind and unreadable columns fall back to the template without an error.
TEST_F(PortOrchestratorTest, SavedPortStateOverridesTheTemplate) {
  struct Case {
    std::string port;
    std::optional<std::string> saved;  // the controller's ports column
    bool locked;
    std::string trigger;
  };
  const std::vector<Case> cases = {
      {"A4", kNull, true, "HIGH"},                                             // reserved, nothing saved
      {"D2", R"({"D2":{"isActive":false}})", true, "HIGH"},                    // deactivated
      {"A4", R"({"A4":{"isLocked":false,"isActive":false}})", false, "HIGH"},  // isLocked wins
      {"A4", R"({"A4":{"isActive":true}})", false, "HIGH"},
      {"D2", R"({"D2":{"isLocked":true,"isActive":true}})", true, "HIGH"},
      {"D2", R"({"D2":{"triggerLogic":"LOW"}})", false, "LOW"},
      {"A4", R"({"A4":{"isLocked":"no","isActive":1,"triggerLogic":5}})", true, "HIGH"},  // not booleans/text
      {"D2", R"({"D3":{"isLocked":true}})", false, "HIGH"},                               // another port's state
      {"A4", R"({"A4":false})", true, "HIGH"},                                            // state not an object
      {"A4", R"(["A4"])", true, "HIGH"},                                                  // column not an object
      {"A4", "not json at all", true, "HIGH"},
      {"A4", "", true, "HIGH"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case has a controller of its own, so no saved state carries over to the next.
    const std::string id = "c" + std::to_string(i);
    AddController(id, "Arduino_Nano", c.saved);
    json::Value s = Status(id);
    EXPECT_EQ(s[c.port]["isLocked"], c.locked) << "case " << i;
    EXPECT_EQ(s[c.port]["triggerLogic"], c.trigger) << "case " << i;
    // The report and the availability check have to agree: with no occupant on the port, it is
    // refused exactly when it is reported as locked.
    EXPECT_EQ(Check(id, c.port).empty(), !c.locked) << "case " << i;
  }
}

TEST_F(PortOrchestratorTest, DeviceOnBusLocksItsMappedPinsAndTheBusStaysShared) {
  // A4 is reserved by the template. Unlocking both pins in the saved state means that any lock
  // seen below comes from the bus being in use.
  AddController("c1", "Arduino_Nano", R"({"A4":{"isLocked":false},"A5":{"isLocked":false}})");
  Wire("d1", "Light sensor", "c1", "I2C_BUS_1");
  json::Value s = Status("c1");
  // Wire wrote no slaveId here, and the report shows that as 0.
  EXPECT_EQ(json::Dump(s["I2C_BUS_1"]["connectedDevices"]),
            R"([{"id":"d1","name":"Light sensor","slaveId":0,"type":"device"}])");
  EXPECT_EQ(s["I2C_BUS_1"]["devicesCount"], 1);
  // Occupied does not mean refused for a bus: the checks below still allow a newcomer as well as
  // d1 itself.
  EXPECT_EQ(s["I2C_BUS_1"]["isOccupied"], true);
  EXPECT_EQ(json::Dump(s["I2C_BUS_1"]["occupiedBy"]), R"({"id":"d1","name":"Light sensor","type":"device"})");
  EXPECT_FALSE(s["I2C_BUS_1"].contains("lockedByInterface"));
  for (const char* pin : {"A4", "A5"}) {
    EXPECT_EQ(s[pin]["lockedByInterface"], "I2C_BUS_1") << pin;
    EXPECT_EQ(s[pin]["isLocked"], true) << pin;  // although the saved state unlocked it
    // The pin is locked, not occupied. The device is counted on the bus alone, and the pin only
    // names the bus that claims it.
    EXPECT_EQ(s[pin]["isOccupied"], false) << pin;
  }
  EXPECT_EQ(Check("c1", "A4"), "port A4 is locked by I2C_BUS_1");
  EXPECT_EQ(Check("c1", "I2C_BUS_1"), "");
  EXPECT_EQ(Check("c1", "I2C_BUS_1", "d1"), "");

  Wire("d2", "Humidity", "c1", "I2C_BUS_1");
  // The earlier report is a snapshot from before d2 was added, so it has to be fetched again.
  s = Status("c1");
  EXPECT_EQ(s["I2C_BUS_1"]["devicesCount"], 2);
  // connectedDevices keeps both devices, but occupiedBy has room for one, and the later device
  // replaces the earlier.
  EXPECT_EQ(s["I2C_BUS_1"]["occupiedBy"]["id"], "d2");  // the occupant written last
  EXPECT_EQ(s["I2C_BUS_1"]["connectedDevices"][1]["name"], "Humidity");
}

// The opposite direction of the test before: a device sitting directly on a mapped pin closes the
// bus. It makes no difference whether the pin is the device's main port or one of its extra pins.
TEST_F(PortOrchestratorTest, OccupiedPhysicalPinLocksTheBus) {
  struct Case {
    // The percent sign stands for the controller id, which is only made up inside the loop.
    std::string hardware;  // of the one device on c<i>
    std::string lockedBy;
  };
  const std::vector<Case> cases = {
      {R"({"parentId":"%","port":"A4"})", "Physical Pin A4 is occupied"},
      {R"({"parentId":"%","port":"D2","pins":[{"portId":"A5","gpio":19}]})", "Physical Pin A5 is occupied"},
      {R"({"parentId":"%","port":"A5","pins":[{"portId":"A4","gpio":18}]})", "Physical Pin A4 is occupied"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    // With the saved state unlocking both pins, only the device can be the cause of the refusal.
    AddController(id, "Arduino_Nano", R"({"A4":{"isLocked":false},"A5":{"isLocked":false}})");
    std::string hw = cases[i].hardware;
    // Replaces the first percent sign only, which is enough because each text holds exactly one.
    hw.replace(hw.find('%'), 1, id);
    AddDevice("d" + std::to_string(i), "Probe", hw);
    json::Value s = Status(id);
    // In the last case both pins are occupied, A5 as the main port and A4 as an extra pin. The
    // text names A4, which comes first in the bus's mappedPins.
    EXPECT_EQ(s["I2C_BUS_1"]["lockedByInterface"], cases[i].lockedBy) << i;
    EXPECT_EQ(s["I2C_BUS_1"]["isLocked"], false) << i;  // only the interface text guards the bus
    EXPECT_EQ(s["I2C_BUS_1"]["isOccupied"], false) << i;
    EXPECT_EQ(Check(id, "I2C_BUS_1"), "port I2C_BUS_1 is locked by " + cases[i].lockedBy) << i;
  }
  // Extra pins occupy without being counted on a bus.
  AddController("cx", "Arduino_Nano");
  // Only the main port D2 adds to a device count. The bus listed among the extra pins becomes
  // occupied and still reports zero devices.
  AddDevice("dx", "Probe", R"({"parentId":"cx","port":"D2","pins":[{"portId":"I2C_BUS_1"},{"portId":"D7"}]})");
  json::Value s = Status("cx");
  EXPECT_EQ(s["I2C_BUS_1"]["isOccupied"], true);
  EXPECT_EQ(s["I2C_BUS_1"]["devicesCount"], 0);
  EXPECT_EQ(s["D7"]["occupiedBy"]["id"], "dx");
  EXPECT_EQ(Check("cx", "D7"), "port D7 is already occupied by Probe (dx)");
}

// Pins given as numbers are left out of mappedPins, which TemplateQuirks shows on a mixed list.
// With an empty list the bus has no pin to lock, and an occupied pin such as IO18 has no bus to
// close.
TEST_F(PortOrchestratorTest, BusWithGpioNumberedPinsTakesNoPartInPinLocking) {
  AddController("c1", "firebeetle2_esp32_c6");
  Wire("d1", "Air sensor", "c1", "I2C_BUS_1");
  Wire("d2", "Relay coil", "c1", "IO18");
  json::Value s = Status("c1");
  EXPECT_EQ(json::Dump(s["I2C_BUS_1"]["mappedPins"]), "[]");
  EXPECT_EQ(s["I2C_BUS_1"]["devicesCount"], 1);
  // The comparison is sensitive to order: D3 before D2, so the list is reported unsorted.
  EXPECT_EQ(s["UART_BUS_1"]["mappedPins"], json::Parse(R"(["D3","D2"])"));
  for (const auto& [id, p] : s.items()) EXPECT_FALSE(p.contains("lockedByInterface")) << id;
}

// Puts all kinds of occupants on one controller and then asks port by port. The rows that must
// have no effect, such as deleted, foreign or unreadable ones, sit in the same tables, so a single
// bad row that broke the whole lookup would show in every case for c1.
TEST_F(PortOrchestratorTest, AvailabilityAnswers) {
  AddController("c1", "Arduino_Nano");
  AddController("gone", "Arduino_Nano", kNull, /*deleted=*/true);
  // The controller exists, but its type has no template. That gives a different error from a
  // controller that is not found.
  AddController("odd", "Mystery_Board");
  AddController("c2", "Arduino_Nano");
  Wire("d1", "Pump", "c1", "D3");
  Wire("d2", "Heater", "c1", "D0");  // on a reserved pin
  Wire("d3", "Fan", "c1", "D5");
  Wire("old", "Old pump", "c1", "D6", 0, /*deleted=*/true);
  Wire("elsewhere", "Other", "c2", "D8");
  // Hardware that cannot be parsed ties the device to no controller, so it is passed over.
  AddDevice("junk", "Junk", "not json", "also not json");
  // Here only the config is broken. The hardware still names c1 and D9, so the port counts as
  // taken.
  AddDevice("badcfg", "Valve", R"({"parentId":"c1","port":"D9"})", "{broken");
  // D5 is claimed by device d3 as well as by this relay, and the channel with an empty port id
  // claims nothing.
  AddRelay("r1", "Relay Board", "c1",
           R"([{"controllerPortId":"D4"},{"controllerPortId":"D5"},{"controllerPortId":""}])");
  AddRelay("r2", "Dead board", "c1", R"([{"controllerPortId":"D7"}])", /*deleted=*/true);
  AddRelay("r3", "Broken board", "c1", "garbage");

  struct Case {
    std::string controller, port, own, want;
  };
  // The cases show the order of the answers. The occupant is named before the reservation is
  // considered, so D0 reports Heater although it is reserved, and the reservation shows only on
  // the free pin D1. Passing d3 does not open D5, because the occupant on record there is the
  // relay r1 and not d3.
  const std::vector<Case> cases = {
      {"c1", "", "", ""},
      {"nowhere", "", "", ""},  // an empty port never reaches the database
      {"c1", "NOPE", "", "port NOPE not found on controller c1"},
      {"c1", "D3", "", "port D3 is already occupied by Pump (d1)"},
      {"c1", "D3", "d9", "port D3 is already occupied by Pump (d1)"},
      {"c1", "D3", "d1", ""},
      {"c1", "D0", "d2", ""},  // its own device keeps a reserved pin
      {"c1", "D0", "", "port D0 is already occupied by Heater (d2)"},
      {"c1", "D1", "", "port D1 is reserved or locked"},
      {"c1", "D4", "", "port D4 is already occupied by Relay Board (r1)"},
      {"c1", "D5", "d3", "port D5 is already occupied by Relay Board (r1)"},  // the relay wins
      {"c1", "D6", "", ""},
      {"c1", "D7", "", ""},
      {"c1", "D8", "", ""},
      {"c1", "D9", "", "port D9 is already occupied by Valve (badcfg)"},
      {"c1", "D2", "", ""},
      {"nowhere", "D2", "", "record not found"},
      {"gone", "D2", "", "record not found"},
      {"odd", "D2", "", "template not found for controller type: Mystery_Board"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.controller, c.port, c.own), c.want) << c.controller << " " << c.port << " " << c.own;
  }
  EXPECT_EQ(json::Dump(Status("c1")["D5"]["occupiedBy"]), R"({"id":"r1","name":"Relay Board","type":"relay"})");
  // Status() would record a failure for this expected error, so the call is made directly.
  auto missing = ports_->GetControllerPortsStatus("odd");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "template not found for controller type: Mystery_Board");
}

TEST_F(PortOrchestratorTest, UartBusCarriesSeveralDevicesAndLocksItsPins) {
  AddController("c1", "Arduino_Uno_R4_WiFi");
  Wire("m1", "Soil probe", "c1", "UART_BUS_1", 3);
  Wire("m2", "EC probe", "c1", "UART_BUS_1", 5);
  json::Value s = Status("c1");
  // The slave ids come from each device's config and let two devices on one bus be told apart.
  EXPECT_EQ(json::Dump(s["UART_BUS_1"]["connectedDevices"]),
            R"([{"id":"m1","name":"Soil probe","slaveId":3,"type":"device"},)"
            R"({"id":"m2","name":"EC probe","slaveId":5,"type":"device"}])");
  EXPECT_EQ(s["UART_BUS_1"]["devicesCount"], 2);
  EXPECT_EQ(Check("c1", "UART_BUS_1"), "");
  // D0 is refused because the UART bus is in use and claims it, and the text names that bus.
  EXPECT_EQ(Check("c1", "D0"), "port D0 is locked by UART_BUS_1");
  EXPECT_EQ(Check("c1", "A4"), "port A4 is reserved or locked");  // I2C bus idle: only reserved
}

// A slave id is taken only for one controller and one bus together. The rows around m1 each differ
// in one respect: m2 is deleted, m3 is on another controller, m4 is on another bus.
TEST_F(PortOrchestratorTest, SlaveIdsAreUniquePerBus) {
  AddController("c1", "Arduino_Uno_R4_WiFi");
  AddController("c2", "Arduino_Uno_R4_WiFi");
  Wire("m1", "Soil probe", "c1", "UART_BUS_1", 3);
  Wire("m2", "Old probe", "c1", "UART_BUS_1", 9, /*deleted=*/true);
  Wire("m3", "Neighbour", "c2", "UART_BUS_1", 4);
  Wire("m4", "Sensor", "c1", "I2C_BUS_1", 7);
  AddDevice("junk", "Junk", "not json", "not json");

  struct Case {
    std::string controller, bus;
    int64_t slave;
    std::string own, want;
  };
  // Ids of 0 and below pass without a conflict. An unknown controller passes too, since no device
  // there uses the id; ValidatePortAvailability answers the same controller with an error. Passing
  // an own id excuses that one device only, so "other" is still refused.
  const std::vector<Case> cases = {
      {"c1", "UART_BUS_1", 3, "", "Slave ID 3 is already in use by device 'Soil probe' on bus UART_BUS_1"},
      {"c1", "UART_BUS_1", 3, "other", "Slave ID 3 is already in use by device 'Soil probe' on bus UART_BUS_1"},
      {"c1", "UART_BUS_1", 3, "m1", ""},
      {"c1", "I2C_BUS_1", 3, "", ""},
      {"c1", "I2C_BUS_1", 7, "", "Slave ID 7 is already in use by device 'Sensor' on bus I2C_BUS_1"},
      {"c1", "UART_BUS_1", 4, "", ""},
      {"c2", "UART_BUS_1", 4, "", "Slave ID 4 is already in use by device 'Neighbour' on bus UART_BUS_1"},
      {"c1", "UART_BUS_1", 9, "", ""},
      {"c1", "UART_BUS_1", 0, "", ""},
      {"c1", "UART_BUS_1", -3, "", ""},
      {"nowhere", "UART_BUS_1", 3, "", ""},
  };
  for (const auto& c : cases) {
    auto st = ports_->ValidateSlaveIDAvailability(c.controller, c.bus, c.slave, c.own);
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.want) << c.controller << " " << c.bus << " " << c.slave;
  }
}

// A catalog of its own for what the built-in boards do not show: duplicate and missing port ids,
// a bus whose pins are partly numbers, and a relay channel next to a device.
TEST_F(PortOrchestratorTest, TemplateQuirks) {
  auto root = testsupport::MakeTempDir("ports_catalog");
  // Five entries become four ports: P1 appears twice, and the entry without an id is filed under
  // the empty key.
  testsupport::WriteFile(root / "config/controllers/test_board.json", R"({
    "key": "Test_Board", "name": "Test board",
    "ports": [
      {"id": "P1", "type": "digital", "pwm": true},
      {"id": "P1", "type": "analog"},
      {"type": "digital"},
      {"id": "P2"},
      {"id": "BUS", "type": "uart_bus", "mappedPins": [4, "P2", "P1"]}
    ]})");
  TemplateManager local(root / "absent");
  local.InitTemplatesEmbedded(DiskFS(root.string()));
  PortOrchestrator ports(*db_, local);
  AddController("c1", "Test_Board");
  // Device and relay both claim P1, and the expectations below show that the relay ends up as the
  // occupant.
  AddDevice("d1", "Lamp", R"({"parentId":"c1","port":"P1"})");
  AddRelay("r1", "Board", "c1", R"([{"controllerPortId":"P1"}])");

  auto s = ports.GetControllerPortsStatus("c1");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->size(), 4u);
  EXPECT_EQ((*s)["P1"]["type"], "analog");  // the later entry replaces the earlier
  // The second P1 replaces the first as a whole. Were the two merged, pwm would still be true from
  // the first.
  EXPECT_EQ((*s)["P1"]["pwm"], false);
  EXPECT_EQ((*s)[""]["type"], "digital");
  EXPECT_EQ((*s)["P2"]["type"], "");
  // The number 4 is dropped and the two names keep their order.
  EXPECT_EQ((*s)["BUS"]["mappedPins"], json::Parse(R"(["P2","P1"])"));
  // P2 comes first in the list but is free, so the search goes on to P1.
  EXPECT_EQ((*s)["BUS"]["lockedByInterface"], "Physical Pin P1 is occupied");
  EXPECT_EQ((*s)["P1"]["occupiedBy"]["type"], "relay");
  // Naming d1 as the own device does not help, since the occupant found is r1.
  auto st = ports.ValidatePortAvailability("c1", "P1", "d1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "port P1 is already occupied by Board (r1)");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vm::hardware
