#pragma once
// A device's last reading and status, and the temperature that compensates its readings.
//
// Every value the hardware service obtains for a device (a sensor read, an actuator's commanded
// level, a sample pushed by a deep-sleep board) ends here: stored as the device's last reading with
// its status beside it, and announced on the bus ("TELEMETRY_UPDATE", "DEVICE_ONLINE",
// "DEVICE_OFFLINE"). The writes touch only the reading, status and timing columns, so an edit of
// the device made by someone else between the caller's load and this write survives.
//
//   DeviceReadings readings(db, bus, [&](const db::Device& d) { return RunReadPipeline(d); });
//   readings.UpdateLastReading(device, value, raw, "pH", "raw", "online");
//   readings.UpdateStatusWithSub(device, "error", "frozen");
//   double celsius = readings.ResolveTemperature(device.Config.Compensation);
//
// No lock is taken: two tasks storing readings of one device leave the row as the later wrote it.
#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/device_store.h"

namespace vm::bus {
class EventBus;
}
namespace vm::db {
class Database;
}

namespace vm::hardware {

// One fresh read of a device, as a live read stores it.
struct PipelineReading {
  double Value = 0;     // after conversion, calibration and compensation
  double Raw = 0;       // in the standard unit, before calibration
  std::string Unit;     // of Value
  std::string RawUnit;  // the hardware unit
};

class DeviceReadings {
 public:
  // Reads the device afresh (the hardware service's reading pipeline).
  using ReadPipeline = std::function<Result<PipelineReading>(const db::Device&)>;

  static constexpr double kDefaultTemperature = 25.0;
  // How old an external temperature reading may be before it is read again for compensation.
  static constexpr std::chrono::seconds kTemperatureMaxAge{120};

  // `db` and `bus` must outlive the object. `read` serves EnsureFreshReading (without it a reading
  // that is not fresh cannot be renewed); `now` (default: the system clock) stamps every write.
  DeviceReadings(db::Database& db, bus::EventBus& bus, ReadPipeline read = {}, NowFunction now = {});

  // Stores the reading (sub-status cleared) on `device` and in its row, then publishes
  // "DEVICE_ONLINE" (key "id") when the status turns "online", and "TELEMETRY_UPDATE" always. A
  // failed write is not reported; the events go out all the same.
  void UpdateLastReading(db::Device& device, double value, double raw, const std::string& unit,
                         const std::string& rawUnit, const std::string& status);

  // Moves the device to (status, subStatus). The pair already stored changes nothing at all;
  // otherwise "DEVICE_OFFLINE" on the step into "offline"/"error", "DEVICE_ONLINE" (key
  // "deviceId") on the step from them to "online", and status, sub_status and
  // last_connection_check are written. A failed write is logged.
  void UpdateStatusWithSub(db::Device& device, const std::string& status, const std::string& subStatus);

  // The device's stored reading when its timestamp is younger than `maxAge`; otherwise a new read,
  // stored exactly as a live read stores it, with status "online". Fails with "sensor not found:
  // <cause>" or the read's error, changing nothing.
  Result<db::DeviceLastReading> EnsureFreshReading(const std::string& id, std::chrono::nanoseconds maxAge);

  // The temperature in °C at which a reading is compensated, from the device's "compensation"
  // settings (an object or null): a fixed value, another device's reading, else 25. Never fails;
  // an external reading outside its sensor's configured range publishes "CRITICAL_ERROR".
  double ResolveTemperature(const json::Value& compensation);

 private:
  void Publish(const std::string& topic, json::Value data, std::chrono::system_clock::time_point at);

  db::Database& db_;
  bus::EventBus& bus_;
  ReadPipeline read_;
  NowFunction now_;
};

}  // namespace vm::hardware
