#pragma once
// The LOG block: writes a message into the run's events and can ask the run to stop or to hold.
//
//   "params": {"message": "{{tankLevel}}", "level": "warn", "systemAction": "PAUSE"}
#include <memory>
#include <string>

#include "automation/block.h"
#include "automation/dynamic_value.h"
#include "automation/flow.h"
#include "core/error.h"

namespace vm::automation {

struct LogBlockParams {
  DynamicValue Message;      // "message": a fixed value or a reference to a variable
  std::string Level;         // "level": passed into the event as it is
  std::string SystemAction;  // "systemAction": exactly "STOP" or "PAUSE" act; any other text does nothing
};
Result<LogBlockParams> DecodeLogBlockParams(const json::Value& params);

// Emits "LOG" {"message", "level"}; a message that cannot be resolved is logged as the error's
// text. Then "STOP" fails the block, "PAUSE" answers the handle "pause".
class LogBlockExecutor : public BlockExecutor {
 public:
  explicit LogBlockExecutor(LogBlockParams p) : params_(std::move(p)) {}
  // Fails only with "system requested STOP program from log block".
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  Status Validate() const override { return {}; }

 private:
  LogBlockParams params_;
};
// Fails with "invalid params for LOG block: %w".
Result<std::shared_ptr<BlockExecutor>> NewLogBlock(const Node& node);

}  // namespace vm::automation
