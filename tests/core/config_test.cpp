/*
 * Checks how config.yaml is loaded, decoded, masked, saved and served over GET and PUT. Most tests
 * put YAML into a temporary folder and run Load on it, with a made-up environment in place of the
 * real one. Load hands back an exit code, stderr text and a Config, so even fatal cases can be
 * examined in the same process. Masking and saving form a round trip: an editor receives the mask
 * in place of a secret, and saving puts back the value still held in the old file, so a change to
 * either side must keep both groups of tests passing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/config.h"
#include "core/http_message.h"
#include "support/temp_files.h"

namespace vm::config {
namespace {

namespace fs = std::filesystem;

const std::string kMask = "***MASKED***";

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Gives the permission bits plus setuid, setgid and sticky; the mask drops the file type bits. The
// stat result is not examined: for a missing file the zeroed struct yields 0, which fails a
// comparison with 0600.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The lookup answers from the given map alone, so variables set on the test machine cannot change
// a result. Names are matched exactly, including case. The lambda holds its own copy of the map,
// because the options outlive this function's parameter.
LoadOptions Opts(const TempDir& dir, std::map<std::string, std::string> env = {}) {
  LoadOptions o;
  o.workDir = dir.path();
  o.env = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

// Uses a new folder per call, so no file from an earlier call can be picked up. The folder is
// local to this function: use the returned result, but do not expect the file behind loadedFrom to
// be there afterwards.
LoadResult LoadText(const std::string& yaml, std::map<std::string, std::string> env = {}) {
  TempDir dir;
  WriteFile(dir / "config.yaml", yaml);
  return Load(Opts(dir, std::move(env)));
}

// Has no anchors, so it is meant for regex_search on a line that goes on after the stamp;
// regex_match would demand that the line end there.
const std::regex kStderrStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// --- the default file and the first start ---

TEST(ConfigDefaults, DefaultFileIs381BytesAndReadsAsWritten) {
  EXPECT_EQ(std::string(kDefaultConfigYaml).size(), 381u);
  LoadResult r = LoadText(kDefaultConfigYaml);
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  // A normal load from an existing file is silent; the stderr text is kept for a missing file and
  // for errors.
  EXPECT_EQ(r.stderrText, "");
  // The file differs from the built-in defaults in exactly three places.
  Config expected;
  expected.Server.Mode = "release";
  expected.Notifications.Enabled = false;
  EXPECT_EQ(json::Dump(ToJson(r.config)), json::Dump(ToJson(expected)));
}

// Two starts in one folder. The first finds no file, writes one and runs on the built-in values;
// the second reads what the first wrote. The mode shows which source was used: "debug" is built
// in, "release" comes from the file.
TEST(ConfigDefaults, FirstStartWritesDefaultFileAndRunsOnBuiltInDefaults) {
  TempDir dir;
  LoadResult first = Load(Opts(dir, {{"SERVER.PORT", "9090"}}));
  ASSERT_EQ(first.exitCode, 0);
  EXPECT_TRUE(first.wroteDefault);
  // Stays empty although a file now exists, because this run did not take its values from it.
  EXPECT_EQ(first.loadedFrom, "");
  // regex_match has to cover the whole text, so a second line on stderr would fail here.
  EXPECT_TRUE(std::regex_match(
      first.stderrText,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Config file not found, creating default config.yaml\n)")))
      << first.stderrText;
  EXPECT_EQ(first.config.Server.Mode, "debug");
  EXPECT_TRUE(first.config.Notifications.Enabled);
  EXPECT_EQ(first.config.Server.Port, "9090");  // the environment applies without a file too

  const std::string written = ReadFile(dir / "config.yaml");
  EXPECT_EQ(written.size(), 381u);
  // The 9090 from the environment must not leak into the written file, which is the default text
  // byte for byte.
  EXPECT_EQ(written, kDefaultConfigYaml);
  EXPECT_EQ(ModeOf(dir / "config.yaml"), 0600u);

  // No environment this time, so the port falls back to 8080.
  LoadResult second = Load(Opts(dir));
  ASSERT_EQ(second.exitCode, 0);
  EXPECT_FALSE(second.wroteDefault);
  EXPECT_EQ(second.loadedFrom, dir / "config.yaml");
  EXPECT_EQ(second.config.Server.Mode, "release");
  EXPECT_FALSE(second.config.Notifications.Enabled);
  EXPECT_EQ(second.config.Server.Port, "8080");
}

TEST(ConfigDefaults, UnwritableDefaultFileIsReportedAndTheRunGoesOn) {
  TempDir dir;
  fs::create_directory(dir / "config.yaml");  // a folder in the file's place: not a file, and not replaceable
  LoadResult r = Load(Opts(dir));
  // Failing to write the default file is not fatal; the program can still run on its built-in
  // values.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.wroteDefault);
  // Expects two lines and nothing more. The third getline finds no text and leaves rest empty,
  // which is how an extra message would be noticed.
  std::istringstream lines(r.stderrText);
  std::string l1, l2, rest;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, rest);
  EXPECT_TRUE(std::regex_search(l1, kStderrStamp));
  EXPECT_NE(l1.find("Config file not found, creating default config.yaml"), std::string::npos);
  EXPECT_TRUE(
      std::regex_search(l2, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to create default config: .+)")))
      << l2;
  EXPECT_EQ(rest, "");
  EXPECT_EQ(r.config.Server.Mode, "debug");
}

TEST(ConfigDefaults, ConfigFolderIsTheFallbackAndTheWorkingDirectoryWins) {
  TempDir dir;
  WriteFile(dir / "config/config.yaml", "server:\n  port: \"7777\"\n");
  LoadResult r = Load(Opts(dir));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.config.Server.Port, "7777");
  EXPECT_EQ(r.loadedFrom, dir / "config/config.yaml");
  // A file found in the fallback folder counts as found, so no default is written next to it.
  EXPECT_FALSE(fs::exists(dir / "config.yaml"));

  // The endpoints only know the working directory's file.
  EXPECT_EQ(GetConfigIn(dir.path(), r.config).status, 500);

  // Now both files exist, and 6666 from the working directory must beat 7777 from the config
  // folder.
  WriteFile(dir / "config.yaml", "server:\n  port: \"6666\"\n");
  EXPECT_EQ(Load(Opts(dir)).config.Server.Port, "6666");
}

// The first three texts break YAML syntax. The last two are well-formed, but their top level is a
// scalar or a list instead of a map, and that is just as fatal.
TEST(ConfigDefaults, UnreadableOrUnparsableFileEndsTheProcess) {
  for (const std::string yaml :
       {"server: [8080\n", "server:\n  port: 1\n mode: x\n", "a: b: c\n", "just a line\n", "- a\n- b\n"}) {
    LoadResult r = LoadText(yaml);
    EXPECT_EQ(r.exitCode, 1) << yaml;
    // rfind with position 0 can match at the very start or not at all, which makes it a "starts
    // with" test.
    EXPECT_EQ(r.stderrText.rfind("Fatal error config file: ", 0), 0u) << r.stderrText;
    // Guards the substr below: with fewer than two characters the unsigned subtraction would wrap
    // round and substr would throw.
    ASSERT_GE(r.stderrText.size(), 2u);
    EXPECT_EQ(r.stderrText.substr(r.stderrText.size() - 2), " \n");
    // Longer than the fixed prefix and ending together means that some parser message stands
    // between them.
    EXPECT_GT(r.stderrText.size(), std::string("Fatal error config file:  \n").size());
  }
}

// --- decoding ---

struct GoodCase {
  std::string yaml;
  std::string key;  // a member of ToJson: "Section.Member"
  json::Value expected;
};

// Splits at the first dot and looks both parts up in the JSON form, so keys use the JSON names:
// "MQTT.Port", but "VML.hub_url". They are case-sensitive here, unlike the keys in the YAML.
json::Value Field(const Config& c, const std::string& key) {
  auto dot = key.find('.');
  return ToJson(c)[key.substr(0, dot)][key.substr(dot + 1)];
}

TEST(ConfigDecode, LenientValuesAreAccepted) {
  // Numbers are converted loosely: 0x10 gives 16, 12.9 is cut to 12 and true becomes 1, while a
  // non-zero number counts as true for a bool. A quoted empty string gives 0 or false, but a key
  // with no value at all keeps its default. Keys match in any case, unknown ones are ignored, and
  // a key written in the section beats the same key from a merge, even when the merge comes after
  // it.
  std::vector<GoodCase> cases = {
      {"mqtt:\n  port: \"1884\"\n", "MQTT.Port", 1884},
      {"mqtt:\n  port: 1885\n", "MQTT.Port", 1885},
      {"mqtt:\n  port: -3\n", "MQTT.Port", -3},
      {"agent:\n  rateLimit: 0x10\n", "AgentGateway.RateLimit", 16},
      {"agent:\n  rateLimit: 12.9\n", "AgentGateway.RateLimit", 12},
      {"agent:\n  rateLimit: \"\"\n", "AgentGateway.RateLimit", 0},
      {"agent:\n  rateLimit: true\n", "AgentGateway.RateLimit", 1},
      {"mqtt:\n  port:\n", "MQTT.Port", 1883},  // an empty value keeps the default
      {"mcp:\n  enabled: 2\n", "MCP.Enabled", true},
      {"mcp:\n  enabled: 0.0\n", "MCP.Enabled", false},
      {"mcp:\n  enabled: \"\"\n", "MCP.Enabled", false},
      {"vml:\n  enabled: 1.5\n", "VML.enabled", true},
      {"server:\n  port: 9000\n", "Server.Port", "9000"},
      {"server:\n  mode: 'release'\n", "Server.Mode", "release"},
      {"hardware:\n  baudrate: 115200\n", "Hardware.BaudRate", 115200},
      {"HARDWARE:\n  BaudRate: \"57600\"\n", "Hardware.BaudRate", 57600},
      {"Server:\n  OPEN_BROWSER: F\n", "Server.OpenBrowser", false},
      {"hardware:\n  serialport: /dev/ttyUSB0\n", "Hardware.SerialPort", "/dev/ttyUSB0"},
      {"vml:\n  HUB_URL: https://hub.example\n", "VML.hub_url", "https://hub.example"},
      {"unknown:\n  key: 1\nserver:\n  extra: [1, 2]\n", "Server.Port", "8080"},
      {"base: &b {port: \"4321\"}\nserver:\n  <<: *b\n", "Server.Port", "4321"},
      {"base: &b {port: \"1\"}\nserver:\n  port: \"2\"\n  <<: *b\n", "Server.Port", "2"},
  };
  // These spellings work both bare and quoted. Quoted text has to be one of the listed words,
  // which is why the bare number 2 passes above while a quoted "2" is refused in the next test.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    cases.push_back({std::string("mcp:\n  enabled: false\nmqtt:\n  enabled: ") + t + "\n", "MQTT.Enabled", true});
    cases.push_back({std::string("mqtt:\n  enabled: \"") + t + "\"\n", "MQTT.Enabled", true});
  }
  // MQTT.Enabled is true by default, so a false result can only have come from the file.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    cases.push_back({std::string("mqtt:\n  enabled: ") + f + "\n", "MQTT.Enabled", false});
    cases.push_back({std::string("mqtt:\n  enabled: '") + f + "'\n", "MQTT.Enabled", false});
  }
  for (const auto& c : cases) {
    LoadResult r = LoadText(c.yaml);
    // Stops at the first text that fails to load, since its config would say nothing about
    // decoding.
    ASSERT_EQ(r.exitCode, 0) << c.yaml << r.stderrText;
    EXPECT_EQ(Field(r.config, c.key), c.expected) << c.yaml;
  }
}

TEST(ConfigDecode, UndecodableValuesEndTheProcess) {
  // Quoting matters for numbers too: a quoted "12.5" is refused, although a bare 12.9 is cut to 12
  // above. The messages name the key by its lower-case dotted path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mqtt:\n  port: abc\n", "'mqtt.port' cannot parse 'abc' as int"},
      {"mqtt:\n  port: \"12.5\"\n", "'mqtt.port' cannot parse '12.5' as int"},
      {"mqtt:\n  port: 99999999999\n", "'mqtt.port' value '99999999999' is out of range for int"},
      {"mcp:\n  enabled: yes\n", "'mcp.enabled' cannot parse 'yes' as bool"},
      {"mcp:\n  enabled: \"2\"\n", "'mcp.enabled' cannot parse '2' as bool"},
      {"server:\n  port: [1, 2]\n", "'server.port' expected a string, got a list"},
      {"server: 5\n", "'server' expected a map, got a scalar"},
  };
  for (const auto& [yaml, message] : cases) {
    LoadResult r = LoadText(yaml);
    EXPECT_EQ(r.exitCode, 1) << yaml;
    // Compares the complete text: the error count, a blank line, then one starred line for the
    // error.
    EXPECT_EQ(r.stderrText, "Unable to decode into struct, 1 error(s) decoding:\n\n* " + message + "\n") << yaml;
  }
  // Decoding carries on after a bad value, so both mistakes are reported in one run.
  LoadResult both = LoadText("mqtt:\n  port: x\nagent:\n  rateLimit: y\n");
  EXPECT_NE(both.stderrText.find("2 error(s) decoding"), std::string::npos) << both.stderrText;
}

TEST(ConfigDecode, EnvironmentBeatsFileBeatsDefault) {
  const std::string yaml = "server:\n  port: \"8000\"\n  mode: release\nhardware:\n  baudrate: 4800\n";
  // The port is given three times: 8000 in the file, 9090 under the upper-case name and 1 under
  // the lower-case name. 9090 must win, which shows that the lower-case name is not consulted. The
  // values are text and go through the same decoding as the file, so "f" turns MCP off and "19200"
  // becomes a number.
  LoadResult r = LoadText(yaml, {{"SERVER.PORT", "9090"},
                                 {"HARDWARE.BAUDRATE", "19200"},
                                 {"MCP.ENABLED", "f"},
                                 {"VML.HUB_URL", "https://h"},
                                 {"SERVER.MODE", ""},  // empty counts as unset
                                 {"HARDWARE.SERIALPORT", "/dev/x"},
                                 {"server.port", "1"}});
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.config.Server.Port, "9090");
  EXPECT_EQ(r.config.Server.Mode, "release");
  EXPECT_EQ(r.config.Hardware.BaudRate, 19200);
  EXPECT_FALSE(r.config.MCP.Enabled);
  EXPECT_EQ(r.config.VML.HubURL, "https://h");
  EXPECT_EQ(r.config.Hardware.SerialPort, "");  // no default and not in the file

  // The same variable that had no effect above wins here, because the file now contains the key.
  LoadResult withPort = LoadText("hardware:\n  SerialPort: /dev/a\n", {{"HARDWARE.SERIALPORT", "/dev/x"}});
  EXPECT_EQ(withPort.config.Hardware.SerialPort, "/dev/x");

  // A bad value from the environment is as fatal as one in the file and is worded the same way,
  // even though this file has no mqtt section.
  LoadResult bad = LoadText(yaml, {{"MQTT.PORT", "abc"}});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.stderrText.find("'mqtt.port' cannot parse 'abc' as int"), std::string::npos);
}

TEST(ConfigJson, MembersInFieldOrderAndSecretsMasked) {
  Config c;
  // Compares the dumped text, not parsed values, because the order of the members is part of what
  // is checked. Renaming or moving a member changes this string.
  EXPECT_EQ(json::Dump(ToJson(c)),
            R"({"Server":{"Port":"8080","Mode":"debug","OpenBrowser":true},"Database":{"Path":"vornamarksDB.db"},)"
            R"("Hardware":{"SerialPort":"","BaudRate":9600},"Notifications":{"Enabled":true,"EncryptionKey":""},)"
            R"("MCP":{"Enabled":true,"AuthToken":""},"AgentGateway":{"Enabled":true,"AuthToken":"","RateLimit":60,)"
            R"("PermissionLevel":"read"},"MQTT":{"Enabled":true,"Port":1883},"VML":{"enabled":false,"hub_url":"",)"
            R"("cluster_secret":"","node_label":"","viewer_code":""}})");
  // Three of the five secrets are set. The other two stay empty, to show that an empty secret is
  // left empty and an unset one can still be told from a set one.
  c.Notifications.EncryptionKey = "00ff";
  c.MCP.AuthToken = "m";
  c.VML.ViewerCode = "v";
  c.VML.NodeLabel = "label";
  json::Value m = MaskedJson(c);
  EXPECT_EQ(m["Notifications"]["EncryptionKey"], kMask);
  EXPECT_EQ(m["MCP"]["AuthToken"], kMask);
  EXPECT_EQ(m["VML"]["viewer_code"], kMask);
  EXPECT_EQ(m["AgentGateway"]["AuthToken"], "");
  EXPECT_EQ(m["VML"]["cluster_secret"], "");
  // The label sits in the same section as two secrets but is not one itself, so it stays readable.
  EXPECT_EQ(m["VML"]["node_label"], "label");
}

// --- masking of the file's text ---

struct MaskCase {
  std::string name;
  std::string in;
  // The whole text is compared, so layout, comments and line endings around a secret are checked
  // along with the mask.
  std::string out;
  std::vector<std::string> secrets;  // texts that must not survive
};

TEST(ConfigMask, SecretsAreMaskedInTheFilesOwnText) {
  // The mask carries its own double quotes because a bare value starting with * would be read as a
  // YAML alias, and the masked text has to remain parsable.
  const std::string M = "\"***MASKED***\"";
  // A byte order mark, then letters of two and four bytes before the secret.
  const std::string kOutsideAscii =
      "\xEF\xBB\xBF# gr\xC3\xBC\xC3\x9F\xC3\xA9\nserver: {label: \"\xE2\x82\xAC\xF0\x9F\x8C\xB1\"}\n";
  // The mask replaces the value together with its quotes or its block marker, while a tag or an
  // anchor before it stays. With an alias the secret stands at the anchor, so that is where the
  // mask goes. A list is replaced as a whole from its first dash. The section counts as well:
  // authToken under server is left as it is.
  const std::vector<MaskCase> cases = {
      {"block",
       "mcp:\n  enabled: true\n  authToken: abc123\n",
       "mcp:\n  enabled: true\n  authToken: " + M + "\n",
       {"abc123"}},
      {"flow", "mcp: {authToken: abc, enabled: true}\n", "mcp: {authToken: " + M + ", enabled: true}\n", {"abc"}},
      {"flow root",
       "{vml: {cluster_secret: 's3', viewer_code: \"v,4\"}}",
       "{vml: {cluster_secret: " + M + ", viewer_code: " + M + "}}",
       {"s3", "v,4"}},
      {"double quoted", "agent:\n  authToken: \"a\\\"b # c\"\n", "agent:\n  authToken: " + M + "\n", {"a\\\"b"}},
      {"single quoted", "agent:\n  authToken: 'it''s'\n", "agent:\n  authToken: " + M + "\n", {"it''s"}},
      {"comment after",
       "notifications:\n  encryptionKey: 00ff # hex key\n  enabled: true\n",
       "notifications:\n  encryptionKey: " + M + " # hex key\n  enabled: true\n",
       {"00ff"}},
      {"odd case", "MCP:\n  AUTHTOKEN: tok\n", "MCP:\n  AUTHTOKEN: " + M + "\n", {"tok"}},
      {"multi-line plain",
       "vml:\n  viewer_code: abc\n    def\n  node_label: x\n",
       "vml:\n  viewer_code: " + M + "\n  node_label: x\n",
       {"abc", "def"}},
      {"literal block",
       "notifications:\n  encryptionKey: |\n    0011\n    2233\n  enabled: true\n",
       "notifications:\n  encryptionKey: " + M + "\n  enabled: true\n",
       {"0011", "2233"}},
      {"anchor", "a: &k hidden\nagent:\n  authToken: *k\n", "a: &k " + M + "\nagent:\n  authToken: *k\n", {"hidden"}},
      {"tag", "mcp:\n  authToken: !!str 12345\n", "mcp:\n  authToken: !!str " + M + "\n", {"12345"}},
      {"every entry of a repeated key",
       "mcp:\n  authToken: one\n  AuthToken: two\n",
       "mcp:\n  authToken: " + M + "\n  AuthToken: " + M + "\n",
       {"one", "two"}},
      {"crlf",
       "mcp:\r\n  authToken: abc\r\n  enabled: true\r\n",
       "mcp:\r\n  authToken: " + M + "\r\n  enabled: true\r\n",
       {"abc"}},
      {"byte order mark",
       "\xEF\xBB\xBFmcp:\n  authToken: abc\n",
       "\xEF\xBB\xBFmcp:\n  authToken: " + M + "\n",
       {"abc"}},
      {"text outside ASCII before and in the secret",
       kOutsideAscii + "mcp:\n  authToken: t\xC3\xB6k\n",
       kOutsideAscii + "mcp:\n  authToken: " + M + "\n",
       {"t\xC3\xB6k"}},
      {"merged",
       "base: &b {authToken: inbase}\nmcp:\n  <<: *b\n",
       "base: &b {authToken: " + M + "}\nmcp:\n  <<: *b\n",
       {"inbase"}},
      {"later document",
       "mcp:\n  authToken: one\n---\nmcp:\n  authToken: two\n",
       "mcp:\n  authToken: " + M + "\n---\nmcp:\n  authToken: " + M + "\n",
       {"one", "two"}},
      {"a list as value",
       "mcp:\n  authToken:\n    - a1\n    - b2\n  enabled: true\n",
       "mcp:\n  authToken:\n    " + M + "\n  enabled: true\n",
       {"a1", "b2"}},
      {"empty stays empty",
       "mcp:\n  authToken: \"\"\nagent:\n  authToken:\n",
       "mcp:\n  authToken: \"\"\nagent:\n  authToken:\n",
       {}},
      {"other sections untouched",
       "server:\n  authToken: visible  # keep\n",
       "server:\n  authToken: visible  # keep\n",
       {}},
      {"default file", kDefaultConfigYaml, kDefaultConfigYaml, {}},
  };
  for (const auto& c : cases) {
    auto masked = TryMaskRawYaml(c.in);
    // Has to be an ASSERT, as the lines below read the masked text, which a failed result does not
    // have.
    ASSERT_TRUE(masked.ok()) << c.name << ": " << masked.error().Message();
    EXPECT_EQ(*masked, c.out) << c.name;
    // Looks for the secret itself as well, so that a wrong expected text in the table cannot hide
    // a leak.
    for (const auto& s : c.secrets) EXPECT_EQ(masked->find(s), std::string::npos) << c.name << " leaks " << s;
  }
}

TEST(ConfigMask, UnparsableTextIsNotSent) {
  auto masked = TryMaskRawYaml("mcp:\n  authToken: [abc\n");
  ASSERT_FALSE(masked.ok());
  EXPECT_TRUE(masked.error().HasPrefix("invalid YAML syntax: "));
  // The variant without an error result answers with empty text, so a caller cannot pass on
  // unmasked text by mistake.
  EXPECT_EQ(MaskRawYaml("mcp:\n  authToken: [abc\n"), "");
}

// --- saving ---

TEST(ConfigSave, MaskedSecretsGetBackTheCurrentValues) {
  TempDir dir;
  WriteFile(dir / "config.yaml",
            "mcp:\n  authToken: \"tok \\\"quoted\\\" \\\\ end\"\nnotifications:\n  encryptionKey: 00ff\nvml:\n  "
            "viewer_code: 'v'\n");
  // The editor's text: the masked values, another layout, a changed value and a new comment.
  const std::string edited =
      "# edited\nmcp: {authToken: \"***MASKED***\", enabled: false}\nnotifications:\n  encryptionKey: \"***MASKED***\" "
      " # key\n"
      "agent:\n  authToken: \"***MASKED***\"\nvml:\n  viewer_code: \"new\"\n";
  // Saving compares the new text with the file still on disk. The masks under mcp and
  // notifications become the old values, the one under agent has no old value and becomes an empty
  // string, and "new" is no mask and is kept.
  ASSERT_TRUE(SaveConfigFile(edited, dir.path()).ok());
  const std::string saved = ReadFile(dir / "config.yaml");
  EXPECT_EQ(saved,
            "# edited\nmcp: {authToken: \"tok \\\"quoted\\\" \\\\ end\", enabled: false}\nnotifications:\n  "
            "encryptionKey: \"00ff\"  # key\n"
            "agent:\n  authToken: \"\"\nvml:\n  viewer_code: \"new\"\n");
  // Loading the result shows that the quotes and the backslash in the restored token were escaped
  // correctly.
  LoadResult r = Load(Opts(dir));
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.config.MCP.AuthToken, "tok \"quoted\" \\ end");
  EXPECT_EQ(r.config.Notifications.EncryptionKey, "00ff");
  EXPECT_EQ(r.config.AgentGateway.AuthToken, "");  // nothing to restore: never the mask word
  EXPECT_EQ(r.config.VML.ViewerCode, "new");
  EXPECT_FALSE(r.config.MCP.Enabled);
  EXPECT_EQ(ModeOf(dir / "config.yaml"), 0600u);
  // Nothing else may be left in the folder, such as a temporary file from the save.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "config.yaml");
}

TEST(ConfigSave, InvalidYamlLeavesTheOldFile) {
  TempDir dir;
  WriteFile(dir / "config.yaml", kDefaultConfigYaml);
  // The last text is well-formed YAML, but a list cannot be the top level, so it is refused with
  // the same prefix.
  for (const std::string bad : {"server: [8080\n", "a: b: c\n", "- just\n- a list\n"}) {
    Status st = SaveConfigFile(bad, dir.path());
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_TRUE(st.error().HasPrefix("invalid YAML syntax: ")) << st.error().Message();
    EXPECT_GT(st.error().Message().size(), std::string("invalid YAML syntax: ").size());
    // Checked after each refusal: the text is examined before the file is touched.
    EXPECT_EQ(ReadFile(dir / "config.yaml"), kDefaultConfigYaml);
  }
  // Valid YAML the program does not know is saved as it is.
  ASSERT_TRUE(SaveConfigFile("whatever: 1\n", dir.path()).ok());
  EXPECT_EQ(ReadFile(dir / "config.yaml"), "whatever: 1\n");
}

TEST(ConfigSave, WriteFailureIsAnswered) {
  TempDir dir;
  // A folder with the file's name makes the write fail, and it must still be there afterwards.
  fs::create_directory(dir / "config.yaml");
  Status st = SaveConfigFile("a: 1\n", dir.path());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().HasPrefix("failed to save config.yaml: ")) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(dir / "config.yaml"));
}

// --- endpoints ---

http::Request Put(const std::string& body) {
  http::Request req;
  req.method = "PUT";
  req.body = body;
  return req;
}

TEST(ConfigApi, GetAnswersTheMaskedFileAndTheRunningValues) {
  TempDir dir;
  const std::string file = "mcp:\n  authToken: secret-1 # tok\nserver:\n  port: \"8080\"\n";
  WriteFile(dir / "config.yaml", file);
  Config running;
  // Differs from the 8080 in the file, to show that "parsed" comes from the running config while
  // "rawYaml" comes from the disk.
  running.Server.Port = "9999";
  running.VML.ClusterSecret = "cs";
  http::Response res = GetConfigIn(dir.path(), running);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body.find("secret-1"), std::string::npos);
  // The quotes tie the search to a complete JSON string, as two letters alone could turn up inside
  // some other word.
  EXPECT_EQ(res.body.find("\"cs\""), std::string::npos);
  EXPECT_EQ(res.body.rfind(R"({"data":{"parsed":{"Server":{"Port":"9999")", 0), 0u) << res.body;
  json::Value body = json::Parse(res.body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["data"]["rawYaml"], "mcp:\n  authToken: \"***MASKED***\" # tok\nserver:\n  port: \"8080\"\n");
  EXPECT_EQ(body["data"]["parsed"]["VML"]["cluster_secret"], kMask);

  // What the editor got back, saved unchanged, leaves the file as it was.
  http::Request req = Put(json::Dump(json::Map({{"rawYaml", body["data"]["rawYaml"]}})));
  http::Response put = UpdateConfigIn(req, dir.path());
  EXPECT_EQ(put.status, 200) << put.body;
  // The token returns in double quotes, because it takes the place of the quoted mask; its value
  // and the comment after it are unchanged.
  EXPECT_EQ(ReadFile(dir / "config.yaml"), "mcp:\n  authToken: \"secret-1\" # tok\nserver:\n  port: \"8080\"\n");
}

TEST(ConfigApi, GetWithoutFileAnswers500) {
  TempDir dir;
  http::Response res = GetConfigIn(dir.path(), Config{});
  EXPECT_EQ(res.status, 500);
  json::Value body = json::Parse(res.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["error"], "Failed to read config file");
  // The details carry the system's own reason for the failed read.
  EXPECT_NE(body["details"].get<std::string>().find("No such file"), std::string::npos) << res.body;
}

TEST(ConfigApi, PutAnswers) {
  TempDir dir;
  WriteFile(dir / "config.yaml", kDefaultConfigYaml);
  // An empty body, broken JSON, the wrong top-level type and a missing, empty, non-string or null
  // rawYaml all get the same answer.
  for (const std::string bad : {"", "{", "[]", "{}", R"({"rawYaml":""})", R"({"rawYaml":5})", R"({"rawYaml":null})"}) {
    http::Request req = Put(bad);
    http::Response res = UpdateConfigIn(req, dir.path());
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(res.body, R"({"error":"Missing or invalid rawYaml content","success":false})") << bad;
  }
  // The JSON is fine here and the YAML inside is not, so the answer carries the parser's message
  // instead of the fixed one.
  http::Request syntax = Put(R"({"rawYaml":"server: [8080"})");
  http::Response bad = UpdateConfigIn(syntax, dir.path());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::Parse(bad.body)["error"].get<std::string>().rfind("invalid YAML syntax: ", 0), 0u) << bad.body;
  EXPECT_EQ(ReadFile(dir / "config.yaml"), kDefaultConfigYaml);

  // The backslashes are JSON escapes inside a C++ raw string; they become real line breaks and
  // quotes when the body is parsed.
  http::Request good = Put(R"({"rawYaml":"server:\n  port: \"1234\"\n"})");
  http::Response ok = UpdateConfigIn(good, dir.path());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(
      ok.body,
      R"({"message":"Configuration saved successfully. Please restart server for changes to take effect.","success":true})");
  EXPECT_EQ(Load(Opts(dir)).config.Server.Port, "1234");
}

}  // namespace
}  // namespace vm::config
