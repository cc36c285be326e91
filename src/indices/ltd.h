#pragma once
// The leaf temperature depression ("ltd"): air temperature minus leaf temperature in °C, one
// decimal (roles air_temp and leaf_temp). A positive value means the leaves are cooler than the air
// (they transpire); near or below zero points to closed stomata. As a trigger it compares the live
// difference, its moving average or today's minutes at or below a stress threshold.
#include <memory>
#include <string>
#include <string_view>

#include "indices/calculator.h"
#include "indices/trace_history.h"

namespace vm::indices {

class LTDCalculator final : public IndexCalculator {
 public:
  explicit LTDCalculator(std::shared_ptr<const TraceHistory> history) : history_(std::move(history)) {}

  Result<ComputeResult> Compute(const ComputeContext& ctx) const override;
  TriggerEvaluation EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const override;
  std::string Type() const override { return "ltd"; }

  struct MappedDevices {
    std::string airTemp;   // empty when unmapped
    std::string leafTemp;  // empty when unmapped
  };
  // The index's two devices; "index:" in front of the id is allowed.
  Result<MappedDevices> GetMappedDevices(std::string_view indexId) const;
  // The mean difference of the paired readings of the last `windowMinutes` (each rounded to one
  // decimal), one decimal; `fallback` when the index, a mapping or the rows are missing.
  double CalculateMovingAverage(std::string_view indexId, int64_t windowMinutes, double fallback) const;
  // Today's minutes with a difference ≤ `threshold`, one decimal; 0 when anything is missing.
  double CalculateTodayStressDuration(std::string_view indexId, double threshold) const;

 private:
  std::shared_ptr<const TraceHistory> history_;
};

}  // namespace vm::indices
