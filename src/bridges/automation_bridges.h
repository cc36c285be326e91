#pragma once
// The automation service behind the scheduling floor's seams: as the scheduler's engine
// (SchedulerEngine, through which its runs start, pause, resume and stop) and as the plan's view
// of the current run (EngineStatus).
//
//   bridges::AutomationFlowStarter engine(automation);     // Scheduler::Options::engine
//   bridges::AutomationEngineStatus status(automation);    // ActivePlanService's engine status
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "automation_service/automation_service.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/flow_runner.h"

namespace vm::bridges {

class AutomationFlowStarter final : public scheduling::SchedulerEngine {
 public:
  // `automation` must outlive it.
  explicit AutomationFlowStarter(automation::AutomationService& automation) : automation_(automation) {}

  // The service's StartScheduledSync: a stop during the set-up only fires the run's cancellation,
  // which the set-up reads at its end; the stopping task does nothing else.
  Status StartContextSync(const automation::ScheduledRun& run, std::stop_token stop,
                          const std::function<void()>& onSetUp = {}) override {
    return automation_.StartScheduledSync(run, std::move(stop), onSetUp);
  }
  std::string LastStopReason() const override { return automation_.GetLastStopReason(); }
  Status Pause(const std::string& reason) override { return automation_.Pause(reason); }
  Status ResumeEngine() override { return automation_.ResumeEngine(); }
  void Stop(const std::string& reason) override { automation_.Stop(reason); }

 private:
  automation::AutomationService& automation_;
};

class AutomationEngineStatus final : public scheduling::EngineStatus {
 public:
  explicit AutomationEngineStatus(const automation::AutomationService& s) : s_(s) {}
  bool IsRunning() const override { return s_.IsRunning(); }
  std::optional<automation::ActiveFlowInfo> GetActiveFlowInfo() const override { return s_.GetActiveFlowInfo(); }

 private:
  const automation::AutomationService& s_;
};

}  // namespace vm::bridges
