/*
 * Turns climate readings into a daily water demand and an hourly rate with two pure formulas, fed
 * from two sources. Compute works on the readings and settings in its context and asks the history
 * only for today's light integral. calculateInstantaneousRate instead loads the stored index and
 * the newest rows of its devices. EvaluateTrigger judges the live value by steps, or calls
 * calculateInstantaneousRate for the instantaneous strategy. Both sources fall back to the same
 * default constants.
 */
#include "indices/et0.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "indices/dli.h"
#include "indices/index_rules.h"

namespace vm::indices {
namespace {

constexpr double kDefaultTemperature = 22;
constexpr double kDefaultHumidity = 60;
constexpr double kDefaultWind = 0.5;
constexpr double kDefaultKc = 1;
constexpr std::string_view kDefaultLabel = "Optimal Water Demand";

// Zero and below become 1 and anything above 100 becomes 100. The upper limit keeps es − ea in the
// rate from going negative.
double KeptHumidity(double rh) {
  if (rh <= 0) return 1;
  return std::min(rh, 100.0);
}

// The mapped device of a role; empty when unmapped.
std::string MappedDevice(const std::map<std::string, std::string>& m, const std::string& role) {
  auto it = m.find(role);
  return it != m.end() ? it->second : std::string();
}

// The light's device: solar_radiation when mapped, else par.
std::string LightDevice(const std::map<std::string, std::string>& m) {
  std::string solar = MappedDevice(m, "solar_radiation");
  return !solar.empty() ? solar : MappedDevice(m, "par");
}

std::optional<double> Reading(const ComputeContext& ctx, const std::string& role) {
  auto it = ctx.Readings.find(role);
  if (it == ctx.Readings.end()) return std::nullopt;
  return it->second;
}

}  // namespace

double ComputeDailyET0(double t, double rh, double dli, double /*wind*/, double kc) {
  // Avoids the division by zero at −15 and the range below it, where the quotient would turn
  // positive again (−20 / −5 = 4). Between −15 and 0 the quotient is negative and the inner max
  // below makes it 0.
  if (t <= -15) t = 0;
  rh = KeptHumidity(rh);
  if (kc <= 0) kc = kDefaultKc;
  const double rs = 0.217 * dli;
  const double humidity = rh < 50 ? 1 + (50 - rh) / 70 : 1;
  // For 22 °C, 60 %, a DLI of 20 and kc 1, rs is 4.34 and 0.013 × 22/37 × 153.66 gives 1.19 mm. At
  // 15 % humidity the factor is 1 + 35/70 = 1.5, which gives 1.78 mm.
  const double et = std::max(0.0, 0.013 * std::max(0.0, t / (t + 15)) * (23.885 * rs + 50) * humidity);
  return RoundHalfAway(kc * et, 2);
}

double ComputeInstantaneousTranspirationRate(double t, double rh, double light, double u, double kc) {
  rh = KeptHumidity(rh);
  if (u <= 0) u = kDefaultWind;
  if (kc <= 0) kc = kDefaultKc;
  const double radiation = std::max(0.0, light / 4.57);
  const double rn = 0.77 * radiation * 0.0036 * 0.9;
  const double es = 0.6108 * std::exp(17.27 * t / (t + 237.3));
  const double ea = rh / 100 * es;
  const double delta = 4098 * es / ((t + 237.3) * (t + 237.3));
  const double denominator = delta + 0.066 * (1 + 0.34 * u);
  double et = 0;
  if (denominator > 0) et = (0.408 * delta * rn + 0.066 * 37 / (t + 273) * u * (es - ea)) / denominator;
  // Tested before the max below, because std::max(0.0, NaN) yields 0 and would pass a failed
  // formula off as no demand. The denominator needs its own test: at −237.3 °C it is NaN, so the
  // branch above is skipped and et is still a finite 0.
  if (!std::isfinite(et) || !std::isfinite(denominator)) return std::numeric_limits<double>::quiet_NaN();
  return RoundHalfAway(kc * std::max(0.0, et), 2);
}

Result<ComputeResult> ET0Calculator::Compute(const ComputeContext& ctx) const {
  if (ctx.IndexItem == nullptr) return ComputeResult{std::nullopt, "", "unknown", "Missing index configuration"};
  const auto& m = ctx.IndexItem->Config.SensorMappings;
  const std::string light = LightDevice(m);
  if (MappedDevice(m, "air_temp").empty() || MappedDevice(m, "air_humidity").empty() || light.empty()) {
    return ComputeResult{std::nullopt, "", "unknown",
                         "Missing required sensor mappings (Air Temp, Humidity, Light/PAR)"};
  }
  const double kc = PositiveNumberSetting(ctx.ConfigSettings, "kc").value_or(kDefaultKc);
  const double defaultWind = PositiveNumberSetting(ctx.ConfigSettings, "defaultWind").value_or(kDefaultWind);

  const double t = Reading(ctx, "air_temp").value_or(kDefaultTemperature);
  const double rh = Reading(ctx, "air_humidity").value_or(kDefaultHumidity);
  const double lightValue = Reading(ctx, "solar_radiation").value_or(Reading(ctx, "par").value_or(0));
  const std::optional<double> windReading = Reading(ctx, "wind_speed");
  // A wind reading of 0 or less gives way to the configured default, just as a missing one does.
  const double wind = windReading && *windReading > 0 ? *windReading : defaultWind;

  // Without today's light integral the estimate still stands, on no light.
  auto running = CalculateRunningTodayDLI(*history_, light);
  const double dli = running ? running->Integral : 0;

  const double daily = ComputeDailyET0(t, rh, dli, wind, kc);
  const double rate = ComputeInstantaneousTranspirationRate(t, rh, lightValue, wind, kc);
  if (!std::isfinite(daily) || !std::isfinite(rate)) return NotFiniteResult();

  std::string label(kDefaultLabel);
  std::string status = "success";
  if (ctx.CatalogInfo != nullptr) {
    // The zone is looked up by the daily figure even when the rate is returned. Without a catalog
    // or a matching zone the default label and "success" stand.
    if (const CatalogRiskZone* zone = FindRiskZone(ctx.CatalogInfo->RiskZones, daily)) {
      label = zone->Label;
      status = zone->Status;
    }
  }
  const json::Value* strategy = json::Member(ctx.ConfigSettings, "strategy");
  if (strategy != nullptr && strategy->is_string() && strategy->get_ref<const std::string&>() == kInstantaneous) {
    return ComputeResult{
        rate, "mm/h", status,
        "Transpiration Rate: " + FixedText(rate, 2) + " mm/h (Today: +" + FixedText(daily, 2) + " mm)"};
  }
  return ComputeResult{daily, "mm", status,
                       label + " (Today: +" + FixedText(daily, 2) + " mm, Rate: " + FixedText(rate, 2) +
                           " mm/h, DLI: " + FixedText(dli, 2) + " mol/m², Kc: " + FixedText(kc, 2) + ")"};
}

TriggerEvaluation ET0Calculator::EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const {
  const std::string_view strategy = EffectiveStrategy(condition, kStepAccumulator);
  if (strategy == kStepAccumulator) {
    // Once per further step of the day's demand, whatever the operator says.
    const double stepSize = condition.Value > 0 ? condition.Value : 1;
    // With a Value of 2 and `step` at 1 this fires from 4 mm on. A Value of 0 or less counts as
    // steps of 1 mm.
    return Judged(value >= static_cast<double>(step + 1) * stepSize, value);
  }
  if (strategy == kInstantaneous) {
    auto rate = calculateInstantaneousRate(condition.SensorID);
    // If the index cannot be loaded or the rate is NaN, the live value is compared instead, so a
    // failed lookup does not itself stop the trigger.
    const double r = rate && std::isfinite(*rate) ? *rate : value;
    return Judged(CompareIndexCondition(r, condition), r);
  }
  TriggerEvaluation out;
  out.Value = std::isfinite(value) ? value : 0;
  out.Err = Error("unsupported ET0 trigger strategy: " + std::string(strategy));
  return out;
}

Result<double> ET0Calculator::calculateInstantaneousRate(std::string_view indexId) const {
  auto idx = history_->LoadIndex(indexId);
  if (!idx) return idx.error();
  const auto& m = idx->Config.SensorMappings;
  const json::Value& settings = idx->Config.Settings;
  const double kc = PositiveNumberSetting(settings, "kc").value_or(kDefaultKc);
  double wind = PositiveNumberSetting(settings, "defaultWind").value_or(kDefaultWind);

  // The newest value of a device; `fallback` when unmapped, without rows or unreadable.
  auto newest = [&](const std::string& device, double fallback) {
    if (device.empty()) return fallback;
    auto v = history_->NewestValue(device);
    return v && *v ? **v : fallback;
  };
  const double t = newest(MappedDevice(m, "air_temp"), kDefaultTemperature);
  const double rh = newest(MappedDevice(m, "air_humidity"), kDefaultHumidity);
  const double light = newest(LightDevice(m), 0);
  // The default wind serves only when the device yields no value. A stored 0 is passed on and
  // replaced inside the formula by kDefaultWind, not by the index's "defaultWind".
  wind = newest(MappedDevice(m, "wind_speed"), wind);
  return ComputeInstantaneousTranspirationRate(t, rh, light, wind, kc);
}

}  // namespace vm::indices
