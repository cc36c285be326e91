#pragma once
// The blocks that compute run variables: MATH_VARIABLE applies one arithmetic operation to a
// variable and an operand (and can set a text variable); DYNAMIC_VALUE maps a watched variable to
// a value for a target variable through ordered threshold rules. Both write numbers back keeping
// the tolerance of a tolerance-carrying target, and report inputs and result in an event and in
// their completion {"inputs", "outputs"}.
//
//   "params": {"targetVariable": "counter", "operation": "ADD", "operandValue": 1}
//   "params": {"watchVariable": "{{temp}}", "targetVariable": "speed",
//              "rules": [{"operator": "<", "value": 20, "setValue": 100}, ...]}
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/block.h"
#include "automation/flow.h"
#include "core/error.h"

namespace vm::automation {

struct MathVariableParams {
  std::string TargetVariable;       // "targetVariable": receives the result, id as written
  std::string Operation;            // "operation": ADD SUBTRACT MULTIPLY DIVIDE SET CONVERT ABS CLAMP
  std::string ValueType;            // "valueType": "variable" reads "operandVariable", else "operandValue"
  std::string OperandVariable;      // "operandVariable"
  double OperandValue = 0;          // "operandValue"
  std::string LeftValueType;        // "leftValueType": "constant" takes "leftOperandValue", else a variable
  std::string LeftOperandVariable;  // "leftOperandVariable": empty means the target
  double LeftOperandValue = 0;      // "leftOperandValue"
  double ClampMin = 0;              // "clampMin"
  double ClampMax = 0;              // "clampMax"
  bool AbsoluteValue = false;       // "absoluteValue": the result is made non-negative
  std::string TextVariable;         // "textVariable": receives "textValue" when set
  std::string TextValue;            // "textValue"
};
Result<MathVariableParams> DecodeMathVariableParams(const json::Value& params);

class MathVariableBlockExecutor : public BlockExecutor {
 public:
  explicit MathVariableBlockExecutor(MathVariableParams p) : params_(std::move(p)) {}
  // Fails with "targetVariable is missing", "operandVariable is missing but valueType is
  // 'variable'", "division by zero" or "unknown operation: %s", leaving the target as it was.
  // Missing operand variables count as 0.
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  Status Validate() const override;

 private:
  MathVariableParams params_;
};
// Fails with "invalid params for MATH_VARIABLE: %w".
Result<std::shared_ptr<BlockExecutor>> NewMathVariableBlock(const Node& node);

struct DynamicValueRule {
  std::string Operator;            // "operator": a comparison operator or "between"
  double Value = 0;                // "value"
  std::optional<double> ValueMax;  // "valueMax": the other end of "between"; absent is not 0
  double SetValue = 0;             // "setValue"
};

struct DynamicValueParams {
  std::string WatchVariable;            // "watchVariable"
  std::string TargetVariable;           // "targetVariable"
  std::vector<DynamicValueRule> Rules;  // "rules", tried in order; the first match wins
  double DefaultValue = 0;              // "defaultValue": written without a match when "hasDefault"
  bool HasDefault = false;              // "hasDefault"
};
Result<DynamicValueParams> DecodeDynamicValueParams(const json::Value& params);

// A variable id as the rule block takes it: trimmed, and "{{ x }}" read as "x".
std::string CleanVarName(std::string_view name);

class DynamicValueBlockExecutor : public BlockExecutor {
 public:
  explicit DynamicValueBlockExecutor(DynamicValueParams p) : params_(std::move(p)) {}
  // Fails with "watchVariable is missing" or "targetVariable is missing"; a missing watched
  // variable counts as 0.
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override;
  Status Validate() const override;

 private:
  DynamicValueParams params_;
};
// Fails with "invalid params for DYNAMIC_VALUE: %w".
Result<std::shared_ptr<BlockExecutor>> NewDynamicValueBlock(const Node& node);

}  // namespace vm::automation
