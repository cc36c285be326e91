#pragma once
// The crop's water demand ("et0"), estimated two ways from air temperature (°C, air_temp),
// relative humidity (%, air_humidity), light (solar_radiation, else par; read as a photon flux in
// µmol/m²/s) and optionally wind (m/s, wind_speed), each times a crop coefficient kc:
//
//   daily (mm):  0.013 × T/(T+15) × (23.885 × Rs + 50) × h,  Rs = 0.217 × today's DLI,
//                h = 1 + (50 − RH)/70 below 50 % humidity, else 1
//   rate (mm/h): (0.408 Δ Rn + 0.066 × 37/(T+273) × u × (es − ea)) ÷ (Δ + 0.066 (1 + 0.34 u)),
//                Rn = 0.77 × (light ÷ 4.57) × 0.0036 × 0.9, no soil heat flux
//
// The live value is the daily figure (classified by the risk zones), or the rate when the settings'
// "strategy" is "instantaneous"; the status always follows the daily figure. As a trigger it fires
// once per accumulated step of the daily figure or compares the rate from the newest readings.
#include <memory>
#include <string>
#include <string_view>

#include "indices/calculator.h"
#include "indices/trace_history.h"

namespace vm::indices {

// Millimetres a day, two decimals. T ≤ −15 reads 0, humidity is kept within 1..100 and a kc ≤ 0
// reads 1; the wind is not part of this form.
double ComputeDailyET0(double t, double rh, double dli, double wind, double kc);

// Millimetres an hour, two decimals. Humidity is kept within 1..100, a wind ≤ 0 reads 0.5 m/s and a
// kc ≤ 0 reads 1. NaN when the formula has no finite answer (T = −237.3 or −273 °C).
double ComputeInstantaneousTranspirationRate(double t, double rh, double light, double wind, double kc);

class ET0Calculator final : public IndexCalculator {
 public:
  explicit ET0Calculator(std::shared_ptr<const TraceHistory> history) : history_(std::move(history)) {}

  Result<ComputeResult> Compute(const ComputeContext& ctx) const override;
  TriggerEvaluation EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const override;
  std::string Type() const override { return "et0"; }

  // The rate from the newest rows of the index's devices (any event type, any age; 22 °C, 60 % and
  // no light when a device has none) and its stored "kc" and "defaultWind". "index:" in front of the
  // id is allowed; the error is the index's load failing.
  Result<double> calculateInstantaneousRate(std::string_view indexId) const;

 private:
  std::shared_ptr<const TraceHistory> history_;
};

}  // namespace vm::indices
