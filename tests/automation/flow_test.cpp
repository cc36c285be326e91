/*
 * Feeds JSON text to the flow readers and compares what comes back, field by field or as dumped
 * text where key order matters. The graph readers return a Result: a member of the wrong kind
 * fails the whole decoding, and the exact message is checked. The readers of block parameters
 * return a plain value and put a default in place of a bad member, so they cannot fail. The writer
 * tests build records by hand, and one sends the written text back through the reader. The runner
 * test shows the defaults that are added on top of what the parameter reader leaves.
 */
#include "automation/flow.h"

#include <gtest/gtest.h>

#include "automation/block.h"

namespace vm::automation {
namespace {

// Covers a graph with every list filled and one key the reader does not know, which is skipped
// without an error. Variable values keep whatever JSON kind they had, here a number and a nested
// object.
TEST(FlowDefinition, DecodesTheStoredGraph) {
  Result<FlowDefinition> f = DecodeFlowDefinition(json::Parse(R"({
    "id": "f1", "name": "Morning", "description": "d", "unknown": 1,
    "nodes": [
      {"id": "n1", "type": "START", "position": {"x": 1.5, "y": -2},
       "params": {"label": "Go", "retryCount": 2}, "data": {"notificationMode": "MUTE"}},
      {"id": "n2", "type": "END"}
    ],
    "edges": [
      {"id": "e1", "source": "n1", "target": "n2", "sourceHandle": "true", "targetHandle": "in"},
      {"id": "e2", "source": "n2", "target": "n1", "sourceHandle": null}
    ],
    "variables": [
      {"id": "v1", "name": "Level", "type": "number", "value": 4.5, "scope": "global", "unit": "cm"},
      {"id": "v2", "name": "Mode", "type": "object", "value": {"a": [1, "x"]}, "scope": "local"}
    ]
  })"));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->ID, "f1");
  EXPECT_EQ(f->Name, "Morning");
  EXPECT_EQ(f->Description, "d");
  ASSERT_EQ(f->Nodes.size(), 2u);
  EXPECT_EQ(f->Nodes[0].Type, "START");
  EXPECT_EQ(f->Nodes[0].Pos.X, 1.5);
  EXPECT_EQ(f->Nodes[0].Pos.Y, -2);
  EXPECT_EQ(f->Nodes[0].Params, json::Parse(R"({"label": "Go", "retryCount": 2})"));
  EXPECT_EQ(f->Nodes[0].Data, json::Parse(R"({"notificationMode": "MUTE"})"));
  // Node n2 has neither key, and the absent members stay null instead of turning into empty maps.
  // The writer depends on that difference, since it writes them as null.
  EXPECT_TRUE(f->Nodes[1].Params.is_null());
  EXPECT_TRUE(f->Nodes[1].Data.is_null());
  ASSERT_EQ(f->Edges.size(), 2u);
  EXPECT_EQ(f->Edges[0].SourceHandle, "true");
  EXPECT_EQ(f->Edges[0].TargetHandle, "in");
  // An explicit null handle reads as empty text, the same as a missing one, so later code has one
  // form of "no handle" to test for.
  EXPECT_EQ(f->Edges[1].SourceHandle, "");
  ASSERT_EQ(f->Variables.size(), 2u);
  EXPECT_EQ(f->Variables[0].Value, json::Value(4.5));
  EXPECT_EQ(f->Variables[0].Unit, "cm");
  EXPECT_EQ(f->Variables[1].Value, json::Parse(R"({"a": [1, "x"]})"));
  EXPECT_EQ(f->Variables[1].Scope, "local");
}

// Null in place of a list means no elements, but null inside a list still counts as one: `[null]`
// gives a single edge with empty fields. Dropping such elements would shift the indexes of those
// after them.
TEST(FlowDefinition, NullAndAbsentMembersAreEmpty) {
  Result<FlowDefinition> f = DecodeFlowDefinition(json::Parse(R"({"id": "f", "nodes": null, "edges": [null]})"));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_TRUE(f->Nodes.empty());
  ASSERT_EQ(f->Edges.size(), 1u);
  EXPECT_EQ(f->Edges[0].Source, "");
  EXPECT_TRUE(f->Variables.empty());
}

// The spelling in the stored key does not matter, so "TARGET" and "sourcehandle" fill the same
// fields as "target" and "sourceHandle". The values keep their case.
TEST(FlowDefinition, KeysMatchIgnoringCaseAsTheRecordDecoderDoes) {
  Result<Edge> e = DecodeEdge(json::Parse(R"({"Source": "a", "TARGET": "b", "sourcehandle": "false"})"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Source, "a");
  EXPECT_EQ(e->Target, "b");
  EXPECT_EQ(e->SourceHandle, "false");
}

// Two message forms are expected. A scalar of the wrong kind names its record and field, and a
// number bound for a text field is quoted as well ("number 5"). A list or record of the wrong kind
// names only the type it should have become.
TEST(FlowDefinition, MembersOfTheWrongKindFailTheDecoding) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"nodes": [{"id": 5}]})", "json: cannot unmarshal number 5 into field Node.id of type string"},
      {R"({"nodes": {}})", "json: cannot unmarshal object into value of type []Node"},
      {R"({"nodes": [[]]})", "json: cannot unmarshal array into value of type Node"},
      {R"({"nodes": [{"position": {"x": "1"}}]})",
       "json: cannot unmarshal string into field Position.x of type float64"},
      {R"({"edges": [{"sourceHandle": true}]})",
       "json: cannot unmarshal bool into field Edge.sourceHandle of type string"},
      {R"({"variables": [{"unit": 1}]})", "json: cannot unmarshal number 1 into field Variable.unit of type string"},
      {R"({"name": []})", "json: cannot unmarshal array into field FlowDefinition.name of type string"},
      {R"("flow")", "json: cannot unmarshal string into value of type FlowDefinition"},
  };
  for (const auto& [text, want] : cases) {
    Result<FlowDefinition> f = DecodeFlowDefinition(json::Parse(text));
    ASSERT_FALSE(f.ok()) << text;
    EXPECT_EQ(f.error().Message(), want) << text;
  }
}

// Starts with the smallest useful graph and then fills the optional fields, so the same records
// are seen with and without their optional keys.
TEST(FlowDefinition, EncodesInFieldOrderLeavingOutEmptyOptionalKeys) {
  FlowDefinition f;
  f.ID = "f1";
  f.Name = "N";
  Node n;
  n.ID = "a";
  n.Type = "LOG";
  f.Nodes.push_back(n);
  Edge e;
  e.ID = "e";
  e.Source = "a";
  e.Target = "a";
  f.Edges.push_back(e);
  // Description, variables and both edge handles are empty and leave no key. Position, params and
  // data are written even when they hold nothing, so a reader of the text can count on finding
  // them.
  EXPECT_EQ(json::Dump(ToJson(f)),
            R"({"id":"f1","name":"N","nodes":[{"id":"a","type":"LOG","position":{"x":0,"y":0},"params":null,)"
            R"("data":null}],"edges":[{"id":"e","source":"a","target":"a"}]})");

  f.Description = "about";
  f.Edges[0].SourceHandle = "error";
  f.Edges[0].TargetHandle = "in";
  Variable v;
  v.ID = "v";
  v.Value = 2.5;
  f.Variables.push_back(v);
  const json::Value full = ToJson(f);
  EXPECT_EQ(full["description"], "about");
  EXPECT_EQ(json::Dump(full["edges"][0]),
            R"({"id":"e","source":"a","target":"a","sourceHandle":"error","targetHandle":"in"})");
  // The unit is still empty here and must not appear, while the equally empty name, type and scope
  // must. The next step sets the unit and expects its key.
  EXPECT_EQ(json::Dump(full["variables"][0]), R"({"id":"v","name":"","type":"","value":2.5,"scope":""})");
  f.Variables[0].Unit = "ml";
  EXPECT_EQ(ToJson(f)["variables"][0]["unit"], "ml");

  // The round trip goes through text and compares written forms. It catches a field that is
  // written but not read back; a field the writer leaves out would be missing on both sides, so
  // the literal texts in these tests have to catch that.
  Result<FlowDefinition> back = DecodeFlowDefinition(json::Parse(json::Dump(ToJson(f))));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ToJson(*back), ToJson(f));
}

// The written form of every record of the graph, whole and in field order, for full and empty
// records: the stored columns and the flows REST answer carry exactly this text.
TEST(FlowDefinition, WritesEveryRecordWholeInFieldOrder) {
  Node full;
  full.ID = "n1";
  full.Type = "ACTUATOR_SET";
  full.Pos = {12.25, -3};
  // The keys are given as b, a and expected back as a, b: a parsed map is written in key order,
  // while the records around it keep their field order.
  full.Params = json::Parse(R"({"b": 1, "a": [true, null]})");
  full.Data = json::Value("x");
  // These records are filled by position. All five members of an edge take text, so reordering the
  // fields of the struct would still compile and put the values in the wrong places.
  Edge edge{"e1", "n1", "n2", "true", "in"};
  Variable var{"v1", "Level", "number", json::Parse(R"({"k": 1})"), "global", "cm"};
  // Each list holds a filled record followed by a default one, to show that an empty record is
  // written out in its place and not skipped.
  FlowDefinition flow{"f1", "Morning", "about", {full, Node{}}, {edge, Edge{}}, {var, Variable{}}};

  // Whole coordinates are written without a fraction (-3, not -3.0) and large ones with an
  // exponent (1e+21). The edge with only a target handle shows that each optional key is decided
  // by itself: an empty source handle does not suppress the target one.
  const std::vector<std::pair<json::Value, const char*>> cases = {
      {ToJson(Position{}), R"({"x":0,"y":0})"},
      {ToJson(Position{1e21, -0.5}), R"({"x":1e+21,"y":-0.5})"},
      {ToJson(Node{}), R"({"id":"","type":"","position":{"x":0,"y":0},"params":null,"data":null})"},
      {ToJson(full),
       R"({"id":"n1","type":"ACTUATOR_SET","position":{"x":12.25,"y":-3},"params":{"a":[true,null],"b":1},)"
       R"("data":"x"})"},
      {ToJson(Edge{}), R"({"id":"","source":"","target":""})"},
      {ToJson(edge), R"({"id":"e1","source":"n1","target":"n2","sourceHandle":"true","targetHandle":"in"})"},
      {ToJson(Edge{"e", "a", "b", "", "in"}), R"({"id":"e","source":"a","target":"b","targetHandle":"in"})"},
      {ToJson(Variable{}), R"({"id":"","name":"","type":"","value":null,"scope":""})"},
      {ToJson(var), R"({"id":"v1","name":"Level","type":"number","value":{"k":1},"scope":"global","unit":"cm"})"},
      {ToJson(FlowDefinition{}), R"({"id":"","name":"","nodes":[],"edges":[]})"},
      {ToJson(flow),
       R"({"id":"f1","name":"Morning","description":"about","nodes":[{"id":"n1","type":"ACTUATOR_SET",)"
       R"("position":{"x":12.25,"y":-3},"params":{"a":[true,null],"b":1},"data":"x"},{"id":"","type":"",)"
       R"("position":{"x":0,"y":0},"params":null,"data":null}],"edges":[{"id":"e1","source":"n1","target":"n2",)"
       R"("sourceHandle":"true","targetHandle":"in"},{"id":"","source":"","target":""}],"variables":[{"id":"v1",)"
       R"("name":"Level","type":"number","value":{"k":1},"scope":"global","unit":"cm"},{"id":"","name":"",)"
       R"("type":"","value":null,"scope":""}]})"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(json::Dump(value), want);
}

// What the readers answer for the members of a record that are null, absent or of the wrong kind,
// beside the cases above.
TEST(FlowDefinition, ReadsNestedMembersAsTheirOwnValues) {
  // Several inputs hold two faults, and only the first in field order is reported. With nodes 3
  // and edges 4 the message is about nodes, although "edges" sorts first; with type 1 and position
  // 2 it is about type. Reading the members in another order would change these messages.
  const std::vector<std::pair<const char*, const char*>> failures = {
      {R"({"nodes": [{"position": 5}]})", "json: cannot unmarshal number into value of type Position"},
      {R"({"nodes": [{"position": []}]})", "json: cannot unmarshal array into value of type Position"},
      {R"({"nodes": ["n"]})", "json: cannot unmarshal string into value of type Node"},
      {R"({"edges": 1})", "json: cannot unmarshal number into value of type []Edge"},
      {R"({"edges": [true]})", "json: cannot unmarshal bool into value of type Edge"},
      {R"({"variables": "v"})", "json: cannot unmarshal string into value of type []Variable"},
      {R"({"variables": [3]})", "json: cannot unmarshal number into value of type Variable"},
      {R"({"id": 1, "name": 2})", "json: cannot unmarshal number 1 into field FlowDefinition.id of type string"},
      {R"({"description": {}, "nodes": 3})",
       "json: cannot unmarshal object into field FlowDefinition.description of type string"},
      {R"({"nodes": 3, "edges": 4})", "json: cannot unmarshal number into value of type []Node"},
      {R"({"nodes": [{"type": 1, "position": 2}]})",
       "json: cannot unmarshal number 1 into field Node.type of type string"},
      {R"({"nodes": [{"position": {"y": true}}]})",
       "json: cannot unmarshal bool into field Position.y of type float64"},
      {R"([])", "json: cannot unmarshal array into value of type FlowDefinition"},
  };
  for (const auto& [text, want] : failures) {
    Result<FlowDefinition> f = DecodeFlowDefinition(json::Parse(text));
    ASSERT_FALSE(f.ok()) << text;
    EXPECT_EQ(f.error().Message(), want) << text;
  }

  // Null is tried at each depth: as a whole node, as a node's members and as a single coordinate.
  // None of them is an error, unlike the wrong kinds above.
  Result<FlowDefinition> f = DecodeFlowDefinition(json::Parse(
      R"({"id": null, "nodes": [null, {"position": null, "params": null, "data": [1]}, {"position": {"x": null}}],)"
      R"( "variables": [{"value": null, "scope": null}, {"VALUE": "s"}]})"));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_EQ(f->Nodes.size(), 3u);
  EXPECT_EQ(json::Dump(ToJson(f->Nodes[0])), json::Dump(ToJson(Node{})));
  // Data takes any JSON kind, so the list is kept as it is, while the null position beside it
  // becomes 0, 0.
  EXPECT_EQ(json::Dump(ToJson(f->Nodes[1])),
            R"({"id":"","type":"","position":{"x":0,"y":0},"params":null,"data":[1]})");
  // A null x and an absent y both give 0, which makes this node equal to a default one once
  // written.
  EXPECT_EQ(json::Dump(ToJson(f->Nodes[2])), json::Dump(ToJson(Node{})));
  ASSERT_EQ(f->Variables.size(), 2u);
  EXPECT_TRUE(f->Variables[0].Value.is_null());
  EXPECT_EQ(f->Variables[1].Value, json::Value("s"));

  // A null document decodes to an empty flow, whereas a text or a list in its place fails. The
  // list readers treat null the same way when called directly.
  EXPECT_TRUE(DecodeFlowDefinition(json::Value()).ok());
  Result<std::vector<Node>> none = DecodeNodes(json::Value());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An integer is accepted where a floating-point number is stored, so 2 and 3.5 are both valid
  // coordinates.
  Result<Position> p = DecodePosition(json::Parse(R"({"X": 2, "y": 3.5})"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->X, 2);
  EXPECT_EQ(p->Y, 3.5);
  // An empty object is not taken for an empty list, though null is. The message is the one a whole
  // flow would give for the same member.
  EXPECT_EQ(DecodeVariables(json::Parse("{}")).error().Message(),
            "json: cannot unmarshal object into value of type []Variable");
}

// One row of the table below; the name goes into the failure output, because several rows expect
// equal results.
struct CommonCase {
  const char* name;
  const char* params;
  CommonBlockParams want;
};

// The failure policy has no default argument, so every row states the one it expects. Count and
// delay have the same type, so swapping them would compile unnoticed.
CommonBlockParams Common(bool disabled, std::int64_t count, std::int64_t delay, std::string onFailure,
                         std::string errorLabel = "", std::string errorTarget = "") {
  return CommonBlockParams{disabled, count, delay, std::move(onFailure), std::move(errorLabel), std::move(errorTarget)};
}

// Each member falls back by itself: with retryCount "3" and retryDelay 100 the count becomes 0 and
// the delay is still read as 100. Params that are not a map give all the defaults.
TEST(CommonBlockParams, DefaultsForAbsentAndWrongKindMembers) {
  // Nothing is converted or clamped. 1.5 gives 0 rather than 1, and 1e30, too large for a 64-bit
  // integer, gives 0 too. -1 is a valid integer and passes through, so users of the count must
  // cope with negatives. Unknown, lower-case and empty policies are also returned as written.
  const std::vector<CommonCase> cases = {
      {"empty object", "{}", Common(false, 0, 0, "STOP")},
      {"null params", "null", Common(false, 0, 0, "STOP")},
      {"list params", "[1]", Common(false, 0, 0, "STOP")},
      {"text params", R"("x")", Common(false, 0, 0, "STOP")},
      {"every key",
       R"({"disabled": true, "retryCount": 3, "retryDelay": 250, "onFailure": "JUMP",
           "errorLabel": "e1", "errorTargetLabel": "e2"})",
       Common(true, 3, 250, "JUMP", "e1", "e2")},
      {"negative integers kept", R"({"retryCount": -1, "retryDelay": -5})", Common(false, -1, -5, "STOP")},
      {"text for a boolean", R"({"disabled": "true"})", Common(false, 0, 0, "STOP")},
      {"text for an integer", R"({"retryCount": "3", "retryDelay": 100})", Common(false, 0, 100, "STOP")},
      {"fraction for an integer", R"({"retryCount": 1.5})", Common(false, 0, 0, "STOP")},
      {"integer out of range", R"({"retryDelay": 1e30})", Common(false, 0, 0, "STOP")},
      {"number for a text", R"({"onFailure": 5, "errorLabel": 7})", Common(false, 0, 0, "STOP")},
      {"null members", R"({"onFailure": null, "retryCount": null})", Common(false, 0, 0, "STOP")},
      {"policy case kept", R"({"onFailure": "jump"})", Common(false, 0, 0, "jump")},
      {"empty policy kept by the reader", R"({"onFailure": ""})", Common(false, 0, 0, "")},
  };
  for (const auto& c : cases) {
    CommonBlockParams got = DecodeCommonBlockParams(json::Parse(c.params));
    EXPECT_EQ(got.Disabled, c.want.Disabled) << c.name;
    EXPECT_EQ(got.RetryCount, c.want.RetryCount) << c.name;
    EXPECT_EQ(got.RetryDelay, c.want.RetryDelay) << c.name;
    EXPECT_EQ(got.OnFailure, c.want.OnFailure) << c.name;
    EXPECT_EQ(got.ErrorLabel, c.want.ErrorLabel) << c.name;
    EXPECT_EQ(got.ErrorTargetLabel, c.want.ErrorTargetLabel) << c.name;
  }
}

// The reader keeps an empty policy, and the runner turns it into STOP. The runner also uses
// errorTargetLabel as the error label, but only if errorLabel is empty: "l" with "t" stays "l".
TEST(CommonBlockParams, TheRunnerFillsThePolicyAndTheErrorTarget) {
  struct Case {
    const char* params;
    std::string onFailure;
    std::string errorLabel;
  };
  const std::vector<Case> cases = {
      {R"({"onFailure": ""})", "STOP", ""},
      {R"({"onFailure": "JUMP", "errorTargetLabel": "t"})", "JUMP", "t"},
      {R"({"errorLabel": "l", "errorTargetLabel": "t"})", "STOP", "l"},
      {"[]", "STOP", ""},
  };
  for (const auto& c : cases) {
    // The first argument can be null because only the decoded parameters of the runner are looked
    // at; no block is run.
    BlockRunner r = NewBlockRunner(nullptr, json::Parse(c.params));
    EXPECT_EQ(r.Params.OnFailure, c.onFailure) << c.params;
    EXPECT_EQ(r.Params.ErrorLabel, c.errorLabel) << c.params;
  }
}

// The loop id is used when the label is empty or not a text, so a label of 3 gives "b". With
// neither present the target is empty text, not an error.
TEST(TargetParams, LabelWinsOverLoopId) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"targetLabel": "a", "targetLoopId": "b"})", "a"},
      {R"({"targetLabel": "", "targetLoopId": "b"})", "b"},
      {R"({"targetLabel": 3, "targetLoopId": "b"})", "b"},
      {R"({})", ""},
      {"null", ""},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(DecodeTargetParams(json::Parse(params)).Target(), want) << params;
}

}  // namespace
}  // namespace vm::automation
