#pragma once
// Sensors on a simulated board as the web UI makes them, and their readings recorded by real flow
// runs, for the black-box tests of recorded history.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "board_sim.h"
#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"

namespace vm::e2e {

// A board script whose analog inputs all read `value`.
inline sim::Script AnalogReads(int value) {
  sim::Script script;
  sim::Rule analog;
  analog.cmd = "ANALOG";
  analog.reply = json::Value{{"ok", 1}, {"value", value}};
  script.rules.push_back(analog);
  return script;
}

// A controller on the simulated board's UDP port on loopback; answers its id ("" on failure).
inline std::string AddUdpController(const ServerProcess& srv, int udpPort) {
  auto r = Http("POST", srv.Url("/api/hardware/controllers"),
                json::Dump(json::Value{{"name", "Main"},
                                       {"type", "Arduino_Uno_R4_WiFi"},
                                       {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", udpPort}}}}),
                kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Data(r).value("id", "");
}

// An enabled capacitive soil sensor on `port` of the controller, one sample a read, with the
// analytics label when one is given; answers its id ("" on failure).
inline std::string AddSoilSensor(const ServerProcess& srv, const std::string& controller, const std::string& name,
                                 const std::string& label, const std::string& port) {
  json::Value body = {{"name", name},
                      {"type", "SENSOR"},
                      {"isEnabled", true},
                      {"resourceRole", "soil_moisture"},
                      {"hardware", {{"parentId", controller}, {"port", port}}},
                      {"config", {{"driverId", "capacitive_soil_moisture"}, {"sampling", {{"count", 1}}}}}};
  if (!label.empty()) body["analyticsLabel"] = label;
  auto r = Http("POST", srv.Url("/api/hardware/devices"), json::Dump(body), kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Data(r).value("id", "");
}

// Runs START -> read `device` -> END `runs` times through the test-run API, each to its end.
inline void ReadThroughFlows(const ServerProcess& srv, const std::string& device, int runs) {
  using namespace std::chrono_literals;
  const std::string flow = "read-" + device;
  PutFlow(srv, flow,
          Nodes({Node("s", "START", json::Value::object()),
                 Node("r", "SENSOR_READ", {{"label", "Read"}, {"deviceId", device}}),
                 Node("e", "END", json::Value::object())}),
          Chain({"s", "r", "e"}));
  const std::string reads = "SELECT COUNT(*) FROM execution_traces WHERE device_id = ? AND sensor_val IS NOT NULL";
  const long before = CountRows(srv, reads, &device);
  for (int i = 0; i < runs; ++i) {
    ASSERT_TRUE(WaitFor([&] {
      return Http("POST", srv.Url("/api/automation/test/start"), R"({"flowId":")" + flow + R"(","execute":true})",
                  kJson)
                 .status == 200;
    }));
    ASSERT_TRUE(WaitFor([&] { return CountRows(srv, reads, &device) == before + i + 1; }, 30s));
  }
}

}  // namespace vm::e2e
