#pragma once
// The scheduler's neighbours where a test needs none of them: no sensor answers, no flow runs.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/trigger_matcher.h"

namespace vm::scheduling {

class NoSensors final : public MatcherSensors {
 public:
  Result<double> ReadSensorValue(const std::string&) override { return Error("no sensors here"); }
  Result<json::Value> GetLastReading(const std::string&) override { return Error("device not found"); }
  Result<db::SensorAverage> SensorAverage(const std::string&, int64_t) override { return Error("no sensors here"); }
};

class IdleEngine final : public EngineStatus {
 public:
  bool IsRunning() const override { return false; }
  std::optional<automation::ActiveFlowInfo> GetActiveFlowInfo() const override { return std::nullopt; }
};

}  // namespace vm::scheduling
