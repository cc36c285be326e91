/*
 * Computes numbers for run variables, either by one arithmetic operation or by the first matching
 * rule of a list. For both blocks a factory decodes the node's params into a struct and hands it
 * to an executor, which keeps no other state. Execute then reads its operands from the engine
 * context, works out the result, writes it back to the target and prints a log line. Events and
 * result maps come last and are built for traced runs, so an untraced run still changes the
 * variables but returns an empty outcome.
 */
#include "automation/blocks/variable_blocks.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "automation/blocks/block_params.h"
#include "automation/values.h"
#include "core/json_decode.h"

namespace vm::automation {

namespace {

constexpr const char* kMathRecord = "MathVariableParams";
constexpr const char* kDynamicRecord = "DynamicValueParams";
constexpr const char* kRuleRecord = "DynamicValueParams.rules";
constexpr const char* kBetween = "between";

// The smaller and larger of two numbers where a not-a-number operand makes the answer
// not-a-number, rather than being skipped over.
double MinOf(double a, double b) {
  // Both comparisons with a not-a-number are false, so without this test the answer would depend
  // on the order of the operands.
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  return a < b ? a : b;
}
double MaxOf(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  return a > b ? a : b;
}

// A left operand name written as a reference: a trailing "}}", then a leading "{{", come off.
std::string StripBraces(std::string name) {
  // The two ends are handled independently, so "{{temp}}" and "{{temp" both give "temp". Blanks
  // inside the braces stay: "{{ x }}" gives " x ", unlike in CleanVarName.
  if (name.size() >= 2 && name.ends_with("}}")) name.resize(name.size() - 2);
  if (name.size() >= 2 && name.starts_with("{{")) name.erase(0, 2);
  return name;
}

// Lists the operators that Validate accepts. Execute handles "between" itself and hands the others
// to Compare, so a new operator has to be known in both places.
bool IsRuleOperator(const std::string& op) {
  return op == "<" || op == ">" || op == "==" || op == "!=" || op == "<=" || op == ">=" || op == kBetween;
}

Result<DynamicValueRule> DecodeRule(const json::Value& v) {
  DynamicValueRule r;
  // A null entry becomes a rule with default fields. Its empty operator is then turned down by
  // Validate.
  if (v.is_null()) return r;
  if (!v.is_object()) return json::MismatchError(v, kDynamicRecord, "rules", "DynamicValueRule");
  ParamReader in(v, kRuleRecord);
  in.Text("operator", r.Operator);
  in.Number("value", r.Value);
  in.Number("valueMax", r.ValueMax);
  in.Number("setValue", r.SetValue);
  if (Status s = in.Done(); !s) return s.error();
  return r;
}

// The data of a MATH_VARIABLE event: the block's operands and result, made into a map only where
// the event leaves the process. The same record is the block's result for the node's completion.
class MathEvent final : public EventData, public BlockResult {
 public:
  MathEvent(const MathVariableParams& p, double l, double r, double x)
      : leftOperandVariable_(p.LeftOperandVariable),
        leftValueType_(p.LeftValueType),
        operation_(p.Operation),
        targetVariable_(p.TargetVariable),
        absoluteValue_(p.AbsoluteValue),
        l_(l),
        r_(r),
        x_(x) {}

  // The block's result: {"inputs": {...}, "outputs": {"result": x}}.
  json::Value ResultMap() const override {
    // Here the right operand is called "operand"; the event map below calls the same number "v2".
    json::Value inputs = MapBuilder(7)
                             .Add("absoluteValue", absoluteValue_)
                             .Add("leftOperandVariable", leftOperandVariable_)
                             .Add("leftValue", l_)
                             .Add("leftValueType", leftValueType_)
                             .Add("operand", r_)
                             .Add("operation", operation_)
                             .Add("targetVariable", targetVariable_)
                             .Take();
    return MapBuilder(2).Add("inputs", std::move(inputs)).Add("outputs", MapBuilder(1).Add("result", x_).Take()).Take();
  }

 private:
  // The event map is flat, and the left value appears in it twice, as "leftValue" and as "v1".
  json::Value Build() const override {
    return MapBuilder(9)
        .Add("absoluteValue", absoluteValue_)
        .Add("leftOperandVariable", leftOperandVariable_)
        .Add("leftValue", l_)
        .Add("leftValueType", leftValueType_)
        .Add("operation", operation_)
        .Add("result", x_)
        .Add("targetVariable", targetVariable_)
        .Add("v1", l_)
        .Add("v2", r_)
        .Take();
  }

  // These are copies rather than references to the params, because the record is shared with the
  // event and the outcome and may outlive the call that made it.
  std::string leftOperandVariable_;
  std::string leftValueType_;
  std::string operation_;
  std::string targetVariable_;
  bool absoluteValue_;
  double l_, r_, x_;
};

}  // namespace

Result<MathVariableParams> DecodeMathVariableParams(const json::Value& p) {
  MathVariableParams out;
  const char* rec = kMathRecord;
  ParamReader r(p, rec);
  // The first entry is spelled out as a std::pair to fix the element type; the bare braces after
  // it take the same type, so this list can hold text fields only. The numbers need the second
  // list.
  for (auto [key, field] : {std::pair{"targetVariable", &out.TargetVariable},
                            {"operation", &out.Operation},
                            {"valueType", &out.ValueType},
                            {"operandVariable", &out.OperandVariable},
                            {"leftValueType", &out.LeftValueType},
                            {"leftOperandVariable", &out.LeftOperandVariable},
                            {"textVariable", &out.TextVariable},
                            {"textValue", &out.TextValue}}) {
    r.Text(key, *field);
  }
  for (auto [key, field] : {std::pair{"operandValue", &out.OperandValue},
                            {"leftOperandValue", &out.LeftOperandValue},
                            {"clampMin", &out.ClampMin},
                            {"clampMax", &out.ClampMax}}) {
    r.Number(key, *field);
  }
  r.Bool("absoluteValue", out.AbsoluteValue);
  // Errors of the reads above are asked for once, here, before the filled struct is handed out.
  if (Status s = r.Done(); !s) return s.error();
  return out;
}

Result<BlockOutcome> MathVariableBlockExecutor::Execute(std::stop_token, EngineContext& ctx) {
  const MathVariableParams& p = params_;
  if (p.TargetVariable.empty()) return Error("targetVariable is missing");

  // The right operand is settled first. A variable that does not exist leaves r at 0, which a
  // DIVIDE then reports as a division by zero.
  double r = 0;
  if (p.ValueType == "variable") {
    if (p.OperandVariable.empty()) return Error("operandVariable is missing but valueType is 'variable'");
    if (std::optional<RunValue> v = ctx.GetVariable(p.OperandVariable)) {
      r = ToFloat(*v);
    } else {
      fmt::print(stdout, "[MATH BLOCK] Warning: Operand variable {} not found, assuming 0\n", p.OperandVariable);
    }
  } else {
    r = p.OperandValue;
  }

  const std::string& op = p.Operation;
  double l = 0;
  // These two ignore the left side. Skipping the lookup avoids a warning when the target does not
  // exist yet, and the event shows a left value of 0.
  if (op == "SET" || op == "CONVERT") {
    l = 0;
  } else if (p.LeftValueType == "constant") {
    l = p.LeftOperandValue;
  } else {
    // With no left name the target is its own left operand: a counter at 4 with ADD and an operand
    // of 1 becomes 5.
    const std::string& name = p.LeftOperandVariable.empty() ? p.TargetVariable : p.LeftOperandVariable;
    const std::string cleaned = StripBraces(name);
    std::optional<RunValue> v = ctx.GetVariable(cleaned);
    // The name without braces is tried first; the name exactly as written is the fallback, for a
    // variable whose id really contains braces.
    if (!v && cleaned != name) v = ctx.GetVariable(name);
    if (v) {
      l = ToFloat(*v);
    } else {
      fmt::print(stdout, "[MATH BLOCK] Warning: Left operand variable {} not found, assuming 0\n", name);
    }
  }

  double x = 0;
  if (op == "ADD") {
    x = l + r;
  } else if (op == "SUBTRACT") {
    x = l - r;
  } else if (op == "MULTIPLY") {
    x = l * r;
  } else if (op == "DIVIDE") {
    // Returning here, ahead of the write below, is what keeps the target unchanged on a zero
    // divisor.
    if (r == 0) return Error("division by zero");
    x = l / r;
  } else if (op == "SET" || op == "CONVERT") {
    x = r;  // no unit is converted
  } else if (op == "ABS") {
    x = std::fabs(l);
  } else if (op == "CLAMP") {
    // The upper bound is applied first and the lower one last. With bounds 0 and 100, a left value
    // of 130 gives 100 and -5 gives 0. If the bounds are swapped, say clampMin 10 and clampMax 5,
    // a left value of 7 goes to 5 and then to 10, so clampMin wins. A not-a-number stays one.
    x = MaxOf(p.ClampMin, MinOf(p.ClampMax, l));
  } else {
    return Error("unknown operation: " + op);
  }
  // Applied after the operation, so 3 - 5 is stored as 2. It also follows CLAMP: -7 kept within
  // -10 and -5 ends up as 7, outside those bounds.
  if (p.AbsoluteValue) x = std::fabs(x);

  WriteBackNumber(ctx, p.TargetVariable, x);
  {
    // Written on every execution: built by hand rather than through the formatter.
    std::string line;
    // The fixed text takes at most 30 characters, which leaves 18 for the number; "5.000000" needs
    // 8. A longer number only makes the string grow.
    line.reserve(48 + p.TargetVariable.size());
    line.append("[MATH BLOCK] ").append(p.TargetVariable).append(" = ").append(FormatFixed6(x));
    line.append(p.AbsoluteValue ? " (abs: true)\n" : " (abs: false)\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  // The text is written after the number, so if both names are the same variable, the text is the
  // later write. It goes in as given, with no template resolved here.
  if (!p.TextVariable.empty()) {
    (void)ctx.SetVariable(p.TextVariable, RunValue(json::Value(p.TextValue)));
    fmt::print(stdout, "[MATH BLOCK] TextVar {} = {}\n", p.TextVariable, Quote(p.TextValue));
  }
  if (!ctx.Traced()) return BlockOutcome{};

  // One record serves both the event and the outcome. The event gets a shared pointer, and the map
  // is built here only when the engine does not take the record itself.
  auto record = std::make_shared<MathEvent>(p, l, r, x);
  ctx.EmitData("MATH_VARIABLE", "", record);
  // Run for every block of a chain: the engine takes the result as the record itself.
  if (ctx.DefersResults()) return BlockOutcome{"", {}, std::move(record)};
  return BlockOutcome{"", record->ResultMap()};
}

Status MathVariableBlockExecutor::Validate() const {
  const MathVariableParams& p = params_;
  if (p.TargetVariable.empty()) return Error("targetVariable is required");
  if (p.Operation.empty()) return Error("operation is required");
  // Only an explicit "variable" demands a name. With an empty left value type, Execute falls back
  // to the target, so a missing name is fine.
  if (p.LeftValueType == "variable" && p.LeftOperandVariable.empty()) {
    return Error("leftOperandVariable is required when leftValueType is variable");
  }
  if (p.Operation != "CLAMP" && p.Operation != "ABS" && p.ValueType == "variable" && p.OperandVariable.empty()) {
    return Error("operandVariable is required when valueType is variable");
  }
  return {};
}

Result<std::shared_ptr<BlockExecutor>> NewMathVariableBlock(const Node& node) {
  Result<MathVariableParams> p = DecodeMathVariableParams(node.Params);
  if (!p) return Error::Wrap("invalid params for MATH_VARIABLE: ", p.error());
  return std::shared_ptr<BlockExecutor>(std::make_shared<MathVariableBlockExecutor>(std::move(*p)));
}

Result<DynamicValueParams> DecodeDynamicValueParams(const json::Value& p) {
  DynamicValueParams out;
  const char* rec = kDynamicRecord;
  ParamReader r(p, rec);
  r.Text("watchVariable", out.WatchVariable);
  r.Text("targetVariable", out.TargetVariable);
  // Checked before the rules are decoded, so a bad variable name is reported ahead of a bad rule.
  // The reader is checked again after the default fields.
  if (Status s = r.Done(); !s) return s.error();
  // An absent or null list means no rules, which is valid: the block then writes its default or
  // leaves the target alone.
  if (const json::Value* rules = json::FindMember(p, "rules"); rules != nullptr && !rules->is_null()) {
    if (!rules->is_array()) return json::MismatchError(*rules, rec, "rules", "[]DynamicValueRule");
    out.Rules.reserve(rules->size());
    for (const json::Value& item : *rules) {
      Result<DynamicValueRule> rule = DecodeRule(item);
      if (!rule) return rule.error();
      // Entries keep their place in the list, null ones included, so the rule index in events and
      // messages matches the position in the params.
      out.Rules.push_back(std::move(*rule));
    }
  }
  r.Number("defaultValue", out.DefaultValue);
  r.Bool("hasDefault", out.HasDefault);
  if (Status s = r.Done(); !s) return s.error();
  return out;
}

std::string CleanVarName(std::string_view name) {
  auto trim = [](std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const size_t b = s.find_first_not_of(kSpace);
    // A text of blanks only has no first character to cut from, and substr with npos would throw.
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
  };
  std::string_view s = trim(name);
  // Both pairs of braces must be there, so the length is at least 4 and the subtraction cannot
  // wrap. " {{ temp }} " becomes "temp", "{{ }}" becomes empty, and "{{x" stays as it is.
  if (s.starts_with("{{") && s.ends_with("}}")) s = trim(s.substr(2, s.size() - 4));
  return std::string(s);
}

Result<BlockOutcome> DynamicValueBlockExecutor::Execute(std::stop_token, EngineContext& ctx) {
  const DynamicValueParams& p = params_;
  const std::string watchId = CleanVarName(p.WatchVariable);
  const std::string targetId = CleanVarName(p.TargetVariable);
  if (watchId.empty()) return Error("watchVariable is missing");
  if (targetId.empty()) return Error("targetVariable is missing");

  double w = 0;
  if (std::optional<RunValue> v = ctx.GetVariable(watchId)) {
    w = ToFloat(*v);
  } else {
    fmt::print(stdout, "[DYNAMIC_VALUE] Warning: Watch variable {} not found, assuming 0\n", watchId);
  }
  // Read before anything is written, since the result reports the earlier value. A target that
  // does not exist counts as 0, without a warning.
  double prev = 0;
  if (std::optional<RunValue> v = ctx.GetVariable(targetId)) prev = ToFloat(*v);

  const DynamicValueRule* matched = nullptr;
  // Stays -1 when no rule matches, including when the default is written.
  std::int64_t matchedIndex = -1;
  for (size_t i = 0; i < p.Rules.size(); ++i) {
    const DynamicValueRule& rule = p.Rules[i];
    bool hit = false;
    if (rule.Operator == kBetween) {
      // Both ends are included and may come in either order: value 30 with valueMax 10 matches a
      // watched 20. Without valueMax both ends are the same, so only exactly that value matches.
      const double other = rule.ValueMax.value_or(rule.Value);
      hit = std::min(rule.Value, other) <= w && w <= std::max(rule.Value, other);
    } else {
      hit = Compare(RunValue(json::Value(w)), rule.Operator, RunValue(json::Value(rule.Value))).Result;
    }
    if (hit) {
      matched = &rule;
      matchedIndex = static_cast<std::int64_t>(i);
      // Stopping here makes the order matter: with "< 20" before "< 30", a watched 15 satisfies
      // both but takes the first rule's value.
      break;
    }
  }

  // With neither a match nor a default nothing is written, and the event and result show the
  // previous value as the outcome.
  double v = prev;
  if (matched != nullptr) {
    v = matched->SetValue;
    WriteBackNumber(ctx, targetId, v);
  } else if (p.HasDefault) {
    v = p.DefaultValue;
    WriteBackNumber(ctx, targetId, v);
  }

  fmt::print(stdout, "[DYNAMIC_VALUE] {} (current: {}) -> rule: {}, {} = {} (prev: {})\n", watchId,
             json::FormatNumber(w), matchedIndex, targetId, json::FormatNumber(v), json::FormatNumber(prev));

  if (!ctx.Traced()) return BlockOutcome{};
  const auto totalRules = static_cast<std::int64_t>(p.Rules.size());
  json::Value valueMax;
  // Stays null unless a "between" rule matched and had its own valueMax, so the range fallback to
  // a single value remains visible in the event.
  if (matched != nullptr && matched->Operator == kBetween && matched->ValueMax) valueMax = *matched->ValueMax;
  const bool hit = matched != nullptr;
  // "setValue" is the final value, whether it came from a rule, the default or the earlier target.
  // As "matched" is false in the last two cases, "hasDefault" tells them apart.
  ctx.Emit("DYNAMIC_VALUE", "",
           MapBuilder(13)
               .Add("defaultValue", p.DefaultValue)
               .Add("hasDefault", p.HasDefault)
               .Add("matched", hit)
               .Add("matchedOperator", hit ? matched->Operator : std::string())
               .Add("matchedRuleIndex", matchedIndex)
               .Add("matchedRuleValue", hit ? matched->Value : 0.0)
               .Add("matchedRuleValueMax", std::move(valueMax))
               .Add("previousValue", prev)
               .Add("setValue", v)
               .Add("targetVariable", targetId)
               .Add("totalRules", totalRules)
               .Add("watchValue", w)
               .Add("watchVariable", watchId)
               .Take());
  json::Value inputs = MapBuilder(4)
                           .Add("targetVariable", targetId)
                           .Add("totalRules", totalRules)
                           .Add("watchValue", w)
                           .Add("watchVariable", watchId)
                           .Take();
  json::Value outputs = MapBuilder(3).Add("matched", hit).Add("previous", prev).Add("result", v).Take();
  return BlockOutcome{"", MapBuilder(2).Add("inputs", std::move(inputs)).Add("outputs", std::move(outputs)).Take()};
}

Status DynamicValueBlockExecutor::Validate() const {
  // Names are cleaned as in Execute, so "{{ }}" is turned down just like an empty name.
  if (CleanVarName(params_.WatchVariable).empty()) return Error("watchVariable is required");
  if (CleanVarName(params_.TargetVariable).empty()) return Error("targetVariable is required");
  for (size_t i = 0; i < params_.Rules.size(); ++i) {
    if (!IsRuleOperator(params_.Rules[i].Operator)) {
      // The index counts from 0, so a bad second rule is reported as "rule 1".
      return Error(fmt::format("rule {} has invalid operator: {}", i, params_.Rules[i].Operator));
    }
  }
  return {};
}

Result<std::shared_ptr<BlockExecutor>> NewDynamicValueBlock(const Node& node) {
  Result<DynamicValueParams> p = DecodeDynamicValueParams(node.Params);
  if (!p) return Error::Wrap("invalid params for DYNAMIC_VALUE: ", p.error());
  return std::shared_ptr<BlockExecutor>(std::make_shared<DynamicValueBlockExecutor>(std::move(*p)));
}

}  // namespace vm::automation
