#pragma once
// The indices service as the scheduler's trigger matcher sees it (scheduling::MatcherIndices): the
// conditions on "index:<id>" are judged by the index's calculator, and the index's unit tells the
// matcher how to convert the thresholds.
//
//   SchedulerIndices seam(*indicesService);           // must outlive the scheduler
//   scheduler->Matcher().SetIndices(&seam);
#include <cstdint>
#include <string>

#include "scheduling/trigger_matcher.h"

namespace vm::indices {

class IndicesService;

class SchedulerIndices final : public scheduling::MatcherIndices {
 public:
  // `service` must outlive this object.
  explicit SchedulerIndices(const IndicesService& service) : service_(service) {}

  scheduling::IndexTriggerOutcome EvaluateIndexTrigger(const std::string& indexId, int64_t step,
                                                       const db::TriggerCondition& condition) override;
  Result<scheduling::IndexValue> ComputeIndexValue(const std::string& indexId) override;
  std::string GetIndexUnit(const std::string& indexId) override;

 private:
  const IndicesService& service_;
};

}  // namespace vm::indices
