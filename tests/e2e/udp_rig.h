#pragma once
// The rig of the black-box tests that run flows and plans against the simulated board: one
// controller on the board's UDP port, online, and generic pumps on its pins.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"

namespace vm::e2e {

// Adds an active controller on UDP `port` of this machine and refreshes it until it answers. A
// device takes its controller's status when it is made, and the pre-flight lets only online
// devices take part, so pumps are added after this. Answers the controller's id, "" when it did
// not come online (the failure is already reported).
inline std::string AddOnlineUdpController(const ServerProcess& srv, int port) {
  HttpReply r =
      Http("POST", srv.Url("/api/hardware/controllers"),
           json::Dump(json::Value{{"name", "Main"},
                                  {"type", "Arduino_Uno_R4_WiFi"},
                                  {"isActive", true},
                                  {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", port}}}}),
           kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  if (r.status != 201) return "";
  const std::string id = Data(r)["id"];
  r = Http("POST", srv.Url("/api/hardware/controllers/" + id + "/refresh"), "{}", kJson);
  EXPECT_EQ(r.status, 200) << r.body;
  const bool online =
      WaitFor([&] { return StoredStatus(srv, "controllers", id) == "online"; }, std::chrono::seconds(20));
  EXPECT_TRUE(online) << srv.Log();
  return online ? id : "";
}

// A pump_generic actuator on `port` ("D7") of the controller, with more of its config when given.
// Answers its id, "" when it was refused (the failure is already reported).
inline std::string AddPump(const ServerProcess& srv, const std::string& controller, const std::string& name,
                           const std::string& port, json::Value config = json::Value::object()) {
  config["driverId"] = "pump_generic";
  HttpReply r = Http("POST", srv.Url("/api/hardware/devices"),
                     json::Dump(json::Value{{"name", name},
                                            {"type", "ACTUATOR"},
                                            {"hardware", {{"parentId", controller}, {"port", port}}},
                                            {"config", std::move(config)}}),
                     kJson);
  EXPECT_EQ(r.status, 201) << r.body;
  return Data(r).value("id", "");
}

}  // namespace vm::e2e
