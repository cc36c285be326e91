/*
 * Keeps a device's reading and status in step between the caller's db::Device, the database and
 * the event bus, and picks the temperature used for compensation. ResolveTemperature relies on
 * EnsureFreshReading, which answers from the stored reading or runs the injected pipeline and
 * hands the result to UpdateLastReading, so a compensation look-up can itself store a reading and
 * publish events. Both update methods compare the new status with the one still in the device
 * object, so that object must carry the current status when they are called.
 */
#include "hardware/device_readings.h"

#include <cstdio>
#include <utility>

#include "core/bus.h"
#include "core/log.h"
#include "core/unix_time.h"
#include "db/device_readings_store.h"

namespace vm::hardware {
namespace {

// The two down statuses count as one state: a move from "offline" to "error" publishes no second
// offline event, and a return to "online" from either one is announced.
bool IsDown(const std::string& status) { return status == "offline" || status == "error"; }

// Rounds for message text, so 23.456 becomes "23.46". snprintf cuts the text of a very large
// number to the buffer instead of writing past it.
std::string TwoDecimals(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", d);
  return buf;
}

}  // namespace

DeviceReadings::DeviceReadings(db::Database& db, bus::EventBus& bus, ReadPipeline read, NowFunction now)
    : db_(db), bus_(bus), read_(std::move(read)), now_(OrSystemNow(std::move(now))) {}

void DeviceReadings::Publish(const std::string& topic, json::Value data, std::chrono::system_clock::time_point at) {
  bus_.Publish(topic, bus::MakeEvent(topic, std::move(data), UnixMillis(at)));
}

void DeviceReadings::UpdateLastReading(db::Device& device, double value, double raw, const std::string& unit,
                                       const std::string& rawUnit, const std::string& status) {
  // One instant serves the reading, the row and the events, so their times agree.
  const auto now = now_();
  db::DeviceLastReading reading;
  reading.Value = value;
  reading.Raw = raw;
  reading.Unit = unit;
  reading.RawUnit = rawUnit;
  reading.Timestamp = now;
  // Copied before device.Status is overwritten; otherwise the test for turning online would
  // compare the new status with itself and never publish.
  const std::string previous = device.Status;

  device.LastReading = reading;
  device.Status = status;
  device.SubStatus.clear();  // a stored reading ends "frozen" and "out_of_range"
  device.LastConnectionCheck = now;
  device.UpdatedAt = now;
  // Outcome deliberately not examined: the reading is announced whether or not the row took it.
  (void)db::StoreDeviceReading(db_, device.ID, reading, status, "", now);

  // Here a previous status other than "online" counts, an empty one included, whereas
  // UpdateStatusWithSub announces only a return from "offline" or "error".
  if (status == "online" && previous != "online") {
    Publish("DEVICE_ONLINE",
            json::Map({{"id", device.ID},
                       {"deviceName", device.Name},
                       {"status", "online"},
                       {"msg", "Сензор " + device.Name + " е онлайн"}}),
            now);
  }
  Publish("TELEMETRY_UPDATE", json::Map({{"deviceId", device.ID}, {"reading", reading.ToJson()}}), now);
}

void DeviceReadings::UpdateStatusWithSub(db::Device& device, const std::string& status, const std::string& subStatus) {
  // Both parts must match to stop here. A change from ("online", "") to ("online", "frozen") goes
  // on and is written, but publishes no event.
  if (status == device.Status && subStatus == device.SubStatus) return;
  const auto now = now_();
  // The events depend on the old status, so they are decided before the device object takes the
  // new one.
  if (IsDown(status) && !IsDown(device.Status)) {
    Publish("DEVICE_OFFLINE",
            json::Map({{"deviceId", device.ID},
                       {"deviceName", device.Name},
                       {"reason", "sensor_timeout"},
                       {"msg", "Сензор " + device.Name + " е " + status}}),
            now);
  } else if (status == "online" && IsDown(device.Status)) {
    Publish("DEVICE_ONLINE",
            json::Map({{"deviceId", device.ID},
                       {"deviceName", device.Name},
                       {"status", "online"},
                       {"msg", "Сензор " + device.Name + " е отново онлайн"}}),
            now);
  }
  device.Status = status;
  device.SubStatus = subStatus;
  device.LastConnectionCheck = now;
  if (Status st = db::StoreDeviceStatus(db_, device.ID, status, subStatus, now); !st) {
    log::Error("Failed to update device status in DB", {{"device", device.ID}, {"error", st.error()}});
  }
}

// Works on its own copy of the device, loaded by id; a db::Device the caller already holds does
// not receive the refreshed reading.
Result<db::DeviceLastReading> DeviceReadings::EnsureFreshReading(const std::string& id,
                                                                 std::chrono::nanoseconds maxAge) {
  auto device = db::FindDevice(db_, id);
  if (!device) return Error::Wrap("sensor not found: ", device.error());
  const auto now = now_();
  // A reading with a zero timestamp counts as none. It is then read again whatever maxAge is, and
  // the log shows its age as -1.
  const bool stamped = device->LastReading && !db::IsZeroTime(device->LastReading->Timestamp);
  const auto age = stamped ? now - device->LastReading->Timestamp : std::chrono::nanoseconds::max();
  const double ageSeconds = stamped ? std::chrono::duration<double>(age).count() : -1.0;
  // The limit itself is already stale: with a maxAge of 120 s, a reading 119 s old is returned and
  // one exactly 120 s old is read again.
  if (stamped && age < maxAge) {
    log::Info("Using cached reading (fresh)", {{"device", id}, {"age", ageSeconds}});
    return *device->LastReading;
  }
  log::Info("Reading is stale, forcing refresh", {{"device", id}, {"age", ageSeconds}});
  // Calling an empty std::function would throw, so a missing pipeline is turned into an error
  // result first.
  if (!read_) return Error("no reading pipeline for sensor " + id);
  auto fresh = read_(*device);
  if (!fresh) return fresh.error();
  // UpdateLastReading sets LastReading on this copy, which is why it can be dereferenced right
  // after.
  UpdateLastReading(*device, fresh->Value, fresh->Raw, fresh->Unit, fresh->RawUnit, "online");
  return *device->LastReading;
}

// Checks the settings from the outside in, and a missing or wrongly typed one ends in the default.
// Only the "external" source reaches the database and the pipeline.
double DeviceReadings::ResolveTemperature(const json::Value& compensation) {
  const json::Value* temperature = json::Member(compensation, "temperature");
  if (temperature == nullptr || !temperature->is_object()) return kDefaultTemperature;
  const json::Value* enabled = json::Member(*temperature, "enabled");
  if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) return kDefaultTemperature;

  const json::Value* source = json::Member(*temperature, "source");
  const std::string sourceText = source != nullptr && source->is_string() ? source->get<std::string>() : "";
  // A source that is missing or not text is treated like "default". A fixedValue of 18.5 then
  // gives 18.5, while 0 or -2 gives 25.
  if (sourceText.empty() || sourceText == "default") {
    const json::Value* fixed = json::Member(*temperature, "fixedValue");
    if (fixed != nullptr && fixed->is_number() && fixed->get<double>() > 0) return fixed->get<double>();
    return kDefaultTemperature;
  }
  if (sourceText != "external") return kDefaultTemperature;

  const json::Value* externalId = json::Member(*temperature, "externalDeviceId");
  if (externalId == nullptr || !externalId->is_string() || externalId->get<std::string>().empty()) {
    return kDefaultTemperature;
  }
  const std::string id = externalId->get<std::string>();
  // When the refresh fails, the older stored reading is not used in its place; the default is.
  auto reading = EnsureFreshReading(id, kTemperatureMaxAge);
  if (!reading) {
    log::Warn("Failed to fetch external temperature for compensation", {{"id", id}, {"error", reading.error()}});
    return kDefaultTemperature;
  }
  if (now_() - reading->Timestamp > std::chrono::hours(24)) {
    log::Warn("External temperature reading is too old (>24h), falling back to 25C", {{"id", id}});
    return kDefaultTemperature;
  }
  if (!reading->Value) return kDefaultTemperature;
  const double value = *reading->Value;

  // EnsureFreshReading hands back only the reading, so the device is loaded again for its
  // configured range. Without a device or a range the value is used as read.
  auto device = db::FindDevice(db_, id);
  if (!device) return value;
  const auto& validation = device->Config.Validation;
  if (!validation || !validation->Range) return value;
  const db::RangeConfig& range = *validation->Range;
  // Each bound is optional and is itself allowed: with a minimum of 5, a value of 5 is used and
  // 4.99 gives 25.
  if (range.Min && value < *range.Min) {
    log::Warn("External temperature reading below configured DB minimum, falling back to 25C",
              {{"id", id}, {"value", value}, {"min", *range.Min}});
    // No earlier alarm is remembered, so each call that finds the value below the minimum
    // publishes again.
    Publish(
        "CRITICAL_ERROR",
        json::Map({{"deviceId", id},
                   {"msg", "Temperature reading " + TwoDecimals(value) + "°C is below the configured range minimum (" +
                               TwoDecimals(*range.Min) + "°C). Falling back to 25.0°C for compensation."}}),
        now_());
    return kDefaultTemperature;
  }
  if (range.Max && value > *range.Max) {
    log::Warn("External temperature reading above configured DB maximum, falling back to 25C",
              {{"id", id}, {"value", value}, {"max", *range.Max}});
    Publish(
        "CRITICAL_ERROR",
        json::Map({{"deviceId", id},
                   {"msg", "Temperature reading " + TwoDecimals(value) + "°C is above the configured range maximum (" +
                               TwoDecimals(*range.Max) + "°C). Falling back to 25.0°C for compensation."}}),
        now_());
    return kDefaultTemperature;
  }
  return value;
}

}  // namespace vm::hardware
