/*
 * Collects the devices that a flow's stored nodes name, hands them to the injected judgement and
 * stamps the flow's id and name on each issue that comes back. The row is either looked up by id
 * or passed in by the caller, and both ways meet in DevicesOfRow, so one set of rules reads the
 * nodes. CheckAll repeats the single check per entry and folds the blocked flows into one answer.
 */
#include "scheduling/flow_guard.h"

#include <optional>
#include <utility>

#include "automation/flow.h"
#include "core/json.h"
#include "core/json_decode.h"
#include "db/flow_store.h"

namespace vm::scheduling {

namespace {

struct FlowDevices {
  std::string name;  // the stored name; empty for an unknown flow
  std::vector<hardware::DeviceEntry> devices;
};

Result<FlowDevices> DevicesOfRow(const db::Flow* flow);

Result<FlowDevices> ReadFlowDevices(db::Database& db, const std::string& flowId) {
  Result<db::Flow> flow = db::FindAnyFlow(db, flowId);
  if (!flow) {
    // A flow that is gone names no device: the run itself reports the missing flow.
    if (db::IsRecordNotFound(flow.error())) return FlowDevices{};
    return flow.error();
  }
  return DevicesOfRow(&*flow);
}

// A null row and an empty node text both give no devices, but the second keeps the flow's name.
// Text that does not parse or decode fails the whole flow, so a caller never gets a partial device
// list.
Result<FlowDevices> DevicesOfRow(const db::Flow* flow) {
  FlowDevices out;
  if (flow == nullptr) return out;
  out.name = flow->Name;
  if (flow->NodesJSON.empty()) return out;

  std::string parseError;
  std::optional<json::Value> parsed = json::TryParse(flow->NodesJSON, &parseError);
  if (!parsed) return Error("invalid nodes json: " + parseError);
  Result<std::vector<automation::Node>> nodes = automation::DecodeNodes(*parsed);
  if (!nodes) return Error::Wrap("invalid nodes json: ", nodes.error());

  for (const automation::Node& node : *nodes) {
    if (!node.Params.is_object()) continue;
    // A "label" of another kind makes the parameters unreadable as a device reference.
    if (const json::Value* label = json::FindMember(node.Params, "label");
        label != nullptr && !label->is_string() && !label->is_null())
      continue;
    std::string deviceId = automation::ReadTextMember(node.Params, "deviceId");
    if (deviceId.empty()) continue;
    // Nothing merges entries: a device named by two nodes is listed twice, each time with that
    // node's type and label.
    out.devices.push_back({std::move(deviceId), node.Type, automation::ReadTextMember(node.Params, "label")});
  }
  return out;
}

}  // namespace

Result<std::vector<hardware::DeviceEntry>> FlowDeviceEntries(db::Database& db, const std::string& flowId) {
  Result<FlowDevices> read = ReadFlowDevices(db, flowId);
  if (!read) return read.error();
  return std::move(read->devices);
}

FlowGuard::FlowGuard(db::Database& db, PreFlight preflight) : db_(db), preflight_(std::move(preflight)) {}

Result<std::vector<hardware::DeviceEntry>> FlowGuard::DevicesOf(const std::string& flowId) const {
  return FlowDeviceEntries(db_, flowId);
}

Result<hardware::PreFlightResult> FlowGuard::Check(const std::string& flowId, const db::Flow* flow) const {
  Result<FlowDevices> read = DevicesOfRow(flow);
  if (!read) return read.error();
  hardware::PreFlightResult result = preflight_(read->devices);
  // The judgement sees only devices, so the flow's identity has to be added here.
  for (hardware::PreFlightIssue& issue : result.Issues) {
    issue.FlowID = flowId;
    issue.FlowName = read->name;
  }
  return result;
}

Result<hardware::PreFlightResult> FlowGuard::CheckSingle(const std::string& flowId, const std::string& flowName) const {
  Result<FlowDevices> read = ReadFlowDevices(db_, flowId);
  if (!read) return read.error();
  // The entry {"f1", "Dose"} labels its issues Dose, while {"f2", ""} falls back to the stored
  // name.
  const std::string& name = flowName.empty() ? read->name : flowName;
  hardware::PreFlightResult result = preflight_(read->devices);
  for (hardware::PreFlightIssue& issue : result.Issues) {
    issue.FlowID = flowId;
    issue.FlowName = name;
  }
  return result;
}

Result<hardware::PreFlightResult> FlowGuard::Check(const std::string& flowId) const { return CheckSingle(flowId, ""); }

FlowGuardControl::Answer FlowGuard::CheckAll(const std::vector<hardware::FlowCheckEntry>& flows) {
  Answer answer;
  for (const hardware::FlowCheckEntry& entry : flows) {
    Result<hardware::PreFlightResult> r = CheckSingle(entry.FlowID, entry.FlowName);
    // An unreadable flow is not the hardware's fault; its run reports it.
    if (!r || r->CanExecute) continue;
    // One blocked flow settles the flag, but the loop goes on to collect the issues of later ones.
    // Issues of a flow that can still execute are left out.
    answer.result.CanExecute = false;
    for (hardware::PreFlightIssue& issue : r->Issues) answer.result.Issues.push_back(std::move(issue));
  }
  return answer;
}

}  // namespace vm::scheduling
