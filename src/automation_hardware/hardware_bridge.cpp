/*
 * Connects the run engine to the hardware services: each call is passed on to the command service
 * or the sensor reader, and errors come back through the Result. Only EstimateDuration does work
 * of its own, combining the stored device with the hardware layer's estimate. Commands of a run
 * carry an owner, under which SwitchOn sends them and Settle, SettleOnly and Release later refer
 * to them.
 */
#include "automation_hardware/hardware_bridge.h"

#include "db/device_store.h"
#include "hardware/device_command.h"
#include "hardware/duration_estimate.h"
#include "hardware/sensor_reader.h"
#include "hardware/units.h"

namespace vm::automation {

// Keeps references only, so all four services must outlive the bridge.
HardwareBridge::HardwareBridge(db::Database& db, const hardware::Service& units,
                               hardware::DeviceCommandService& commands, hardware::SensorReader& reader)
    : db_(db), units_(units), commands_(commands), reader_(reader) {}

Result<DurationEstimate> HardwareBridge::EstimateDuration(const std::string& deviceId, const std::string& action,
                                                          const json::Value& params) {
  Result<db::Device> device = db::FindDevice(db_, deviceId);
  if (!device) return hardware::EstimateDeviceNotFound(deviceId, device.error());
  // The calibrations the dosing command itself reads: the device's own, else those kept in its
  // configuration. An estimate from other data would time a dose the pump does not deliver.
  const json::Value& calibrations = device->Calibrations.is_null() ? device->Config.Calibrations : device->Calibrations;
  Result<hardware::DurationEstimate> estimate =
      hardware::EstimateDuration(units_, action, params, device->Config.ToJson(), calibrations);
  if (!estimate) return estimate.error();
  // Copied field by field, because the hardware layer's estimate is a separate type of the same
  // name.
  return DurationEstimate{estimate->Seconds, estimate->Millilitres};
}

Result<json::Value> HardwareBridge::GetLastReading(const std::string& deviceId) {
  return reader_.GetLastReading(deviceId);
}

Result<double> HardwareBridge::ReadSensor(const std::string& deviceId) { return reader_.ReadSensor(deviceId); }

Result<json::Value> HardwareBridge::SendCommand(const std::string& deviceId, const std::string& action,
                                                const json::Value& params) {
  return commands_.SendCommand(deviceId, action, params);
}

Result<json::Value> HardwareBridge::SwitchOn(const std::string& owner, const std::string& deviceId,
                                             const std::string& action, const json::Value& params) {
  // The owner is the one difference from SendCommand, which passes none.
  return commands_.SendCommand(deviceId, action, params, owner);
}

void HardwareBridge::Settle(const std::string& owner, const std::vector<std::string>& devices,
                            const std::string& reason, const json::Value& offParams) {
  commands_.SettleOwner(owner, devices, reason, offParams);
}

void HardwareBridge::SettleOnly(const std::string& owner, const std::vector<std::string>& devices,
                                const std::string& reason, const json::Value& offParams) {
  // Same call as in Settle, but the flag limits it to the listed devices.
  commands_.SettleOwner(owner, devices, reason, offParams, /*onlyListed=*/true);
}

void HardwareBridge::Release(const std::string& owner) { commands_.ReleaseOwner(owner); }

}  // namespace vm::automation
