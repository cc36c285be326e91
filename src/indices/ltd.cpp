/*
 * Computes how much cooler the leaf is than the air and judges trigger conditions on that
 * difference. The live value comes from the readings in the context, while the moving average and
 * today's stress minutes pair the recorded rows of the two mapped devices. Each of these takes the
 * difference through the same one-decimal rounding, so live and historical figures agree.
 */
#include "indices/ltd.h"

#include <cmath>
#include <optional>

#include "indices/index_rules.h"

namespace vm::indices {
namespace {

constexpr int64_t kDefaultLTDWindowMinutes = 15;
constexpr double kDefaultLTDThreshold = 0.5;

// The difference as every LTD figure uses it: one decimal.
double LeafDepression(double air, double leaf) { return RoundHalfAway(air - leaf, 1); }

}  // namespace

// Air 25.0 and leaf 22.6 give 2.4. Zones are matched against the rounded figure, so a difference
// of 1.96 counts as 2.0 and falls into a zone starting there.
Result<ComputeResult> LTDCalculator::Compute(const ComputeContext& ctx) const {
  auto air = ctx.Readings.find("air_temp");
  auto leaf = ctx.Readings.find("leaf_temp");
  if (air == ctx.Readings.end() || leaf == ctx.Readings.end()) {
    return ComputeResult{std::nullopt, "", "unknown",
                         "Incomplete sensor data for LTD calculation (requires air_temp and leaf_temp)"};
  }
  const double v = LeafDepression(air->second, leaf->second);
  // Must come before the zone lookup: NaN matches no zone and would otherwise be answered as
  // "success".
  if (!std::isfinite(v)) return NotFiniteResult();
  if (ctx.CatalogInfo != nullptr) {
    if (const CatalogRiskZone* z = FindRiskZone(ctx.CatalogInfo->RiskZones, v))
      return ComputeResult{v, "", z->Status, z->Label};
  }
  return ComputeResult{v, "", "success", "LTD: " + FixedText(v, 1) + " °C"};
}

// The strategy decides what the condition's numbers mean. With "stress_duration", ">", value 30
// and valueMax 0.5, it fires once the difference was at most 0.5 for more than 30 minutes today. A
// strategy not handled here is judged like the instantaneous one.
TriggerEvaluation LTDCalculator::EvaluateTrigger(db::TriggerCondition condition, double value, int64_t) const {
  const std::string_view strategy = EffectiveStrategy(condition, kInstantaneous);
  if (strategy == kMovingAverage) {
    const int64_t window = WindowFromValueMax(condition.ValueMax, kDefaultLTDWindowMinutes);
    const double avg = CalculateMovingAverage(condition.SensorID, window, value);
    return Judged(CompareIndexCondition(avg, condition, UpperBound::Ignore), avg);
  }
  if (strategy == kStressDuration) {
    // Any sign: a threshold of 0 or below counts the time the leaves were as warm as the air.
    const double threshold = condition.ValueMax.value_or(kDefaultLTDThreshold);
    const double minutes = CalculateTodayStressDuration(condition.SensorID, threshold);
    return Judged(CompareIndexCondition(minutes, condition, UpperBound::Ignore), minutes);
  }
  return Judged(CompareIndexCondition(value, condition), value);
}

// An unmapped role leaves its name empty, and both callers test for that before reading history.
Result<LTDCalculator::MappedDevices> LTDCalculator::GetMappedDevices(std::string_view indexId) const {
  auto idx = history_->LoadIndex(indexId);
  if (!idx) return idx.error();
  MappedDevices out;
  const auto& m = idx->Config.SensorMappings;
  if (auto it = m.find("air_temp"); it != m.end()) out.airTemp = it->second;
  if (auto it = m.find("leaf_temp"); it != m.end()) out.leafTemp = it->second;
  return out;
}

// Without usable history the current value stands in for the average, so the condition is still
// judged.
double LTDCalculator::CalculateMovingAverage(std::string_view indexId, int64_t windowMinutes, double fallback) const {
  auto devices = GetMappedDevices(indexId);
  if (!devices || devices->airTemp.empty() || devices->leafTemp.empty()) return fallback;
  auto paired =
      ReadPairedRows(*history_, devices->airTemp, devices->leafTemp, history_->LastMinutes(windowMinutes), true);
  if (!paired || paired->first.empty() || paired->second.empty()) return fallback;
  // Each difference is rounded before averaging and the mean once more after it.
  const std::optional<double> mean = MeanOverPairs(*paired, LeafDepression);
  return mean ? RoundHalfAway(*mean, 1) : fallback;
}

// Missing data counts as 0 minutes, which the caller compares like a measured duration.
double LTDCalculator::CalculateTodayStressDuration(std::string_view indexId, double threshold) const {
  auto devices = GetMappedDevices(indexId);
  if (!devices || devices->airTemp.empty() || devices->leafTemp.empty()) return 0;
  auto paired = ReadPairedRows(*history_, devices->airTemp, devices->leafTemp, history_->Today(), true);
  // A time span needs at least two rows on each side.
  if (!paired || paired->first.size() < 2 || paired->second.size() < 2) return 0;
  const double seconds =
      PairedSpanSeconds(*paired, [&](double air, double leaf) { return LeafDepression(air, leaf) <= threshold; });
  // 754 seconds become 12.6 minutes.
  return RoundHalfAway(seconds / 60, 1);
}

}  // namespace vm::indices
