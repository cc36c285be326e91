#pragma once
// A run as a block sees it, for the tests of the blocks: variables in a map, every emitted event,
// wait and switching command recorded, a journal kept by the engine's rules. The hardware answers
// "hw nil" unless `Reply` is set; switching commands answer an empty map by default. Time is
// virtual: `Now()` is `Clock`, and a `Sleep` moves it forward at once. `OnEmit`, `OnSleep` and
// `Reply` let a test act at the moment of an event, a wait or a command (stop the run, say)
// without waiting for anything.
#include <chrono>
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

struct SentCommand {
  std::string DeviceID;
  std::string Action;
  json::Value Params;
  bool Switching = false;                 // through SwitchDevice
  Journal JournalOp = Journal::Register;  // of a switching command
};

class FakeEngine : public EngineContext {
 public:
  std::map<std::string, RunValue> Variables;
  std::vector<EmittedEvent> Events;
  std::function<void(const EmittedEvent&)> OnEmit;
  std::chrono::system_clock::time_point Clock =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::vector<std::chrono::nanoseconds> Sleeps;
  std::function<void(std::chrono::nanoseconds)> OnSleep;  // after the clock moved
  std::vector<SentCommand> Commands;                      // SendCommand and SwitchDevice, in order
  std::function<Result<json::Value>(const SentCommand&)> Reply;
  std::map<std::string, std::string> ActiveDevices;  // the journal: device id to action
  int CheckPauseCalls = 0;
  // The answer of CheckPause (a test may move Clock in it to play a pause); none: success.
  std::function<Status(std::stop_token)> OnCheckPause;

  Status CheckPause(std::stop_token stop) override {
    ++CheckPauseCalls;
    if (OnCheckPause) return OnCheckPause(stop);
    return {};
  }
  using EngineContext::Emit;
  void Emit(const EventType& type, const std::string& handle, const json::Value& payload) override {
    Events.push_back({type, handle, payload});
    if (OnEmit) OnEmit(Events.back());
  }
  Result<DurationEstimate> EstimateDuration(const std::string&, const std::string&, const json::Value&) override {
    return Error("hw nil");
  }
  std::map<std::string, std::string> GetActiveDevices() override { return ActiveDevices; }
  Result<json::Value> GetLastReading(const std::string&) override { return Error("hw nil"); }
  std::optional<RunValue> GetVariable(const std::string& id) override {
    auto it = Variables.find(id);
    if (it == Variables.end()) return std::nullopt;
    return it->second;
  }
  Result<double> ReadSensor(const std::string&) override { return Error("hw nil"); }
  void RegisterActiveDevice(const std::string& deviceId, const std::string& action, const json::Value&) override {
    if (action == "OFF" || action == "PULSE_OFF") {
      ActiveDevices.erase(deviceId);
    } else {
      ActiveDevices[deviceId] = action;
    }
  }
  Result<json::Value> SendCommand(const std::string& deviceId, const std::string& action,
                                  const json::Value& params) override {
    Commands.push_back({deviceId, action, params});
    if (Reply) return Reply(Commands.back());
    return Error("hw nil");
  }
  Status SetVariable(const std::string& id, RunValue value) override {
    Variables[id] = std::move(value);
    return {};
  }
  void UnregisterDevice(const std::string& deviceId) override { ActiveDevices.erase(deviceId); }
  std::chrono::system_clock::time_point Now() override { return Clock; }
  Status Sleep(std::stop_token stop, std::chrono::nanoseconds d) override {
    if (stop.stop_requested()) return CancelledError();
    Sleeps.push_back(d);
    if (d > std::chrono::nanoseconds::zero())
      Clock += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    if (OnSleep) OnSleep(d);
    if (stop.stop_requested()) return CancelledError();
    return {};
  }
  Result<json::Value> SwitchDevice(std::stop_token stop, const std::string& deviceId, const std::string& action,
                                   const json::Value& params, Journal journal) override {
    if (journal == Journal::Register) {
      if (stop.stop_requested()) return CancelledError();
      RegisterActiveDevice(deviceId, action, params);
    }
    Commands.push_back({deviceId, action, params, true, journal});
    Result<json::Value> reply = Reply ? Reply(Commands.back()) : Result<json::Value>(json::Map());
    if (journal == Journal::Unregister) ActiveDevices.erase(deviceId);
    return reply;
  }
};

}  // namespace vm::automation::testing
