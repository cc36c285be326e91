// GET and POST /api/settings/ai: the configuration for the settings page, never with its keys.
#include <map>
#include <optional>
#include <string>

#include "ai/ai_routes.h"
#include "ai/manager.h"

namespace vm::ai {
namespace {

// Masks a copy, so the keys in force are unaffected. An empty key stays empty, which lets the page
// show whether one is set.
json::Value MaskedConfig(db::AIConfig config) {
  if (!config.APIKey.empty()) config.APIKey = kMaskedKey;
  for (auto& [name, role] : config.Roles)
    if (!role.APIKey.empty()) role.APIKey = kMaskedKey;
  return config.ToJsonValue();
}

http::Response GetAISettings(Manager& manager) {
  return http::Response::Json(200, http::Ok(MaskedConfig(manager.GetConfig())));
}

// The body is parsed twice: as plain JSON to see whether roles were given at all, and as a typed
// record for the values. Absent or null roles are saved as none, while {} is saved as an empty
// set.
http::Response UpdateAISettings(Manager& manager, const http::Request& req) {
  std::string parseError;
  auto body = json::TryParse(req.body, &parseError);
  if (!body) return http::FailReply(400, "Invalid configuration format: " + parseError);
  db::AIConfig posted;
  if (Status st = posted.FromJSON(req.body); !st)
    return http::FailReply(400, "Invalid configuration format: " + st.error().Message());
  const json::Value* roles = json::Member(*body, "roles");
  const bool noRoles = roles == nullptr || roles->is_null();

  // The marker keeps the key in force at its place; any other value, empty included, replaces it.
  const db::AIConfig current = manager.GetConfig();
  if (posted.APIKey == kMaskedKey) posted.APIKey = current.APIKey;
  for (auto& [name, role] : posted.Roles) {
    if (role.APIKey != kMaskedKey) continue;
    auto it = current.Roles.find(name);
    // Keys are matched by role name, so a role posted under a new name with the marker finds
    // nothing to keep and ends up with no key.
    role.APIKey = it == current.Roles.end() ? "" : it->second.APIKey;
  }
  std::optional<std::map<std::string, db::AIRole>> kept;
  if (!noRoles) kept = posted.Roles;
  if (Status st = manager.SaveConfig(posted.Mode, posted.Provider, posted.Model, posted.APIKey, posted.BaseURL,
                                     std::move(kept));
      !st)
    return http::FailReply(500, "Failed to save configuration: " + st.error().Message());
  // The reply is read back from the manager after its reload, so it shows the configuration in
  // force rather than the posted one.
  return http::Response::Json(200, http::Ok(MaskedConfig(manager.GetConfig())));
}

}  // namespace

void RegisterAISettingsRoutes(const http::Routes::Group& group, Manager& manager) {
  group.Get("/ai", [&manager](http::Request&) { return GetAISettings(manager); });
  group.Post("/ai", [&manager](http::Request& req) { return UpdateAISettings(manager, req); });
}

}  // namespace vm::ai
