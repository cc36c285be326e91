#pragma once
// The daily light integral ("dli"), in mol/m²/d: the photon flux readings (µmol/m²/s) of the
// device mapped to the role par, integrated over a day by the trapezoid rule. Live it is today's
// integral so far; for a past day, that day's. As a trigger it fires once per further step of
// light ("step_accumulator", the default) or compares the live integral ("absolute_value").
//
//   DLI = Σ dt × (v₁ + v₂) ÷ 2 ÷ 1,000,000 over consecutive rows 0 < dt ≤ 1,800 s apart
//
// The rows are those of the device and, when it carries an analytics label, of every device with
// the same label: a replaced light sensor keeps adding to the same day.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "indices/calculator.h"
#include "indices/trace_history.h"

namespace vm::indices {

// One trapezoid of the light integral: two consecutive readings `seconds` apart, in µmol/m².
// Every integral of light readings adds these; which spans count is each reader's own rule.
inline double TrapezoidStep(double a, double b, double seconds) { return ((a + b) * seconds) * 0.5; }

// The integral of rows in time order, two decimals; 0 with fewer than two rows.
double computeDliFromTraces(const std::vector<SensorRow>& rows);

struct RunningDLI {
  double Integral = 0;
  int64_t Rows = 0;
};
// Today's integral so far (midnight in the grower's zone to the history's now) of a device's light
// readings and how many rows it took. The error is the device's load failing ("record not found")
// or the read failing.
Result<RunningDLI> CalculateRunningTodayDLI(const TraceHistory& history, const std::string& deviceId);

// The integral of each day ("YYYY-MM-DD" in the grower's zone) of the device's rows between the two
// bound texts. A day whose rows end the range is stored only when it has two rows or more; one that
// the next day's rows close is stored even with a single row (as 0).
Result<std::map<std::string, double>> calculateDailyDLIRange(const TraceHistory& history, const std::string& deviceId,
                                                             const std::string& start, const std::string& end);

class DLICalculator final : public IndexCalculator {
 public:
  explicit DLICalculator(std::shared_ptr<const TraceHistory> history) : history_(std::move(history)) {}

  Result<ComputeResult> Compute(const ComputeContext& ctx) const override;
  TriggerEvaluation EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const override;
  std::string Type() const override { return "dli"; }

  Result<RunningDLI> CalculateRunningTodayDLI(const std::string& deviceId) const {
    return indices::CalculateRunningTodayDLI(*history_, deviceId);
  }

 private:
  std::shared_ptr<const TraceHistory> history_;
};

}  // namespace vm::indices
