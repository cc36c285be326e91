// Request building against a migrated SQLite file and the built-in catalogs: which pins, bus pins,
// addresses and commands a device's configuration map receives from its wiring.
#include "hardware/command_building.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "db/sql_values.h"
#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

constexpr const char* kS3 = "esp32_s3_n16r8";          // UART_BUS_1 rx 18 / tx 17; I2C_BUS_1 on D8, D9
constexpr const char* kUnoR4 = "Arduino_Uno_R4_WiFi";  // I2C_BUS_1 on A4 (18), A5 (19)
constexpr const char* kC6 = "firebeetle2_esp32_c6";    // I2C_BUS_1 mappedPins [19, 20]

// Port and GPIO are set independently, so a test can give a pin whose GPIO disagrees with its port
// and see which one injection uses.
db::HardwarePin Wired(const std::string& port, int64_t gpio, const std::string& role) {
  db::HardwarePin p;
  p.PortID = port;
  p.GPIO = gpio;
  p.Role = role;
  return p;
}

// Gives each test a migrated database, a template manager loaded from the embedded catalogs and
// one online controller, C1. Relays, expanders and parent devices are rows that the code under
// test looks up, while the device being tested is passed in memory and needs no row.
class CommandBuildingTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, because the lines after it use dir_ and db_, which the base
    // class supplies.
    db::MigratedDbTest::SetUp();
    templates_ = std::make_unique<TemplateManager>(dir_ / "custom_templates");
    templates_->InitTemplatesEmbedded(EmbeddedFS::Get());
    // AddRelay always links to C1 and AddExpander does so by default, so this row must exist
    // before either helper is of use.
    AddController("C1", kS3);
  }

  // Runs one statement with the values bound in order to its placeholders; nullopt becomes SQL
  // NULL, which stays distinct from an empty string. ASSERT_TRUE returns only from this helper, so
  // after a failed insert the calling test is marked failed but still runs on.
  void Exec(const std::string& sql, const std::vector<std::optional<std::string>>& values) {
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) {
                     SQLite::Statement q(c, sql);
                     // SQLite numbers parameters from 1, hence i + 1. The bind overload that takes
                     // only an index binds NULL.
                     for (size_t i = 0; i < values.size(); ++i) {
                       if (values[i])
                         q.bind(static_cast<int>(i + 1), *values[i]);
                       else
                         q.bind(static_cast<int>(i + 1));
                     }
                     q.exec();
                   })
                    .ok())
        << sql;
  }
  void AddController(const std::string& id, const std::string& type) {
    // The ports column holds an empty object, so the pin numbers expected in the tests have to
    // come from the catalog entry that the type selects, not from this row.
    Exec("INSERT INTO controllers (id, name, type, status, is_active, ports) VALUES (?, ?, ?, 'online', 1, '{}')",
         {id, "ctl-" + id, type});
  }
  // A config of nullopt stores NULL and "" stores empty text, two cases the inversion test checks
  // separately. With deleted set, the row stays in the table and only deleted_at is filled, which
  // is how a soft-deleted relay looks to the lookups.
  void AddRelay(const std::string& id, const std::string& type, const std::string& strategy,
                const std::string& channels, const std::optional<std::string>& config, bool deleted = false) {
    Exec(
        "INSERT INTO relays (id, name, type, status, controller_id, channels, connection_strategy, config, "
        "deleted_at) VALUES (?, ?, ?, 'online', 'C1', ?, ?, ?, ?)",
        {id, "relay-" + id, type, channels, strategy, config,
         deleted ? std::optional<std::string>("2026-01-01 00:00:00") : std::nullopt});
  }
  // The definition argument is the catalog id whose commands replace those of the device template;
  // config holds per-expander settings such as gain or baudRate.
  void AddExpander(const std::string& id, const std::string& definition, const std::string& busPort, int64_t addr,
                   const std::string& config, const std::string& controller = "C1") {
    Exec(
        "INSERT INTO expanders (id, name, definition_id, status, controller_id, bus_port_id, i2_c_address, config) "
        "VALUES (?, ?, ?, 'online', ?, ?, ?, ?)",
        {id, "exp-" + id, definition, controller, busPort, std::to_string(addr), config});
  }

  // Builds the device in memory only, with no wiring. Each test then sets just the links and pins
  // its case depends on.
  db::Device Device(const std::string& id, const std::string& driver) {
    db::Device d;
    d.ID = id;
    d.Name = "dev-" + id;
    d.Type = "ACTUATOR";
    d.Config.DriverID = driver;
    return d;
  }
  // Needed only for devices that others name in ParentDeviceID, since the parent is looked up in
  // the database.
  void Store(const db::Device& d) { ASSERT_TRUE(db::InsertDevice(*db_, d).ok()); }

  // The configuration map as the command path builds it: ConfigMap plus copies of the template's
  // commands and hardware.
  json::Value MapFor(const db::Device& d) {
    json::Value map = d.Config.ConfigMap();
    auto tmpl = templates_->GetDeviceTemplate(d.Config.DriverID);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the check is an EXPECT and
    // the if below guards the dereference.
    EXPECT_TRUE(tmpl) << d.Config.DriverID;
    if (tmpl) {
      json::MapSet(map, "commands", tmpl->at("commands"));
      json::MapSet(map, "hardware", tmpl->at("hardware"));
    }
    return map;
  }
  // InjectIOArguments edits the map in place. Taking it by value here leaves the caller's map
  // untouched, so a test can keep it as the "before" state and compare.
  json::Value Inject(const db::Device& d, json::Value map) {
    InjectIOArguments(*db_, *templates_, d, map);
    return map;
  }
  json::Value Inject(const db::Device& d) { return Inject(d, MapFor(d)); }

  std::unique_ptr<TemplateManager> templates_;
};

// Builds the expected args array. JSON arrays compare element by element, so the order of pins is
// checked as well as their values.
json::Value Ints(std::initializer_list<int64_t> v) {
  json::Value out = json::Value::array();
  for (int64_t i : v) out.push_back(i);
  return out;
}

// --- effective inversion ---

TEST_F(CommandBuildingTest, RelayTriggerLogicDecidesOverTheDeviceFlag) {
  // The inverted field is compared only when error is empty; in the failing rows it is just a
  // filler.
  struct Case {
    std::optional<std::string> config;
    bool deviceFlag;
    bool inverted;
    std::string error;  // empty: success
  };
  // LOW means inverted and HIGH means not inverted, in any letter case, and HIGHT is accepted as
  // HIGH. The message quotes the value in upper case, so "on" is reported as 'ON'. Once a live
  // relay is linked, a missing setting is an error even if the device flag is true: there is no
  // fallback to the flag.
  const std::vector<Case> cases = {
      {R"({"triggerLogic":"low"})", false, true, ""},
      {R"({"triggerLogic":"High"})", true, false, ""},
      {R"({"triggerLogic":"HIGHT"})", true, false, ""},
      {R"({"triggerLogic":"on"})", false, false,
       "RELAY_CONFIG_ERROR: Invalid triggerLogic 'ON' for relay R (expected LOW or HIGH)"},
      {"", true, false, "RELAY_CONFIG_ERROR: Missing 'triggerLogic' for relay R"},
      {std::nullopt, true, false, "RELAY_CONFIG_ERROR: Missing 'triggerLogic' for relay R"},
      {R"({"other":1})", true, false, "RELAY_CONFIG_ERROR: Missing 'triggerLogic' for relay R"},
      {R"({"triggerLogic":0})", false, false, "RELAY_CONFIG_ERROR: 'triggerLogic' must be a string for relay R"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Removes the row for real rather than marking it deleted, so the id R can be inserted again
    // and each pass sees only its own config.
    Exec("DELETE FROM relays", {});
    AddRelay("R", "", "direct", "[]", c.config);
    db::Device d = Device("D", "pump_generic");
    d.Hardware.RelayID = "R";
    d.Config.InvertedLogic = c.deviceFlag;
    auto got = ResolveEffectiveInversion(*db_, d);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << i << ": " << got.error().Message();
      EXPECT_EQ(*got, c.inverted) << i;
    } else {
      ASSERT_FALSE(got.ok()) << i;
      EXPECT_EQ(got.error().Message(), c.error) << i;
    }
  }
}

// Malformed text is reported differently from an empty config, which counts as a missing
// triggerLogic. Only the fixed start of the message is compared, leaving the parser's detail after
// it open.
TEST_F(CommandBuildingTest, UnparsableRelayConfigIsAConfigError) {
  AddRelay("R", "", "direct", "[]", "{not json");
  db::Device d = Device("D", "pump_generic");
  d.Hardware.RelayID = "R";
  auto got = ResolveEffectiveInversion(*db_, d);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().HasPrefix("RELAY_CONFIG_ERROR: Failed to parse config for relay R: "))
      << got.error().Message();
}

// The deleted relay says LOW, which would mean inverted. The pass with flag false is therefore the
// telling one: reading the deleted row would give true, but false is expected.
TEST_F(CommandBuildingTest, WithoutALiveRelayTheDeviceFlagDecides) {
  AddRelay("GONE", "", "direct", "[]", R"({"triggerLogic":"LOW"})", /*deleted=*/true);
  for (bool flag : {true, false}) {
    db::Device onDeleted = Device("D", "pump_generic");
    onDeleted.Hardware.RelayID = "GONE";
    onDeleted.Config.InvertedLogic = flag;
    EXPECT_EQ(*ResolveEffectiveInversion(*db_, onDeleted), flag);
    db::Device unwired = Device("E", "pump_generic");
    unwired.Config.InvertedLogic = flag;
    EXPECT_EQ(*ResolveEffectiveInversion(*db_, unwired), flag);
  }
}

// --- controller resolution ---

TEST_F(CommandBuildingTest, ControllerIsFoundThroughEveryKindOfLink) {
  // R1 and X1 both belong to C1, so every path through them must end there. Device B takes the
  // longest one: its parent P, then P's relay R1, then C1.
  AddRelay("R1", "", "direct", "[]", "{}");
  AddExpander("X1", "ads1115", "I2C_BUS_1", 72, "{}");
  db::Device parent = Device("P", "pump_generic");
  parent.Hardware.RelayID = "R1";
  Store(parent);
  db::Device lonely = Device("L", "pump_generic");
  Store(lonely);

  db::Device own = Device("A", "pump_generic");
  // No controller row C7 is ever inserted. A direct ParentID is returned as it stands, without a
  // check that the controller exists.
  own.Hardware.ParentID = "C7";
  db::Device child = Device("B", "pump_generic");
  child.ParentDeviceID = "P";
  db::Device onRelay = Device("C", "pump_generic");
  onRelay.Hardware.RelayID = "R1";
  db::Device onExpander = Device("E", "pump_generic");
  onExpander.Hardware.ExpanderID = "X1";
  for (const auto& [d, controller, parentId] : std::vector<std::tuple<db::Device, std::string, std::string>>{
           {own, "C7", ""}, {child, "C1", "P"}, {onRelay, "C1", ""}, {onExpander, "C1", ""}}) {
    auto link = ResolveControllerAndParent(*db_, d);
    ASSERT_TRUE(link.ok()) << d.ID << ": " << link.error().Message();
    EXPECT_EQ(link->ControllerID, controller) << d.ID;
    // Parent is filled only when the controller was reached through ParentDeviceID; relay and
    // expander links leave it unset.
    EXPECT_EQ(link->Parent ? link->Parent->ID : "", parentId) << d.ID;
  }

  // L is stored but has no wiring, so the lookup of the parent succeeds and the search fails one
  // step later. The message names the parent L, not the child F.
  db::Device orphanChild = Device("F", "pump_generic");
  orphanChild.ParentDeviceID = "L";
  db::Device missingParent = Device("G", "pump_generic");
  missingParent.ParentDeviceID = "NOPE";
  db::Device badRelay = Device("H", "pump_generic");
  badRelay.Hardware.RelayID = "NOPE";
  db::Device badExpander = Device("I", "pump_generic");
  badExpander.Hardware.ExpanderID = "NOPE";
  db::Device nothing = Device("J", "pump_generic");
  // Each broken link must fail with its own text: a link to an unknown id is an error and does not
  // fall through to the generic "no parent controller or relay" case.
  for (const auto& [d, text] : std::vector<std::pair<db::Device, std::string>>{
           {orphanChild, "parent device L has no controller connection"},
           {missingParent, "parent device NOPE not found: record not found"},
           {badRelay, "device connected to unknown relay NOPE: record not found"},
           {badExpander, "device connected to unknown expander NOPE: record not found"},
           {nothing, "device J has no parent controller or relay"}}) {
    auto link = ResolveControllerAndParent(*db_, d);
    ASSERT_FALSE(link.ok()) << d.ID;
    EXPECT_EQ(link.error().Message(), text);
  }
}

// --- direct wiring ---

TEST_F(CommandBuildingTest, TemplatePinsResolveFromWiredPinsOrTheMainPin) {
  struct Case {
    std::string name;
    std::string driver;
    std::vector<db::HardwarePin> pins;
    int64_t mainPin;
    json::Value args;  // null: no args written
  };
  // The pump template has one pin and the motorized valve two. For each template pin a wired pin
  // with the same role is used first, then the main pin, where 0 means none. With only Open Relay
  // wired to 11 and main pin 3, the result is [11, 3]. Output follows the template's order, so
  // CLOSE wired before OPEN still gives [11, 12].
  const std::vector<Case> cases = {
      {"role matches ignoring case", "pump_generic", {Wired("D4", 7, "control")}, 0, Ints({7})},
      {"main pin for every unmatched template pin", "valve_motorized_generic", {}, 5, Ints({5, 5})},
      {"roles in template order",
       "valve_motorized_generic",
       {Wired("D5", 12, "CLOSE RELAY"), Wired("D4", 11, "open relay")},
       0,
       Ints({11, 12})},
      {"one matched, one from the main pin",
       "valve_motorized_generic",
       {Wired("D4", 11, "Open Relay")},
       3,
       Ints({11, 3})},
      {"first wired pin of a role wins",
       "pump_generic",
       {Wired("D4", 7, "control"), Wired("D5", 9, "control")},
       0,
       Ints({7})},
      // A bus port with mappedPins contributes the pins of the ports it names.
      {"wired on a port with mapped pins", "pump_generic", {Wired("UART_BUS_1", 99, "control")}, 0, Ints({18, 17})},
      {"nothing wired, no main pin", "pump_generic", {Wired("D4", 7, "signal")}, 0, json::Value()},
  };
  for (const auto& c : cases) {
    db::Device d = Device("D", c.driver);
    // The direct link to C1 supplies the board type, which the mapped-pin case needs to turn
    // UART_BUS_1 into 18 and 17 in place of the wired GPIO 99.
    d.Hardware.ParentID = "C1";
    d.Hardware.Pins = c.pins;
    d.Hardware.Pin = c.mainPin;
    json::Value map = Inject(d);
    // A null expectation means the key must be missing altogether, not present with a null value.
    if (c.args.is_null()) {
      EXPECT_FALSE(map.contains("args")) << c.name << ": " << json::Dump(map["args"]);
    } else {
      EXPECT_EQ(map.value("args", json::Value()), c.args) << c.name;
    }
  }
}

// On a device wired straight to a controller, main pin 5 would fill the pump's single pin and give
// [5]. Here the args set beforehand must come through unchanged.
TEST_F(CommandBuildingTest, ChildDeviceTakesNoMainPinAndKeepsExistingArgs) {
  db::Device parent = Device("P", "pump_generic");
  parent.Hardware.ParentID = "C1";
  Store(parent);
  db::Device child = Device("K", "pump_generic");
  child.ParentDeviceID = "P";
  child.Hardware.Pin = 5;
  json::Value map = MapFor(child);
  json::MapSet(map, "args", Ints({42}));
  EXPECT_EQ(Inject(child, map)["args"], Ints({42}));
}

TEST_F(CommandBuildingTest, BusPortsGiveTheirPins) {
  AddController("UNO", kUnoR4);
  AddController("C6", kC6);
  struct Case {
    std::string controller;
    std::string port;
    std::vector<std::pair<std::string, int64_t>> expected;
    std::vector<std::string> absent;
  };
  // The kind of bus decides the key names: rx and tx for UART, sda and scl for I2C. For the C6
  // board the first mapped pin, 19, becomes sda and the second, 20, scl. A plain pin or an unknown
  // port writes none of the four keys and leaves injection to carry on.
  const std::vector<Case> cases = {
      {"C1", "UART_BUS_1", {{"rx", 18}, {"tx", 17}}, {"sda", "scl"}},
      {"UNO", "I2C_BUS_1", {{"sda", 18}, {"scl", 19}}, {"rx", "tx"}},
      {"C6", "I2C_BUS_1", {{"sda", 19}, {"scl", 20}}, {"rx", "tx"}},
      {"C1", "I2C_BUS_1", {{"sda", 8}, {"scl", 9}}, {"rx", "tx"}},
      {"C1", "D4", {}, {"rx", "tx", "sda", "scl"}},
      {"C1", "NO_SUCH_PORT", {}, {"rx", "tx", "sda", "scl"}},
  };
  for (const auto& c : cases) {
    db::Device d = Device("S", "cwt_ph");
    d.Hardware.ParentID = c.controller;
    d.Hardware.Port = c.port;
    json::Value map = Inject(d);
    for (const auto& [key, value] : c.expected) EXPECT_EQ(map.value(key, json::Value()), value) << c.port << " " << key;
    for (const auto& key : c.absent) EXPECT_FALSE(map.contains(key)) << c.port << " " << key;
  }
}

TEST_F(CommandBuildingTest, NothingHappensWithoutControllerTemplateOrHardwareBlock) {
  // This controller row exists, but its type has no catalog entry, which is a different case from
  // the missing row tested at the end.
  AddController("ODD", "no_such_board");
  db::Device d = Device("D", "pump_generic");
  d.Hardware.ParentID = "ODD";
  // Pin and port are both set so that injection would have something to write: on C1 they would
  // give args [5], rx 18 and tx 17. An unchanged map then shows that it stopped early.
  d.Hardware.Pin = 5;
  d.Hardware.Port = "UART_BUS_1";
  const json::Value before = MapFor(d);
  EXPECT_EQ(Inject(d, before), before);

  d.Hardware.ParentID = "C1";
  json::Value noHardware = MapFor(d);
  // Replaces the hardware object with a plain string, so there is no block to read template pins
  // from even though the controller is now valid.
  json::MapSet(noHardware, "hardware", "digital");
  EXPECT_EQ(Inject(d, noHardware), noHardware);

  d.Hardware.ParentID = "MISSING";
  EXPECT_EQ(Inject(d, before), before);
}

// --- expanders ---

TEST_F(CommandBuildingTest, AdcExpanderGivesAddressChannelGainAndItsSequence) {
  // A gain of 0 counts as not set, so defaultGain supplies the 1 expected below.
  AddExpander("ADS", "ads1115", "I2C_BUS_1", 72, R"({"gain":0,"defaultGain":1})");
  db::Device d = Device("PH", "ph_v2_dfrobot");
  d.Hardware.ExpanderID = "ADS";
  d.Hardware.ExpanderChannel = 2;
  json::Value map = MapFor(d);
  // Plants an argMapping in READ, so the later check proves that the key is removed when the
  // expander's sequence takes over the command.
  map["commands"]["READ"]["argMapping"] = json::Value::array({"$PIN"});
  map = Inject(d, map);

  EXPECT_EQ(map["addr"], 72);
  EXPECT_EQ(map["slaveId"], 72);
  EXPECT_EQ(map["channel"], 2);
  EXPECT_EQ(map["gain"], 1);
  EXPECT_EQ(map["sda"], 8);
  EXPECT_EQ(map["scl"], 9);
  const json::Value& read = map["commands"]["READ"];
  EXPECT_EQ(read["hwCmd"], "I2C_SEQUENCE");
  EXPECT_FALSE(read.contains("argMapping"));
  ASSERT_TRUE(read["steps"].is_array());
  // The middle element is a string in the catalog and must be a number here, since injection fills
  // in the expression for this device's channel and gain.
  EXPECT_EQ(read["steps"][0]["data"], Ints({1, 227, 131}));
  EXPECT_EQ(read["steps"][3], json::Parse(R"({"op":"read","len":2})"));
  EXPECT_EQ(read["responseProcessing"],
            json::Parse(R"({"type":"bytes","offset":0,"length":2,"endian":"big","signed":true})"));
  // The catalog keeps its unsubstituted text.
  auto def = templates_->GetExpanderDefinition("ads1115");
  EXPECT_TRUE((*def)["commands"]["READ"]["steps"][0]["data"][1].is_string());
  EXPECT_FALSE(map.contains("args"));
}

TEST_F(CommandBuildingTest, ExpanderGainAndAddressRules) {
  struct Case {
    int64_t addr;
    int64_t deviceGain;
    std::string config;
    // For gain and baud, nullopt means the key must be absent from the map.
    std::optional<int64_t> gain;
    std::optional<int64_t> baud;
  };
  // Gain is taken from the device, then the config's gain, then defaultGain, skipping zeros: 4
  // beats 2, 2 beats 1, and a lone default of 0 writes nothing. Address 0 leaves out both addr and
  // slaveId. Unparsable config is tolerated here, unlike a relay's triggerLogic, and only loses
  // gain and baud. A fractional baudRate of 19200.7 is cut to 19200.
  const std::vector<Case> cases = {
      {0, 0, R"({"gain":2,"defaultGain":1})", 2, std::nullopt},    {72, 4, R"({"gain":2})", 4, std::nullopt},
      {72, 0, R"({"defaultGain":0})", std::nullopt, std::nullopt}, {72, 0, "not json", std::nullopt, std::nullopt},
      {72, 0, R"({"baudRate":19200.7})", std::nullopt, 19200},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Exec("DELETE FROM expanders", {});
    AddExpander("ADS", "ads1115", "I2C_BUS_1", c.addr, c.config);
    db::Device d = Device("PH", "ph_v2_dfrobot");
    d.Hardware.ExpanderID = "ADS";
    d.Hardware.ExpanderGain = c.deviceGain;
    json::Value map = Inject(d);
    EXPECT_EQ(map.contains("addr"), c.addr > 0) << i;
    EXPECT_EQ(map.contains("slaveId"), c.addr > 0) << i;
    EXPECT_EQ(map.value("channel", json::Value()), 0) << i;  // channel 0 is written too
    // Checks contains first because indexing a missing key would add a null, and get would then
    // throw.
    EXPECT_EQ(map.contains("gain") ? std::optional<int64_t>(map["gain"].get<int64_t>()) : std::nullopt, c.gain) << i;
    EXPECT_EQ(map.contains("baud") ? std::optional<int64_t>(map["baud"].get<int64_t>()) : std::nullopt, c.baud) << i;
  }
}

TEST_F(CommandBuildingTest, UartBridgeKeepsTheTemplateReadAndWritesNoArgs) {
  AddExpander("BR", "dfr0627", "I2C_BUS_1", 16, "{}");
  db::Device d = Device("US", "a02yyuw_ultrasonic");
  d.Hardware.ExpanderID = "BR";
  d.Hardware.ExpanderChannel = 1;
  d.Hardware.Pin = 5;  // would give args on direct wiring
  // A wired pin is given as well as a main pin, so both sources of args are present and both must
  // be ignored for a bridge.
  d.Hardware.Pins = {Wired("D4", 4, "rx")};
  const json::Value before = MapFor(d);
  json::Value map = Inject(d, before);

  // The expander's config is empty, so 9600 does not come from a configured baudRate.
  EXPECT_EQ(map["baud"], 9600);
  EXPECT_EQ(map["readLen"], 8);
  EXPECT_EQ(map["channel"], 1);
  EXPECT_EQ(map["addr"], 16);
  EXPECT_FALSE(map.contains("args"));
  const json::Value& read = map["commands"]["READ"];
  EXPECT_EQ(read["hwCmd"], "I2C_UART_BRIDGE");
  EXPECT_FALSE(read.contains("argMapping"));
  EXPECT_FALSE(read.contains("steps"));
  // Only the way the read is carried out changes: hwCmd becomes the bridge command, while params
  // and response handling must equal the template's, taken from the snapshot made before
  // injection.
  EXPECT_EQ(read["params"], before["commands"]["READ"]["params"]);
  EXPECT_EQ(read.value("responseProcessing", json::Value()),
            before["commands"]["READ"].value("responseProcessing", json::Value()));
}

TEST_F(CommandBuildingTest, RelayExpanderRewritesWriteCommandsToItsSequence) {
  AddExpander("XL", "xl9535_relay_4ch", "I2C_BUS_1", 32, "{}");
  db::Device d = Device("PU", "pump_generic");
  d.Hardware.ExpanderID = "XL";
  d.Hardware.ExpanderChannel = 3;
  json::Value map = Inject(d);

  // The channel is filled in as the string "3", because it replaces a placeholder inside text.
  // $VALUE must stay as it is; injection does not know the value to be written.
  const json::Value expectedSteps =
      json::Parse(R"([{"op":"read_modify_write","reg":2,"channel":"3","value":"$VALUE"},{"op":"write","data":[6,0]}])");
  // All the write commands, SET_SPEED included, receive the same steps, so nothing in the steps
  // tells ON from OFF.
  for (const char* name : {"ON", "OFF", "SET", "RELAY_SET", "SET_SPEED"}) {
    const json::Value& entry = map["commands"][name];
    EXPECT_EQ(entry["hwCmd"], "I2C_SEQUENCE") << name;
    EXPECT_EQ(entry["steps"], expectedSteps) << name;
    EXPECT_FALSE(entry.contains("argMapping")) << name;
  }
  const json::Value& read = map["commands"]["READ"];
  EXPECT_EQ(read["hwCmd"], "I2C_SEQUENCE");
  EXPECT_EQ(read["steps"], json::Parse(R"([{"op":"read_expander_channel","reg":2,"channel":"3"}])"));
  EXPECT_FALSE(read.contains("argMapping"));
  EXPECT_EQ(read["valuePath"], "state");  // the template's own
  EXPECT_FALSE(map.contains("args"));     // no wired pin, no main pin
}

// --- relay boards ---

TEST_F(CommandBuildingTest, ModbusRelayBoardTakesTheStandardDefinition) {
  // The board type is not in the catalog and the config is empty. The device must still work,
  // using the modbus_8ch_relay definition with slave id 1 and 9600 baud.
  AddRelay("MB", "unknown_board", "modbus", "[]", "");
  db::Device d = Device("PU", "pump_generic");
  d.Hardware.RelayID = "MB";
  d.Hardware.Channel = 3;
  json::Value map = MapFor(d);
  // Adds commands with the same pin-writing shape as ones that do get replaced, to show that
  // replacement goes by command name and not by hwCmd.
  for (const char* extra : {"TOGGLE", "OPEN", "CLOSE", "STOP"}) {
    map["commands"][extra] = json::Parse(R"({"hwCmd":"DIGITAL_WRITE","argMapping":["$PIN","state"]})");
  }
  // Must be taken after the extra commands are added and before injection, as it is the reference
  // for the entries that have to stay unchanged.
  const json::Value before = map;
  map = Inject(d, map);

  EXPECT_EQ(map["slaveId"], 1);
  EXPECT_EQ(map["baud"], 9600);
  EXPECT_EQ(map["channel"], 3);
  EXPECT_FALSE(map.contains("args"));
  // The config names no uartPortId, so there is no port to take rx and tx from.
  EXPECT_FALSE(map.contains("rx"));

  const json::Value& commands = map["commands"];
  auto def = templates_->GetExpanderDefinition("modbus_8ch_relay");
  ASSERT_TRUE(def);
  const json::Value& defCommands = (*def)["commands"];
  for (const char* name : {"ON", "OFF"}) {
    EXPECT_EQ(commands[name]["hwCmd"], "MODBUS_RTU") << name;
    // Params are copied from the definition exactly as they stand; the channel is passed beside
    // them as a separate key of the map.
    EXPECT_EQ(commands[name]["params"], defCommands[name]["params"]) << name;
    EXPECT_FALSE(commands[name].contains("argMapping")) << name;
  }
  // Both names take the definition's WRITE entry, whereas ON and OFF are matched to entries of
  // their own name.
  for (const char* name : {"SET", "RELAY_SET"}) {
    EXPECT_EQ(commands[name]["params"], defCommands["WRITE"]["params"]) << name;
    EXPECT_FALSE(commands[name].contains("argMapping")) << name;
  }
  // These entries stay as they were. SET_SPEED differs here from the relay expander, where it is
  // rewritten too.
  for (const char* name : {"TOGGLE", "OPEN", "CLOSE", "STOP", "SET_SPEED"}) {
    EXPECT_EQ(commands[name], before["commands"][name]) << name;
  }
  const json::Value& read = commands["READ"];
  EXPECT_EQ(read["hwCmd"], "MODBUS_RTU");
  EXPECT_EQ(read["params"], defCommands["READ"]["params"]);
  // Channels count from 1 and bits from 0, so channel 3 reads bit 2.
  EXPECT_EQ(read["responseProcessing"]["bitIndex"], 2);
  EXPECT_FALSE(read.contains("argMapping"));
}

TEST_F(CommandBuildingTest, ModbusRelayConfigurationFillsBusAndExtraKeys) {
  // Three kinds of key are mixed here: baudRate is renamed to baud, uartPortId is resolved to rx
  // and tx, and coilOffset and triggerLogic are copied under their own names. The first two must
  // not also appear under their original names.
  AddRelay("MB", "modbus_4ch_relay", "modbus", "[]",
           R"({"slaveId":5,"baudRate":19200,"uartPortId":"UART_BUS_1","coilOffset":2,"triggerLogic":"HIGH"})");
  db::Device d = Device("PU", "pump_generic");
  d.Hardware.RelayID = "MB";
  json::Value map = Inject(d);
  EXPECT_EQ(map["slaveId"], 5);
  EXPECT_EQ(map["baud"], 19200);
  // The device sets no channel, and the 0 is written to the map unchanged.
  EXPECT_EQ(map["channel"], 0);
  EXPECT_EQ(map["rx"], 18);
  EXPECT_EQ(map["tx"], 17);
  EXPECT_EQ(map["coilOffset"], 2);
  EXPECT_EQ(map["triggerLogic"], "HIGH");
  EXPECT_FALSE(map.contains("uartPortId"));
  EXPECT_FALSE(map.contains("baudRate"));
  auto def = templates_->GetExpanderDefinition("modbus_4ch_relay");
  ASSERT_TRUE(def);
  // This board type is in the catalog, so its own definition is used and not the 8-channel
  // fallback.
  EXPECT_EQ(map["commands"]["ON"]["params"], (*def)["commands"]["ON"]["params"]);
}

TEST_F(CommandBuildingTest, DirectRelayBoardGivesTheChannelsPort) {
  AddRelay("DR", "", "direct",
           R"([{"channelIndex":1,"controllerPortId":"D16"},{"channelIndex":2,"controllerPortId":"D17"},)"
           R"({"channelIndex":3,"controllerPortId":"NOPE"}])",
           R"({"triggerLogic":"LOW"})");
  struct Case {
    int64_t channel;
    json::Value args;
  };
  // Channel 0 is treated as channel 1 and gives D16, so GPIO 16. Channel 3 names a port the board
  // does not have and channel 9 has no entry; both leave args out without an error. The command
  // stays DIGITAL_WRITE, since a direct board is driven by the controller's own pin.
  for (const auto& c :
       std::vector<Case>{{0, Ints({16})}, {1, Ints({16})}, {2, Ints({17})}, {3, json::Value()}, {9, json::Value()}}) {
    db::Device d = Device("PU", "pump_generic");
    d.Hardware.RelayID = "DR";
    d.Hardware.Channel = c.channel;
    json::Value map = Inject(d);
    EXPECT_EQ(map.value("args", json::Value()), c.args) << c.channel;
    EXPECT_EQ(map["commands"]["ON"]["hwCmd"], "DIGITAL_WRITE");
  }
  // A wired pin takes precedence over the relay channel.
  db::Device wired = Device("PW", "pump_generic");
  wired.Hardware.RelayID = "DR";
  // The role matches ignoring case and gives 4; without this pin, the unset channel would lead to
  // 16 through the relay.
  wired.Hardware.Pins = {Wired("D4", 4, "Control")};
  EXPECT_EQ(Inject(wired)["args"], Ints({4}));
}

TEST_F(CommandBuildingTest, TemplateWithoutPinsGetsNoRelayTreatment) {
  AddRelay("MB", "modbus_8ch_relay", "modbus", "[]", "{}");
  db::Device d = Device("PU", "pump_generic");
  d.Hardware.RelayID = "MB";
  d.Hardware.Pin = 5;
  json::Value map = MapFor(d);
  // With an empty pin list even the Modbus board adds nothing: no slaveId, baud or replaced
  // commands, and main pin 5 has no template pin to fill.
  map["hardware"]["pins"] = json::Value::array();
  const json::Value before = map;
  EXPECT_EQ(Inject(d, map), before);
}

}  // namespace
}  // namespace vm::hardware
