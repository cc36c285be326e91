// The resource role endpoints of the running server: definitions synchronised from the devices,
// listed with their units, and updated by role key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

// Each test runs against its own server process, and TearDown requires Stop() to return 0, so a
// bad shutdown fails the test too. The test adds devices through the REST API, syncs twice, then
// reads and changes the roles that came out of it. The order matters: the sync takes the roles
// from the devices' resourceRole, and the update needs a role that is already stored.
class ResourceRolesE2E : public ::testing::Test {
 protected:
  void SetUp() override { srv_.StartHealthy(); }
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url(path), body, kJson);
  }
  void AddDevice(const std::string& name, const std::string& type, const std::string& role, const std::string& driver) {
    auto r = Call("POST", "/api/hardware/devices",
                  json::Dump(json::Value{
                      {"name", name}, {"type", type}, {"resourceRole", role}, {"config", {{"driverId", driver}}}}));
    // A failed ASSERT_EQ leaves this helper alone; the test body still runs on.
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // A key that is not in the list gives null, which is_object() tells from a found role.
  static json::Value ByKey(const json::Value& list, const std::string& key) {
    for (const auto& d : list)
      if (d.is_object() && d["key"] == key) return d;
    return json::Value();
  }

  ServerProcess srv_;
};

TEST_F(ResourceRolesE2E, SyncListAndUpdateRoles) {
  AddDevice("Pump 1", "ACTUATOR", "water", "pump_generic");
  AddDevice("Pump 2", "ACTUATOR", "water", "pump_generic");
  AddDevice("pH probe", "SENSOR", "ph", "cwt_ph");

  struct Sync {
    int added, updated;
  };
  // Three devices carry two distinct roles, so the first sync adds 2, not 3. The second finds both
  // keys stored and updates them without adding duplicates.
  for (const Sync want : {Sync{2, 0}, Sync{0, 2}}) {
    auto r = Call("POST", "/api/system/roles/sync");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["success"], true) << r.body;
    EXPECT_EQ(Data(r)["added"], want.added) << r.body;
    EXPECT_EQ(Data(r)["updated"], want.updated) << r.body;
  }

  auto r = Call("GET", "/api/system/roles");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value water = ByKey(Data(r), "water");
  ASSERT_TRUE(water.is_object()) << r.body;
  EXPECT_EQ(water["isTracked"], true) << r.body;
  const auto units = water["availableUnits"].get<std::vector<std::string>>();
  // Exactly 1 also rules out a unit listed twice, as two pumps share this role.
  for (const char* u : {"sec", "ml", "%"})
    EXPECT_EQ(std::count(units.begin(), units.end(), u), 1) << u << ": " << r.body;
  const json::Value ph = ByKey(Data(r), "ph");
  ASSERT_TRUE(ph.is_object()) << r.body;
  EXPECT_EQ(ph["isTracked"], false) << r.body;

  // Fields left out of the body are not kept: isTracked was true after the sync and comes back
  // false.
  r = Call("PUT", "/api/system/roles/water", R"({"baseUnit":"L"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["displayName"], "") << r.body;
  EXPECT_EQ(Data(r)["isTracked"], false) << r.body;
  EXPECT_EQ(Data(r)["baseUnit"], "L") << r.body;
  EXPECT_TRUE(Data(r)["availableUnits"].is_array()) << r.body;

  r = Call("PUT", "/api/system/roles/no_such_role", R"({"baseUnit":"L"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Body(r)["error"], "record not found") << r.body;
  EXPECT_EQ(Body(r)["success"], false) << r.body;

  // The update is stored: the list shows it.
  r = Call("GET", "/api/system/roles");
  EXPECT_EQ(ByKey(Data(r), "water")["baseUnit"], "L") << r.body;
}

}  // namespace
}  // namespace vm::e2e
