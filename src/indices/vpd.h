#pragma once
// The vapour pressure deficit ("vpd"), in kPa, from an air temperature in °C (role air_temp) and a
// relative humidity in % (role air_humidity): the live value classified by the risk zones, or,
// when the index's settings ask for it, a moving average over the last minutes or today's minutes
// above a stress threshold. As a trigger it compares the live value, a moving average or today's
// stress minutes.
//
//   VPD = es − RH/100 × es, es = 0.61078 × e^(17.27 × T / (T + 237.3))   (kPa; humidity not clamped)
#include <memory>
#include <string>
#include <string_view>

#include "indices/calculator.h"
#include "indices/trace_history.h"

namespace vm::indices {

// VPD in kPa at temperature `t` (°C) and humidity `rh` (%), rounded to two decimals; a negative
// result (humidity above 100 %) is 0. NaN when the formula has no finite answer (T = −237.3 °C).
double ComputeVPDAtPoint(double t, double rh);

// The same formula unrounded, negative results kept: the building block of analyses over paired
// history readings. NaN when the formula has no finite answer.
double computeVPDAtPoint(double t, double rh);

class VPDCalculator final : public IndexCalculator {
 public:
  explicit VPDCalculator(std::shared_ptr<const TraceHistory> history) : history_(std::move(history)) {}

  Result<ComputeResult> Compute(const ComputeContext& ctx) const override;
  TriggerEvaluation EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const override;
  std::string Type() const override { return "vpd"; }

  struct MappedDevices {
    std::string airTemp;      // empty when unmapped
    std::string airHumidity;  // empty when unmapped
  };
  // The index's two devices; "index:" in front of the id is allowed.
  Result<MappedDevices> GetMappedDevices(std::string_view indexId) const;
  // The mean VPD of the paired readings of the last `windowMinutes`, two decimals; `fallback` when
  // the index, a mapping or the rows are missing.
  double CalculateMovingAverage(std::string_view indexId, int64_t windowMinutes, double fallback) const;
  // Today's minutes with a VPD ≥ `threshold`, one decimal; 0 when anything is missing.
  double CalculateTodayStressDuration(std::string_view indexId, double threshold) const;

 private:
  std::shared_ptr<const TraceHistory> history_;
};

}  // namespace vm::indices
