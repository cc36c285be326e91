#pragma once
// Frozen-sensor detection: a probe whose value stops moving (a stuck ADC, a dry EC cell, a board
// answering a cached value) must not keep feeding dosing decisions as if all were well.
//
// Each checked reading is compared with the value at the device's last change. Unchanged
// readings (within the configured tolerance) count one interval per cool-down; once the count
// reaches the configured maximum the device is marked "error"/"frozen" and the configured action
// runs: "ignore" and "alert_only" let the read go on, "mark_error" fails it. A change beyond the
// tolerance restarts the count and ends the "frozen" mark.
//
//   AnomalyCache cache;
//   Status st = cache.Check(device, *device.Config.Validation->Anomaly, value,
//                           FrozenCheckVariant::ReadPipeline, readings);
//   cache.Reset("ph-1");   // the inventory's "reset frozen" button
//
// Trackers live in memory only: a restart starts every count afresh. One lock guards the whole
// cache; a check holds it only while it updates the tracker, never across the status write.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/time_service.h"

namespace vm::db {
struct AnomalyConfig;
struct Device;
}  // namespace vm::db

namespace vm::hardware {

class DeviceReadings;

struct SensorStateTracker {
  double LastValue = 0;          // the value at the last change
  int64_t ConsecutiveCount = 0;  // unchanged intervals counted since then
  std::chrono::system_clock::time_point LastIncrementTime;
};

// Where the reading comes from; the two differ only in their log lines and the error text.
enum class FrozenCheckVariant { ReadPipeline, PushedReading };

class AnomalyCache {
 public:
  explicit AnomalyCache(NowFunction now = {});

  // One check of `value` for `device` (whose status `readings` may change in place). Answers an
  // error only for the action "mark_error" once the device counts as frozen: "FROZEN SENSOR
  // DETECTED: value hasn't changed for %d consecutive intervals" from a read, "FROZEN SENSOR
  // DETECTED" for a pushed reading. The caller checks `config.Enabled` first.
  Status Check(db::Device& device, const db::AnomalyConfig& config, double value, FrozenCheckVariant variant,
               DeviceReadings& readings);

  // Restarts the device's count from now, keeping its last value. False when it has no tracker.
  bool Reset(const std::string& deviceId);

  // A copy of the device's tracker, if it has one.
  std::optional<SensorStateTracker> Tracker(const std::string& deviceId) const;

 private:
  NowFunction now_;
  mutable std::mutex mu_;
  std::map<std::string, SensorStateTracker, std::less<>> trackers_;
};

}  // namespace vm::hardware
