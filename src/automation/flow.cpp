#include "automation/flow.h"

#include <utility>

#include "core/json_decode.h"
#include "db/field_table.h"

namespace vm::automation {

namespace {

using db::CustomField;
using db::FieldTable;
using db::Omit;

// A list as the flow's columns hold it, a value of its own: null is an empty list, and an element
// decodes as the record it is (null as an empty one).
template <class T>
Result<std::vector<T>> DecodeRecords(const json::Value& v, const FieldTable<T>& table) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return Error("json: cannot unmarshal " + json::KindName(v) + " into value of type []" +
                 std::string(table.Record()));
  }
  out.reserve(v.size());
  for (const auto& item : v) {
    T one;
    if (Status st = table.Decode(item, one); !st) return st.error();
    out.push_back(std::move(one));
  }
  return out;
}

template <class T>
Result<T> DecodeRecord(const json::Value& v, const FieldTable<T>& table) {
  T out;
  if (Status st = table.Decode(v, out); !st) return st.error();
  return out;
}

// Such a list as a member: always written, or left out while empty where `kOmitEmpty`.
template <class R, class T, std::vector<T> R::*M, const FieldTable<T>& (*Of)(), bool kOmitEmpty = false>
CustomField<R> ListField() {
  return {
      [](const R& r) -> json::Value {
        if (kOmitEmpty && (r.*M).empty()) return nullptr;
        json::Value list = json::Value::array();
        for (const T& item : r.*M) list.push_back(Of().ToJson(item));
        return list;
      },
      [](R& r, const json::Value& v, std::string_view) -> Status {
        Result<std::vector<T>> list = DecodeRecords(v, Of());
        if (!list) return list.error();
        r.*M = std::move(*list);
        return Status::Ok();
      },
  };
}

// A member kept as the JSON it is; absent is null.
template <class R, json::Value R::*M>
CustomField<R> RawField() {
  return {
      [](const R& r) { return r.*M; },
      [](R& r, const json::Value& v, std::string_view) {
        r.*M = v;
        return Status::Ok();
      },
  };
}

const FieldTable<Position>& PositionTable() {
  static const FieldTable<Position> t("Position", "", {{"x", "", &Position::X}, {"y", "", &Position::Y}});
  return t;
}

const FieldTable<Node>& NodeTable() {
  static const FieldTable<Node> t(
      "Node", "",
      {
          {"id", "", &Node::ID},
          {"type", "", &Node::Type},
          {"position", "",
           CustomField<Node>{
               [](const Node& n) { return PositionTable().ToJson(n.Pos); },
               [](Node& n, const json::Value& v, std::string_view) { return PositionTable().Decode(v, n.Pos); },
           }},
          {"params", "", RawField<Node, &Node::Params>()},
          {"data", "", RawField<Node, &Node::Data>()},
      });
  return t;
}

const FieldTable<Edge>& EdgeTable() {
  static const FieldTable<Edge> t("Edge", "",
                                  {
                                      {"id", "", &Edge::ID},
                                      {"source", "", &Edge::Source},
                                      {"target", "", &Edge::Target},
                                      {"sourceHandle", "", &Edge::SourceHandle, Omit::kEmpty},
                                      {"targetHandle", "", &Edge::TargetHandle, Omit::kEmpty},
                                  });
  return t;
}

const FieldTable<Variable>& VariableTable() {
  static const FieldTable<Variable> t("Variable", "",
                                      {
                                          {"id", "", &Variable::ID},
                                          {"name", "", &Variable::Name},
                                          {"type", "", &Variable::Type},
                                          {"value", "", RawField<Variable, &Variable::Value>()},
                                          {"scope", "", &Variable::Scope},
                                          {"unit", "", &Variable::Unit, Omit::kEmpty},
                                      });
  return t;
}

const FieldTable<FlowDefinition>& DefinitionTable() {
  using F = FlowDefinition;
  static const FieldTable<F> t(
      "FlowDefinition", "",
      {
          {"id", "", &F::ID},
          {"name", "", &F::Name},
          {"description", "", &F::Description, Omit::kEmpty},
          {"nodes", "", ListField<F, Node, &F::Nodes, NodeTable>()},
          {"edges", "", ListField<F, Edge, &F::Edges, EdgeTable>()},
          {"variables", "", ListField<F, Variable, &F::Variables, VariableTable, true>(), Omit::kNull},
      });
  return t;
}

}  // namespace

Result<Position> DecodePosition(const json::Value& v) { return DecodeRecord(v, PositionTable()); }
Result<Node> DecodeNode(const json::Value& v) { return DecodeRecord(v, NodeTable()); }
Result<Edge> DecodeEdge(const json::Value& v) { return DecodeRecord(v, EdgeTable()); }
Result<Variable> DecodeVariable(const json::Value& v) { return DecodeRecord(v, VariableTable()); }
Result<std::vector<Node>> DecodeNodes(const json::Value& v) { return DecodeRecords(v, NodeTable()); }
Result<std::vector<Edge>> DecodeEdges(const json::Value& v) { return DecodeRecords(v, EdgeTable()); }
Result<std::vector<Variable>> DecodeVariables(const json::Value& v) { return DecodeRecords(v, VariableTable()); }
Result<FlowDefinition> DecodeFlowDefinition(const json::Value& v) { return DecodeRecord(v, DefinitionTable()); }

json::Value ToJson(const Position& p) { return PositionTable().ToJson(p); }
json::Value ToJson(const Node& n) { return NodeTable().ToJson(n); }
json::Value ToJson(const Edge& e) { return EdgeTable().ToJson(e); }
json::Value ToJson(const Variable& v) { return VariableTable().ToJson(v); }
json::Value ToJson(const FlowDefinition& f) { return DefinitionTable().ToJson(f); }

std::string ReadTextMember(const json::Value& obj, std::string_view key) {
  const json::Value* m = json::FindMember(obj, key);
  if (m == nullptr || !m->is_string()) return {};
  return m->get<std::string>();
}

CommonBlockParams DecodeCommonBlockParams(const json::Value& params) {
  CommonBlockParams p;
  if (!params.is_object()) return p;
  if (const json::Value* m = json::FindMember(params, "disabled"); m != nullptr && m->is_boolean())
    p.Disabled = m->get<bool>();
  if (const json::Value* m = json::FindMember(params, "retryCount"); m != nullptr)
    if (auto n = json::Int64Of(*m)) p.RetryCount = *n;
  if (const json::Value* m = json::FindMember(params, "retryDelay"); m != nullptr)
    if (auto n = json::Int64Of(*m)) p.RetryDelay = *n;
  if (const json::Value* m = json::FindMember(params, "onFailure"); m != nullptr && m->is_string())
    p.OnFailure = m->get<std::string>();
  p.ErrorLabel = ReadTextMember(params, "errorLabel");
  p.ErrorTargetLabel = ReadTextMember(params, "errorTargetLabel");
  return p;
}

TargetParams DecodeTargetParams(const json::Value& params) {
  TargetParams t;
  t.TargetLabel = ReadTextMember(params, "targetLabel");
  t.TargetLoopID = ReadTextMember(params, "targetLoopId");
  return t;
}

}  // namespace vm::automation
