/*
 * Ties a flow guard's device check to the hardware service through a callback.
 */
#include "bridges/hardware_flow_guard.h"

#include <vector>

#include "hardware/hardware_service.h"

namespace vm::bridges {

std::shared_ptr<scheduling::FlowGuard> MakeHardwareFlowGuard(db::Database& db,
                                                             const hardware::HardwareService& hardware) {
  // A reference capture: the callback asks the live service, not a copy.
  return std::make_shared<scheduling::FlowGuard>(db, [&hardware](const std::vector<hardware::DeviceEntry>& entries) {
    return hardware.CanDevicesExecute(entries);
  });
}

}  // namespace vm::bridges
