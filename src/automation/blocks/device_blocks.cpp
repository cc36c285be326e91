/*
 * Binds three block type names to the factories that build their executors, in the registry the
 * caller passes in.
 */
#include "automation/blocks/device_blocks.h"

#include "automation/blocks/actuator_set_block.h"
#include "automation/blocks/loop_block.h"
#include "automation/blocks/sensor_read_block.h"

namespace vm::automation {

void RegisterDeviceBlocks(BlockRegistry& registry) {
  registry.Register("SENSOR_READ", NewSensorReadBlock);
  registry.Register("ACTUATOR_SET", NewActuatorSetBlock);
  registry.Register("LOOP", NewLoopBlock);
}

}  // namespace vm::automation
