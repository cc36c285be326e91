#include "automation/flow.h"

#include "core/json_decode.h"

namespace vm::automation {

namespace {

Error NotAnObject(const json::Value& v, std::string_view record) {
  return Error("json: cannot unmarshal " + json::KindName(v) + " into value of type " + std::string(record));
}

// Null and an object decode; anything else is the wrong kind for a record.
Status CheckRecord(const json::Value& v, std::string_view record) {
  if (v.is_null() || v.is_object()) return {};
  return NotAnObject(v, record);
}

Status ReadString(const json::Value& obj, std::string_view record, std::string_view key, std::string& out) {
  const json::Value* m = json::FindMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return json::MismatchError(*m, record, key, "string");
  out = m->get<std::string>();
  return {};
}

Status ReadDouble(const json::Value& obj, std::string_view record, std::string_view key, double& out) {
  const json::Value* m = json::FindMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_number()) return json::MismatchError(*m, record, key, "float64");
  out = m->get<double>();
  return {};
}

// The raw member as it is; null when absent.
json::Value ReadRaw(const json::Value& obj, std::string_view key) {
  const json::Value* m = json::FindMember(obj, key);
  return m == nullptr ? json::Value() : *m;
}

template <typename T, typename DecodeOne>
Result<std::vector<T>> DecodeList(const json::Value& v, std::string_view what, DecodeOne decodeOne) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return NotAnObject(v, what);
  out.reserve(v.size());
  for (const auto& item : v) {
    Result<T> one = decodeOne(item);
    if (!one) return one.error();
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace

Result<Position> DecodePosition(const json::Value& v) {
  Position p;
  if (Status s = CheckRecord(v, "Position"); !s) return s.error();
  if (Status s = ReadDouble(v, "Position", "x", p.X); !s) return s.error();
  if (Status s = ReadDouble(v, "Position", "y", p.Y); !s) return s.error();
  return p;
}

Result<Node> DecodeNode(const json::Value& v) {
  Node n;
  if (Status s = CheckRecord(v, "Node"); !s) return s.error();
  if (Status s = ReadString(v, "Node", "id", n.ID); !s) return s.error();
  if (Status s = ReadString(v, "Node", "type", n.Type); !s) return s.error();
  Result<Position> pos = DecodePosition(ReadRaw(v, "position"));
  if (!pos) return pos.error();
  n.Pos = *pos;
  n.Params = ReadRaw(v, "params");
  n.Data = ReadRaw(v, "data");
  return n;
}

Result<Edge> DecodeEdge(const json::Value& v) {
  Edge e;
  if (Status s = CheckRecord(v, "Edge"); !s) return s.error();
  if (Status s = ReadString(v, "Edge", "id", e.ID); !s) return s.error();
  if (Status s = ReadString(v, "Edge", "source", e.Source); !s) return s.error();
  if (Status s = ReadString(v, "Edge", "target", e.Target); !s) return s.error();
  if (Status s = ReadString(v, "Edge", "sourceHandle", e.SourceHandle); !s) return s.error();
  if (Status s = ReadString(v, "Edge", "targetHandle", e.TargetHandle); !s) return s.error();
  return e;
}

Result<Variable> DecodeVariable(const json::Value& v) {
  Variable var;
  if (Status s = CheckRecord(v, "Variable"); !s) return s.error();
  if (Status s = ReadString(v, "Variable", "id", var.ID); !s) return s.error();
  if (Status s = ReadString(v, "Variable", "name", var.Name); !s) return s.error();
  if (Status s = ReadString(v, "Variable", "type", var.Type); !s) return s.error();
  var.Value = ReadRaw(v, "value");
  if (Status s = ReadString(v, "Variable", "scope", var.Scope); !s) return s.error();
  if (Status s = ReadString(v, "Variable", "unit", var.Unit); !s) return s.error();
  return var;
}

Result<std::vector<Node>> DecodeNodes(const json::Value& v) { return DecodeList<Node>(v, "[]Node", DecodeNode); }
Result<std::vector<Edge>> DecodeEdges(const json::Value& v) { return DecodeList<Edge>(v, "[]Edge", DecodeEdge); }
Result<std::vector<Variable>> DecodeVariables(const json::Value& v) {
  return DecodeList<Variable>(v, "[]Variable", DecodeVariable);
}

Result<FlowDefinition> DecodeFlowDefinition(const json::Value& v) {
  FlowDefinition f;
  if (Status s = CheckRecord(v, "FlowDefinition"); !s) return s.error();
  if (Status s = ReadString(v, "FlowDefinition", "id", f.ID); !s) return s.error();
  if (Status s = ReadString(v, "FlowDefinition", "name", f.Name); !s) return s.error();
  if (Status s = ReadString(v, "FlowDefinition", "description", f.Description); !s) return s.error();
  Result<std::vector<Node>> nodes = DecodeNodes(ReadRaw(v, "nodes"));
  if (!nodes) return nodes.error();
  f.Nodes = std::move(*nodes);
  Result<std::vector<Edge>> edges = DecodeEdges(ReadRaw(v, "edges"));
  if (!edges) return edges.error();
  f.Edges = std::move(*edges);
  Result<std::vector<Variable>> vars = DecodeVariables(ReadRaw(v, "variables"));
  if (!vars) return vars.error();
  f.Variables = std::move(*vars);
  return f;
}

json::Value ToJson(const Position& p) {
  json::Value out = json::Value::object();
  out["x"] = p.X;
  out["y"] = p.Y;
  return out;
}

json::Value ToJson(const Node& n) {
  json::Value out = json::Value::object();
  out["id"] = n.ID;
  out["type"] = n.Type;
  out["position"] = ToJson(n.Pos);
  out["params"] = n.Params;
  out["data"] = n.Data;
  return out;
}

json::Value ToJson(const Edge& e) {
  json::Value out = json::Value::object();
  out["id"] = e.ID;
  out["source"] = e.Source;
  out["target"] = e.Target;
  if (!e.SourceHandle.empty()) out["sourceHandle"] = e.SourceHandle;
  if (!e.TargetHandle.empty()) out["targetHandle"] = e.TargetHandle;
  return out;
}

json::Value ToJson(const Variable& v) {
  json::Value out = json::Value::object();
  out["id"] = v.ID;
  out["name"] = v.Name;
  out["type"] = v.Type;
  out["value"] = v.Value;
  out["scope"] = v.Scope;
  if (!v.Unit.empty()) out["unit"] = v.Unit;
  return out;
}

json::Value ToJson(const FlowDefinition& f) {
  json::Value out = json::Value::object();
  out["id"] = f.ID;
  out["name"] = f.Name;
  if (!f.Description.empty()) out["description"] = f.Description;
  json::Value nodes = json::Value::array();
  for (const auto& n : f.Nodes) nodes.push_back(ToJson(n));
  out["nodes"] = std::move(nodes);
  json::Value edges = json::Value::array();
  for (const auto& e : f.Edges) edges.push_back(ToJson(e));
  out["edges"] = std::move(edges);
  if (!f.Variables.empty()) {
    json::Value vars = json::Value::array();
    for (const auto& v : f.Variables) vars.push_back(ToJson(v));
    out["variables"] = std::move(vars);
  }
  return out;
}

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
