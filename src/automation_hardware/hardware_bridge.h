#pragma once
// The engine's HardwareAdapter over the hardware services: device commands go to the command
// road, readings to the sensor reader, and run-time estimates are worked out from the device's
// stored configuration and calibrations. Arguments and answers pass through unchanged, errors
// included, so a block reports exactly what the hardware said.
//
//   auto hw = std::make_shared<HardwareBridge>(db, conversions.units, commands, reader);
//   auto engine = std::make_shared<Engine>(EngineOptions{.Hardware = hw, ...});
#include <string>

#include "automation/hardware_adapter.h"

namespace vm::db {
class Database;
}
namespace vm::hardware {
class DeviceCommandService;
class SensorReader;
class Service;
}  // namespace vm::hardware

namespace vm::automation {

class HardwareBridge final : public HardwareAdapter {
 public:
  // Every reference must outlive the bridge (and every engine holding it).
  HardwareBridge(db::Database& db, const hardware::Service& units, hardware::DeviceCommandService& commands,
                 hardware::SensorReader& reader);

  // Sends nothing. "device %s not found: %w" for a device that cannot be loaded.
  Result<DurationEstimate> EstimateDuration(const std::string& deviceId, const std::string& action,
                                            const json::Value& params) override;
  Result<json::Value> GetLastReading(const std::string& deviceId) override;
  Result<double> ReadSensor(const std::string& deviceId) override;
  Result<json::Value> SwitchOn(const std::string& owner, const std::string& deviceId, const std::string& action,
                               const json::Value& params) override;
  void SettleOnly(const std::string& owner, const std::vector<std::string>& devices, const std::string& reason,
                  const json::Value& offParams) override;
  void Settle(const std::string& owner, const std::vector<std::string>& devices, const std::string& reason,
              const json::Value& offParams) override;
  void Release(const std::string& owner) override;
  Result<json::Value> SendCommand(const std::string& deviceId, const std::string& action,
                                  const json::Value& params) override;

 private:
  db::Database& db_;
  const hardware::Service& units_;
  hardware::DeviceCommandService& commands_;
  hardware::SensorReader& reader_;
};

}  // namespace vm::automation
