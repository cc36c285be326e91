/*
 * Turns a command and its parameters into a run time and, for a dose, a target volume.
 * EstimateDuration takes the duration of a timed command as given; for "DOSE" it finds the
 * device's calibration entry by its key, turns the amount into millilitres by dose size or unit
 * conversion, and divides by the flow rate. Missing calibration that the dose needs is an error,
 * while a missing duration or amount counts as 0.
 */
#include "hardware/duration_estimate.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "hardware/calibration.h"

namespace vm::hardware {
namespace {

constexpr std::string_view kVolumeCategory = "volume";

// A number member of an object, or nullopt.
std::optional<double> NumberValue(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The leading decimal number of a text (blanks before it allowed); 0 without one.
double LeadingNumber(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  // std::from_chars accepts no leading plus, so it is removed by hand. The second sign check keeps
  // "+-5" from being read as -5: it gives 0, while "+5" gives 5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return 0;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // std::from_chars also reads "inf" and "nan", and reports a number too large for a double as an
  // error; these all become 0.
  if (ec != std::errc() || end == s.data() || !std::isfinite(d)) return 0;
  return d;
}

bool IsTimedCommand(std::string_view c) {
  return c == "RUN_FOR" || c == "PULSE" || c == "PULSE_ON" || c == "STOP_FOR" || c == "PAUSE";
}

}  // namespace

double CommandNumber(const json::Value& params, std::string_view key) {
  if (!params.is_object()) return 0;
  auto it = params.find(key);
  if (it == params.end()) return 0;
  if (it->is_number_float()) return it->get<double>();
  if (it->is_string()) return LeadingNumber(it->get_ref<const std::string&>());
  return 0;
}

std::string DeviceCalibrationKey(const json::Value& deviceConfig) {
  std::string role = json::GetString(deviceConfig, "activeRole");
  if (role.empty()) role = json::GetString(deviceConfig, "role");
  std::string strategy = json::GetString(deviceConfig, "conversionStrategy");
  if (strategy.empty()) strategy = json::GetString(deviceConfig, "calibrationStrategy");
  return CalibrationKey(role, strategy);
}

std::optional<json::Value> FindCalibrationEntry(const json::Value& calibrations, std::string_view key) {
  // Points at the caller's value or at the parsed text, which lives only in this function. The
  // entry is therefore returned as a copy.
  const json::Value* all = &calibrations;
  std::optional<json::Value> parsed;
  if (calibrations.is_string()) {
    parsed = json::TryParse(calibrations.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    all = &*parsed;
  }
  if (!all->is_object()) return std::nullopt;
  auto it = all->find(key);
  if (it == all->end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::optional<double> FlowRateOf(const json::Value& entry) {
  for (const char* key : {"flow_rate", "flowRate", "value"}) {
    // A number that is 0 or less does not end the search, unlike with the dose size: flow_rate 0
    // beside value 1.5 gives 1.5.
    if (auto v = NumberValue(entry, key); v && *v > 0) return v;
  }
  return std::nullopt;
}

Result<double> VolumeInMillilitres(const Service& units, std::string_view unit, double amount) {
  const UnitCategory category = units.GetUnitCategory(unit);
  if (category == "unknown") return Error(fmt::format("unknown volume unit '{}'", unit));
  // Tested before converting, so a known unit of another category is refused with a message naming
  // that category.
  if (category != kVolumeCategory)
    return Error(fmt::format("unit '{}' is not a volume unit (category {})", unit, category));
  return units.Convert(unit, "ml", amount);
}

Result<DurationEstimate> EstimateDuration(const Service& units, std::string_view command, const json::Value& params,
                                          const json::Value& deviceConfig, const json::Value& calibrations) {
  if (IsTimedCommand(command)) return DurationEstimate{CommandNumber(params, "duration"), 0};
  if (command != "DOSE") return DurationEstimate{};

  const double amount = CommandNumber(params, "amount");
  const std::string unit = json::GetString(params, "unit");
  if (unit.empty()) return Error("missing unit for DOSE estimation");
  // Written as a negation so that NaN stops here too. The unit is checked earlier, so a dose
  // without one fails even when its amount is 0.
  if (!(amount > 0)) return DurationEstimate{};

  const std::optional<json::Value> entry = FindCalibrationEntry(calibrations, DeviceCalibrationKey(deviceConfig));
  // A null value stands in for a missing entry. The look-ups below then find nothing and give the
  // same errors as an entry without those members.
  const json::Value none;
  const json::Value& cal = entry ? *entry : none;

  double volume = 0;
  if (unit == "dose" || unit == "doses") {
    // The first of the two keys that holds a number decides, even when it is not usable.
    std::optional<double> size = NumberValue(cal, "dose_size");
    if (!size) size = NumberValue(cal, "doseSize");
    if (!size || !(*size > 0)) return Error("missing dose_size calibration");
    // Three doses of 2.5 ml make 7.5 ml.
    volume = amount * *size;
  } else {
    auto ml = VolumeInMillilitres(units, unit, amount);
    if (!ml) return Error::Wrap("CRITICAL: cannot estimate DOSE: ", ml.error());
    volume = *ml;
  }

  const std::optional<double> flow = FlowRateOf(cal);
  if (!flow) return Error("missing flow_rate calibration");
  // FlowRateOf returns only rates above 0, so the division is defined: 7.5 ml at 1.5 ml per second
  // takes 5 seconds.
  return DurationEstimate{volume / *flow, volume};
}

Error EstimateDeviceNotFound(std::string_view deviceId, const Error& cause) {
  return Error::Wrap(fmt::format("device {} not found: ", deviceId), cause);
}

}  // namespace vm::hardware
