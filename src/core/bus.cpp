#include "core/bus.h"

#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "core/log.h"

namespace vm::bus {

// A delivery queue: the deliveries waiting for a call, and the drain tasks that make the calls.
// At most `concurrency` drain tasks are queued or running at once; each takes the waiting
// deliveries one by one, so with a concurrency of 1 the calls keep the order of the queue.
class Lane {
 public:
  Lane(std::string name, std::size_t concurrency, std::size_t capacity)
      : name(std::move(name)), concurrency(concurrency == 0 ? 1 : concurrency), capacity(capacity) {}

  struct Delivery {
    std::shared_ptr<const Handler> handler;
    EventType topic;
    EventPayload payload;  // the handler's own copy
  };

  const std::string name;
  const std::size_t concurrency;
  const std::size_t capacity;

  std::mutex mu;
  std::deque<Delivery> pending;
  std::size_t active = 0;  // drain tasks queued or running
  uint64_t dropped = 0;
  uint64_t unlogged = 0;  // drops since the last log line
  bool logged = false;
  std::chrono::steady_clock::time_point lastLog{};
};

struct EventBus::Subscription {
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<Lane> lane;
};

namespace {

// A drain task hands the rest of its queue to a fresh task after this many calls, so that a busy
// queue lets the others have a worker when there are more queues than workers.
constexpr int kCallsPerTask = 64;

}  // namespace

const json::Value& EventPayload::DataOrNull() const {
  static const json::Value kNull;
  return Data ? *Data : kNull;
}

EventBus::EventBus(BusLimits limits)
    : limits_(std::move(limits)),
      executor_(std::make_unique<BoundedExecutor>(ExecutorLimits{
          .name = "event bus",
          .maxWorkers = limits_.workers,
          .queueCapacity = limits_.taskQueue,
          .whenFull = WhenFull::RefuseNew,  // the lane drops and counts what its task would have run
          .startThread = limits_.startThread,
      })) {}

EventBus::~EventBus() { Shutdown(); }

void EventBus::Shutdown() { executor_->Shutdown(); }

void EventBus::Subscribe(const EventType& topic, Handler handler) {
  auto lane = std::make_shared<Lane>("handler of " + topic, limits_.handlerConcurrency, limits_.handlerQueue);
  Subscribe(topic, std::move(handler), lane);
}

void EventBus::Subscribe(const EventType& topic, Handler handler, const std::shared_ptr<Lane>& lane) {
  auto sub =
      std::make_shared<const Subscription>(Subscription{std::make_shared<const Handler>(std::move(handler)), lane});
  std::unique_lock lk(mu_);
  subscribers_[topic].push_back(std::move(sub));
}

std::shared_ptr<Lane> EventBus::NewSerialLane(std::string name, std::size_t capacity) {
  return std::make_shared<Lane>(std::move(name), 1, capacity == 0 ? limits_.serialQueue : capacity);
}

void EventBus::Publish(const EventType& topic, const EventPayload& payload) {
  std::shared_lock lk(mu_);
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) return;
  for (const auto& sub : it->second) Deliver(sub->lane, sub->handler, topic, payload);
}

void EventBus::Deliver(const std::shared_ptr<Lane>& lane, const std::shared_ptr<const Handler>& handler,
                       const EventType& topic, const EventPayload& payload) {
  bool schedule = false;
  bool logDrop = false;
  uint64_t lost = 0;
  uint64_t total = 0;
  {
    std::lock_guard lk(lane->mu);
    if (lane->pending.size() >= lane->capacity) {
      ++lane->dropped;
      const auto now = std::chrono::steady_clock::now();
      if (!lane->logged || now - lane->lastLog >= limits_.dropLogInterval) {
        logDrop = true;
        lane->logged = true;
        lane->lastLog = now;
        lost = lane->unlogged + 1;
        lane->unlogged = 0;
      } else {
        ++lane->unlogged;
      }
      total = lane->dropped;
    } else {
      lane->pending.push_back(Lane::Delivery{handler, topic, payload});
      if (lane->active < lane->concurrency) {
        ++lane->active;
        schedule = true;
      }
    }
  }
  if (total != 0) dropped_.fetch_add(1, std::memory_order_relaxed);
  if (logDrop) {
    log::Warn("⚠️ Event delivery dropped: handler queue full", {{"queue", lane->name},
                                                                    {"topic", topic},
                                                                    {"capacity", json::Value(lane->capacity)},
                                                                    {"sinceLastLine", json::Value(lost)},
                                                                    {"dropped", json::Value(total)}});
  }
  if (schedule) Schedule(lane);
}

void EventBus::Schedule(const std::shared_ptr<Lane>& lane) {
  std::function<void()> drain = [this, lane] { Drain(lane); };
  if (executor_->Submit(std::move(drain))) return;
  // No task will run this lane's queue; when no other one is left either, what waits in it is
  // lost rather than stranded (the executor has logged why).
  std::deque<Lane::Delivery> orphaned;
  {
    std::lock_guard lk(lane->mu);
    --lane->active;
    if (lane->active == 0) {
      orphaned.swap(lane->pending);
      lane->dropped += orphaned.size();
    }
  }
  dropped_.fetch_add(orphaned.size(), std::memory_order_relaxed);
}

void EventBus::Drain(const std::shared_ptr<Lane>& lane) {
  for (int calls = 0;; ++calls) {
    if (calls == kCallsPerTask) {
      bool more = false;
      {
        std::lock_guard lk(lane->mu);
        more = !lane->pending.empty();
        if (!more) --lane->active;
      }
      if (!more) return;
      std::function<void()> rest = [this, lane] { Drain(lane); };
      if (executor_->Submit(std::move(rest))) return;  // the new task carries this one's turn
      calls = 0;                                       // refused: go on here
    }
    Lane::Delivery d;
    {
      std::lock_guard lk(lane->mu);
      if (lane->pending.empty()) {
        --lane->active;
        return;
      }
      d = std::move(lane->pending.front());
      lane->pending.pop_front();
    }
    try {
      (*d.handler)(d.payload);
    } catch (const std::exception& e) {
      log::Error("Event handler failed", {{"topic", d.topic}, {"error", std::string(e.what())}});
    } catch (...) {
      log::Error("Event handler failed", {{"topic", d.topic}, {"error", "unknown exception"}});
    }
    delivered_.fetch_add(1, std::memory_order_relaxed);
  }
}

BusStats EventBus::Stats() const {
  return {delivered_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed)};
}

EventBus& GetBus() {
  // Never destroyed: handlers may still run on its tasks while the process exits. The stop ends
  // its workers with Shutdown().
  static EventBus* bus = new EventBus();
  return *bus;
}

EventPayload MakeEvent(const EventType& type, json::Value data, int64_t timestamp) {
  EventPayload p;
  p.Type = type;
  p.Data = std::make_shared<const json::Value>(std::move(data));
  p.Timestamp = timestamp;
  return p;
}

int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vm::bus
