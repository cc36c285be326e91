/*
 * Checks how firmware sketches are made from marked board sources: which manifests are found,
 * which sections survive and what the settings turn into. One fixture serves built-in boards from
 * a folder on disk and custom ones from a second folder; another reads the boards compiled into
 * the program. A generation picks the board, turns the chosen transport, commands and features
 * into section keys, drops sections without an active key and fills the placeholders left. Tests
 * add boards after the service is built and expect the next call to see them.
 */
#include "inventory/firmware_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>

#include "core/embedded_fs.h"
#include "support/temp_files.h"

namespace vm::inventory {
namespace {
namespace fs = std::filesystem;

using testsupport::WriteFile;

// A board source that holds the awkward shapes: nested transports inside the Wi-Fi core,
// deep-sleep lines inside the OTA handler, a command pulling in a shared feature section, a
// setting standing quoted and bare on one line, and malformed markers.
constexpr const char* kFixtureSource = R"(// VornaMarks fixture board, line protocol over serial, UDP or MQTT
void setup() {
// @section:TRANSPORT:SERIAL:start
  // #define TRANSPORT_SERIAL
  Serial.begin(SERIAL_BAUD_VALUE);
// @section:TRANSPORT:SERIAL:end
  // @section:CORE:WIFI:start
  wifiBegin("WIFI_SSID_VALUE", "WIFI_PASS_VALUE");
    // @section:TRANSPORT:WIFI_UDP:start
    // #define TRANSPORT_WIFI_UDP
    udp.begin(UDP_PORT_VALUE);
    logPort(UDP_PORT_VALUE, "UDP_PORT_VALUE");
    // @section:TRANSPORT:WIFI_UDP:end
    // @section:TRANSPORT:WIFI_MQTT:start
    // #define TRANSPORT_WIFI_MQTT
    mqtt.setServer("MQTT_BROKER_VALUE", MQTT_PORT_VALUE);
    // @section:TRANSPORT:WIFI_MQTT:end
  // @section:CORE:WIFI:end
}
const char* kVersion = "FIRMWARE_VERSION_VALUE";
const char* kUndeclared = "UNDECLARED_VALUE";
// @section:FEATURE:OTA:start
void handleOta() {
  otaBegin();
  // @section:CORE:DEEP_SLEEP:start
  sleepAfterOta();
  // @section:CORE:DEEP_SLEEP:end
  otaEnd();
}
// @section:FEATURE:OTA:end
// @section:CORE:DEEP_SLEEP:start
void enterDeepSleep() {}
// @section:CORE:DEEP_SLEEP:end
// @section:FEATURE:CAPTIVE_PORTAL:start
void portal() {}
// @section:FEATURE:CAPTIVE_PORTAL:end
void dispatch() {
// @section:CMD:ANALOG:start
  if (cmd == "ANALOG") analog();
// @section:CMD:ANALOG:end
// @section:CMD:I2C_SCAN:start
  if (cmd == "I2C_SCAN") i2cScan();
// @section:CMD:I2C_SCAN:end
// @section:FEATURE:ONEWIRE_CORE:start
  oneWireBus();
// @section:FEATURE:ONEWIRE_CORE:end
// @section:CMD:ONEWIRE_READ_TEMP:start
  if (cmd == "ONEWIRE_READ_TEMP") readTemp();
// @section:CMD:ONEWIRE_READ_TEMP:end
// @section:CMD:SET_MODE:start
  if (cmd == "SET_MODE") setMode();
// @section:CMD:SET_MODE:end
// @section:CMD:OTA_UPDATE:start
  if (cmd == "OTA_UPDATE") otaUpdate();
// @section:CMD:OTA_UPDATE:end
// @section:CMD:PING:start
  if (cmd == "PING") pong();
// @section:CMD:PING:end
}
// @section:CMD:ANALOG:middle
// @section:BROKEN:start
  // @section:CMD:NEVER:start
  neverChosen();
  // @section:CMD:NEVER:end
void loop() { dispatch(); }
)";

// SET_MODE, OTA_UPDATE and NEVER have sections in the source but no entry here, so tests can tell
// listed commands from those reached another way. UNDECLARED_VALUE belongs to no setting and has
// to come through unchanged. CAPTIVE_PORTAL is the one feature with a define, and that define is
// put ahead of the sketch.
constexpr const char* kFixtureManifest = R"({
  "id": "fixture_board",
  "name": "Fixture Board",
  "profile": "B",
  "architecture": "esp32",
  "source_file": "fixture.ino",
  "firmware_version": "1.2.0",
  "specs": {"flash_kb": 4096, "sram_kb": 320, "adc_bits": 12, "adc_max": null},
  "transport": {"options": [
    {"id": "serial", "name": "Serial", "default": true, "define": "TRANSPORT_SERIAL"},
    {"id": "wifi_udp", "name": "UDP", "define": "TRANSPORT_WIFI_UDP"},
    {"id": "wifi_mqtt", "name": "MQTT", "define": "TRANSPORT_WIFI_MQTT"}
  ]},
  "commands": [
    {"id": "PING", "locked": true, "category": "system"},
    {"id": "ANALOG", "category": "sensors"},
    {"id": "ONEWIRE_READ_TEMP", "dependencies": ["FEATURE:ONEWIRE_CORE"]},
    {"id": "I2C_SCAN"}
  ],
  "features": [
    {"id": "OTA", "requires_transport": ["wifi_udp"]},
    {"id": "DEEP_SLEEP"},
    {"id": "CAPTIVE_PORTAL", "define": "FEATURE_CAPTIVE_PORTAL"}
  ],
  "settings": {
    "baud_rate": {"type": "number", "label": "Baud", "default": 115200, "placeholder": "SERIAL_BAUD_VALUE"},
    "wifi_ssid": {"type": "string", "label": "SSID", "placeholder": "WIFI_SSID_VALUE"},
    "wifi_pass": {"type": "password", "label": "Password", "placeholder": "WIFI_PASS_VALUE"},
    "udp_port": {"type": "number", "label": "UDP port", "placeholder": "UDP_PORT_VALUE"},
    "mqtt_broker": {"type": "string", "label": "Broker", "placeholder": "MQTT_BROKER_VALUE"},
    "mqtt_port": {"type": "number", "label": "MQTT port", "placeholder": "MQTT_PORT_VALUE"},
    "firmware_version": {"type": "string", "label": "Version", "placeholder": "FIRMWARE_VERSION_VALUE"}
  }
})";

// getline drops the line feeds and gives no extra entry for a final one, so "a\n" and "a" both
// yield one line. A carriage return stays in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The whole line has to match, indentation included, so a line that merely contains the text does
// not count.
bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines)
    if (l == want) return true;
  return false;
}

bool Mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads back the content of a C string literal, answering nullopt when it holds a bare quote or
// an escape the compiler would read differently.
std::optional<std::string> DecodeCString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A quote reached here has no backslash before it, as the escape branch below consumes its own
    // quote; it would end the literal early.
    if (c == '"') return std::nullopt;
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // fall below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '?' && i + 1 < s.size() && s[i + 1] == '?') return std::nullopt;  // a trigraph could form
    if (c != '\\') {
      out += c;
      continue;
    }
    // Steps onto the character after the backslash. With none left, the backslash would escape the
    // closing quote of the literal.
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '?':
        out += '?';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default: {
        // An octal escape must have all three digits. With fewer, a digit that follows in the
        // value could be read as part of the escape: byte 1 before a 7 has to be written \0017 and
        // not \17.
        if (i + 2 >= s.size()) return std::nullopt;
        int v = 0;
        for (int k = 0; k < 3; ++k) {
          const char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          // Each digit is worth eight times the next, so 177 gives 1, then 15, then 127.
          v = v * 8 + (d - '0');
        }
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

// Gives each test its own folder tree with usable, broken and overridden boards in two roots. The
// service is built from *tree_, which is declared before it and so destroyed after it.
class FirmwareServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("firmware");
    // Built-in boards, read through a file tree as the compiled-in ones are.
    WriteFile(dir_ / "tree/config/firmware/sys_board/manifest.json",
              R"({"id":"sys_board","name":"System","source_file":"sys.ino"})");
    WriteFile(dir_ / "tree/config/firmware/sys_board/sys.ino", "// built-in sys_board\nvoid loop() {}\n");
    // The same id stands in both roots with different sources, so the sketch's text tells which
    // board was used.
    WriteFile(dir_ / "tree/config/firmware/shadowed/manifest.json",
              R"({"id":"shadowed","name":"Built-in","source_file":"s.ino"})");
    WriteFile(dir_ / "tree/config/firmware/shadowed/s.ino", "// built-in shadowed\n");
    // Sorts ahead of the other built-in boards, so a listing that gave up at the first bad
    // manifest would come back short.
    WriteFile(dir_ / "tree/config/firmware/a_broken/manifest.json", "{ not json");
    // Parses and is listed, but its source does not exist, so the failure shows only when a sketch
    // is generated.
    WriteFile(dir_ / "tree/config/firmware/no_source/manifest.json",
              R"({"id":"no_source","source_file":"missing.ino"})");
    WriteFile(dir_ / "tree/config/firmware/readme.txt", "not a board");
    tree_ = std::make_unique<DiskFS>((dir_ / "tree").string());

    // Two levels below data, so that a climbing id such as ../x lands in data/custom_templates,
    // still inside the temporary folder.
    custom_ = dir_ / "data/custom_templates/firmware";
    WriteFile(custom_ / "fixture_board/manifest.json", kFixtureManifest);
    WriteFile(custom_ / "fixture_board/fixture.ino", kFixtureSource);
    // A custom board with a built-in id replaces it; one whose manifest does not parse does not.
    WriteFile(custom_ / "sys_board/manifest.json",
              R"({"id":"sys_board","name":"Custom","source_file":"c.ino","is_system":true})");
    WriteFile(custom_ / "sys_board/c.ino", "// custom sys_board\n");
    // The source beside it is readable, so only the broken manifest can send a request on to the
    // built-in board.
    WriteFile(custom_ / "shadowed/manifest.json", "[1,");
    WriteFile(custom_ / "shadowed/s.ino", "// custom shadowed\n");
    service_ = std::make_unique<FirmwareService>(*tree_, "config/firmware", custom_);
  }
  void TearDown() override {
    // Without the error_code, a failed removal would throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A custom board whose manifest names `sourceFile`.
  void AddCustomBoard(const std::string& id, const std::string& sourceFile, const std::string& source = "x\n") {
    // The id is pasted in as it is and must need no escaping; the source name goes through
    // json::Dump, which turns ..\x into "..\\x".
    WriteFile(custom_ / id / "manifest.json",
              R"({"id":")" + id + R"(","source_file":)" + json::Dump(json::Value(sourceFile)) + "}");
    // A name with a slash would be written outside the board folder or below it, so such boards
    // get a manifest only, as do those with an empty source.
    if (!source.empty() && sourceFile.find('/') == std::string::npos) WriteFile(custom_ / id / sourceFile, source);
  }

  // Taking the request by value lets tests pass a braced list, in the order board, transport,
  // commands, features, settings.
  Result<FirmwareGenerateResponse> Gen(FirmwareGenerateRequest req) const { return service_->Generate(req); }

  fs::path dir_;
  fs::path custom_;
  std::unique_ptr<DiskFS> tree_;
  std::unique_ptr<FirmwareService> service_;
};

TEST_F(FirmwareServiceTest, CreatesTheCustomRootWithItsParents) {
  const fs::path root = dir_ / "fresh/a/b";
  FirmwareService fresh(*tree_, "config/firmware", root);
  ASSERT_TRUE(fs::is_directory(root));
  // The umask may take away more bits, so the test asks only that others cannot write and that the
  // owner keeps full access, which listing and adding boards needs.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::owner_all, fs::perms::owner_all);
  // The system boards are listed although the new custom root is empty.
  EXPECT_EQ(fresh.ListManifests().size(), 3u);
}

TEST_F(FirmwareServiceTest, ListsSystemBoardsFirstThenCustomOnesEachInNameOrder) {
  const auto list = service_->ListManifests();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& m : list) got.emplace_back(m.id, m.is_system);
  // "a_broken" and the custom "shadowed" do not parse and are left out; the custom sys_board is
  // listed beside the built-in one, its stored is_system overwritten.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"no_source", true},
                                                            {"shadowed", true},
                                                            {"sys_board", true},
                                                            {"fixture_board", false},
                                                            {"sys_board", false}}));
}

TEST_F(FirmwareServiceTest, ListsNothingFromAMissingCustomRoot) {
  // The service was built while the folder was there, so this is a root lost later; the listing
  // goes on with the three built-in boards that parse.
  fs::remove_all(custom_);
  EXPECT_EQ(service_->ListManifests().size(), 3u);
}

TEST_F(FirmwareServiceTest, ListsAManifestAsItsFieldsRead) {
  const auto list = service_->ListManifests();
  const auto it = std::find_if(list.begin(), list.end(), [](const auto& m) { return m.id == "fixture_board"; });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->specs.flash_kb, 4096);
  EXPECT_EQ(it->specs.adc_bits, 12);
  EXPECT_EQ(it->specs.adc_max, 0);  // null, left as it is
  EXPECT_EQ(it->commands.size(), 4u);
  const json::Value j = ToJson(*it);
  EXPECT_EQ(j["is_system"], false);
  EXPECT_EQ(j["settings"]["baud_rate"]["default"], 115200);
  EXPECT_FALSE(j["settings"]["baud_rate"].contains("description"));  // empty, left out
  // A missing default is written as null, unlike the empty description, whose key is dropped.
  EXPECT_TRUE(j["settings"]["wifi_ssid"]["default"].is_null());
  EXPECT_EQ(j["transport"]["options"][0]["default"], true);
  // ANALOG declares no dependencies, yet the key is written with an empty array, so a reader can
  // loop over it without a null check.
  EXPECT_EQ(j["commands"][1]["dependencies"], json::Value::array());
  EXPECT_EQ(j["commands"][2]["dependencies"], json::Value::array({"FEATURE:ONEWIRE_CORE"}));
}

// The message names the type and field being read. For a list or map the field is the container: a
// bad entry in commands reports FirmwareCommand, the type of one entry, while a commands value
// that is no list reports []FirmwareCommand. Numbers are quoted with their value, the other kinds
// by name alone. A list as the whole document has no field to name.
TEST(FirmwareManifestParse, AMemberOfTheWrongKindFailsTheManifest) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"source_file": 5})",
       "json: cannot unmarshal number 5 into field FirmwareManifest.source_file of type string"},
      {R"({"specs": {"flash_kb": 4096.9}})",
       "json: cannot unmarshal number 4096.9 into field HardwareSpecs.flash_kb of type int64"},
      {R"({"specs": {"adc_bits": "12"}})",
       "json: cannot unmarshal string into field HardwareSpecs.adc_bits of type int64"},
      {R"({"specs": [1]})", "json: cannot unmarshal array into field FirmwareManifest.specs of type HardwareSpecs"},
      {R"({"commands": [{"id": "PING"}, "not a command"]})",
       "json: cannot unmarshal string into field FirmwareManifest.commands of type FirmwareCommand"},
      {R"({"commands": {"id": "PING"}})",
       "json: cannot unmarshal object into field FirmwareManifest.commands of type []FirmwareCommand"},
      {R"({"commands": [{"locked": "yes"}]})",
       "json: cannot unmarshal string into field FirmwareCommand.locked of type bool"},
      {R"({"features": [{"dependencies": ["A", 1]}]})",
       "json: cannot unmarshal number 1 into field FirmwareFeature.dependencies of type string"},
      {R"({"transport": {"options": [{"requires_settings": "baud_rate"}]}})",
       "json: cannot unmarshal string into field TransportOption.requires_settings of type []string"},
      {R"({"settings": {"baud_rate": 115200}})",
       "json: cannot unmarshal number 115200 into field FirmwareManifest.settings of type FWSetting"},
      {R"({"settings": {"baud_rate": {"placeholder": true}}})",
       "json: cannot unmarshal bool into field FWSetting.placeholder of type string"},
      {R"({"libraries": []})",
       "json: cannot unmarshal array into field FirmwareManifest.libraries of type map[string]FWLibrary"},
      {R"({"core_infrastructure": {"transport_locked_code": [{"condition": 1}]}})",
       "json: cannot unmarshal number 1 into field TransportLockedCode.condition of type string"},
      {R"({"is_system": 1})", "json: cannot unmarshal number 1 into field FirmwareManifest.is_system of type bool"},
      // The first mismatch in field order is the one reported.
      {R"({"name": 1, "id": 2})", "json: cannot unmarshal number 2 into field FirmwareManifest.id of type string"},
      {"[]", "json: cannot unmarshal array into FirmwareManifest"},
  };
  for (const auto& c : cases) {
    auto m = ParseFirmwareManifest(c.text);
    // Stops at the first text that parses, since the next check reads an error that would not be
    // there.
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().Message(), c.error) << c.text;
  }
}

TEST(FirmwareManifestParse, NullMembersAndEntriesReadAsEmpty) {
  auto m = ParseFirmwareManifest(R"({"id": null, "Source_File": "b.ino", "specs": null, "commands": [null, {"id": "A"}],
    "features": [{"dependencies": null}], "settings": {"s": null, "t": {"default": 1.5}}, "libraries": {"l": null}})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->id, "");
  EXPECT_EQ(m->source_file, "b.ino");  // keys match ignoring letter case
  // The null entry keeps its place as an empty command, so A sits at index 1 and not 0.
  ASSERT_EQ(m->commands.size(), 2u);
  EXPECT_EQ(m->commands[0].id, "");
  EXPECT_EQ(m->commands[1].id, "A");
  ASSERT_EQ(m->features.size(), 1u);
  EXPECT_TRUE(m->features[0].dependencies.empty());
  // The null setting s is counted beside t: its key is kept with an empty value.
  EXPECT_EQ(m->settings.size(), 2u);
  EXPECT_EQ(m->settings["t"].defaultValue, 1.5);  // a default may be any value
  EXPECT_EQ(m->libraries.count("l"), 1u);
}

TEST_F(FirmwareServiceTest, ACustomBoardWithAMemberOfTheWrongKindIsNotUsed) {
  // Both a custom board of its own and one replacing a built-in board.
  WriteFile(custom_ / "wrong_kind/manifest.json", R"({"id":"wrong_kind","source_file":5})");
  // A file named 5 exists, so reading the number as the text "5" would yield a working board and
  // show up below.
  WriteFile(custom_ / "wrong_kind/5", "// custom wrong_kind\n");
  WriteFile(custom_ / "sys_board/manifest.json", R"({"id":"sys_board","name":"Custom","source_file":5})");
  WriteFile(custom_ / "sys_board/5", "// custom sys_board\n");

  std::vector<std::pair<std::string, bool>> got;
  for (const auto& m : service_->ListManifests()) got.emplace_back(m.id, m.is_system);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"no_source", true}, {"shadowed", true}, {"sys_board", true}, {"fixture_board", false}}));

  // The replacement is unusable, so the built-in source is what comes back, without its final line
  // break.
  auto r = Gen({"sys_board", "serial", {}, {}, {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->sourceCode, "// built-in sys_board\nvoid loop() {}");
  // No built-in board has this id, so there is nothing to turn to, and the wrong kind is reported
  // like a missing board.
  auto own = Gen({"wrong_kind", "serial", {}, {}, {}});
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().Message(), "board not found or manifest missing: wrong_kind");
}

// One generation of the fixture board and what its sketch must and must not hold.
struct SketchCase {
  // Becomes the last part of the test's name, so it must be unique and may hold only letters and
  // digits.
  std::string name;
  std::string transport;
  std::vector<std::string> commands;
  std::vector<std::string> features;
  std::map<std::string, std::string> config;
  std::vector<std::string> present;  // whole lines
  std::vector<std::string> absent;   // fragments found on no line
  std::string firstLine;
};

// Inherits the folder setup, so every case generates from a freshly written fixture board.
class FirmwareSketchTest : public FirmwareServiceTest, public ::testing::WithParamInterface<SketchCase> {};

TEST_P(FirmwareSketchTest, KeepsTheChosenSectionsAndFillsTheSettings) {
  const SketchCase& c = GetParam();
  auto r = Gen({"fixture_board", c.transport, c.commands, c.features, c.config});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->filename, "firmware_fixture_board.ino");
  const std::string& code = r->sourceCode;
  const auto lines = Lines(code);
  // Holds for the malformed markers of the fixture as well, CMD:ANALOG:middle and BROKEN:start,
  // which are dropped though they open and close nothing.
  EXPECT_FALSE(Mentions(code, "@section")) << "a marker line was copied";
  // The fixture source ends in a line feed, but the sketch does not.
  EXPECT_NE(code.back(), '\n');
  for (const auto& want : c.present) EXPECT_TRUE(HasLine(lines, want)) << "missing line: " << want << "\n" << code;
  for (const auto& bad : c.absent) EXPECT_FALSE(Mentions(code, bad)) << "unexpected: " << bad << "\n" << code;
  if (!c.firstLine.empty()) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.firstLine);
  }
}

// A kept define loses its comment signs but not its indentation. The keys are not all chosen
// directly: wifi_mqtt also switches on WIFI_UDP, either Wi-Fi transport brings in CORE:WIFI, OTA
// brings CMD:OTA_UPDATE and DEEP_SLEEP brings CMD:SET_MODE. A nested section needs its own key and
// that of the section round it, so sleepAfterOta needs both OTA and DEEP_SLEEP. Settings are found
// by their manifest key and not by placeholder, so udp_port is filled while SERIAL_BAUD_VALUE used
// as a key does nothing.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FirmwareSketchTest,
    ::testing::Values(
        SketchCase{"SerialKeepsOnlyTheSerialTransport",
                   "serial",
                   {"ANALOG"},
                   {},
                   {{"baud_rate", "115200"}},
                   {"  #define TRANSPORT_SERIAL", "  Serial.begin(115200);", "  if (cmd == \"ANALOG\") analog();",
                    "  if (cmd == \"PING\") pong();", "void loop() { dispatch(); }"},
                   {"wifiBegin", "TRANSPORT_WIFI", "i2cScan", "oneWireBus", "neverChosen", "handleOta",
                    "enterDeepSleep", "portal()"},
                   "// VornaMarks fixture board, line protocol over serial, UDP or MQTT"},
        SketchCase{"DeepSleepLinesInsideTheOtaHandlerGoWithoutOta",
                   "wifi_udp",
                   {},
                   {"DEEP_SLEEP"},
                   {},
                   {"void enterDeepSleep() {}", "  if (cmd == \"SET_MODE\") setMode();"},
                   {"handleOta", "otaBegin", "sleepAfterOta", "otaEnd", "otaUpdate"},
                   ""},
        SketchCase{"OtaWithDeepSleepKeepsTheNestedLines",
                   "wifi_udp",
                   {},
                   {"OTA", "DEEP_SLEEP"},
                   {},
                   {"  sleepAfterOta();", "  otaEnd();", "  if (cmd == \"OTA_UPDATE\") otaUpdate();"},
                   {},
                   ""},
        SketchCase{"OtaAloneDropsTheDeepSleepLinesInIt",
                   "wifi_udp",
                   {},
                   {"OTA"},
                   {},
                   {"  otaBegin();", "  otaEnd();"},
                   {"sleepAfterOta", "enterDeepSleep", "setMode"},
                   ""},
        SketchCase{"MqttSwitchesOnBothWifiTransports",
                   "wifi_mqtt",
                   {},
                   {},
                   {{"mqtt_broker", "10.0.0.2"}, {"mqtt_port", "1883"}, {"udp_port", "4210"}},
                   {"    #define TRANSPORT_WIFI_UDP", "    #define TRANSPORT_WIFI_MQTT",
                    "    mqtt.setServer(\"10.0.0.2\", 1883);", "    udp.begin(4210);"},
                   {"TRANSPORT_SERIAL", "// #define"},
                   ""},
        SketchCase{"UdpLeavesMqttOut",
                   "wifi_udp",
                   {},
                   {},
                   {},
                   {"    #define TRANSPORT_WIFI_UDP"},
                   {"TRANSPORT_WIFI_MQTT", "mqtt.setServer", "TRANSPORT_SERIAL"},
                   ""},
        SketchCase{"AnUnofferedTransportKeepsNoTransportSection",
                   "lora",
                   {},
                   {},
                   {},
                   {"void setup() {", "void loop() { dispatch(); }"},
                   {"TRANSPORT_", "wifiBegin"},
                   ""},
        SketchCase{"TheFeatureDefineIsTheFirstLine",
                   "wifi_udp",
                   {},
                   {"CAPTIVE_PORTAL"},
                   {},
                   {"void portal() {}"},
                   {},
                   "#define FEATURE_CAPTIVE_PORTAL"},
        SketchCase{"QuotedAndBarePlaceholdersTakeTheirOwnForm",
                   "wifi_udp",
                   {},
                   {},
                   {{"udp_port", "4210"}, {"wifi_ssid", "greenhouse"}, {"wifi_pass", "pa55"}},
                   {"    udp.begin(4210);", "  wifiBegin(\"greenhouse\", \"pa55\");",
                    // where the placeholder stands quoted, its bare occurrence stays
                    "    logPort(UDP_PORT_VALUE, \"4210\");"},
                   {},
                   ""},
        SketchCase{"AnUndeclaredKeyChangesNothing",
                   "serial",
                   {},
                   {},
                   {{"undeclared", "boom"}, {"UNDECLARED_VALUE", "boom"}, {"SERIAL_BAUD_VALUE", "1"}},
                   {"const char* kUndeclared = \"UNDECLARED_VALUE\";", "  Serial.begin(SERIAL_BAUD_VALUE);"},
                   {"boom"},
                   ""},
        SketchCase{"ACommandPullsInItsDependencyOneLevelDeep",
                   "serial",
                   {"ONEWIRE_READ_TEMP"},
                   {},
                   {},
                   {"  oneWireBus();", "  if (cmd == \"ONEWIRE_READ_TEMP\") readTemp();"},
                   {"analog()", "i2cScan"},
                   ""},
        SketchCase{
            "AnUnlistedCommandStillActivatesItsSection", "serial", {"NEVER"}, {}, {}, {"  neverChosen();"}, {}, ""}),
    [](const ::testing::TestParamInfo<SketchCase>& info) { return info.param.name; });

TEST_F(FirmwareServiceTest, ACustomBoardReplacesTheBuiltInOneUnlessItsManifestFailsToParse) {
  // The transport is one this board does not declare; that is no error and merely leaves no
  // transport section active.
  auto r = Gen({"sys_board", "serial", {}, {}, {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->sourceCode, "// custom sys_board");
  EXPECT_EQ(r->filename, "firmware_sys_board.ino");

  // The custom manifest is cut short, so the built-in manifest and source are used together; the
  // custom s.ino has the same name and must not be picked up.
  auto shadowed = Gen({"shadowed", "serial", {}, {}, {}});
  ASSERT_TRUE(shadowed.ok()) << shadowed.error().Message();
  EXPECT_EQ(shadowed->sourceCode, "// built-in shadowed");
}

TEST_F(FirmwareServiceTest, ABoardIdThatIsNoFolderNameFindsNoBoard) {
  // A custom board outside the custom root that a climbing id would reach.
  WriteFile(dir_ / "data/custom_templates/x/manifest.json", R"({"id":"x","source_file":"x.ino"})");
  WriteFile(dir_ / "data/custom_templates/x/x.ino", "outside\n");
  // The ids cover climbing, an absolute path, both kinds of slash, the root itself and a path that
  // resolves back to the root. Each comes back unchanged in the message.
  for (const std::string id : {"../x", "..", ".", "", "a/b", "a\\b", "/etc", "fixture_board/.."}) {
    auto r = Gen({id, "serial", {}, {}, {}});
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().Message(), "board not found or manifest missing: " + id);
  }
  // An absent folder and a manifest that does not parse give the same text as a refused id, so the
  // answer does not tell them apart.
  auto r = Gen({"nope", "serial", {}, {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "board not found or manifest missing: nope");
  r = Gen({"a_broken", "serial", {}, {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "board not found or manifest missing: a_broken");
}

TEST_F(FirmwareServiceTest, AMissingSystemSourceNamesItsPath) {
  auto r = Gen({"no_source", "serial", {}, {}, {}});
  ASSERT_FALSE(r.ok());
  // The paths are those inside the tree, not on disk, so the temporary folder does not appear in
  // the message.
  EXPECT_EQ(r.error().Message(),
            "system source file not found at config/firmware/no_source/missing.ino: open "
            "config/firmware/no_source/missing.ino: file does not exist");
}

TEST_F(FirmwareServiceTest, ACustomSourceMustBeAFileInItsBoardFolder) {
  WriteFile(dir_ / "secret.txt", "do not serve\n");
  WriteFile(custom_ / "other/x.ino", "other board\n");
  fs::create_directories(custom_ / "dir_board/sub");
  // The file exists below its board folder and is still refused: the source must lie directly in
  // the folder.
  WriteFile(custom_ / "dir_board/sub/x.ino", "nested\n");
  const std::string absolute = (dir_ / "secret.txt").string();
  struct Case {
    std::string board;
    std::string sourceFile;
    std::string source;  // written under that name in the board folder when not empty
  };
  // climb, abs, dir_board and backslash each point at a file that exists, so the refusal comes
  // from the name. For "..\x" the file is written under that very name, since a backslash is an
  // ordinary character on POSIX systems. dots, dot and folder name directories, and gone.ino names
  // nothing.
  const std::vector<Case> cases = {
      {"climb", "../other/x.ino", ""},
      {"abs", absolute, ""},
      {"dir_board", "sub/x.ino", ""},
      {"dots", "..", ""},
      {"dot", ".", ""},
      {"empty", "", ""},
      {"backslash", "..\\x", "x\n"},
      {"missing", "gone.ino", ""},
      {"folder", "sub", ""},
  };
  for (const auto& c : cases) {
    AddCustomBoard(c.board, c.sourceFile, c.source);
    if (c.board == "folder") fs::create_directories(custom_ / c.board / "sub");
    auto r = Gen({c.board, "serial", {}, {}, {}});
    ASSERT_FALSE(r.ok()) << c.board;
    EXPECT_TRUE(r.error().HasPrefix("custom source file not found: ")) << c.board << ": " << r.error().Message();
  }
  // A link in the board folder that leads out of it is refused too.
  AddCustomBoard("linked", "l.ino", "");
  // The link's own path is inside the folder, so checking the name alone would let this through;
  // its target has to be resolved.
  fs::create_symlink(dir_ / "secret.txt", custom_ / "linked/l.ino");
  auto r = Gen({"linked", "serial", {}, {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().HasPrefix("custom source file not found: ")) << r.error().Message();
  // One that stays inside it is followed.
  WriteFile(custom_ / "inside/real.ino", "real\n");
  AddCustomBoard("inside", "l.ino", "");
  fs::remove(custom_ / "inside/l.ino");
  // A relative target is resolved from the link's own folder, which makes this
  // custom_/inside/real.ino.
  fs::create_symlink("real.ino", custom_ / "inside/l.ino");
  r = Gen({"inside", "serial", {}, {}, {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->sourceCode, "real");
}

TEST_F(FirmwareServiceTest, LinesEndAtLineFeedsWithACarriageReturnDropped) {
  // CMD:X is not chosen, so its three lines go, and a, an empty line and b remain. The markers are
  // recognised despite their carriage returns, and the last line loses its own although no line
  // feed follows it.
  AddCustomBoard("crlf", "s.ino", "a\r\n\r\n// @section:CMD:X:start\r\nx\r\n// @section:CMD:X:end\r\nb\r");
  auto r = Gen({"crlf", "serial", {}, {}, {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->sourceCode, "a\n\nb");
}

TEST_F(FirmwareServiceTest, ALineOf65536BytesFailsTheGeneration) {
  // 65535 letters and the carriage return make 65536 bytes: the limit is tested before the return
  // is dropped.
  AddCustomBoard("longest", "s.ino", "a\n" + std::string(65535, 'x') + "\r\nb\n");
  auto withCr = Gen({"longest", "serial", {}, {}, {}});
  ASSERT_FALSE(withCr.ok());  // with its carriage return the line holds 65536 bytes
  // The same letters without the return make the longest line that passes.
  AddCustomBoard("long_ok", "s.ino", "a\n" + std::string(65535, 'x') + "\nb");
  auto fits = Gen({"long_ok", "serial", {}, {}, {}});
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  // 2 for "a" and its line feed, 65535 letters, then 2 for the line feed and "b".
  EXPECT_EQ(fits->sourceCode.size(), 2 + 65535 + 2u);
  // The limit holds for a last line with and without a line feed, and the line feed itself is not
  // counted.
  for (const std::string tail : {"\n", ""}) {
    AddCustomBoard("too_long", "s.ino", "a\n" + std::string(65536, 'x') + tail);
    auto r = Gen({"too_long", "serial", {}, {}, {}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().HasPrefix("error reading source: ")) << r.error().Message();
  }
}

TEST_F(FirmwareServiceTest, SkippingEndsAtTheEndMarkerOfTheSectionThatBeganIt) {
  // CMD:OFF has no active key, so skipping starts at the first line. CMD:PING is active even
  // without a manifest entry, yet neither its start nor its end inside changes anything, and the
  // bogus marker is passed over too. Only the end of CMD:OFF stops the skipping; the stray PING
  // end after it is dropped as a marker, and "kept" is the one line left.
  AddCustomBoard("nest", "s.ino",
                 "// @section:CMD:OFF:start\n"
                 "  // @section:CMD:PING:start\n"
                 "  inner\n"
                 "  // @section:CMD:PING:end\n"
                 "  // @section:CMD:PING:bogus\n"
                 "still skipped\n"
                 "// @section:CMD:OFF:end\n"
                 "// @section:CMD:PING:end\n"
                 "kept\n");
  auto r = Gen({"nest", "serial", {}, {}, {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->sourceCode, "kept");
}

TEST_F(FirmwareServiceTest, AQuotedValueCannotLeaveItsStringLiteral) {
  // The split literal puts a 7 right after byte 1, where a short octal escape would swallow it; in
  // one piece the compiler would read \x017. The ?\? forms spell trigraph starts without forming
  // one in this file. Other values try to close the string, end on a lone backslash or break the
  // line.
  const std::vector<std::string> values = {"plain",
                                           "a\"b",
                                           "back\\slash",
                                           "\\\"",
                                           "end\\",
                                           "line\nfeed",
                                           "tab\there",
                                           "\x01\x1f\x7f",
                                           "\x01"
                                           "7",
                                           "?\?=",
                                           "?\?\?/",
                                           "ü UTF-8 ✓",
                                           "\"); evil(\"",
                                           "*/ /* // x",
                                           ""};
  for (const auto& v : values) {
    // The value goes into two places: the version line, where it stands alone, and the Wi-Fi line,
    // where a second literal follows. wifi_udp is needed because the Wi-Fi line is dropped under
    // serial.
    auto r =
        Gen({"fixture_board", "wifi_udp", {}, {}, {{"wifi_ssid", v}, {"wifi_pass", "p"}, {"firmware_version", v}}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const auto lines = Lines(r->sourceCode);
    bool seen = false;
    for (const auto& l : lines) {
      const std::string head = "const char* kVersion = \"";
      if (l.rfind(head, 0) != 0) continue;
      seen = true;
      // Leaves room for the closing quote and semicolon; otherwise the length computed below would
      // wrap round to a huge number.
      ASSERT_GE(l.size(), head.size() + 2);
      ASSERT_EQ(l.substr(l.size() - 2), "\";") << l;
      // Decoding the text between the quotes must give back the value itself; a plain text
      // comparison would tie the test to one way of escaping.
      const auto decoded = DecodeCString(std::string_view(l).substr(head.size(), l.size() - head.size() - 2));
      ASSERT_TRUE(decoded.has_value()) << l;
      EXPECT_EQ(*decoded, v);
    }
    // Without this, the checks above would pass unrun if the version line were missing.
    EXPECT_TRUE(seen) << r->sourceCode;
    // The two literals of the Wi-Fi line stay two literals.
    const std::string wifiHead = "  wifiBegin(\"";
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(wifiHead, 0) == 0; });
    ASSERT_NE(it, lines.end());
    const std::string wifiTail = "\", \"p\");";
    ASSERT_EQ(it->substr(it->size() - wifiTail.size()), wifiTail) << *it;
    const auto ssid =
        DecodeCString(std::string_view(*it).substr(wifiHead.size(), it->size() - wifiHead.size() - wifiTail.size()));
    // A value such as "); evil(" left as it is would put a bare quote here and decode to nullopt.
    ASSERT_TRUE(ssid.has_value()) << *it;
    EXPECT_EQ(*ssid, v);
  }
}

TEST_F(FirmwareServiceTest, ABarePlaceholderAcceptsOnlyANumber) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Accepted are an optional sign, digits, and at most one point with digits on both sides. The
  // refused ones include forms C++ would accept, such as 1e3, 0x10, 1. and .5, digits from another
  // script, and a blank or line feed around the number.
  const std::vector<Case> cases = {
      {"9600", true},   {"-1", true},   {"+42", true},  {"0.5", true},   {"-12.25", true},     {"", false},
      {"1.", false},    {".5", false},  {"1e3", false}, {"0x10", false}, {"9600); x(", false}, {" 9600", false},
      {"9600 ", false}, {"1,5", false}, {"--1", false}, {"١٢", false},   {"NaN", false},       {"9600\n", false},
  };
  for (const auto& c : cases) {
    // Serial keeps the line that holds SERIAL_BAUD_VALUE; under a Wi-Fi transport it would be
    // trimmed and the value not looked at.
    auto r = Gen({"fixture_board", "serial", {}, {}, {{"baud_rate", c.value}}});
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().Message();
      // An accepted value is copied as typed, so +42 gives Serial.begin(+42);
      EXPECT_TRUE(HasLine(Lines(r->sourceCode), "  Serial.begin(" + c.value + ");")) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().Message(), "invalid value for setting 'baud_rate': a number is required") << c.value;
    }
  }
  // A setting whose bare placeholder sits in a section that was trimmed away is not checked.
  auto r = Gen({"fixture_board", "serial", {}, {}, {{"udp_port", "not a number"}}});
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

TEST(FirmwareActiveKeys, FollowDependenciesOneLevelOnly) {
  FirmwareManifest m;
  // Filled by position, with the dependency list second to last. A names CMD:B and B names
  // FEATURE:C, so choosing A tells one level from two.
  m.commands = {{"A", "", "", false, false, {"CMD:B"}, {}},
                {"B", "", "", false, false, {"FEATURE:C"}, {}},
                {"LOCKED", "", "", true, false, {"FEATURE:NOT_PULLED"}, {}}};
  m.features = {{"F", "", "", false, {}, {}, {}, "", {"CORE:G"}}};
  // The section key comes from the define, not from the id plain, and a define with no TRANSPORT_
  // prefix is taken whole.
  m.transport.options = {{"plain", "", "", false, "PLAIN_LINK", {}, {"FEATURE:LINK"}}};
  // OTA is not in this manifest, yet choosing it activates FEATURE:OTA and CMD:OTA_UPDATE. The
  // four CORE keys, PING, INFO, STATUS and RESET are active though neither the manifest nor the
  // request names them.
  const auto keys = ActiveSectionKeys(m, {"b", "plain", {"A"}, {"F", "OTA"}, {}});
  for (const char* want : {"CORE", "CORE:SETUP", "CORE:LOOP", "CORE:PROCESS_COMMAND", "CMD:PING", "CMD:INFO",
                           "CMD:STATUS", "CMD:RESET", "CMD:LOCKED", "TRANSPORT:PLAIN_LINK", "FEATURE:LINK", "CMD:A",
                           "CMD:B", "FEATURE:F", "CORE:G", "FEATURE:OTA", "CMD:OTA_UPDATE"})
    EXPECT_TRUE(keys.count(want)) << want;
  // FEATURE:C is two steps from A. FEATURE:NOT_PULLED shows that a locked command is active
  // without bringing its dependencies. The Wi-Fi keys need a Wi-Fi transport, and CMD:SET_MODE
  // needs DEEP_SLEEP.
  for (const char* not_ : {"FEATURE:C", "FEATURE:NOT_PULLED", "CORE:WIFI", "TRANSPORT:WIFI_UDP", "CMD:SET_MODE"})
    EXPECT_FALSE(keys.count(not_)) << not_;
}

// ---- the built-in boards, as they are compiled in ----

class BuiltInFirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("firmware-builtin");
    // The custom root starts empty, so everything listed comes from the compiled-in files.
    service_ = std::make_unique<FirmwareService>(EmbeddedFS::Get(), "config/firmware", dir_ / "custom");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<FirmwareManifest> Boards() const { return service_->ListManifests(); }
  // A source that is missing reads as empty text, which the caller's line count then turns into a
  // failure. The path relies on the folder being named after the manifest id.
  static std::string Source(const FirmwareManifest& m) {
    return EmbeddedFS::Get().Read("config/firmware/" + m.id + "/" + m.source_file).value_or("");
  }
  // The sketch of `board`, failing the test when it does not generate.
  std::vector<std::string> Sketch(FirmwareGenerateRequest req, std::string* filename = nullptr) const {
    auto r = service_->Generate(req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and no
    // lines come back; callers check for that before indexing.
    if (!r.ok()) return {};
    if (filename != nullptr) *filename = r->filename;
    return Lines(r->sourceCode);
  }
  static bool HasText(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }

  fs::path dir_;
  std::unique_ptr<FirmwareService> service_;
};

TEST_F(BuiltInFirmwareTest, ListsTheElevenSystemBoardsInNameOrder) {
  std::vector<std::string> ids;
  for (const auto& m : Boards()) {
    EXPECT_TRUE(m.is_system) << m.id;
    ids.push_back(m.id);
  }
  EXPECT_EQ(ids,
            (std::vector<std::string>{"arduino_mega_2560", "arduino_nano", "arduino_uno_r3", "arduino_uno_r4_wifi",
                                      "esp32_s3_n16r8", "esp32_wroom_32", "esp8266_nodemcu", "firebeetle2_esp32_c6",
                                      "firebeetle2_esp32_e", "lilygo_t_relay_4", "norvi_iiot_ae04_v"}));
}

TEST_F(BuiltInFirmwareTest, TheWiFiBoardsOfferTheirTransportsFeaturesAndLockedCommands) {
  struct Case {
    std::string id, architecture;
    std::vector<std::string> features;
    // Kept apart from the features, as it does not follow from them: arduino_uno_r4_wifi has the
    // portal but no CLEAR_WIFI.
    bool clearWifi;
  };
  // Eight of the eleven boards; the Mega, Nano and Uno R3 have no row here.
  const std::vector<Case> cases = {
      {"arduino_uno_r4_wifi", "renesas", {"CAPTIVE_PORTAL"}, false},
      {"esp32_s3_n16r8", "esp32-s3", {"CAPTIVE_PORTAL", "DEEP_SLEEP", "OTA"}, true},
      {"esp32_wroom_32", "esp32", {"DEEP_SLEEP", "OTA"}, false},
      {"esp8266_nodemcu", "esp8266", {"DEEP_SLEEP", "OTA"}, false},
      {"firebeetle2_esp32_c6", "esp32-c6", {"CAPTIVE_PORTAL", "DEEP_SLEEP", "OTA"}, true},
      {"firebeetle2_esp32_e", "esp32", {"CAPTIVE_PORTAL", "DEEP_SLEEP", "OTA"}, true},
      {"lilygo_t_relay_4", "esp32", {"OTA"}, false},
      {"norvi_iiot_ae04_v", "esp32", {"OLED", "OTA"}, false},
  };
  // Held for the whole loop, since m points into it and another call to Boards() would build a new
  // list.
  const auto boards = Boards();
  for (const auto& c : cases) {
    const auto m = std::find_if(boards.begin(), boards.end(), [&](const auto& b) { return b.id == c.id; });
    ASSERT_NE(m, boards.end()) << c.id;
    EXPECT_EQ(m->profile, "B") << c.id;
    EXPECT_EQ(m->architecture, c.architecture) << c.id;
    std::vector<std::string> transports, defines, features, locked;
    for (const auto& t : m->transport.options) {
      transports.push_back(t.id);
      defines.push_back(t.define);
      // Checks both ways: wifi_udp must be the default and no other option may be.
      EXPECT_EQ(t.isDefault, t.id == "wifi_udp") << c.id << " " << t.id;
    }
    EXPECT_EQ(transports, (std::vector<std::string>{"serial", "wifi_udp", "wifi_mqtt"})) << c.id;
    EXPECT_EQ(defines, (std::vector<std::string>{"TRANSPORT_SERIAL", "TRANSPORT_WIFI_UDP", "TRANSPORT_WIFI_MQTT"}));
    for (const auto& f : m->features) {
      features.push_back(f.id);
      EXPECT_FALSE(f.define.empty()) << c.id << " " << f.id;
    }
    EXPECT_EQ(features, c.features) << c.id;
    for (const auto& cmd : m->commands)
      if (cmd.locked) locked.push_back(cmd.id);
    std::vector<std::string> want = {"PING", "INFO", "STATUS", "RESET"};
    if (c.clearWifi) want.push_back("CLEAR_WIFI");
    EXPECT_EQ(locked, want) << c.id;
    // The command and the feature must come together: SET_MODE without DEEP_SLEEP fails as much as
    // the reverse.
    const bool sleeps = std::count(c.features.begin(), c.features.end(), "DEEP_SLEEP") > 0;
    EXPECT_EQ(std::any_of(m->commands.begin(), m->commands.end(), [](const auto& x) { return x.id == "SET_MODE"; }),
              sleeps)
        << c.id;
    for (const char* key : {"wifi_ssid", "wifi_pass", "udp_port", "mqtt_broker", "mqtt_port", "mqtt_topic",
                            "mqtt_topic_id", "firmware_version", "baud_rate"})
      EXPECT_TRUE(m->settings.count(key)) << c.id << " " << key;
    // The portal settings must exist exactly where the feature does; a stray one on a board
    // without the portal gives a count of 1 against 0.
    const bool portal = std::count(c.features.begin(), c.features.end(), "CAPTIVE_PORTAL") > 0;
    for (const char* key : {"portal_ap_pass", "portal_ap_duration", "portal_init_delay"})
      EXPECT_EQ(m->settings.count(key), portal ? 1u : 0u) << c.id << " " << key;
    if (portal) {
      EXPECT_TRUE(m->settings.at("portal_ap_pass").defaultValue.is_null()) << c.id;
      EXPECT_EQ(m->settings.at("portal_ap_pass").placeholder, "PORTAL_AP_PASS_VALUE");
    }
  }
}

TEST_F(BuiltInFirmwareTest, EverySourceOpensWithItsHeaderAndCarriesNoPortalPassword) {
  for (const auto& m : Boards()) {
    const std::string source = Source(m);
    const auto lines = Lines(source);
    // A source that could not be read has no lines and stops here, before the indexing below.
    ASSERT_GE(lines.size(), 4u) << m.id;
    EXPECT_EQ(lines[0], "/*") << m.id;
    EXPECT_EQ(lines[1], " * VornaMarks board firmware for the " + m.name + " (" + m.id + ").") << m.id;
    EXPECT_TRUE(source.find(" * Protocol: ") != std::string::npos) << m.id;
    // The portal's password exists only as the grower's placeholder; no other text is ever
    // handed to the access point.
    for (const auto& l : lines) {
      if (l.find("vmPortalPass[]") != std::string::npos) {
        EXPECT_EQ(l, "static const char vmPortalPass[] = \"PORTAL_AP_PASS_VALUE\";") << m.id;
      }
      // Both access point calls must name the password variable on the same line, so a call split
      // over two lines would fail.
      if (l.find("softAP(") != std::string::npos || l.find("beginAP(") != std::string::npos) {
        EXPECT_NE(l.find("vmPortalPass"), std::string::npos) << m.id << ": " << l;
      }
    }
  }
}

TEST_F(BuiltInFirmwareTest, DeepSleepOverMqttWithoutOtaKeepsNoLineOfTheOtaHandler) {
  std::string filename;
  const auto lines =
      Sketch({"esp32_wroom_32", "wifi_mqtt", {"ANALOG"}, {"DEEP_SLEEP"}, {{"udp_port", "8888"}}}, &filename);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(filename, "firmware_esp32_wroom_32.ino");
  EXPECT_EQ(lines[0], "#define FEATURE_DEEP_SLEEP");
  for (const auto& l : lines) {
    // Markers may be indented, so the text is compared from the first character that is not blank;
    // 12 is the length of "// @section:". Blank lines give npos, which compare would reject with
    // an exception, so that is tested first.
    const auto t = l.find_first_not_of(" \t");
    EXPECT_FALSE(t != std::string::npos && l.compare(t, 12, "// @section:") == 0) << l;
  }
  EXPECT_TRUE(HasLine(lines, "#define TRANSPORT_WIFI_UDP"));
  EXPECT_TRUE(HasLine(lines, "#define TRANSPORT_WIFI_MQTT"));
  EXPECT_FALSE(HasText(lines, "#define TRANSPORT_SERIAL"));
  // These texts belong to the OTA handler; one left over would mean that a nested deep-sleep
  // section ended the skipping early.
  for (const char* ota :
       {"cmdOtaUpdate", "vmOtaRun", "ERR_MISSING_URL", "ERR_DEEP_SLEEP_MODE", "HTTPClient", "Update."})
    EXPECT_FALSE(HasText(lines, ota)) << ota;
  // Deep sleep itself is in, with SET_MODE.
  EXPECT_TRUE(HasText(lines, "static void vmSleepSetup() {"));
  EXPECT_TRUE(HasText(lines, "static void cmdSetMode() {"));
  EXPECT_TRUE(HasText(lines, "#define VM_UDP_PORT 8888"));
}

TEST_F(BuiltInFirmwareTest, OtaWithDeepSleepRefusesWhileAsleepAndWithoutOnlyTheUrlCheck) {
  // ERR_DEEP_SLEEP_MODE needs both features, so it appears in this sketch and not in the one made
  // with OTA alone.
  const auto both = Sketch({"esp32_wroom_32", "wifi_udp", {}, {"OTA", "DEEP_SLEEP"}, {}});
  EXPECT_TRUE(HasText(both, "static void cmdOtaUpdate() {"));
  EXPECT_TRUE(HasText(both, "ERR_DEEP_SLEEP_MODE"));
  EXPECT_TRUE(HasText(both, "ERR_MISSING_URL"));
  const auto otaOnly = Sketch({"esp32_wroom_32", "wifi_udp", {}, {"OTA"}, {}});
  EXPECT_TRUE(HasText(otaOnly, "ERR_MISSING_URL"));
  EXPECT_FALSE(HasText(otaOnly, "ERR_DEEP_SLEEP_MODE"));
  EXPECT_FALSE(HasText(otaOnly, "vmSleepMode"));
}

TEST_F(BuiltInFirmwareTest, CaptivePortalDefineIsTheFirstLineAndTheWiFiPasswordStaysOneLiteral) {
  // The Wi-Fi password a"b\c has to come out as a\"b\\c, and the ö in the portal password stays as
  // its UTF-8 bytes.
  const auto lines = Sketch({"esp32_s3_n16r8",
                             "wifi_udp",
                             {},
                             {"CAPTIVE_PORTAL"},
                             {{"wifi_pass", "a\"b\\c"}, {"portal_ap_pass", "pörtal \"pw\""}}});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "#define FEATURE_CAPTIVE_PORTAL");
  EXPECT_TRUE(HasLine(lines, "static const char vmWifiPass[] = \"a\\\"b\\\\c\";"));
  EXPECT_TRUE(HasLine(lines, "static const char vmPortalPass[] = \"pörtal \\\"pw\\\"\";"));
  // Without a portal password the placeholder stays, which the sketch takes for "none".
  const auto none = Sketch({"esp32_s3_n16r8", "wifi_udp", {}, {"CAPTIVE_PORTAL"}, {}});
  EXPECT_TRUE(HasLine(none, "static const char vmPortalPass[] = \"PORTAL_AP_PASS_VALUE\";"));
  // The sketch writes the placeholder as two adjacent literals, which the compiler joins. In one
  // piece it would itself be a quoted placeholder and be filled with the password, so the test for
  // none would match every password.
  EXPECT_TRUE(HasText(none, "vmUnset(vmPortalPass, \"PORTAL_AP_PASS\" \"_VALUE\")"));
}

}  // namespace
}  // namespace vm::inventory
