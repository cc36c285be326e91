#pragma once
// Turning a sensor device into a number, and everything the system does with that number.
//
// ExecuteReadPipeline is the one road from a device to a value: it checks the controller, picks
// the driver and template, sends the template's "READ" as often as the sampling and retry settings
// ask, validates and parses each reply, averages the valid samples (trimmed mean), applies
// inversion, converts to the role's standard unit, calibrates, compensates for temperature,
// converts for display and runs the frozen-sensor check. It stores nothing; the reads built on it
// do:
//
//   SensorReader reader(db, bus, templates, drivers, manager, conversions, liveness, &commands);
//   Result<double> v = reader.ReadSensorValue("ph-1");      // status kept in step, fallbacks
//   auto fresh = reader.EnsureFreshReading("t-1", 120s);     // the stored reading while young
//   Result<json::Value> shown = reader.TestDevice("ph-1");   // the web UI's live test
//   Status st = reader.ApplyCalibrationPipeline(device, consensus);  // a deep-sleep board's burst
//
// Errors that end a read begin with a machine-readable word that the callers test:
// "CONTROLLER_OFFLINE: ", "DEEP_SLEEP_NO_DATA: ", "OUT_OF_RANGE: ", "FROZEN SENSOR DETECTED: ".
//
// Every wait (retry and sample delays, a board restarting) blocks the calling task; destroying the
// reader cuts them short. Reads of the same or different devices may run at the same time; the
// frozen-sensor trackers are the only shared state.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/device_store.h"
#include "hardware/device_readings.h"
#include "hardware/frozen_sensor.h"

namespace vm::board {
class Registry;
}
namespace vm::bus {
class EventBus;
}
namespace vm::db {
class Database;
}

namespace vm::hardware {

class DeviceCommandService;
class HardwareManager;
class HardwareService;
class TemplateManager;
struct ConversionServices;

// What one run of the read pipeline gives.
struct ReadOutcome {
  double Value = 0;       // final: calibrated and, where the template asks, compensated
  double BaseValue = 0;   // in the standard unit, before calibration
  json::Value Details;    // the steps of a successful live read; null otherwise
  bool Answered = false;  // the driver answered at least one call without an error
  std::string ControllerID;
  std::optional<Error> Err;

  bool ok() const { return !Err.has_value(); }
};

class SensorReader {
 public:
  // Waits `d`; false when cut short because the reader is being destroyed. Tests pass one that
  // records the waits and returns at once.
  using Wait = std::function<bool(std::chrono::nanoseconds d)>;

  static constexpr int kMaxSamples = 20;
  static constexpr auto kDefaultSampleDelay = std::chrono::milliseconds(50);
  static constexpr auto kDefaultRetryDelay = std::chrono::milliseconds(100);
  static constexpr auto kRestartWait = std::chrono::seconds(2);

  // Every reference must outlive the reader. `commands` (may be null) holds the armed auto-offs
  // that a device test reports. `now` stamps readings, `wait` times the pauses.
  SensorReader(db::Database& db, bus::EventBus& bus, const TemplateManager& templates, const board::Registry& drivers,
               HardwareManager& manager, const ConversionServices& conversions, HardwareService& liveness,
               const DeviceCommandService* commands, NowFunction now = {}, Wait wait = {});
  ~SensorReader();
  SensorReader(const SensorReader&) = delete;
  SensorReader& operator=(const SensorReader&) = delete;

  // One read of `device` (its status may change in place through the frozen-sensor check).
  ReadOutcome ExecuteReadPipeline(db::Device& device);

  // Reads the device now, keeps its status in step with the outcome, stores a successful reading
  // and falls back to the configured default or last valid value on failure. Errors: "device not
  // found", "Sensor '%s' failed: %s", "fallback value too old (%s)".
  Result<double> ReadSensorValue(const std::string& id);
  // The same read, under the name the automation engine uses.
  Result<double> ReadSensor(const std::string& id) { return ReadSensorValue(id); }

  // The stored reading while younger than `maxAge`, else a new read stored as a live read stores
  // it. Fails with "sensor not found: ..." or the read's own error (no status change, no fallback).
  Result<db::DeviceLastReading> EnsureFreshReading(const std::string& id, std::chrono::nanoseconds maxAge);

  // The stored reading without any read: {"value", "unit", "raw", "rawUnit", "timestamp", "name",
  // "type", "analyticsLabel", "resourceRole", "relatedSensorId"}. Error: "device not found".
  Result<json::Value> GetLastReading(const std::string& id);

  // A live read for display: {"raw", "value", "unit", "details"} and, while an auto-off is armed
  // on the device, "activeTest". On failure the configured fallback with a note, else the read's
  // own error.
  Result<json::Value> TestDevice(const std::string& id);

  // A pushed reading of a deep-sleep board: pre-normalises, calibrates, compensates and
  // frozen-checks the consensus of its samples and stores it. The only error is "FROZEN SENSOR
  // DETECTED", after which nothing is stored.
  Status ApplyCalibrationPipeline(db::Device& device, double consensus);
  // A pushed sample, parsed by the same rules as a live reply.
  static Result<double> ParseDriverResponsePublic(const json::Value& reply, std::string_view valuePath,
                                                  const json::Value* processing);

  AnomalyCache& Anomalies() { return anomalies_; }
  DeviceReadings& Readings() { return readings_; }

 private:
  // The unit role, standard unit and hardware unit of a device under its template (or none).
  struct Units {
    std::string Role;
    std::string Standard = "raw";
    std::string Hardware = "raw";
  };
  Units ResolveUnits(const db::Device& device, const json::Value* tmpl) const;
  std::optional<double> PreNormalise(const Units& units, double value) const;
  Result<double> Calibrate(const db::Device& device, const Units& units, double value, bool logMissing) const;
  // The compensated value, or nullopt when the template asks for none or the compensation failed.
  struct Compensation {
    double Value = 0;
    bool Applied = false;
    double Temperature = DeviceReadings::kDefaultTemperature;
    std::string Type;
    std::optional<Error> Err;
  };
  Compensation Compensate(const db::Device& device, const json::Value* tmpl, double value);

  // Reads for EnsureFreshReading and the compensation of other reads; refuses a device whose read
  // is already under way on this task (a compensation chain that loops back).
  Result<PipelineReading> ReadForStore(const db::Device& device);
  // The device and controller status after a failed read.
  void SettleFailure(db::Device& device, const ReadOutcome& outcome);
  bool DefaultWait(std::chrono::nanoseconds d);

  db::Database& db_;
  bus::EventBus& bus_;
  const TemplateManager& templates_;
  const board::Registry& drivers_;
  HardwareManager& manager_;
  const ConversionServices& conversions_;
  HardwareService& liveness_;
  const DeviceCommandService* commands_;
  NowFunction now_;
  Wait wait_;

  std::stop_source stopping_;
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;

  AnomalyCache anomalies_;
  DeviceReadings readings_;
};

}  // namespace vm::hardware
