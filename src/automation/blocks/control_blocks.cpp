/*
 * Ties block type names to the factories that build them, and runs the start, end, condition and
 * flow control blocks. The factories here decode the node's parameters where the block has any, so
 * a member of the wrong type is reported before Execute. A condition gives its answer as the
 * handle of its outcome, "true" or "false". A loop break travels differently, as a run variable
 * named after the loop.
 */
#include "automation/blocks/control_blocks.h"

#include <fmt/core.h>

#include <cstdio>

#include "automation/blocks/block_params.h"
#include "automation/blocks/log_block.h"
#include "automation/blocks/variable_blocks.h"
#include "automation/blocks/wait_block.h"
#include "automation/values.h"

namespace vm::automation {

namespace {

// Record names as they appear in decoding errors, for example "IfBlockParams.operator".
constexpr const char* kIfRecord = "IfBlockParams";
constexpr const char* kFlowControlRecord = "FlowControlBlockParams";
constexpr const char* kLoopBreak = "LOOP_BREAK";

// The id the CONDITION event names as the left operand: the variable of a reference, else a fixed
// text, else nothing.
std::string LeftVariableID(const DynamicValue& dv) {
  if (dv.IsTemplate) return dv.VariableID;
  if (dv.StaticValue.is_string()) return dv.StaticValue.get<std::string>();
  return {};
}

}  // namespace

// CONDITION and IF share one factory, as do GOTO and FLOW_CONTROL, so a change to either factory
// affects both of its names.
void RegisterControlBlocks(BlockRegistry& registry) {
  registry.Register("START", NewStartBlock);
  registry.Register("END", NewEndBlock);
  registry.Register("CONDITION", NewIfBlock);
  registry.Register("IF", NewIfBlock);
  registry.Register("GOTO", NewFlowControlBlock);
  registry.Register("FLOW_CONTROL", NewFlowControlBlock);
  registry.Register("LOG", NewLogBlock);
  registry.Register("WAIT", NewWaitBlock);
  registry.Register("MATH_VARIABLE", NewMathVariableBlock);
  registry.Register("DYNAMIC_VALUE", NewDynamicValueBlock);
}

Result<BlockOutcome> StartBlockExecutor::Execute(std::stop_token, EngineContext&) {
  std::fputs("[START BLOCK] Flow started.\n", stdout);
  return BlockOutcome{};
}

// The node is ignored, so bad parameters cannot make this fail.
Result<std::shared_ptr<BlockExecutor>> NewStartBlock(const Node&) {
  return std::shared_ptr<BlockExecutor>(std::make_shared<StartBlockExecutor>());
}

Result<BlockOutcome> EndBlockExecutor::Execute(std::stop_token, EngineContext&) {
  std::fputs("[END BLOCK] Flow finished.\n", stdout);
  return BlockOutcome{};
}

Result<std::shared_ptr<BlockExecutor>> NewEndBlock(const Node&) {
  return std::shared_ptr<BlockExecutor>(std::make_shared<EndBlockExecutor>());
}

// A missing operator leaves the field empty without an error here; Validate reports it.
Result<IfBlockParams> DecodeIfBlockParams(const json::Value& p) {
  IfBlockParams out;
  ParamReader r(p, kIfRecord);
  r.Text("operator", out.Operator);
  r.Dynamic("variable", out.Variable);
  r.Dynamic("value", out.Value);
  if (Status s = r.Done(); !s) return s.error();
  return out;
}

// The left operand resolves first, and an error in either ends the block before a handle is
// chosen, so an unresolved value is not mistaken for "false".
Result<BlockOutcome> IfBlockExecutor::Execute(std::stop_token, EngineContext& ctx) {
  Result<RunValue> left = ResolveValue(params_.Variable, ctx);
  if (!left) return left.error();
  Result<RunValue> right = ResolveValue(params_.Value, ctx);
  if (!right) return right.error();

  fmt::print(stdout, "[IF BLOCK] Comparing {} {} {}\n", FormatRunValue(*left), params_.Operator,
             FormatRunValue(*right));
  const CompareResult c = Compare(*left, params_.Operator, *right);
  const char* handle = c.Result ? "true" : "false";
  // Without tracing the handle is enough, so no event or result data is built. The console line
  // and the comparison have to come before the moves below, which give both operands away.
  if (!ctx.Traced()) return BlockOutcome{handle, {}};

  // Members are added in ascending key order, which lets MapBuilder append them without searching;
  // a new one should keep to that order.
  ctx.Emit("CONDITION", "",
           MapBuilder(7)
               .Add("left", RunValueToJson(std::move(*left)))
               .Add("operator", params_.Operator)
               .Add("result", c.Result)
               .Add("right", RunValueToJson(std::move(*right)))
               .Add("tolMode", c.TolMode)
               .Add("tolerance", c.Tolerance)
               .Add("variableId", LeftVariableID(params_.Variable))
               .Take());
  return BlockOutcome{handle, MapBuilder(1).Add("result", c.Result).Take()};
}

// Checks presence alone: an unknown operator passes here and goes on to Compare.
Status IfBlockExecutor::Validate() const {
  if (params_.Operator.empty()) return Error("operator is missing");
  return {};
}

Result<std::shared_ptr<BlockExecutor>> NewIfBlock(const Node& node) {
  Result<IfBlockParams> p = DecodeIfBlockParams(node.Params);
  if (!p) return Error::Wrap("invalid params for IF block: ", p.error());
  return std::shared_ptr<BlockExecutor>(std::make_shared<IfBlockExecutor>(std::move(*p)));
}

Result<FlowControlBlockParams> DecodeFlowControlBlockParams(const json::Value& p) {
  FlowControlBlockParams out;
  ParamReader r(p, kFlowControlRecord);
  r.Text("controlType", out.ControlType);
  r.Text("targetLabel", out.TargetLabel);
  r.Text("targetLoopId", out.TargetLoopID);
  if (Status s = r.Done(); !s) return s.error();
  return out;
}

// Loop "L1" gives "_loop_break_L1". Whatever reads the flag has to use the same name, or the break
// goes unnoticed.
std::string LoopBreakVariable(const std::string& loopId) { return "_loop_break_" + loopId; }

Result<BlockOutcome> FlowControlBlockExecutor::Execute(std::stop_token, EngineContext& ctx) {
  // Other control types, and a break without a loop id, set nothing and return the same empty
  // outcome.
  if (params_.ControlType == kLoopBreak && !params_.TargetLoopID.empty()) {
    // A failed store only means the loop is not told; the jump happens regardless.
    (void)ctx.SetVariable(LoopBreakVariable(params_.TargetLoopID), RunValue(json::Value(true)));
  }
  return BlockOutcome{};
}

Result<std::shared_ptr<BlockExecutor>> NewFlowControlBlock(const Node& node) {
  Result<FlowControlBlockParams> p = DecodeFlowControlBlockParams(node.Params);
  // Passed on as it is, without a prefix such as the one NewIfBlock adds.
  if (!p) return p.error();
  return std::shared_ptr<BlockExecutor>(std::make_shared<FlowControlBlockExecutor>(std::move(*p)));
}

}  // namespace vm::automation
