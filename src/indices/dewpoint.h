#pragma once
// The dew point ("dewpoint") of the air in °C from air temperature (role air_temp) and relative
// humidity (role air_humidity), with the condensation margin: a surface temperature minus the dew
// point, the surface being the leaf (optional role leaf_temp) when a leaf reading exists, else the
// air. The value is the dew point; the risk zones classify the margin. As a trigger it compares
// the live dew point, the dew point of averaged temperature and humidity, or the live margin.
//
//   γ = 17.27 × T / (T + 237.7) + ln(RH / 100),  Td = 237.7 × γ / (17.27 − γ)   (Magnus form)
#include <memory>
#include <string>
#include <string_view>

#include "indices/calculator.h"
#include "indices/trace_history.h"

namespace vm::indices {

// The dew point in °C at temperature `t` (°C) and humidity `rh` (%, taken as 0.01 when ≤ 0 and as
// 100 above 100), rounded to two decimals. NaN when the formula has no finite answer (T = −237.7 °C).
double ComputeDewPointAtPoint(double t, double rh);

class DewpointCalculator final : public IndexCalculator {
 public:
  explicit DewpointCalculator(std::shared_ptr<const TraceHistory> history) : history_(std::move(history)) {}

  Result<ComputeResult> Compute(const ComputeContext& ctx) const override;
  TriggerEvaluation EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const override;
  std::string Type() const override { return "dewpoint"; }

  struct MappedDevices {
    std::string airTemp;  // each empty when unmapped
    std::string airHumidity;
    std::string leafTemp;
  };
  // The index's devices; "no sensor mappings configured" when it maps none.
  Result<MappedDevices> GetMappedDevices(std::string_view indexId) const;
  // The dew point of the mean temperature and the mean humidity of the last `windowMinutes` (each
  // list averaged on its own, any event type); `fallback` when anything is missing.
  double CalculateMovingAverage(std::string_view indexId, int64_t windowMinutes, double fallback) const;
  // The newest leaf reading (else the newest air reading) minus `dewPoint`, two decimals.
  Result<double> CalculateLiveMargin(std::string_view indexId, double dewPoint) const;

 private:
  std::shared_ptr<const TraceHistory> history_;
};

}  // namespace vm::indices
