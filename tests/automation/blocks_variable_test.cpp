/*
 * Runs two blocks that write variables: one computes a number from a left value and an operand,
 * the other takes the value of the first rule that matches a watched variable. Each Execute test
 * builds its block from JSON, fills the Variables of a FakeEngine, and then checks the stored
 * variable, the outcome or the Events. A variable is either a plain JSON value or a
 * RuntimeVariable with a tolerance, and writing a number must keep that kind. Execute is called
 * without Validate here, so it has to detect missing ids by itself. When it fails, the variables
 * and events must be as they were before.
 */
#include "automation/blocks/variable_blocks.h"

#include <gtest/gtest.h>

#include <cmath>

#include "automation/fake_engine.h"

namespace vm::automation {
namespace {

using testing::FakeEngine;

std::shared_ptr<BlockExecutor> MakeVariableBlock(const char* type, const char* params) {
  Node n;
  n.ID = "n1";
  n.Type = type;
  n.Params = json::Parse(params);
  // MATH_VARIABLE selects the arithmetic block; any other type text ends up with the rule block.
  Result<std::shared_ptr<BlockExecutor>> block =
      std::string(type) == "MATH_VARIABLE" ? NewMathVariableBlock(n) : NewDynamicValueBlock(n);
  // An EXPECT, because gtest's fatal assertions need a function returning void; the null return
  // keeps a failed result from being dereferenced here.
  EXPECT_TRUE(block.ok()) << (block.ok() ? "" : block.error().Message());
  return block.ok() ? *block : nullptr;
}

RunValue Num(double d) { return RunValue(json::Value(d)); }

// The number a variable holds; NaN when there is none or it is not a plain number.
double NumberOf(const FakeEngine& run, const std::string& id) {
  auto it = run.Variables.find(id);
  if (it == run.Variables.end()) return std::nan("");
  // A target stored with a tolerance is the other alternative of the variant and so gives NaN too.
  // As NaN equals nothing, not even itself, an equality check on such a variable fails instead of
  // passing by accident.
  const auto* v = std::get_if<json::Value>(&it->second);
  return v != nullptr && v->is_number() ? v->get<double>() : std::nan("");
}

struct MathCase {
  const char* params;
  std::map<std::string, RunValue> variables;
  double result;
};

// The left value is the target's own current value unless a left variable or a constant is given,
// and a missing target counts as 0, so adding 1 stores 1. With x at 10 and t at 100, naming x as
// the left variable gives 11, and t is merely overwritten. A reference with unclosed braces still
// finds x.
TEST(MathVariableBlock, ComputesAndWritesTheTarget) {
  // SET and CONVERT ignore the left value and store the operand, which is 0 when its variable is
  // missing. A text such as "2.5" is read as a number, so 1 plus it gives 3.5. A missing clampMax
  // does not mean unbounded: with clampMin 10 alone, both 3 and 50 give 10. With absoluteValue the
  // sign is dropped after the operation, so 3 minus 5 becomes 2.
  const MathCase cases[] = {
      {R"({"targetVariable": "t", "operation": "ADD", "operandValue": 1})", {{"t", Num(5)}}, 6},
      {R"({"targetVariable": "t", "operation": "SUBTRACT", "operandValue": 1.5})", {{"t", Num(5)}}, 3.5},
      {R"({"targetVariable": "t", "operation": "MULTIPLY", "operandValue": 3})", {{"t", Num(2.5)}}, 7.5},
      {R"({"targetVariable": "t", "operation": "DIVIDE", "operandValue": 4})", {{"t", Num(10)}}, 2.5},
      {R"({"targetVariable": "t", "operation": "ADD", "operandValue": 1})", {}, 1},
      {R"({"targetVariable": "t", "operation": "ADD", "operandValue": 1, "leftOperandVariable": "{{x}}"})",
       {{"x", Num(10)}, {"t", Num(100)}},
       11},
      {R"({"targetVariable": "t", "operation": "ADD", "operandValue": 1, "leftOperandVariable": "{{x"})",
       {{"x", Num(10)}},
       11},
      // Read as written when the name without braces is not a variable.
      {R"({"targetVariable": "t", "operation": "ADD", "operandValue": 1, "leftOperandVariable": "{{y}}"})",
       {{"{{y}}", Num(20)}},
       21},
      {R"({"targetVariable": "t", "operation": "SUBTRACT", "leftValueType": "constant", "leftOperandValue": 3,
          "operandValue": 5, "absoluteValue": true})",
       {},
       2},
      {R"({"targetVariable": "t", "operation": "CLAMP", "clampMin": 0, "clampMax": 100})", {{"t", Num(150)}}, 100},
      {R"({"targetVariable": "t", "operation": "CLAMP", "clampMin": 0, "clampMax": 100})", {{"t", Num(-5)}}, 0},
      {R"({"targetVariable": "t", "operation": "CLAMP", "clampMin": 10})", {{"t", Num(3)}}, 10},
      {R"({"targetVariable": "t", "operation": "CLAMP", "clampMin": 10})", {{"t", Num(50)}}, 10},
      {R"({"targetVariable": "t", "operation": "ABS"})", {{"t", Num(-3.25)}}, 3.25},
      {R"({"targetVariable": "t", "operation": "SET", "operandValue": 7})", {{"t", Num(1)}}, 7},
      {R"({"targetVariable": "t", "operation": "CONVERT", "operandValue": 0.123456})", {{"t", Num(1)}}, 0.123456},
      {R"({"targetVariable": "t", "operation": "SET", "valueType": "variable", "operandVariable": "missing"})",
       {{"t", Num(9)}},
       0},
      {R"({"targetVariable": "t", "operation": "ADD", "valueType": "variable", "operandVariable": "o"})",
       {{"t", Num(1)}, {"o", RunValue(json::Value("2.5"))}},
       3.5},
      // A variable operand is read to four decimals; a fixed one is taken as it is.
      {R"({"targetVariable": "t", "operation": "ADD", "valueType": "variable", "operandVariable": "o"})",
       {{"t", Num(0)}, {"o", Num(1.23456)}},
       1.2346},
      {R"({"targetVariable": "t", "operation": "ADD", "operandValue": 1.23456})", {{"t", Num(0)}}, 1.23456},
  };
  for (const MathCase& c : cases) {
    FakeEngine run;
    run.Variables = c.variables;
    Result<BlockOutcome> out = MakeVariableBlock("MATH_VARIABLE", c.params)->Execute({}, run);
    ASSERT_TRUE(out.ok()) << c.params << ": " << out.error().Message();
    EXPECT_EQ(out->Handle, "") << c.params;
    // The stored variable and the reported result are checked against the same number, since later
    // blocks read the one and the report shows the other. The comparison allows a few units in the
    // last place.
    EXPECT_DOUBLE_EQ(NumberOf(run, "t"), c.result) << c.params;
    EXPECT_DOUBLE_EQ(out->Result["outputs"]["result"].get<double>(), c.result) << c.params;
  }
}

TEST(MathVariableBlock, ReportsItsInputsAndResult) {
  FakeEngine run;
  run.Variables["counter"] = Num(5);
  Result<BlockOutcome> out =
      MakeVariableBlock("MATH_VARIABLE", R"({"targetVariable": "counter", "operation": "ADD", "operandValue": 1})")
          ->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(NumberOf(run, "counter"), 6);
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Type, "MATH_VARIABLE");
  EXPECT_EQ(run.Events[0].Handle, "");
  // The event names the two numbers v1 and v2, with leftValue repeating v1. The variable was
  // stored as the double 5.0 and the expected 5 is an integer, so this relies on the JSON type
  // treating them as equal.
  EXPECT_EQ(run.Events[0].Payload, json::Map({{"targetVariable", "counter"},
                                              {"operation", "ADD"},
                                              {"absoluteValue", false},
                                              {"leftValueType", ""},
                                              {"leftOperandVariable", ""},
                                              {"leftValue", 5},
                                              {"v1", 5},
                                              {"v2", 1},
                                              {"result", 6}}));
  // The outcome holds the same facts in another shape: the second number is called operand, and
  // the result sits under outputs. Params that were not given appear as empty texts or false.
  EXPECT_EQ(out->Result, json::Map({{"inputs", json::Map({{"targetVariable", "counter"},
                                                          {"operation", "ADD"},
                                                          {"absoluteValue", false},
                                                          {"leftValueType", ""},
                                                          {"leftOperandVariable", ""},
                                                          {"leftValue", 5},
                                                          {"operand", 1}})},
                                    {"outputs", json::Map({{"result", 6}})}}));
}

TEST(MathVariableBlock, AFailureLeavesTheTargetAndEmitsNothing) {
  // Every case also asks for a text variable, so a block that wrote the text before finding the
  // error would be caught. Operation names are matched exactly, which is why lower-case add is
  // unknown.
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"targetVariable": "t", "operation": "DIVIDE", "operandValue": 0, "textVariable": "status", "textValue": "done"})",
       "division by zero"},
      {R"({"targetVariable": "t", "operation": "DIVIDE", "valueType": "variable", "operandVariable": "zero", "textVariable": "status", "textValue": "done"})",
       "division by zero"},
      {R"({"targetVariable": "t", "operation": "POW", "operandValue": 2, "textVariable": "status", "textValue": "done"})",
       "unknown operation: POW"},
      {R"({"targetVariable": "t", "operation": "add", "operandValue": 2, "textVariable": "status", "textValue": "done"})",
       "unknown operation: add"},
      {R"({"targetVariable": "t", "operation": "ADD", "valueType": "variable", "textVariable": "status", "textValue": "done"})",
       "operandVariable is missing but valueType is 'variable'"},
      {R"({"operation": "ADD", "operandValue": 2, "textVariable": "status", "textValue": "done"})",
       "targetVariable is missing"},
  };
  for (const Case& c : cases) {
    FakeEngine run;
    run.Variables["t"] = Num(8);
    // Stored as text on purpose: the operand is turned into a number before the divisor is
    // checked, so "0" fails just like a fixed 0.
    run.Variables["zero"] = RunValue(json::Value("0"));
    Result<BlockOutcome> out = MakeVariableBlock("MATH_VARIABLE", c.params)->Execute({}, run);
    ASSERT_FALSE(out.ok()) << c.params;
    EXPECT_EQ(out.error().Message(), c.error) << c.params;
    // The target keeps its 8; the error must be found before the first write.
    EXPECT_EQ(NumberOf(run, "t"), 8) << c.params;
    EXPECT_FALSE(run.Variables.contains("status")) << c.params;
    EXPECT_TRUE(run.Events.empty()) << c.params;
  }
}

TEST(MathVariableBlock, AToleranceOfTheTargetIsKept) {
  FakeEngine run;
  // The target starts as a value with tolerance 0.2 and mode "+"; the arithmetic may replace the
  // value but not the other two fields.
  run.Variables["ph"] = RuntimeVariable{json::Value(6.8), 0.2, "+"};
  ASSERT_TRUE(MakeVariableBlock("MATH_VARIABLE", R"({"targetVariable": "ph", "operation": "ADD", "operandValue": 0.1})")
                  ->Execute({}, run)
                  .ok());
  // Gives null if the block stored a plain number in place of the whole variable, which would lose
  // the tolerance.
  const auto* rv = std::get_if<RuntimeVariable>(&run.Variables.at("ph"));
  ASSERT_NE(rv, nullptr);
  // The sum of 6.8 and 0.1 may differ from 6.9 in its last bits, whereas the untouched tolerance
  // below is compared exactly.
  EXPECT_DOUBLE_EQ(rv->Value.get<double>(), 6.9);
  EXPECT_EQ(rv->Tolerance, 0.2);
  EXPECT_EQ(rv->TolMode, "+");
}

TEST(MathVariableBlock, SetsATextVariable) {
  FakeEngine run;
  ASSERT_TRUE(MakeVariableBlock("MATH_VARIABLE", R"({"targetVariable": "t", "operation": "SET", "operandValue": 1,
                                        "textVariable": "status", "textValue": "done"})")
                  ->Execute({}, run)
                  .ok());
  // The text is written in addition to the number, not instead of it.
  EXPECT_EQ(std::get<json::Value>(run.Variables.at("status")), "done");
  EXPECT_EQ(NumberOf(run, "t"), 1);
}

// Just the first problem is reported, in the order target, operation, left variable, operand
// variable. The first row lacks several of these and still names the target alone.
TEST(MathVariableBlock, ValidateChecksInOrder) {
  struct Case {
    const char* params;
    const char* error;  // nullptr: valid
  } cases[] = {
      {R"({"valueType": "variable"})", "targetVariable is required"},
      {R"({"targetVariable": "t"})", "operation is required"},
      {R"({"targetVariable": "t", "operation": "ADD", "leftValueType": "variable", "valueType": "variable"})",
       "leftOperandVariable is required when leftValueType is variable"},
      {R"({"targetVariable": "t", "operation": "ADD", "valueType": "variable"})",
       "operandVariable is required when valueType is variable"},
      {R"({"targetVariable": "t", "operation": "CLAMP", "valueType": "variable"})", nullptr},
      {R"({"targetVariable": "t", "operation": "ABS", "valueType": "variable"})", nullptr},
      {R"({"targetVariable": "t", "operation": "ANYTHING"})", nullptr},
  };
  // CLAMP and ABS take no operand, so they pass even when valueType asks for a variable that is
  // not named. An unknown operation passes too; it is refused when the block executes, as POW is
  // above.
  for (const Case& c : cases) {
    Status s = MakeVariableBlock("MATH_VARIABLE", c.params)->Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.params;
    } else {
      ASSERT_FALSE(s.ok()) << c.params;
      EXPECT_EQ(s.error().Message(), c.error) << c.params;
    }
  }
}

// The outer blanks go first, then a complete pair of double braces, then the blanks inside: " {{
// temp }} " becomes "{{ temp }}" and then "temp". Blanks within the name stay. An unclosed
// "{{temp" is returned unchanged, although the arithmetic block still resolves such a reference
// when it looks up its left variable.
TEST(CleanVarName, TrimsAndUnwrapsAReference) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"temp", "temp"}, {"  temp\t", "temp"}, {" {{ temp }} ", "temp"}, {"{{temp}}", "temp"}, {"{{temp", "{{temp"},
      {"{{}}", ""},     {"   ", ""},          {"{{ a b }}", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanVarName(c.in), c.out) << c.in;
}

// Three bands of temp that meet at 20 and 25, so the order of the rules matters for how a shared
// boundary is settled.
constexpr const char* kBands = R"({"watchVariable": "temp", "targetVariable": "speed", "rules": [
    {"operator": "<", "value": 20, "setValue": 100},
    {"operator": "between", "value": 20, "valueMax": 25, "setValue": 50},
    {"operator": ">", "value": 25, "setValue": 0}]})";

// With temp at 22 the first rule fails, as 22 is not below 20, and the second matches because 22
// lies between 20 and 25, so speed goes from 75 to 50.
TEST(DynamicValueBlock, TheFirstMatchingRuleSetsTheTarget) {
  FakeEngine run;
  run.Variables["temp"] = Num(22);
  run.Variables["speed"] = Num(75);
  Result<BlockOutcome> out = MakeVariableBlock("DYNAMIC_VALUE", kBands)->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(NumberOf(run, "speed"), 50);
  EXPECT_EQ(out->Handle, "");
  EXPECT_EQ(
      out->Result,
      json::Map(
          {{"inputs",
            json::Map({{"watchVariable", "temp"}, {"watchValue", 22}, {"targetVariable", "speed"}, {"totalRules", 3}})},
           {"outputs", json::Map({{"matched", true}, {"result", 50}, {"previous", 75}})}}));
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Type, "DYNAMIC_VALUE");
  // The event tells more than the outcome: it describes the matching rule, whose index counts from
  // zero, so 1 is the second one. The default is listed even when there is none, as false and 0.
  // The old value is called previousValue here but previous in the outcome.
  EXPECT_EQ(run.Events[0].Payload, json::Map({{"watchVariable", "temp"},
                                              {"watchValue", 22},
                                              {"targetVariable", "speed"},
                                              {"previousValue", 75},
                                              {"matched", true},
                                              {"matchedRuleIndex", 1},
                                              {"matchedOperator", "between"},
                                              {"matchedRuleValue", 20},
                                              {"matchedRuleValueMax", 25},
                                              {"setValue", 50},
                                              {"hasDefault", false},
                                              {"defaultValue", 0},
                                              {"totalRules", 3}}));
}

TEST(DynamicValueBlock, WithoutAMatchTheDefaultOrNothingIsWritten) {
  // The closing brace is left off, so that a case can either close the object as it is or append
  // the default fields first.
  constexpr const char* kOnlyHigh =
      R"({"watchVariable": "temp", "targetVariable": "speed", "rules": [{"operator": ">", "value": 30, "setValue": 1}])";
  {
    FakeEngine run;
    run.Variables["temp"] = Num(22);
    run.Variables["speed"] = Num(75);
    Result<BlockOutcome> out =
        MakeVariableBlock("DYNAMIC_VALUE", (std::string(kOnlyHigh) + "}").c_str())->Execute({}, run);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(NumberOf(run, "speed"), 75);
    // Without a match or a default, result repeats the previous value, so it does not by itself
    // tell whether something was written; matched does.
    EXPECT_EQ(out->Result["outputs"], json::Map({{"matched", false}, {"result", 75}, {"previous", 75}}));
    const json::Value& data = run.Events.at(0).Payload;
    // Index 0 is a real rule, so no match is reported as -1. The upper end is null rather than 0
    // for a similar reason, because 0 is a possible end.
    EXPECT_EQ(data["matchedRuleIndex"], -1);
    EXPECT_EQ(data["matchedOperator"], "");
    EXPECT_EQ(data["matchedRuleValue"], 0);
    EXPECT_TRUE(data["matchedRuleValueMax"].is_null());
    EXPECT_EQ(data["setValue"], 75);
  }
  {
    // No target yet and no default: the target stays absent.
    FakeEngine run;
    run.Variables["temp"] = Num(22);
    ASSERT_TRUE(MakeVariableBlock("DYNAMIC_VALUE", (std::string(kOnlyHigh) + "}").c_str())->Execute({}, run).ok());
    EXPECT_FALSE(run.Variables.contains("speed"));
  }
  {
    FakeEngine run;
    run.Variables["temp"] = Num(22);
    Result<BlockOutcome> out =
        MakeVariableBlock("DYNAMIC_VALUE",
                          (std::string(kOnlyHigh) + R"(, "hasDefault": true, "defaultValue": 33})").c_str())
            ->Execute({}, run);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(NumberOf(run, "speed"), 33);
    // The default was written, yet matched stays false, since no rule applied. The previous value
    // of a target that did not exist is reported as 0.
    EXPECT_EQ(out->Result["outputs"], json::Map({{"matched", false}, {"result", 33}, {"previous", 0}}));
  }
}

// Both ends belong to the range whichever is given first: with 30 and 20, the values 20, 25 and 30
// match while 19.9 and 30.1 do not. A missing valueMax shrinks the range to 30 alone, but an
// explicit 0 makes it 0 to 30, so 15 matches; absent and zero must not be merged. An unknown
// operator does not match, and it does not fail the block either.
TEST(DynamicValueBlock, BetweenTakesItsEndsInEitherOrder) {
  struct Case {
    const char* rule;
    double watch;
    bool matches;
  } cases[] = {
      {R"({"operator": "between", "value": 30, "valueMax": 20, "setValue": 1})", 20, true},
      {R"({"operator": "between", "value": 30, "valueMax": 20, "setValue": 1})", 25, true},
      {R"({"operator": "between", "value": 30, "valueMax": 20, "setValue": 1})", 30, true},
      {R"({"operator": "between", "value": 30, "valueMax": 20, "setValue": 1})", 19.9, false},
      {R"({"operator": "between", "value": 30, "valueMax": 20, "setValue": 1})", 30.1, false},
      {R"({"operator": "between", "value": 30, "setValue": 1})", 30, true},
      {R"({"operator": "between", "value": 30, "setValue": 1})", 25, false},
      {R"({"operator": "between", "value": 30, "valueMax": 0, "setValue": 1})", 15, true},
      {R"({"operator": "=~", "value": 30, "setValue": 1})", 30, false},
      {R"({"operator": "==", "value": 30, "setValue": 1})", 30, true},
      {R"({"operator": "!=", "value": 30, "setValue": 1})", 30, false},
  };
  for (const Case& c : cases) {
    FakeEngine run;
    run.Variables["w"] = Num(c.watch);
    // The second rule accepts all the watched values used here, so a failed first rule shows up as
    // 2. Without it, no match would leave the target absent and a wrong match could not be told
    // from a missing write as clearly.
    const std::string params = std::string(R"({"watchVariable": "w", "targetVariable": "t", "rules": [)") + c.rule +
                               R"(, {"operator": ">=", "value": -1000, "setValue": 2}]})";
    ASSERT_TRUE(MakeVariableBlock("DYNAMIC_VALUE", params.c_str())->Execute({}, run).ok()) << c.rule;
    EXPECT_EQ(NumberOf(run, "t"), c.matches ? 1 : 2) << c.rule << " " << c.watch;
  }
}

// The watched variable does not exist and is read as 0, which is below 20, so the rule sets 100.
// The report uses the cleaned ids, without braces or blanks.
TEST(DynamicValueBlock, IdsAreCleanedAndAMissingWatchCountsAsZero) {
  FakeEngine run;
  // A target with a tolerance again, so that the rule block is held to the same promise as the
  // arithmetic one: the value changes, tolerance and mode do not.
  run.Variables["speed"] = RuntimeVariable{json::Value(10.0), 0.5, "-"};
  Result<BlockOutcome> out =
      MakeVariableBlock("DYNAMIC_VALUE", R"({"watchVariable": " {{ temp }} ", "targetVariable": "{{speed}}",
      "rules": [{"operator": "<", "value": 20, "setValue": 100}]})")
          ->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Result["inputs"]["watchVariable"], "temp");
  EXPECT_EQ(out->Result["inputs"]["watchValue"], 0);
  EXPECT_EQ(out->Result["outputs"]["previous"], 10);
  const auto* rv = std::get_if<RuntimeVariable>(&run.Variables.at("speed"));
  ASSERT_NE(rv, nullptr);
  EXPECT_EQ(rv->Value, 100);
  EXPECT_EQ(rv->Tolerance, 0.5);
  EXPECT_EQ(rv->TolMode, "-");
}

TEST(DynamicValueBlock, FailsWithoutIdsAndValidatesRules) {
  // Ids are cleaned before they are tested, so braces around a blank, or blanks alone, count as
  // missing.
  for (auto [params, error] :
       {std::pair{R"({"watchVariable": " {{ }} ", "targetVariable": "t"})", "watchVariable is missing"},
        {R"({"watchVariable": "w", "targetVariable": "  "})", "targetVariable is missing"}}) {
    FakeEngine run;
    Result<BlockOutcome> out = MakeVariableBlock("DYNAMIC_VALUE", params)->Execute({}, run);
    ASSERT_FALSE(out.ok()) << params;
    EXPECT_EQ(out.error().Message(), error);
    EXPECT_TRUE(run.Events.empty());
  }
  // Validation stops at the first bad rule, and its index counts from zero: "=~" in the second
  // rule is reported as rule 1, and the "?" after it is not mentioned. A between rule without
  // valueMax is accepted.
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"targetVariable": "t"})", "watchVariable is required"},
      {R"({"watchVariable": "w"})", "targetVariable is required"},
      {R"({"watchVariable": "w", "targetVariable": "t", "rules": [{"operator": "between"}, {"operator": "=~"},
          {"operator": "?"}]})",
       "rule 1 has invalid operator: =~"},
      {R"({"watchVariable": "w", "targetVariable": "t", "rules": [{"operator": "<"}, {"operator": ">="}]})", nullptr},
  };
  for (const Case& c : cases) {
    Status s = MakeVariableBlock("DYNAMIC_VALUE", c.params)->Validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << c.params;
    } else {
      ASSERT_FALSE(s.ok()) << c.params;
      EXPECT_EQ(s.error().Message(), c.error) << c.params;
    }
  }
}

}  // namespace
}  // namespace vm::automation

namespace vm::automation {
namespace {

TEST(MathVariableBlock, NumbersBeyondTheFiniteArePassedOnNotThrown) {
  // The targets are stored as texts because JSON has no number for infinity or NaN; reading them
  // as numbers yields those values. 1e308 is finite, but multiplying it by 10 overflows to
  // infinity. Negative infinity minus 1 stays negative infinity, and absoluteValue then makes it
  // positive. A NaN passes through CLAMP instead of being pulled to a bound.
  struct Case {
    const char* params;
    const char* target;  // the text the target holds
    bool nan;            // else +infinity
  } cases[] = {
      {R"({"targetVariable": "t", "operation": "ADD", "operandValue": 1})", "inf", false},
      {R"({"targetVariable": "t", "operation": "MULTIPLY", "operandValue": 10})", "1e308", false},
      {R"({"targetVariable": "t", "operation": "CLAMP", "clampMin": 0, "clampMax": 10})", "nan", true},
      {R"({"targetVariable": "t", "operation": "SUBTRACT", "operandValue": 1, "absoluteValue": true})", "-inf", false},
  };
  for (const Case& c : cases) {
    FakeEngine run;
    run.Variables["t"] = RunValue(json::Value(c.target));
    Result<BlockOutcome> out = MakeVariableBlock("MATH_VARIABLE", c.params)->Execute({}, run);
    ASSERT_TRUE(out.ok()) << c.params;
    const double x = out->Result["outputs"]["result"].get<double>();
    // NaN is unequal to itself, so it has to be tested with isnan rather than compared.
    if (c.nan) {
      EXPECT_TRUE(std::isnan(x)) << c.params;
    } else {
      EXPECT_TRUE(std::isinf(x) && x > 0) << c.params;
    }
    // A non-finite result is an ordinary success and is reported by an event like any other.
    ASSERT_EQ(run.Events.size(), 1u);
  }
}

}  // namespace
}  // namespace vm::automation
