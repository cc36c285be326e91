/*
 * Computes the vapour pressure deficit and judges trigger conditions on it. Compute and
 * EvaluateTrigger both choose between the live value, a moving average and today's stress minutes;
 * the two history ways look up the index's devices, read their rows in pairs and apply
 * ComputeVPDAtPoint to each pair. When history cannot be read, the average becomes the live value
 * and the stress minutes become 0, with no error reported.
 */
#include "indices/vpd.h"

#include <cmath>
#include <limits>
#include <optional>

#include "indices/index_rules.h"

namespace vm::indices {
namespace {

constexpr int64_t kDefaultVPDWindowMinutes = 15;
constexpr double kDefaultVPDThreshold = 1.4;

}  // namespace

// At 25 °C and 50 % the exponent is about 1.646 and es about 3.168 kPa, so the result is about
// 1.584, which ComputeVPDAtPoint rounds to 1.58.
double computeVPDAtPoint(double t, double rh) {
  const double exponent = 17.27 * t / (t + 237.3);
  // Must come before the exponential: at −237.3 °C the division gives minus infinity, whose
  // exponential is 0, and the result would pass for a real deficit of 0.
  if (!std::isfinite(exponent)) return std::numeric_limits<double>::quiet_NaN();
  const double es = 0.61078 * std::exp(exponent);
  const double vpd = es - (rh / 100) * es;
  // Slightly below −237.3 °C the exponent is finite but huge and the exponential overflows, which
  // this test catches.
  return std::isfinite(vpd) ? vpd : std::numeric_limits<double>::quiet_NaN();
}

double ComputeVPDAtPoint(double t, double rh) {
  const double vpd = computeVPDAtPoint(t, rh);
  if (std::isnan(vpd)) return vpd;
  return RoundHalfAway(vpd < 0 ? 0 : vpd, 2);
}

Result<ComputeResult> VPDCalculator::Compute(const ComputeContext& ctx) const {
  auto t = ctx.Readings.find("air_temp");
  auto rh = ctx.Readings.find("air_humidity");
  if (t == ctx.Readings.end() || rh == ctx.Readings.end()) {
    return ComputeResult{std::nullopt, "", "unknown",
                         "Incomplete sensor data for VPD calculation (requires air_temp and air_humidity)"};
  }
  const double v = ComputeVPDAtPoint(t->second, rh->second);
  // Comes before the strategy is read, so missing or unusable live readings end the call even when
  // the settings ask for history.
  if (!std::isfinite(v)) return NotFiniteResult();

  const json::Value* strategy = json::Member(ctx.ConfigSettings, "strategy");
  // History is found by the index's id, so without an index item, or with another strategy name,
  // the live value is classified below.
  if (ctx.IndexItem != nullptr && strategy != nullptr && strategy->is_string()) {
    const std::string& s = strategy->get_ref<const std::string&>();
    if (s == kStressDuration) {
      const double threshold = PositiveNumberSetting(ctx.ConfigSettings, "threshold").value_or(kDefaultVPDThreshold);
      const double minutes = CalculateTodayStressDuration(ctx.IndexItem->ID, threshold);
      return ComputeResult{minutes, "min", "success", "Stress Duration (Today): " + FixedText(minutes, 0) + " min"};
    }
    if (s == kMovingAverage) {
      const int64_t window = MinutesSetting(ctx.ConfigSettings, "window").value_or(kDefaultVPDWindowMinutes);
      const double avg = CalculateMovingAverage(ctx.IndexItem->ID, window, v);
      return ComputeResult{avg, "kPa", "success",
                           "VPD (" + std::to_string(window) + "-min Average): " + FixedText(avg, 2) + " kPa"};
    }
  }

  const std::vector<CatalogRiskZone>* zones = ctx.CatalogInfo != nullptr ? &ctx.CatalogInfo->RiskZones : nullptr;
  if (zones == nullptr || zones->empty()) return ComputeResult{v, "", "success", "VPD: " + FixedText(v, 2) + " kPa"};
  if (const CatalogRiskZone* z = FindRiskZone(*zones, v)) return ComputeResult{v, "", z->Status, z->Label};
  // Zones exist but none holds the value: it is still returned, with the status "error".
  return ComputeResult{v, "", "error", "Extreme VPD Value"};
}

TriggerEvaluation VPDCalculator::EvaluateTrigger(db::TriggerCondition condition, double value, int64_t) const {
  const std::string_view strategy = EffectiveStrategy(condition, kInstantaneous);
  if (strategy == kMovingAverage) {
    // ValueMax carries the window's length here, not an upper limit, so the comparison is told to
    // ignore it.
    const int64_t window = WindowFromValueMax(condition.ValueMax, kDefaultVPDWindowMinutes);
    const double avg = CalculateMovingAverage(condition.SensorID, window, value);
    return Judged(CompareIndexCondition(avg, condition, UpperBound::Ignore), avg);
  }
  if (strategy == kStressDuration) {
    // ValueMax is the stress threshold in kPa here; absent, zero or negative means 1.4. The
    // condition itself is then compared with the minutes.
    const double threshold = condition.ValueMax && *condition.ValueMax > 0 ? *condition.ValueMax : kDefaultVPDThreshold;
    const double minutes = CalculateTodayStressDuration(condition.SensorID, threshold);
    return Judged(CompareIndexCondition(minutes, condition, UpperBound::Ignore), minutes);
  }
  return Judged(CompareIndexCondition(value, condition), value);
}

Result<VPDCalculator::MappedDevices> VPDCalculator::GetMappedDevices(std::string_view indexId) const {
  auto idx = history_->LoadIndex(indexId);
  if (!idx) return idx.error();
  MappedDevices out;
  const auto& m = idx->Config.SensorMappings;
  if (auto it = m.find("air_temp"); it != m.end()) out.airTemp = it->second;
  if (auto it = m.find("air_humidity"); it != m.end()) out.airHumidity = it->second;
  return out;
}

double VPDCalculator::CalculateMovingAverage(std::string_view indexId, int64_t windowMinutes, double fallback) const {
  auto devices = GetMappedDevices(indexId);
  if (!devices || devices->airTemp.empty() || devices->airHumidity.empty()) return fallback;
  auto paired =
      ReadPairedRows(*history_, devices->airTemp, devices->airHumidity, history_->LastMinutes(windowMinutes), true);
  if (!paired || paired->first.empty() || paired->second.empty()) return fallback;
  const std::optional<double> mean = MeanOverPairs(*paired, ComputeVPDAtPoint);
  // Averages values already rounded to two decimals: 1.20, 1.21 and 1.21 give 1.2067, so 1.21.
  // Rows that form no usable pair give the fallback.
  return mean ? RoundHalfAway(*mean, 2) : fallback;
}

double VPDCalculator::CalculateTodayStressDuration(std::string_view indexId, double threshold) const {
  auto devices = GetMappedDevices(indexId);
  if (!devices || devices->airTemp.empty() || devices->airHumidity.empty()) return 0;
  auto paired = ReadPairedRows(*history_, devices->airTemp, devices->airHumidity, history_->Today(), true);
  // A span needs two temperature rows; fewer than two humidity rows also count as no data.
  if (!paired || paired->first.size() < 2 || paired->second.size() < 2) return 0;
  // The earlier row of a span decides for all of it. With paired rows at 10:00, 10:10 and 10:50,
  // all at or above the threshold, the first 10 minutes count and the 40-minute gap is skipped,
  // giving 10.0. A NaN deficit fails the comparison and adds nothing.
  const double seconds =
      PairedSpanSeconds(*paired, [&](double t, double rh) { return ComputeVPDAtPoint(t, rh) >= threshold; });
  return RoundHalfAway(seconds / 60, 1);
}

}  // namespace vm::indices
