#pragma once
// Turns the bus topics the browser cares about, and the automation engine's live run telemetry,
// into server messages for the hub.
//
// Bus events reach the bridge through one serial lane of the bus for all forwarded topics: they
// are turned into messages one at a time in the order they were published, so what one device
// reports ("DEVICE_ONLINE", then its "TELEMETRY_UPDATE") reaches the browser in that order. The
// lane holds up to kIntakeCapacity events while the bridge waits on a full hub queue; more are
// dropped and counted by the bus.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/bus.h"
#include "core/json.h"
#include "http/ws_hub.h"

namespace vm::http::ws {

// The bus topics forwarded to browsers, in the order they are subscribed.
inline constexpr std::array<const char*, 22> kForwardedTopics = {"LOG",
                                                                 "ERROR",
                                                                 "DEVICE_ONLINE",
                                                                 "DEVICE_OFFLINE",
                                                                 "DEVICE_UPDATED",
                                                                 "TELEMETRY_UPDATE",
                                                                 "FLOW_SKIPPED_PREFLIGHT",
                                                                 "PROGRAM_STOP",
                                                                 "PROGRAM_START",
                                                                 "PROGRAM_PAUSE",
                                                                 "PROGRAM_RESUME",
                                                                 "SCHEDULER_TICK",
                                                                 "ACTIVE_PLAN_UPDATE",
                                                                 "SLOT_ENTERED",
                                                                 "SLOT_EXITED",
                                                                 "SLOT_SKIPPED",
                                                                 "TRIGGER_EVALUATED",
                                                                 "TRIGGER_STARTED",
                                                                 "TRIGGER_EXECUTED",
                                                                 "FLOW_TIMEOUT",
                                                                 "DAY_RESET",
                                                                 "STATE_CHANGE"};

inline constexpr std::size_t kIntakeCapacity = 4096;

// One live event of an automation run, as the browser sees it. The automation engine converts its
// own telemetry events to this when it hands them over.
struct TelemetryEvent {
  std::string Type;
  std::string SessionID;
  int64_t Timestamp = 0;  // sent unchanged, also when 0
  std::string NodeID;
  std::string NodeLabel;
  std::string Handle;
  json::Value Data;  // the event's data map; null when it has none
};

// Takes the next event of a live queue, waiting for one; nullopt once the queue is closed (or
// `stop` was requested).
using TelemetrySource = std::function<std::optional<TelemetryEvent>(std::stop_token stop)>;

class Bridge {
 public:
  // `intake`: the events that may wait for the bridge; 0 takes kIntakeCapacity.
  Bridge(Hub& hub, bus::EventBus& bus, std::size_t intake = 0);
  // Stops the telemetry forwarders. The bus subscriptions cannot be taken back: the bridge lives
  // as long as the bus delivers to it.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Subscribes HandleEvent to every forwarded topic, all on the bridge's one serial lane.
  void Start();
  // Starts one task that forwards every event of `next` through HandleTelemetry until it answers
  // nullopt.
  void AttachTelemetry(TelemetrySource next);

  // Build the envelope, encode it and queue it on the hub, waiting while the hub's broadcast
  // queue is full. An event whose data cannot be encoded is dropped.
  void HandleEvent(const bus::EventType& topic, const bus::EventPayload& event);
  void HandleTelemetry(const TelemetryEvent& event);

 private:
  Hub& hub_;
  bus::EventBus& bus_;
  std::size_t intake_;
  std::mutex mu_;
  std::vector<std::jthread> forwarders_;
};

}  // namespace vm::http::ws
