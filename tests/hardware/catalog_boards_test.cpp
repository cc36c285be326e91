// The compiled-in controller templates, expander definitions and actuator templates: every file
// parses, the lists come out in the order and with the facts the server and the web UI rely on,
// and bus ports name pins that exist.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "board/runtime_substitution.h"
#include "core/embedded_fs.h"
#include "core/json.h"
#include "hardware/substitution.h"

namespace vm {
namespace {

using json::Value;

// Folders inside the embedded file system. The tests join them to a file name with a slash.
const char* const kControllers = "config/controllers";
const char* const kExpanders = "config/expanders";
const char* const kActuators = "config/devices/actuators";

// Keeps the order in which the embedded file system lists the folder and does not sort, so the
// tests that compare file order check the listing itself.
std::vector<std::string> JsonFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : EmbeddedFS::Get().List(dir)) {
    // The size test leaves out a file named just ".json", which is exactly five characters long.
    if (!e.isDir && e.name.size() > 5 && e.name.ends_with(".json")) out.push_back(e.name);
  }
  return out;
}

// Reports a problem with ADD_FAILURE because an ASSERT cannot be used in a function that returns a
// value. The test is then marked as failed but goes on with an empty object, so callers can look
// up members without a special case.
Value Load(const std::string& path) {
  auto text = EmbeddedFS::Get().Read(path);
  if (!text) {
    ADD_FAILURE() << "missing " << path;
    return Value::object();
  }
  // Broken syntax and a root that is not an object are treated alike, because the callers index
  // the result by key.
  auto v = json::TryParse(*text);
  if (!v || !v->is_object()) {
    ADD_FAILURE() << path << " is not a JSON object";
    return Value::object();
  }
  return *v;
}

// Every file of a folder, in the loaders' order.
std::vector<Value> LoadAll(const std::string& dir) {
  std::vector<Value> out;
  for (const auto& name : JsonFiles(dir)) out.push_back(Load(dir + "/" + name));
  return out;
}

Value J(const char* text) { return json::Parse(text); }

// Member of an object, or null when it is absent (const indexing of a missing key is undefined).
const Value& At(const Value& obj, const std::string& key) {
  // Static because a reference is returned and must stay valid after the call. In the other case
  // the result points into the object passed in, so that object has to outlive it.
  static const Value kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Returns the first port with this id, or null. The pointer refers into the template, so the
// template must stay alive and its port list unchanged while it is used.
const Value* FindPort(const Value& tmpl, const std::string& id) {
  for (const auto& p : At(tmpl, "ports")) {
    if (p.value("id", "") == id) return &p;
  }
  return nullptr;
}

int CountPorts(const Value& tmpl, const std::string& type) {
  int n = 0;
  // The comparison adds 1 or 0. A port without a type is compared as the empty string and so is
  // not counted.
  for (const auto& p : At(tmpl, "ports")) n += p.value("type", "") == type;
  return n;
}

int CountReserved(const Value& tmpl) {
  int n = 0;
  // A port without the flag counts as not reserved; PortsAreWellFormed separately demands that the
  // flag is present.
  for (const auto& p : At(tmpl, "ports")) n += p.value("reserved", false);
  return n;
}

std::vector<std::string> StringList(const Value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    // An element that is not a string is kept as its JSON text and not dropped, so a wrong type is
    // still there in the comparison. Anything other than an array gives an empty list.
    for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  return out;
}

// Keys come in the object's own iteration order, and the actuator test compares them position by
// position with its list of roles.
std::vector<std::string> Keys(const Value& obj) {
  std::vector<std::string> out;
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  }
  return out;
}

// ------------------------------------------------------------------ controller templates

struct BoardCase {
  // Name within the controllers folder. It differs from the key in letter case for several boards,
  // so one cannot be derived from the other.
  const char* file;
  const char* key;
  const char* label;
  const char* architecture;
  // The three counts are over port entries, and reserved ports are included in the first two. The
  // Uno R4 has 14 digital and 6 analog ports, of which D0, D1, A4 and A5 make up the 4 reserved
  // ones.
  int digital;
  int analog;
  int reserved;
  const char* i2cPins;   // mappedPins of I2C_BUS_1 as JSON, "" when the board has no I2C bus port
  const char* uartPins;  // mappedPins of UART_BUS_1 as JSON, "" when the board has no UART bus port
  // Compared just when uartPins is not empty. A pair of zeros beside an empty uartPins is a
  // filler, while the 0 and 1 of the Uno R4 are real pins.
  int rxPin;
  int txPin;
  // Highest reading of the converter. For the Uno R4 it is 2^14 - 1 = 16383, which matches the
  // "14-bit" resolution in its template.
  int adcMax;
  // Compared as a JSON array, so the order counts: some boards list "http" first and others
  // "raw_serial".
  const char* commTypes;  // JSON list
};

// GoogleTest finds this overload through the argument's namespace and prints the key in place of
// the struct's raw bytes.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.key; }

// Rows stand in the order in which the folder is listed, and FilesComeInTheListedOrder compares
// them position by position. A new template therefore needs a row at its sorted place, and that
// row also gives it the BoardFacts tests.
const BoardCase kBoards[] = {
    {"arduino_mega_2560.json", "Arduino_Mega_2560", "Arduino Mega 2560", "avr_mega", 54, 16, 4, R"(["D20","D21"])", "",
     0, 0, 1023, R"(["raw_serial"])"},
    {"arduino_nano.json", "Arduino_Nano", "Arduino Nano", "avr_nano", 14, 8, 4, R"(["A4","A5"])", "", 0, 0, 1023,
     R"(["raw_serial"])"},
    {"arduino_uno_r3.json", "Arduino_Uno_R3", "Arduino Uno R3", "avr_uno", 14, 6, 4, R"(["A4","A5"])", "", 0, 0, 1023,
     R"(["raw_serial"])"},
    {"arduino_uno_r4_wifi.json", "Arduino_Uno_R4_WiFi", "Arduino Uno R4 WiFi", "renesas_uno", 14, 6, 4,
     R"(["A4","A5"])", R"(["D0","D1"])", 0, 1, 16383, R"(["http","raw_serial"])"},
    {"esp32_s3_n16r8.json", "esp32_s3_n16r8", "ESP32-S3 N16R8 DevKit", "esp32s3", 31, 8, 10, R"(["D8","D9"])",
     R"(["D18","D17"])", 18, 17, 4095, R"(["raw_serial","http","mqtt"])"},
    {"esp32_wroom_32.json", "ESP32_WROOM_32", "ESP32-WROOM-32 DevKit", "esp32", 7, 14, 2, R"(["D21","D22"])", "", 0, 0,
     4095, R"(["http","raw_serial"])"},
    {"esp8266_nodemcu.json", "ESP8266_NodeMCU", "ESP8266 NodeMCU", "esp8266", 11, 1, 2, R"(["D1","D2"])", "", 0, 0,
     1023, R"(["udp","mqtt","raw_serial"])"},
    {"firebeetle2_esp32_c6.json", "firebeetle2_esp32_c6", "FireBeetle 2 ESP32-C6", "esp32c6", 11, 5, 2, R"([19,20])",
     R"(["D3","D2"])", 14, 8, 4095, R"(["raw_serial","http","mqtt"])"},
    {"firebeetle2_esp32_e.json", "firebeetle2_esp32_e", "FireBeetle 2 ESP32-E", "esp32", 15, 4, 7, R"([21,22])",
     R"(["D11","D10"])", 16, 17, 4095, R"(["raw_serial","http","mqtt"])"},
    {"lilygo_t_relay_4.json", "lilygo_t_relay_4", "LilyGO T-Relay", "esp32", 17, 4, 0, "", "", 0, 0, 4095,
     R"(["raw_serial","http","mqtt"])"},
    {"norvi_iiot_ae04_v.json", "NORVI_IIOT_AE04_V", "NORVI-IIOT-AE04-V", "esp32", 8, 6, 0, R"([16,17])", "", 0, 0,
     32767, R"(["http","raw_serial"])"},
};

// Comparing whole lists catches a template without a row, a row without a template and a changed
// order in one step.
TEST(ControllerCatalog, FilesComeInTheListedOrder) {
  std::vector<std::string> expected;
  for (const auto& b : kBoards) expected.push_back(b.file);
  EXPECT_EQ(JsonFiles(kControllers), expected);
}

class BoardFacts : public ::testing::TestWithParam<BoardCase> {};

// Checks one template against its row. The template is held as a mutable value so that [] on a
// missing member yields null and a failed comparison; on a const value that lookup would be
// undefined.
TEST_P(BoardFacts, MatchTheCatalogList) {
  const BoardCase& b = GetParam();
  Value t = Load(std::string(kControllers) + "/" + b.file);
  EXPECT_EQ(t.value("key", ""), b.key);
  EXPECT_EQ(t.value("label", ""), b.label);
  EXPECT_EQ(t.value("architecture", ""), b.architecture);
  EXPECT_EQ(CountPorts(t, "digital"), b.digital);
  EXPECT_EQ(CountPorts(t, "analog"), b.analog);
  EXPECT_EQ(CountReserved(t), b.reserved);
  EXPECT_EQ(t["electrical_specs"]["adc_max"], Value(static_cast<double>(b.adcMax)));
  EXPECT_EQ(t["communication_type"], J(b.commTypes));

  // The prefix covers avr_mega, avr_nano and avr_uno, which must offer serial alone. The Uno R4 is
  // "renesas_uno" and so falls among the boards with wifi.
  const bool avr = std::string(b.architecture).starts_with("avr_");
  EXPECT_EQ(t["communication_by"], avr ? J(R"(["serial"])") : J(R"(["wifi","serial"])"));

  // Only the bus ports the list names.
  std::set<std::string> buses;
  // Ports are gathered by type and not by id, so a bus the row does not know, for example a second
  // I2C bus, makes the sets differ.
  for (const auto& p : t["ports"]) {
    const std::string type = p.value("type", "");
    if (type == "i2c_bus" || type == "uart_bus") buses.insert(p.value("id", ""));
  }
  std::set<std::string> expectedBuses;
  // Looks at the first character of the C string, which is the terminating zero for "", so an
  // empty text means that no such bus is expected.
  if (*b.i2cPins) expectedBuses.insert("I2C_BUS_1");
  if (*b.uartPins) expectedBuses.insert("UART_BUS_1");
  EXPECT_EQ(buses, expectedBuses);

  if (*b.i2cPins) {
    const Value* bus = FindPort(t, "I2C_BUS_1");
    ASSERT_NE(bus, nullptr);
    // The sets above hold ids from both bus types together, so a port named I2C_BUS_1 with the
    // UART type would pass them; this line tells the kinds apart.
    EXPECT_EQ(At(*bus, "type"), "i2c_bus");
    EXPECT_EQ(At(*bus, "mappedPins"), J(b.i2cPins));
  }
  if (*b.uartPins) {
    const Value* bus = FindPort(t, "UART_BUS_1");
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(At(*bus, "type"), "uart_bus");
    // The order matters here, since the first pin is RX and the second TX: ["D18","D17"] goes with
    // rxPin 18 and txPin 17.
    EXPECT_EQ(At(*bus, "mappedPins"), J(b.uartPins));
    EXPECT_EQ(At(*bus, "rxPin"), Value(static_cast<double>(b.rxPin)));
    EXPECT_EQ(At(*bus, "txPin"), Value(static_cast<double>(b.txPin)));
  }
}

// Works in two passes. The first checks each port on its own and indexes it by id; the second
// resolves the pins of the bus ports. They are kept apart because a bus may be listed before the
// pins it names. At the end the declared pin counts are compared with the ports.
TEST_P(BoardFacts, PortsAreWellFormed) {
  const BoardCase& b = GetParam();
  Value t = Load(std::string(kControllers) + "/" + b.file);
  ASSERT_TRUE(t["ports"].is_array());

  // Holds pointers into the template's port list, so nothing may add or remove ports while the map
  // is in use.
  std::map<std::string, const Value*> byId;
  for (const auto& p : t["ports"]) {
    ASSERT_TRUE(p.is_object());
    const std::string id = p.value("id", "");
    ASSERT_FALSE(id.empty()) << b.key;
    // emplace leaves an existing element alone and returns false in second, which is how a
    // repeated id shows up.
    EXPECT_TRUE(byId.emplace(id, &p).second) << b.key << ": duplicate port " << id;
    EXPECT_TRUE(At(p, "label").is_string()) << id;
    EXPECT_TRUE(At(p, "reserved").is_boolean()) << id;
    EXPECT_TRUE(At(p, "pwm").is_boolean()) << id;
    const std::string type = p.value("type", "");
    // A port is either a single pin with a pin number or a bus with mappedPins. Having the other
    // kind's member is an error in both branches.
    if (type == "digital" || type == "analog") {
      ASSERT_TRUE(At(p, "pin").is_number()) << b.key << " " << id;
      EXPECT_GE(At(p, "pin").get<double>(), 0) << id;
      EXPECT_FALSE(p.contains("mappedPins")) << id;
    } else {
      EXPECT_TRUE(type == "i2c_bus" || type == "uart_bus") << b.key << " " << id << ": type " << type;
      EXPECT_FALSE(p.contains("pin")) << id;
      // The default of true makes a missing flag fail as well. The bus port itself starts free,
      // even where the pins it maps to start locked.
      EXPECT_FALSE(p.value("reserved", true)) << id;
    }
  }

  for (const auto& p : t["ports"]) {
    const std::string type = p.value("type", "");
    if (type != "i2c_bus" && type != "uart_bus") continue;
    const std::string id = p.value("id", "");
    const Value& mapped = At(p, "mappedPins");
    ASSERT_TRUE(mapped.is_array()) << id;
    // Must stop the test on a mismatch, because both elements of gpios are read by index further
    // down.
    ASSERT_EQ(mapped.size(), 2u) << id;
    std::vector<int> gpios;
    for (const auto& m : mapped) {
      // A number is already a GPIO, as in [19,20], and there is no port to look up. A string such
      // as "D21" names a port and has to be resolved through the map.
      if (m.is_number()) {
        gpios.push_back(static_cast<int>(m.get<double>()));
        continue;
      }
      ASSERT_TRUE(m.is_string()) << id;
      auto it = byId.find(m.get<std::string>());
      ASSERT_NE(it, byId.end()) << b.key << ": " << id << " maps to unknown port " << m;
      const Value& target = *it->second;
      // The port behind a bus pin must name the same interface as the bus, so an I2C bus cannot
      // map to a pin marked for UART.
      EXPECT_EQ(target.value("interface", ""), type == "i2c_bus" ? "i2c" : "uart") << m;
      EXPECT_TRUE(target.value("reserved", false)) << b.key << ": bus pin " << m << " must start locked";
      // Adds the port's pin number and not the digits in its name. On the FireBeetle 2 ESP32-C6,
      // "D3" and "D2" have to resolve to 14 and 8 to agree with the row's RX and TX pins.
      gpios.push_back(static_cast<int>(At(target, "pin").get<double>()));
    }
    if (type == "uart_bus") {
      // The request pins and the ports the bus locks are the same physical lines.
      EXPECT_EQ(At(p, "rxPin"), Value(static_cast<double>(gpios[0]))) << b.key;
      EXPECT_EQ(At(p, "txPin"), Value(static_cast<double>(gpios[1]))) << b.key;
      EXPECT_EQ(p.value("protocol", ""), "rs485");
      EXPECT_EQ(p.value("hardwareSerial", ""), "Serial1");
    }
  }

  // The template states its counts a second time beside the ports, so adding or removing a port
  // without updating pin_counts fails here.
  const Value& counts = At(t, "pin_counts");
  EXPECT_EQ(At(counts, "digital"), Value(static_cast<double>(CountPorts(t, "digital"))));
  EXPECT_EQ(At(counts, "analog"), Value(static_cast<double>(CountPorts(t, "analog"))));
  int pwm = 0;
  // PWM is a flag and not a port type, so the sum runs over the whole list of ports.
  for (const auto& p : t["ports"]) pwm += p.value("pwm", false);
  EXPECT_EQ(At(counts, "pwm"), Value(static_cast<double>(pwm)));
}

// GoogleTest accepts just letters, digits and underscores in these names, and they must be unique.
// A new board key has to keep to that.
INSTANTIATE_TEST_SUITE_P(Builtin, BoardFacts, ::testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.key); });

// BoardFacts sees one template at a time and cannot notice two files with the same key, so the
// whole folder is loaded here.
TEST(ControllerCatalog, KeysAreUniqueAcrossTemplates) {
  std::set<std::string> keys;
  for (const auto& t : LoadAll(kControllers)) {
    ASSERT_TRUE(t.contains("key") && t["key"].is_string());
    EXPECT_FALSE(t["key"].get<std::string>().empty());
    EXPECT_TRUE(keys.insert(t["key"].get<std::string>()).second) << t["key"];
  }
  // The set drops repeats, so its size equals the number of rows only when each template adds a
  // key of its own.
  EXPECT_EQ(keys.size(), std::size(kBoards));
}

TEST(ControllerCatalog, UnoR4WiFiCarriesItsFullDescription) {
  Value t = Load(std::string(kControllers) + "/arduino_uno_r4_wifi.json");
  // The second part uses the delimiter j because its text contains a closing parenthesis followed
  // by a quote, after "USB-C", which would end a plain raw string too early. The two literals join
  // into one JSON text.
  EXPECT_EQ(t["electrical_specs"],
            J(R"({"adc_max":16383,"analog_resolution":"14-bit","adc_range":"0-5V",)"
              R"j("logic_voltage":"5V","input_voltage":"6-24V (Vin) / 5V (USB-C)","max_current_per_pin":"8mA"})j"));
  EXPECT_EQ(t["memory"], J(R"({"flash":262144,"sram":32768,"eeprom":8192})"));
  EXPECT_EQ(t["pin_counts"], J(R"({"digital":14,"analog":6,"pwm":6,"i2c":1,"spi":1,"uart":2})"));
  EXPECT_EQ(t["interfaceConstraints"],
            J(R"({"uart":{"maxSoftwareSerial":1,"hardwareUartBus":"UART_BUS_1","restartOnPinChange":true}})"));
  // A reference into the template, so lookups of missing members below add nulls to the template
  // and fail by comparison.
  Value& fw = t["firmware_config"];
  EXPECT_EQ(fw["voltage"], Value(5.0));
  EXPECT_EQ(fw["clock_speed_hz"], Value(48000000.0));
  EXPECT_EQ(fw["defines"], J(R"(["ARDUINO_UNOR4_WIFI"])"));
  EXPECT_EQ(fw["requirements"]["core"], "arduino:renesas_uno");
  // The size is asserted first because element 0 is read right after it.
  ASSERT_EQ(fw["requirements"]["libraries"].size(), 1u);
  EXPECT_EQ(fw["requirements"]["libraries"][0]["name"], "WiFiS3");
  EXPECT_EQ(fw["pins"]["mappings"], J(R"({"LED_BUILTIN":13,"SDA":"SDA","SCL":"SCL"})"));

  // On this board the digital pin number equals the number in the name. D0 and D1 are the lines of
  // the UART bus, which is why those two are reserved.
  for (int n = 0; n <= 13; ++n) {
    const Value* p = FindPort(t, "D" + std::to_string(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(At(*p, "type"), "digital");
    EXPECT_EQ(At(*p, "pin"), Value(static_cast<double>(n)));
    EXPECT_EQ(p->value("reserved", false), n <= 1) << n;
    if (n <= 1) {
      EXPECT_EQ(At(*p, "interface"), "uart");
    }
  }
  // Analog pins continue after the digital ones, so A0 is pin 14 and A5 is pin 19. A4 and A5
  // belong to the I2C bus and are the reserved pair.
  for (int n = 0; n <= 5; ++n) {
    const Value* p = FindPort(t, "A" + std::to_string(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(At(*p, "type"), "analog");
    EXPECT_EQ(At(*p, "pin"), Value(14.0 + n));
    EXPECT_EQ(p->value("reserved", false), n >= 4) << n;
    if (n >= 4) {
      EXPECT_EQ(At(*p, "interface"), "i2c");
    }
  }
  const Value* uart = FindPort(t, "UART_BUS_1");
  ASSERT_NE(uart, nullptr);
  EXPECT_EQ(At(*uart, "protocol"), "rs485");
  EXPECT_EQ(At(*uart, "hardwareSerial"), "Serial1");
}

// ------------------------------------------------------------------ expander definitions

struct ExpanderCase {
  // Also the file name without ".json": the tests build the path from it and then check that the
  // definition holds the same id.
  const char* id;
  const char* type;
  const char* pinType;
  // Numbering differs by family. The I2C modules count from 0 and the Modbus relays from 1, which
  // is why the Modbus commands subtract 1 from the channel.
  const char* channelIndexes;  // JSON list
  // Decimal, as in the definition: 32 is the address labelled "0x20 (Default)".
  const char* addresses;       // JSON list, "" when the module has none
  const char* commands;        // JSON object: command name -> hwCmd
  const char* actions;         // JSON list of service action ids
  // A subset check: members listed here must match, and others in the definition are not looked
  // at.
  const char* config;          // JSON: expected members of `config`, "" when there is none
};

const char* const kModbusCommands =
    R"({"WRITE":"MODBUS_RTU","ON":"MODBUS_RTU","OFF":"MODBUS_RTU","READ":"MODBUS_RTU"})";
// Holds for three of the four Modbus boards. The modbus_8ch_relay_sy row has its own list without
// set_baud_rate.
const char* const kModbusActions = R"(["set_slave_id","set_baud_rate","all_relays_on","all_relays_off"])";
// Shared by both ADS rows. The label keys are the gain options written as strings, because JSON
// object keys cannot be numbers.
const char* const kAdsConfig = R"({"defaultGain":1,"gainOptions":[0,1,2,4],)"
                               R"("gainLabels":{"0":"±6.144V","1":"±4.096V","2":"±2.048V","4":"±1.024V"}})";

void PrintTo(const ExpanderCase& c, std::ostream* os) { *os << c.id; }

// Rows follow the listing order of the folder, which FilesComeInTheListedOrder compares with the
// ids read from the files.
const ExpanderCase kExpanderCases[] = {
    {"ads1015", "adc_expander", "ANALOG_IN", "[0,1,2,3]", "[72,73,74,75]", R"({"READ":"I2C_SEQUENCE"})", "[]",
     kAdsConfig},
    {"ads1115", "adc_expander", "ANALOG_IN", "[0,1,2,3]", "[72,73,74,75]", R"({"READ":"I2C_SEQUENCE"})", "[]",
     kAdsConfig},
    {"dfr0627", "uart_bridge_expander", "UART_PORT", "[0,1]", "[16,48,80,112]", R"({"READ":"I2C_UART_BRIDGE"})", "[]",
     ""},
    {"mcp3424", "adc_expander", "ANALOG_IN", "[0,1,2,3]", "[104,105,106,107,108,109,110,111]",
     R"({"READ":"I2C_SEQUENCE"})", "[]",
     R"({"resolution":16,"defaultGain":0,"gainOptions":[0,1,2,3],)"
     R"("gainLabels":{"0":"1x","1":"2x","2":"4x","3":"8x"}})"},
    {"mcp4725", "dac_expander", "ANALOG_OUT", "[0]", "[96,97]", R"({"WRITE":"I2C_SEQUENCE"})", "[]",
     R"({"resolution":12})"},
    {"modbus_2ch_relay", "relay_expander", "DIGITAL_OUT", "[1,2]", "", kModbusCommands, kModbusActions,
     R"({"resolution":1})"},
    {"modbus_4ch_relay", "relay_expander", "DIGITAL_OUT", "[1,2,3,4]", "", kModbusCommands, kModbusActions,
     R"({"resolution":1})"},
    {"modbus_8ch_relay", "relay_expander", "DIGITAL_OUT", "[1,2,3,4,5,6,7,8]", "", kModbusCommands, kModbusActions,
     R"({"resolution":1})"},
    {"modbus_8ch_relay_sy", "relay_expander", "DIGITAL_OUT", "[1,2,3,4,5,6,7,8]", "", kModbusCommands,
     R"(["set_slave_id","all_relays_on","all_relays_off"])", R"({"resolution":1})"},
    {"xl9535_relay_4ch", "relay_expander", "DIGITAL_OUT", "[0,1,2,3]", "[32,33,34,35,36,37,38,39]",
     R"({"INIT":"I2C_SEQUENCE","WRITE":"I2C_SEQUENCE","READ":"I2C_SEQUENCE"})", "[]", R"({"resolution":1})"},
    {"xl9535_relay_8ch", "relay_expander", "DIGITAL_OUT", "[0,1,2,3,4,5,6,7]", "[32,33,34,35,36,37,38,39]",
     R"({"INIT":"I2C_SEQUENCE","WRITE":"I2C_SEQUENCE","READ":"I2C_SEQUENCE"})", "[]", R"({"resolution":1})"},
};

TEST(ExpanderCatalog, FilesComeInTheListedOrder) {
  std::vector<std::string> ids;
  for (const auto& d : LoadAll(kExpanders)) ids.push_back(d.value("id", ""));
  std::vector<std::string> expected;
  for (const auto& c : kExpanderCases) expected.push_back(c.id);
  EXPECT_EQ(ids, expected);
}

class ExpanderFacts : public ::testing::TestWithParam<ExpanderCase> {};

// Compares a definition with its row. Optional parts are tested for absence where the row has an
// empty text, so a module that gains addresses or a config block needs its row changed too.
TEST_P(ExpanderFacts, MatchTheCatalogList) {
  const ExpanderCase& c = GetParam();
  Value d = Load(std::string(kExpanders) + "/" + c.id + ".json");
  EXPECT_EQ(d.value("id", ""), c.id);
  EXPECT_TRUE(d.contains("name") && d["name"].is_string());
  EXPECT_EQ(d.value("type", ""), c.type);
  EXPECT_EQ(d.value("providedPinType", ""), c.pinType);

  Value indexes = Value::array();
  for (const auto& ch : d["channels"]) {
    // Indexes are collected in file order, so reordered channels fail as well as missing ones.
    // Their number must also equal the declared channelCount.
    indexes.push_back(At(ch, "index"));
    EXPECT_TRUE(At(ch, "name").is_string());
  }
  EXPECT_EQ(indexes, J(c.channelIndexes));
  EXPECT_EQ(d["channelCount"], Value(static_cast<double>(indexes.size())));

  if (*c.addresses) {
    EXPECT_EQ(d["i2cAddressOptions"], J(c.addresses));
    for (const auto& a : d["i2cAddressOptions"]) {
      // Labels are stored under the address as text, so the number 72 is turned into a string key
      // before the lookup.
      EXPECT_TRUE(d["addressLabels"].contains(json::FormatV(a))) << c.id << " " << a;
    }
  } else {
    EXPECT_FALSE(d.contains("i2cAddressOptions")) << c.id;
  }

  ASSERT_TRUE(d["commands"].is_object());
  Value hwCmds = Value::object();
  // Reduces each command to its hwCmd. A command without one yields null and so differs from the
  // expected text.
  for (auto it = d["commands"].begin(); it != d["commands"].end(); ++it) hwCmds[it.key()] = At(it.value(), "hwCmd");
  // The object was filled in the order of the file, so its keys are sorted before it is compared
  // with the parsed list.
  json::SortKeys(hwCmds);
  EXPECT_EQ(hwCmds, J(c.commands));

  std::vector<std::string> actions;
  // The default makes a definition without serviceActions equal to one with an empty list; the
  // rows write both as "[]".
  for (const auto& a : d.value("serviceActions", Value::array())) actions.push_back(a.value("id", ""));
  EXPECT_EQ(actions, StringList(J(c.actions)));

  if (*c.config) {
    const Value expected = J(c.config);
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      EXPECT_EQ(At(d["config"], it.key()), it.value()) << c.id << " config." << it.key();
    }
  } else {
    EXPECT_FALSE(d.contains("config")) << c.id;
  }
}

// Checks the shape of each command and not its content: a sequence needs at least one step and
// each step an operation name, while a Modbus command needs a numeric function code.
TEST_P(ExpanderFacts, SequencesAreRunnable) {
  const ExpanderCase& c = GetParam();
  Value d = Load(std::string(kExpanders) + "/" + c.id + ".json");
  for (auto it = d["commands"].begin(); it != d["commands"].end(); ++it) {
    const Value& cmd = it.value();
    ASSERT_TRUE(At(cmd, "hwCmd").is_string()) << c.id << " " << it.key();
    if (At(cmd, "hwCmd") == "I2C_SEQUENCE") {
      ASSERT_TRUE(At(cmd, "steps").is_array()) << it.key();
      EXPECT_FALSE(At(cmd, "steps").empty()) << it.key();
      for (const auto& s : At(cmd, "steps")) {
        EXPECT_TRUE(At(s, "op").is_string()) << it.key();
      }
    }
    if (At(cmd, "hwCmd") == "MODBUS_RTU") {
      EXPECT_TRUE(At(At(cmd, "params"), "funcCode").is_number()) << it.key();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builtin, ExpanderFacts, ::testing::ValuesIn(kExpanderCases),
                         [](const auto& info) { return std::string(info.param.id); });

// On this chip register 2 holds the output levels and register 6 the pin directions, where 0 means
// output. INIT therefore clears the levels before the pins start to drive. WRITE changes one
// channel by read-modify-write, since the relays share a register and a plain write would
// overwrite the others.
TEST(ExpanderCatalog, Xl9535FourChannelCarriesItsFullDescription) {
  Value d = Load(std::string(kExpanders) + "/xl9535_relay_4ch.json");
  EXPECT_EQ(d["commands"]["INIT"]["steps"], J(R"([{"op":"write","data":[2,0]},{"op":"write","data":[6,0]}])"));
  EXPECT_EQ(d["commands"]["WRITE"]["steps"],
            J(R"([{"op":"read_modify_write","reg":2,"channel":"$CHANNEL","value":"$VALUE"},)"
              R"({"op":"write","data":[6,0]}])"));
  EXPECT_EQ(d["commands"]["READ"]["steps"], J(R"([{"op":"read_expander_channel","reg":2,"channel":"$CHANNEL"}])"));
  EXPECT_EQ(d["addressLabels"]["32"], "0x20 (Default)");
  EXPECT_EQ(d["voltage"], J("[3.3,5.0]"));
}

// The four Modbus relay boards share their channel commands; the service actions differ by
// channel count and, on the ShengYang board, by the address-write function.
struct ModbusCase {
  const char* id;
  int channels;
  // 6 is the Modbus function for writing a single register and 16 the one for writing several; the
  // row with 16 is the board that expects the longer form.
  int slaveIdFuncCode;
  // When false, the definition must not contain the set_baud_rate action at all.
  bool hasBaudRate;
};

void PrintTo(const ModbusCase& c, std::ostream* os) { *os << c.id; }

const ModbusCase kModbusCases[] = {
    {"modbus_2ch_relay", 2, 6, true},
    {"modbus_4ch_relay", 4, 6, true},
    {"modbus_8ch_relay", 8, 6, true},
    {"modbus_8ch_relay_sy", 8, 16, false},
};

class ModbusRelay : public ::testing::TestWithParam<ModbusCase> {};

// Expected objects are built from the row where boards differ, in channel count and function code,
// and written out literally where they are the same. The actions are looked up by id, so their
// order does not matter here; ExpanderFacts checks that.
TEST_P(ModbusRelay, CommandsAndActionsFollowTheBoard) {
  const ModbusCase& c = GetParam();
  Value d = Load(std::string(kExpanders) + "/" + c.id + ".json");
  EXPECT_EQ(d["hardware"], J(R"({"interface":"rs485","capabilities":["MODBUS_RTU"]})"));
  Value commissioning = J(R"({"baudRate":9600,"defaultSlaveId":1,"slaveIdRegister":0})");
  commissioning["slaveIdFuncCode"] = static_cast<double>(c.slaveIdFuncCode);
  // The function code was added after parsing, so the keys are sorted again before the comparison.
  json::SortKeys(commissioning);
  EXPECT_EQ(d["modbusCommissioning"], commissioning);

  Value& cmds = d["commands"];
  // 65280 is 0xFF00, the value Modbus defines for switching a coil on with function 5; 0 switches
  // it off. Channel 3 addresses coil 2.
  EXPECT_EQ(cmds["WRITE"]["params"],
            J(R"({"funcCode":5,"startAddr":"{{ $CHANNEL - 1 }}","value":"{{ $VALUE == 1 ? 65280 : 0 }}"})"));
  EXPECT_EQ(cmds["ON"]["params"], J(R"({"funcCode":5,"startAddr":"{{ $CHANNEL - 1 }}","value":65280})"));
  EXPECT_EQ(cmds["OFF"]["params"], J(R"({"funcCode":5,"startAddr":"{{ $CHANNEL - 1 }}","value":0})"));
  // Reads eight coils from address 0 whatever the number of relays. They fit one response byte,
  // from which bitIndex picks the channel's bit, 7 for channel 8.
  EXPECT_EQ(cmds["READ"]["params"], J(R"({"funcCode":1,"startAddr":0,"len":8})"));
  EXPECT_EQ(cmds["READ"]["responseProcessing"],
            J(R"({"type":"bytes","offset":0,"length":1,"bitIndex":"{{ $CHANNEL - 1 }}"})"));

  // Holds copies keyed by id. Using [] for an action the definition lacks creates a null value,
  // and the comparisons on it then fail.
  std::map<std::string, Value> actions;
  for (const auto& a : d["serviceActions"]) {
    actions[a.value("id", "")] = a;
    // The nested layout: inputs in a list, the packet in `command`.
    EXPECT_TRUE(At(a, "label").is_string());
    EXPECT_TRUE(At(a, "danger").is_boolean());
    EXPECT_EQ(At(At(a, "command"), "hwCmd"), "MODBUS_RTU");
  }

  Value& slave = actions["set_slave_id"];
  EXPECT_EQ(slave["syncConfigKey"], "slaveId");
  // "$new_slave_id" must match the key of the input checked below, as that is how the entered
  // number reaches the packet.
  Value slaveParams = J(R"({"reg":0,"value":"$new_slave_id"})");
  slaveParams["funcCode"] = static_cast<double>(c.slaveIdFuncCode);
  json::SortKeys(slaveParams);
  EXPECT_EQ(slave["command"]["params"], slaveParams);
  ASSERT_EQ(slave["params"].size(), 1u);
  EXPECT_EQ(slave["params"][0]["key"], "new_slave_id");
  EXPECT_EQ(slave["params"][0]["type"], "number");
  // 1 to 247 is the range of individual device addresses in Modbus; 0 is the broadcast address.
  EXPECT_EQ(slave["params"][0]["min"], Value(1.0));
  EXPECT_EQ(slave["params"][0]["max"], Value(247.0));
  EXPECT_EQ(slave["params"][0]["default"], Value(1.0));

  // Has to come before the lookup with [], which would insert the missing action and make the
  // count 1.
  EXPECT_EQ(actions.count("set_baud_rate") == 1, c.hasBaudRate);
  if (c.hasBaudRate) {
    Value& baud = actions["set_baud_rate"];
    EXPECT_EQ(baud["syncConfigKey"], "baudRate");
    EXPECT_EQ(baud["command"]["params"], J(R"({"funcCode":6,"reg":1,"value":"$baud_rate_code"})"));
    Value& input = baud["params"][0];
    EXPECT_EQ(input["key"], "baud_rate_code");
    EXPECT_EQ(input["type"], "select");
    // The options map a board-specific code to a baud rate. The rates are compared in the order
    // offered, and the set makes sure that no two options share a code.
    Value rates = Value::array();
    std::set<double> codes;
    double defaultBaud = 0;
    for (const auto& o : input["options"]) {
      rates.push_back(o["baud"]);
      EXPECT_TRUE(codes.insert(o["value"].get<double>()).second) << "duplicate code";
      // The default is a code, so it is translated through the options. If no option matches, the
      // rate stays 0 and the check against 9600 fails.
      if (o["value"] == input["default"]) defaultBaud = o["baud"].get<double>();
    }
    EXPECT_EQ(rates, J("[4800,9600,19200,38400,115200]"));
    EXPECT_EQ(defaultBaud, 9600.0);
  }

  // One bit per relay: 2 channels give 3, 4 give 15 and 8 give 255. Up to eight channels fit the
  // single value sent.
  const double mask = static_cast<double>((1 << c.channels) - 1);
  Value on = J(R"({"funcCode":15,"startAddr":0})");
  on["len"] = static_cast<double>(c.channels);
  on["values"] = Value::array({mask});
  json::SortKeys(on);
  EXPECT_EQ(actions["all_relays_on"]["command"]["params"], on);
  // The packet for switching off differs in the value alone; address and length must still cover
  // the same relays.
  Value off = on;
  off["values"] = Value::array({0.0});
  EXPECT_EQ(actions["all_relays_off"]["command"]["params"], off);
}

INSTANTIATE_TEST_SUITE_P(Builtin, ModbusRelay, ::testing::ValuesIn(kModbusCases),
                         [](const auto& info) { return std::string(info.param.id); });

TEST(ExpanderCatalog, AdcAndDacSequencesUseTheChipRegisters) {
  Value mcp = Load(std::string(kExpanders) + "/mcp3424.json");
  // The delay must outlast a conversion: at 16 bits this chip delivers 15 samples per second,
  // about 67 ms each. Three bytes are read, two of data and the configuration byte, and the
  // response processing uses the first two as a signed big-endian number.
  EXPECT_EQ(mcp["commands"]["READ"]["steps"], J(R"([{"op":"write","data":["{{ 128 | ($CHANNEL * 32) | 8 | $GAIN }}"]},)"
                                                R"({"op":"delay","ms":70},{"op":"read","len":3}])"));
  EXPECT_EQ(mcp["commands"]["READ"]["responseProcessing"],
            J(R"({"type":"bytes","offset":0,"length":2,"endian":"big","signed":true})"));

  Value dac = Load(std::string(kExpanders) + "/mcp4725.json");
  // The 12-bit value is split over two bytes, upper four bits first. The mask with 15 keeps the
  // top half of the first byte at zero, where the chip expects its command and power-down bits.
  EXPECT_EQ(dac["commands"]["WRITE"]["steps"],
            J(R"([{"op":"write","data":["{{ ($VALUE >> 8) & 15 }}","{{ $VALUE & 255 }}"]}])"));

  for (const char* id : {"ads1015", "ads1115"}) {
    Value ads = Load(std::string(kExpanders) + "/" + id + ".json");
    Value& steps = ads["commands"]["READ"]["steps"];
    // Asserted because steps up to index 3 are read below.
    ASSERT_EQ(steps.size(), 4u) << id;
    // Config register (1) first, conversion register (0) last.
    EXPECT_EQ(steps[0]["data"][0], Value(1.0));
    // The low configuration byte is fixed. The high byte between it and the register number
    // depends on channel and gain, and CatalogExpression covers it.
    EXPECT_EQ(steps[0]["data"][2], Value(131.0));
    EXPECT_EQ(steps[2]["data"], J("[0]"));
    EXPECT_EQ(steps[3], J(R"({"op":"read","len":2})"));
  }
}

// The expressions of the catalog, filled as request building fills them, give the bytes the chips'
// datasheets ask for.
struct ExpressionCase {
  const char* what;
  const char* id;
  const char* path;  // JSON pointer to the text inside the definition
  // Numbered as the module numbers its channels: from 0 for the I2C chips, from 1 for the Modbus
  // relays.
  int channel;
  int gain;
  double value;  // runtime value for "$VALUE"; ignored when the text has none
  int expected;
};

void PrintTo(const ExpressionCase& c, std::ostream* os) { *os << c.what; }

// The ADS gain option is not always the PGA code: options 0, 1 and 2 equal it, but option 4 needs
// code 3. AIN1 at option 4 is 0x80 | 0x50 | 3 << 1 | 1 = 0xD7, where a plain shift of 4 would give
// 0xD9. For the MCP3424, channel 3 with gain 3 is 0x80 | 0x60 | 0x08 | 0x03 = 0xEB.
const ExpressionCase kExpressionCases[] = {
    // ADS1x15 config high byte: OS | MUX(100 + channel) | PGA << 1 | single-shot.
    {"ads1115 AIN0 at ±6.144V", "ads1115", "/commands/READ/steps/0/data/1", 0, 0, 0, 0xC1},
    {"ads1115 AIN2 at ±4.096V", "ads1115", "/commands/READ/steps/0/data/1", 2, 1, 0, 0xE3},
    {"ads1115 AIN3 at ±2.048V", "ads1115", "/commands/READ/steps/0/data/1", 3, 2, 0, 0xF5},
    {"ads1115 AIN1 at ±1.024V", "ads1115", "/commands/READ/steps/0/data/1", 1, 4, 0, 0xD7},
    {"ads1015 AIN1 at ±1.024V", "ads1015", "/commands/READ/steps/0/data/1", 1, 4, 0, 0xD7},
    // MCP3424 configuration byte: RDY | channel << 5 | one-shot | 16-bit | gain.
    {"mcp3424 CH1 1x", "mcp3424", "/commands/READ/steps/0/data/0", 0, 0, 0, 0x88},
    {"mcp3424 CH4 8x", "mcp3424", "/commands/READ/steps/0/data/0", 3, 3, 0, 0xEB},
    // MCP4725 fast-mode write of 0x0ABC.
    {"mcp4725 high nibble", "mcp4725", "/commands/WRITE/steps/0/data/0", 0, 0, 0xABC, 0x0A},
    {"mcp4725 low byte", "mcp4725", "/commands/WRITE/steps/0/data/1", 0, 0, 0xABC, 0xBC},
    // Modbus relay boards: channel n is coil n-1.
    {"modbus coil of channel 3", "modbus_4ch_relay", "/commands/WRITE/params/startAddr", 3, 0, 0, 2},
    {"modbus coil on", "modbus_4ch_relay", "/commands/WRITE/params/value", 3, 0, 1, 65280},
    {"modbus coil off", "modbus_4ch_relay", "/commands/WRITE/params/value", 3, 0, 0, 0},
    {"modbus read bit of channel 8", "modbus_8ch_relay", "/commands/READ/responseProcessing/bitIndex", 8, 0, 0, 7},
};

class CatalogExpression : public ::testing::TestWithParam<ExpressionCase> {};

TEST_P(CatalogExpression, EvaluatesToTheChipValue) {
  const ExpressionCase& c = GetParam();
  Value d = Load(std::string(kExpanders) + "/" + c.id + ".json");
  // A path that leads nowhere gives null instead of throwing, and the assertion below then reports
  // the path.
  const Value text = d.value(Value::json_pointer(c.path), Value());
  ASSERT_TRUE(text.is_string()) << c.path;
  Value vars = json::Map({{"channel", static_cast<double>(c.channel)}, {"gain", static_cast<double>(c.gain)}});
  // First of two stages: channel and gain are known when a request is built, while "$VALUE" is
  // filled in later.
  Value filled = hardware::SubstituteVariables(text.get<std::string>(), vars);
  // A text without "$VALUE" may already be a number here, as with the coil of channel 3, which
  // becomes 2. Just what is still a string goes through the second stage.
  if (filled.is_string()) filled = board::SubstituteRuntimeVariable(filled.get<std::string>(), c.value);
  ASSERT_TRUE(filled.is_number()) << c.what << ": " << filled;
  EXPECT_EQ(filled.get<double>(), c.expected) << c.what;
}

// Has no name generator, so the tests are numbered. The descriptions contain spaces and the ±
// sign, which GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(Builtin, CatalogExpression, ::testing::ValuesIn(kExpressionCases));

// ------------------------------------------------------------------ actuator templates

struct ActuatorCase {
  // Not always the id plus ".json": generic_relay.json holds the id actuator_generic.
  const char* file;
  const char* id;
  const char* name;
  const char* interface;
  const char* commands;  // JSON object: command -> hwCmd
  // Compared in order with the keys of the template's roles object.
  const char* roles;     // JSON list of role names
};

void PrintTo(const ActuatorCase& c, std::ostream* os) { *os << c.id; }

const ActuatorCase kActuatorCases[] = {
    {"generic_relay.json", "actuator_generic", "Generic Relay / Actuator", "GPIO", R"({"TOGGLE":"DIGITAL_WRITE"})",
     R"(["none"])"},
    {"pump_generic.json", "pump_generic", "Generic Pump", "digital",
     R"({"SET":"DIGITAL_WRITE","ON":"DIGITAL_WRITE","OFF":"DIGITAL_WRITE","READ":"DIGITAL_READ",)"
     R"("RELAY_SET":"DIGITAL_WRITE","SET_SPEED":"PWM_WRITE"})",
     R"(["dosing","manual","speed"])"},
    {"valve_motorized_generic.json", "valve_motorized_generic", "Motorized Ball Valve (Generic)", "digital",
     R"({"OPEN":"DIGITAL_WRITE","CLOSE":"DIGITAL_WRITE","STOP":"DIGITAL_WRITE"})", R"(["dosing","positioning"])"},
};

TEST(ActuatorCatalog, FilesComeInTheListedOrder) {
  std::vector<std::string> expected;
  for (const auto& a : kActuatorCases) expected.push_back(a.file);
  EXPECT_EQ(JsonFiles(kActuators), expected);
}

class ActuatorFacts : public ::testing::TestWithParam<ActuatorCase> {};

// Besides comparing the row, checks links inside the template: the default role must exist, and
// each argument of a command must refer to something the template provides.
TEST_P(ActuatorFacts, MatchTheCatalogList) {
  const ActuatorCase& c = GetParam();
  Value t = Load(std::string(kActuators) + "/" + c.file);
  EXPECT_EQ(t.value("id", ""), c.id);
  EXPECT_EQ(t.value("name", ""), c.name);
  EXPECT_EQ(t.value("category", ""), "ACTUATOR");
  EXPECT_EQ(t["hardware"]["interface"], c.interface);
  EXPECT_EQ(t["_isCustom"], Value(false));
  EXPECT_EQ(t["schemaVersion"], Value(2.0));
  EXPECT_EQ(t["driverId"], "UNIVERSAL_DRIVER");

  Value hwCmds = Value::object();
  for (auto it = t["commands"].begin(); it != t["commands"].end(); ++it) hwCmds[it.key()] = it.value()["hwCmd"];
  json::SortKeys(hwCmds);
  EXPECT_EQ(hwCmds, J(c.commands));
  EXPECT_EQ(Keys(t["roles"]), StringList(J(c.roles)));
  // Asserted because the next line reads it as a string.
  ASSERT_TRUE(t["defaultRole"].is_string());
  EXPECT_TRUE(t["roles"].contains(t["defaultRole"].get<std::string>()));

  // Every argMapping token names a template pin or a parameter the command declares.
  const size_t pins = t["hardware"]["pins"].size();
  for (auto it = t["commands"].begin(); it != t["commands"].end(); ++it) {
    // Commands without an argMapping are allowed and contribute nothing.
    for (const auto& tok : it.value().value("argMapping", Value::array())) {
      const std::string s = tok;
      if (s == "$PIN") {
        EXPECT_GE(pins, 1u);
      } else if (s == "$PIN2") {
        // "$PIN2" stands for a second pin, so a template that uses it must declare two. The
        // valve's CLOSE command is such a case.
        EXPECT_GE(pins, 2u);
      } else {
        // Any other token is the name of a parameter, such as "state", and must be a key in the
        // params of the same command.
        EXPECT_TRUE(it.value()["params"].contains(s)) << c.id << " " << it.key() << " " << s;
      }
    }
  }
  // Actuator roles are calibrated through `strategies`, never `allowedStrategies`.
  for (auto it = t["roles"].begin(); it != t["roles"].end(); ++it) {
    EXPECT_TRUE(it.value()["strategies"].is_array()) << it.key();
    EXPECT_FALSE(it.value().contains("allowedStrategies")) << it.key();
    EXPECT_TRUE(it.value()["standardUnit"].is_string()) << it.key();
  }
}

INSTANTIATE_TEST_SUITE_P(Builtin, ActuatorFacts, ::testing::ValuesIn(kActuatorCases),
                         [](const auto& info) { return std::string(info.param.id); });

TEST(ActuatorCatalog, PumpCarriesItsFullDescription) {
  Value t = Load(std::string(kActuators) + "/pump_generic.json");
  EXPECT_EQ(t["defaultRole"], "manual");
  EXPECT_FALSE(t.contains("measurements"));
  EXPECT_EQ(t["hardware"], J(R"({"interface":"digital","pins":[{"name":"Control","type":"DIGITAL_OUT"}],)"
                             R"("capabilities":["DIGITAL_WRITE"],"voltage":[3.3,5.0,12.0]})"));
  Value& cmds = t["commands"];
  EXPECT_EQ(cmds["ON"]["params"], J(R"({"state":1})"));
  EXPECT_EQ(cmds["OFF"]["params"], J(R"({"state":0})"));
  // The four commands share one mapping and differ in where the state comes from: ON and OFF carry
  // a fixed 1 or 0, while SET and RELAY_SET declare it as a number.
  for (const char* name : {"ON", "OFF", "SET", "RELAY_SET"}) {
    EXPECT_EQ(cmds[name]["argMapping"], J(R"(["$PIN","state"])")) << name;
  }
  EXPECT_EQ(cmds["SET"]["params"], J(R"({"state":"number"})"));
  EXPECT_EQ(cmds["RELAY_SET"]["params"], J(R"({"state":"number"})"));
  EXPECT_EQ(cmds["READ"]["valuePath"], "state");
  EXPECT_EQ(cmds["READ"]["argMapping"], J(R"(["$PIN"])"));
  EXPECT_EQ(cmds["SET_SPEED"]["params"], J(R"({"value":"number"})"));
  EXPECT_EQ(cmds["SET_SPEED"]["argMapping"], J(R"(["$PIN","value"])"));

  Value& roles = t["roles"];
  EXPECT_EQ(roles["manual"]["strategies"], J("[]"));
  // The standard unit is seconds although the display unit is "boolean", so the two lists must not
  // be assumed to hold the same units.
  EXPECT_EQ(roles["manual"]["standardUnit"], "sec");
  EXPECT_EQ(roles["manual"]["displayUnits"], J(R"(["boolean"])"));
  EXPECT_EQ(roles["dosing"]["strategies"], J(R"(["volumetric_flow"])"));
  EXPECT_EQ(roles["dosing"]["standardUnit"], "ml");
  EXPECT_EQ(roles["dosing"]["displayUnits"], J(R"(["ml","L","gal"])"));
  EXPECT_EQ(roles["dosing"]["ui"],
            J(R"({"wizard":"volumetric_flow","wizardOptions":{"testDurationDefault":10,"targetUnit":"ml"}})"));
  EXPECT_EQ(roles["speed"]["strategies"], J(R"(["pwm_mapping"])"));
  EXPECT_EQ(roles["speed"]["standardUnit"], "%");
  EXPECT_EQ(roles["speed"]["displayUnits"], J(R"(["%"])"));

  EXPECT_EQ(t["resourceRoles"],
            J(R"(["ph_up","ph_down","nutrient_a","nutrient_b","water","mixer","irrigation","none"])"));
  // Asserted because both variants are read by index, relay first and pwm second.
  ASSERT_EQ(t["variants"].size(), 2u);
  EXPECT_EQ(t["variants"][0]["id"], "relay");
  Value& pwm = t["variants"][1];
  EXPECT_EQ(pwm["id"], "pwm");
  EXPECT_EQ(pwm["hardware"]["interface"], "pwm");
  EXPECT_EQ(pwm["hardware"]["pins"][0]["type"], "PWM_OUT");
  // The pwm variant calls the parameter "duty", whereas the base command calls it "value".
  EXPECT_EQ(pwm["commands"]["SET_SPEED"]["params"], J(R"({"duty":"number"})"));
  EXPECT_EQ(t["defaults"], J(R"({"initialState":{"state":0,"speed":0}})"));
  EXPECT_EQ(t["tags"], J(R"(["pump","dosing","irrigation"])"));
  EXPECT_EQ(t["ui"], J(R"({"icon":"droplet","tags":["Pump","Water"],"wizardGroup":"Water Systems"})"));
}

TEST(ActuatorCatalog, ValveDrivesOneRelayPerDirection) {
  Value t = Load(std::string(kActuators) + "/valve_motorized_generic.json");
  // The order of the pins carries meaning: "$PIN" is the first and "$PIN2" the second. Swapping
  // them would make OPEN drive the closing relay, although the checks on the tokens in
  // ActuatorFacts would still pass.
  EXPECT_EQ(t["hardware"]["pins"], J(R"([{"name":"Open Relay","type":"DIGITAL_OUT"},)"
                                     R"({"name":"Close Relay","type":"DIGITAL_OUT"}])"));
  EXPECT_EQ(t["commands"]["OPEN"]["argMapping"][0], "$PIN");
  EXPECT_EQ(t["commands"]["CLOSE"]["argMapping"][0], "$PIN2");
  EXPECT_EQ(t["roles"]["positioning"]["strategies"], J(R"(["duration_position"])"));
  EXPECT_EQ(t["roles"]["dosing"]["strategies"], J(R"(["volumetric_flow"])"));
}

}  // namespace
}  // namespace vm
