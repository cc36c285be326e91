#include "core/bus.h"

#include <chrono>
#include <mutex>

namespace vm::bus {

const json::Value& EventPayload::DataOrNull() const {
  static const json::Value kNull;
  return Data ? *Data : kNull;
}

EventBus::EventBus(std::shared_ptr<ElasticExecutor> executor)
    : executor_(executor ? std::move(executor) : std::make_shared<ElasticExecutor>()) {}

void EventBus::Subscribe(const EventType& topic, Handler handler) {
  std::unique_lock lk(mu_);
  subscribers_[topic].push_back(std::make_shared<const Handler>(std::move(handler)));
}

void EventBus::Publish(const EventType& topic, const EventPayload& payload) {
  std::shared_lock lk(mu_);
  auto it = subscribers_.find(topic);
  if (it == subscribers_.end()) return;
  for (const auto& h : it->second) {
    executor_->Submit([h, copy = payload]() { (*h)(copy); });
  }
}

EventBus& GetBus() {
  // Never destroyed: handlers may still run on its tasks while the process exits.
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
