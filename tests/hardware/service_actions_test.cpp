// Service actions and channel tests against a real database file and a simulated board on UDP:
// what the board receives, what is written back (and what is not), and the pulse switch-off.
#include "hardware/service_actions.h"
#include "hardware/owed_off_ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "board_rig.h"
#include "db/auto_off_store.h"
#include "db/device_store.h"
#include "db/expander_store.h"
#include "support/thread_count.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;

// A board rule answering `cmd` with an error text (`times` requests; -1: all).
sim::Rule ErrorRule(const std::string& cmd, const std::string& text, int times = -1) {
  // A count of 1 has the first request refused and a later one answered normally, which is how the
  // retry test gets its second attempt through.
  sim::Rule rule;
  rule.cmd = cmd;
  rule.error = text;
  rule.times = times;
  return rule;
}
// A board rule answering `cmd` with {"ok":1} after `delayMs`.
sim::Rule SlowOkRule(const std::string& cmd, int delayMs) {
  sim::Rule rule;
  rule.cmd = cmd;
  rule.reply = json::Parse(R"({"ok": 1})");
  // The delay keeps the exchange open, so a test can change the same row in the database while the
  // service still waits for its answer.
  rule.delayMs = delayMs;
  return rule;
}

// The fixture puts a real ServiceActions and a real OwedOffLedger on the base class's database,
// controller manager and simulated board. A test stores its rows first, runs an action, then
// compares what the board received with what the database holds afterwards.
class ServiceActionsTest : public SimulatedBoardTest {
 protected:
  // The base SetUp has to run first, because the second controller and the service are built on
  // its database, templates, manager and board port.
  void SetUp() override {
    SimulatedBoardTest::SetUp();
    // A second controller on the same simulated board, with a UART bus on pins 18 and 17.
    AddNetworkController("C2", boardPort_, "esp32_s3_n16r8");
    // The service works with the fixture's own two mutexes, so a test that locks one of them
    // excludes the service's write-back exactly as another writer in the program would.
    actions_ = std::make_unique<ServiceActions>(*db_, *templates_, *manager_, deviceWrites_, expanderWrites_,
                                                ServiceActionTimings{.commandTimeout = 2000ms});
    // The ledger that owes the pulses' switch-offs; it has no devices of its own here.
    ledger_ = std::make_unique<OwedOffLedger>(*db_, bus_, [](const db::AutoOffRow&, uint64_t) {
      // A row that came through this callback would count as a failed attempt, so a pulse test
      // passes because its switch-off goes out through ServiceActions instead.
      return OwedOffLedger::Attempt{OwedOffLedger::Outcome::Failed, "no device road here"};
    });
    ledger_->Start();
    actions_->UseLedger(ledger_.get());
  }
  // The order matters: destroying the service sends the switch-offs still pending, and these are
  // rows of the ledger, so the ledger must outlive it. Both need the board and the database, which
  // the base class takes down last.
  void TearDown() override {
    actions_.reset();
    ledger_.reset();
    SimulatedBoardTest::TearDown();
  }

  // A sensor of template `driver` on the controller's UART bus (or, with `parent`, under it).
  db::Device StoreSensor(const std::string& id, const std::string& driver, const std::string& parent = "",
                         const std::string& controller = "C1") {
    // Baud rate and slave ID are left unset and read back as 0, so a test can tell a written value
    // from an untouched one. With a parent, no controller or port is stored, and the bus has to be
    // found through the parent device.
    db::Device d;
    d.ID = id;
    d.Name = "Sensor " + id;
    d.Type = "SENSOR";
    d.IsEnabled = true;
    d.Status = "online";
    d.Config.DriverID = driver;
    d.Config.Icon = "leaf";
    if (parent.empty()) {
      d.Hardware.ParentID = controller;
      d.Hardware.Port = "UART_BUS_1";
    } else {
      d.ParentDeviceID = parent;
    }
    // This is EXPECT and not ASSERT because a fatal GoogleTest assertion needs a function that
    // returns void. A failed insert is reported, but the test goes on.
    EXPECT_TRUE(db::InsertDevice(*db_, d).ok());
    return d;
  }
  // Reads the row afresh from the database, so it shows what was stored and not what the action
  // claimed. A missing device records a failure and yields an empty configuration, which keeps the
  // caller from dereferencing an error.
  db::DeviceConfig ConfigOf(const std::string& id) {
    auto d = db::FindDevice(*db_, id);
    EXPECT_TRUE(d.ok()) << id;
    return d.ok() ? d->Config : db::DeviceConfig{};
  }

  // For a Modbus board `address` carries the slave ID: a board stored with 3 is addressed as
  // slaveId 3. The ASSERT below leaves this helper, not the calling test.
  void StoreExpander(const std::string& id, const std::string& definition, const std::string& controller,
                     const std::string& busPort, int64_t address, json::Value config) {
    db::Expander e;
    e.ID = id;
    e.Name = "Expander " + id;
    e.DefinitionID = definition;
    e.Status = "online";
    e.ControllerID = controller;
    e.BusPortID = busPort;
    e.I2CAddress = address;
    e.Config = std::move(config);
    auto st = db::InsertExpander(*db_, e);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  db::Expander ExpanderOf(const std::string& id) {
    auto e = db::FindLiveExpander(*db_, id);
    EXPECT_TRUE(e.ok()) << id;
    return e.ok() ? *e : db::Expander{};
  }

  // The requests the board received, as JSON.
  std::vector<json::Value> Requests() {
    // A line that is not JSON is dropped here without a failure. Tests that require silence on the
    // wire therefore look at board_.Received() itself, where such a line would still count.
    std::vector<json::Value> out;
    for (const auto& line : board_.Received()) {
      if (auto v = json::TryParse(line)) out.push_back(*v);
    }
    return out;
  }
  // Gives null when nothing was received, so a comparison with an expected value fails cleanly
  // instead of reading past an empty list.
  json::Value LastParams() {
    auto all = Requests();
    return all.empty() ? json::Value() : all.back()["params"];
  }

  // Writes the two columns straight into the table, which lets a test combine any mode with any
  // status. An unknown controller ID changes no row and still passes the check below.
  void SetStatus(const std::string& controller, const std::string& mode, const std::string& status) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "UPDATE controllers SET operation_mode = ?, status = ? WHERE id = ?");
      q.bind(1, mode);
      q.bind(2, status);
      q.bind(3, controller);
      q.exec();
    });
    ASSERT_TRUE(st.ok());
  }

  // Shared with the service under test. A test that plays a second writer must hold the matching
  // mutex across its whole read, change and store.
  std::mutex deviceWrites_;
  std::mutex expanderWrites_;
  // The pulses' switch-offs the ledger owes.
  std::vector<db::AutoOffRow> OwedPulses() {
    // The ledger's table can hold other kinds of owed commands, so the rows are filtered by
    // command.
    auto rows = db::ListAutoOffs(*db_);
    EXPECT_TRUE(rows.ok());
    std::vector<db::AutoOffRow> out;
    // The conditional yields a temporary copy that the loop keeps alive, so its rows can be moved
    // out. If the listing failed, the loop runs over an empty vector.
    for (auto& r : rows ? *rows : std::vector<db::AutoOffRow>{})
      if (r.Command == "CHANNEL_OFF") out.push_back(std::move(r));
    return out;
  }

  // Declared before actions_, so that destruction in reverse order also drops the service ahead of
  // the ledger it uses.
  std::unique_ptr<OwedOffLedger> ledger_;
  std::unique_ptr<ServiceActions> actions_;
};

// The value is an option index, not a rate: 1 travels to the register as 1 and is stored as 4800.
// The request itself still goes out at 9600, the rate used while none is stored. S2 hangs under
// S1, so its record has to follow or it would address the sensor at the old rate.
TEST_F(ServiceActionsTest, BaudRateReachesTheSensorAndEveryRecordOfIt) {
  StoreSensor("S1", "cwt_soil_EC");
  StoreSensor("S2", "cwt_soil_EC", "S1");
  auto r = actions_->ExecuteDeviceServiceAction("S1", "set_baud_rate", json::Value(1.0));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["cmd"], "MODBUS_RTU");
  EXPECT_EQ(sent[0]["params"], json::Parse(R"({"baud": 9600, "funcCode": 6, "rx": 0, "slaveId": 1,
                                               "startAddr": 2001, "tx": 1, "value": 1})"));
  EXPECT_EQ((*r)["actionId"], "set_baud_rate");
  EXPECT_EQ((*r)["hwCmd"], "MODBUS_RTU");
  EXPECT_EQ((*r)["updatedConfig"], json::Parse(R"({"baudRate": 4800})"));
  EXPECT_EQ((*r)["result"]["ok"], 1);
  EXPECT_EQ(ConfigOf("S1").BaudRate, 4800);
  EXPECT_EQ(ConfigOf("S2").BaudRate, 4800);
  EXPECT_EQ(ConfigOf("S1").Icon, "leaf");  // the rest of the configuration stays
}

// K1 has no bus settings of its own, so the request uses slave 3 and 4800 baud from P. The new ID
// is then stored for K1 and for P, whose settings later requests start from, while the sibling K2
// keeps its unset 0.
TEST_F(ServiceActionsTest, ChildUsesItsParentsBusAndUpdatesNoSibling) {
  db::Device parent = StoreSensor("P", "cwt_soil_EC");
  parent.Config.SlaveID = 3;
  parent.Config.BaudRate = 4800;
  // The parent's settings are stored before the children act, since the service takes them from
  // the database and not from this local object.
  ASSERT_TRUE(db::SetDeviceConfig(*db_, "P", parent.Config).ok());
  StoreSensor("K1", "cwt_soil_EC", "P");
  StoreSensor("K2", "cwt_soil_EC", "P");
  auto r = actions_->ExecuteDeviceServiceAction("K1", "set_slave_id", json::Value(9.0));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const json::Value p = LastParams();
  EXPECT_EQ(p["slaveId"], 3);
  EXPECT_EQ(p["baud"], 4800);
  EXPECT_EQ(p["startAddr"], 2000);
  EXPECT_EQ(p["value"], 9);
  EXPECT_EQ(ConfigOf("K1").SlaveID, 9);
  EXPECT_EQ(ConfigOf("P").SlaveID, 9);
  EXPECT_EQ(ConfigOf("K2").SlaveID, 0);
}

// A register holds 16 unsigned bits, so -15 is sent as 65536 - 15 = 65521. This action changes no
// connection setting, hence the null updatedConfig.
TEST_F(ServiceActionsTest, NegativeOffsetTravelsAsTwosComplementAndWritesNothing) {
  StoreSensor("S1", "cwt_soil_EC");
  auto r = actions_->ExecuteDeviceServiceAction("S1", "set_temp_offset", json::Value(-15.0));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(LastParams()["value"], 65521);
  EXPECT_EQ(LastParams()["startAddr"], 80);
  EXPECT_TRUE((*r)["updatedConfig"].is_null());
}

TEST_F(ServiceActionsTest, FailedBoardReplyLeavesEveryConfigurationAlone) {
  StoreSensor("S1", "cwt_soil_EC");
  StoreSensor("S2", "cwt_soil_EC", "S1");
  sim::Script script;
  // The rule has no limit on its count, so both actions in the loop below meet the same refusal.
  script.rules.push_back(ErrorRule("MODBUS_RTU", "modbus timeout"));
  board_.SetScript(script);
  for (const char* action : {"set_baud_rate", "set_slave_id"}) {
    auto r = actions_->ExecuteDeviceServiceAction("S1", action, json::Value(2.0));
    ASSERT_FALSE(r.ok()) << action;
    // A search from the end that may start no later than position 0 is a plain "starts with" test.
    // The rest of the text comes from the failed exchange and is left open.
    EXPECT_EQ(r.error().Message().rfind("hardware execution failed: ", 0), 0u) << r.error().Message();
  }
  // Both records are checked, because a successful action on S1 would also have written to its
  // child S2.
  for (const char* id : {"S1", "S2"}) {
    EXPECT_EQ(ConfigOf(id).BaudRate, 0) << id;
    EXPECT_EQ(ConfigOf(id).SlaveID, 0) << id;
  }
}

// A register value must be a real number: text is not parsed, true does not pass as 1, and null
// does not fall back to a default. The refusal comes ahead of sending, so neither the sensor nor
// the record changes.
TEST_F(ServiceActionsTest, ValueThatIsNoNumberIsRefusedBeforeSending) {
  StoreSensor("S1", "cwt_soil_EC");
  for (const json::Value& v : {json::Value("abc"), json::Value(true), json::Value()}) {
    auto r = actions_->ExecuteDeviceServiceAction("S1", "set_slave_id", v);
    ASSERT_FALSE(r.ok()) << json::Dump(v);
    EXPECT_EQ(r.error().Message(), "invalid value for action 'set_slave_id': a number is required");
  }
  EXPECT_TRUE(board_.Received().empty());
  EXPECT_EQ(ConfigOf("S1").SlaveID, 0);
}

// This template words the missing value differently from the previous sensor's, yet the rule is
// the same: a null value is refused before the board hears anything.
TEST_F(ServiceActionsTest, DescriptiveDeviceEntrySendsItsOwnRegister) {
  StoreSensor("E1", "ec_rs485_aliexpress");
  auto missing = actions_->ExecuteDeviceServiceAction("E1", "set_slave_id", json::Value());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "value is required for action 'set_slave_id'");
  EXPECT_TRUE(board_.Received().empty());

  auto r = actions_->ExecuteDeviceServiceAction("E1", "set_slave_id", json::Value(7.0));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const json::Value p = LastParams();
  EXPECT_EQ(p["funcCode"], 6);
  EXPECT_EQ(p["startAddr"], 2000);
  EXPECT_EQ(p["value"], 7);
  EXPECT_EQ((*r)["updatedConfig"], json::Parse(R"({"slaveId": 7})"));
  EXPECT_EQ(ConfigOf("E1").SlaveID, 7);

  // The baud rate comes from the chosen option's "baud".
  r = actions_->ExecuteDeviceServiceAction("E1", "set_baud_rate", json::Value(1.0));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(LastParams()["startAddr"], 2001);
  // The request is addressed to 7, which shows that the second action read the slave ID stored by
  // the first.
  EXPECT_EQ(LastParams()["slaveId"], 7);
  EXPECT_EQ(ConfigOf("E1").BaudRate, 4800);
}

// The write-back must change the baud rate alone, on the configuration as it stands after the
// reply. Storing the copy read before sending would turn the icon from "drop" back into "leaf".
// Option 2 stands for 9600 here.
TEST_F(ServiceActionsTest, EditDuringTheExchangeSurvivesTheWriteBack) {
  StoreSensor("S1", "cwt_soil_EC");
  sim::Script script;
  script.rules.push_back(SlowOkRule("MODBUS_RTU", 300));
  board_.SetScript(script);
  // The action needs its own thread, as it blocks until the board answers. Should an ASSERT leave
  // the test early, the future's destructor still waits for that thread, so the captured
  // references stay valid.
  auto pending = std::async(std::launch::async, [&] {
    return actions_->ExecuteDeviceServiceAction("S1", "set_baud_rate", json::Value(2.0));
  });
  // Once the board has the request, the service has already read the old configuration, and the
  // 300 ms delay leaves room for the edit.
  ASSERT_TRUE(board_.WaitReceived(1, 5s));
  {
    // An update made while the board is busy, as the device service makes it.
    std::lock_guard lock(deviceWrites_);
    // Reads the row again under the lock and changes one field, so this writer does not undo a
    // baud rate either.
    auto d = db::FindDevice(*db_, "S1");
    ASSERT_TRUE(d.ok());
    d->Config.Icon = "drop";
    ASSERT_TRUE(db::SetDeviceConfig(*db_, "S1", d->Config).ok());
  }
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ConfigOf("S1").BaudRate, 9600);
  EXPECT_EQ(ConfigOf("S1").Icon, "drop");
}

TEST_F(ServiceActionsTest, SleepingControllerRefusesBothKinds) {
  StoreSensor("S1", "cwt_soil_EC");
  StoreExpander("X1", "modbus_4ch_relay", "C1", "UART_BUS_1", 1, json::Value());
  // Either sign is enough to refuse: a status of "sleeping" on a controller that is always on, or
  // the mode "deep_sleep" while the status still says online.
  for (auto [mode, status] : {std::pair{"always_on", "sleeping"}, std::pair{"deep_sleep", "online"}}) {
    SetStatus("C1", mode, status);
    auto d = actions_->ExecuteDeviceServiceAction("S1", "set_slave_id", json::Value(2.0));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Message(), "CONTROLLER_SLEEPING: Cannot send service command to sleeping controller C1");
    auto e = actions_->ExecuteExpanderServiceAction("X1", "all_relays_off", json::Value());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(), "controller is currently in deep sleep — service actions unavailable");
    auto t = actions_->TestExpanderChannel("X1", 1, 1, 0);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), "controller is currently in deep sleep — channel test unavailable");
  }
  EXPECT_TRUE(board_.Received().empty());
}

// The texts also pin the order of the checks. PUMP and STRAY have no controller, yet their
// template errors come first; X1 names the absent controller C9, yet an unknown action is reported
// before it. A valid action, all_relays_on, is needed to get as far as the controller.
TEST_F(ServiceActionsTest, ErrorTextsFromTable) {
  StoreSensor("S1", "cwt_soil_EC");
  db::Device pump;
  pump.ID = "PUMP";
  pump.Name = "Pump";
  pump.Config.DriverID = "pump_generic";
  ASSERT_TRUE(db::InsertDevice(*db_, pump).ok());
  db::Device stray;
  stray.ID = "STRAY";
  stray.Name = "Stray";
  stray.Config.DriverID = "nosuch";
  ASSERT_TRUE(db::InsertDevice(*db_, stray).ok());
  // Has a driver with a valid action but neither a controller nor a parent device, so it fails at
  // resolving the controller.
  db::Device loose;
  loose.ID = "LOOSE";
  loose.Name = "Loose";
  loose.Config.DriverID = "cwt_soil_EC";
  ASSERT_TRUE(db::InsertDevice(*db_, loose).ok());
  StoreExpander("X1", "modbus_4ch_relay", "C9", "UART_BUS_1", 1, json::Value());
  StoreExpander("X2", "xl9535_relay_4ch", "C1", "I2C_BUS_1", 32, json::Value());
  StoreExpander("X3", "nosuch_definition", "C1", "I2C_BUS_1", 32, json::Value());

  // The call is stored as a function and runs inside the loop, after the rows above are in place,
  // so each failure can be reported with the text it should have given.
  struct Case {
    std::function<Result<json::Value>()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[&] { return actions_->ExecuteDeviceServiceAction("NONE", "x", json::Value()); },
       "device NONE not found: record not found"},
      {[&] { return actions_->ExecuteDeviceServiceAction("STRAY", "x", json::Value()); },
       "template for driver nosuch not found"},
      {[&] { return actions_->ExecuteDeviceServiceAction("PUMP", "x", json::Value()); },
       "device template pump_generic has no serviceActions declared"},
      {[&] { return actions_->ExecuteDeviceServiceAction("S1", "nope", json::Value()); },
       "action 'nope' not found in device template"},
      {[&] { return actions_->ExecuteDeviceServiceAction("LOOSE", "set_slave_id", json::Value(1.0)); },
       "failed to resolve controller: device LOOSE has no parent controller or relay"},
      {[&] { return actions_->ExecuteExpanderServiceAction("NONE", "x", json::Value()); },
       "expander NONE not found: record not found"},
      {[&] { return actions_->ExecuteExpanderServiceAction("X3", "x", json::Value()); },
       "template for expander definition nosuch_definition not found"},
      {[&] { return actions_->ExecuteExpanderServiceAction("X2", "x", json::Value()); },
       "expander template xl9535_relay_4ch has no serviceActions declared"},
      {[&] { return actions_->ExecuteExpanderServiceAction("X1", "nope", json::Value()); },
       "action 'nope' not found in expander template"},
      {[&] { return actions_->ExecuteExpanderServiceAction("X1", "all_relays_on", json::Value()); },
       "controller C9 not found: record not found"},
      {[&] { return actions_->TestExpanderChannel("NONE", 1, 1, 0); }, "expander NONE not found: record not found"},
      {[&] { return actions_->TestExpanderChannel("X3", 1, 1, 0); },
       "template for expander definition nosuch_definition not found"},
      {[&] { return actions_->TestExpanderChannel("X1", 1, 1, 0); }, "controller C9 not found: record not found"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(board_.Received().empty());
}

// Three actions run in sequence on one board, each using what the one before it stored. The pins
// 18 and 17 come from controller C2, the slave ID from the expander's address and the baud rate
// from its configuration.
TEST_F(ServiceActionsTest, ModbusRelayBoardActions) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 3, json::Parse(R"({"baudRate": 19200, "note": "a"})"));

  auto none = actions_->ExecuteExpanderServiceAction("X1", "set_slave_id", json::Value());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "value is required for action 'set_slave_id'");
  EXPECT_TRUE(board_.Received().empty());

  // The request still goes to slave 3, since the board listens there until it has taken the new
  // ID. Only after the reply is 5 stored, in the address column, and reported under both names.
  auto r = actions_->ExecuteExpanderServiceAction("X1", "set_slave_id", json::Value(5.0));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(LastParams(), json::Parse(R"({"baud": 19200, "funcCode": 6, "reg": 0, "rx": 18, "slaveId": 3,
                                          "tx": 17, "value": 5})"));
  EXPECT_EQ((*r)["updatedConfig"], json::Parse(R"({"i2cAddress": 5, "slaveId": 5})"));
  EXPECT_EQ(ExpanderOf("X1").I2CAddress, 5);

  // The options belong to the template: index 1 means 9600 for this board, while for the soil
  // sensor it means 4800. The "note" key has to survive the change.
  r = actions_->ExecuteExpanderServiceAction("X1", "set_baud_rate", json::Value(1.0));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(LastParams()["slaveId"], 5);
  EXPECT_EQ(LastParams()["reg"], 1);
  EXPECT_EQ((*r)["updatedConfig"], json::Parse(R"({"baudRate": 9600})"));
  EXPECT_EQ(ExpanderOf("X1").Config, json::Parse(R"({"baudRate": 9600, "note": "a"})"));

  // Four coils are written in one request, packed one bit each: 1 + 2 + 4 + 8 = 15. No setting
  // changes, so updatedConfig is null.
  r = actions_->ExecuteExpanderServiceAction("X1", "all_relays_on", json::Value());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(LastParams(), json::Parse(R"({"baud": 9600, "funcCode": 15, "len": 4, "rx": 18, "slaveId": 5,
                                          "startAddr": 0, "tx": 17, "values": [15]})"));
  EXPECT_TRUE((*r)["updatedConfig"].is_null());
}

// The starting values 3 and 19200 differ from anything the actions would store, so a write-back
// despite the refusal would show in either check.
TEST_F(ServiceActionsTest, FailedExpanderActionWritesNothing) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 3, json::Parse(R"({"baudRate": 19200})"));
  sim::Script script;
  script.rules.push_back(ErrorRule("MODBUS_RTU", "no answer from slave"));
  board_.SetScript(script);
  for (const char* action : {"set_slave_id", "set_baud_rate"}) {
    auto r = actions_->ExecuteExpanderServiceAction("X1", action, json::Value(2.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind("hardware execution failed: ", 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(ExpanderOf("X1").I2CAddress, 3);
  EXPECT_EQ(ExpanderOf("X1").Config, json::Parse(R"({"baudRate": 19200})"));
}

// The edit replaces the whole configuration and still carries 19200, so the result needs both
// sides: 4800 from the action and the label from the edit. It has to land before the reply,
// otherwise it would overwrite the new rate. Value 0 is a valid option, not a missing value.
TEST_F(ServiceActionsTest, ExpanderEditDuringTheExchangeSurvivesTheBaudWriteBack) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 3, json::Parse(R"({"baudRate": 19200})"));
  sim::Script script;
  script.rules.push_back(SlowOkRule("MODBUS_RTU", 300));
  board_.SetScript(script);
  auto pending = std::async(std::launch::async, [&] {
    return actions_->ExecuteExpanderServiceAction("X1", "set_baud_rate", json::Value(0.0));
  });
  ASSERT_TRUE(board_.WaitReceived(1, 5s));
  {
    std::lock_guard lock(expanderWrites_);
    ASSERT_TRUE(db::SetExpanderConfig(*db_, "X1", json::Parse(R"({"baudRate": 19200, "label": "tank"})")).ok());
  }
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ExpanderOf("X1").Config, json::Parse(R"({"baudRate": 4800, "label": "tank"})"));
}

// Channels count from 1 and coils from 0, so channel 3 is startAddr 2. Modbus function 5 switches
// a coil on with 0xFF00, which is 65280, and off with 0.
TEST_F(ServiceActionsTest, PulseSwitchesTheCoilOffAfterItsLength) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 2, json::Value());
  auto r = actions_->TestExpanderChannel("X1", 3, 1, 200);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)["expanderId"], "X1");
  EXPECT_EQ((*r)["channelIndex"], 3);
  EXPECT_EQ((*r)["state"], 1);
  EXPECT_EQ((*r)["pulseMs"], 200);
  EXPECT_EQ((*r)["result"]["ok"], 1);
  // The call returns after the switch-on, and the switch-off follows about 200 ms later, so the
  // test waits for the second request. The 10 s are an upper limit, not a fixed pause.
  ASSERT_TRUE(board_.WaitReceived(2, 10s));
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s["cmd"], "MODBUS_RTU");
    EXPECT_EQ(s["params"]["funcCode"], 5);
    EXPECT_EQ(s["params"]["startAddr"], 2);
    EXPECT_EQ(s["params"]["slaveId"], 2);
  }
  EXPECT_EQ(sent[0]["params"]["value"], 65280);
  EXPECT_EQ(sent[1]["params"]["value"], 0);
  // The switch-off is a request of its own with a fresh ID, not the first one repeated.
  EXPECT_NE(sent[0]["id"], sent[1]["id"]);
}

// A pulse length of 100 is given both times but has no effect: state 0 already switches off, and
// state 2 merely reads. Neither leaves anything to undo.
TEST_F(ServiceActionsTest, NoPulseWithoutStateOne) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 2, json::Value());
  for (int64_t state : {0, 2}) {
    auto r = actions_->TestExpanderChannel("X1", 1, state, 100);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  EXPECT_EQ(actions_->PendingPulses(), 0u);
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["params"]["value"], 0);
  EXPECT_EQ(sent[1]["params"]["funcCode"], 1);  // state 2 reads with READ's function
}

TEST_F(ServiceActionsTest, SwitchOffPulsesSendsEveryPendingSwitchOffNow) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 2, json::Value());
  // One hour is far longer than the test runs, so a switch-off seen here was caused by the call
  // below and not by the timer.
  ASSERT_TRUE(actions_->TestExpanderChannel("X1", 1, 1, 3'600'000).ok());
  ASSERT_TRUE(actions_->TestExpanderChannel("X1", 4, 1, 3'600'000).ok());
  EXPECT_EQ(actions_->PendingPulses(), 2u);
  actions_->SwitchOffPulses();
  EXPECT_EQ(actions_->PendingPulses(), 0u);
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 4u);
  // The two switch-offs may arrive in either order, so they are compared as a set of address and
  // value. Requests 0 and 1 are the switch-ons; channels 1 and 4 give addresses 0 and 3.
  std::multiset<std::pair<int64_t, int64_t>> offs;
  for (size_t i = 2; i < sent.size(); ++i)
    offs.insert({sent[i]["params"]["startAddr"].get<int64_t>(), sent[i]["params"]["value"].get<int64_t>()});
  EXPECT_EQ(offs, (std::multiset<std::pair<int64_t, int64_t>>{{0, 0}, {3, 0}}));
}

TEST_F(ServiceActionsTest, DestroyingTheServiceSwitchesPendingPulsesOff) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 2, json::Value());
  ASSERT_TRUE(actions_->TestExpanderChannel("X1", 2, 1, 3'600'000).ok());
  // The destructor must have sent the switch-off by the time it returns, which is why the requests
  // are read without waiting. The second reset in TearDown then finds an empty pointer and does
  // nothing.
  actions_.reset();
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["params"]["value"], 0);
  EXPECT_EQ(sent[1]["params"]["startAddr"], 1);
}

// The switch-off is written down before the switch-on is sent, so a refused switch-on has to take
// that row back. Otherwise the ledger would later switch a channel nobody turned on.
TEST_F(ServiceActionsTest, FailedSwitchOnStartsNoPulse) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 2, json::Value());
  sim::Script script;
  script.rules.push_back(ErrorRule("MODBUS_RTU", "bus busy", 1));
  board_.SetScript(script);
  auto r = actions_->TestExpanderChannel("X1", 2, 1, 3'600'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "channel test execution failed: bus busy");
  EXPECT_EQ(actions_->PendingPulses(), 0u);
  EXPECT_TRUE(OwedPulses().empty()) << "a channel that never went on owes no switch-off";
}

// What a crash in the middle of a pulse leaves behind: the owed switch-off, written down before
// the channel went on, until it has gone out.
TEST_F(ServiceActionsTest, PulseIsWrittenDownUntilItsSwitchOffWentOut) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 2, json::Value());
  ASSERT_TRUE(actions_->TestExpanderChannel("X1", 3, 1, 3'600'000).ok());
  auto owed = OwedPulses();
  ASSERT_EQ(owed.size(), 1u);
  // The row's key is built from the expander and the channel. The channel is kept as the caller
  // counts it, so 3 here and not the coil address 2.
  EXPECT_EQ(owed[0].DeviceID, "channel:X1:3");
  EXPECT_EQ(owed[0].Params["expanderId"], "X1");
  EXPECT_EQ(owed[0].Params["channel"], 3);
  EXPECT_EQ(owed[0].ControllerID, "C2");
  actions_->SwitchOffPulses();
  EXPECT_TRUE(OwedPulses().empty());
}

// RecoverPulses takes the rows of the channel pulse table into the ledger and returns how many it
// took, here 2. The one due a second ago goes out at once, the one due in an hour waits for its
// time or for the stop.
TEST_F(ServiceActionsTest, RecoverPulsesSendsWhatFellDueAndReArmsTheRest) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 2, json::Value());
  // Due times are wall-clock milliseconds since the epoch, because they must still mean the same
  // after a restart, which a steady clock does not promise.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(db::InsertChannelPulse(*db_, {.ID = "p-due", .ExpanderID = "X1", .Channel = 2, .DueAtMs = now - 1000}));
  ASSERT_TRUE(
      db::InsertChannelPulse(*db_, {.ID = "p-later", .ExpanderID = "X1", .Channel = 4, .DueAtMs = now + 3'600'000}));

  EXPECT_EQ(actions_->RecoverPulses(), 2u);
  ASSERT_TRUE(board_.WaitReceived(1, 10s));
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 1u) << "only the one that fell due goes out now";
  EXPECT_EQ(sent[0]["params"]["startAddr"], 1);
  EXPECT_EQ(sent[0]["params"]["value"], 0);

  actions_->SwitchOffPulses();  // the stop: the later one goes out too
  sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["params"]["startAddr"], 3);
  EXPECT_EQ(sent[1]["params"]["value"], 0);
  // Both places must be empty at the end: a row left in the old table would be recovered again at
  // the next start and switch the channel off a second time.
  auto old = db::ListChannelPulses(*db_);
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old->empty()) << "handed to the ledger";
  EXPECT_TRUE(OwedPulses().empty());
}

TEST_F(ServiceActionsTest, FailedSwitchOffStaysOwedWhileTheExpanderIsThere) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 2, json::Value());
  sim::Script script;
  script.rules.push_back(ErrorRule("MODBUS_RTU", "bus busy"));
  board_.SetScript(script);
  // A due time of 0 lies in 1970, so the pulse counts as overdue and is attempted right away.
  ASSERT_TRUE(db::InsertChannelPulse(*db_, {.ID = "p1", .ExpanderID = "X1", .Channel = 1, .DueAtMs = 0}));
  EXPECT_EQ(actions_->RecoverPulses(), 1u);
  const auto stopAt = std::chrono::steady_clock::now();
  actions_->SwitchOffPulses();  // waits for one attempt, not for the back-off
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s) << "the stop does not sit out the back-off";
  ASSERT_EQ(OwedPulses().size(), 1u) << "a switch-off the board refused stays owed, across restarts";
  // A lower bound, since both the recovery and the stop may have made an attempt by now.
  EXPECT_GE(OwedPulses()[0].Attempts, 1);

  // With the expander gone there is no address left to send to, so the ledger has to give the row
  // up instead of retrying forever. This may take until its next attempt, hence the polling.
  ASSERT_TRUE(db::DeleteExpanderRow(*db_, "X1"));
  EXPECT_TRUE(vm::test::WaitUntil([&] { return OwedPulses().empty(); }, 15s))
      << "nothing is left to switch off through";
}

TEST_F(ServiceActionsTest, FailedSwitchOffIsTriedAgainWhileTheRunLasts) {
  StoreExpander("X1", "modbus_4ch_relay", "C2", "UART_BUS_1", 2, json::Value());
  sim::Script script;
  script.rules.push_back(ErrorRule("MODBUS_RTU", "bus busy", 1));
  board_.SetScript(script);
  ASSERT_TRUE(db::InsertChannelPulse(*db_, {.ID = "p1", .ExpanderID = "X1", .Channel = 2, .DueAtMs = 0}));
  // Taken before the recovery starts, so the measured time includes the whole back-off between the
  // refused attempt and the second one.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(actions_->RecoverPulses(), 1u);
  ASSERT_TRUE(board_.WaitReceived(2, 10s)) << "the refused switch-off is sent again";
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "after the first back-off";
  // The board has the second request before the service has its answer, so the pending count is
  // polled until the reply has been handled.
  ASSERT_TRUE(vm::test::WaitUntil([&] { return actions_->PendingPulses() == 0; }, 10s));
  EXPECT_TRUE(OwedPulses().empty()) << "the switch-off went out";
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s["params"]["startAddr"], 1);
    EXPECT_EQ(s["params"]["value"], 0);
  }
  EXPECT_NE(sent[0]["id"], sent[1]["id"]);
}

// The channel is changed by a read-modify-write, which leaves the bits of the other relays as they
// are. Pins are checked just for being positive numbers, as they come from the controller's
// template and not from this test.
TEST_F(ServiceActionsTest, I2cRelayExpanderSetsTheChannelBit) {
  StoreExpander("X2", "xl9535_relay_4ch", "C1", "I2C_BUS_1", 32, json::Value());
  auto r = actions_->TestExpanderChannel("X2", 3, 1, 0);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["cmd"], "I2C_SEQUENCE");
  const json::Value& p = sent[0]["params"];
  EXPECT_EQ(p["addr"], 32);
  EXPECT_TRUE(p["sda"].is_number() && p["sda"].get<int64_t>() > 0) << json::Dump(p);
  EXPECT_TRUE(p["scl"].is_number() && p["scl"].get<int64_t>() > 0) << json::Dump(p);
  EXPECT_EQ(p["steps"][0], json::Parse(R"({"channel": 3, "op": "read_modify_write", "reg": 2, "value": 1})"));
  EXPECT_EQ(p["steps"][1], json::Parse(R"({"data": [6, 0], "op": "write"})"));
}

// An input has nothing to switch, so states 1 and 0 must produce the same reading request.
TEST_F(ServiceActionsTest, AdcExpanderReadsForEveryState) {
  // Both gain keys are 0, yet the expected byte carries gain 1: 128 + 96 + 2 + 1 = 227. Taking the
  // stored 0 literally would give 225.
  StoreExpander("X3", "ads1115", "C1", "I2C_BUS_1", 72, json::Parse(R"({"defaultGain": 0, "gain": 0})"));
  for (int64_t state : {1, 0}) {
    auto r = actions_->TestExpanderChannel("X3", 2, state, 0);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Channel 2, gain 1: 128 | ((4 + 2) * 16) | (1 * 2) | 1.
    EXPECT_EQ(LastParams()["steps"][0]["data"][1], 227);
  }
}

}  // namespace
}  // namespace vm::hardware
