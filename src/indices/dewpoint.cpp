/*
 * Turns air temperature and humidity into a dew point and rates how far a surface stays above it.
 * Compute works from the readings handed in and touches no history; the trigger path starts from a
 * live dew point and, depending on the strategy, goes through GetMappedDevices to the stored
 * traces for an average or a margin. Both paths share ComputeDewPointAtPoint, whose NaN has to be
 * caught by the caller before a value is reported.
 */
#include "indices/dewpoint.h"

#include <cmath>
#include <limits>

#include "indices/index_rules.h"

namespace vm::indices {
namespace {

constexpr int64_t kDefaultDewpointWindowMinutes = 15;

// Weighs rows equally, however unevenly they are spaced in time. The list must not be empty, as
// the division would give NaN; CalculateMovingAverage checks that first.
double MeanOf(const std::vector<SensorRow>& rows) {
  double sum = 0;
  for (const SensorRow& r : rows) sum += r.Value;
  return sum / static_cast<double>(rows.size());
}

}  // namespace

double ComputeDewPointAtPoint(double t, double rh) {
  // The logarithm of 0 is minus infinity, so the humidity needs a positive floor. The cap at 100
  // keeps the logarithm at or below 0, so the dew point does not rise above the air temperature.
  if (rh <= 0) rh = 0.01;
  if (rh > 100) rh = 100;
  const double gamma = 17.27 * t / (t + 237.7) + std::log(rh / 100);
  // At 25 °C and 60 %, gamma is 1.6435 − 0.5108 = 1.1327 and the dew point 269.24 / 16.137,
  // rounded to 16.68.
  const double dew = 237.7 * gamma / (17.27 - gamma);
  if (!std::isfinite(gamma) || !std::isfinite(dew)) return std::numeric_limits<double>::quiet_NaN();
  return RoundHalfAway(dew, 2);
}

Result<ComputeResult> DewpointCalculator::Compute(const ComputeContext& ctx) const {
  auto t = ctx.Readings.find("air_temp");
  auto rh = ctx.Readings.find("air_humidity");
  if (t == ctx.Readings.end() || rh == ctx.Readings.end()) {
    return ComputeResult{std::nullopt, "", "unknown",
                         "Incomplete sensor data for Dew Point calculation (requires air_temp and air_humidity)"};
  }
  const double d = ComputeDewPointAtPoint(t->second, rh->second);
  if (!std::isfinite(d)) return NotFiniteResult();
  auto leaf = ctx.Readings.find("leaf_temp");
  const bool onLeaf = leaf != ctx.Readings.end();
  // Uses the dew point as already rounded, so the margin agrees with the value reported: air at 25
  // °C over 16.68 gives 8.32.
  const double margin = RoundHalfAway((onLeaf ? leaf->second : t->second) - d, 2);
  if (!std::isfinite(margin)) return NotFiniteResult();
  const std::string surface = onLeaf ? "Leaf" : "Air";

  const CatalogRiskZone* zone = ctx.CatalogInfo != nullptr ? FindRiskZone(ctx.CatalogInfo->RiskZones, margin) : nullptr;
  if (zone != nullptr) {
    // The plus sign is written by hand, while a negative number brings its own minus.
    std::string msg = margin >= 0 ? zone->Label + " (+" + FixedText(margin, 2) + "°C Margin to " + surface + ")"
                                  : zone->Label + " (" + FixedText(margin, 2) + "°C Below " + surface + ")";
    return ComputeResult{d, "", zone->Status, std::move(msg)};
  }
  std::string msg = margin >= 0
                        ? "Dew Point: " + FixedText(d, 2) + " °C (+" + FixedText(margin, 2) + "°C Margin)"
                        : "Dew Point: " + FixedText(d, 2) + " °C (" + FixedText(margin, 2) + "°C Active Condensation)";
  return ComputeResult{d, "", "success", std::move(msg)};
}

TriggerEvaluation DewpointCalculator::EvaluateTrigger(db::TriggerCondition condition, double value, int64_t) const {
  const std::string_view strategy = EffectiveStrategy(condition, kInstantaneous);
  if (strategy == kMovingAverage) {
    // "valueMax" is the window and stays the upper bound of "between" as well.
    const int64_t window = WindowFromValueMax(condition.ValueMax, kDefaultDewpointWindowMinutes);
    // The condition's SensorID serves as an index id here. The live value is the fallback, so a
    // failed or empty read still leaves something to judge.
    const double dew = CalculateMovingAverage(condition.SensorID, window, value);
    return Judged(CompareIndexCondition(dew, condition), dew);
  }
  if (strategy == kDewPointMargin) {
    auto margin = CalculateLiveMargin(condition.SensorID, value);
    if (margin) return Judged(CompareIndexCondition(*margin, condition), *margin);
  }
  return Judged(CompareIndexCondition(value, condition), value);
}

Result<DewpointCalculator::MappedDevices> DewpointCalculator::GetMappedDevices(std::string_view indexId) const {
  auto idx = history_->LoadIndex(indexId);
  if (!idx) return idx.error();
  const auto& m = idx->Config.SensorMappings;
  if (m.empty()) return Error("no sensor mappings configured");
  // A partial mapping is no error: unmapped roles stay empty and the callers test the ones they
  // need.
  MappedDevices out;
  if (auto it = m.find("air_temp"); it != m.end()) out.airTemp = it->second;
  if (auto it = m.find("air_humidity"); it != m.end()) out.airHumidity = it->second;
  if (auto it = m.find("leaf_temp"); it != m.end()) out.leafTemp = it->second;
  return out;
}

double DewpointCalculator::CalculateMovingAverage(std::string_view indexId, int64_t windowMinutes,
                                                  double fallback) const {
  auto devices = GetMappedDevices(indexId);
  if (!devices || devices->airTemp.empty() || devices->airHumidity.empty()) return fallback;
  const TimeRange range = history_->LastMinutes(windowMinutes);
  auto temps = history_->ReadRows({.deviceId = devices->airTemp, .range = range, .blockEndOnly = false});
  auto hums = history_->ReadRows({.deviceId = devices->airHumidity, .range = range, .blockEndOnly = false});
  if (!temps || !hums || temps->empty() || hums->empty()) return fallback;
  // The formula is not linear, so the dew point of the two means differs in general from the mean
  // of single dew points.
  const double dew = ComputeDewPointAtPoint(MeanOf(*temps), MeanOf(*hums));
  return std::isfinite(dew) ? dew : fallback;
}

Result<double> DewpointCalculator::CalculateLiveMargin(std::string_view indexId, double dewPoint) const {
  auto devices = GetMappedDevices(indexId);
  if (!devices) return devices.error();
  // The leaf comes first. An unmapped device or one without a value passes the turn to the air,
  // but a failed read ends the search with its error.
  for (const std::string* device : {&devices->leafTemp, &devices->airTemp}) {
    if (device->empty()) continue;
    auto newest = history_->NewestValue(*device);
    if (!newest) return newest.error();
    if (*newest) return RoundHalfAway(**newest - dewPoint, 2);
  }
  return Error("no temperature trace");
}

}  // namespace vm::indices
