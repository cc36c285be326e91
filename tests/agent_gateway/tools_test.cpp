// The eleven tools over the real services and a simulated board: their results, their exact error
// texts, the registry, the levels, the schemas and the protocol adapter.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "db/flow_store.h"
#include "db/notification_store.h"
#include "gateway/mcp_server.h"
#include "gateway_fixture.h"

namespace vm::gateway {
namespace {

using Tools = GatewayFixture;

// Compared element by element with MakeTools, so the order counts, and tests also index into it: 1
// is list_devices, 10 is send_command. A new tool needs an entry here and a new count wherever 11
// is expected.
const std::vector<std::string> kOrder = {"get_system_status", "list_devices",       "read_sensor", "get_journal",
                                         "query_insights",    "get_sensor_history", "list_alerts", "get_active_plan",
                                         "list_flows",        "get_resource_stats", "send_command"};

// A success comes back as "<ok: ...>" with its JSON, so a comparison with an expected error text
// fails and shows the result, and error() is never asked of a success.
std::string ErrorOf(const Result<json::Value>& r) {
  return r.ok() ? "<ok: " + json::Dump(*r) + ">" : r.error().Message();
}

TEST_F(Tools, RegisterInTheirOrderAndAnswerTheirLevels) {
  std::vector<std::string> names;
  for (const auto& t : MakeTools(Services())) names.push_back(t.name);
  EXPECT_EQ(names, kOrder);

  ToolRegistry registry;
  ProtocolServer server(kServerName, "1.2.3");
  ASSERT_TRUE(registerAllTools(server, registry, MakeTools(Services())).ok());
  const auto listed = registry.List();
  // Compared as sets because the registry's own listing order is not part of what is checked; the
  // server's order is, by index, below.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), std::set<std::string>(kOrder.begin(), kOrder.end()));
  ASSERT_EQ(server.Tools().size(), 11u);
  EXPECT_EQ(server.Tools()[10].name, "send_command");
  EXPECT_EQ(server.Tools()[1].description, "List of all devices (sensors and actuators) with their latest readings");
  EXPECT_EQ(json::Dump(server.Capabilities()), R"({"tools":{"listChanged":true}})");
  // A second definition of a name is refused, and so is the registration.
  EXPECT_FALSE(registerAllTools(server, registry, MakeTools(Services())).ok());

  struct Case {
    std::string level, tool;
    bool allowed;
  };
  // Levels match by exact case: "readwrite" may send commands, "ReadWrite" and "Admin" may not. An
  // empty level still reaches a reading tool. A name the table doesn't know needs admin, so
  // "anything" passes for admin while "unknown_tool" is refused to readwrite. Some names here,
  // such as start_plan, have permissions but are not among the eleven tools.
  const Case cases[] = {
      {"read", "list_devices", true},       {"read", "send_command", false},      {"ReadWrite", "send_command", false},
      {"readwrite", "send_command", true},  {"readwrite", "start_plan", false},   {"admin", "start_plan", true},
      {"Admin", "send_command", false},     {"", "get_system_status", true},      {"admin", "anything", true},
      {"readwrite", "control_relay", true}, {"readwrite", "unknown_tool", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasPermission(c.level, c.tool), c.allowed) << c.level << " " << c.tool;
  // The required level is called "write", while the level a caller holds is called "readwrite";
  // the two vocabularies must not be mixed up.
  EXPECT_EQ(RequiredLevel("send_command"), "write");
  EXPECT_EQ(RequiredLevel("execute_flow"), "write");
  EXPECT_EQ(RequiredLevel("stop_plan"), "admin");
  EXPECT_EQ(RequiredLevel("nope"), "admin");
  for (const char* c : {"ON", "OFF", "READ"}) EXPECT_TRUE(IsAllowedCommand(c));
  // The match is exact, with no trimming or case folding: "ON " with its trailing space is refused
  // just like "on".
  for (const char* c : {"on", "Off", "PULSE_ON", "", "ON "}) EXPECT_FALSE(IsAllowedCommand(c));
}

TEST_F(Tools, DescribeTheirArguments) {
  EXPECT_EQ(getToolDescription("nope"), "No description available");
  EXPECT_EQ(getToolDescription("send_command"), "Sends a command to a device (ON/OFF for actuators, READ for sensors)");
  // An unknown name gets the same empty schema as a tool without arguments, and neither carries a
  // "required" key.
  EXPECT_EQ(json::Dump(getToolInputSchema("nope")), R"({"type":"object","properties":{}})");
  EXPECT_EQ(json::Dump(getToolInputSchema("list_flows")), R"({"type":"object","properties":{}})");
  // Compared as text, so the order of the keys is pinned along with their values.
  EXPECT_EQ(json::Dump(getToolInputSchema("send_command")),
            R"({"type":"object","properties":{"deviceId":{"type":"string","description":"UUID of the device"},)"
            R"("command":{"type":"string","description":"Command: ON, OFF or READ","enum":["ON","OFF","READ"]}},)"
            R"("required":["deviceId","command"]})");
  EXPECT_EQ(json::Dump(getToolInputSchema("list_devices")),
            R"({"type":"object","properties":{"type":{"type":"string","description":"Filter by device type: )"
            R"('SENSOR', 'ACTUATOR', or empty for all","enum":["SENSOR","ACTUATOR",""]}}})");
  EXPECT_EQ(getToolInputSchema("get_sensor_history")["required"], json::Parse(R"(["deviceId","startDate","endDate"])"));
  EXPECT_EQ(getToolInputSchema("query_insights")["required"], json::Parse(R"(["resourceRole"])"));
  // The raw strings use the delimiter x because the description ends in a parenthesis followed by
  // a quote, which would close a plain raw string early.
  EXPECT_EQ(json::Dump(getToolInputSchema("get_resource_stats")),
            R"x({"type":"object","properties":{"resourceRole":{"type":"string",)x"
            R"x("description":"Resource role (e.g. 'water', 'ph_up')"}}})x");
}

TEST_F(Tools, StatusAndPlanWithoutAndWithAPlan) {
  auto status = Run("get_system_status");
  ASSERT_TRUE(status.ok()) << ErrorOf(status);
  EXPECT_EQ((*status)["status"], "operational");
  // Without a plan this tool still answers an object, with an empty name and a status, whereas
  // get_active_plan answers a null plan.
  EXPECT_EQ((*status)["activePlan"], json::Map({{"name", ""}, {"status", "no_active_plan"}}));
  std::set<std::string> timeKeys;
  // Only the key names are compared, since the times change from run to run; an added or missing
  // key fails the test.
  for (const auto& [k, _] : (*status)["time"].items()) timeKeys.insert(k);
  EXPECT_EQ(timeKeys, (std::set<std::string>{"isSimulating", "localNow", "now", "simulationOffset", "timezone"}));
  auto plan = Run("get_active_plan", "{}");
  ASSERT_TRUE(plan.ok()) << ErrorOf(plan);
  EXPECT_EQ(json::Dump(*plan), R"({"plan":null,"status":"No active plan loaded"})");

  // The row goes in by SQL, behind the back of plans_, and nothing reloads the service. The next
  // calls must still see it, so an earlier "no plan" answer may not be remembered.
  ASSERT_TRUE(db_->Exec("INSERT INTO active_plans (id, source_template_id, name, status, definition_snapshot) "
                        "VALUES ('AP', 'T1', 'Veg week', 'running', '{}')")
                  .ok());
  status = Run("get_system_status");
  EXPECT_EQ((*status)["activePlan"], json::Map({{"name", "Veg week"}, {"status", "running"}}));
  plan = Run("get_active_plan");
  EXPECT_EQ(json::Dump(*plan),
            R"({"plan":{"id":"AP","name":"Veg week","status":"running"},"status":"Active plan loaded"})");
}

TEST_F(Tools, ListAndReadDevices) {
  // A type that is not a string counts as no filter: 7 is reported back as "" and both devices are
  // listed.
  auto all = Run("list_devices", R"({"type":7})");
  ASSERT_TRUE(all.ok()) << ErrorOf(all);
  EXPECT_EQ((*all)["filter"], "");
  EXPECT_EQ((*all)["count"], 2);
  // Devices are told apart by id, so the list order is free. The pump has no reading at all
  // (null), while the sensor that was never read has a reading object whose value is null.
  for (const auto& d : (*all)["devices"]) {
    if (d["id"] == "P1") {
      EXPECT_TRUE(d["lastReading"].is_null()) << d;
      EXPECT_EQ(d["type"], "ACTUATOR");
      EXPECT_EQ(d["isEnabled"], true);
    } else {
      ASSERT_TRUE(d["lastReading"].is_object()) << d;
      EXPECT_TRUE(d["lastReading"]["value"].is_null()) << d;
      EXPECT_TRUE(d["lastReading"].contains("unit") && d["lastReading"].contains("timestamp")) << d;
    }
  }
  // The filter is case-sensitive, and one that matches nothing gives an empty list with the filter
  // echoed, not an error.
  auto lower = Run("list_devices", R"({"type":"sensor"})");
  EXPECT_EQ((*lower)["count"], 0);
  EXPECT_EQ((*lower)["filter"], "sensor");
  auto sensors = Run("list_devices", R"({"type":"SENSOR"})");
  ASSERT_EQ((*sensors)["count"], 1);
  EXPECT_EQ((*sensors)["devices"][0]["name"], "ph probe");

  EXPECT_EQ(ErrorOf(Run("read_sensor", R"({"deviceId":"P1"})")), "device P1 is not a sensor (type: ACTUATOR)");
  EXPECT_EQ(ErrorOf(Run("read_sensor")), "deviceId is required");
  // An id of the wrong type is reported exactly like a missing one.
  EXPECT_EQ(ErrorOf(Run("read_sensor", R"({"deviceId":5})")), "deviceId is required");
  EXPECT_TRUE(ErrorOf(Run("read_sensor", R"({"deviceId":"X9"})")).starts_with("device not found: "))
      << ErrorOf(Run("read_sensor", R"({"deviceId":"X9"})"));
  // Unknown arguments are ignored, and a sensor without a reading is a success with a null value,
  // not an error.
  auto read = Run("read_sensor", R"({"deviceId":"S1","ignored":true})");
  ASSERT_TRUE(read.ok()) << ErrorOf(read);
  EXPECT_EQ((*read)["deviceId"], "S1");
  EXPECT_EQ((*read)["name"], "ph probe");
  EXPECT_TRUE((*read)["value"].is_null());
}

TEST_F(Tools, SendCommandThroughTheCommandRoad) {
  struct Case {
    std::string args, error;
  };
  // The rows show the order of the checks: deviceId is asked for before command, so no arguments
  // at all complain about deviceId. The unknown device X9 gets its own message only with a command
  // that is on the allowed list.
  const Case refusals[] = {
      {"", "missing required argument: deviceId"},
      {R"({"command":"ON"})", "missing required argument: deviceId"},
      {R"({"deviceId":"P1"})", "missing required argument: command"},
      {R"({"deviceId":"P1","command":"on"})", "command 'on' not allowed. Allowed commands: ON, OFF, READ"},
      {R"({"deviceId":"P1","command":"PULSE_ON"})", "command 'PULSE_ON' not allowed. Allowed commands: ON, OFF, READ"},
      {R"({"deviceId":"X9","command":"ON"})",
       "command 'ON' failed on device 'X9': device X9 not found: record not found"},
  };
  for (const auto& c : refusals) EXPECT_EQ(ErrorOf(Run("send_command", c.args)), c.error) << c.args;
  // Must stay ahead of the first accepted command: it proves that no refusal above put anything on
  // the wire.
  EXPECT_TRUE(board_.Received().empty());

  auto on = Run("send_command", R"({"deviceId":"P1","command":"ON"})");
  ASSERT_TRUE(on.ok()) << ErrorOf(on);
  EXPECT_EQ((*on)["deviceId"], "P1");
  EXPECT_EQ((*on)["command"], "ON");
  EXPECT_TRUE(on->contains("result"));
  std::vector<json::Value> writes;
  // The board may receive other lines as well, so only DIGITAL_WRITE commands are collected, and
  // lines that don't parse as JSON are skipped.
  for (const auto& line : board_.Received()) {
    auto v = json::TryParse(line);
    if (v && v->value("cmd", "") == "DIGITAL_WRITE") writes.push_back((*v)["args"]);
  }
  ASSERT_EQ(writes.size(), 1u);
  // Pin 7 comes from the pump's Hardware.Pin, and 1 is the level written for ON.
  EXPECT_EQ(writes[0], json::Parse("[7,1]"));
  ASSERT_TRUE(Run("send_command", R"({"deviceId":"P1","command":"OFF"})").ok());
}

TEST_F(Tools, HistoryJournalInsightsAlertsFlowsAndResources) {
  EXPECT_EQ(ErrorOf(Run("get_sensor_history")), "deviceId is required");
  EXPECT_EQ(ErrorOf(Run("get_sensor_history", R"({"deviceId":"S1","startDate":"2026-01-01"})")),
            "startDate and endDate are required");
  // The start is a bare date and is refused although the end is a full timestamp. get_journal, in
  // contrast, takes just such a bare date.
  const std::string bare = ErrorOf(
      Run("get_sensor_history", R"({"deviceId":"S1","startDate":"2026-01-01","endDate":"2026-01-02T00:00:00Z"})"));
  EXPECT_TRUE(bare.starts_with("failed to get sensor history: invalid start date: ")) << bare;
  // No readings were stored for S1, so this also shows that an empty range succeeds and still
  // carries "datasets".
  auto lab = Run("get_sensor_history",
                 R"({"deviceId":"S1","startDate":"2026-01-01T00:00:00Z","endDate":"2026-01-02T00:00:00Z"})");
  ASSERT_TRUE(lab.ok()) << ErrorOf(lab);
  EXPECT_TRUE(lab->contains("datasets")) << *lab;

  EXPECT_EQ(ErrorOf(Run("get_journal")), "date is required (YYYY-MM-DD)");
  auto day = Run("get_journal", R"({"date":"2026-01-01"})");
  ASSERT_TRUE(day.ok()) << ErrorOf(day);
  EXPECT_EQ((*day)["date"], "2026-01-01");

  EXPECT_EQ(ErrorOf(Run("query_insights", R"({"startDate":"2026-01-01"})")), "resourceRole is required");
  auto insights = Run("query_insights", R"({"resourceRole":"water"})");
  ASSERT_TRUE(insights.ok()) << ErrorOf(insights);
  EXPECT_TRUE(insights->is_object());

  db::NotificationProvider p;
  p.ID = "prov-1";
  p.Name = "bot";
  p.Type = "telegram";
  p.ConfigEncrypted = "sealed-secret";
  ASSERT_TRUE(db::InsertNotificationProvider(*db_, p).ok());
  auto alerts = Run("list_alerts");
  ASSERT_TRUE(alerts.ok()) << ErrorOf(alerts);
  ASSERT_EQ((*alerts)["providers"].size(), 1u);
  EXPECT_EQ((*alerts)["providers"][0]["name"], "bot");
  EXPECT_EQ(json::Dump(*alerts).find("sealed-secret"), std::string::npos) << *alerts;
  // Searching for "onfig" catches both "Config" and "config", so the sealed field can't slip out
  // under either spelling, even with its value blanked.
  for (const auto& [k, _] : (*alerts)["providers"][0].items()) EXPECT_EQ(k.find("onfig"), std::string::npos) << k;
  EXPECT_TRUE((*alerts)["channels"].is_array());
  EXPECT_TRUE((*alerts)["rules"].is_array());

  db::Flow f;
  f.ID = "F1";
  f.Name = "Irrigate";
  f.Description = "morning";
  f.Mode = "auto";
  ASSERT_TRUE(db::InsertFlow(*db_, f).ok());
  auto flows = Run("list_flows");
  ASSERT_TRUE(flows.ok()) << ErrorOf(flows);
  // The whole answer is compared, so any further flow field that reaches the output fails here.
  EXPECT_EQ(json::Dump(*flows),
            R"({"count":1,"flows":[{"description":"morning","id":"F1","mode":"auto","name":"Irrigate"}]})");

  auto resources = Run("get_resource_stats");
  ASSERT_TRUE(resources.ok()) << ErrorOf(resources);
  EXPECT_TRUE(resources->contains("profiles")) << *resources;
  // "period" is accepted although the tool's input schema declares only resourceRole.
  EXPECT_TRUE(Run("get_resource_stats", R"({"period":"7d"})").ok());
}

TEST_F(Tools, ProtocolAdapterAnswersTextAndErrorResults) {
  ProtocolServer server(kServerName, "1.2.3");
  ToolRegistry registry;
  ASSERT_TRUE(registerAllTools(server, registry, MakeTools(Services())).ok());
  // Arguments that are not an object, here an array, are turned down with the adapter's own text.
  ToolResult bad = server.Call("get_system_status", json::Parse("[1]"));
  EXPECT_TRUE(bad.isError);
  EXPECT_EQ(bad.text, "invalid arguments format");
  ToolResult status = server.Call("get_system_status", json::Value::object());
  EXPECT_FALSE(status.isError);
  // Results go out as map[key:value] text, not JSON. The empty plan name leaves nothing after
  // "name:", and only the start is compared because the times that follow vary.
  EXPECT_TRUE(status.text.starts_with("map[activePlan:map[name: status:no_active_plan] status:operational time:map["))
      << status.text;
  // A handler's error becomes an ordinary result with isError set and its message unchanged.
  ToolResult failed = server.Call("read_sensor", json::Value::object());
  EXPECT_TRUE(failed.isError);
  EXPECT_EQ(failed.text, "deviceId is required");
}

TEST_F(Tools, InitServerFollowsTheSetting) {
  // The configuration is shared by the whole process, so a full copy is kept to put back for the
  // tests that follow.
  const config::Config saved = config::Get();
  config::Mutable().MCP.Enabled = false;
  auto off = InitServer(*db_, MakeTools(Services()), "1.2.3");
  ASSERT_TRUE(off.ok());
  // Being switched off is a success holding a null pointer, so callers must check the pointer as
  // well as ok().
  EXPECT_EQ(off->get(), nullptr);
  config::Mutable().MCP.Enabled = true;
  auto on = InitServer(*db_, MakeTools(Services()), "1.2.3");
  // Restored ahead of the checks on `on`, because a failing ASSERT returns at once and would leave
  // the changed setting behind.
  config::Mutable() = saved;
  ASSERT_TRUE(on.ok()) << on.error().Message();
  ASSERT_NE(on->get(), nullptr);
  EXPECT_EQ((*on)->tools.Size(), 11u);
  EXPECT_EQ((*on)->server.Name(), "VornaLumen");
  EXPECT_EQ((*on)->server.Version(), "1.2.3");
}

}  // namespace
}  // namespace vm::gateway
