#pragma once
// The substrate's dryback ("dryback"), in %: how far the moisture (role soil_moisture) has fallen
// since the settled peak after the last irrigation. The irrigation is the last run of a named flow
// (setting "flowId"), else the most recent steep rise in the moisture history (0.5 % a minute or
// more between rows at most 30 minutes apart, within 48 hours). The peak is the highest moisture
// within the settling minutes plus a quarter of an hour after it; while the substrate is still
// settling the dryback is 0. As a trigger it compares the live dryback.
#include <memory>
#include <optional>
#include <string>

#include "indices/calculator.h"
#include "indices/trace_history.h"

namespace vm::indices {

struct DrybackSearch {
  std::optional<Time> Irrigation;  // unknown when no run or rise was found
  std::optional<Time> PeakAt;      // unknown when the peak is the current moisture without a row
  double Dryback = 0;              // peak − current, never negative, two decimals
  double Peak = 0;                 // two decimals
};

class DrybackCalculator final : public IndexCalculator {
 public:
  explicit DrybackCalculator(std::shared_ptr<const TraceHistory> history) : history_(std::move(history)) {}

  Result<ComputeResult> Compute(const ComputeContext& ctx) const override;
  TriggerEvaluation EvaluateTrigger(db::TriggerCondition condition, double value, int64_t step) const override;
  std::string Type() const override { return "dryback"; }

  // The irrigation, the peak after it and the dryback of `current` below it, for the moisture rows of
  // `deviceId` (any event type). Never fails: missing rows or a failed read leave the peak at
  // `current`.
  DrybackSearch calculateCurrentDryback(const std::string& deviceId, const std::string& flowId, int64_t settlingMinutes,
                                        double current) const;

 private:
  std::shared_ptr<const TraceHistory> history_;
};

}  // namespace vm::indices
