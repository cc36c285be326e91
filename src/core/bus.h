#pragma once
// The in-process publish/subscribe bus. Publishing never waits for a subscriber: each handler
// gets its own copy of the event record, and its calls run on the bus's workers.
//
// Delivery is bounded (BusLimits). Each subscription has a queue of its own: up to
// `handlerConcurrency` calls of its handler run at once, in no fixed order, and up to
// `handlerQueue` further deliveries wait; one more is dropped, counted and logged (rate-limited),
// so one slow handler can neither hold up the publisher nor take every worker from the others.
//
// Subscriptions made on one serial lane (NewSerialLane) share a queue instead: their handler calls
// run one at a time, in the order the events were published, across all of the lane's topics.
//
//   auto lane = bus.NewSerialLane("ws bridge");
//   bus.Subscribe("DEVICE_ONLINE", forward, lane);
//   bus.Subscribe("TELEMETRY_UPDATE", forward, lane);  // one device's events stay in order
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/executor.h"
#include "core/json.h"

namespace vm::bus {

using EventType = std::string;

struct EventPayload {
  std::string SessionID;
  std::string FlowID;
  EventType Type;
  // Shared by every handler of one event: handlers read it and never change it.
  std::shared_ptr<const json::Value> Data;
  int64_t Timestamp = 0;  // Unix seconds or milliseconds, as the publisher chooses
  std::string NodeID;
  std::string NodeLabel;
  std::string Handle;
  std::shared_ptr<const std::map<std::string, std::string>> Meta;

  const json::Value& DataOrNull() const;
};

using Handler = std::function<void(const EventPayload&)>;

// What the bus does at its caps. The defaults leave room for every subscriber of the process:
// a few dozen subscriptions, of which only a handful are slow (database writes, notifications).
struct BusLimits {
  std::size_t workers = 16;            // threads running handler calls, for all subscriptions
  std::size_t handlerConcurrency = 4;  // calls of one subscription running at once
  std::size_t handlerQueue = 1024;     // deliveries of one subscription waiting; more are dropped
  std::size_t serialQueue = 4096;      // deliveries of one serial lane waiting; more are dropped
  std::size_t taskQueue = 4096;        // the workers' own queue (at most one task per running call)
  std::chrono::milliseconds dropLogInterval = std::chrono::seconds(10);  // per queue
  ThreadStarter startThread = {};                                        // empty: StartThread
};

struct BusStats {
  uint64_t delivered = 0;  // handler calls made
  uint64_t dropped = 0;    // deliveries lost to a full queue (or a refused task)
};

// A queue of deliveries; opaque outside the bus.
class Lane;

class EventBus {
 public:
  explicit EventBus(BusLimits limits = {});
  // Lets every queued delivery run, then joins the workers.
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Appends the handler to the topic's list, with a delivery queue of its own.
  void Subscribe(const EventType& topic, Handler handler);
  // Appends the handler to the topic's list, delivering through `lane`.
  void Subscribe(const EventType& topic, Handler handler, const std::shared_ptr<Lane>& lane);
  // A lane whose calls run one at a time in publish order; `capacity` 0 takes BusLimits::serialQueue.
  std::shared_ptr<Lane> NewSerialLane(std::string name, std::size_t capacity = 0);

  // Delivers to the handlers of exactly this topic and returns at once.
  void Publish(const EventType& topic, const EventPayload& payload);

  // The end of the process's stop: runs what is queued, joins the workers and drops (and counts)
  // whatever is published afterwards. Must not be called from a handler.
  void Shutdown();

  BusStats Stats() const;
  // The workers; WaitIdle() on it waits until every delivery made so far has run.
  BoundedExecutor& Executor() { return *executor_; }

 private:
  struct Subscription;

  void Deliver(const std::shared_ptr<Lane>& lane, const std::shared_ptr<const Handler>& handler, const EventType& topic,
               const EventPayload& payload);
  void Schedule(const std::shared_ptr<Lane>& lane);
  void Drain(const std::shared_ptr<Lane>& lane);

  const BusLimits limits_;
  std::shared_mutex mu_;
  std::map<EventType, std::vector<std::shared_ptr<const Subscription>>> subscribers_;
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> dropped_{0};
  // Last: destroyed first, while the lanes its tasks drain still exist.
  std::unique_ptr<BoundedExecutor> executor_;
};

// The process-wide bus, created on first use.
EventBus& GetBus();

// Builds a payload with the given type, data and timestamp.
EventPayload MakeEvent(const EventType& type, json::Value data, int64_t timestamp);
int64_t NowUnixSeconds();
int64_t NowUnixMillis();

}  // namespace vm::bus
