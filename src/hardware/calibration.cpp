/*
 * Turns raw sensor readings into calibrated values, turns targets back into raw outputs, and
 * corrects EC and pH values for temperature. Calibrate and CalculateOutput read the point list
 * from the stored JSON entry and apply one strategy to it; the reverse pwm_mapping path swaps the
 * points and reuses the same piecewise mapping. Compensate works from parameters instead of
 * points. These three methods share one frame: refuse a non-finite input, compute, then test the
 * result again, because finite inputs can still overflow.
 */
#include "hardware/calibration.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/log.h"

namespace vm::hardware {
namespace {

std::string V(double d) { return json::FormatNumber(d); }

Result<double> Finite(double v, const char* what) {
  if (!std::isfinite(v)) return Error(fmt::format("{} is not a finite number: {}", what, V(v)));
  return v;
}

// A numeric compensation parameter: nullopt when absent or not a number; an error when it is a
// number that is not finite.
Result<std::optional<double>> NumberParam(const json::Value& params, const char* key) {
  // A parameter of the wrong type counts as absent, so the caller's default applies, while a
  // non-finite one stops the compensation.
  const json::Value* v = json::NumberMember(params, key);
  if (v == nullptr) return std::optional<double>();
  const double d = v->get<double>();
  if (!std::isfinite(d)) return Error(fmt::format("compensation parameter {} is not a finite number: {}", key, V(d)));
  return std::optional<double>(d);
}

}  // namespace

std::string CalibrationKey(std::string_view role, std::string_view strategy) {
  return fmt::format("{}:{}", role.empty() ? std::string_view("default") : role, strategy);
}

std::vector<Point> ExtractPoints(const json::Value* entry) {
  std::vector<Point> points;
  if (entry == nullptr || !entry->is_object()) return points;
  auto list = entry->find("points");
  if (list == entry->end() || !list->is_array()) return points;
  for (const auto& el : *list) {
    if (!el.is_object()) continue;
    auto raw = el.find("raw");
    auto value = el.find("value");
    if (raw == el.end() || value == el.end() || !raw->is_number() || !value->is_number()) continue;
    points.push_back({raw->get<double>(), value->get<double>()});
  }
  return points;
}

std::vector<Point> InvertPoints(std::vector<Point> points) {
  for (Point& p : points) std::swap(p.Raw, p.Value);
  return points;
}

double Round4(double x) { return std::round(x * 1e4) / 1e4; }

// Walks the sorted segments and interpolates on the first one that accepts x. With (0, 0) and
// (100, 255), x = 50 gives 127.5, and x = 120 lies beyond the last point and gives 306.
Result<double> MapPiecewise(std::vector<Point> points, double x) {
  const std::size_t n = points.size();
  if (n < 2) return x;
  // The segment search needs ascending raws. The points were passed by value, so sorting leaves
  // the caller's list alone.
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.Raw < b.Raw; });
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Point& lo = points[i];
    const Point& hi = points[i + 1];
    const bool inside = lo.Raw <= x && x <= hi.Raw;
    const bool below = i == 0 && x < lo.Raw;
    // The last segment also takes everything above it, as the first takes everything below. With
    // two points one segment plays both parts.
    const bool above = i + 2 == n && x > hi.Raw;
    if (!inside && !below && !above) continue;
    const double span = hi.Raw - lo.Raw;
    // With (1, 10), (1, 20), (2, 30), x = 1 stops here, while x = 1.5 skips the empty segment and
    // gives 25.
    if (span == 0) return Error(fmt::format("invalid calibration points: x1 == x2 ({})", V(lo.Raw)));
    return Round4((x - lo.Raw) * (hi.Value - lo.Value) / span + lo.Value);
  }
  return x;  // only reachable for a NaN input, which callers refuse first
}

Result<double> CalibrationService::Calibrate(std::string_view strategy, const json::Value* entry, double raw) const {
  if (auto in = Finite(raw, "input value"); !in) return in;
  if (entry == nullptr) return raw;

  Result<double> out = raw;
  if (strategy.empty() || strategy == "none" || strategy == "volumetric_flow") {
    out = raw;
  } else if (strategy == "offset") {
    const auto points = ExtractPoints(entry);
    // Only the first point counts: (10, 12) means an offset of +2, so a raw 20 becomes 22. Without
    // points the raw value passes unrounded.
    if (!points.empty()) out = Round4(raw + (points.front().Value - points.front().Raw));
  } else if (strategy == "linear" || strategy == "calibrated") {
    const auto points = ExtractPoints(entry);
    if (points.size() >= 2) {
      // The line runs through the first and last points in stored order; points between them are
      // ignored. (0, 0) and (10, 20) give slope 2, so a raw 5 becomes 10.
      const Point& a = points.front();
      const Point& b = points.back();
      if (a.Raw == b.Raw) return Error("invalid linear points: x1 == x2");
      const double slope = (b.Value - a.Value) / (b.Raw - a.Raw);
      out = Round4(raw * slope + (a.Value - a.Raw * slope));
    }
  } else if (strategy == "multi_point" || strategy == "pwm_mapping" || strategy == "point") {
    out = MapPiecewise(ExtractPoints(entry), raw);
  } else {
    return Error(fmt::format("unknown calibration strategy: {}", strategy));
  }
  if (!out) return out;
  return Finite(*out, "calibrated value");
}

Result<double> CalibrationService::CalculateOutput(std::string_view strategy, const json::Value* entry,
                                                   double target) const {
  if (auto in = Finite(target, "target value"); !in) return in;
  if (entry == nullptr) return target;

  Result<double> out = target;
  if (strategy == "pwm_mapping") {
    auto inverse = InvertPoints(ExtractPoints(entry));
    // With fewer than two usable points, a target of 50 percent maps to 127.5.
    if (inverse.size() < 2) inverse = {{0, 0}, {100, 255}};  // percent onto an 8-bit duty
    out = MapPiecewise(std::move(inverse), target);
  } else if (strategy == "volumetric_flow") {
    return Error("volumetric_flow requires CalculateDuration, not CalculateOutput");
  } else if (strategy == "offset") {
    const auto points = ExtractPoints(entry);
    // Undoes the forward offset: with the point (10, 12) a target of 22 gives 20. Unlike
    // Calibrate, this result is not rounded.
    if (!points.empty()) out = target - (points.front().Value - points.front().Raw);
  }
  if (!out) return out;
  return Finite(*out, "output value");
}

Result<double> CompensationService::Compensate(std::string_view type, const json::Value& params, double value,
                                               double temperatureC) const {
  if (auto in = Finite(value, "input value"); !in) return in;
  if (auto t = Finite(temperatureC, "temperature"); !t) return t;
  auto lower = NumberParam(params, "targetMin");
  if (!lower) return lower.error();
  auto upper = NumberParam(params, "targetMax");
  if (!upper) return upper.error();
  const std::optional<double> min = *lower;
  const std::optional<double> max = *upper;
  // The bounds are tested on the uncorrected input first and on the result again at the end.
  if (min && value < *min) {
    return Error(fmt::format("input value {:.4f} is below the configured range minimum ({:.4f})", value, *min));
  }
  if (max && value > *max) {
    return Error(fmt::format("input value {:.4f} is above the configured range maximum ({:.4f})", value, *max));
  }

  double c = value;
  if (type.empty() || type == "none") {
    c = value;
  } else if (type == "linear_ec") {
    auto coeff = NumberParam(params, "coeff");
    if (!coeff) return coeff.error();
    // A zero or negative coefficient is treated like a missing one. With k = 0.02, 2.0 at 35 °C is
    // divided by 1.2 and gives 1.6667.
    const double k = (*coeff && **coeff > 0) ? **coeff : 0.02;
    const double factor = 1 + k * (temperatureC - 25);
    // With the default coefficient the factor reaches zero at -25 °C.
    if (factor == 0) return Error(fmt::format("invalid temperature for EC compensation: {:.2f}", temperatureC));
    c = Round4(value / factor);
  } else if (type == "slope_ph") {
    auto isopotential = NumberParam(params, "isopotential");
    if (!isopotential) return isopotential.error();
    const double iso = isopotential->value_or(7);
    const double kelvin = 273.15 + temperatureC;
    if (!(kelvin > 0)) return Error(fmt::format("invalid temperature for pH compensation: {:.2f}", temperatureC));
    // Scales the distance from the isopotential point by the ratio of absolute temperatures: pH 8
    // at 35 °C with iso 7 gives 7.9675. A value equal to iso does not move. The kelvin test above
    // keeps the divisor positive.
    c = Round4((value - iso) * (298.15 / kelvin) + iso);
  } else {
    return Error(fmt::format("unknown compensation type: {}", type));
  }
  if (auto out = Finite(c, "compensated value"); !out) return out;

  // The correction can carry an accepted input out of range: with targetMin 1.8, an EC of 2.0 at
  // 35 °C passes the first test but fails here as 1.6667.
  if (min && c < *min) {
    return Error(fmt::format("compensated value {:.4f} is below the configured range minimum ({:.4f})", c, *min));
  }
  if (max && c > *max) {
    return Error(fmt::format("compensated value {:.4f} is above the configured range maximum ({:.4f})", c, *max));
  }
  return c;
}

ConversionServices::ConversionServices(const FileTree* files) : units(Service::Init(files)) {
  log::Info("All Conversion Services Initialized");
}

}  // namespace vm::hardware
