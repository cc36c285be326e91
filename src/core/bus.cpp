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
  std::shared_ptr<Intake> intake;  // set instead of handler and lane for an intake
};

Intake::Intake(std::string name, std::size_t capacity, std::chrono::milliseconds dropLogInterval)
    : name_(std::move(name)), dropLogInterval_(dropLogInterval), queue_(capacity) {}

bool Intake::PopBatch(std::vector<IntakeItem>& out, std::size_t max, std::stop_token stop) {
  return queue_.PopBatch(out, max, std::move(stop));
}

void Intake::MarkHandled(std::size_t n) {
  {
    std::lock_guard lk(mu_);
    handled_ += n;
  }
  handledCv_.notify_all();
}

bool Intake::WaitHandled(std::stop_token stop) {
  const uint64_t target = Accepted();
  std::unique_lock lk(mu_);
  return handledCv_.wait(lk, stop, [&] { return handled_ >= target; });
}

bool Intake::WaitHandledUntil(uint64_t mark, std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return handledCv_.wait_until(lk, stop, deadline, [&] { return handled_ >= mark; });
}

void Intake::Close() { queue_.Close(); }

bool Intake::TryPut(IntakeItem item) {
  if (queue_.TryPush(std::move(item))) {
    accepted_.fetch_add(1, std::memory_order_release);
    return true;
  }
  NoteDrop(item.topic, queue_.Closed() ? "intake closed" : "intake full");
  return false;
}

bool Intake::Put(IntakeItem item, std::stop_token stop) {
  if (queue_.Push(std::move(item), std::move(stop))) {
    accepted_.fetch_add(1, std::memory_order_release);
    return true;
  }
  NoteDrop(item.topic, queue_.Closed() ? "intake closed" : "publisher stopped");
  return false;
}

void Intake::NoteDrop(const EventType& topic, const char* why) {
  const uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t lost = 0;
  {
    std::lock_guard lk(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - lastLog_ < dropLogInterval_) {
      ++unlogged_;
      return;
    }
    logged_ = true;
    lastLog_ = now;
    lost = unlogged_ + 1;
    unlogged_ = 0;
  }
  log::Warn("⚠️ Event delivery dropped: " + std::string(why), {{"queue", name_},
                                                                   {"topic", topic},
                                                                   {"capacity", json::Value(queue_.Capacity())},
                                                                   {"sinceLastLine", json::Value(lost)},
                                                                   {"dropped", json::Value(total)}});
}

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

void EventBus::Shutdown() {
  executor_->Shutdown();
  std::vector<std::shared_ptr<Intake>> intakes;
  {
    std::unique_lock lk(mu_);
    stopped_ = true;
    intakes = intakes_;
  }
  for (const auto& intake : intakes) intake->Close();
}

void EventBus::Subscribe(const EventType& topic, Handler handler) {
  auto lane = std::make_shared<Lane>("handler of " + topic, limits_.handlerConcurrency, limits_.handlerQueue);
  Subscribe(topic, std::move(handler), lane);
}

void EventBus::Subscribe(const EventType& topic, Handler handler, const std::shared_ptr<Lane>& lane) {
  auto sub = std::make_shared<const Subscription>(
      Subscription{std::make_shared<const Handler>(std::move(handler)), lane, nullptr});
  std::unique_lock lk(mu_);
  subscribers_[topic].push_back(std::move(sub));
}

std::shared_ptr<Lane> EventBus::NewSerialLane(std::string name, std::size_t capacity) {
  return std::make_shared<Lane>(std::move(name), 1, capacity == 0 ? limits_.serialQueue : capacity);
}

std::shared_ptr<Intake> EventBus::NewIntake(std::string name, std::size_t capacity) {
  return std::make_shared<Intake>(std::move(name), capacity == 0 ? limits_.serialQueue : capacity,
                                  limits_.dropLogInterval);
}

void EventBus::SubscribeIntake(const EventType& topic, const std::shared_ptr<Intake>& intake) {
  auto sub = std::make_shared<const Subscription>(Subscription{nullptr, nullptr, intake});
  bool stopped = false;
  {
    std::unique_lock lk(mu_);
    subscribers_[topic].push_back(std::move(sub));
    bool known = false;
    for (const auto& i : intakes_) known = known || i == intake;
    if (!known) intakes_.push_back(intake);
    stopped = stopped_;
  }
  // An intake subscribed after the stop is closed at once, like one that was there.
  if (stopped) intake->Close();
}

void EventBus::Publish(const EventType& topic, const EventPayload& payload) {
  std::shared_lock lk(mu_);
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) return;
  for (const auto& sub : it->second) {
    if (sub->intake) {
      if (!sub->intake->TryPut(IntakeItem{topic, payload})) dropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
      Deliver(sub->lane, sub->handler, topic, payload);
    }
  }
}

bool EventBus::PublishWaiting(const EventType& topic, const EventPayload& payload, std::stop_token stop) {
  // The waits happen without the bus's lock, so subscribing and other publishers go on meanwhile.
  std::vector<std::shared_ptr<const Subscription>> subs;
  {
    std::shared_lock lk(mu_);
    auto it = subscribers_.find(topic);
    if (it == subscribers_.end()) return true;
    subs = it->second;
  }
  bool all = true;
  for (const auto& sub : subs) {
    if (sub->intake) {
      if (!sub->intake->Put(IntakeItem{topic, payload}, stop)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        all = false;
      }
    } else {
      Deliver(sub->lane, sub->handler, topic, payload);
    }
  }
  return all;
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
