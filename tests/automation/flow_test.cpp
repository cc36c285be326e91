#include "automation/flow.h"

#include <gtest/gtest.h>

#include "automation/block.h"

namespace vm::automation {
namespace {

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
  EXPECT_TRUE(f->Nodes[1].Params.is_null());
  EXPECT_TRUE(f->Nodes[1].Data.is_null());
  ASSERT_EQ(f->Edges.size(), 2u);
  EXPECT_EQ(f->Edges[0].SourceHandle, "true");
  EXPECT_EQ(f->Edges[0].TargetHandle, "in");
  EXPECT_EQ(f->Edges[1].SourceHandle, "");
  ASSERT_EQ(f->Variables.size(), 2u);
  EXPECT_EQ(f->Variables[0].Value, json::Value(4.5));
  EXPECT_EQ(f->Variables[0].Unit, "cm");
  EXPECT_EQ(f->Variables[1].Value, json::Parse(R"({"a": [1, "x"]})"));
  EXPECT_EQ(f->Variables[1].Scope, "local");
}

TEST(FlowDefinition, NullAndAbsentMembersAreEmpty) {
  Result<FlowDefinition> f = DecodeFlowDefinition(json::Parse(R"({"id": "f", "nodes": null, "edges": [null]})"));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_TRUE(f->Nodes.empty());
  ASSERT_EQ(f->Edges.size(), 1u);
  EXPECT_EQ(f->Edges[0].Source, "");
  EXPECT_TRUE(f->Variables.empty());
}

TEST(FlowDefinition, KeysMatchIgnoringCaseAsTheRecordDecoderDoes) {
  Result<Edge> e = DecodeEdge(json::Parse(R"({"Source": "a", "TARGET": "b", "sourcehandle": "false"})"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Source, "a");
  EXPECT_EQ(e->Target, "b");
  EXPECT_EQ(e->SourceHandle, "false");
}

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
  EXPECT_EQ(json::Dump(full["variables"][0]), R"({"id":"v","name":"","type":"","value":2.5,"scope":""})");
  f.Variables[0].Unit = "ml";
  EXPECT_EQ(ToJson(f)["variables"][0]["unit"], "ml");

  Result<FlowDefinition> back = DecodeFlowDefinition(json::Parse(json::Dump(ToJson(f))));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ToJson(*back), ToJson(f));
}

struct CommonCase {
  const char* name;
  const char* params;
  CommonBlockParams want;
};

CommonBlockParams Common(bool disabled, std::int64_t count, std::int64_t delay, std::string onFailure,
                         std::string errorLabel = "", std::string errorTarget = "") {
  return CommonBlockParams{disabled, count, delay, std::move(onFailure), std::move(errorLabel), std::move(errorTarget)};
}

TEST(CommonBlockParams, DefaultsForAbsentAndWrongKindMembers) {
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
    BlockRunner r = NewBlockRunner(nullptr, json::Parse(c.params));
    EXPECT_EQ(r.Params.OnFailure, c.onFailure) << c.params;
    EXPECT_EQ(r.Params.ErrorLabel, c.errorLabel) << c.params;
  }
}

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
