#include "bridges/hardware_sensors.h"

#include <utility>

#include "hardware/sensor_reader.h"

namespace vm::bridges {

HardwareSensors::HardwareSensors(hardware::SensorReader& reader, db::Database& db, db::SensorAverageOptions average)
    : reader_(reader), db_(db), average_(std::move(average)) {}

Result<double> HardwareSensors::ReadSensorValue(const std::string& deviceId) {
  return reader_.ReadSensorValue(deviceId);
}

Result<json::Value> HardwareSensors::GetLastReading(const std::string& deviceId) {
  return reader_.GetLastReading(deviceId);
}

Result<db::SensorAverage> HardwareSensors::SensorAverage(const std::string& sensor, int64_t periodSeconds) {
  return db::CalculateSensorAverage(db_, sensor, periodSeconds, average_);
}

}  // namespace vm::bridges
