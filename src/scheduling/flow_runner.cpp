#include "scheduling/flow_runner.h"

#include <utility>
#include <vector>

#include "automation/block.h"
#include "automation/service/automation_service.h"
#include "automation/service/flow_contexts.h"
#include "core/log.h"
#include "db/flow_context.h"

namespace vm::scheduling {

// --- the automation service ---

AutomationFlowStarter::AutomationFlowStarter(automation::AutomationService& automation, db::Database& db)
    : automation_(automation), db_(db) {}

Status AutomationFlowStarter::StartContextSync(const std::string& contextId, const automation::ContextMeta& meta,
                                               std::stop_token stop, const std::function<void()>& onSetUp) {
  Status st;
  {
    // Fires at once when the stop came before this call, else on the stopping task. Deleting the
    // rows of a run already set up is harmless: the service has read them and deletes them too.
    std::stop_callback withdraw(stop, [this, &contextId] {
      if (Status del = db::DeleteContext(db_, contextId); !del) {
        log::Error("Failed to withdraw the context of a stopped run",
                   {{"contextId", contextId}, {"error", del.error()}});
      }
    });
    st = automation_.StartContextSync(contextId, meta, onSetUp);
  }  // the callback has ended here, wherever it ran
  if (!st && stop.stop_requested() &&
      st.error().Message() == std::string(automation::kContextNotFoundPrefix) + contextId) {
    return automation::CancelledError();
  }
  return st;
}

std::string AutomationFlowStarter::LastStopReason() const { return automation_.GetLastStopReason(); }

Status AutomationFlowStarter::Pause(const std::string& reason) { return automation_.Pause(reason); }

Status AutomationFlowStarter::ResumeEngine() { return automation_.ResumeEngine(); }

void AutomationFlowStarter::Stop(const std::string& reason) { automation_.Stop(reason); }

// --- the runner ---

FlowRunner::FlowRunner(Options options)
    : db_(options.db), starter_(std::move(options.starter)), clock_(options.clock) {}

FlowResult FlowRunner::ExecuteFlow(std::stop_token stop, const std::string& flowId, const std::string& contextId,
                                   const json::Value& variables, int64_t timeoutSec, const std::string& onTimeout,
                                   const automation::ContextMeta& meta, const std::function<void()>& onSetUp) {
  const Time start = clock_.Now();
  log::Info("Starting flow execution", {{"flowId", flowId}, {"contextId", contextId}, {"timeoutSec", timeoutSec}});
  (void)onTimeout;  // the automation service reads the flow's own setting

  FlowResult result;
  result.FlowID = flowId;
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

  Status run = starter_->StartContextSync(contextId, meta, stop, onSetUp);
  result.Duration = clock_.Now() - start;
  if (run) {
    result.Success = true;
    return result;
  }
  if (automation::IsCancelledError(run.error())) return cancelled();
  log::Error("Flow execution failed", {{"flowId", flowId}, {"error", run.error()}, {"duration", result.Duration}});
  result.Error = run.error();
  return result;
}

}  // namespace vm::scheduling
