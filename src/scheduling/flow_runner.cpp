/*
 * Runs one flow in a fixed order: look at the stop token, replace the stored context rows, then
 * hand the run to the starter and wait for its outcome. The rows go in first, so a failed save
 * ends the attempt before the starter is called. Success, cancellation and failure all come back
 * as a FlowResult carrying the time taken.
 */
#include "scheduling/flow_runner.h"

#include <utility>
#include <vector>

#include "automation/block.h"
#include "automation_service/flow_contexts.h"
#include "core/log.h"
#include "db/flow_context.h"

namespace vm::scheduling {

// --- the runner ---

FlowRunner::FlowRunner(Options options)
    : db_(options.db), starter_(std::move(options.starter)), clock_(options.clock) {}

FlowResult FlowRunner::ExecuteFlow(std::stop_token stop, const std::string& flowId, const std::string& contextId,
                                   const json::Value& variables, int64_t timeoutSec, const std::string& onTimeout,
                                   const automation::ContextMeta& meta, const std::function<void()>& onSetUp,
                                   const db::Flow* flow) {
  const Time start = clock_.Now();
  log::Info("Starting flow execution", {{"flowId", flowId}, {"contextId", contextId}, {"timeoutSec", timeoutSec}});
  (void)onTimeout;  // the automation service reads the flow's own setting

  FlowResult result;
  result.FlowID = flowId;
  // Returns a copy of the result, so Duration must be set before this is called, as both callers
  // do.
  auto cancelled = [&] {
    log::Info("Flow execution halted (cancelled)", {{"flowId", flowId}, {"stopReason", starter_->LastStopReason()}});
    result.Error = automation::CancelledError();
    return result;
  };

  // Stopped since the caller looked: nothing is stored and nothing runs.
  if (stop.stop_requested()) {
    result.Duration = clock_.Now() - start;
    return cancelled();
  }

  const std::vector<db::ContextVarData> rows = automation::FlowRunnerContextEntries(variables);
  if (Status saved = db::ReplaceContext(db_, contextId, flowId, rows); !saved) {
    log::Error("Failed to save context", {{"error", saved.error()}});
    result.Error = Error::Wrap("failed to save context: ", saved.error());
    result.Duration = clock_.Now() - start;
    return result;
  }

  const automation::ScheduledRun scheduled{.ContextID = contextId,
                                           .FlowID = flowId,
                                           .Variables = automation::FlowRunnerContextVariables(variables),
                                           .Meta = meta,
                                           .Flow = flow};
  // The starter gets the same token because a stop may arrive after the check above, while the
  // rows are being saved.
  Status run = starter_->StartContextSync(scheduled, stop, onSetUp);
  result.Duration = clock_.Now() - start;
  if (run) {
    result.Success = true;
    return result;
  }
  // A cancelled run is an expected end: it is logged as information with the stop reason, while
  // other errors are logged as errors and passed on unchanged.
  if (automation::IsCancelledError(run.error())) return cancelled();
  log::Error("Flow execution failed", {{"flowId", flowId}, {"error", run.error()}, {"duration", result.Duration}});
  result.Error = run.error();
  return result;
}

}  // namespace vm::scheduling
