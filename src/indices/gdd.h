#pragma once
// Growing degree days ("gdd"): the heat a crop has gathered since a start date, from the daily
// minimum and maximum air temperature of the device mapped to air_temp, by the averaging method
// with only the maximum capped:
//
//   GDD of a day = (max(min(Tmax, cutoff), base) + max(Tmin, base)) ÷ 2 − base, never below 0
//
// The days come from both history tiers: one grouped row per day of the 30-minute buckets of
// "sensor_readings_compact" (a bucket's day is the date its stored start is written with, the
// grower's zone of the traces it came from), and the raw block-end rows of "execution_traces" (their
// day in the time service's zone). A day present in both merges by minimum and maximum, so it
// counts once; the live reading widens today. The value is the total, or today's part under the
// setting "strategy" "daily_progress", with the progress towards "targetGDD" and an estimated
// completion date. As a trigger it compares the live value ("absolute_value", the default) or
// today's degree days recomputed from today's rows ("daily_progress").
//
// "Today" and "now" are the time service's (simulated time included), read in its zone.
#include <memory>
#include <string>
#include <string_view>

#include "indices/calculator.h"
#include "indices/trace_history.h"

namespace vm::indices {

// Degree days of one day, two decimals. A cutoff > 0 caps the maximum (not the minimum).
double ComputeDailyGDD(double max, double min, double base, double cutoff);

class GDDCalculator final : public IndexCalculator {
 public:
  explicit GDDCalculator(std::shared_ptr<const TraceHistory> history) : history_(std::move(history)) {}

  Result<ComputeResult> Compute(const ComputeContext& ctx) const override;
  TriggerEvaluation EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const override;
  std::string Type() const override { return "gdd"; }

  // Today's degree days from the block-end rows of the index's air_temp device (its own rows, no
  // label group) and its stored "baseTemp" and "upperCutoff"; 0 without rows or when they cannot
  // be read. "index:" in front of the id is allowed; the errors are the index's load failing and
  // "missing air_temp mapping".
  Result<double> calculateTodayGDD(std::string_view indexId) const;

 private:
  std::shared_ptr<const TraceHistory> history_;
};

}  // namespace vm::indices
