#pragma once
// A small, lock-guarded summary of what the scheduler is doing (the active plan and its status, the
// running flow, the flows and devices the running plan holds, the current window), announced on
// every change as a "STATE_CHANGE" bus event for the browser.
//
//   StateManager states(bus);                 // timestamps from the operating system's clock
//   states.SetCurrentSlot("slot-1");          // publishes
//   auto [ok, why] = states.CanEditFlow("flow-7");
//
// The timestamps are the operating system's time even while the scheduler runs on simulated time:
// the browser orders these events against its own clock.
#include <cstdint>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/bounded_queue.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"

namespace vm::scheduling {

using PlanStatus = std::string;

inline constexpr const char* kStateChangeTopic = "STATE_CHANGE";
inline constexpr std::size_t kStateEventQueueCapacity = 100;

struct SystemState {
  std::string ActivePlanID;
  PlanStatus ActivePlanStatus;
  std::string CurrentFlowID;
  std::string CurrentFlowSessionID;
  Time FlowStartTime{};  // operating-system time the flow was marked running; zero when none
  std::set<std::string> LockedFlows;
  std::set<std::string> LockedDevices;
  std::string CurrentSlotID;
};

// The record queued on the manager's event queue for every published state.
struct StateChangeEvent {
  std::string Type = kStateChangeTopic;
  int64_t Timestamp = 0;  // Unix milliseconds, operating-system clock
  std::string ActivePlanID;
  std::string ActivePlanStatus;
  std::string CurrentFlowID;
  std::string CurrentSlotID;
  std::vector<std::string> LockedFlowIDs;
  std::vector<std::string> LockedDeviceIDs;

  // Keys in order: "type", "timestamp", "activePlanId", "activePlanStatus", "currentFlowId",
  // "currentSlotId", "lockedFlowIds", "lockedDeviceIds".
  json::Value ToJson() const;
};

class StateManager {
 public:
  // `bus` and `realClock` must outlive the manager; `realClock` is the operating system's clock
  // except in tests.
  explicit StateManager(bus::EventBus& bus, const Clock& realClock = SystemClock());
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  // A copy, sets included.
  SystemState GetState() const;
  bool IsFlowRunning() const;
  bool IsPlanActive() const;
  bool IsPlanRunning() const;
  // (false, "Flow is part of running Active Plan") for a flow locked by a running plan, else
  // (false, "Flow is currently executing") for the running flow, else (true, "").
  std::pair<bool, std::string> CanEditFlow(const std::string& flowId) const;
  // (false, "Device is locked by running Active Plan") for a device locked by a running plan.
  std::pair<bool, std::string> CanEditDevice(const std::string& deviceId) const;

  // Each of these changes the state, then publishes it.
  void SetPlanStatus(const std::string& planId, const PlanStatus& status);
  void SetFlowRunning(const std::string& flowId, const std::string& sessionId);
  void ClearFlowRunning();
  void UnlockAllResources();
  void SetCurrentSlot(const std::string& slotId);
  // Empties the plan, its status, the window and both sets; the running flow stays.
  void ClearActivePlan();
  // Adds to the locked sets without publishing: the next published state carries them.
  void LockResources(const std::vector<std::string>& flowIds, const std::vector<std::string>& deviceIds);

  // The records of every published state; once 100 wait, further ones are dropped (the bus
  // publication goes on).
  BoundedQueue<StateChangeEvent>& EventChan() { return events_; }

 private:
  void Publish();

  bus::EventBus& bus_;
  const Clock& realClock_;
  mutable std::shared_mutex mu_;  // state_
  SystemState state_;
  BoundedQueue<StateChangeEvent> events_{kStateEventQueueCapacity};
};

}  // namespace vm::scheduling
