#pragma once
// Calibration maps a sensor's raw value onto the true scale (and an actuator's target back onto a
// raw output); compensation corrects EC and pH readings for temperature.
//
// A device keeps its calibration entries in its calibrations column, one JSON object per key
// "<role>:<strategy>". An entry's "points" is a list of {"raw", "value"} pairs; a
// "volumetric_flow" entry holds "flow_rate"/"flowRate"/"value" (ml per second) and
// "dose_size"/"doseSize" (ml per dose), which the dosing commands read.
//
// Both services are stateless: any task may call them at the same time. A value that is not a
// finite number, going in or coming out, is always an error, and so is a computation that would
// divide by zero: a bad calibration must never reach a stored reading or an output pin.
#include <string>
#include <string_view>
#include <vector>

#include "core/embedded_fs.h"
#include "core/error.h"
#include "core/json.h"
#include "hardware/units.h"

namespace vm::hardware {

struct Point {
  double Raw = 0;
  double Value = 0;
};

// The calibration key of a device's entry: role (or "default" when empty), ":", strategy.
std::string CalibrationKey(std::string_view role, std::string_view strategy);

// The entry's "points": every element that is an object with numeric "raw" and "value", in list
// order; other elements are skipped; no list gives no points.
std::vector<Point> ExtractPoints(const json::Value* entry);
// The points with input and output swapped (the stored "value" becomes the input).
std::vector<Point> InvertPoints(std::vector<Point> points);

// Rounds to four decimals, halves away from zero.
double Round4(double x);

// Piecewise-linear mapping over the points (sorted by raw, equal raws keep their stored order),
// extrapolated along the outer segments, rounded to four decimals. Fewer than two points give x
// unchanged. A segment whose two points share the raw value fails when x falls on it.
Result<double> MapPiecewise(std::vector<Point> points, double x);

class CalibrationService {
 public:
  // The calibrated value of a raw reading. `entry` is the device's calibration entry, or nullptr
  // when it has none (then the raw value comes back for every strategy). Strategies: "" and
  // "none", "offset", "linear" and "calibrated", "multi_point", "pwm_mapping" and "point",
  // "volumetric_flow"; others fail with "unknown calibration strategy: %s".
  Result<double> Calibrate(std::string_view strategy, const json::Value* entry, double raw) const;

  // The raw output for a target on the user's scale (reverse calibration). Only "pwm_mapping"
  // (inverse points, default 0 -> 0 and 100 -> 255) and "offset" change the target;
  // "volumetric_flow" fails (dosing works with durations instead).
  Result<double> CalculateOutput(std::string_view strategy, const json::Value* entry, double target) const;
};

class CompensationService {
 public:
  // The value corrected to 25 °C. Types: "" and "none", "linear_ec" ("coeff", default 0.02),
  // "slope_ph" ("isopotential", default 7); others fail with "unknown compensation type: %s".
  // `params` is an object; "targetMin"/"targetMax", when numbers, bound the input and the result.
  Result<double> Compensate(std::string_view type, const json::Value& params, double value, double temperatureC) const;
};

// The conversion services the hardware service is built with: the unit table from the built-in
// catalog and the two stateless calibration services.
struct ConversionServices {
  Service units;
  CalibrationService calibration;
  CompensationService compensation;

  // Loads the catalog from `files` (see Service::Init) and logs "All Conversion Services
  // Initialized".
  explicit ConversionServices(const FileTree* files);
};

}  // namespace vm::hardware
