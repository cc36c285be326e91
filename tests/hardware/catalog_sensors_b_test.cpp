// Built-in sensor templates from eid041_g01s_air_humidity to yf_b6_water_temp: every file must be
// a template the loader, the read pipeline and the service actions can use as it stands.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "core/json.h"
#include "json_test_util.h"

namespace vm::hardware {
namespace {

using json::Value;

// A string_view has no operator+ with std::string here, which is why PathOf converts it first.
constexpr std::string_view kSensorDir = "config/devices/sensors";

// kMother expects "isParentTemplate" to be true, the other two expect false; kMother and kChild
// need a "parentTag", which kAlone must not have.
enum class Kin { kAlone, kMother, kChild };
// Three states, because a stored false and a missing key are told apart: the soil_4in1 rows must
// carry "_isCustom": false explicitly.
enum class Custom { kAbsent, kTrue, kFalse };

struct Expect {
  // Also the file name without ".json", so in this table a template's id and its file name cannot
  // differ.
  std::string id;
  std::string name;
  std::string iface;
  // Not derivable from the interface: the soil_4in1 templates sit on "uart" yet read with
  // MODBUS_RTU.
  std::string hwCmd;
  std::vector<std::string> roles;
  Kin kin;
  std::string tag;
  // Zero accepts both a missing "serviceActions" key and an empty array.
  size_t actions;
  Custom custom;
};

// Keep new rows in byte order of the file names, as LoadOrderFollowsTheList compares this order
// with the directory listing. Capitals come first, so sen0601_soil_EC and sen0601_soil_Humidity
// stand before sen0601_soil_temperature.
const std::vector<Expect>& ExpectTable() {
  using K = Kin;
  using C = Custom;
  // clang-format off
  static const std::vector<Expect> t = {
      {"eid041_g01s_air_humidity", "EID041-G01S Humidity", "rs485", "MODBUS_RTU", {"air_humidity"}, K::kChild, "eid041_g01s", 4, C::kTrue},
      {"eid041_g01s_air_temp", "EID041-G01S Temperature", "rs485", "MODBUS_RTU", {"air_temp"}, K::kMother, "eid041_g01s", 6, C::kTrue},
      {"hc_sr04", "HC-SR04", "digital", "ULTRASONIC_TRIG_ECHO", {"distance", "volume"}, K::kAlone, "", 0, C::kAbsent},
      {"jsn_sr04t_ultrasonic_level", "JSN-SR04T Ultrasonic Level", "digital", "ULTRASONIC_TRIG_ECHO", {"distance", "volume"}, K::kAlone, "", 0, C::kAbsent},
      {"lipo_battery_monitor", "LiPo Battery Monitor", "analog", "ANALOG", {"battery_voltage", "battery_level"}, K::kAlone, "", 0, C::kAbsent},
      {"noncontact_capacitive_liquid_sensor", "NonContact Capacitive Liquid Sensor", "digital", "DIGITAL_READ", {"liquid_level_switch"}, K::kAlone, "", 0, C::kAbsent},
      {"orp_analog", "ORP Analog", "analog", "ANALOG", {"orp"}, K::kAlone, "", 0, C::kAbsent},
      {"par_rs485_cwt", "PAR / Solar Radiation RS485 CWT", "rs485", "MODBUS_RTU", {"par"}, K::kAlone, "", 3, C::kTrue},
      {"par_rs485_dfrobot", "PAR RS485 DFRobot", "rs485", "MODBUS_RTU", {"par"}, K::kAlone, "", 3, C::kTrue},
      {"ph_v2_dfrobot", "pH V2 DFRobot", "analog", "ANALOG", {"ph"}, K::kAlone, "", 0, C::kAbsent},
      {"physical_switch", "Physical Switch", "digital", "DIGITAL_READ", {"push_button"}, K::kAlone, "", 0, C::kAbsent},
      {"sen0601_soil_EC", "SEN0601 Soil EC", "rs485", "MODBUS_RTU", {"ec"}, K::kChild, "sen0601", 6, C::kTrue},
      {"sen0601_soil_Humidity", "SEN0601 Soil Humidity", "rs485", "MODBUS_RTU", {"soil_moisture"}, K::kChild, "sen0601", 3, C::kTrue},
      {"sen0601_soil_temperature", "SEN0601 Soil Temperature", "rs485", "MODBUS_RTU", {"soil_temp"}, K::kMother, "sen0601", 6, C::kTrue},
      {"soil_4in1_ec", "Soil 4in1 - EC", "uart", "MODBUS_RTU", {"ec"}, K::kChild, "soil_4in1", 0, C::kFalse},
      {"soil_4in1_moisture", "Soil 4in1 - Moisture", "uart", "MODBUS_RTU", {"soil_moisture"}, K::kMother, "soil_4in1", 0, C::kFalse},
      {"soil_4in1_ph", "Soil 4in1 - pH", "uart", "MODBUS_RTU", {"ph"}, K::kChild, "soil_4in1", 0, C::kFalse},
      {"soil_4in1_temperature", "Soil 4in1 - Temperature", "uart", "MODBUS_RTU", {"air_temp"}, K::kChild, "soil_4in1", 0, C::kFalse},
      {"sound_level_meter", "Sound Level Meter", "analog", "ANALOG", {"sound_level"}, K::kAlone, "", 0, C::kAbsent},
      {"tds_v1_dfrobot", "TDS Meter (0-1000 ppm)", "analog", "ANALOG", {"ec"}, K::kAlone, "", 0, C::kAbsent},
      {"tinyf_laser", "TinyF Laser Distance", "uart", "UART_TRANSFER", {"distance", "volume"}, K::kAlone, "", 2, C::kTrue},
      {"ultrasonic_sensor_urm09", "Ultrasonic Sensor URM09", "i2c", "I2C_SEQUENCE", {"distance", "volume"}, K::kMother, "ultrasonic_urm09", 3, C::kAbsent},
      {"ultrasonic_sensor_urm09_temp", "Ultrasonic Sensor URM09 Temp", "i2c", "I2C_SEQUENCE", {"air_temp", "water_temp"}, K::kChild, "ultrasonic_urm09", 1, C::kAbsent},
      {"ultrasonic_sensor_urm37", "Ultrasonic Sensor URM37", "analog", "ANALOG", {"distance"}, K::kAlone, "", 0, C::kAbsent},
      {"water_flow_sensor", "Water Flow Sensor", "digital", "PULSE_COUNT", {"flow_rate"}, K::kAlone, "", 0, C::kAbsent},
      {"wind_speed_meter", "Wind Speed Meter", "analog", "ANALOG", {"anemometer"}, K::kAlone, "", 0, C::kAbsent},
      {"xymd04_air_humidity", "XY-MD04 Humidity", "rs485", "MODBUS_RTU", {"air_humidity"}, K::kChild, "xy_md04", 4, C::kTrue},
      {"xymd04_air_temp", "XY-MD04 Temperature", "rs485", "MODBUS_RTU", {"air_temp"}, K::kMother, "xy_md04", 4, C::kTrue},
      {"yf_b6_flow_rate", "YF-B6 Brass Flow Sensor", "digital", "PULSE_COUNT", {"flow_rate"}, K::kAlone, "", 0, C::kAbsent},
      {"yf_b6_water_temp", "YF-B6 Water Temperature", "analog", "ANALOG", {"water_temp"}, K::kAlone, "", 0, C::kAbsent},
  };
  // clang-format on
  return t;
}

// A member of an object, null when absent (const operator[] must not see a missing key).
Value MemberOf(const Value& obj, const std::string& key) { return obj.is_object() ? obj.value(key, Value()) : Value(); }

std::string PathOf(const std::string& id) { return std::string(kSensorDir) + "/" + id + ".json"; }

// The file as the loader sees it; a test failure (and null) when it is missing or no JSON object.
Value Load(const std::string& id) {
  auto text = EmbeddedFS::Get().Read(PathOf(id));
  if (!text) {
    ADD_FAILURE() << "missing " << PathOf(id);
    // Becomes a null Value. The failure is already recorded, so callers either skip the row or
    // stop; MemberOf accepts null and returns null again.
    return nullptr;
  }
  std::string err;
  auto v = json::TryParse(*text, &err);
  // A document that parses but is an array, text or number at the top is rejected too.
  if (!v || !v->is_object()) {
    ADD_FAILURE() << PathOf(id) << " is no JSON object: " << err;
    return nullptr;
  }
  return *v;
}

// Every member of `want` is in `got` with the same value; objects are compared member by member,
// everything else (arrays included) as a whole.
void ExpectContains(const Value& got, const Value& want, const std::string& path) {
  // The recursion ends at anything that is not an object. Arrays therefore need the same length,
  // order and elements, while an object in the file may hold further members that are not
  // reported.
  if (!want.is_object()) {
    EXPECT_EQ(got, want) << path;
    return;
  }
  // Leaves only this call, so the caller goes on with the sibling members. An empty wanted object
  // passes for any object.
  ASSERT_TRUE(got.is_object()) << path << " is " << json::Dump(got);
  for (const auto& [k, v] : want.items()) {
    // Checked before at(), which needs an existing key. Continuing lets one run report all missing
    // members.
    if (!got.contains(k)) {
      ADD_FAILURE() << path << "." << k << " missing";
      continue;
    }
    // The path grows with the depth, so a mismatch is reported as, say,
    // "serviceActions[0].params.reg".
    ExpectContains(got.at(k), v, path + "." + k);
  }
}

TEST(CatalogSensorsB, EveryTemplateMatchesItsListEntry) {
  for (const auto& e : ExpectTable()) {
    SCOPED_TRACE(e.id);
    const Value t = Load(e.id);
    // Load has already reported the problem, so skipping avoids a string of follow-up failures and
    // the remaining rows are still checked.
    if (t.is_null()) continue;

    EXPECT_EQ(json::GetString(t, "id"), e.id);
    EXPECT_EQ(json::GetString(t, "name"), e.name);
    EXPECT_EQ(json::GetString(t, "category"), "SENSOR");
    // Compared as a JSON value, so the text "2" would not pass for the number.
    EXPECT_EQ(MemberOf(t, "schemaVersion"), Value(2.0));
    EXPECT_EQ(json::GetString(t, "driverId"), "UNIVERSAL_DRIVER");
    EXPECT_EQ(json::GetString(MemberOf(t, "hardware"), "interface"), e.iface);
    EXPECT_EQ(json::GetString(MemberOf(MemberOf(t, "commands"), "READ"), "hwCmd"), e.hwCmd);

    // Roles exactly as listed, each reading a declared measurement; the default is one of them.
    std::vector<std::string> wantRoles = e.roles;
    // Sorted to match the order in which Keys lists the members. The LiPo row lists
    // battery_voltage before battery_level and needs this to compare equal.
    std::sort(wantRoles.begin(), wantRoles.end());
    const Value roles = MemberOf(t, "roles");
    EXPECT_EQ(Keys(roles), wantRoles);
    const Value measurements = MemberOf(t, "measurements");
    for (const auto& r : e.roles) {
      const Value role = MemberOf(roles, r);
      const std::string source = json::GetString(role, "source");
      // Each role names its measurement through "source"; a role pointing at an undeclared name
      // would have nothing to read. The object test comes first so that contains is asked of an
      // object only.
      EXPECT_TRUE(measurements.is_object() && measurements.contains(source))
          << "role " << r << " reads unknown measurement '" << source << "'";
      EXPECT_FALSE(json::GetString(role, "standardUnit").empty()) << r;
      EXPECT_TRUE(MemberOf(role, "allowedStrategies").is_array()) << r;
    }
    const std::string def = json::GetString(t, "defaultRole");
    // Looked up in the row's roles, not in the file's, so the result does not depend on the role
    // comparison above.
    EXPECT_TRUE(std::find(e.roles.begin(), e.roles.end(), def) != e.roles.end()) << "defaultRole " << def;

    // Mother and child templates share the tag; only the mother owns the connection.
    EXPECT_EQ(json::GetBool(t, "isParentTemplate"), e.kin == Kin::kMother);
    if (e.kin == Kin::kAlone) {
      EXPECT_FALSE(t.contains("parentTag"));
    } else {
      EXPECT_EQ(json::GetString(t, "parentTag"), e.tag);
    }

    // Absence is turned into an empty array so that the size check covers rows with zero actions.
    // A value of another type keeps its type and fails the array check.
    const Value actions = t.contains("serviceActions") ? MemberOf(t, "serviceActions") : Value::array();
    EXPECT_TRUE(actions.is_array());
    EXPECT_EQ(actions.size(), e.actions);
    // Holds in both directions and does not depend on the actions: the soil_4in1 templates have no
    // actions but need the block, while tinyf_laser has two actions and must not have it.
    EXPECT_EQ(t.contains("modbusCommissioning"), e.hwCmd == "MODBUS_RTU");

    switch (e.custom) {
      case Custom::kAbsent:
        EXPECT_FALSE(t.contains("_isCustom"));
        break;
      case Custom::kTrue:
        EXPECT_EQ(MemberOf(t, "_isCustom"), Value(true));
        break;
      case Custom::kFalse:
        // An absent key reads as null, which is not equal to false, so this case insists on the
        // key being stored.
        EXPECT_EQ(MemberOf(t, "_isCustom"), Value(false));
        break;
    }

    const Value sampling = MemberOf(MemberOf(t, "defaults"), "sampling");
    const double count = json::GetNumber(sampling, "count");
    // The bounds are inclusive. The sampling object is printed on failure because the count may be
    // missing altogether.
    EXPECT_TRUE(count >= 1 && count <= 10) << json::Dump(sampling);
  }
}

// The catalog order is the byte order of the file names; these templates keep the listed order.
TEST(CatalogSensorsB, LoadOrderFollowsTheList) {
  // Selects this table's files from the shared directory, which also lists templates that are not
  // in the table.
  std::set<std::string> mine;
  for (const auto& e : ExpectTable()) mine.insert(e.id + ".json");
  std::vector<std::string> listed;
  for (const auto& entry : EmbeddedFS::Get().List(kSensorDir))
    if (mine.count(entry.name)) listed.push_back(entry.name.substr(0, entry.name.size() - 5));
  std::vector<std::string> want;
  for (const auto& e : ExpectTable()) want.push_back(e.id);
  EXPECT_EQ(listed, want);
}

// What the service actions need to run and to write back the changed setting.
TEST(CatalogSensorsB, ServiceActionsCanRunAndWriteBack) {
  for (const auto& e : ExpectTable()) {
    const Value t = Load(e.id);
    const Value actions = MemberOf(t, "serviceActions");
    // Covers templates without actions and files that failed to load. The expected number of
    // actions is checked in EveryTemplateMatchesItsListEntry, so nothing is counted here.
    if (!actions.is_array()) continue;
    std::set<std::string> ids;
    for (const auto& a : actions) {
      const std::string id = json::GetString(a, "id");
      SCOPED_TRACE(e.id + " / " + id);
      // insert reports false in second when the id was already seen within this template; the set
      // starts empty for each file.
      EXPECT_TRUE(ids.insert(id).second) << "duplicate id";
      // The key is optional, but if present it must name one of these three settings. This runs
      // before the nested entries are skipped, so it applies to both layouts.
      if (a.contains("syncConfigKey")) {
        const std::string key = json::GetString(a, "syncConfigKey");
        EXPECT_TRUE(key == "slaveId" || key == "baudRate" || key == "addr") << key;
      }
      if (MemberOf(a, "command").is_object()) continue;  // nested layout: shown by the UI only
      const Value params = MemberOf(a, "params");
      // Stops the whole test, so later actions and templates are not visited in that run.
      ASSERT_TRUE(params.is_object());
      const std::string kind = json::GetString(a, "hwCmd");
      EXPECT_TRUE(kind == "MODBUS_RTU" || kind == "UART_TRANSFER" || kind == "I2C_TRANSFER") << kind;
      if (kind == "MODBUS_RTU") {
        EXPECT_TRUE(MemberOf(params, "funcCode").is_number());
        EXPECT_TRUE(MemberOf(params, "reg").is_number());
        // Either a fixed number to write or exactly the placeholder "$input"; other text fails.
        EXPECT_TRUE(MemberOf(params, "value").is_number() || MemberOf(params, "value") == "$input");
      }
      // A baud-rate change stores the rate the chosen option stands for.
      if (json::GetString(a, "syncConfigKey") == "baudRate") {
        ASSERT_TRUE(MemberOf(a, "options").is_array());
        // MemberOf returns a copy, and the range-for keeps that temporary alive until the loop
        // ends.
        for (const auto& o : MemberOf(a, "options")) {
          // An option carries two numbers: "value" is the device's code and "rawBaud" the speed in
          // bps. In the SEN0601 template the code 2 goes with 9600. The floor of 1200 exposes a
          // code entered where the speed belongs.
          EXPECT_TRUE(MemberOf(o, "value").is_number()) << json::Dump(o);
          EXPECT_GE(json::GetNumber(o, "rawBaud"), 1200) << json::Dump(o);
        }
      }
      // Serial and I2C selects send the chosen option's bytes.
      if (kind != "MODBUS_RTU" && json::GetString(a, "type") == "select") {
        const Value options = MemberOf(a, "options");
        EXPECT_TRUE(options.is_array());
        // The EXPECT above does not stop the test, so the loop needs its own guard against a
        // missing list.
        if (options.is_array()) {
          for (const auto& o : options) EXPECT_TRUE(MemberOf(o, "write").is_array()) << json::Dump(o);
        }
      }
    }
  }
}

// Pins one analog template down in detail. The top level is checked with ExpectContains, which
// tolerates further members such as the name, while the sections after it are compared whole, so
// an added key there fails as well.
TEST(CatalogSensorsB, PhV2CarriesItsFullDefinition) {
  const Value t = Load("ph_v2_dfrobot");
  ASSERT_FALSE(t.is_null());
  ExpectContains(t, json::Parse(R"({
    "category": "SENSOR", "system": "water", "icon": "FlaskRound", "schemaVersion": 2,
    "driverId": "UNIVERSAL_DRIVER", "isParentTemplate": false, "defaultRole": "ph", "resourceRoles": ["ph"]
  })"),
                 "ph_v2_dfrobot");
  // Whole comparison: a second command beside READ, or parameters on the analog read, would fail.
  EXPECT_EQ(MemberOf(t, "commands"), json::Parse(R"({"READ": {"hwCmd": "ANALOG", "valuePath": "value"}})"));
  // Array order counts, so the voltages must be stored as 3.3 and then 5. The type and coefficient
  // agree with the "slope_ph" pairing that other pH templates use.
  EXPECT_EQ(MemberOf(t, "hardware"), json::Parse(R"({
    "interface": "analog", "capabilities": ["ANALOG"], "pins": [{"name": "Signal", "type": "ANALOG_IN"}],
    "voltage": [3.3, 5], "supportsTemperatureCompensation": true, "supportsActuatorAssociation": false,
    "compensationType": "slope_ph", "compensationConfig": {"coeff": 0.003}
  })"));
  // The name "raw_value" is what the role below refers to as its source, so the two must change
  // together. The upper limit 4095 is 2^12 - 1.
  EXPECT_EQ(MemberOf(t, "measurements"),
            json::Parse(R"({"raw_value": {"type": "int", "unit": "adc", "limits": {"min": 0, "max": 4095}}})"));
  // With a single allowed strategy, the default has to be that same one.
  EXPECT_EQ(MemberOf(t, "roles"), json::Parse(R"({"ph": {
    "label": "pH Meter", "source": "raw_value", "standardUnit": "pH", "displayUnits": ["pH"],
    "allowedStrategies": ["multi_point"], "defaultStrategy": "multi_point",
    "calibrationLabels": {"xLabel": "ADC Value", "yLabel": "pH Value"}, "ui": {"wizard": "PhSmartWizard"}
  }})"));
  EXPECT_EQ(MemberOf(t, "defaults"), json::Parse(R"({
    "sampling": {"count": 5, "delayMs": 50}, "validation": {"fallbackAction": "error", "retryCount": 3}
  })"));
}

// Does the same for a Modbus child template, including its actions, since its register numbers
// have to agree across READ, commissioning and service actions.
TEST(CatalogSensorsB, Sen0601EcCarriesItsFullDefinition) {
  const Value t = Load("sen0601_soil_EC");
  ASSERT_FALSE(t.is_null());
  // The lengths belong together: a Modbus register has 16 bits, so one register ("len" 1) yields
  // the two bytes that "length" asks for. Read big-endian, the bytes 01 F4 give 500.
  EXPECT_EQ(MemberOf(t, "commands"), json::Parse(R"({"READ": {
    "hwCmd": "MODBUS_RTU",
    "params": {"slaveId": 1, "funcCode": 3, "reg": 2, "len": 1, "baud": 9600, "readLen": 1,
               "timeout": 500, "wait": 0, "preDelay": 0},
    "responseProcessing": {"type": "bytes", "offset": 0, "length": 2, "endian": "big"},
    "valuePath": "data[0]"
  }})"));
  // No pins (the bus comes from the controller port) and no compensation.
  EXPECT_EQ(MemberOf(t, "hardware"),
            json::Parse(R"({"interface": "rs485", "capabilities": ["MODBUS_RTU"], "voltage": [5]})"));
  EXPECT_EQ(MemberOf(t, "measurements"),
            json::Parse(R"({"raw_value": {"type": "float", "unit": "uS/cm", "limits": {"min": 0, "max": 20000}}})"));
  // Fixes the set of roles exactly, because the partial comparison that follows would not notice
  // an additional setting inside the role.
  EXPECT_EQ(Keys(MemberOf(t, "roles")), std::vector<std::string>{"ec"});
  ExpectContains(MemberOf(MemberOf(t, "roles"), "ec"), json::Parse(R"({
    "source": "raw_value", "standardUnit": "uS/cm",
    "displayUnits": ["uS/cm", "mS/cm", "ppm500", "ppm640", "ppm700"],
    "allowedStrategies": ["multi_point"], "defaultStrategy": "multi_point", "ui": {"wizard": "EcSmartWizard"}
  })"),
                 "roles.ec");
  // These values repeat others in the template: address register 2000 and function 6 match
  // set_slave_id below, while slave id 1 and 9600 baud match the READ parameters above.
  ExpectContains(t, json::Parse(R"({
    "parentTag": "sen0601", "isParentTemplate": false, "defaultRole": "ec", "resourceRoles": ["ec"],
    "defaults": {"sampling": {"count": 1, "delayMs": 200}, "validation": {"fallbackAction": "error", "retryCount": 3}},
    "modbusCommissioning": {"slaveIdRegister": 2000, "slaveIdFuncCode": 6, "defaultSlaveId": 1, "baudRate": 9600}
  })"),
                 "sen0601_soil_EC");

  // Only the members given here are compared, so labels and other texts may change freely. The
  // order of the entries is fixed, as they are matched by index.
  const Value want = json::Parse(R"([
    {"id": "set_slave_id", "type": "input", "min": 1, "max": 254, "syncConfigKey": "slaveId",
     "hwCmd": "MODBUS_RTU", "params": {"funcCode": 6, "reg": 2000, "value": "$input"}},
    {"id": "set_baud_rate", "type": "select", "syncConfigKey": "baudRate",
     "hwCmd": "MODBUS_RTU", "params": {"funcCode": 6, "reg": 2001, "value": "$input"}},
    {"id": "set_ec_offset", "min": -1000, "max": 1000, "unit": "uS/cm",
     "hwCmd": "MODBUS_RTU", "params": {"funcCode": 6, "reg": 82, "value": "$input"}},
    {"id": "set_ec_temp_coeff", "min": 0, "max": 100, "scale": 0.1,
     "hwCmd": "MODBUS_RTU", "params": {"funcCode": 6, "reg": 34, "value": "$input"}},
    {"id": "set_salinity_coeff", "min": 0, "max": 100, "scale": 0.01, "default": 55,
     "hwCmd": "MODBUS_RTU", "params": {"funcCode": 6, "reg": 35, "value": "$input"}},
    {"id": "set_tds_coeff", "min": 0, "max": 100, "scale": 0.01, "default": 50,
     "hwCmd": "MODBUS_RTU", "params": {"funcCode": 6, "reg": 36, "value": "$input"}}
  ])");
  const Value got = MemberOf(t, "serviceActions");
  // Needed before indexing: a shorter list would be read past its end in the loop and at got[1],
  // and a longer one would hide extra actions.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ExpectContains(got[i], want[i], "serviceActions[" + std::to_string(i) + "]");

  // 2400, 4800 and 9600 bps under the codes 0, 1, 2; the write-back stores the rate itself.
  const Value options = MemberOf(got[1], "options");
  // Keeps the loop within the options and the three speeds.
  ASSERT_EQ(options.size(), 3u);
  const double bauds[] = {2400, 4800, 9600};
  for (size_t i = 0; i < 3; ++i) {
    // The code equals the option's position. The fallback of -1 matters for the first option,
    // whose code is 0: a missing value must not pass for it.
    EXPECT_EQ(json::GetNumber(options[i], "value", -1), static_cast<double>(i));
    EXPECT_EQ(json::GetNumber(options[i], "rawBaud"), bauds[i]);
  }
}

}  // namespace
}  // namespace vm::hardware
