/*
 * Forwards the trigger matcher's questions and keeps no readings of its own: single values go to
 * the sensor reader, averages to a calculation over the database, and errors come back unchanged.
 */
#include "bridges/hardware_sensors.h"

#include <utility>

#include "hardware/sensor_reader.h"
#include "hardware/units.h"

namespace vm::bridges {

// The options are held by value, but an object they point to, such as `time`, must outlive this
// one.
HardwareSensors::HardwareSensors(hardware::SensorReader& reader, db::Database& db, db::SensorAverageOptions average)
    : reader_(reader), db_(db), average_(std::move(average)) {}

Result<double> HardwareSensors::ReadSensorValue(const std::string& deviceId) {
  return reader_.ReadSensorValue(deviceId);
}

Result<json::Value> HardwareSensors::GetLastReading(const std::string& deviceId) {
  return reader_.GetLastReading(deviceId);
}

// The options were fixed at construction; only sensor and period vary per call.
Result<db::SensorAverage> HardwareSensors::SensorAverage(const std::string& sensor, int64_t periodSeconds) {
  return db::CalculateSensorAverage(db_, sensor, periodSeconds, average_);
}

std::string HardwareUnits::GetBaseUnit(std::string_view unit) const { return units_.GetBaseUnit(unit); }

Result<double> HardwareUnits::Convert(std::string_view from, std::string_view to, double value) const {
  return units_.Convert(from, to, value);
}

}  // namespace vm::bridges
