#pragma once
// The in-process publish/subscribe bus. Publishing never waits for a subscriber: every handler
// call runs on a task of its own with its own copy of the event record.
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

class EventBus {
 public:
  explicit EventBus(std::shared_ptr<ElasticExecutor> executor = nullptr);

  void Subscribe(const EventType& topic, Handler handler);
  // Delivers to the handlers of exactly this topic and returns at once.
  void Publish(const EventType& topic, const EventPayload& payload);

  ElasticExecutor& Executor() { return *executor_; }

 private:
  std::shared_mutex mu_;
  std::map<EventType, std::vector<std::shared_ptr<const Handler>>> subscribers_;
  std::shared_ptr<ElasticExecutor> executor_;
};

// The process-wide bus, created on first use.
EventBus& GetBus();

// Builds a payload with the given type, data and timestamp.
EventPayload MakeEvent(const EventType& type, json::Value data, int64_t timestamp);
int64_t NowUnixSeconds();
int64_t NowUnixMillis();

}  // namespace vm::bus
