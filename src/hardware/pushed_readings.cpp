/*
 * Forwards each step of the pushed-reading pipeline to the routing, template and reader code
 * behind it, and keeps no state beyond three references.
 */
#include "hardware/pushed_readings.h"

#include "hardware/command_building.h"
#include "hardware/sensor_reader.h"
#include "hardware/template_manager.h"

namespace vm::hardware {

std::shared_ptr<const json::Value> PushedReadings::DeviceTemplate(const std::string& id) const {
  return templates_.GetDeviceTemplate(id);
}

// Goes through a static function, so parsing uses none of the references held here.
Result<double> PushedReadings::ParseSample(const json::Value& reply, std::string_view valuePath,
                                           const json::Value* processing) const {
  return SensorReader::ParseDriverResponsePublic(reply, valuePath, processing);
}

// Passes on just the controller id of the route; a failed routing keeps its own error text.
Result<std::string> PushedReadings::ControllerOf(const db::Device& device) const {
  auto route = ResolveControllerAndParent(db_, device);
  if (!route) return route.error();
  return route->ControllerID;
}

Status PushedReadings::ApplyCalibrationPipeline(db::Device& device, std::span<const double>, double consensus) {
  return reader_.ApplyCalibrationPipeline(device, consensus);
}

}  // namespace vm::hardware
