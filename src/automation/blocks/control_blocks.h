#pragma once
// The blocks that only steer a run: START and END mark its ends, CONDITION (also IF) chooses
// between two branches, GOTO (also FLOW_CONTROL) jumps and can ask a loop to end. And the one call
// that registers every steering and variable block under the names flows use.
//
//   BlockRegistry registry;
//   RegisterControlBlocks(registry);  // START END CONDITION IF GOTO FLOW_CONTROL LOG WAIT ...
//
// Each factory decodes the node's "params" once; the block keeps nothing else, so a fresh block
// is made for every node of every run.
#include <memory>
#include <string>

#include "automation/block.h"
#include "automation/dynamic_value.h"
#include "automation/flow.h"
#include "core/error.h"

namespace vm::automation {

// Registers START, END, CONDITION, IF, GOTO, FLOW_CONTROL, LOG, WAIT, MATH_VARIABLE and
// DYNAMIC_VALUE.
void RegisterControlBlocks(BlockRegistry& registry);

// START: does nothing; the run begins at it.
class StartBlockExecutor : public BlockExecutor {
 public:
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  Status Validate() const override { return {}; }
};
Result<std::shared_ptr<BlockExecutor>> NewStartBlock(const Node& node);

// END: does nothing either. A run ends at a node without a way on, so an END with an outgoing edge
// lets the run go on.
class EndBlockExecutor : public BlockExecutor {
 public:
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  Status Validate() const override { return {}; }
};
Result<std::shared_ptr<BlockExecutor>> NewEndBlock(const Node& node);

struct IfBlockParams {
  DynamicValue Variable;  // "variable": left operand
  std::string Operator;   // "operator": "<", ">", "==", "!=", "<=", ">="; anything else is false
  DynamicValue Value;     // "value": right operand
};
Result<IfBlockParams> DecodeIfBlockParams(const json::Value& params);

// CONDITION/IF: compares its operands (honouring a tolerance), emits "CONDITION" and answers the
// handle "true" or "false" with the result {"result"}.
class IfBlockExecutor : public BlockExecutor {
 public:
  explicit IfBlockExecutor(IfBlockParams p) : params_(std::move(p)) {}
  // Fails with ResolveValue's error for an operand naming a missing variable.
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  // "operator is missing".
  Status Validate() const override;
  const IfBlockParams& Params() const { return params_; }

 private:
  IfBlockParams params_;
};
// Fails with "invalid params for IF block: %w".
Result<std::shared_ptr<BlockExecutor>> NewIfBlock(const Node& node);

struct FlowControlBlockParams {
  std::string ControlType;   // "controlType": "LOOP_BREAK" asks a loop to end; else a plain jump
  std::string TargetLabel;   // "targetLabel": the node jumped to
  std::string TargetLoopID;  // "targetLoopId": the loop a break ends; the jump target without a label
};
Result<FlowControlBlockParams> DecodeFlowControlBlockParams(const json::Value& params);

// The flag a "LOOP_BREAK" sets for the loop with this node id.
std::string LoopBreakVariable(const std::string& loopId);

// GOTO/FLOW_CONTROL: the jump is wired by the compiler; the block only sets the loop's break flag
// "_loop_break_<targetLoopId>" for a "LOOP_BREAK". Never fails.
class FlowControlBlockExecutor : public BlockExecutor {
 public:
  explicit FlowControlBlockExecutor(FlowControlBlockParams p) : params_(std::move(p)) {}
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  Status Validate() const override { return {}; }

 private:
  FlowControlBlockParams params_;
};
// Fails with the decoder's error itself, unwrapped.
Result<std::shared_ptr<BlockExecutor>> NewFlowControlBlock(const Node& node);

}  // namespace vm::automation
