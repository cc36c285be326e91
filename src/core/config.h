#pragma once
// The start-up settings read once from config.yaml; environment variables override single keys.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace vm::http {
struct Request;
struct Response;
}  // namespace vm::http

namespace vm::config {

struct ServerConfig {
  std::string Port = "8080";
  std::string Mode = "debug";
  bool OpenBrowser = true;
};
struct DatabaseConfig {
  std::string Path = "vornamarksDB.db";
};
struct HardwareConfig {
  std::string SerialPort;
  int BaudRate = 9600;
};
struct NotificationConfig {
  bool Enabled = true;
  std::string EncryptionKey;
};
struct MCPConfig {
  bool Enabled = true;
  std::string AuthToken;
};
struct AgentGatewayConfig {
  bool Enabled = true;
  std::string AuthToken;
  int RateLimit = 60;
  std::string PermissionLevel = "read";
};
struct MQTTConfig {
  bool Enabled = true;
  int Port = 1883;
};
struct VMLConfig {
  bool Enabled = false;
  std::string HubURL;
  std::string ClusterSecret;
  std::string NodeLabel;
  std::string ViewerCode;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  HardwareConfig Hardware;
  NotificationConfig Notifications;
  MCPConfig MCP;
  AgentGatewayConfig AgentGateway;
  MQTTConfig MQTT;
  VMLConfig VML;
};

// The record in its JSON form (member names "Server" ... "VML"), secrets as they are.
json::Value ToJson(const Config& c);

// The file written on the first start when none is found.
extern const char* const kDefaultConfigYaml;

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct LoadOptions {
  std::string workDir = ".";
  EnvLookup env;  // empty: the process environment
};

struct LoadResult {
  Config config;
  int exitCode = 0;           // 1: the process must end
  std::string stderrText;     // what goes to standard error
  bool wroteDefault = false;  // no file was found and the default file was written
  std::string loadedFrom;     // the file that was read, empty when none
};

// Loads without side effects on the process (besides writing the default file).
LoadResult Load(const LoadOptions& options);

// Process-level: loads from the working directory with the process environment, writes what it
// must to standard error, ends the process with code 1 on a fatal failure, and keeps the result.
void LoadConfig();
const Config& Get();
// The remote-link settings are the one part changed at run time; writers and readers of the
// VML values hold this lock.
std::mutex& VmlMutex();
Config& Mutable();

// The run-time writers of config.yaml (SaveConfigFile and the remote link's settings route) hold
// this lock around their read and their write, so neither writes back a file it read before the
// other's change.
std::mutex& ConfigFileMutex();

// Checks the text's YAML syntax, restores masked secrets from the current file, and writes it.
Status SaveConfigFile(const std::string& rawYaml, const std::string& workDir = ".");

// The masked forms that the configuration endpoints send out. The secret values of the text are
// found through the parsed YAML, so no style of writing them slips through; when the text cannot
// be parsed (or a value cannot be located safely) MaskRawYaml answers an empty text and
// TryMaskRawYaml the reason.
std::string MaskRawYaml(const std::string& rawYaml);
Result<std::string> TryMaskRawYaml(const std::string& rawYaml);
json::Value MaskedJson(const Config& c);

// The configuration endpoints against a given folder; the handlers of config_api.h use the
// working directory and the process-wide Config.
http::Response GetConfigIn(const std::string& workDir, const Config& running);
http::Response UpdateConfigIn(const http::Request& req, const std::string& workDir);

}  // namespace vm::config
