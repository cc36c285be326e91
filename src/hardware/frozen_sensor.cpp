/*
 * Keeps one tracker per device ID and turns repeated equal readings into a status change and, if
 * configured, an error. Check updates the tracker under the lock, carries the result out in local
 * variables and then changes the device through the readings object. Reset and Tracker work on the
 * same map under the same lock, so they see a tracker before or after a check's update, not
 * halfway.
 */
#include "hardware/frozen_sensor.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/log.h"
#include "db/device_store.h"
#include "hardware/device_readings.h"

namespace vm::hardware {

AnomalyCache::AnomalyCache(NowFunction now) : now_(OrSystemNow(std::move(now))) {}

Status AnomalyCache::Check(db::Device& device, const db::AnomalyConfig& config, double value,
                           FrozenCheckVariant variant, DeviceReadings& readings) {
  const double tolerance = config.VarianceDelta.value_or(0.0);
  const auto now = now_();

  bool changed = false;
  bool counted = false;
  int64_t count = 0;
  {
    std::lock_guard lk(mu_);
    auto [it, created] = trackers_.try_emplace(device.ID, SensorStateTracker{value, 0, now});
    SensorStateTracker& t = it->second;
    // LastValue moves only here, so slow drift adds up: with a tolerance of 0.1, readings 7.00,
    // 7.06, 7.12 count as a change at the third.
    if (std::fabs(value - t.LastValue) > tolerance) {
      t = SensorStateTracker{value, 0, now};
      changed = true;
    } else {
      const double since = std::chrono::duration<double>(now - t.LastIncrementTime).count();
      // With a cool-down of 60 s and a reading every 30 s, the count rises at 60, 120 and 180 s.
      if (since >= static_cast<double>(config.CooldownSeconds)) {
        ++t.ConsecutiveCount;
        t.LastIncrementTime = now;
        counted = true;
      }
    }
    count = t.ConsecutiveCount;
  }

  const bool readVariant = variant == FrozenCheckVariant::ReadPipeline;
  if (changed) {
    if (device.SubStatus == "frozen") {
      if (readVariant) log::Info("Sensor recovered from frozen state", {{"device", device.ID}});
      readings.UpdateStatusWithSub(device, "online", "");
    }
    return Status::Ok();
  }
  if (!counted || config.MaxConsecutive <= 0 || count < config.MaxConsecutive) return Status::Ok();

  // Status and log line are written on entry into the frozen state only, not on each further
  // interval.
  if (device.SubStatus != "frozen") {
    readings.UpdateStatusWithSub(device, "error", "frozen");
    if (readVariant) {
      log::Error("FROZEN SENSOR DETECTED", {{"device", device.ID}, {"value", value}, {"count", count}});
    } else {
      log::Error("FROZEN SENSOR (Deep Sleep)", {{"device", device.ID}});
    }
  }
  if (config.Action == "mark_error") {
    if (!readVariant) return Error("FROZEN SENSOR DETECTED");
    return Error(fmt::format("FROZEN SENSOR DETECTED: value hasn't changed for {} consecutive intervals", count));
  }
  if (readVariant && config.Action == "ignore") {
    log::Debug("Frozen sensor ignored (status only mode)", {{"device", device.ID}});
  } else if (readVariant && config.Action == "alert_only") {
    log::Warn("Frozen sensor alert triggered (alert_only mode)", {{"device", device.ID}});
  }
  return Status::Ok();
}

bool AnomalyCache::Reset(const std::string& deviceId) {
  std::lock_guard lk(mu_);
  auto it = trackers_.find(deviceId);
  if (it == trackers_.end()) return false;
  it->second.ConsecutiveCount = 0;
  // The next interval needs a full cool-down from here.
  it->second.LastIncrementTime = now_();
  return true;
}

std::optional<SensorStateTracker> AnomalyCache::Tracker(const std::string& deviceId) const {
  std::lock_guard lk(mu_);
  auto it = trackers_.find(deviceId);
  if (it == trackers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vm::hardware
