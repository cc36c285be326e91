#pragma once
// Which ports of a controller are in use, computed from the database on every call: the ports of
// the controller's template, the saved port states of the controller row, the devices wired to
// the controller and the channels of its relay boards. Nothing is cached.
//
//   PortOrchestrator ports(db, templates);
//   if (auto st = ports.ValidatePortAvailability(controllerId, "D2", ""); !st) return st.error();
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace vm::db {
class Database;
}

namespace vm::hardware {

class TemplateManager;

class PortOrchestrator {
 public:
  PortOrchestrator(db::Database& db, const TemplateManager& templates) : db_(db), templates_(templates) {}

  // An object from port id to the port's state ("isLocked", "isOccupied", "pwm", "type",
  // "mappedPins", "triggerLogic", "devicesCount", "connectedDevices", and "occupiedBy" /
  // "lockedByInterface" where they apply). Fails with the store's error for an unknown or deleted
  // controller, and with "template not found for controller type: <type>".
  Result<json::Value> GetControllerPortsStatus(const std::string& controllerId) const;

  // Ok when `portId` may be used by the device `ownDeviceId` (empty while creating a device or a
  // relay board); otherwise the reason as its error text.
  Status ValidatePortAvailability(const std::string& controllerId, const std::string& portId,
                                  const std::string& ownDeviceId) const;

  // Ok when no other device on bus port `busPortId` of the controller has slave id `slaveId`.
  Status ValidateSlaveIDAvailability(const std::string& controllerId, const std::string& busPortId, int64_t slaveId,
                                     const std::string& ownDeviceId) const;

 private:
  db::Database& db_;
  const TemplateManager& templates_;
};

}  // namespace vm::hardware
