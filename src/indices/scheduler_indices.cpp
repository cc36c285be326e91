/*
 * Passes the scheduler's index questions on to the indices service and narrows the answers to the
 * scheduler's own types.
 */
#include "indices/scheduler_indices.h"

#include "indices/indices_service.h"

namespace vm::indices {

scheduling::IndexTriggerOutcome SchedulerIndices::EvaluateIndexTrigger(const std::string& indexId, int64_t step,
                                                                       const db::TriggerCondition& condition) {
  TriggerEvaluation t = service_.EvaluateIndexTrigger(indexId, step, condition);
  // An evaluation with an error does not count as fired. Braces evaluate left to right, so `t.Err`
  // is tested before it is moved out.
  return scheduling::IndexTriggerOutcome{t.Fired && !t.Err, t.Value, std::move(t.Err)};
}

Result<scheduling::IndexValue> SchedulerIndices::ComputeIndexValue(const std::string& indexId) {
  auto v = service_.ComputeIndexValue(indexId, "", json::Value());
  if (!v) return v.error();
  return scheduling::IndexValue{v->Value, v->IsStale, v->StatusMsg};
}

std::string SchedulerIndices::GetIndexUnit(const std::string& indexId) { return service_.GetIndexUnit(indexId); }

}  // namespace vm::indices
