/*
 * Converts the AI configuration and its roles to JSON and back. Writing builds a JSON value that
 * ToJSON turns into text; reading merges the text into the record as it stands. A mismatch in one
 * role does not end the reading: the first error is kept for the answer and the other roles are
 * still taken over.
 */
#include "db/ai_config.h"

#include "db/record_helpers.h"
#include "db/record_json.h"

namespace vm::db {
namespace {

Status DecodeRole(const json::Value& v, AIRole& role) {
  RecordReader r(v, "AIRole");
  r.String("provider", role.Provider)
      .String("model", role.Model)
      .String("apiKey", role.APIKey)
      .String("baseUrl", role.BaseURL);
  return r.status();
}

}  // namespace

json::Value AIRole::ToJson() const {
  json::Value v = json::Value::object();
  v["provider"] = Provider;
  v["model"] = Model;
  if (!APIKey.empty()) v["apiKey"] = APIKey;
  if (!BaseURL.empty()) v["baseUrl"] = BaseURL;
  return v;
}

json::Value AIConfig::ToJsonValue() const {
  json::Value v = json::Value::object();
  v["mode"] = Mode;
  v["provider"] = Provider;
  v["model"] = Model;
  v["apiKey"] = APIKey;
  if (!BaseURL.empty()) v["baseUrl"] = BaseURL;
  std::vector<std::pair<std::string, json::Value>> roles;
  for (const auto& [name, role] : Roles) roles.emplace_back(name, role.ToJson());
  v["roles"] = NullRoles && roles.empty() ? json::Value(nullptr) : MapOf(std::move(roles));
  return v;
}

Result<std::string> AIConfig::ToJSON() const {
  try {
    return json::Dump(ToJsonValue());
  } catch (const json::EncodeError& e) {
    // A value that cannot be encoded makes Dump throw; callers get that as an error result.
    return Error(e.what());
  }
}

Status AIConfig::FromJSON(std::string_view text) {
  std::string err;
  auto parsed = json::TryParse(text, &err);
  if (!parsed) return Error(err);
  const json::Value& v = *parsed;

  RecordReader r(v, "AIConfig");
  r.String("mode", Mode)
      .String("provider", Provider)
      .String("model", Model)
      .String("apiKey", APIKey)
      .String("baseUrl", BaseURL);
  Status st = r.status();

  const json::Value* roles = FindMember(v, "roles");
  // Without "roles" in the text, both Roles and NullRoles stay unchanged.
  if (roles == nullptr) return st;
  if (roles->is_null()) {
    Roles.clear();
    NullRoles = true;
    return st;
  }
  if (!roles->is_object()) {
    if (st) st = Error("json: cannot unmarshal " + JsonKindName(*roles) + " into field AIConfig.roles of type map");
    return st;
  }
  NullRoles = false;
  for (const auto& [name, value] : roles->items()) {
    if (!value.is_object() && !value.is_null()) {
      if (st) st = Error("json: cannot unmarshal " + JsonKindName(value) + " into field AIConfig.roles of type AIRole");
      continue;
    }
    // Starting from an empty role means nothing is inherited: if the text gives an existing role
    // only a model, its earlier API key is gone.
    AIRole role;
    Status rs = DecodeRole(value, role);
    // The role is stored even if decoding it failed, with whatever fields were read.
    if (st && !rs) st = rs;
    Roles[name] = std::move(role);
  }
  return st;
}

}  // namespace vm::db
