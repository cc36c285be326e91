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
//
// An intake (NewIntake, SubscribeIntake) is a bounded queue of events that a consumer drains on a
// task of its own, in publish order, taking many at once (the history recorders write one
// transaction per batch). Publish never waits for an intake either: when it is full the event is
// dropped, counted and logged. PublishWaiting is the one call that waits, for room in the
// intakes of the topic, so a producer that must not lose events (a flow run's store drain) is
// slowed to the pace of the slowest intake instead.
//
//   auto intake = bus.NewIntake("flow history", 4096);
//   bus.SubscribeIntake("BLOCK_END", intake);
//   std::vector<IntakeItem> batch;
//   while (intake->PopBatch(batch, 256)) { Write(batch); intake->MarkHandled(batch.size()); }
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/bounded_queue.h"
#include "core/executor.h"
#include "core/json.h"

namespace vm::bus {

using EventType = std::string;

// Event data a publisher hands over unbuilt: its map is made on the first read, from any thread
// and once, then kept. An event of a topic nobody reads never has its map made at all.
class DeferredData {
 public:
  virtual ~DeferredData() = default;
  // The map: the same object on every call.
  virtual const json::Value& Map() const = 0;
};

// The data of one event, shared by every handler: a map made already, or one made on the first
// read (DeferredData). Reads like a shared pointer to the map.
//
//   p.Data = std::make_shared<const json::Value>(json::Map({{"deviceId", "d1"}}));
//   if (e.Data != nullptr && e.Data->is_object()) Use(*e.Data);
class SharedData {
 public:
  SharedData() = default;
  SharedData(std::nullptr_t) {}                                                 // NOLINT: reads as a null pointer
  SharedData(std::shared_ptr<const json::Value> map) : map_(std::move(map)) {}  // NOLINT
  SharedData(std::shared_ptr<json::Value> map) : map_(std::move(map)) {}        // NOLINT
  // Owns `deferred`; its map is made on the first read.
  explicit SharedData(std::shared_ptr<const DeferredData> deferred)
      : map_(deferred, nullptr), deferred_(deferred.get()) {}

  // The map, made now when it is deferred; null for none.
  const json::Value* get() const { return deferred_ != nullptr ? &deferred_->Map() : map_.get(); }
  const json::Value& operator*() const { return *get(); }
  const json::Value* operator->() const { return get(); }
  explicit operator bool() const { return deferred_ != nullptr || map_ != nullptr; }
  bool operator==(std::nullptr_t) const { return !static_cast<bool>(*this); }
  // The map as a pointer of its own that keeps it (and what it was made from) alive.
  std::shared_ptr<const json::Value> Shared() const {
    return deferred_ != nullptr ? std::shared_ptr<const json::Value>(map_, &deferred_->Map()) : map_;
  }

 private:
  // The map, or for deferred data a pointer owning the source and pointing at nothing.
  std::shared_ptr<const json::Value> map_;
  const DeferredData* deferred_ = nullptr;
};

struct EventPayload {
  std::string SessionID;
  std::string FlowID;
  EventType Type;
  // Shared by every handler of one event: handlers read it and never change it.
  SharedData Data;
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

// One event as an intake holds it: the topic it was published under and its own copy.
struct IntakeItem {
  EventType topic;
  EventPayload payload;
};

// A bounded queue of events for one consumer task. The bus puts events in; the consumer takes
// them with PopBatch and reports with MarkHandled once it is done with them, which WaitHandled
// awaits. Close (the consumer's stop, or the bus's Shutdown) refuses later events and wakes every
// waiting publisher; what is queued can still be taken.
class Intake {
 public:
  Intake(std::string name, std::size_t capacity, std::chrono::milliseconds dropLogInterval = std::chrono::seconds(10));
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  const std::string& Name() const { return name_; }
  std::size_t Capacity() const { return queue_.Capacity(); }
  std::size_t Size() const { return queue_.Size(); }

  // Waits for at least one event, then takes up to `max` in publish order. False when the intake
  // is closed and empty, or `stop` fires first.
  bool PopBatch(std::vector<IntakeItem>& out, std::size_t max, std::stop_token stop = {});
  // The consumer has finished with `n` more of the events it took.
  void MarkHandled(std::size_t n);
  // Waits until every event accepted before the call has been handled; false when `stop` fires
  // first. A consumer that stops must take and handle what is queued, or this waits for good.
  bool WaitHandled(std::stop_token stop = {});
  // Marks the events taken so far: exactly the first Mark() events handed out by PopBatch.
  uint64_t Mark() const { return queue_.Pushed(); }
  // Waits until the first `mark` events have been handled; false at `deadline` or when `stop`
  // fires first.
  bool WaitHandledUntil(uint64_t mark, std::stop_token stop, std::chrono::steady_clock::time_point deadline);

  void Close();
  bool Closed() const { return queue_.Closed(); }

  uint64_t Accepted() const { return accepted_.load(std::memory_order_acquire); }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  friend class EventBus;
  // False (counted and logged) when the intake is full or closed.
  bool TryPut(IntakeItem item);
  // Waits for room; false (counted and logged) when the intake is closed or `stop` fires first.
  bool Put(IntakeItem item, std::stop_token stop);
  void NoteDrop(const EventType& topic, const char* why);

  const std::string name_;
  const std::chrono::milliseconds dropLogInterval_;
  BoundedQueue<IntakeItem> queue_;
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> dropped_{0};
  std::mutex mu_;  // handled_ and the drop log's state
  std::condition_variable_any handledCv_;
  uint64_t handled_ = 0;
  uint64_t unlogged_ = 0;
  bool logged_ = false;
  std::chrono::steady_clock::time_point lastLog_{};
};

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

  // An intake of its own for one consumer; `capacity` 0 takes BusLimits::serialQueue.
  std::shared_ptr<Intake> NewIntake(std::string name, std::size_t capacity = 0);
  // Appends the intake to the topic's list: each event of the topic is queued there.
  void SubscribeIntake(const EventType& topic, const std::shared_ptr<Intake>& intake);

  // Delivers to the handlers and intakes of exactly this topic and returns at once; an intake
  // that is full loses the event (counted and logged).
  void Publish(const EventType& topic, const EventPayload& payload);
  // Like Publish, but waits for room in each intake of the topic (handlers are delivered to as
  // by Publish, never waited for). False when an intake refused the event: it was closed or
  // `stop` fired while waiting (the loss is counted like a drop). Must not be called from a
  // handler or from an intake's consumer.
  bool PublishWaiting(const EventType& topic, const EventPayload& payload, std::stop_token stop = {});

  // The end of the process's stop: runs what is queued, joins the workers, closes every intake
  // (their consumers take what they hold and end) and drops (and counts) whatever is published
  // afterwards. Must not be called from a handler.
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
  std::vector<std::shared_ptr<Intake>> intakes_;  // every intake subscribed, for Shutdown
  bool stopped_ = false;                          // Shutdown has run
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
