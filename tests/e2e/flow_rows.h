#pragma once
// Flows saved through the flows REST as the editor saves them, and row counts read from the
// server's database, for the black-box tests of flow runs.
#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {

// One flow node as the editor stores it.
inline std::string Node(const std::string& id, const std::string& type, json::Value params) {
  return json::Dump(
      json::Value{{"id", id}, {"type", type}, {"position", {{"x", 0}, {"y", 0}}}, {"params", std::move(params)}});
}

// A node list from Node()s.
inline std::string Nodes(const std::vector<std::string>& nodes) {
  std::string out = "[";
  for (size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
  return out + "]";
}

// "a -> b -> c ..." as edges without handles.
inline std::string Chain(const std::vector<std::string>& ids) {
  json::Value edges = json::Value::array();
  for (size_t i = 0; i + 1 < ids.size(); ++i)
    edges.push_back(json::Value{{"id", std::to_string(i)}, {"source", ids[i]}, {"target", ids[i + 1]}});
  return json::Dump(edges);
}

// Saves a flow through POST /api/flows, as the editor does: active, validated, pausing on a
// time-out, declaring the variables of `variables` (a JSON array).
inline void PutFlow(const ServerProcess& srv, const std::string& id, const std::string& nodes, const std::string& edges,
                    int timeoutSec = 0, const std::string& variables = "[]") {
  const json::Value body = {{"id", id},
                            {"name", "Flow " + id},
                            {"nodes", json::Parse(nodes)},
                            {"edges", json::Parse(edges)},
                            {"variables", json::Parse(variables)},
                            {"isActive", true},
                            {"validationStatus", "VALID"},
                            {"timeoutSec", timeoutSec},
                            {"onTimeout", "PAUSE"}};
  auto r = Http("POST", srv.Url("/api/flows"), json::Dump(body), kJson);
  ASSERT_EQ(r.status, 200) << "saving flow " << id << ": " << r.error << r.body;
}

// A plan template of one window "w1" over the whole day whose one trigger "tr1" runs `flowId`
// under a condition that never holds (a minute of the day past 1439): the plan runs no flow of its
// own, so none comes between a test's steps.
inline json::Value IdleTemplate(const std::string& name, const std::string& flowId) {
  const json::Value never = {{"sensorId", "system:time"}, {"operator", ">"}, {"value", 5000}};
  const json::Value trigger = {
      {"id", "tr1"},
      {"name", "Dose"},
      {"conditionEnabled", true},
      {"conditionGroups",
       json::Value::array({{{"id", "g1"}, {"logicalOperator", "AND"}, {"conditions", json::Value::array({never})}}})},
      {"actions", json::Value::array({{{"flowId", flowId}, {"order", 0}}})}};
  const json::Value window = {{"id", "w1"},         {"name", "All day"},   {"startTime", "00:00"},
                              {"endTime", "23:59"}, {"checkInterval", 60}, {"triggers", json::Value::array({trigger})}};
  return {{"name", name}, {"minCycleInterval", 60}, {"timeSlots", json::Value::array({window})}};
}

// The first column of the first row of `sql`, its one "?" bound to `arg` when given.
inline long CountRows(const ServerProcess& srv, const std::string& sql, const std::string* arg = nullptr) {
  SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  SQLite::Statement q(db, sql);
  if (arg != nullptr) q.bind(1, *arg);
  if (!q.executeStep()) return 0;
  return q.getColumn(0).getInt64();
}

// START -> (WAIT `waitSeconds`) -> `device` on for `seconds` -> END.
inline void PutPulseFlow(const ServerProcess& srv, const std::string& id, const std::string& device, int seconds,
                         int waitSeconds = 0) {
  std::vector<std::string> nodes = {Node("s", "START", json::Value::object())};
  std::vector<std::string> chain = {"s"};
  if (waitSeconds > 0) {
    nodes.push_back(Node("w", "WAIT", {{"label", "Settle"}, {"duration", waitSeconds}, {"durationUnit", "sec"}}));
    chain.push_back("w");
  }
  nodes.push_back(Node("a", "ACTUATOR_SET",
                       {{"label", "Pulse"}, {"deviceId", device}, {"action", "PULSE_ON"}, {"duration", seconds}}));
  nodes.push_back(Node("e", "END", json::Value::object()));
  chain.push_back("a");
  chain.push_back("e");
  PutFlow(srv, id, Nodes(nodes), Chain(chain));
}

// The stored "status" of a row of `table` (a fixed name), "<missing>" without the row.
inline std::string StoredStatus(const ServerProcess& srv, const std::string& table, const std::string& id) {
  SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  SQLite::Statement q(db, "SELECT status FROM " + table + " WHERE id = ?");
  q.bind(1, id);
  return q.executeStep() ? q.getColumn(0).getString() : "<missing>";
}

// The active plan's stored state of one window, null when it has none.
inline json::Value PlanWindowState(const ServerProcess& srv, const std::string& windowId) {
  const json::Value plan = Data(Http("GET", srv.Url("/api/activeplan")));
  if (!plan.is_object() || !plan["runtimeState"].is_string()) return nullptr;
  auto state = json::TryParse(plan["runtimeState"].get<std::string>());
  if (!state || !state->is_object() || !(*state)["windowStates"].is_object()) return nullptr;
  json::Value& windows = (*state)["windowStates"];
  return windows.contains(windowId) ? windows[windowId] : json::Value();
}

}  // namespace vm::e2e
