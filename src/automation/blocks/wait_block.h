#pragma once
// The WAIT block: holds the run for a number of seconds, in slices of at most 500 ms so that a
// pause of the run holds the wait and a stop ends it at once.
//
//   "params": {"duration": 90, "durationUnit": "min"}  // waits 90 s; the message says 1.50min
//
// The unit only words the event message; the duration is always seconds.
#include <chrono>
#include <memory>
#include <string>

#include "automation/block.h"
#include "automation/dynamic_value.h"
#include "automation/flow.h"
#include "core/error.h"

namespace vm::automation {

struct WaitBlockParams {
  std::string Label;         // "label": the node's label; not read by the block
  DynamicValue Duration;     // "duration": seconds
  std::string DurationUnit;  // "durationUnit": "ms", "sec", "min" or "hours"; "sec" when empty
};
Result<WaitBlockParams> DecodeWaitBlockParams(const json::Value& params);

// `seconds` as a wait: whole milliseconds, truncated toward zero; 0 for a number that is not
// finite or whose milliseconds are not.
std::chrono::milliseconds WaitDuration(double seconds);
// `seconds` in a time unit for the message; 0 for a unit that is not a time unit.
double DisplayDuration(double seconds, const std::string& unit);

class WaitBlockExecutor : public BlockExecutor {
 public:
  explicit WaitBlockExecutor(WaitBlockParams p) : params_(std::move(p)) {}
  // Emits "WAIT" {"duration", "message"}, then waits. Fails with "error resolving wait duration:
  // %w", or with the cancellation error when the run is stopped while waiting or paused. Time spent
  // paused does not count toward the wait.
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  // "duration cannot be negative" for a fixed negative duration.
  Status Validate() const override;

 private:
  WaitBlockParams params_;
};
// Fails with "invalid params for WAIT block: %w".
Result<std::shared_ptr<BlockExecutor>> NewWaitBlock(const Node& node);

}  // namespace vm::automation
