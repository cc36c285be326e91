#pragma once
// Simulated time for trying a plan without waiting for the clock: the next interesting moment of
// the plan (a window's start, its next trigger check, its end, or the next midnight), and the REST
// group /api/simulate that switches simulation on and off and jumps to a moment.
//
//   auto next = NextSimulationTarget(plan, time.LocalNow());   // always at least the next midnight
//   RegisterSimulationRoutes(router.Prefix("/api/simulate"), scheduler, time);
//
// The offset itself lives in the process time service; the scheduler evaluates at the new time
// when it is told to tick.
#include <string>

#include "core/error.h"
#include "core/http_routes.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"

namespace vm::scheduling {

namespace simulation_event {
inline constexpr const char* kMidnightReset = "MIDNIGHT_RESET";
inline constexpr const char* kWindowStart = "WINDOW_START";
inline constexpr const char* kTriggerCheck = "TRIGGER_CHECK";
inline constexpr const char* kWindowEnd = "WINDOW_END";
}  // namespace simulation_event

struct SimulationTarget {
  Time TargetTime{};
  TimeZone Zone = TimeZone::Utc();  // the zone the moment is shown in
  std::string EventType;
  std::string Description;
  std::string SlotID;  // left out of the JSON when empty

  // "targetTime" (RFC 3339 in `Zone`), "eventType", "description", "slotId".
  json::Value ToJson() const;
};

// The earliest moment strictly after `now` at which something happens to the plan's windows, the
// next midnight of `now`'s zone included. Fails with "failed to load template snapshot: <cause>".
Result<SimulationTarget> NextSimulationTarget(const db::ActivePlan& plan, const ZonedTime& now);

// What the simulation routes ask of the scheduler.
class SimulationControl {
 public:
  virtual ~SimulationControl() = default;
  virtual void EnableSimulation(bool on) = 0;
  // Moves the simulated time to `target` and asks for an evaluation there, without waiting for it.
  virtual Status ExecuteSimulationStep(Time target) = 0;
  virtual Result<SimulationTarget> CalculateNextSimulationStep() = 0;
};

// GET /status, POST /enable and POST /step. `control` and `time` must outlive the router.
void RegisterSimulationRoutes(const http::Routes::Group& group, SimulationControl& control, TimeService& time);

}  // namespace vm::scheduling
