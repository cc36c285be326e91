#pragma once
// A run as a block sees it, for the tests of the blocks' shared machinery: variables in a map,
// every emitted event recorded, no hardware. `OnEmit` lets a test act at the moment of an event
// (stop the run, say) without waiting for anything.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automation/block.h"

namespace vm::automation::testing {

struct EmittedEvent {
  std::string Type;
  std::string Handle;
  json::Value Payload;
};

class FakeEngine : public EngineContext {
 public:
  std::map<std::string, RunValue> Variables;
  std::vector<EmittedEvent> Events;
  std::function<void(const EmittedEvent&)> OnEmit;

  Status CheckPause(std::stop_token) override { return {}; }
  void Emit(const EventType& type, const std::string& handle, const json::Value& payload) override {
    Events.push_back({type, handle, payload});
    if (OnEmit) OnEmit(Events.back());
  }
  Result<DurationEstimate> EstimateDuration(const std::string&, const std::string&, const json::Value&) override {
    return Error("hw nil");
  }
  std::map<std::string, std::string> GetActiveDevices() override { return {}; }
  Result<json::Value> GetLastReading(const std::string&) override { return Error("hw nil"); }
  std::optional<RunValue> GetVariable(const std::string& id) override {
    auto it = Variables.find(id);
    if (it == Variables.end()) return std::nullopt;
    return it->second;
  }
  Result<double> ReadSensor(const std::string&) override { return Error("hw nil"); }
  void RegisterActiveDevice(const std::string&, const std::string&, const json::Value&) override {}
  Result<json::Value> SendCommand(const std::string&, const std::string&, const json::Value&) override {
    return Error("hw nil");
  }
  Status SetVariable(const std::string& id, RunValue value) override {
    Variables[id] = std::move(value);
    return {};
  }
  void UnregisterDevice(const std::string&) override {}
};

}  // namespace vm::automation::testing
