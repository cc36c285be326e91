#pragma once
// The stored form of an automation flow: a graph of blocks as the web UI draws it, kept as three
// JSON arrays (nodes, edges, variables) in a flow record, and the parameter records that every
// block shares.
//
//   Result<FlowDefinition> def = DecodeFlowDefinition(json::Parse(text));
//   CommonBlockParams common = DecodeCommonBlockParams(def->Nodes[0].Params);
//
// Decoding follows the record decoder's rules of the server (core/json_decode.h): a key matches
// exactly, else ignoring letter case; unknown keys are ignored; null leaves a field empty.
// A graph member of the wrong kind fails the decoding; the block parameter readers below never
// fail, a member of the wrong kind leaves its field at the default.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::automation {

// The place of a node on the editor canvas; carried, never used by the run.
struct Position {
  double X = 0;
  double Y = 0;
};

// One block of the graph.
struct Node {
  std::string ID;    // unique within the flow; edges, error targets and jump targets refer to it
  std::string Type;  // block type name, looked up in the block registry
  Position Pos;
  json::Value Params;  // raw; null when the node has none
  json::Value Data;    // raw editor data; null when the node has none
};

// One connection between two nodes.
struct Edge {
  std::string ID;
  std::string Source;
  std::string Target;
  std::string SourceHandle;  // the outcome of the source that follows this edge; empty: "default"
  std::string TargetHandle;  // not used
};

// One flow variable; its value is the variable's initial value at the start of every run.
struct Variable {
  std::string ID;
  std::string Name;
  std::string Type;
  json::Value Value;
  std::string Scope;  // "global": offered per window by the active plan
  std::string Unit;
};

struct FlowDefinition {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<Node> Nodes;
  std::vector<Edge> Edges;
  std::vector<Variable> Variables;
};

Result<Position> DecodePosition(const json::Value& v);
Result<Node> DecodeNode(const json::Value& v);
Result<Edge> DecodeEdge(const json::Value& v);
Result<Variable> DecodeVariable(const json::Value& v);
// The arrays of the record's columns; null decodes as an empty list.
Result<std::vector<Node>> DecodeNodes(const json::Value& v);
Result<std::vector<Edge>> DecodeEdges(const json::Value& v);
Result<std::vector<Variable>> DecodeVariables(const json::Value& v);
// An object with "id", "name", "description", "nodes", "edges", "variables".
Result<FlowDefinition> DecodeFlowDefinition(const json::Value& v);

// Records in field order; "sourceHandle", "targetHandle", "unit", "description" and "variables"
// are left out when empty.
json::Value ToJson(const Position& p);
json::Value ToJson(const Node& n);
json::Value ToJson(const Edge& e);
json::Value ToJson(const Variable& v);
json::Value ToJson(const FlowDefinition& f);

// The failure policies of a block after its last failed attempt. The names are case-sensitive.
inline constexpr const char* kOnFailureStop = "STOP";
inline constexpr const char* kOnFailureJump = "JUMP";
inline constexpr const char* kOnFailureGotoLabel = "GOTO_LABEL";
inline constexpr const char* kOnFailurePause = "PAUSE";
inline constexpr const char* kOnFailureContinue = "CONTINUE";

// The parameters every block has, read from the node's "params".
struct CommonBlockParams {
  bool Disabled = false;                   // "disabled": bypassed at run time
  std::int64_t RetryCount = 0;             // "retryCount": further attempts after a failed one
  std::int64_t RetryDelay = 0;             // "retryDelay", milliseconds between attempts; 0 means 500
  std::string OnFailure = kOnFailureStop;  // "onFailure"
  std::string ErrorLabel;                  // "errorLabel": where "JUMP"/"GOTO_LABEL" continue
  std::string ErrorTargetLabel;            // "errorTargetLabel": used when "errorLabel" is empty
};

// Absent keys and members of the wrong kind keep their defaults; params that are not an object
// give all defaults. Whole numbers only for the two integers: 1.5 or 1e30 keep the default.
CommonBlockParams DecodeCommonBlockParams(const json::Value& params);

// The jump target of "GOTO" and "FLOW_CONTROL" nodes.
struct TargetParams {
  std::string TargetLabel;   // "targetLabel"
  std::string TargetLoopID;  // "targetLoopId"

  // "targetLabel" when set, else "targetLoopId".
  const std::string& Target() const { return TargetLabel.empty() ? TargetLoopID : TargetLabel; }
};
TargetParams DecodeTargetParams(const json::Value& params);

// A text member of an object; empty when it is absent, not a text, or `obj` is not an object.
std::string ReadTextMember(const json::Value& obj, std::string_view key);

}  // namespace vm::automation
