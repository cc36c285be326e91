#pragma once
// The LOOP block: each time the run reaches the loop node it decides whether another iteration
// of its body starts ("body") or the loop ends ("exit"), by a count, a time limit, a condition
// that must stay true, or a break asked for by a flow-control block. A block keeps no state
// between executions, so the counter and the start of the current cycle live in run variables
// named after the node id, which other blocks may read:
//
//   "_loop_<id>_count"  iterations started in the current cycle (0 when idle)
//   "_loop_<id>_start"  Unix milliseconds at which the cycle began
//   "_loop_break_<id>"  true when a break for this loop is pending
#include <memory>
#include <string>

#include "automation/block.h"
#include "automation/dynamic_value.h"

namespace vm::automation {

struct LoopBlockParams {
  std::string Label;                 // "label": not read
  std::string LimitMode = "COUNT";   // "limitMode": "COUNT" (also when empty), "TIME", else no limit
  DynamicValue Count;                // "count": iterations in COUNT mode, cut to a whole number
  DynamicValue Timeout;              // "timeout": seconds in TIME mode
  std::string TimeoutUnit;           // "timeoutUnit": editor wording only
  DynamicValue Interval;             // "interval": seconds waited before every iteration after the first
  std::string IntervalUnit = "sec";  // "intervalUnit": editor wording only
  DynamicValue Variable;             // "variable": left operand of the loop condition
  std::string Operator;              // "operator": empty for no condition
  DynamicValue Value;                // "value": right operand of the loop condition
  DynamicValue ExitMessage;          // "exitMessage": text added to the exit event
};

Result<LoopBlockParams> DecodeLoopBlockParams(const json::Value& params);

// The run variables of the loop node `nodeId`.
std::string LoopCountVariable(const std::string& nodeId);
std::string LoopStartVariable(const std::string& nodeId);
// The break flag is LoopBreakVariable (control_blocks.h), set by the flow-control block.

class LoopBlockExecutor : public BlockExecutor {
 public:
  LoopBlockExecutor(LoopBlockParams params, std::string nodeId);
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  Status Validate() const override { return {}; }

  const LoopBlockParams& Params() const { return params_; }

 private:
  // The exit text: a referenced variable's value in its text form (empty when it does not
  // exist), a fixed text as it is, anything else empty.
  std::string ResolveExitMessage(EngineContext& ctx) const;
  std::int64_t ReadWhole(EngineContext& ctx, const std::string& id, bool* exists = nullptr) const;
  // Ends the cycle: the counter back to 0.
  void ResetState(EngineContext& ctx) const;
  Status WaitInterval(std::stop_token stop, EngineContext& ctx) const;

  LoopBlockParams params_;
  std::string nodeId_;
  std::string countVar_;
  std::string startVar_;
  std::string breakVar_;
};

// Fails with "invalid params for LOOP block: %w" when the node's params do not decode.
Result<std::shared_ptr<BlockExecutor>> NewLoopBlock(const Node& node);

}  // namespace vm::automation
