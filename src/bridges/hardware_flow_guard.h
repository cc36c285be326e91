#pragma once
// The flow guard of the running system: each flow's devices judged by the hardware service's
// pre-flight (HardwareService::CanDevicesExecute), from the stored device rows, no board asked.
//
//   auto guard = bridges::MakeHardwareFlowGuard(db, hardwareService);  // the scheduler's and the plan's
#include <memory>

#include "scheduling/flow_guard.h"

namespace vm::hardware {
class HardwareService;
}

namespace vm::bridges {

// `db` and `hardware` must outlive the guard.
std::shared_ptr<scheduling::FlowGuard> MakeHardwareFlowGuard(db::Database& db,
                                                             const hardware::HardwareService& hardware);

}  // namespace vm::bridges
