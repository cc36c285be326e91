// The device and controller records through the REST API of the running server, as the web UI
// manages them: creation with its checks, partial updates, soft and permanent deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "core/json.h"
#include "harness.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Checks how controller and device records depend on each other, using a fresh server process for
// each test. Records are linked by id: a device names its controller in hardware.parentId and its
// parent device in parentDeviceId, so the tests create parents first and carry the returned ids
// into later requests. Most checks read the HTTP replies; the update test also listens on the
// WebSocket. Each server must end with exit code 0.
class InventoryE2E : public ::testing::Test {
 protected:
  void SetUp() override { srv_.StartHealthy(); }
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url("/api/hardware" + path), body, {"Content-Type: application/json"});
  }
  // Creates a device and answers its stored record; fails the test on anything but 201.
  json::Value MakeDevice(const json::Value& body) {
    auto r = Call("POST", "/devices", json::Dump(body));
    // An EXPECT, since ASSERT cannot be used in a function that returns a value; after a refusal
    // the caller goes on with whatever data the reply holds.
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"];
  }

  ServerProcess srv_;
};

TEST_F(InventoryE2E, ControllerAndDeviceCreationWithTheirChecks) {
  auto r = Call("POST", "/controllers", R"({"name":"Main","type":"Arduino_Uno_R4_WiFi"})");
  ASSERT_EQ(r.status, 201) << r.body;
  json::Value c = Body(r)["data"];
  const std::string cid = c["id"];
  // The request gave only a name and a type, so this value and those that follow are defaults
  // filled in by the server.
  EXPECT_EQ(c["status"], "offline");
  EXPECT_EQ(c["operationMode"], "always_on");
  EXPECT_EQ(c["sleepInterval"], 1800);
  EXPECT_EQ(c["wifiRetries"], 3);
  EXPECT_EQ(c["wifiRetryDelay"], 5);
  EXPECT_GT(c["electrical_specs"]["adc_max"].get<double>(), 0) << r.body;
  // The pump is wired to D2 below, and this check also keeps the loop over the ports from passing
  // on an empty set.
  ASSERT_TRUE(c["ports"].contains("D2")) << r.body;
  for (const auto& [id, port] : c["ports"].items()) EXPECT_EQ(port["isOccupied"], false) << id;

  r = Call("POST", "/controllers", R"({"name":"Main","type":"Arduino_Uno_R4_WiFi"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "controller with this name or ID already exists");

  json::Value pump = MakeDevice({{"name", "Pump"},
                                 {"type", "ACTUATOR"},
                                 {"hardware", {{"parentId", cid}, {"port", "D2"}}},
                                 {"config", {{"driverId", "pump_generic"}}}});
  // The request named only port D2; the pin number 2 was worked out by the server.
  EXPECT_EQ(pump["hardware"]["pin"], 2);
  const std::string pumpId = pump["id"];

  // One refused creation: what labels the case in a failure message, and error is the full
  // expected text, a std::string because some texts contain ids known only at run time.
  struct Refusal {
    const char* what;
    json::Value body;
    std::string error;
  };
  json::Value child = MakeDevice({{"name", "Pump speed"}, {"type", "ACTUATOR"}, {"parentDeviceId", pumpId}});
  // Each body breaks a single rule, so the expected error cannot be masked by another. Valve has
  // an unused name but takes D2, the second Pump names no port, and Grandchild hangs below "Pump
  // speed", which is already a child of Pump.
  const Refusal refusals[] = {
      {"same port",
       {{"name", "Valve"}, {"type", "ACTUATOR"}, {"hardware", {{"parentId", cid}, {"port", "D2"}}}},
       "port D2 is already occupied by Pump (" + pumpId + ")"},
      {"same name", {{"name", "Pump"}, {"type", "ACTUATOR"}}, "device with this name or ID already exists"},
      {"grandchild",
       {{"name", "Grandchild"}, {"type", "ACTUATOR"}, {"parentDeviceId", child["id"]}},
       "cannot set parent to a child device (max 1 level depth)"},
      {"unknown port",
       {{"name", "Fan"}, {"type", "ACTUATOR"}, {"hardware", {{"parentId", cid}, {"port", "Z9"}}}},
       "port Z9 not found on controller " + cid},
  };
  for (const auto& c2 : refusals) {
    r = Call("POST", "/devices", json::Dump(c2.body));
    EXPECT_EQ(r.status, 400) << c2.what << " " << r.body;
    EXPECT_EQ(Body(r)["error"], c2.error) << c2.what;
  }
  // The port now shows its occupant.
  r = Call("GET", "/controllers/" + cid + "/ports");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["D2"]["isOccupied"], true) << r.body;
  // Still the pump: the refused Valve has not taken over the port.
  EXPECT_EQ(Body(r)["data"]["D2"]["occupiedBy"]["id"], pumpId) << r.body;
}

TEST_F(InventoryE2E, PartialUpdatesMergeAndAreAnnounced) {
  json::Value probe =
      MakeDevice({{"name", "Soil"}, {"type", "SENSOR"}, {"config", {{"driverId", "capacitive_soil_moisture"}}}});
  const std::string id = probe["id"];
  ASSERT_EQ(probe["config"]["sampling"]["delayMs"], 50) << json::Dump(probe);  // filled from the template

  // The listener has to be connected before the PUT, or the announcement could go out with nobody
  // listening.
  WsListener ws(srv_);
  ASSERT_TRUE(ws.Welcomed());
  auto r = Call("PUT", "/devices/" + id, R"({"config":{"sampling":{"count":7}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["config"]["sampling"]["count"], 7);
  // The patch named only sampling.count, so the merge reaches into nested objects: count becomes 7
  // while its neighbour delayMs keeps 50. Replacing config or sampling as a whole would lose it.
  EXPECT_EQ(Body(r)["data"]["config"]["sampling"]["delayMs"], 50);
  EXPECT_TRUE(ws.WaitFor(
      "DEVICE_UPDATED", [&](const json::Value& d) { return json::Dump(d).find(id) != std::string::npos; }, 10s))
      << ws.All();

  // A key that names no column is refused by name, and nothing of the patch is written.
  r = Call("PUT", "/devices/" + id, R"({"name":"Renamed","status\" = 'x', \"name":"y"})");
  EXPECT_GE(r.status, 400) << r.body;
  // The escaped quotes in the JSON decode to plain ones, so the error must contain the key in its
  // decoded form.
  EXPECT_NE(Body(r)["error"].get<std::string>().find("status\" = 'x', \"name"), std::string::npos) << r.body;
  r = Call("GET", "/devices/" + id);
  // The name change in the same body was valid by itself, yet it is dropped together with the bad
  // key.
  EXPECT_EQ(Body(r)["data"]["name"], "Soil") << r.body;
}

TEST_F(InventoryE2E, DeletionRenamesControllersAndTakesChildDevicesAlong) {
  auto r = Call("POST", "/controllers", R"({"name":"Tent","type":"Arduino_Uno_R4_WiFi"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string cid = Body(r)["data"]["id"];
  // Builds a chain of three: the lamp is wired to the controller, and the dimmer below is a child
  // of the lamp without hardware of its own.
  json::Value lamp =
      MakeDevice({{"name", "Lamp"}, {"type", "ACTUATOR"}, {"hardware", {{"parentId", cid}, {"port", "D3"}}}});
  json::Value dimmer = MakeDevice({{"name", "Dimmer"}, {"type", "ACTUATOR"}, {"parentDeviceId", lamp["id"]}});

  r = Call("DELETE", "/controllers/" + cid);
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("GET", "/controllers?deleted=true");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value deleted = Body(r)["data"];
  ASSERT_EQ(deleted.size(), 1u) << r.body;
  // The whole name must match, for example Tent_del_123456: the old name, the marker and exactly
  // six digits.
  EXPECT_TRUE(std::regex_match(deleted[0]["name"].get<std::string>(), std::regex("Tent_del_[0-9]{6}"))) << r.body;
  EXPECT_TRUE(Body(Call("GET", "/controllers"))["data"].empty());
  r = Call("GET", "/devices/" + lamp["id"].get<std::string>());
  // Deleting the controller cuts the lamp's link to it but does not delete the lamp, unlike a
  // parent device, whose deletion below takes the dimmer with it.
  EXPECT_FALSE(Body(r)["data"]["hardware"].contains("parentId")) << r.body;

  r = Call("DELETE", "/devices/" + lamp["id"].get<std::string>());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Call("GET", "/devices/" + dimmer["id"].get<std::string>()).status, 404);
  EXPECT_TRUE(Body(Call("GET", "/devices"))["data"].empty());
}

}  // namespace
}  // namespace vm::e2e
