// Resource definitions and their REST handlers over a real database file and the built-in device
// templates (plus custom ones written for a case).
#include "inventory/resource_definitions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db/resource_definition_store.h"
#include "inventory/device_fixture.h"
#include "inventory/resource_definition_api.h"

namespace vm::inventory {
namespace {

// A sensor template counted in millilitres, and one whose roles hold every odd shape.
constexpr const char* kFlowMeter = R"({"id":"flow_meter_x","name":"Flow meter X","category":"SENSOR",
  "defaultRole":"volume","roles":{"volume":{"standardUnit":"ml"}},"resourceRoles":["irrigation"]})";
// Of these five roles two yield a unit: manual counts as sec although it states none, and level
// gives cm. The empty unit, the numeric one and the role that is plain text give nothing, so the
// template as a whole offers sec and cm.
constexpr const char* kOddRoles = R"({"id":"odd_roles","name":"Odd roles","category":"ACTUATOR",
  "roles":{"manual":{"label":"no unit"},"level":{"standardUnit":"cm"},"blank":{"standardUnit":""},
           "number":{"standardUnit":5},"flat":"sec-as-text"}})";

// Sets up ResourceDefinitions over the fixture's database, its template catalog and a fixed clock.
// Tests create devices that carry resource roles, run a sync that derives a definition from each
// role in use, then read the rows or the handler responses.
class ResourceDefinitionsTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // Both files must be in place before the catalog is told to load custom templates. The
    // assertions that follow stop the test here if one was not taken in, instead of letting the
    // unit checks fail later for no visible reason.
    testsupport::WriteFile(dir_ / "custom_templates/devices/sensors/flow_meter_x.json", kFlowMeter);
    testsupport::WriteFile(dir_ / "custom_templates/devices/actuators/odd_roles.json", kOddRoles);
    templates_->LoadCustomDeviceTemplates();
    ASSERT_NE(templates_->GetDeviceTemplate("flow_meter_x"), nullptr);
    ASSERT_NE(templates_->GetDeviceTemplate("odd_roles"), nullptr);
    // The clock reads now_ at each call, so the stored UpdatedAt can be compared for equality.
    defs_ = std::make_unique<ResourceDefinitions>(*db_, templates_.get(), [this] { return now_; });
  }

  // The role is the resource the device serves, such as water, while activeRole names a role
  // inside its driver's template, such as dosing. An empty activeRole or legacyRole leaves its key
  // out of the config, so the template's default role applies.
  void AddDevice(const std::string& id, const std::string& type, const std::string& role, const std::string& driver,
                 const std::string& activeRole = "", const std::string& legacyRole = "") {
    json::Value config = json::Map({{"driverId", driver}});
    if (!activeRole.empty()) config["activeRole"] = activeRole;
    if (!legacyRole.empty()) config["role"] = legacyRole;
    MustCreate(
        json::Dump(json::Map({{"id", id}, {"name", id}, {"type", type}, {"resourceRole", role}, {"config", config}})));
  }
  // The pump pair and the pH probe of the usual installation.
  void AddInstallation() {
    // Both pumps serve water, so the three devices make two resource roles, the number the first
    // sync adds.
    AddDevice("pump1", "ACTUATOR", "water", "pump_generic");
    AddDevice("pump2", "ACTUATOR", "water", "pump_generic");
    AddDevice("probe", "SENSOR", "ph", "cwt_ph");
  }

  // Calls a handler as a plain function on a hand-made request, with no server or routing. The key
  // takes the place of the path parameter and is left out when empty.
  http::Response Call(http::Response (*h)(const ResourceDefinitions&, http::Request&), const std::string& key = "",
                      const std::string& body = "") {
    http::Request req;
    if (!key.empty()) req.params["key"] = key;
    req.body = body;
    return h(*defs_, req);
  }
  static json::Value Data(const http::Response& r) { return json::Parse(r.body)["data"]; }
  // Finds an entry by its key, so the tests do not depend on the order of the list; a key that is
  // absent gives a null value.
  static json::Value ByKey(const json::Value& list, const std::string& key) {
    for (const auto& d : list)
      if (d["key"] == key) return d;
    return json::Value();
  }
  // Reads the row from the database instead of a response, to show what was really written. A
  // missing row is reported and an empty definition returned, so the remaining checks still run.
  db::ResourceDefinition Stored(const std::string& key) {
    auto d = db::FindResourceDefinition(*db_, key);
    EXPECT_TRUE(d.ok()) << key;
    return d.ok() ? *d : db::ResourceDefinition{};
  }

  // Cut to whole seconds, so no fraction can be lost between storing a time and reading it back.
  db::Time now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::unique_ptr<ResourceDefinitions> defs_;
};

TEST_F(ResourceDefinitionsTest, SyncListUpdateThroughTheHandlers) {
  AddInstallation();
  auto r = Call(SyncResourceDefinitions);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"added":2,"updated":0},"success":true})");
  // A second run over the same devices counts both roles as updated, even though nothing about
  // them has changed.
  r = Call(SyncResourceDefinitions);
  EXPECT_EQ(r.body, R"({"data":{"added":0,"updated":2},"success":true})");

  r = Call(GetResourceDefinitions);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Data(r).size(), 2u) << r.body;
  const json::Value water = ByKey(Data(r), "water");
  EXPECT_EQ(water["displayName"], "water");
  EXPECT_EQ(water["baseUnit"], "sec");  // the pump's default role "manual"
  EXPECT_EQ(water["isTracked"], true);
  std::vector<std::string> units = water["availableUnits"].get<std::vector<std::string>>();
  // Membership is checked instead of the whole list, because other built-in templates may offer
  // units for water too. Two pumps share one template, yet a unit must appear once.
  for (const char* u : {"sec", "ml", "%"})
    EXPECT_EQ(std::count(units.begin(), units.end(), u), 1) << u << " " << r.body;
  // The set drops repeats, so equal sizes mean the list has none, including among units not named
  // above.
  EXPECT_EQ(std::set<std::string>(units.begin(), units.end()).size(), units.size()) << r.body;
  const json::Value ph = ByKey(Data(r), "ph");
  EXPECT_EQ(ph["baseUnit"], "pH");
  EXPECT_EQ(ph["isTracked"], false);
  EXPECT_EQ(ph["availableUnits"], json::Parse(R"(["pH"])"));

  // Only the base unit is given: the rest is cleared, the key stays the path's.
  r = Call(UpdateResourceDefinition, "water", R"({"key":"other","baseUnit":"L"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The key in the body is ignored, so an update cannot rename a definition.
  EXPECT_EQ(Data(r)["key"], "water");
  EXPECT_EQ(Data(r)["displayName"], "");
  EXPECT_EQ(Data(r)["description"], "");
  EXPECT_EQ(Data(r)["isTracked"], false);
  EXPECT_EQ(Data(r)["baseUnit"], "L");
  // Changing the base unit to L leaves the offered units as they were.
  EXPECT_EQ(Data(r)["availableUnits"], water["availableUnits"]);
  EXPECT_EQ(Stored("water").BaseUnit, "L");
  EXPECT_FALSE(Stored("water").IsTracked);

  // An empty base unit keeps the stored one.
  r = Call(UpdateResourceDefinition, "water",
           R"({"displayName":"Water","description":"tap","isTracked":true,"baseUnit":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The base unit is the exception among the fields: leaving out a name, description or tracking
  // flag clears it, but an empty unit cannot erase the one that is set.
  EXPECT_EQ(Stored("water").BaseUnit, "L");
  EXPECT_EQ(Stored("water").DisplayName, "Water");
  EXPECT_TRUE(Stored("water").IsTracked);
}

TEST_F(ResourceDefinitionsTest, UpdateRefusals) {
  AddInstallation();
  ASSERT_EQ(Call(SyncResourceDefinitions).status, 200);
  struct Case {
    std::string key;
    std::string body;
    int status;
    std::string error;  // "" : only the status is compared
  };
  // A well-formed body for an unknown key fails in the store and gives 500, while a body that is
  // missing or has the wrong shape gives 400. For most of the 400 cases the wording is left open
  // and just the status counts.
  const Case cases[] = {
      {"ghost", R"({"baseUnit":"L"})", 500, "record not found"},
      {"water", "", 400, "EOF"},
      {"water", "[1]", 400, ""},
      {"water", R"({"isTracked":"yes"})", 400, ""},
      {"water", R"({"displayName":7})", 400, ""},
      {"water", R"({"availableUnits":5})", 400, ""},
      {"water", R"({"availableUnits":["ml",5]})", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Call(UpdateResourceDefinition, c.key, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(json::Parse(r.body)["success"], false) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::Parse(r.body)["error"], c.error) << c.body;
    }
  }
  EXPECT_EQ(Stored("water").BaseUnit, "sec");  // nothing was written
  // The update of an unknown key must not create it: definitions come from a sync, not from an
  // update.
  EXPECT_FALSE(db::FindResourceDefinition(*db_, "ghost").ok());
}

TEST_F(ResourceDefinitionsTest, SyncTakesBaseUnitAndTrackingFromTheFirstDevice) {
  struct Device {
    std::string id, type, role, driver, activeRole, legacyRole;
  };
  // The pump b-pump is created before a-dose, so a sync that went by order of creation would take
  // the unit of speed. Going by id, a-dose comes first and its dosing role gives ml.
  const Device devices[] = {
      // The first by id decides the base unit: "a-dose" with the active role "dosing".
      {"b-pump", "ACTUATOR", "nutrient_a", "pump_generic", "speed", ""},
      {"a-dose", "ACTUATOR", "nutrient_a", "pump_generic", "dosing", ""},
      // The older "role" member is not read: the template's default role is.
      {"legacy", "ACTUATOR", "mixer", "pump_generic", "", "dosing"},
      // A sensor counted in ml is tracked without any actuator.
      {"meter", "SENSOR", "irrigation", "flow_meter_x", "", ""},
      {"probe", "SENSOR", "ph", "cwt_ph", "", ""},
      // No template: no base unit; a sensor alone keeps the role untracked.
      {"mystery", "SENSOR", "unknown_role", "no_such_template", "", ""},
      {"blank", "ACTUATOR", "", "pump_generic", "", ""},
  };
  for (const auto& d : devices) AddDevice(d.id, d.type, d.role, d.driver, d.activeRole, d.legacyRole);
  // Marked as deleted straight in the table, so its role must not get a definition although the
  // row is still there.
  AddDevice("deleted", "ACTUATOR", "gone_role", "pump_generic");
  Exec("UPDATE devices SET deleted_at = '2026-01-01 00:00:00' WHERE id = 'deleted'");

  auto counts = defs_->SyncResourceDefinitions();
  ASSERT_TRUE(counts.ok()) << counts.error().Message();
  // Eight devices give five definitions: nutrient_a is shared by two, blank has no role and the
  // deleted one is skipped, which leaves nutrient_a, mixer, irrigation, ph and unknown_role.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"added", 5}, {"updated", 0}}));

  struct Want {
    std::string key, baseUnit;
    bool tracked;
  };
  // Tracking has two independent grounds: an actuator on the role, as for nutrient_a and mixer, or
  // a unit that counts an amount, as the ml of irrigation. The pH probe and the device without a
  // template meet neither.
  const Want wants[] = {
      {"nutrient_a", "ml", true}, {"mixer", "sec", true},      {"irrigation", "ml", true},
      {"ph", "pH", false},        {"unknown_role", "", false},
  };
  for (const auto& w : wants) {
    const db::ResourceDefinition d = Stored(w.key);
    EXPECT_EQ(d.BaseUnit, w.baseUnit) << w.key;
    EXPECT_EQ(d.IsTracked, w.tracked) << w.key;
    // A new definition starts with its key as the display name, until an update gives it a better
    // one.
    EXPECT_EQ(d.DisplayName, w.key) << w.key;
    EXPECT_EQ(d.UpdatedAt, now_) << w.key;
  }
  EXPECT_FALSE(db::FindResourceDefinition(*db_, "gone_role").ok());
  EXPECT_FALSE(db::FindResourceDefinition(*db_, "").ok());
}

TEST_F(ResourceDefinitionsTest, SyncNeverUntracksKeepsSetUnitsAndKeepsUnusedDefinitions) {
  AddDevice("probe", "SENSOR", "ph", "cwt_ph");
  db::ResourceDefinition ph{"ph", "pH level", "", "", true, {}, now_};
  db::ResourceDefinition old{"old_role", "Old", "", "kg", false, {}, now_};
  ASSERT_TRUE(db::InsertResourceDefinition(*db_, ph).ok());
  ASSERT_TRUE(db::InsertResourceDefinition(*db_, old).ok());
  // Sets the base unit to mV, which differs from the pH that the probe's template would supply, so
  // a sync that overwrote set units would show.
  ASSERT_TRUE(db::SaveResourceDefinition(*db_, {"ph", "pH level", "", "mV", true, {}, now_}).ok());

  auto counts = defs_->SyncResourceDefinitions();
  ASSERT_TRUE(counts.ok());
  // The definition old_role has no device, so it is counted neither as added nor as updated, and
  // it is not removed.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"added", 0}, {"updated", 1}}));
  // A lone pH sensor gives no ground for tracking, so this flag holds just because a sync can
  // raise it but not lower it.
  EXPECT_TRUE(Stored("ph").IsTracked);
  EXPECT_EQ(Stored("ph").BaseUnit, "mV");
  EXPECT_EQ(Stored("ph").DisplayName, "pH level");
  EXPECT_EQ(Stored("old_role").BaseUnit, "kg");
  EXPECT_FALSE(Stored("old_role").IsTracked);
}

TEST_F(ResourceDefinitionsTest, NoRolesCountNothingAndAFailedRoleReadIsTheError) {
  AddDevice("plain", "SENSOR", "", "cwt_ph");
  // A device with an empty role is no error, it simply contributes nothing; the listing then is an
  // empty array, not null.
  EXPECT_EQ(Call(SyncResourceDefinitions).body, R"({"data":{"added":0,"updated":0},"success":true})");
  EXPECT_EQ(Call(GetResourceDefinitions).body, R"({"data":[],"success":true})");

  // Renaming the table makes the query for roles fail. The sync must pass that error on instead of
  // taking it for an installation without roles and reporting zero counts.
  Exec("ALTER TABLE devices RENAME TO devices_elsewhere");
  auto r = Call(SyncResourceDefinitions);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(json::GetString(json::Parse(r.body), "error").find("no such table"), std::string::npos) << r.body;

  Exec("ALTER TABLE resource_definitions RENAME TO definitions_elsewhere");
  r = Call(GetResourceDefinitions);
  EXPECT_EQ(r.status, 500) << r.body;
}

TEST_F(ResourceDefinitionsTest, UnitsOfATemplate) {
  struct Case {
    std::string id;
    std::set<std::string> units;
  };
  const Case cases[] = {
      {"pump_generic", {"sec", "ml", "%"}},
      {"odd_roles", {"sec", "cm"}},  // "manual" gives sec without a unit; empty, numeric, flat entries nothing
      {"cwt_ph", {"pH"}},
      {"no_such_template", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The set starts with an entry of its own to show that units are added to what the caller
    // already collected and nothing is cleared. An unknown or empty template id leaves it as it
    // was.
    std::set<std::string> units = {"kept"};
    defs_->extractUnitsFromTemplate(c.id, units);
    std::set<std::string> want = c.units;
    want.insert("kept");
    EXPECT_EQ(units, want) << c.id;
  }
}

TEST_F(ResourceDefinitionsTest, UnitsOfARoleComeFromItsDevicesAndTheTemplatesOfferingIt) {
  AddDevice("odd", "ACTUATOR", "special", "odd_roles");
  AddDevice("gone", "ACTUATOR", "special", "cwt_ph");
  Exec("UPDATE devices SET deleted_at = '2026-01-01 00:00:00' WHERE id = 'gone'");
  // The deleted device uses the pH template, so pH would be listed here if it still counted. The
  // result comes back sorted, cm before sec.
  EXPECT_EQ(defs_->getAvailableUnitsForRole("special"), (std::vector<std::string>{"cm", "sec"}));
  // No device has it, but flow_meter_x offers it.
  const auto irrigation = defs_->getAvailableUnitsForRole("irrigation");
  // Built-in templates may offer irrigation as well, so the test looks for ml and does not compare
  // the whole list.
  EXPECT_NE(std::find(irrigation.begin(), irrigation.end(), "ml"), irrigation.end());
  EXPECT_TRUE(defs_->getAvailableUnitsForRole("nobody").empty());

  // Without a template catalog no units can be found, even for a role that has a live device, but
  // a sync still succeeds and stores an empty base unit. Tracking does not depend on templates
  // when an actuator is present.
  ResourceDefinitions bare(*db_, nullptr);
  EXPECT_TRUE(bare.getAvailableUnitsForRole("special").empty());
  AddDevice("pump", "ACTUATOR", "water", "pump_generic");
  auto counts = bare.SyncResourceDefinitions();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(Stored("water").BaseUnit, "");
  EXPECT_TRUE(Stored("water").IsTracked);  // an actuator drives it
}

}  // namespace
}  // namespace vm::inventory
