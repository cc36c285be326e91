#pragma once
// A device's configuration: the JSON column "config" of the devices table.
//
// In its JSON form every member but "driverId" is left out when empty (empty text, 0, false, an
// absent record or map, an empty map). The free-form maps (calibrations, compensation, voltage)
// are JSON objects; JSON null stands for an absent map.
//
// Drivers do not take the record: they take the string-keyed map of `ConfigMap`, built anew on every
// call, which the caller may extend with its own keys.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace vm::db {

struct SamplingConfig {
  int64_t Count = 0;
  int64_t DelayMs = 0;

  json::Value ToJson() const;
  static Result<SamplingConfig> FromJson(const json::Value& v);
};

struct RangeConfig {
  std::optional<double> Min;
  std::optional<double> Max;

  json::Value ToJson() const;
  static Result<RangeConfig> FromJson(const json::Value& v);
};

struct AnomalyConfig {
  bool Enabled = false;
  int64_t MaxConsecutive = 0;
  int64_t CooldownSeconds = 0;
  std::optional<double> VarianceDelta;
  std::string Action;

  json::Value ToJson() const;
  static Result<AnomalyConfig> FromJson(const json::Value& v);
};

struct ValidationConfig {
  std::optional<RangeConfig> Range;
  int64_t RetryCount = 0;
  int64_t RetryDelayMs = 0;
  std::string FallbackAction;
  int64_t StaleTimeoutMs = 0;
  std::optional<double> DefaultValue;
  std::optional<AnomalyConfig> Anomaly;

  json::Value ToJson() const;
  static Result<ValidationConfig> FromJson(const json::Value& v);
};

struct DeviceConfig {
  std::string DriverID;  // a device template's id or a registered driver's id
  std::string VariantID;
  std::string ActiveRole;
  int64_t PollInterval = 0;
  std::string ConversionStrategy;
  std::string LegacyRole;      // "role": the older name of the active role
  std::string LegacyStrategy;  // "calibrationStrategy": the older name of the conversion strategy
  json::Value Calibrations;    // object, or null when absent
  std::optional<SamplingConfig> Sampling;
  std::optional<ValidationConfig> Validation;
  json::Value Compensation;  // object, or null when absent
  bool InvertedLogic = false;
  json::Value Voltage;  // object, or null when absent
  std::string RelatedSensorID;
  std::string RelatedActuatorID;
  std::string Addr;
  int64_t SlaveID = 0;
  int64_t BaudRate = 0;
  std::string Icon;

  // The active role, else the older "role" (which may be empty too).
  std::string GetActiveRole() const;
  // The conversion strategy, else the older "calibrationStrategy", else "".
  std::string GetConversionStrategy() const;

  // The configuration as drivers take it, a string-keyed map (keys sorted):
  //   always:  driverId, variantId, activeRole (GetActiveRole), pollInterval, conversionStrategy
  //            (GetConversionStrategy), calibrations, validation, sampling, compensation,
  //            invertedLogic, voltage, relatedSensorId, relatedActuatorId; absent maps and
  //            records are null, validation and sampling are their records' JSON form;
  //   only when set: addr (not empty), slaveId (not 0), baudRate and baud (both the baud rate, not
  //            0), icon (not empty).
  // A copy: changing it leaves the configuration alone.
  json::Value ConfigMap() const;

  json::Value ToJson() const;
  // Decodes the stored column or a request body; missing or null members stay empty.
  static Result<DeviceConfig> FromJson(const json::Value& v);
};

}  // namespace vm::db
