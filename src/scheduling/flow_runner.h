#pragma once
// One scheduled flow run: the flow's variables stored as its run context, then the run itself on
// the automation engine, on the caller's task, until the engine is done with it.
//
//   FlowRunner runner({.db = db, .starter = std::make_shared<bridges::AutomationFlowStarter>(automation),
//                      .clock = schedulerClock});
//   FlowResult r = runner.ExecuteFlow(stop, "f1", contextId, vars, 300, "PAUSE", meta);
//   if (!r.Success && automation::IsCancelledError(*r.Error)) ...   // stopped or timed out
//
// Stopping: the caller hands in the stop token of its own run (the scheduler's). A stop is not
// lost in the gap between the caller's last look at the token and the engine's set-up of the run:
// a stop requested before the rows are written runs nothing, and one requested later, up to the
// set-up, keeps the engine from starting it: the stored context is withdrawn and the answer is the
// cancellation error. Once the run is set up, the stop's owner ends it with the automation
// service's Stop, after requesting the token (in that order, so that the token has either kept
// the run from being set up or the Stop finds it set up).
//
// The variables reach the engine as values; the rows stored beside them are the run's record.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "automation/telemetry.h"
#include "automation_service/flow_contexts.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"

namespace vm::db {
class Database;
struct Flow;
}  // namespace vm::db
namespace vm::scheduling {

// The automation engine as the runner uses it.
class FlowStarter {
 public:
  virtual ~FlowStarter() = default;
  // Runs `run` (its variables stored under its context id) on the caller's task and answers its
  // outcome: none at the end of the flow, the cancellation error after a stop or a time-out, else
  // the error of the set-up or of the run. A stop of `stop` before the run is set up keeps it from
  // starting and answers the cancellation error. `onSetUp`, when given, is called on the caller's
  // task once the run is set up and before its first block.
  virtual Status StartContextSync(const automation::ScheduledRun& run, std::stop_token stop,
                                  const std::function<void()>& onSetUp = {}) = 0;
  // The reason of the latest stop or pause of a run ("STOP: ...", "PAUSE: ...").
  virtual std::string LastStopReason() const = 0;
};

// The automation engine as the scheduler drives it: its runs, and the pause, resume and stop of
// whatever runs.
class SchedulerEngine : public FlowStarter {
 public:
  // "no active engine" when nothing runs.
  virtual Status Pause(const std::string& reason) = 0;
  virtual Status ResumeEngine() = 0;
  // Cancels the current run and switches its devices off; nothing when idle.
  virtual void Stop(const std::string& reason) = 0;
};

// The outcome of one run.
struct FlowResult {
  std::string FlowID;
  bool Success = false;
  std::optional<vm::Error> Error;  // the run's error; none on success
  // From the start of ExecuteFlow to the end of the run, on the runner's clock.
  std::chrono::nanoseconds Duration{0};
};

class FlowRunner {
 public:
  struct Options {
    db::Database& db;                      // where the run contexts are stored
    std::shared_ptr<FlowStarter> starter;  // not null
    const Clock& clock = SystemClock();    // the scheduler's clock
  };

  explicit FlowRunner(Options options);

  // Stores `variables` (the plan's variable values of this flow, a JSON object; anything else
  // stores none) as the rows of `contextId` in one transaction (rows left under the id by an
  // earlier run are dropped in it), then runs the context with `meta`
  // and answers the outcome (`onSetUp` as the starter takes it). Without variables the context is
  // one marker row. `timeoutSec` and `onTimeout` are only logged: the automation service enforces
  // the flow's own settings. `flow`, when given, is the flow's row as the caller read it, which the
  // run uses instead of reading it again. A failed save answers "failed to save context: <cause>"
  // without running.
  FlowResult ExecuteFlow(std::stop_token stop, const std::string& flowId, const std::string& contextId,
                         const json::Value& variables, int64_t timeoutSec, const std::string& onTimeout,
                         const automation::ContextMeta& meta, const std::function<void()>& onSetUp = {},
                         const db::Flow* flow = nullptr);

 private:
  db::Database& db_;
  std::shared_ptr<FlowStarter> starter_;
  const Clock& clock_;
};

}  // namespace vm::scheduling
