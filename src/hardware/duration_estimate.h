#pragma once
// How long a timed or dosing command will run, and how many millilitres a dose aims at, worked
// out before the command is sent. The automation engine times its run by the answer.
//
// The estimate reads the same parameters and calibration data as the timed and dosing commands:
//   "duration" (seconds) of "RUN_FOR", "PULSE", "PULSE_ON", "STOP_FOR", "PAUSE";
//   "amount" and "unit" of "DOSE"; the device's calibration entry under
//   "<activeRole|role|default>:<conversionStrategy|calibrationStrategy>" with "dose_size"/"doseSize"
//   (ml per dose) and "flow_rate"/"flowRate"/"value" (ml per second).
//
// A dose unit other than "dose"/"doses" must be a volume unit of the units catalog, by its exact
// name ("ml", "L", "gal" ...): a quantity is never guessed to be millilitres, since a wrong guess
// over- or under-doses the tank by the unit's factor.
//
// Everything here is pure; it sends and logs nothing.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "hardware/units.h"

namespace vm::hardware {

struct DurationEstimate {
  double Seconds = 0;
  double Millilitres = 0;
};

// A number parameter of a timed or dosing command: a floating-point value, or text beginning with
// a number ("12.5", "3 s"); anything else (an integer value included) and text without a leading
// number give 0.
double CommandNumber(const json::Value& params, std::string_view key);

// The calibration key of a device from its configuration JSON: the active role ("activeRole",
// else "role", else "default"), ":", the conversion strategy ("conversionStrategy", else
// "calibrationStrategy").
std::string DeviceCalibrationKey(const json::Value& deviceConfig);

// The object under `key` in a device's calibrations (an object, or the JSON text of one);
// nullopt when the calibrations do not parse or hold no object under the key.
std::optional<json::Value> FindCalibrationEntry(const json::Value& calibrations, std::string_view key);

// The entry's flow rate in ml per second: the first of "flow_rate", "flowRate", "value" that is a
// number above 0.
std::optional<double> FlowRateOf(const json::Value& entry);

// `amount` of a volume unit in millilitres, through the catalog's "volume" category (unit names
// compared with letter case). Errors: "unknown volume unit '%s'", "unit '%s' is not a volume unit
// (category %s)", and the conversion's own.
Result<double> VolumeInMillilitres(const Service& units, std::string_view unit, double amount);

// The estimate for `command` with its parameter map. `deviceConfig` is the device's configuration
// JSON and `calibrations` its calibration data (see FindCalibrationEntry).
//   timed commands: the duration (0 when missing or unreadable) and 0 ml;
//   "DOSE": "missing unit for DOSE estimation" without a non-empty text unit; 0 and 0 for an amount
//     not above 0; "dose"/"doses" take the dose size ("dose_size" when a number, else "doseSize";
//     "missing dose_size calibration" when missing or not above 0); other units convert through
//     the catalog, a unit it refuses failing with "CRITICAL: cannot estimate DOSE: <reason>";
//     "missing flow_rate calibration" without a flow rate; answers volume / flow rate and volume;
//   any other command: 0 and 0.
Result<DurationEstimate> EstimateDuration(const Service& units, std::string_view command, const json::Value& params,
                                          const json::Value& deviceConfig, const json::Value& calibrations);

// The estimate's answer when the device cannot be loaded: "device %s not found: <cause>".
Error EstimateDeviceNotFound(std::string_view deviceId, const Error& cause);

}  // namespace vm::hardware
