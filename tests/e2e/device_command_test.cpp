// A manual device command through the running server: the board receives the firmware request,
// the commanded state is stored and the browser is told.
#include <gtest/gtest.h>

#include <chrono>

#include "board_sim.h"
#include "core/json.h"
#include "harness.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Two pumps on one simulated board, one plain and one inverted, get the same ON command, so the
// pin levels the board receives can be compared.
TEST(DeviceCommand, OnReachesTheBoardAndIsStoredAsTheLastReading) {
  sim::BoardSim board;
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  ServerProcess srv;
  srv.StartHealthy();
  const std::vector<std::string> json = {"Content-Type: application/json"};

  // The port returned by StartUdp goes into the controller's connection, which is what points the
  // server at this simulator.
  auto r = Http("POST", srv.Url("/api/hardware/controllers"),
                json::Dump(json::Value{{"name", "Main"},
                                       {"type", "Arduino_Uno_R4_WiFi"},
                                       {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", *udp}}}}),
                json);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string cid = Data(r)["id"];
  // A failed create is reported with EXPECT because gtest's ASSERT macros return void and can't be
  // used in a lambda that returns the id.
  auto makePump = [&](const std::string& name, const std::string& port, bool inverted) {
    auto d = Http("POST", srv.Url("/api/hardware/devices"),
                  json::Dump(json::Value{{"name", name},
                                         {"type", "ACTUATOR"},
                                         {"hardware", {{"parentId", cid}, {"port", port}}},
                                         {"config", {{"driverId", "pump_generic"}, {"invertedLogic", inverted}}}}),
                  json);
    EXPECT_EQ(d.status, 201) << d.body;
    return Data(d)["id"].get<std::string>();
  };
  const std::string pump = makePump("Pump", "D7", false);
  const std::string inverted = makePump("Drain", "D8", true);

  // The listener must be welcomed before the first command, or the update checked at the end could
  // be sent with nobody listening.
  WsListener ws(srv);
  ASSERT_TRUE(ws.Welcomed()) << ws.All();
  r = Http("POST", srv.Url("/api/hardware/command"), json::Dump(json::Value{{"deviceId", pump}, {"command", "ON"}}),
           json);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Http("POST", srv.Url("/api/hardware/command"), json::Dump(json::Value{{"deviceId", inverted}, {"command", "ON"}}),
           json);
  EXPECT_EQ(r.status, 200) << r.body;

  // Lines that aren't JSON or carry another cmd are skipped, so other traffic to the board doesn't
  // upset the count.
  std::vector<json::Value> writes;
  for (const auto& line : board.Received()) {
    auto v = json::TryParse(line);
    if (v && v->value("cmd", "") == "DIGITAL_WRITE") writes.push_back((*v)["args"]);
  }
  // This has to be an ASSERT, since the next lines index both entries.
  ASSERT_EQ(writes.size(), 2u);
  // ON for the plain pump on D7 arrives as pin 7, level 1; for the inverted one on D8 it arrives
  // as pin 8, level 0.
  EXPECT_EQ(writes[0], json::Parse("[7,1]"));
  EXPECT_EQ(writes[1], json::Parse("[8,0]"));

  r = Http("GET", srv.Url("/api/hardware/devices/" + pump));
  EXPECT_EQ(Data(r)["lastReading"]["value"], 1) << r.body;
  // A reading without a value falls back to null, which doesn't equal 1, so unrelated updates are
  // passed over.
  EXPECT_TRUE(ws.WaitFor(
      "TELEMETRY_UPDATE",
      [&](const json::Value& d) {
        return d.value("deviceId", "") == pump && d.contains("reading") &&
               d["reading"].value("value", json::Value()) == 1;
      },
      10s))
      << ws.All();
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
