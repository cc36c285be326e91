#pragma once
// The blocks that touch the installation or repeat part of a flow, registered under their type
// names:
//
//   BlockRegistry registry;
//   RegisterDeviceBlocks(registry);  // SENSOR_READ ACTUATOR_SET LOOP
#include "automation/block.h"

namespace vm::automation {

void RegisterDeviceBlocks(BlockRegistry& registry);

}  // namespace vm::automation
