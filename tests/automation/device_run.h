#pragma once
// A run for the tests of the device blocks: the recording FakeEngine with hardware that answers
// from tables (sensor readings, stored last readings, run-time estimates) and a pause check a
// test can script (FakeEngine's OnCheckPause), e.g. to hold the run by moving the virtual clock.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "automation/fake_engine.h"

namespace vm::automation::testing {

class DeviceRun : public FakeEngine {
 public:
  // Answers of ReadSensor per device, used one after another (the last one again); a device
  // without answers fails with "device not found".
  std::map<std::string, std::vector<Result<double>>> Readings;
  std::map<std::string, json::Value> LastReadings;  // a device without one fails with "no reading"
  std::function<Result<DurationEstimate>(const std::string&, const std::string&, const json::Value&)> Estimate;
  std::vector<json::Value> EstimateParams;
  std::optional<Error> SetVariableError;
  std::map<std::string, int> ReadCount;

  Result<DurationEstimate> EstimateDuration(const std::string& id, const std::string& action,
                                            const json::Value& params) override {
    EstimateParams.push_back(params);
    if (Estimate) return Estimate(id, action, params);
    return DurationEstimate{};
  }
  Result<json::Value> GetLastReading(const std::string& id) override {
    auto it = LastReadings.find(id);
    if (it == LastReadings.end()) return Error("no reading");
    return it->second;
  }
  Result<double> ReadSensor(const std::string& id) override {
    auto it = Readings.find(id);
    if (it == Readings.end() || it->second.empty()) return Error("device not found");
    const int n = ReadCount[id]++;
    return it->second[std::min<size_t>(n, it->second.size() - 1)];
  }
  Status SetVariable(const std::string& id, RunValue value) override {
    if (SetVariableError) return *SetVariableError;
    return FakeEngine::SetVariable(id, std::move(value));
  }

  std::vector<std::string> EventTypes() const {
    std::vector<std::string> out;
    for (const auto& e : Events) out.push_back(e.Type);
    return out;
  }
};

}  // namespace vm::automation::testing
