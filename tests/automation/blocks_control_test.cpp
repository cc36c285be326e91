/*
 * Builds the control blocks from JSON params through the registry and executes them one at a time
 * against a fake engine, so decoding, validation and effects are checked without walking a flow. A
 * block reads variables from the fake and leaves its traces in three places: the returned outcome,
 * the fake's variables and its event list. Many checks count events or variables, so a case needs
 * a fake of its own. Two tests go one layer up, to the compiler and to the block runner, to pin
 * how they pass a block's failure on.
 */
#include "automation/blocks/control_blocks.h"

#include <gtest/gtest.h>

#include "automation/blocks/log_block.h"
#include "automation/compiler.h"
#include "automation/fake_engine.h"

namespace vm::automation {
namespace {

using testing::FakeEngine;

// Params come as JSON text, so "null" yields a node whose params are JSON null, while a malformed
// text would be a mistake in the test itself.
Node MakeNode(const std::string& type, const char* params, const std::string& id = "n1") {
  Node n;
  n.ID = id;
  n.Type = type;
  n.Params = json::Parse(params);
  return n;
}

// The registry lives only for this call, so the returned block has to work without it. A failed
// creation is recorded and gives nullptr, which callers dereference at once; params that are meant
// to be rejected therefore go to CreateInstance directly.
std::shared_ptr<BlockExecutor> MakeBlock(const std::string& type, const char* params) {
  BlockRegistry registry;
  RegisterControlBlocks(registry);
  Result<std::shared_ptr<BlockExecutor>> block = registry.CreateInstance(MakeNode(type, params));
  EXPECT_TRUE(block.ok()) << (block.ok() ? "" : block.error().Message());
  return block.ok() ? *block : nullptr;
}

// Makes a variable that carries a tolerance, the other form a RunValue takes in these tests beside
// a plain JSON value. Modes in use are "symmetric", "+", "-" and the empty text.
RunValue Tolerant(double value, double tolerance, std::string mode) {
  return RuntimeVariable{json::Value(value), tolerance, std::move(mode)};
}

TEST(ControlBlocks, EveryNameIsRegisteredAndNoneReadsAbsentParams) {
  BlockRegistry registry;
  RegisterControlBlocks(registry);
  for (const char* type :
       {"START", "END", "CONDITION", "IF", "GOTO", "FLOW_CONTROL", "LOG", "WAIT", "MATH_VARIABLE", "DYNAMIC_VALUE"}) {
    // Params are left as a new Node has them, so a factory must fall back to its defaults instead
    // of failing on their absence.
    Node n;
    n.ID = "n1";
    n.Type = type;
    Result<std::shared_ptr<BlockExecutor>> block = registry.CreateInstance(n);
    ASSERT_TRUE(block.ok()) << type << ": " << block.error().Message();
    EXPECT_NE(*block, nullptr) << type;
  }
  Node lower;
  // Type names are matched exactly, unlike the keys inside params, whose case is ignored.
  lower.Type = "Start";
  Result<std::shared_ptr<BlockExecutor>> unknown = registry.CreateInstance(lower);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown block type: Start");
}

struct BadParamsCase {
  const char* type;
  const char* params;
  const char* error;
  // True when the factory adds its own prefix and keeps the decoding error as the cause; false
  // when the decoding error comes back as it is.
  bool wrapped;
};

TEST(ControlBlocks, ParamsOfTheWrongKindFailTheFactoryWithItsWording) {
  // The wording names the params type, not always the node type: CONDITION reports as an IF block,
  // and GOTO decodes into FlowControlBlockParams. Those two flow types are also the ones whose
  // errors have no prefix and no cause. A rejected number is quoted with its value, other kinds by
  // kind alone, and a fault inside a rule gives the path rules.value without the rule's index.
  const BadParamsCase cases[] = {
      {"IF", R"({"operator": 5})",
       "invalid params for IF block: json: cannot unmarshal number 5 into field IfBlockParams.operator of type string",
       true},
      {"CONDITION", R"([1, 2])",
       "invalid params for IF block: json: cannot unmarshal array into value of type IfBlockParams", true},
      {"LOG", R"({"level": true})",
       "invalid params for LOG block: json: cannot unmarshal bool into field LogBlockParams.level of type string",
       true},
      {"LOG", R"({"systemAction": ["STOP"]})",
       "invalid params for LOG block: json: cannot unmarshal array into field LogBlockParams.systemAction of type "
       "string",
       true},
      {"WAIT", R"({"durationUnit": 60})",
       "invalid params for WAIT block: json: cannot unmarshal number 60 into field WaitBlockParams.durationUnit of "
       "type "
       "string",
       true},
      {"WAIT", R"("90")",
       "invalid params for WAIT block: json: cannot unmarshal string into value of type WaitBlockParams", true},
      {"GOTO", R"({"targetLabel": 3})",
       "json: cannot unmarshal number 3 into field FlowControlBlockParams.targetLabel of type string", false},
      {"FLOW_CONTROL", R"({"controlType": {"a": 1}})",
       "json: cannot unmarshal object into field FlowControlBlockParams.controlType of type string", false},
      {"MATH_VARIABLE", R"({"operandValue": "5"})",
       "invalid params for MATH_VARIABLE: json: cannot unmarshal string into field MathVariableParams.operandValue of "
       "type float64",
       true},
      {"MATH_VARIABLE", R"({"absoluteValue": "yes"})",
       "invalid params for MATH_VARIABLE: json: cannot unmarshal string into field MathVariableParams.absoluteValue of "
       "type bool",
       true},
      {"DYNAMIC_VALUE", R"({"rules": {"operator": "<"}})",
       "invalid params for DYNAMIC_VALUE: json: cannot unmarshal object into field DynamicValueParams.rules of type "
       "[]DynamicValueRule",
       true},
      {"DYNAMIC_VALUE", R"({"rules": [{"operator": "<", "value": "20"}]})",
       "invalid params for DYNAMIC_VALUE: json: cannot unmarshal string into field DynamicValueParams.rules.value of "
       "type float64",
       true},
      {"DYNAMIC_VALUE", R"({"rules": [7]})",
       "invalid params for DYNAMIC_VALUE: json: cannot unmarshal number 7 into field DynamicValueParams.rules of type "
       "DynamicValueRule",
       true},
  };
  BlockRegistry registry;
  RegisterControlBlocks(registry);
  for (const BadParamsCase& c : cases) {
    Result<std::shared_ptr<BlockExecutor>> block = registry.CreateInstance(MakeNode(c.type, c.params));
    ASSERT_FALSE(block.ok()) << c.type << " " << c.params;
    EXPECT_EQ(block.error().Message(), c.error) << c.type << " " << c.params;
    // Text alone would not show a lost cause, so the link to the inner error is checked as well.
    EXPECT_EQ(block.error().Cause() != nullptr, c.wrapped) << c.type << " " << c.params;
  }
}

TEST(ControlBlocks, KeysMatchIgnoringCaseAndNullLeavesTheDefault) {
  FakeEngine run;
  // A missing operator makes an IF false, so the "true" below also proves that "OPERATOR" was
  // recognised in capitals.
  auto block = MakeBlock("IF", R"({"Variable": 7, "OPERATOR": ">", "value": null})");
  Result<BlockOutcome> out = block->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "true");  // 7 > null, which counts as 0
}

TEST(ControlBlocks, ACompileFailsAtABlockWhoseParamsDoNotDecode) {
  BlockRegistry registry;
  RegisterControlBlocks(registry);
  FlowDefinition def;
  // The first node's null params are accepted, so the compile gets past n1 and the error can name
  // n2. No edges are needed, as the failure arises while the blocks are created.
  def.Nodes = {MakeNode("START", "null", "n1"), MakeNode("IF", R"({"operator": 1})", "n2")};
  Result<ExecutableFlow> flow = Compiler(registry).Compile(&def);
  ASSERT_FALSE(flow.ok());
  EXPECT_EQ(flow.error().Message(),
            "create block n2 failed: invalid params for IF block: json: cannot unmarshal number 1 into field "
            "IfBlockParams.operator of type string");
}

TEST(ControlBlocks, StartAndEndDoNothing) {
  for (const char* type : {"START", "END"}) {
    FakeEngine run;
    // Unknown keys in params are ignored rather than rejected.
    Result<BlockOutcome> out = MakeBlock(type, R"({"anything": [1]})")->Execute({}, run);
    ASSERT_TRUE(out.ok()) << type;
    EXPECT_EQ(out->Handle, "") << type;
    EXPECT_TRUE(out->Result.is_null()) << type;
    EXPECT_TRUE(run.Events.empty()) << type;
    EXPECT_TRUE(run.Variables.empty()) << type;
  }
}

// One IF run: the params, the variables present before it, and the branch expected.
struct IfCase {
  const char* params;
  std::map<std::string, RunValue> variables;
  bool result;
};

TEST(IfBlock, ComparesItsOperandsAndTakesTheBranch) {
  // Equality needs "=="; with "=" or no operator the result is false even for 7 and 7, and no
  // error is raised. Text is read as a number, so "7" equals 7 and "abc" counts as 0. For 7 with
  // tolerance 0.2 the band is 6.8 to 7.2 in symmetric mode, 7 to 7.2 with "+" and 6.8 to 7 with
  // "-", edges included, so 6.8 misses only under "+". For "<" the value must lie below the band:
  // against 6.8 with 0.2 the limit is 6.6, which 6.5 passes and 6.7 does not.
  const IfCase cases[] = {
      {R"({"variable": 7, "operator": ">", "value": 5})", {}, true},
      {R"({"variable": "7", "operator": "==", "value": 7})", {}, true},
      {R"({"variable": 7, "operator": "=", "value": 7})", {}, false},
      {R"({"variable": 7, "value": 7})", {}, false},
      {R"({"variable": "abc", "operator": "==", "value": 0})", {}, true},
      {R"({"variable": "{{x}}", "operator": "<=", "value": 2})", {{"x", RunValue(json::Value(2))}}, true},
      // A fixed text that names a variable reads the variable.
      {R"({"variable": "x", "operator": "==", "value": 4})", {{"x", RunValue(json::Value(4.0))}}, true},
      // The tolerance band lies around the right number.
      {R"({"variable": "{{ph}}", "operator": "==", "value": 7})", {{"ph", Tolerant(6.8, 0.2, "symmetric")}}, true},
      {R"({"variable": "{{ph}}", "operator": "==", "value": 7})", {{"ph", Tolerant(6.8, 0.2, "+")}}, false},
      {R"({"variable": "{{ph}}", "operator": "==", "value": 7})", {{"ph", Tolerant(6.8, 0.2, "-")}}, true},
      {R"({"variable": 6.5, "operator": "<", "value": "{{ph}}"})", {{"ph", Tolerant(6.8, 0.2, "symmetric")}}, true},
      {R"({"variable": 6.7, "operator": "<", "value": "{{ph}}"})", {{"ph", Tolerant(6.8, 0.2, "symmetric")}}, false},
      // With both carrying one, the right operand's tolerance counts: band 6.9..7.1 misses 6.8.
      {R"({"variable": "{{a}}", "operator": "==", "value": "{{b}}"})",
       {{"a", Tolerant(6.8, 0.5, "symmetric")}, {"b", Tolerant(7, 0.1, "symmetric")}},
       false},
  };
  for (const IfCase& c : cases) {
    FakeEngine run;
    // The whole map is replaced, so a case sees just the variables it lists.
    run.Variables = c.variables;
    Result<BlockOutcome> out = MakeBlock("IF", c.params)->Execute({}, run);
    ASSERT_TRUE(out.ok()) << c.params;
    EXPECT_EQ(out->Handle, c.result ? "true" : "false") << c.params;
    EXPECT_EQ(out->Result, json::Map({{"result", c.result}})) << c.params;
    ASSERT_EQ(run.Events.size(), 1u) << c.params;
    EXPECT_EQ(run.Events[0].Type, "CONDITION");
    // The branch taken travels in the outcome's handle; the event reports the comparison and
    // leaves its own handle empty.
    EXPECT_EQ(run.Events[0].Handle, "");
    EXPECT_EQ(run.Events[0].Payload["result"], c.result) << c.params;
  }
}

TEST(IfBlock, TheConditionEventCarriesTheOperandsAsResolved) {
  FakeEngine run;
  // An empty mode is treated as symmetric. The event shows both views: "left" keeps the empty text
  // as stored, while "tolMode" gives the mode that was applied.
  run.Variables["ph"] = Tolerant(6.8, 0.2, "");
  Result<BlockOutcome> out =
      MakeBlock("CONDITION", R"({"variable": "{{ph}}", "operator": "==", "value": 7})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(run.Events.size(), 1u);
  const json::Value& data = run.Events[0].Payload;
  json::Value left = json::Value::object();
  left["Value"] = 6.8;
  left["Tolerance"] = 0.2;
  left["TolMode"] = "";
  EXPECT_EQ(data, json::Map({{"left", left},
                             {"right", 7},
                             {"operator", "=="},
                             {"result", true},
                             {"tolerance", 0.2},
                             {"tolMode", "symmetric"},
                             {"variableId", "ph"}}));
  // The serialised text is compared too, because it fixes the key order and spelling that a reader
  // of the event receives.
  EXPECT_EQ(json::Dump(data["left"]), R"({"Value":6.8,"Tolerance":0.2,"TolMode":""})");
}

TEST(IfBlock, TheVariableIdIsTheReferenceOrAFixedTextElseEmpty) {
  struct Case {
    const char* params;
    const char* variableId;
  } cases[] = {
      {R"({"variable": 5, "operator": ">", "value": 1})", ""},
      {R"({"variable": "level", "operator": ">", "value": 1})", "level"},
      {R"({"variable": "{{level}}", "operator": ">", "value": 1})", "level"},
  };
  // The same variable exists in each case, so the differing ids come from how the operand is
  // written: a number has none, while a bare name and a braced one both give "level". Neither
  // operand carries a tolerance, which the event reports as 0 with an empty mode.
  for (const Case& c : cases) {
    FakeEngine run;
    run.Variables["level"] = RunValue(json::Value(3.0));
    ASSERT_TRUE(MakeBlock("IF", c.params)->Execute({}, run).ok()) << c.params;
    ASSERT_EQ(run.Events.size(), 1u);
    EXPECT_EQ(run.Events[0].Payload["variableId"], c.variableId) << c.params;
    EXPECT_EQ(run.Events[0].Payload["tolMode"], "") << c.params;
    EXPECT_EQ(run.Events[0].Payload["tolerance"], 0) << c.params;
  }
}

TEST(IfBlock, AMissingVariableFailsBeforeAnyEvent) {
  // In the second case x does exist, but the reference is written with spaces inside the braces.
  // They are not trimmed, so the lookup fails. The failing operand is on the left in one case and
  // on the right in the other, and neither may leave a CONDITION event behind.
  for (const char* params : {R"({"variable": "{{y}}", "operator": ">", "value": 1})",
                             R"({"variable": 1, "operator": ">", "value": "{{ x }}"})"}) {
    FakeEngine run;
    run.Variables["x"] = RunValue(json::Value(1.0));
    Result<BlockOutcome> out = MakeBlock("IF", params)->Execute({}, run);
    ASSERT_FALSE(out.ok()) << params;
    EXPECT_TRUE(out.error().HasPrefix("variable ")) << params;
    EXPECT_TRUE(run.Events.empty()) << params;
  }
  FakeEngine run;
  Result<BlockOutcome> out = MakeBlock("IF", R"({"variable": "{{x}}", "operator": ">"})")->Execute({}, run);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "variable x not found");
}

TEST(IfBlock, ValidateWantsAnOperator) {
  // Validate looks only for the presence of an operator; an unknown one such as "~" passes.
  // Execute does not repeat this check: without an operator it just takes the false branch.
  Status missing = MakeBlock("IF", R"({"variable": 1, "value": 2})")->Validate();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "operator is missing");
  EXPECT_TRUE(MakeBlock("IF", R"({"operator": "~"})")->Validate().ok());
}

TEST(FlowControlBlock, OnlyALoopBreakWithALoopIdSetsTheFlag) {
  struct Case {
    const char* params;
    const char* flag;  // nullptr: no variable set
  } cases[] = {
      {R"({"controlType": "LOOP_BREAK", "targetLoopId": "loop1"})", "_loop_break_loop1"},
      {R"({"controlType": "LOOP_BREAK", "targetLoopId": "loop1", "targetLabel": "n9"})", "_loop_break_loop1"},
      {R"({"controlType": "LOOP_BREAK", "targetLabel": "n9"})", nullptr},
      {R"({"controlType": "loop_break", "targetLoopId": "loop1"})", nullptr},
      {R"({"controlType": "JUMP", "targetLoopId": "loop1"})", nullptr},
      {R"(null)", nullptr},
  };
  // The flag's name is "_loop_break_" followed by the loop id, and the control type must be
  // spelled exactly. A targetLabel changes nothing that is visible here, since the outcome stays
  // empty with or without it; the jump itself shows only when an engine walks the flow.
  for (const Case& c : cases) {
    FakeEngine run;
    Result<BlockOutcome> out = MakeBlock("FLOW_CONTROL", c.params)->Execute({}, run);
    ASSERT_TRUE(out.ok()) << c.params;
    EXPECT_EQ(out->Handle, "") << c.params;
    EXPECT_TRUE(out->Result.is_null()) << c.params;
    EXPECT_TRUE(run.Events.empty()) << c.params;
    if (c.flag == nullptr) {
      EXPECT_TRUE(run.Variables.empty()) << c.params;
    } else {
      // A size of one rules out side writes; the lookup by name then throws if the single variable
      // is called something else.
      ASSERT_EQ(run.Variables.size(), 1u) << c.params;
      EXPECT_EQ(std::get<json::Value>(run.Variables.at(c.flag)), true) << c.params;
    }
  }
}

TEST(LogBlock, LogsTheMessageAsItResolved) {
  struct Case {
    const char* params;
    json::Value message;
  };
  // A toleranced variable is logged as an object with these three keys, not reduced to its number.
  json::Value tolerant = json::Value::object();
  tolerant["Value"] = 6.8;
  tolerant["Tolerance"] = 0.2;
  tolerant["TolMode"] = "+";
  // A message that is one whole reference, or a bare text naming a variable, is replaced by the
  // value with its type kept. A reference inside longer text is not expanded, so "level {{n}}" is
  // logged literally. A missing variable does not fail the block, unlike in an IF: the error text
  // takes the message's place. An absent message is logged as null.
  const Case cases[] = {
      {R"({"message": "tank full", "level": "info"})", "tank full"},
      {R"({"message": "{{n}}", "level": "info"})", 42},
      {R"({"message": "n", "level": "info"})", 42},
      {R"({"message": "level {{n}}", "level": "info"})", "level {{n}}"},
      {R"({"message": "{{ph}}", "level": "info"})", tolerant},
      {R"({"message": "{{gone}}", "level": "info"})", "<error resolving message: variable gone not found>"},
      {R"({"level": "info"})", nullptr},
  };
  for (const Case& c : cases) {
    FakeEngine run;
    run.Variables["n"] = RunValue(json::Value(42));
    run.Variables["ph"] = Tolerant(6.8, 0.2, "+");
    Result<BlockOutcome> out = MakeBlock("LOG", c.params)->Execute({}, run);
    ASSERT_TRUE(out.ok()) << c.params;
    EXPECT_EQ(out->Handle, "") << c.params;
    EXPECT_TRUE(out->Result.is_null()) << c.params;
    ASSERT_EQ(run.Events.size(), 1u) << c.params;
    EXPECT_EQ(run.Events[0].Type, "LOG");
    EXPECT_EQ(run.Events[0].Handle, "");
    EXPECT_EQ(run.Events[0].Payload, json::Map({{"message", c.message}, {"level", "info"}})) << c.params;
  }
  // A number stays a number in the event.
  FakeEngine run;
  run.Variables["n"] = RunValue(json::Value(42));
  ASSERT_TRUE(MakeBlock("LOG", R"({"message": "{{n}}"})")->Execute({}, run).ok());
  EXPECT_TRUE(run.Events[0].Payload["message"].is_number());
  // The level has no default of its own; left out, it is logged as empty text.
  EXPECT_EQ(run.Events[0].Payload["level"], "");
}

TEST(LogBlock, SystemActionsActOnlyWhenSpelledExactly) {
  struct Case {
    const char* action;
    bool fails;
    const char* handle;
  } cases[] = {
      {"STOP", true, ""}, {"PAUSE", false, "pause"}, {"Pause", false, ""}, {"stop", false, ""}, {"", false, ""},
  };
  // STOP fails the block, and PAUSE succeeds with the handle "pause". Other spellings are not
  // rejected, they act like no action at all, so a typo in a flow logs its message and simply goes
  // on.
  for (const Case& c : cases) {
    FakeEngine run;
    json::Value params = json::Map({{"message", "m"}, {"systemAction", c.action}});
    Node n;
    n.Type = "LOG";
    n.Params = params;
    // The factory is called directly because the params are assembled as a JSON value, while
    // MakeBlock takes text. This also shows that the block can be made without a registry.
    Result<std::shared_ptr<BlockExecutor>> block = NewLogBlock(n);
    ASSERT_TRUE(block.ok());
    Result<BlockOutcome> out = (*block)->Execute({}, run);
    ASSERT_EQ(run.Events.size(), 1u) << c.action;  // the message is logged first in every case
    if (c.fails) {
      ASSERT_FALSE(out.ok()) << c.action;
      EXPECT_EQ(out.error().Message(), "system requested STOP program from log block");
    } else {
      ASSERT_TRUE(out.ok()) << c.action;
      EXPECT_EQ(out->Handle, c.handle) << c.action;
    }
  }
}

TEST(LogBlock, AStopThroughTheRunnerReportsTheAttemptAndFails) {
  FakeEngine run;
  // The runner is given the raw params beside the finished block, so both arguments must describe
  // the same node.
  BlockRunner runner = NewBlockRunner(MakeBlock("LOG", R"({"message": "x", "systemAction": "STOP"})"),
                                      json::Parse(R"({"message": "x", "systemAction": "STOP"})"));
  Result<BlockOutcome> out = runner.Run({}, run);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "system requested STOP program from log block");
  // The two events are the block's LOG and the runner's NODE_ERROR. A second attempt would have
  // logged the message again, so the count proves a single try. The NODE_START and NODE_SUCCESS
  // seen in a full run are absent, as the runner alone does not record them.
  ASSERT_EQ(run.Events.size(), 2u);
  EXPECT_EQ(run.Events[1].Type, "NODE_ERROR");
  EXPECT_EQ(
      run.Events[1].Payload,
      json::Map({{"attempt", 1}, {"error", "system requested STOP program from log block"}, {"msg", "Retrying..."}}));
}

}  // namespace
}  // namespace vm::automation
