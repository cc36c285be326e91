#pragma once
// What a pre-flight is asked and answers, shared by the floors on either side of it: the hardware
// judges (hardware::CanDevicesExecute, from the stored rows), the scheduling asks before every run
// and before a plan starts. Types only; the judgement is the hardware's.
#include <string>
#include <vector>

#include "core/json.h"

namespace vm::hardware {

// One block of a flow that names a device.
struct DeviceEntry {
  std::string DeviceID;
  std::string NodeType;  // "SENSOR_READ", "ACTUATOR_SET", ...
  std::string NodeLabel;
};

// One flow the flow guard checks; a plan's check takes a list of them.
struct FlowCheckEntry {
  std::string FlowID;
  std::string FlowName;
};

// One blocking device.
struct PreFlightIssue {
  std::string FlowID;    // left empty here; the flow guard fills it
  std::string FlowName;  // likewise
  std::string NodeLabel;
  std::string DeviceID;
  std::string DeviceName;
  std::string Status;
  std::string Reason;  // "DB_FETCH_FAILED", "DEVICE_NOT_FOUND", "CONTROLLER_SLEEPING_NO_COMMAND", ...

  // flowId, flowName, nodeLabel, deviceId, deviceName, status, reason; all of them, always.
  json::Value ToJson() const;
  bool operator==(const PreFlightIssue&) const = default;
};

struct PreFlightResult {
  bool CanExecute = true;              // no issue was found
  std::vector<PreFlightIssue> Issues;  // in the order found
};

}  // namespace vm::hardware
