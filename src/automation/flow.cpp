/*
 * Turns flow graphs into JSON and back through one field table per record type, which both
 * directions share. A flow's table nests the node, edge and variable tables through list fields,
 * and the node table nests the position's. Decoding builds a fresh value and returns either that
 * value or the first error, so a caller does not get a half-filled record. The parameter readers
 * at the end work without tables and cannot fail: a member they cannot use leaves the default.
 */
#include "automation/flow.h"

#include <utility>

#include "core/json_decode.h"
#include "core/json_fields.h"

namespace vm::automation {

namespace {

// A list as the flow's columns hold it, a value of its own: null is an empty list, anything else
// but a list is the wrong kind for "[]Node", and an element decodes as the record it is (null as an
// empty one).
template <class T>
Result<std::vector<T>> DecodeGraphList(const json::Value& v, const json::Fields<T>& fields) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    // The message names the element type through the table's record name, so an object given for
    // the nodes ends in "[]Node".
    return Error("json: cannot unmarshal " + json::KindName(v) + " into value of type []" +
                 std::string(fields.Record()));
  }
  out.reserve(v.size());
  for (const auto& item : v) {
    // A new record for each element, so a key missing from one element shows the type's default
    // and not the value of the element before it.
    T one;
    // One bad element fails the whole list; the elements already decoded are dropped with it.
    if (Status st = fields.Decode(item, one); !st) return st.error();
    out.push_back(std::move(one));
  }
  return out;
}

template <class T>
Result<T> DecodeGraphRecord(const json::Value& v, const json::Fields<T>& fields) {
  T out;
  if (Status st = fields.Decode(v, out); !st) return st.error();
  return out;
}

// Such a list as a member of a record: always written, or left out while empty where
// `kOmitEmpty` (with Omit::kNull on its field).
template <class R, class T, std::vector<T> R::*M, const json::Fields<T>& (*Of)(), bool kOmitEmpty = false>
json::CustomField<R> GraphListField() {
  // Starts from the library's list field to keep its writing side; just the reading side is
  // replaced below.
  json::CustomField<R> f = json::RecordVectorField<R, T, M, Of, kOmitEmpty>();
  // Cleared so that the reader set next is the only one the field carries, and a list inside a
  // flow follows the same rules as one decoded alone.
  f.fromJsonAt = nullptr;
  f.fromJson = [](R& r, const json::Value& v, std::string_view) -> Status {
    Result<std::vector<T>> list = DecodeGraphList(v, Of());
    if (!list) return list.error();
    // Assigned once the whole list has decoded: an error leaves the member as it was, and a
    // success replaces its content instead of appending.
    r.*M = std::move(*list);
    return Status::Ok();
  };
  return f;
}

// A member kept as the JSON it is; absent is null.
template <class R, json::Value R::*M>
json::CustomField<R> RawField() {
  return {
      [](const R& r) { return r.*M; },
      [](R& r, const json::Value& v, std::string_view) {
        // Takes a value of whatever kind, so "params" may hold a list or a text; code that reads
        // it has to check for an object itself.
        r.*M = v;
        return Status::Ok();
      },
  };
}

const json::Fields<Position>& PositionFields() {
  // Built on the first call and kept from then on, so the returned reference stays valid; the
  // language makes this first initialization thread-safe.
  static const json::Fields<Position> f("Position", {{"x", &Position::X}, {"y", &Position::Y}});
  return f;
}

const json::Fields<Node>& NodeFields() {
  static const json::Fields<Node> f("Node",
                                    {
                                        {"id", &Node::ID},
                                        {"type", &Node::Type},
                                        {"position", json::CustomField<Node>{
                                                         [](const Node& n) { return PositionFields().ToJson(n.Pos); },
                                                         [](Node& n, const json::Value& v, std::string_view) {
                                                           return PositionFields().Decode(v, n.Pos);
                                                         },
                                                     }},
                                        {"params", RawField<Node, &Node::Params>()},
                                        {"data", RawField<Node, &Node::Data>()},
                                    });
  return f;
}

const json::Fields<Edge>& EdgeFields() {
  static const json::Fields<Edge> f("Edge", {
                                                {"id", &Edge::ID},
                                                {"source", &Edge::Source},
                                                {"target", &Edge::Target},
                                                {"sourceHandle", &Edge::SourceHandle, json::Omit::kEmpty},
                                                {"targetHandle", &Edge::TargetHandle, json::Omit::kEmpty},
                                            });
  return f;
}

const json::Fields<Variable>& VariableFields() {
  static const json::Fields<Variable> f("Variable", {
                                                        {"id", &Variable::ID},
                                                        {"name", &Variable::Name},
                                                        {"type", &Variable::Type},
                                                        {"value", RawField<Variable, &Variable::Value>()},
                                                        {"scope", &Variable::Scope},
                                                        {"unit", &Variable::Unit, json::Omit::kEmpty},
                                                    });
  return f;
}

const json::Fields<FlowDefinition>& FlowDefinitionFields() {
  using F = FlowDefinition;
  // Nodes and edges are written even when empty, while an empty variable list drops its key.
  // Reading such a flow back still gives an empty list, the member's default.
  static const json::Fields<F> f(
      "FlowDefinition",
      {
          {"id", &F::ID},
          {"name", &F::Name},
          {"description", &F::Description, json::Omit::kEmpty},
          {"nodes", GraphListField<F, Node, &F::Nodes, NodeFields>()},
          {"edges", GraphListField<F, Edge, &F::Edges, EdgeFields>()},
          {"variables", GraphListField<F, Variable, &F::Variables, VariableFields, true>(), json::Omit::kNull},
      });
  return f;
}

}  // namespace

Result<Position> DecodePosition(const json::Value& v) { return DecodeGraphRecord(v, PositionFields()); }
Result<Node> DecodeNode(const json::Value& v) { return DecodeGraphRecord(v, NodeFields()); }
Result<Edge> DecodeEdge(const json::Value& v) { return DecodeGraphRecord(v, EdgeFields()); }
Result<Variable> DecodeVariable(const json::Value& v) { return DecodeGraphRecord(v, VariableFields()); }

// Null gives an empty list here, while {} is an error.
Result<std::vector<Node>> DecodeNodes(const json::Value& v) { return DecodeGraphList(v, NodeFields()); }
Result<std::vector<Edge>> DecodeEdges(const json::Value& v) { return DecodeGraphList(v, EdgeFields()); }
Result<std::vector<Variable>> DecodeVariables(const json::Value& v) { return DecodeGraphList(v, VariableFields()); }

Result<FlowDefinition> DecodeFlowDefinition(const json::Value& v) {
  return DecodeGraphRecord(v, FlowDefinitionFields());
}

// The writers use the tables the decoders use, so a field added to a table is read and written
// from then on.
json::Value ToJson(const Position& p) { return PositionFields().ToJson(p); }
json::Value ToJson(const Node& n) { return NodeFields().ToJson(n); }
json::Value ToJson(const Edge& e) { return EdgeFields().ToJson(e); }
json::Value ToJson(const Variable& v) { return VariableFields().ToJson(v); }
json::Value ToJson(const FlowDefinition& f) { return FlowDefinitionFields().ToJson(f); }

std::string ReadTextMember(const json::Value& obj, std::string_view key) {
  const json::Value* m = json::FindMember(obj, key);
  // A missing key, a number and an empty text all come back as the same empty string; callers that
  // must tell them apart need their own lookup.
  if (m == nullptr || !m->is_string()) return {};
  return m->get<std::string>();
}

CommonBlockParams DecodeCommonBlockParams(const json::Value& params) {
  CommonBlockParams p;
  if (!params.is_object()) return p;
  if (const json::Value* m = json::FindMember(params, "disabled"); m != nullptr && m->is_boolean())
    p.Disabled = m->get<bool>();
  // The value is stored as read, with no range applied here.
  if (const json::Value* m = json::FindMember(params, "retryCount"); m != nullptr)
    if (auto n = json::Int64Of(*m)) p.RetryCount = *n;
  if (const json::Value* m = json::FindMember(params, "retryDelay"); m != nullptr)
    if (auto n = json::Int64Of(*m)) p.RetryDelay = *n;
  // Not read through ReadTextMember, whose empty result for a missing key would overwrite the
  // default "STOP". The text is not compared with the known policy names, so "stop" is kept as
  // "stop".
  if (const json::Value* m = json::FindMember(params, "onFailure"); m != nullptr && m->is_string())
    p.OnFailure = m->get<std::string>();
  // Both labels default to empty, so the plain text reader fits. Both are returned as found;
  // choosing between them is left to the caller.
  p.ErrorLabel = ReadTextMember(params, "errorLabel");
  p.ErrorTargetLabel = ReadTextMember(params, "errorTargetLabel");
  return p;
}

// Needs no object check of its own, as ReadTextMember gives empty texts for other kinds. With
// "targetLabel" "a" and "targetLoopId" "b", both are kept and Target() returns "a".
TargetParams DecodeTargetParams(const json::Value& params) {
  TargetParams t;
  t.TargetLabel = ReadTextMember(params, "targetLabel");
  t.TargetLoopID = ReadTextMember(params, "targetLoopId");
  return t;
}

}  // namespace vm::automation
