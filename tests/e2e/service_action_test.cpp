// Service actions of devices and expanders and the expander channel test through the running
// server, against a simulated board on UDP: what the board receives, what the records hold after,
// and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "board_sim.h"
#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Drives the service actions and channel tests of a running server over HTTP, while a simulated
// board on UDP records what it is sent. SetUp starts the board, then the server, then registers a
// controller that points at the board's port. The tests add sensors or expanders under that
// controller, post an action, and compare three views: the HTTP reply, the requests the board
// received, and the configuration read back through the API. The board's record only grows during
// a test, so expected counts include frames from earlier steps. The last two tests run without the
// fixture because they control how the server ends.
class ServiceActionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The board comes up first because its port, which the controller is registered with below, is
    // known only after StartUdp answers.
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    srv_.StartHealthy();
    auto r = Call("POST", "/controllers",
                  json::Dump(json::Value{{"name", "Main"},
                                         {"type", "esp32_s3_n16r8"},
                                         {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", *udp}}}}));
    ASSERT_EQ(r.status, 201) << r.body;
    cid_ = Data(r)["id"];
  }
  // googletest runs this after a failed test too, so a server that does not exit with 0 adds a
  // failure of its own to whichever fixture test ran.
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  // The path is relative to /api/hardware. The default empty body is what the tests use for a
  // request that carries no value.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url("/api/hardware" + path), body, kJson);
  }
  // A fatal ASSERT needs a function that returns void, so a refused creation is recorded with
  // EXPECT here and the test carries on.
  std::string MakeDevice(const json::Value& body) {
    auto r = Call("POST", "/devices", json::Dump(body));
    EXPECT_EQ(r.status, 201) << r.body;
    return Data(r).value("id", "");
  }
  std::string MakeSensor(const std::string& name, const std::string& driver) {
    return MakeDevice({{"name", name},
                       {"type", "SENSOR"},
                       {"hardware", {{"parentId", cid_}, {"port", "UART_BUS_1"}}},
                       {"config", {{"driverId", driver}}}});
  }
  // The address goes into i2cAddress whatever the bus. For a Modbus board on a UART port it serves
  // as the slave id: a board made with address 1 is later addressed as slaveId 1.
  std::string MakeExpander(const std::string& name, const std::string& definition, const std::string& busPort,
                           int address, const json::Value& config = json::Value::object()) {
    auto r = Call("POST", "/expanders",
                  json::Dump(json::Value{{"name", name},
                                         {"definitionId", definition},
                                         {"controllerId", cid_},
                                         {"busPortId", busPort},
                                         {"i2cAddress", address},
                                         {"config", config}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return Data(r).value("id", "");
  }
  json::Value DeviceConfig(const std::string& id) { return Data(Call("GET", "/devices/" + id))["config"]; }
  json::Value Expander(const std::string& id) { return Data(Call("GET", "/expanders/" + id)); }

  // The JSON requests the board received with this cmd, in order.
  std::vector<json::Value> Sent(const std::string& cmd) {
    std::vector<json::Value> out;
    // Received covers the time since the board started, not since the last call, so a second call
    // returns the earlier frames again with the new ones after them.
    for (const auto& line : board_.Received()) {
      auto v = json::TryParse(line);
      // Lines that are not JSON objects are passed over rather than failed on; the object check
      // has to come before the lookup of cmd.
      if (v && v->is_object() && v->value("cmd", "") == cmd) out.push_back(*v);
    }
    return out;
  }

  // Declared before the server, so it is destroyed after it and is still there to receive whatever
  // the server sends while ending.
  sim::BoardSim board_;
  ServerProcess srv_;
  std::string cid_;
};

// The posted value is a code, not a rate: 1 stands for 4800 baud on this driver, while the relay
// board below maps 1 to 9600. The child device is made with only a parentDeviceId and no port, yet
// its stored rate must follow the parent's.
TEST_F(ServiceActionE2E, BaudRateOfASoilSensorReachesItAndEveryRecordOfIt) {
  const std::string sensor = MakeSensor("Soil EC", "cwt_soil_EC");
  const std::string child = MakeDevice({{"name", "Soil EC temp"},
                                        {"type", "SENSOR"},
                                        {"parentDeviceId", sensor},
                                        {"config", {{"driverId", "cwt_soil_EC"}}}});
  auto r = Call("POST", "/devices/" + sensor + "/service-command", R"({"actionId":"set_baud_rate","value":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as a whole object, so a reply that lists further settings beside the changed one
  // fails.
  EXPECT_EQ(Data(r)["updatedConfig"], json::Parse(R"({"baudRate":4800})"));
  EXPECT_EQ(Data(r)["hwCmd"], "MODBUS_RTU");
  EXPECT_EQ(Data(r)["actionId"], "set_baud_rate");
  auto sent = Sent("MODBUS_RTU");
  // Two records change, but the sensor is written to once.
  ASSERT_EQ(sent.size(), 1u);
  // Modbus function 6 writes a single register. The frame carries the code 1, not the 4800 that is
  // stored.
  EXPECT_EQ(sent[0]["params"]["funcCode"], 6);
  EXPECT_EQ(sent[0]["params"]["startAddr"], 2001);
  EXPECT_EQ(sent[0]["params"]["value"], 1);
  // The test names only the port UART_BUS_1; the server has to supply the pin numbers itself.
  EXPECT_EQ(sent[0]["params"]["rx"], 18);
  EXPECT_EQ(sent[0]["params"]["tx"], 17);
  EXPECT_EQ(DeviceConfig(sensor)["baudRate"], 4800);
  EXPECT_EQ(DeviceConfig(child)["baudRate"], 4800);
}

// Stored settings may change only after the board has confirmed the write. Both actions are tried
// on a sensor and on an expander, and the board's own error text must come through in each reply.
TEST_F(ServiceActionE2E, FailedBoardReplyChangesNoStoredConfiguration) {
  const std::string sensor = MakeSensor("Soil EC", "cwt_soil_EC");
  const std::string expander = MakeExpander("Relays", "modbus_4ch_relay", "UART_BUS_1", 3, {{"baudRate", 19200}});
  sim::Rule failing;
  failing.cmd = "MODBUS_RTU";
  failing.error = "no answer from slave";
  sim::Script script;
  script.rules.push_back(failing);
  // Set after the sensor and the expander exist, so the failing reply is in force for the service
  // calls and not for the creation requests.
  board_.SetScript(script);
  const json::Value before = DeviceConfig(sensor);
  for (const char* action : {"set_baud_rate", "set_slave_id"}) {
    auto r = Call("POST", "/devices/" + sensor + "/service-command",
                  json::Dump(json::Value{{"actionId", action}, {"value", 2}}));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(Body(r)["error"], "hardware execution failed: no answer from slave") << action;
    r = Call("POST", "/expanders/" + expander + "/service-actions/" + action, R"({"value":2})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(Body(r)["error"], "hardware execution failed: no answer from slave") << action;
  }
  EXPECT_EQ(DeviceConfig(sensor), before);
  // set_slave_id was posted with 2, so an address saved before the board's answer would show here
  // as 2 instead of 3.
  EXPECT_EQ(Expander(expander)["i2cAddress"], 3);
  EXPECT_EQ(Expander(expander)["config"], json::Parse(R"({"baudRate":19200})"));
}

// Takes one sensor through a missing value, a good value and a value of the wrong type. Only the
// good one may reach the board, with the register and value of its own action.
TEST_F(ServiceActionE2E, DescriptiveDeviceEntrySendsItsOwnRegisterAndValue) {
  const std::string sensor = MakeSensor("EC probe", "ec_rs485_aliexpress");
  auto r = Call("POST", "/devices/" + sensor + "/service-command", R"({"actionId":"set_slave_id"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "value is required for action 'set_slave_id'");
  EXPECT_TRUE(Sent("MODBUS_RTU").empty());

  r = Call("POST", "/devices/" + sensor + "/service-command", R"({"actionId":"set_slave_id","value":7})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto sent = Sent("MODBUS_RTU");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["funcCode"], 6);
  // The register belongs to the action: set_slave_id writes 2000 here, whereas set_baud_rate on
  // the other soil sensor writes 2001.
  EXPECT_EQ(sent[0]["params"]["startAddr"], 2000);
  EXPECT_EQ(sent[0]["params"]["value"], 7);
  EXPECT_EQ(Data(r)["updatedConfig"], json::Parse(R"({"slaveId":7})"));
  EXPECT_EQ(DeviceConfig(sensor)["slaveId"], 7);

  r = Call("POST", "/devices/" + sensor + "/service-command", R"({"actionId":"set_ec_offset","value":"lots"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "invalid value for action 'set_ec_offset': a number is required");
  // Still the one frame from set_slave_id: the text value was refused before anything was sent.
  EXPECT_EQ(Sent("MODBUS_RTU").size(), 1u);
}

TEST_F(ServiceActionE2E, ServiceCommandRefusalsFromTable) {
  const std::string sensor = MakeSensor("Soil EC", "cwt_soil_EC");
  struct Case {
    std::string path, body;
    long status;
    std::string error;  // empty: any non-empty text
  };
  // The 400 rows fail on the body alone, being undecodable or without an actionId. The 500 rows
  // have a well-formed body but name a device or an action that does not exist.
  const std::vector<Case> cases = {
      {"/devices/" + sensor + "/service-command", R"({"actionId":""})", 400, "actionId is required"},
      {"/devices/" + sensor + "/service-command", R"({"value":1})", 400, "actionId is required"},
      // null decodes as a request of zero values.
      {"/devices/" + sensor + "/service-command", "null", 400, "actionId is required"},
      {"/devices/" + sensor + "/service-command", "[1]", 400,
       "json: cannot unmarshal array into value of type ServiceCommandRequest"},
      {"/devices/" + sensor + "/service-command", "not json", 400, ""},
      {"/devices/" + sensor + "/service-command", "", 400, ""},
      {"/devices/" + sensor + "/service-command", R"({"actionId":5})", 400, ""},
      {"/devices/nosuch/service-command", R"({"actionId":"set_slave_id"})", 500,
       "device nosuch not found: record not found"},
      {"/devices/" + sensor + "/service-command", R"({"actionId":"nope"})", 500,
       "action 'nope' not found in device template"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(Body(r)["success"], false) << r.body;
    if (c.error.empty()) {
      EXPECT_FALSE(Body(r).value("error", "").empty()) << r.body;
    } else {
      EXPECT_EQ(Body(r)["error"], c.error) << c.body;
    }
  }
  // Checked once after the loop, which covers the whole table: no refused request may have reached
  // the board.
  EXPECT_TRUE(Sent("MODBUS_RTU").empty());
}

// The three requests would be valid on an awake controller, so the sleep state is what refuses
// them. The wording differs by kind: the device's message has a code and the controller's id, the
// expander's two do not.
TEST_F(ServiceActionE2E, SleepingControllerRefusesEveryKind) {
  const std::string sensor = MakeSensor("Soil EC", "cwt_soil_EC");
  const std::string expander = MakeExpander("Relays", "modbus_4ch_relay", "UART_BUS_1", 1);
  auto r = Call("PUT", "/controllers/" + cid_, R"({"status":"sleeping"})");
  // Fatal, because the refusals below mean nothing if the controller was not put to sleep.
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("POST", "/devices/" + sensor + "/service-command", R"({"actionId":"set_slave_id","value":2})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "CONTROLLER_SLEEPING: Cannot send service command to sleeping controller " + cid_);
  r = Call("POST", "/expanders/" + expander + "/service-actions/all_relays_off");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "controller is currently in deep sleep — service actions unavailable");
  r = Call("POST", "/expanders/" + expander + "/channels/1/test", R"({"state":1})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "controller is currently in deep sleep — channel test unavailable");
  EXPECT_TRUE(Sent("MODBUS_RTU").empty());
}

// The steps build on each other: the address set by the first successful action must be the one
// used in the last frame, and the frame counts run on from step to step.
TEST_F(ServiceActionE2E, ModbusRelayBoardServiceActions) {
  const std::string expander = MakeExpander("Relays", "modbus_4ch_relay", "UART_BUS_1", 1);
  // No body: no value, which this action requires.
  auto r = Call("POST", "/expanders/" + expander + "/service-actions/set_slave_id");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "value is required for action 'set_slave_id'");
  EXPECT_TRUE(Sent("MODBUS_RTU").empty());

  r = Call("POST", "/expanders/" + expander + "/service-actions/set_slave_id", R"({"value":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The new address is reported under both names, and i2cAddress is also what the expander's
  // record holds afterwards.
  EXPECT_EQ(Data(r)["updatedConfig"], json::Parse(R"({"i2cAddress":5,"slaveId":5})"));
  EXPECT_EQ(Expander(expander)["i2cAddress"], 5);
  auto sent = Sent("MODBUS_RTU");
  ASSERT_EQ(sent.size(), 1u);
  // The frame that changes the address is still sent to the old one, 1, since the board answers
  // there until it has taken the new value 5.
  EXPECT_EQ(sent[0]["params"]["slaveId"], 1);
  EXPECT_EQ(sent[0]["params"]["value"], 5);
  EXPECT_EQ(sent[0]["params"]["reg"], 0);

  r = Call("POST", "/expanders/" + expander + "/service-actions/set_baud_rate", R"({"value":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["updatedConfig"], json::Parse(R"({"baudRate":9600})"));
  EXPECT_EQ(Expander(expander)["config"]["baudRate"], 9600);

  // This action takes no value, so an unreadable body does not stop it. The device endpoint
  // answers the same body with 400.
  r = Call("POST", "/expanders/" + expander + "/service-actions/all_relays_on", "not json");
  ASSERT_EQ(r.status, 200) << r.body;
  sent = Sent("MODBUS_RTU");
  ASSERT_EQ(sent.size(), 3u);
  // Modbus function 15 writes several coils in one frame: 4 coils from address 0, with 15 (binary
  // 1111) setting all four on.
  EXPECT_EQ(sent[2]["params"]["funcCode"], 15);
  EXPECT_EQ(sent[2]["params"]["startAddr"], 0);
  EXPECT_EQ(sent[2]["params"]["len"], 4);
  EXPECT_EQ(sent[2]["params"]["values"], json::Parse("[15]"));
  // The frame now goes to 5, which shows that the address saved two steps earlier is read back for
  // later commands.
  EXPECT_EQ(sent[2]["params"]["slaveId"], 5);
  // Switching relays changes no setting, so there is no updated configuration to report.
  EXPECT_TRUE(Data(r)["updatedConfig"].is_null());
}

TEST_F(ServiceActionE2E, PulsedChannelTestSwitchesTheCoilOnThenOff) {
  const std::string expander = MakeExpander("Relays", "modbus_4ch_relay", "UART_BUS_1", 1);
  auto r = Call("POST", "/expanders/" + expander + "/channels/3/test", R"({"state":1,"pulseMs":500})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["channelIndex"], 3);
  EXPECT_EQ(Data(r)["state"], 1);
  EXPECT_EQ(Data(r)["pulseMs"], 500);
  EXPECT_EQ(Data(r)["expanderId"], expander);
  // The switch-off is sent when the pulse runs out, not as part of the request, so it has to be
  // waited for. The exact count after the wait rules out a further frame up to then.
  ASSERT_TRUE(WaitFor([&] { return Sent("MODBUS_RTU").size() >= 2; }, 10s));
  auto sent = Sent("MODBUS_RTU");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s["params"]["funcCode"], 5);
    // Channels count from 1 in the path and coils from 0 on the bus, so channel 3 is coil 2 in
    // both frames.
    EXPECT_EQ(s["params"]["startAddr"], 2);
  }
  // Modbus function 5 encodes on as 65280 (0xFF00) and off as 0. The order matters: reversed, the
  // relay would stay on.
  EXPECT_EQ(sent[0]["params"]["value"], 65280);
  EXPECT_EQ(sent[1]["params"]["value"], 0);
}

TEST_F(ServiceActionE2E, ChannelTestBodiesAndPaths) {
  const std::string expander = MakeExpander("Relays", "modbus_4ch_relay", "UART_BUS_1", 1);
  // The state must be a JSON integer: text and 1.5 are refused just like bodies that cannot be
  // parsed or are not objects.
  for (const char* body : {"", "not json", "[1]", R"({"state":"on"})", R"({"state":1.5})"}) {
    auto r = Call("POST", "/expanders/" + expander + "/channels/3/test", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
    EXPECT_FALSE(Body(r).value("error", "").empty()) << r.body;
  }
  EXPECT_TRUE(Sent("MODBUS_RTU").empty());

  // A channel that is not a number is taken as 0, and an empty object leaves state and pulse at 0.
  // Channel 0 maps to coil 0, the same coil as channel 1.
  auto r = Call("POST", "/expanders/" + expander + "/channels/abc/test", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["channelIndex"], 0);
  EXPECT_EQ(Data(r)["state"], 0);
  EXPECT_EQ(Data(r)["pulseMs"], 0);
  auto sent = Sent("MODBUS_RTU");
  // Without a pulse there is a single frame and no later switch-off.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["startAddr"], 0);
  EXPECT_EQ(sent[0]["params"]["value"], 0);

  // null decodes as a request of zero values: state 0, no pulse.
  r = Call("POST", "/expanders/" + expander + "/channels/2/test", "null");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["channelIndex"], 2);
  EXPECT_EQ(Data(r)["state"], 0);
  EXPECT_EQ(Data(r)["pulseMs"], 0);
  sent = Sent("MODBUS_RTU");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["params"]["startAddr"], 1);
  EXPECT_EQ(sent[1]["params"]["value"], 0);

  r = Call("POST", "/expanders/" + expander + "/channels/3/test", "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "json: cannot unmarshal array into value of type ChannelTestRequest");

  // The body is valid here, so the unknown expander is what fails, with 500 instead of 400.
  r = Call("POST", "/expanders/nosuch/channels/1/test", R"({"state":1})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "expander nosuch not found: record not found");
}

TEST_F(ServiceActionE2E, I2cRelayExpanderChannelTest) {
  const std::string expander = MakeExpander("I2C relays", "xl9535_relay_4ch", "I2C_BUS_1", 32);
  auto r = Call("POST", "/expanders/" + expander + "/channels/3/test", R"({"state":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The board's start also sent the expander its INIT sequence; the test's is the other one.
  std::vector<json::Value> sent;
  for (const auto& s : Sent("I2C_SEQUENCE")) {
    // The defaults turn a request without params or steps into an empty list, which the next line
    // skips.
    const json::Value steps = s.value("params", json::Value::object()).value("steps", json::Value::array());
    if (!steps.empty() && steps[0].is_object() && steps[0].value("op", "") == "read_modify_write") sent.push_back(s);
  }
  ASSERT_EQ(sent.size(), 1u) << board_.Received().size();
  const json::Value& steps = sent[0]["params"]["steps"];
  ASSERT_TRUE(steps.is_array() && !steps.empty()) << json::Dump(sent[0]);
  EXPECT_EQ(steps[0]["op"], "read_modify_write");
  // Unlike the Modbus coil address, the step carries the channel as it stands in the path, counted
  // from 1.
  EXPECT_EQ(steps[0]["channel"], 3);
  EXPECT_EQ(steps[0]["value"], 1);
  EXPECT_EQ(sent[0]["params"]["addr"], 32);
}

// A clean stop must not leave a relay on. The server answers the request at once although the
// pulse lasts an hour, then is stopped with the switch-off still owed.
TEST(ServiceActionStop, StopSwitchesAPendingPulseOff) {
  sim::BoardSim board;
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  ServerProcess srv;
  srv.StartHealthy();
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    return Http(method, srv.Url("/api/hardware" + path), body, kJson);
  };
  auto r = call("POST", "/controllers",
                json::Dump(json::Value{{"name", "Main"},
                                       {"type", "esp32_s3_n16r8"},
                                       {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", *udp}}}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string cid = Data(r)["id"];
  r = call("POST", "/expanders",
           json::Dump(json::Value{{"name", "Relays"},
                                  {"definitionId", "modbus_4ch_relay"},
                                  {"controllerId", cid},
                                  {"busPortId", "UART_BUS_1"},
                                  {"i2cAddress", 1}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string expander = Data(r)["id"];
  // An hour-long pulse: only the stop can end it in time.
  r = call("POST", "/expanders/" + expander + "/channels/2/test", R"({"state":1,"pulseMs":3600000})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(srv.Stop(), 0);
  // Read without waiting: the switch-off has to be out before the server process ends, so it must
  // already be here once Stop has returned.
  std::vector<json::Value> coils;
  for (const auto& line : board.Received()) {
    auto v = json::TryParse(line);
    if (v && v->is_object() && v->value("cmd", "") == "MODBUS_RTU") coils.push_back((*v)["params"]);
  }
  ASSERT_EQ(coils.size(), 2u);
  EXPECT_EQ(coils[0]["value"], 65280);
  EXPECT_EQ(coils[1]["value"], 0);
  EXPECT_EQ(coils[1]["startAddr"], 1);
}

// kill -9 in the middle of a pulse: nothing is left to switch the coil off until the next start,
// which sends the switch-off the crashed run had written down before switching it on.
TEST(ServiceActionStop, CrashDuringAPulseIsSwitchedOffAtTheNextStart) {
  // The board outlives both runs of the server, so its record holds the frames from before the
  // crash and from after the restart.
  sim::BoardSim board;
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  ServerProcess srv;
  srv.StartHealthy();
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    return Http(method, srv.Url("/api/hardware" + path), body, kJson);
  };
  auto r = call("POST", "/controllers",
                json::Dump(json::Value{{"name", "Main"},
                                       {"type", "esp32_s3_n16r8"},
                                       {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", *udp}}}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string cid = Data(r)["id"];
  r = call("POST", "/expanders",
           json::Dump(json::Value{{"name", "Relays"},
                                  {"definitionId", "modbus_4ch_relay"},
                                  {"controllerId", cid},
                                  {"busPortId", "UART_BUS_1"},
                                  {"i2cAddress", 1}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string expander = Data(r)["id"];
  // The pulse must outlast the kill that follows. If it ran out first, the switch-off would
  // already be sent and the count of one below would fail.
  r = call("POST", "/expanders/" + expander + "/channels/3/test", R"({"state":1,"pulseMs":1000})");
  ASSERT_EQ(r.status, 200) << r.body;
  // SIGKILL cannot be caught, so none of the shutdown work that Stop relies on gets to run.
  srv.Signal(SIGKILL);
  // The old process must be gone before the frames are counted and the next one is started.
  ASSERT_TRUE(srv.WaitExit(10s).has_value());

  auto coils = [&] {
    std::vector<json::Value> out;
    for (const auto& line : board.Received()) {
      auto v = json::TryParse(line);
      if (v && v->is_object() && v->value("cmd", "") == "MODBUS_RTU") out.push_back((*v)["params"]);
    }
    return out;
  };
  ASSERT_EQ(coils().size(), 1u) << "the crash sent no switch-off";

  // The controller and the expander are not created again: the new run has to find them, and the
  // owed switch-off, in what the crashed run stored.
  srv.StartHealthy();
  ASSERT_TRUE(WaitFor([&] { return coils().size() >= 2; }, 10s)) << srv.Log();
  auto sent = coils();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["startAddr"], 2);
  EXPECT_EQ(sent[1]["value"], 0);
  EXPECT_EQ(srv.Stop(), 0);
  // Counted after a clean stop, so that neither the rest of the run nor the shutdown can have sent
  // the switch-off again.
  EXPECT_EQ(coils().size(), 2u) << "the owed switch-off went out once";
}

}  // namespace
}  // namespace vm::e2e
