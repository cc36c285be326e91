#pragma once
// The firmware sketch generator. Every supported board carries one sketch holding its whole
// protocol, cut into marked sections, and a manifest describing its transports, commands,
// features and settings. The generator keeps the sections a grower chose, switches on the chosen
// transport and fills in the grower's settings, so nobody has to write board firmware by hand.
//
// Boards come from two roots, one folder per board named by its id: the compiled-in boards, and
// custom boards on disk, which are only read. A custom board with a built-in board's id takes its
// place when a sketch is generated.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded_fs.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::inventory {

struct HardwareSpecs {
  int64_t flash_kb = 0;
  int64_t sram_kb = 0;
  int64_t adc_bits = 0;
  int64_t adc_max = 0;
  int64_t json_doc_size = 0;
  int64_t cmd_buffer_size = 0;
  int64_t max_ttl_pins = 0;
};

struct TransportOption {
  std::string id;  // "serial", "wifi_udp", "wifi_mqtt"
  std::string name;
  std::string description;
  bool isDefault = false;  // the UI's preselection
  std::string define;      // the sketch's transport symbol ("TRANSPORT_WIFI_UDP")
  std::vector<std::string> requires_settings;
  std::vector<std::string> dependencies;  // section keys
};

struct TransportOptions {
  std::vector<TransportOption> options;
};

struct FirmwareCommand {
  std::string id;  // the board command name ("ANALOG")
  std::string name;
  std::string category;
  bool locked = false;  // always built in
  bool default_enabled = false;
  std::vector<std::string> dependencies;  // section keys
  std::vector<std::string> aliases;
};

struct FirmwareFeature {
  std::string id;  // "DEEP_SLEEP", "OTA", "CAPTIVE_PORTAL", "OLED"
  std::string name;
  std::string description;
  bool default_enabled = false;
  std::vector<std::string> requires_transport;
  std::vector<std::string> requires_settings;
  std::vector<std::string> available_on;
  std::string define;  // when set, an active feature defines this symbol on the sketch's first lines
  std::vector<std::string> dependencies;
};

struct FWLibrary {
  std::string include;
  std::vector<std::string> used_by_commands;
  std::vector<std::string> used_by_features;
};

struct FWSetting {
  std::string type;  // "number", "string", "password", "select"
  std::string label;
  std::string description;
  json::Value defaultValue;  // any value; the UI's initial one
  std::string placeholder;   // the token in the board source that the grower's value replaces
  std::vector<std::string> options;
  std::string requires_feature;
};

struct SystemCommandsConfig {
  bool locked = false;
  std::vector<std::string> always_included;
};

struct IncludedCode {
  std::string id;
  std::string type;
};

struct TransportLockedCode {
  std::string id;
  std::string condition;
};

// Description for the web UI only; generation never reads it.
struct CoreInfrastructure {
  SystemCommandsConfig system_commands;
  std::vector<IncludedCode> always_included_code;
  std::vector<TransportLockedCode> transport_locked_code;
};

struct FirmwareManifest {
  std::string id;
  std::string name;
  std::string profile;
  std::string architecture;
  std::string source_file;  // the board source's file name inside the board folder
  std::string firmware_version;
  HardwareSpecs specs;
  TransportOptions transport;
  std::vector<FirmwareCommand> commands;
  std::vector<FirmwareFeature> features;
  std::map<std::string, FWLibrary> libraries;
  std::map<std::string, FWSetting> settings;
  CoreInfrastructure core_infrastructure;
  bool is_system = false;  // set by the listing
};

// Reads a manifest file. Keys match exactly, else ignoring letter case; a missing or null member
// leaves its field empty. Fails when the text is no JSON object or a member (or list entry) is of
// the wrong kind: text where a number belongs, a fraction for an integer, a list entry that is no
// object.
Result<FirmwareManifest> ParseFirmwareManifest(std::string_view text);
// The manifest as the listing answers it, keys in snake case in field order.
json::Value ToJson(const FirmwareManifest& m);

struct FirmwareGenerateRequest {
  std::string boardId;
  std::string transportId;
  std::vector<std::string> selectedCommandIds;
  std::vector<std::string> selectedFeatureIds;
  std::map<std::string, std::string> userConfiguration;  // setting key -> value, numbers as text
};

struct FirmwareGenerateResponse {
  bool success = false;
  std::string sourceCode;
  std::string filename;
  std::string error;
};
// Empty texts are left out.
json::Value ToJson(const FirmwareGenerateResponse& r);

// The section keys a request switches on: the fixed core, the locked commands, the chosen
// transport, commands and features, and one level of their dependencies.
std::set<std::string> ActiveSectionKeys(const FirmwareManifest& m, const FirmwareGenerateRequest& req);

// A grower's value for one declared setting, readied once per sketch for every line it may fill.
struct SettingFill {
  std::string key;
  std::string placeholder;
  std::string quotedPlaceholder;  // the placeholder in double quotes
  std::string quotedValue;        // the value as a string literal, escaped, in double quotes
  std::string value;
  bool plainNumber = false;  // whether the value may stand bare in code
};

// The fills for the user configuration's keys that are declared settings with a placeholder, in
// key order, which is the order their replacements run in.
std::vector<SettingFill> PrepareSettings(const FirmwareManifest& m,
                                         const std::map<std::string, std::string>& userConfig);

// One kept line of the sketch with the grower's settings filled in: a commented transport symbol
// switched on, then each fill's placeholder replaced on the line as the previous ones left it. A
// quoted placeholder receives the value as string-literal text; a bare one accepts only a number.
Result<std::string> ApplyUserConfig(std::string line, const std::vector<SettingFill>& fills);

// The longest source line the generator reads, in bytes without its line feed.
inline constexpr std::size_t kMaxSourceLine = 65535;

class FirmwareService {
 public:
  // `files` holds the built-in boards below `systemRoot` ("config/firmware", paths with "/");
  // `customRoot` is the folder of the custom boards on disk, created (0755) when missing, a
  // failure to do so ignored. `files` must outlive the service.
  FirmwareService(const FileTree& files, std::string systemRoot, std::filesystem::path customRoot);

  // Every readable board: the built-in ones first, then the custom ones, each in name order. A
  // board that cannot be read is left out.
  std::vector<FirmwareManifest> ListManifests() const;

  // The trimmed sketch for one board, or the reason it cannot be made.
  Result<FirmwareGenerateResponse> Generate(const FirmwareGenerateRequest& req) const;

 private:
  const FileTree& files_;
  std::string systemRoot_;
  std::filesystem::path customRoot_;
};

}  // namespace vm::inventory
