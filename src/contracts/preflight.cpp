/*
 * Writes one pre-flight issue as a flat JSON object of strings.
 */
#include "contracts/preflight.h"

namespace vm::hardware {

json::Value PreFlightIssue::ToJson() const {
  json::Value v = json::Value::object();
  // Empty until the flow guard fills them, yet still written.
  v["flowId"] = FlowID;
  v["flowName"] = FlowName;
  v["nodeLabel"] = NodeLabel;
  v["deviceId"] = DeviceID;
  v["deviceName"] = DeviceName;
  v["status"] = Status;
  v["reason"] = Reason;
  return v;
}

}  // namespace vm::hardware
