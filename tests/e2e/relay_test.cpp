// Relay boards through the running server: their records under /api/hardware/relays, the devices
// wired to them following the board, and the command path driving a device on a board.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "board_sim.h"
#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Exercises relay boards over HTTP against a running server, with small helpers that create
// controllers and devices and read back a device's hardware part. The first test takes two boards
// through create, move, detach, restore and delete, and each step builds on the state the earlier
// ones left, so steps cannot be reordered freely. The second test sends commands to devices that
// name only a board and a channel, and checks what arrives at a simulated UDP board. The helpers
// report a wrong status but go on, so a failed creation also shows up in later checks.
std::string CreateController(ServerProcess& srv, const std::string& name, int port) {
  auto r = Http("POST", srv.Url("/api/hardware/controllers"),
                json::Dump(json::Value{{"name", name},
                                       {"type", "Arduino_Uno_R4_WiFi"},
                                       {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", port}}}}),
                kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Data(r).value("id", "");
}

// Posts a device and answers its id.
std::string CreateDevice(ServerProcess& srv, const json::Value& body) {
  auto r = Http("POST", srv.Url("/api/hardware/devices"), json::Dump(body), kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Data(r).value("id", "");
}

// Fetches the device afresh on each call, so a caller sees changes that a board update made to it
// in the stored record.
json::Value Hardware(ServerProcess& srv, const std::string& deviceId) {
  auto r = Http("GET", srv.Url("/api/hardware/devices/" + deviceId));
  EXPECT_EQ(r.status, 200) << r.body;
  return Data(r)["hardware"];
}

// Gives an empty string when the reply has no error member, so a comparison with an expected text
// fails plainly.
std::string ErrorText(const HttpReply& r) { return Body(r).value("error", ""); }

TEST(RelayBoards, RecordsFollowTheirRulesAndCarryTheirDevices) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::string c1 = CreateController(srv, "Main", FreeUdpPort());
  const std::string c2 = CreateController(srv, "Spare", FreeUdpPort());
  // Occupies port D2 on the first controller, which the direct board below then asks for.
  const std::string lamp =
      CreateDevice(srv, {{"name", "Lamp"}, {"type", "ACTUATOR"}, {"hardware", {{"parentId", c1}, {"port", "D2"}}}});

  json::Value board = {{"name", "Board"},
                       {"controllerId", c1},
                       {"connectionStrategy", "direct"},
                       {"channels", json::Value::array({{{"channelIndex", 1}, {"controllerPortId", "D2"}}})}};
  auto r = Http("POST", srv.Url("/api/hardware/relays"), json::Dump(board), kJson);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorText(r), "port D2 is already occupied by Lamp (" + lamp + ")");

  // The same channel on D2 is accepted once the strategy is modbus: the conflict with the lamp
  // applies to the direct board only.
  board["connectionStrategy"] = "modbus";
  r = Http("POST", srv.Url("/api/hardware/relays"), json::Dump(board), kJson);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Data(r)["status"], "unknown");
  const std::string modbusId = Data(r).value("id", "");
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(modbusId.size(), 36u);
  EXPECT_TRUE(Data(r).contains("CreatedAt")) << r.body;

  // The identical body is sent again, so the name is already taken by the board just created.
  r = Http("POST", srv.Url("/api/hardware/relays"), json::Dump(board), kJson);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorText(r), "relay with this name or ID already exists");

  r = Http("POST", srv.Url("/api/hardware/relays"),
           R"({"name":"Pumps","controllerId":")" + c1 +
               R"(","connectionStrategy":"direct","channels":[{"channelIndex":1,"controllerPortId":"D4"},)"
               R"({"channelIndex":2,"controllerPortId":"D5"}]})",
           kJson);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string pumps = Data(r).value("id", "");
  // The device states pin D9 although its channel 2 is wired to D5 on the board. After the move
  // below its pin reads D5, so the port comes from the board's channel and not from what the
  // device was given.
  const std::string pump = CreateDevice(srv, {{"name", "Pump"},
                                              {"type", "ACTUATOR"},
                                              {"hardware",
                                               {{"parentId", c1},
                                                {"relayId", pumps},
                                                {"channel", 2},
                                                {"pins", json::Value::array({{{"portId", "D9"}, {"role", "relay"}}})}}},
                                              {"config", {{"driverId", "pump_generic"}}}});

  // Moving the board moves its devices: their controller and their channel's port.
  r = Http("PUT", srv.Url("/api/hardware/relays/" + pumps), json::Dump(json::Value{{"controllerId", c2}}), kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["controllerId"], c2);
  json::Value hw = Hardware(srv, pump);
  EXPECT_EQ(hw["parentId"], c2) << hw;
  EXPECT_EQ(hw["pins"][0]["portId"], "D5") << hw;
  // The move changes the controller and the port, but the device stays on the same board and
  // channel.
  EXPECT_EQ(hw["relayId"], pumps);
  EXPECT_EQ(hw["channel"], 2);

  r = Http("DELETE", srv.Url("/api/hardware/relays/" + pumps));
  // The pump is still wired to this board, so the delete is refused; it succeeds at the end, after
  // the pump has been deleted.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(ErrorText(r), "cannot delete relay: it is being used by one or more active devices");

  // One known and one unknown key in the same request: the reply is an error that names the
  // unknown one.
  r = Http("PUT", srv.Url("/api/hardware/relays/" + pumps), R"({"config":{"triggerLogic":"HIGH"},"nosuch":1})", kJson);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(ErrorText(r), "no such column: nosuch");
  r = Http("GET", srv.Url("/api/hardware/relays/" + pumps));
  ASSERT_EQ(r.status, 200) << r.body;
  // The config sent along with the unknown key is stored even though that request answered 500.
  // Clients cannot take such an error to mean that nothing changed.
  EXPECT_EQ(Data(r)["config"], json::Parse(R"({"triggerLogic":"HIGH"})"));
  // A single record comes without its controller, unlike the entries of the listing checked below.
  EXPECT_FALSE(Data(r).contains("controller"));
  // An emptied config answers null, as an expander's does.
  r = Http("PUT", srv.Url("/api/hardware/relays/" + pumps), R"({"config":{}})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Data(r)["config"].is_null()) << r.body;
  // Sets the trigger level again after the emptied config, leaving the board configured for the
  // steps that follow.
  r = Http("PUT", srv.Url("/api/hardware/relays/" + pumps), R"({"config":{"triggerLogic":"HIGH"}})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;

  r = Http("PUT", srv.Url("/api/hardware/relays/" + pumps), "[1]", kJson);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorText(r), "json: cannot unmarshal array into value of type map");

  // The full listing embeds each board's controller.
  r = Http("GET", srv.Url("/api/hardware/relays"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The two are the modbus board and the pumps board; the first direct request was refused and the
  // repeated one too.
  ASSERT_EQ(Data(r).size(), 2u) << r.body;
  for (const auto& b : Data(r)) {
    ASSERT_TRUE(b.contains("controller")) << b;
    EXPECT_EQ(b["controller"]["id"], b["controllerId"]);
  }

  r = Http("POST", srv.Url("/api/hardware/relays/" + pumps + "/detach"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Relay detached successfully");
  r = Http("GET", srv.Url("/api/hardware/relays/orphans"));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(Data(r).is_array()) << r.body;
  // Only the detached board is an orphan, as the modbus board still belongs to the first
  // controller.
  ASSERT_EQ(Data(r).size(), 1u) << r.body;
  EXPECT_EQ(Data(r)[0]["id"], pumps);
  EXPECT_EQ(Data(r)[0]["status"], "offline");
  EXPECT_TRUE(Data(r)[0]["controllerId"].is_null());
  hw = Hardware(srv, pump);
  // Detaching the board takes the controller away from its device as well, but the device keeps
  // its board and channel.
  EXPECT_FALSE(hw.contains("parentId")) << hw;
  EXPECT_EQ(hw["relayId"], pumps);
  EXPECT_EQ(hw["channel"], 2);

  r = Http("GET", srv.Url("/api/hardware/relays/no-such-board"));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(ErrorText(r), "Relay not found");
  r = Http("GET", srv.Url("/api/hardware/relays?deleted=true"));
  EXPECT_EQ(r.status, 200) << r.body;
  // A detached board is not a deleted one, so this listing stays empty.
  EXPECT_TRUE(Data(r).empty()) << r.body;

  // The modbus board was never deleted, yet restoring it succeeds and applies the name from the
  // body.
  r = Http("POST", srv.Url("/api/hardware/relays/" + modbusId + "/restore"), R"({"name":"Renamed"})", kJson);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Relay restored");
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/hardware/relays/" + modbusId)))["name"], "Renamed");

  // The device has to go first, because a board in use by an active device cannot be deleted.
  ASSERT_EQ(Http("DELETE", srv.Url("/api/hardware/devices/" + pump)).status, 200);
  r = Http("DELETE", srv.Url("/api/hardware/relays/" + pumps));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Relay deleted");
  EXPECT_EQ(Http("GET", srv.Url("/api/hardware/relays/" + pumps)).status, 404);
  // This board was not deleted beforehand, so the permanent delete works directly on an active
  // record.
  r = Http("DELETE", srv.Url("/api/hardware/relays/" + modbusId + "/hard"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Relay permanently deleted");
  EXPECT_EQ(srv.Stop(), 0);
}

// A member of the board request, at the top level or among its params.
json::Value PacketValue(const json::Value& packet, const std::string& key) {
  // The top level wins when a key is present in both places.
  if (packet.contains(key)) return packet[key];
  if (packet.contains("params") && packet["params"].is_object() && packet["params"].contains(key))
    return packet["params"][key];
  // A missing key gives null, so the comparison in the caller fails and prints the packet.
  return nullptr;
}

TEST(RelayBoards, TheCommandPathDrivesADeviceThroughItsBoard) {
  sim::BoardSim sim;
  // Port 0 lets the system pick a free port; the result holds the chosen one, which the controller
  // record needs.
  auto udp = sim.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  ServerProcess srv;
  srv.StartHealthy();
  const std::string cid = CreateController(srv, "Main", *udp);

  // An unreadable trigger level refuses the command before anything is sent.
  auto r = Http("POST", srv.Url("/api/hardware/relays"),
                R"({"name":"Loose","controllerId":")" + cid +
                    R"(","connectionStrategy":"direct","config":{"triggerLogic":"on"},)"
                    R"("channels":[{"channelIndex":1,"controllerPortId":"D4"}]})",
                kJson);
  // The board is created despite its trigger level "on": the value is checked when a command needs
  // it, not when the record is stored.
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string loose = Data(r).value("id", "");
  // No parentId is given, so the command has to find the controller through the board.
  const std::string lamp = CreateDevice(srv, {{"name", "Lamp"},
                                              {"type", "ACTUATOR"},
                                              {"hardware", {{"relayId", loose}, {"channel", 1}}},
                                              {"config", {{"driverId", "pump_generic"}}}});
  r = Http("POST", srv.Url("/api/hardware/command"), json::Dump(json::Value{{"deviceId", lamp}, {"command", "ON"}}),
           kJson);
  EXPECT_NE(r.status, 200) << r.body;
  // The 'ON' in this text is the board's trigger level "on" in upper case, not the command of the
  // same spelling.
  EXPECT_NE(r.body.find("RELAY_CONFIG_ERROR: Invalid triggerLogic 'ON' for relay " + loose + " (expected LOW or HIGH)"),
            std::string::npos)
      << r.body;

  // A Modbus board: the coil of channel 3 is address 2.
  r = Http("POST", srv.Url("/api/hardware/relays"),
           R"({"name":"Coils","type":"modbus_4ch_relay","controllerId":")" + cid +
               R"(","connectionStrategy":"modbus","config":{"triggerLogic":"HIGH","slaveId":1,)"
               R"("uartPortId":"UART_BUS_1"},"channels":[{"channelIndex":3,"controllerPortId":"UART_BUS_1"}]})",
           kJson);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string coils = Data(r).value("id", "");
  // Wired to channel 3, the only channel this board lists. Modbus coil addresses count from 0, so
  // the expected address is 3 - 1 = 2.
  const std::string pump = CreateDevice(srv, {{"name", "Pump"},
                                              {"type", "ACTUATOR"},
                                              {"hardware", {{"relayId", coils}, {"channel", 3}}},
                                              {"config", {{"driverId", "pump_generic"}}}});
  r = Http("POST", srv.Url("/api/hardware/command"), json::Dump(json::Value{{"deviceId", pump}, {"command", "ON"}}),
           kJson);
  json::Value modbus;
  // Polls the received lines until the Modbus request shows up, passing over other traffic and
  // lines that are not JSON objects. The match is copied into a variable outside the lambda so
  // that the checks below can read it; the assertion ends the test if none arrives.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& line : sim.Received()) {
      auto v = json::TryParse(line);
      if (v && v->is_object() && v->value("cmd", "") == "MODBUS_RTU") {
        modbus = *v;
        return true;
      }
    }
    return false;
  })) << r.body;
  // Function code 5 is Modbus "write single coil", so the command switches one channel and leaves
  // the others alone.
  EXPECT_EQ(PacketValue(modbus, "funcCode"), 5) << modbus;
  EXPECT_EQ(PacketValue(modbus, "startAddr"), 2) << modbus;
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
