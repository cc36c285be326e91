/*
 * Guards one SystemState with a reader-writer mutex and turns its changes into events. Queries
 * take the shared lock; setters that publish take the exclusive one in an inner block, so it is
 * released before Publish locks again. std::shared_mutex is not recursive, and publishing inside
 * the block could deadlock. Publish reads the whole state afresh, so an event may already include
 * a later setter's change. LockResources is the one setter that stays silent.
 */
#include "scheduling/state_manager.h"

#include <chrono>
#include <mutex>

namespace vm::scheduling {

json::Value StateChangeEvent::ToJson() const {
  json::Value v = json::Value::object();
  v["type"] = Type;
  v["timestamp"] = Timestamp;
  v["activePlanId"] = ActivePlanID;
  v["activePlanStatus"] = ActivePlanStatus;
  v["currentFlowId"] = CurrentFlowID;
  v["currentSlotId"] = CurrentSlotID;
  v["lockedFlowIds"] = LockedFlowIDs;
  v["lockedDeviceIds"] = LockedDeviceIDs;
  return v;
}

StateManager::StateManager(bus::EventBus& bus, const Clock& realClock) : bus_(bus), realClock_(realClock) {}

SystemState StateManager::GetState() const {
  std::shared_lock lock(mu_);
  // The copy is built before the lock's destructor runs, so the caller gets all fields as of one
  // moment.
  return state_;
}

bool StateManager::IsFlowRunning() const {
  std::shared_lock lock(mu_);
  return !state_.CurrentFlowID.empty();
}

bool StateManager::IsPlanActive() const {
  std::shared_lock lock(mu_);
  return !state_.ActivePlanID.empty();
}

bool StateManager::IsPlanRunning() const {
  std::shared_lock lock(mu_);
  return state_.ActivePlanStatus == "running";
}

std::pair<bool, std::string> StateManager::CanEditFlow(const std::string& flowId) const {
  std::shared_lock lock(mu_);
  // The locked sets count only while the status is exactly "running". Under another status the ids
  // may stay in the set, yet the flow is editable unless it is the one executing.
  if (state_.ActivePlanStatus == "running" && state_.LockedFlows.count(flowId) > 0)
    return {false, "Flow is part of running Active Plan"};
  if (flowId == state_.CurrentFlowID) return {false, "Flow is currently executing"};
  return {true, ""};
}

std::pair<bool, std::string> StateManager::CanEditDevice(const std::string& deviceId) const {
  std::shared_lock lock(mu_);
  if (state_.ActivePlanStatus == "running" && state_.LockedDevices.count(deviceId) > 0)
    return {false, "Device is locked by running Active Plan"};
  return {true, ""};
}

void StateManager::SetPlanStatus(const std::string& planId, const PlanStatus& status) {
  {
    std::unique_lock lock(mu_);
    state_.ActivePlanID = planId;
    state_.ActivePlanStatus = status;
  }
  Publish();
}

void StateManager::SetFlowRunning(const std::string& flowId, const std::string& sessionId) {
  {
    std::unique_lock lock(mu_);
    state_.CurrentFlowID = flowId;
    state_.CurrentFlowSessionID = sessionId;
    state_.FlowStartTime = realClock_.Now();
  }
  Publish();
}

void StateManager::ClearFlowRunning() {
  {
    std::unique_lock lock(mu_);
    state_.CurrentFlowID.clear();
    state_.CurrentFlowSessionID.clear();
    state_.FlowStartTime = Time{};
  }
  Publish();
}

void StateManager::LockResources(const std::vector<std::string>& flowIds, const std::vector<std::string>& deviceIds) {
  std::unique_lock lock(mu_);
  // The sets merge repeats: locking "a" and then "a" and "b" leaves two entries. No count is kept
  // per caller, so one UnlockAllResources releases them all.
  state_.LockedFlows.insert(flowIds.begin(), flowIds.end());
  state_.LockedDevices.insert(deviceIds.begin(), deviceIds.end());
}

void StateManager::UnlockAllResources() {
  {
    std::unique_lock lock(mu_);
    state_.LockedFlows = {};
    state_.LockedDevices = {};
  }
  Publish();
}

void StateManager::SetCurrentSlot(const std::string& slotId) {
  {
    std::unique_lock lock(mu_);
    state_.CurrentSlotID = slotId;
  }
  Publish();
}

void StateManager::ClearActivePlan() {
  {
    std::unique_lock lock(mu_);
    // All five fields are emptied in one locked step, so no reader sees the plan gone while its
    // locks remain, and a single event goes out.
    state_.ActivePlanID.clear();
    state_.ActivePlanStatus.clear();
    state_.CurrentSlotID.clear();
    state_.LockedFlows = {};
    state_.LockedDevices = {};
  }
  Publish();
}

void StateManager::Publish() {
  // The state is copied under the read lock; the record and the bus event go out after it is
  // released, since nothing foreign is called under a lock of our own.
  StateChangeEvent ev;
  {
    std::shared_lock lock(mu_);
    ev.ActivePlanID = state_.ActivePlanID;
    ev.ActivePlanStatus = state_.ActivePlanStatus;
    ev.CurrentFlowID = state_.CurrentFlowID;
    ev.CurrentSlotID = state_.CurrentSlotID;
    // std::set iterates in ascending order, so the id lists go out sorted.
    ev.LockedFlowIDs.assign(state_.LockedFlows.begin(), state_.LockedFlows.end());
    ev.LockedDeviceIDs.assign(state_.LockedDevices.begin(), state_.LockedDevices.end());
  }
  ev.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(realClock_.Now().time_since_epoch()).count();

  // Type and timestamp stay out of the payload because MakeEvent receives them as arguments. The
  // payload is built before ev is moved into the queue, since the move leaves its strings
  // unspecified.
  json::Value data = json::Value::object();
  data["activePlanId"] = ev.ActivePlanID;
  data["activePlanStatus"] = ev.ActivePlanStatus;
  data["currentFlowId"] = ev.CurrentFlowID;
  data["currentSlotId"] = ev.CurrentSlotID;
  data["lockedFlowIds"] = ev.LockedFlowIDs;
  data["lockedDeviceIds"] = ev.LockedDeviceIDs;
  const int64_t timestamp = ev.Timestamp;

  events_.TryPush(std::move(ev));  // full: dropped, nothing reads the queue in this system
  bus_.Publish(kStateChangeTopic, bus::MakeEvent(kStateChangeTopic, std::move(data), timestamp));
}

}  // namespace vm::scheduling
