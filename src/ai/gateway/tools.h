#pragma once
// The tools through which outside AI agents read the installation and switch its devices: the
// registry of named handlers, the access level each tool needs, their descriptions and input
// schemas, and the handlers themselves over the services of the other floors.
//
//   ToolRegistry tools;
//   for (auto& t : MakeTools(services)) tools.Register(t.name, t.handler);
//   auto h = tools.Get("get_system_status");
//   Result<json::Value> r = (*h)(json::Value());  // arguments: an object, or null for none
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm {
class TimeService;
}
namespace vm::db {
class Database;
}
namespace vm::hardware {
class DeviceCommandService;
class SensorReader;
class Service;
}  // namespace vm::hardware
namespace vm::inventory {
class DeviceService;
}
namespace vm::scheduling {
class ActivePlanService;
}
namespace vm::notify {
class NotificationService;
}

namespace vm::gateway {

// A tool's run: takes the call's arguments (an object, or null when the call gave none) and answers
// the result or an error whose text the caller sees. Tools keep no state and retry nothing.
using ToolHandler = std::function<Result<json::Value>(const json::Value& args)>;

// Name to handler, behind one reader/writer lock: written only while the tools are registered at
// start-up, read by any number of requests afterwards.
class ToolRegistry {
 public:
  void Register(const std::string& name, ToolHandler handler);
  std::optional<ToolHandler> Get(const std::string& name) const;
  // Every registered name; callers must not rely on the order.
  std::vector<std::string> List() const;
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ToolHandler> tools_;
};

// The access levels a tool may require.
inline constexpr const char* kLevelRead = "read";
inline constexpr const char* kLevelWrite = "write";
inline constexpr const char* kLevelAdmin = "admin";

// The level `tool` requires: its row of the permission table, "admin" for a name the table lacks.
std::string RequiredLevel(const std::string& tool);
// Whether the configured level (compared exactly) allows the tool: "admin" every tool,
// "readwrite" the read and write tools, any other text the read tools alone.
bool HasPermission(const std::string& configured, const std::string& tool);
// Whether a device command is one the tools may send: "ON", "OFF" or "READ", exactly.
bool IsAllowedCommand(const std::string& command);

// The tool's description, "No description available" for a name that is not a tool.
std::string getToolDescription(const std::string& name);
// The tool's input schema: {"type":"object","properties":{...},"required":[...]}, the list left
// out when empty; a name that is not a tool gets an object schema without properties.
json::Value getToolInputSchema(const std::string& name);

// What the tools read and command through. Every reference must outlive the tools.
struct ToolServices {
  db::Database& db;
  const TimeService& time;
  scheduling::ActivePlanService& plans;
  inventory::DeviceService& devices;
  hardware::SensorReader& reader;
  hardware::DeviceCommandService& commands;
  const hardware::Service& units;                              // the unit conversions of the resource statistics
  const notify::NotificationService* notifications = nullptr;  // null: "list_alerts" fails
};

// The tools in their registration order: the read tools first, "send_command" last.
struct NamedTool {
  std::string name;
  ToolHandler handler;
};
std::vector<NamedTool> MakeTools(const ToolServices& services);

// The argument `key` as text: only a JSON string counts, anything else (absent, null, a number,
// a list) reads as "".
std::string StringArg(const json::Value& args, const std::string& key);

}  // namespace vm::gateway
