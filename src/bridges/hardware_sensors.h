#pragma once
// The sensors of the running system as the trigger matcher reads them: the hardware's sensor
// reader for readings, db::CalculateSensorAverage for averages; and the unit conversion its
// thresholds go through.
//
//   bridges::HardwareSensors sensors(reader, db, {.time = &timeService});
//   scheduling::TriggerMatcher matcher(sensors, schedulerClock, &units);
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "db/sensor_average.h"
#include "scheduling/trigger_matcher.h"

namespace vm::hardware {
class SensorReader;
class Service;
}  // namespace vm::hardware

namespace vm::bridges {

// Every reference must outlive the adapter.
class HardwareSensors final : public scheduling::MatcherSensors {
 public:
  HardwareSensors(hardware::SensorReader& reader, db::Database& db, db::SensorAverageOptions average = {});

  Result<double> ReadSensorValue(const std::string& deviceId) override;
  Result<json::Value> GetLastReading(const std::string& deviceId) override;
  Result<db::SensorAverage> SensorAverage(const std::string& sensor, int64_t periodSeconds) override;

 private:
  hardware::SensorReader& reader_;
  db::Database& db_;
  db::SensorAverageOptions average_;
};

// The process's unit conversion as the trigger matcher's threshold units. `units` must outlive it.
class HardwareUnits final : public scheduling::ThresholdUnits {
 public:
  explicit HardwareUnits(const hardware::Service& units) : units_(units) {}
  std::string GetBaseUnit(std::string_view unit) const override;
  Result<double> Convert(std::string_view from, std::string_view to, double value) const override;

 private:
  const hardware::Service& units_;
};

}  // namespace vm::bridges
