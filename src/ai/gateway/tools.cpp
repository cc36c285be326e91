/*
 * Holds the tool registry, the permission and schema tables, and the handlers that answer tool
 * calls from the program's services. MakeTools binds the methods of one shared Tools object to
 * their names; once registered, a handler is fetched by name and run with the call's JSON
 * arguments. Each handler checks its arguments, calls a service and returns JSON or an error with
 * added context. Handlers do not check access levels themselves, so a caller has to ask
 * HasPermission before running one. The tool names tie the tables, the schemas and the bindings
 * together and must match exactly.
 */
#include "gateway/tools.h"

#include <array>
#include <mutex>
#include <utility>

#include "analytics/insight_records.h"
#include "analytics/insight_service.h"
#include "analytics/resource_records.h"
#include "analytics/resource_usage.h"
#include "analytics/sensor_service.h"
#include "core/time_service.h"
#include "db/flow_store.h"
#include "db/notification_store.h"
#include "db/record_helpers.h"
#include "hardware/device_command.h"
#include "hardware/sensor_reader.h"
#include "history/journal_records.h"
#include "history/journal_service.h"
#include "inventory/device_service.h"
#include "notify/notification_service.h"
#include "scheduling/active_plan_service.h"

namespace vm::gateway {

void ToolRegistry::Register(const std::string& name, ToolHandler handler) {
  std::unique_lock lk(mu_);
  // A second registration of a name replaces the first handler without an error.
  tools_[name] = std::move(handler);
}

std::optional<ToolHandler> ToolRegistry::Get(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  // Returns a copy, so the lock is released before the handler runs and a slow tool does not hold
  // up the registry.
  return it->second;
}

std::vector<std::string> ToolRegistry::List() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, _] : tools_) names.push_back(name);
  return names;
}

std::size_t ToolRegistry::Size() const {
  std::shared_lock lk(mu_);
  return tools_.size();
}

namespace {

// One row of the tool table: the name, the level it requires and what an agent is told about it.
struct ToolInfo {
  const char* name;
  const char* level;
  const char* description;
};

// Source of both the level and the description of a tool. A tool bound in MakeTools but lacking a
// row here would require "admin" and be described as "No description available". The array size is
// written out and has to grow with a new row.
constexpr std::array<ToolInfo, 11> kTools = {{
    {"get_system_status", kLevelRead,
     "Returns the current system status: active plan, scheduler status, time, and timezone"},
    {"list_devices", kLevelRead, "List of all devices (sensors and actuators) with their latest readings"},
    {"read_sensor", kLevelRead, "Reads the current value from a specific sensor by ID"},
    {"get_journal", kLevelRead, "Returns the journal for a specific date (events, sessions, execution traces)"},
    {"query_insights", kLevelRead, "Funnel analysis - provide criteria and receive statistics from historical data"},
    {"get_sensor_history", kLevelRead, "Returns historical data from Sensor Lab for a specific period"},
    {"list_alerts", kLevelRead, "List of active notification rules and channels"},
    {"get_active_plan", kLevelRead, "Returns the currently active plan/template and its time windows"},
    {"list_flows", kLevelRead, "List of all Flow diagrams (automations)"},
    {"get_resource_stats", kLevelRead, "Resource statistics (consumed ml, levels, dosing)"},
    {"send_command", kLevelWrite, "Sends a command to a device (ON/OFF for actuators, READ for sensors)"},
}};

// Names kept in the permission table for tools that do not exist; a call naming one is answered
// like any unregistered name.
constexpr std::array<std::pair<const char*, const char*>, 4> kReservedLevels = {{
    {"control_relay", kLevelWrite},
    {"execute_flow", kLevelWrite},
    {"start_plan", kLevelAdmin},
    {"stop_plan", kLevelAdmin},
}};

// The pointer refers to the static table and stays valid for the whole run; null means the name
// has no row.
const ToolInfo* FindTool(const std::string& name) {
  for (const auto& t : kTools)
    if (name == t.name) return &t;
  return nullptr;
}

// One argument in a tool's input schema. It has no type field because getToolInputSchema declares
// every argument as a string, dates and identifiers included.
struct Property {
  const char* name;
  const char* description;
  std::vector<std::string> enumValues;
  bool required;
};

// Describes arguments for the schema only; the handlers check their input on their own, so a new
// required argument needs a change in both places. The result is empty for a tool without
// arguments and for an unknown name alike.
std::vector<Property> PropertiesOf(const std::string& tool) {
  if (tool == "list_devices")
    return {
        {"type", "Filter by device type: 'SENSOR', 'ACTUATOR', or empty for all", {"SENSOR", "ACTUATOR", ""}, false}};
  if (tool == "read_sensor") return {{"deviceId", "UUID of the sensor", {}, true}};
  if (tool == "get_journal") return {{"date", "Date in YYYY-MM-DD format", {}, true}};
  if (tool == "query_insights")
    return {{"resourceRole", "Resource role (e.g. 'water', 'ph_up', 'nutrient_a')", {}, true},
            {"startDate", "Start date (YYYY-MM-DD)", {}, false},
            {"endDate", "End date (YYYY-MM-DD)", {}, false}};
  if (tool == "get_sensor_history")
    return {{"deviceId", "UUID of the sensor", {}, true},
            {"startDate", "Start date (ISO 8601)", {}, true},
            {"endDate", "End date (ISO 8601)", {}, true}};
  // The schema names the resource role while the tool reads "period" (default "30d").
  if (tool == "get_resource_stats") return {{"resourceRole", "Resource role (e.g. 'water', 'ph_up')", {}, false}};
  if (tool == "send_command")
    return {{"deviceId", "UUID of the device", {}, true},
            {"command", "Command: ON, OFF or READ", {"ON", "OFF", "READ"}, true}};
  return {};
}

Error Wrapped(const std::string& context, const Error& cause) { return Error::Wrap(context, cause); }

// The named members of a stored-reading map, null where it has none.
json::Value CopyMembers(const json::Value& from, std::initializer_list<const char*> keys) {
  json::Value out = json::Map();
  for (const char* k : keys) {
    const json::Value* v = json::Member(from, k);
    // A missing member is still written, as null, so the answer has the same keys whatever the
    // reading contains.
    json::MapSet(out, k, v != nullptr ? *v : json::Value());
  }
  return out;
}

// The methods share one signature so that MakeTools can bind them all through the same member
// pointer type. They are const and the object holds nothing but references and a pointer to
// services, so one instance serves all the handlers.
class Tools {
 public:
  explicit Tools(const ToolServices& s) : s_(s) {}

  Result<json::Value> GetSystemStatus(const json::Value&) const {
    // The answer when no plan can be read; it is replaced as a whole when the lookup succeeds, so
    // both cases have the same keys.
    json::Value plan = json::Map({{"status", "no_active_plan"}, {"name", ""}});
    // Any failure, no plan included, reads as no plan.
    if (auto p = s_.plans.GetActivePlan(); p.ok()) plan = json::Map({{"status", p->Status}, {"name", p->Name}});
    return json::Map({{"status", "operational"}, {"activePlan", std::move(plan)}, {"time", s_.time.GetStatus()}});
  }

  Result<json::Value> ListDevices(const json::Value& args) const {
    const std::string filter = StringArg(args, "type");
    auto devices = s_.devices.GetDevices(false);
    if (!devices.ok()) return Wrapped("failed to get devices: ", devices.error());
    json::Value list = json::Value::array();
    for (const auto& d : *devices) {
      // The comparison is exact and an unknown type is not an error: "sensor" in lower case
      // matches no "SENSOR" device. An absent or non-string filter arrives as empty text and lets
      // every device through.
      if (!filter.empty() && filter != d.Type) continue;
      // Stays null for a device that is not a sensor and for a sensor whose reading fails, so one
      // failed reading does not remove the device or fail the whole list.
      json::Value last;
      if (d.Type == "SENSOR") {
        if (auto r = s_.reader.GetLastReading(d.ID); r.ok()) last = CopyMembers(*r, {"value", "unit", "timestamp"});
      }
      list.push_back(json::Map({{"id", d.ID},
                                {"name", d.Name},
                                {"type", d.Type},
                                {"isEnabled", d.IsEnabled},
                                {"lastReading", std::move(last)}}));
    }
    // Taken before the list is moved into the answer; read afterwards, it would give the size of a
    // moved-from value.
    const std::size_t count = list.size();
    return json::Map({{"filter", filter}, {"devices", std::move(list)}, {"count", count}});
  }

  Result<json::Value> ReadSensor(const json::Value& args) const {
    const std::string id = StringArg(args, "deviceId");
    if (id.empty()) return Error("deviceId is required");
    auto device = s_.devices.GetDeviceFormatted(id);
    if (!device.ok()) return Wrapped("device not found: ", device.error());
    // The type is checked before the reading is fetched, so an actuator's identifier gets an
    // answer naming its actual type instead of a reading error.
    if (device->Type != "SENSOR") return Error("device " + id + " is not a sensor (type: " + device->Type + ")");
    auto reading = s_.reader.GetLastReading(id);
    if (!reading.ok()) return Wrapped("failed to read sensor: ", reading.error());
    json::Value out = CopyMembers(*reading, {"value", "unit", "timestamp"});
    json::MapSet(out, "deviceId", id);
    json::MapSet(out, "name", device->Name);
    return out;
  }

  Result<json::Value> GetJournal(const json::Value& args) const {
    const std::string date = StringArg(args, "date");
    if (date.empty()) return Error("date is required (YYYY-MM-DD)");
    // The service is built for this call alone, so no journal state passes from one request to the
    // next.
    history::AnalyticsJournalService journal(s_.db, s_.time);
    auto day = journal.GetJournalForDay(date);
    if (!day.ok()) return Wrapped("failed to get journal: ", day.error());
    return history::ToJson(*day);
  }

  Result<json::Value> QueryInsights(const json::Value& args) const {
    const std::string role = StringArg(args, "resourceRole");
    if (role.empty()) return Error("resourceRole is required");
    // One criterion and one target on the role's "amount"; the schema's dates are not read.
    analytics::Criterion criterion;
    criterion.AnalyticsLabel = role;
    criterion.MetricKey = "amount";
    analytics::TargetResource target;
    target.AnalyticsLabel = role;
    target.MetricKey = "amount";
    analytics::AnalyticsInsightService insights(s_.db);
    auto r = insights.GetInsights({criterion}, {target});
    if (!r.ok()) return Wrapped("failed to get insights: ", r.error());
    return analytics::ToJson(*r);
  }

  Result<json::Value> GetSensorHistory(const json::Value& args) const {
    const std::string id = StringArg(args, "deviceId");
    if (id.empty()) return Error("deviceId is required");
    const std::string start = StringArg(args, "startDate");
    const std::string end = StringArg(args, "endDate");
    // Either bound missing fails the call. Only emptiness is tested here; the texts go to the
    // sensor lab as they were sent.
    if (start.empty() || end.empty()) return Error("startDate and endDate are required");
    analytics::AnalyticsSensorService lab(analytics::AnalyticsSensorService::Options{.db = s_.db, .time = &s_.time});
    // No interval: the sensor lab chooses one from the span.
    auto r = lab.GetSensorLab(start, end, {id}, "");
    if (!r.ok()) return Wrapped("failed to get sensor history: ", r.error());
    return r->ToJson();
  }

  Result<json::Value> ListAlerts(const json::Value&) const {
    auto providers = db::ListNotificationProviders(s_.db);
    if (!providers.ok()) return Wrapped("failed to get providers: ", providers.error());
    // Channels and rules come from the service, while the providers were read straight from the
    // database. The pointer may be null, so this test must come before the first use below.
    if (s_.notifications == nullptr) return Error("failed to get channels: the notification service is not running");
    auto channels = s_.notifications->GetChannels();
    if (!channels.ok()) return Wrapped("failed to get channels: ", channels.error());
    auto rules = s_.notifications->GetRules();
    if (!rules.ok()) return Wrapped("failed to get rules: ", rules.error());
    json::Value p = json::Value::array(), c = json::Value::array(), r = json::Value::array();
    for (const auto& x : *providers) p.push_back(x.ToJson());
    for (const auto& x : *channels) c.push_back(x.ToJson());
    for (const auto& x : *rules) r.push_back(x.ToJson());
    return json::Map({{"providers", std::move(p)}, {"channels", std::move(c)}, {"rules", std::move(r)}});
  }

  Result<json::Value> GetActivePlan(const json::Value&) const {
    auto plan = s_.plans.GetActivePlan();
    if (!plan.ok()) {
      // Having no plan is a normal answer here, with a null "plan"; any other failure is returned
      // as an error. GetSystemStatus, by contrast, reports both cases as no active plan.
      if (db::IsRecordNotFound(plan.error()))
        return json::Map({{"plan", nullptr}, {"status", "No active plan loaded"}});
      return Wrapped("failed to get active plan: ", plan.error());
    }
    return json::Map({{"plan", json::Map({{"id", plan->ID}, {"name", plan->Name}, {"status", plan->Status}})},
                      {"status", "Active plan loaded"}});
  }

  Result<json::Value> ListFlows(const json::Value&) const {
    auto flows = db::ListFlows(s_.db, false);
    if (!flows.ok()) return Wrapped("failed to get flows: ", flows.error());
    json::Value list = json::Value::array();
    for (const auto& f : *flows)
      list.push_back(json::Map({{"id", f.ID}, {"name", f.Name}, {"description", f.Description}, {"mode", f.Mode}}));
    // Counted before the move below empties the list, as in ListDevices.
    const std::size_t count = list.size();
    return json::Map({{"flows", std::move(list)}, {"count", count}});
  }

  Result<json::Value> GetResourceStats(const json::Value& args) const {
    std::string period = StringArg(args, "period");
    // Covers an absent, null, non-string or empty period; any other text goes to the service
    // unchanged.
    if (period.empty()) period = "30d";
    analytics::AnalyticsResourceService resources(s_.db, s_.time, s_.units);
    auto r = resources.GetDashboardData(period);
    if (!r.ok()) return Wrapped("failed to get dashboard data: ", r.error());
    return r->ToJson();
  }

  // The device type is not checked: the command road answers what the device cannot do.
  Result<json::Value> SendCommand(const json::Value& args) const {
    const std::string id = StringArg(args, "deviceId");
    if (id.empty()) return Error("missing required argument: deviceId");
    const std::string command = StringArg(args, "command");
    if (command.empty()) return Error("missing required argument: command");
    // The command list is applied before the device service is reached, so a refused command never
    // gets to a device. The match is exact: "on" is refused, "ON" passes.
    if (!IsAllowedCommand(command))
      return Error("command '" + command + "' not allowed. Allowed commands: ON, OFF, READ");
    auto r = s_.commands.SendCommand(id, command);
    if (!r.ok()) return Wrapped("command '" + command + "' failed on device '" + id + "': ", r.error());
    return json::Map({{"deviceId", id}, {"command", command}, {"result", std::move(*r)}});
  }

 private:
  // Copying ToolServices copies references and a pointer, not the services, which must therefore
  // live as long as any handler made from this object.
  const ToolServices s_;
};

}  // namespace

// Absent, mistyped and empty arguments all come back as "", which is why the handlers treat empty
// text as a missing argument.
std::string StringArg(const json::Value& args, const std::string& key) {
  const std::string* s = json::StringMember(args, key);
  return s != nullptr ? *s : std::string();
}

std::string RequiredLevel(const std::string& tool) {
  if (const ToolInfo* t = FindTool(tool)) return t->level;
  for (const auto& [name, level] : kReservedLevels)
    if (tool == name) return level;
  // An unknown name gets the strictest level, so a tool left out of both tables is open to "admin"
  // alone.
  return kLevelAdmin;
}

bool HasPermission(const std::string& configured, const std::string& tool) {
  const std::string required = RequiredLevel(tool);
  if (configured == kLevelAdmin) return true;
  // With "readwrite", "send_command" (write) is allowed and "start_plan" (admin) is not.
  if (configured == "readwrite") return required == kLevelRead || required == kLevelWrite;
  // Every other configured text ends here, an empty or misspelt one included. Even "write" grants
  // the read tools only, because the configured value is "readwrite" and not the name of a level.
  return required == kLevelRead;
}

bool IsAllowedCommand(const std::string& command) { return command == "ON" || command == "OFF" || command == "READ"; }

std::string getToolDescription(const std::string& name) {
  if (const ToolInfo* t = FindTool(name)) return t->description;
  return "No description available";
}

// Builds the schema from PropertiesOf. For "send_command" it has two string properties, an "enum"
// on "command", and "required" holding "deviceId" and "command". For "list_devices" the one
// property is optional, so "required" is left out.
json::Value getToolInputSchema(const std::string& name) {
  json::Value schema = json::Value::object();
  schema["type"] = "object";
  json::Value properties = json::Value::object();
  json::Value required = json::Value::array();
  for (const Property& p : PropertiesOf(name)) {
    json::Value prop = json::Value::object();
    prop["type"] = "string";
    prop["description"] = p.description;
    if (!p.enumValues.empty()) prop["enum"] = p.enumValues;
    properties[p.name] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  // Set even when there are no properties, so a tool without arguments still shows an empty object
  // here.
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

std::vector<NamedTool> MakeTools(const ToolServices& services) {
  // Each handler holds a share of this object, so it lives until the last copy of the last handler
  // is gone, well after this function returns.
  auto tools = std::make_shared<const Tools>(services);
  auto bind = [&](Result<json::Value> (Tools::*fn)(const json::Value&) const) -> ToolHandler {
    // The inner lambda captures the shared pointer and the member pointer by value. It outlives
    // this call, so capturing by reference, as the outer lambda does, would leave it with dangling
    // references.
    return [tools, fn](const json::Value& args) { return ((*tools).*fn)(args); };
  };
  // This order is the order of registration and of the protocol server's definitions. Names must
  // be unique, since a duplicate makes registerAllTools fail and with it the gateway's start.
  return {
      {"get_system_status", bind(&Tools::GetSystemStatus)},
      {"list_devices", bind(&Tools::ListDevices)},
      {"read_sensor", bind(&Tools::ReadSensor)},
      {"get_journal", bind(&Tools::GetJournal)},
      {"query_insights", bind(&Tools::QueryInsights)},
      {"get_sensor_history", bind(&Tools::GetSensorHistory)},
      {"list_alerts", bind(&Tools::ListAlerts)},
      {"get_active_plan", bind(&Tools::GetActivePlan)},
      {"list_flows", bind(&Tools::ListFlows)},
      {"get_resource_stats", bind(&Tools::GetResourceStats)},
      {"send_command", bind(&Tools::SendCommand)},
  };
}

}  // namespace vm::gateway
