#pragma once
// The SENSOR_READ block: reads one sensor through the hardware during a run, keeps the value
// (rounded to four decimals) in a run variable when asked to, and reports the reading with the
// device's identity; its result becomes the data of the node's completion event.
//
//   Result<std::shared_ptr<BlockExecutor>> block = NewSensorReadBlock(node);
#include <cstdint>
#include <memory>
#include <string>

#include "automation/block.h"

namespace vm::automation {

struct SensorReadParams {
  std::string DeviceID;         // "deviceId"
  std::string Variable;         // "variable": run variable that receives the value; empty for none
  std::string OnFailure;        // "onFailure": the block runner's, not read here
  std::string ReadingType;      // "readingType": passed into the event as given
  std::int64_t RetryCount = 0;  // "retryCount": the block runner's, not read here
};

Result<SensorReadParams> DecodeSensorReadParams(const json::Value& params);

class SensorReadBlockExecutor : public BlockExecutor {
 public:
  explicit SensorReadBlockExecutor(SensorReadParams params) : params_(std::move(params)) {}
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  // "deviceId is required" without a device.
  Status Validate() const override;

  const SensorReadParams& Params() const { return params_; }

 private:
  SensorReadParams params_;
};

// Fails with "invalid params for SENSOR_READ: %w" when the node's params do not decode.
Result<std::shared_ptr<BlockExecutor>> NewSensorReadBlock(const Node& node);

}  // namespace vm::automation
