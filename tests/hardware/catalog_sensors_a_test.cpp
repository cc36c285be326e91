// Checks the compiled-in sensor templates from a02yyuw_ultrasonic to ec_v2_dfrobot against the
// catalog list they belong to: identity, wiring, read command, roles, grouping and maintenance
// actions. A template that drifts from the list breaks device creation, reads or the wizard.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "core/json.h"
#include "json_test_util.h"

namespace vm::hardware {
namespace {

// No trailing slash: Load puts "/" between this directory and the file name, and the sort test
// passes the same text to List.
constexpr const char* kDir = "config/devices/sensors";

// How a template takes part in a shared connection. Mother expects "isParentTemplate" to be true
// plus a "parentTag", Child expects the tag alone, and None expects no tag at all.
enum class Group { None, Mother, Child };

// One row of the catalog list. File name and id are separate fields because they can differ:
// cwt_bl_ec.json holds the id "cwt_ec".
struct Expected {
  const char* file;
  const char* id;
  const char* name;
  const char* interface;
  const char* readCmd;
  // The order here is free, since the role test sorts a copy before comparing.
  std::vector<std::string> roles;
  const char* tag;  // "" when the template stands alone
  Group group;
  const char* compensation;  // "" when none
  // Zero means the template must have no "serviceActions" key; an empty array would fail too.
  int serviceActions;
  bool custom;  // stores "_isCustom": true; the others store no such key
};

// Rows must stay in byte order of their file names, which FileNamesSortInListOrder compares with
// the directory listing. Capitals sort before small letters, so cwt_soil_EC.json precedes
// cwt_soil_analog_moisture.json. The table is built on the first call and lives until the program
// ends, so pointers to its rows stay valid; the parent group test stores such pointers.
const std::vector<Expected>& Table() {
  // clang-format off
  static const std::vector<Expected> t = {
      {"a02yyuw_ultrasonic.json", "a02yyuw_ultrasonic", "A02YYUW Ultrasonic", "uart", "UART_TRANSFER",
       {"distance", "volume"}, "", Group::None, "", 0, true},
      {"aj_sr04m_ultrasonic.json", "aj_sr04m_ultrasonic", "AJ-SR04M Ultrasonic (Trig/Echo)", "digital",
       "ULTRASONIC_TRIG_ECHO", {"distance", "volume"}, "", Group::None, "", 0, false},
      {"capacitive_pipeline_liquid_level_sensor.json", "capacitive_pipeline_liquid_level_sensor",
       "Capacitive Pipeline Liquid Level Sensor", "digital", "DIGITAL_READ", {"liquid_level_switch"}, "",
       Group::None, "", 0, false},
      {"capacitive_soil_moisture.json", "capacitive_soil_moisture", "Capacitive Soil Moisture", "analog",
       "ANALOG", {"soil_moisture"}, "", Group::None, "", 0, false},
      {"cwt_bl_ec.json", "cwt_ec", "CWT EC RS485 (4400)", "rs485", "MODBUS_RTU", {"ec"}, "cwt_EC",
       Group::Mother, "linear_ec", 1, true},
      {"cwt_bl_ph.json", "cwt_ph", "CWT pH RS485", "rs485", "MODBUS_RTU", {"ph"}, "cwt_pH", Group::Mother,
       "slope_ph", 1, true},
      {"cwt_bl_ph_temp.json", "cwt_ph_temp", "CWT pH Temp RS485", "rs485", "MODBUS_RTU", {"water_temp"},
       "cwt_pH", Group::Child, "", 1, true},
      {"cwt_leaf_humidity.json", "cwt_leaf_humidity", "CWT Leaf Humidity", "rs485", "MODBUS_RTU",
       {"air_humidity"}, "cwt_leaf", Group::Child, "", 3, true},
      {"cwt_leaf_temp.json", "cwt_leaf_temp", "CWT Leaf Temperature", "rs485", "MODBUS_RTU", {"leaf_temp"},
       "cwt_leaf", Group::Mother, "", 4, true},
      {"cwt_soil_EC.json", "cwt_soil_EC", "CWT Soil EC", "rs485", "MODBUS_RTU", {"ec"}, "cwt_soil",
       Group::Child, "", 7, true},
      {"cwt_soil_analog_moisture.json", "cwt_soil_analog_moisture", "CWT Soil Moisture (Analog)", "analog",
       "ANALOG", {"soil_moisture"}, "", Group::None, "", 0, false},
      {"cwt_soil_analog_temperature.json", "cwt_soil_analog_temperature", "CWT Soil Temperature (Analog)",
       "analog", "ANALOG", {"soil_temp"}, "", Group::None, "", 0, false},
      {"cwt_soil_moisture.json", "cwt_soil_moisture", "CWT Soil Moisture", "rs485", "MODBUS_RTU",
       {"soil_moisture"}, "cwt_soil", Group::Child, "", 7, true},
      {"cwt_soil_salinity.json", "cwt_soil_salinity", "CWT Soil Salinity", "rs485", "MODBUS_RTU", {"other"},
       "cwt_soil", Group::Child, "", 7, true},
      {"cwt_soil_tds.json", "cwt_soil_tds", "CWT Soil TDS", "rs485", "MODBUS_RTU", {"other"}, "cwt_soil",
       Group::Child, "", 7, true},
      {"cwt_soil_temperature.json", "cwt_soil_temperature", "CWT Soil Temperature", "rs485", "MODBUS_RTU",
       {"soil_temp"}, "cwt_soil", Group::Mother, "", 7, true},
      {"cwt_wls_water_level.json", "cwt_wls_water_level", "CWT Hydrostatic Water Level", "rs485",
       "MODBUS_RTU", {"distance", "volume"}, "", Group::None, "", 5, true},
      {"dht22_humidity.json", "dht22_humidity", "DHT22 Humidity", "digital", "DHT_READ", {"air_humidity"},
       "dht22", Group::Child, "", 0, false},
      {"dht22_temp.json", "dht22_temp", "DHT22 Temp", "digital", "DHT_READ", {"air_temp"}, "dht22",
       Group::Mother, "", 0, false},
      {"digital_weight_scale_hx711.json", "digital_weight_scale_hx711", "Digital Weight Scale HX711",
       "digital", "HX711_READ", {"volume", "weight_scale"}, "", Group::None, "", 0, false},
      {"ds18b20_waterproof_temp_sensor.json", "ds18b20_waterproof_temp_sensor",
       "DS18B20 Waterproof Temp Sensor", "onewire", "ONEWIRE_READ_TEMP", {"water_temp"}, "", Group::None, "",
       0, false},
      {"ec_rs485_aliexpress.json", "ec_rs485_aliexpress", "EC RS485 Aliexpress", "rs485", "MODBUS_RTU",
       {"ec"}, "EC_Aliexpress", Group::Mother, "linear_ec", 4, true},
      {"ec_rs485_aliexpress_temp.json", "ec_rs485_aliexpress_temp", "EC RS485 Temperature", "rs485",
       "MODBUS_RTU", {"water_temp"}, "EC_Aliexpress", Group::Child, "", 3, true},
      {"ec_v2_dfrobot.json", "ec_v2_dfrobot", "EC V2 DFRobot", "analog", "ANALOG", {"ec"}, "", Group::None,
       "linear_ec", 0, false},
  };
  // clang-format on
  return t;
}

// The template as the catalog reads it: generic JSON, every number a double.
json::Value Load(const Expected& e) {
  // Both failure paths below record a non-fatal failure and return an empty object, so the calling
  // test keeps running and its own checks decide where it stops.
  auto text = EmbeddedFS::Get().Read(std::string(kDir) + "/" + e.file);
  if (!text) {
    ADD_FAILURE() << e.file << " is not compiled in";
    return json::Value::object();
  }
  std::string err;
  auto v = json::TryParse(*text, &err);
  // Valid JSON is not enough: a top-level array or number is refused as well, because the tests
  // look members up by name.
  if (!v || !v->is_object()) {
    ADD_FAILURE() << e.file << " is no JSON object: " << err;
    return json::Value::object();
  }
  // Returned by value. Callers keep it in a local variable, because the references that At hands
  // out point into it.
  return *v;
}

// The member `key` of an object, or null; never asserts on a missing key.
const json::Value& At(const json::Value& obj, const char* key) {
  // Static, so the returned reference outlives the call. Null is no object, so nested lookups can
  // be chained: if "commands" is missing, At(At(t, "commands"), "READ") is simply null again.
  static const json::Value kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Tests presence and type only, so an empty string passes. That is all the catalog test asks of
// "system", whereas "icon" must also be non-empty.
bool IsText(const json::Value& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_string();
}

// A missing list arrives here as null and counts as not containing the text. Elements that are not
// strings are skipped, not treated as errors.
bool Contains(const json::Value& list, const std::string& text) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [&](const json::Value& x) { return x.is_string() && x == text; });
}

TEST(BuiltinSensorTemplatesA, EveryFileMatchesTheCatalogList) {
  for (const auto& e : Table()) {
    // Adds the file name to each failure message below, as one loop covers the whole table.
    SCOPED_TRACE(e.file);
    const json::Value t = Load(e);
    EXPECT_EQ(json::GetString(t, "id"), e.id);
    EXPECT_EQ(json::GetString(t, "name"), e.name);
    EXPECT_EQ(json::GetString(t, "category"), "SENSOR");
    EXPECT_EQ(json::GetNumber(t, "schemaVersion"), 2);
    EXPECT_EQ(json::GetString(t, "driverId"), "UNIVERSAL_DRIVER");
    EXPECT_FALSE(json::GetString(t, "icon").empty());
    EXPECT_TRUE(IsText(t, "system"));

    // An ASSERT leaves the whole test, not just this row, so rows after a template without a
    // hardware object are not examined in that run. The EXPECT lines let the row continue.
    ASSERT_TRUE(t.contains("hardware") && At(t, "hardware").is_object());
    const auto& hw = At(t, "hardware");
    EXPECT_EQ(json::GetString(hw, "interface"), e.interface);
    // The read command is stored twice, in the hardware capabilities and as "hwCmd" of READ, and
    // both must match the row. For the A02YYUW both places need UART_TRANSFER.
    EXPECT_TRUE(Contains(At(hw, "capabilities"), e.readCmd)) << "capabilities lack the READ command";
    ASSERT_TRUE(hw.contains("voltage") && At(hw, "voltage").is_array() && !At(hw, "voltage").empty());

    ASSERT_TRUE(t.contains("commands") && At(t, "commands").contains("READ"));
    const auto& read = At(At(t, "commands"), "READ");
    EXPECT_EQ(json::GetString(read, "hwCmd"), e.readCmd);
    EXPECT_FALSE(json::GetString(read, "valuePath").empty());

    // Runs for rows without compensation too, so a template that names a type its row leaves empty
    // is caught.
    EXPECT_EQ(json::GetString(hw, "compensationType"), e.compensation);
    // Looks at the first character, which is the terminating zero for "", so rows without
    // compensation skip the block.
    if (*e.compensation) {
      // The table uses two types: "linear_ec" expects 0.02 per its row, and the remaining one,
      // "slope_ph", expects 0.003. The fallback of -1 below keeps a missing coefficient from
      // matching either.
      const double coeff = std::string(e.compensation) == "linear_ec" ? 0.02 : 0.003;
      EXPECT_EQ(json::GetNumber(At(hw, "compensationConfig"), "coeff", -1), coeff);
      EXPECT_TRUE(json::GetBool(hw, "supportsTemperatureCompensation"));
    }

    // A custom flag on a built-in file changes how the web UI lists it.
    if (e.custom) {
      // A missing key reads as null here, which differs from true, so both absence and a stored
      // false fail.
      EXPECT_EQ(At(t, "_isCustom"), json::Value(true));
    } else {
      // The key itself must be absent; a stored false is not accepted for these rows.
      EXPECT_FALSE(t.contains("_isCustom"));
    }
  }
}

// Follows the references inside a template: the default role must be a role, each role's source
// must be a measurement, and each default strategy must be among those the role allows. A typo in
// one of these names would otherwise only show when a device is created or read.
TEST(BuiltinSensorTemplatesA, RolesResolveToMeasurementsAndStrategies) {
  for (const auto& e : Table()) {
    SCOPED_TRACE(e.file);
    const json::Value t = Load(e);
    ASSERT_TRUE(t.contains("roles") && At(t, "roles").is_object());
    // The table is const and sorting works in place, hence the copy. The comparison is exact, so
    // an extra role in the file fails just like a missing one.
    std::vector<std::string> want = e.roles;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Keys(At(t, "roles")), want);
    EXPECT_TRUE(At(t, "roles").contains(json::GetString(t, "defaultRole"))) << "defaultRole is no role";
    ASSERT_TRUE(t.contains("measurements") && At(t, "measurements").is_object());
    for (const auto& [name, m] : At(t, "measurements").items()) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(json::GetString(m, "unit").empty());
      ASSERT_TRUE(m.contains("limits"));
      // Strictly less: equal limits would leave a range of a single value, and swapped limits
      // would leave none.
      EXPECT_LT(json::GetNumber(At(m, "limits"), "min"), json::GetNumber(At(m, "limits"), "max"));
    }
    for (const auto& [name, r] : At(t, "roles").items()) {
      SCOPED_TRACE(name);
      const std::string source = json::GetString(r, "source");
      // For example, a role with source "raw_value" passes only if "measurements" has a member of
      // exactly that name.
      EXPECT_TRUE(At(t, "measurements").contains(source)) << "source '" << source << "' names no measurement";
      EXPECT_FALSE(json::GetString(r, "label").empty());
      const std::string std_unit = json::GetString(r, "standardUnit");
      EXPECT_FALSE(std_unit.empty());
      EXPECT_TRUE(Contains(At(r, "displayUnits"), std_unit)) << "readings cannot be shown in their own unit";
      EXPECT_TRUE(Contains(At(r, "allowedStrategies"), json::GetString(r, "defaultStrategy")))
          << "a new device would get a strategy its role refuses";
    }
    ASSERT_TRUE(t.contains("resourceRoles") && At(t, "resourceRoles").is_array());
    EXPECT_FALSE(At(t, "resourceRoles").empty());
    ASSERT_TRUE(t.contains("defaults"));
    const double count = json::GetNumber(At(At(t, "defaults"), "sampling"), "count");
    // Both ends are allowed, so 1 and 10 pass while 0 and 11 fail.
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 10);
    EXPECT_EQ(json::GetString(At(At(t, "defaults"), "validation"), "fallbackAction"), "error");
  }
}

// The catalog order is the byte order of the file names, which must be the list order.
TEST(BuiltinSensorTemplatesA, FileNamesSortInListOrder) {
  // Used only for lookup, to pick this table's files out of a directory that holds other templates
  // too. The set's own ordering plays no part in the result.
  std::set<std::string> ours;
  for (const auto& e : Table()) ours.insert(e.file);
  std::vector<std::string> listed;
  for (const auto& entry : EmbeddedFS::Get().List(kDir))
    if (ours.count(entry.name)) listed.push_back(entry.name);
  std::vector<std::string> want;
  for (const auto& e : Table()) want.push_back(e.file);
  // Compares order and completeness at once: a file missing from the listing shortens the left
  // side and fails as well.
  EXPECT_EQ(listed, want);
}

// A child is read through its mother's wiring, so it must declare the same connection.
TEST(BuiltinSensorTemplatesA, ParentGroupsHaveOneMotherAndMatchingWiring) {
  std::map<std::string, std::vector<const Expected*>> groups;
  for (const auto& e : Table()) {
    SCOPED_TRACE(e.file);
    const json::Value t = Load(e);
    EXPECT_EQ(json::GetBool(t, "isParentTemplate"), e.group == Group::Mother);
    if (e.group == Group::None) {
      EXPECT_FALSE(t.contains("parentTag"));
    } else {
      EXPECT_EQ(json::GetString(t, "parentTag"), e.tag);
      // The map key is a std::string, so rows group by the text of the tag and not by the address
      // of the literal.
      groups[e.tag].push_back(&e);
    }
  }
  for (const auto& [tag, members] : groups) {
    SCOPED_TRACE(tag);
    auto is_mother = [](const Expected* e) { return e->group == Group::Mother; };
    // Must come before the search below is dereferenced: with no mother, find_if would return the
    // end iterator.
    ASSERT_EQ(std::count_if(members.begin(), members.end(), is_mother), 1);
    const Expected* mother = *std::find_if(members.begin(), members.end(), is_mother);
    const json::Value m = Load(*mother);
    for (const Expected* child : members) {
      if (child == mother) continue;
      SCOPED_TRACE(child->file);
      const json::Value c = Load(*child);
      // If neither template declares pins, both sides are null and match. Pins declared on one
      // side only fail.
      EXPECT_EQ(At(At(c, "hardware"), "pins"), At(At(m, "hardware"), "pins"));
      EXPECT_EQ(json::GetString(At(c, "hardware"), "interface"), json::GetString(At(m, "hardware"), "interface"));
      const auto& cp = At(At(At(c, "commands"), "READ"), "params");
      const auto& mp = At(At(At(m, "commands"), "READ"), "params");
      // Slave id and register are not compared here, since children may read different registers.
      // The slave id is still tied down: the commissioning blocks must be equal, and the service
      // action test links "defaultSlaveId" to the READ parameters.
      EXPECT_EQ(At(cp, "baud"), At(mp, "baud"));
      EXPECT_EQ(At(c, "modbusCommissioning"), At(m, "modbusCommissioning"));
    }
  }
}

// The register and function a service action writes a new address with, in either entry layout.
struct AddressWrite {
  double reg = -1;
  double funcCode = -1;
};

AddressWrite SlaveIdWrite(const json::Value& action) {
  // A nested entry keeps its parameters under command.params, a flat one directly under params.
  // Missing levels give null, and the fields then stay at -1.
  const json::Value& params = action.contains("command") ? At(At(action, "command"), "params") : At(action, "params");
  return {json::GetNumber(params, "reg", -1), json::GetNumber(params, "funcCode", -1)};
}

// Keeps three places in step: the action that changes the slave address, the commissioning block
// and the READ parameters. If they disagreed, a probe could be addressed through the wrong
// register or at the wrong speed.
TEST(BuiltinSensorTemplatesA, ServiceActionsAndCommissioningAgree) {
  for (const auto& e : Table()) {
    SCOPED_TRACE(e.file);
    const json::Value t = Load(e);
    const bool modbus = std::string(e.readCmd) == "MODBUS_RTU";
    if (e.serviceActions == 0) {
      EXPECT_FALSE(t.contains("serviceActions"));
      EXPECT_FALSE(t.contains("modbusCommissioning"));
      continue;
    }
    ASSERT_TRUE(t.contains("serviceActions") && At(t, "serviceActions").is_array());
    const auto& actions = At(t, "serviceActions");
    EXPECT_EQ(static_cast<int>(actions.size()), e.serviceActions);
    std::set<std::string> ids;
    // Points into t, so it is valid only within this iteration; it starts as null for each row so
    // that no action carries over from the previous template.
    const json::Value* slave = nullptr;
    for (const auto& a : actions) {
      const std::string id = json::GetString(a, "id");
      SCOPED_TRACE(id);
      EXPECT_TRUE(ids.insert(id).second) << "duplicate action id";
      const bool nested = a.contains("command");
      const std::string kind = nested ? json::GetString(At(a, "command"), "hwCmd") : json::GetString(a, "hwCmd");
      EXPECT_EQ(kind, "MODBUS_RTU");
      // Nested entries skip these parameter checks, but a nested set_slave_id is still compared
      // with the commissioning block further down.
      if (!nested) {
        // The flat layout is what the service executes: a register, and the value or "$input".
        ASSERT_TRUE(a.contains("params") && At(a, "params").is_object());
        EXPECT_TRUE(At(At(a, "params"), "reg").is_number());
        EXPECT_TRUE(At(At(a, "params"), "funcCode").is_number());
        const auto& v = At(At(a, "params"), "value");
        EXPECT_TRUE(v.is_number() || v == "$input");
        if (json::GetString(a, "type") == "select") {
          ASSERT_TRUE(a.contains("options") && At(a, "options").is_array() && !At(a, "options").empty());
          // Holds for each flat select. The floor of 1200 catches an option that stores its device
          // code, such as 2, where the speed, such as 9600, belongs.
          for (const auto& o : At(a, "options")) EXPECT_GE(json::GetNumber(o, "rawBaud"), 1200);
        }
      }
      const std::string sync = json::GetString(a, "syncConfigKey");
      if (id == "set_slave_id") {
        EXPECT_EQ(sync, "slaveId");
        slave = &a;
      } else if (id == "set_baud_rate") {
        EXPECT_EQ(sync, "baudRate");
      } else {
        EXPECT_EQ(sync, "") << "only address and speed changes are written back";
      }
    }
    if (modbus) {
      // Guards the dereference of slave below.
      ASSERT_NE(slave, nullptr) << "a Modbus probe offers no address change";
      ASSERT_TRUE(t.contains("modbusCommissioning"));
      const auto& mc = At(t, "modbusCommissioning");
      const AddressWrite w = SlaveIdWrite(*slave);
      // The fallbacks differ on purpose, -2 here and -1 in SlaveIdWrite, so a value missing on
      // both sides fails instead of matching. An action that writes register 2000 with function 6
      // needs exactly 2000 and 6 here.
      EXPECT_EQ(json::GetNumber(mc, "slaveIdRegister", -2), w.reg);
      EXPECT_EQ(json::GetNumber(mc, "slaveIdFuncCode", -2), w.funcCode);
      const auto& read_params = At(At(At(t, "commands"), "READ"), "params");
      EXPECT_EQ(json::GetNumber(mc, "baudRate"), json::GetNumber(read_params, "baud"));
      EXPECT_EQ(json::GetNumber(mc, "defaultSlaveId"), json::GetNumber(read_params, "slaveId"));
    }
  }
}

}  // namespace
}  // namespace vm::hardware
