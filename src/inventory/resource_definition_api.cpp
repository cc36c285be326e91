/*
 * Serves the resource definitions over HTTP: listing, update by key and sync, each a thin step
 * from the request to ResourceDefinitions and back to an envelope reply.
 * RegisterResourceRoleRoutes builds the one ResourceDefinitions object that its routes share; the
 * handlers reach it through a const reference and keep nothing between requests.
 */
#include "inventory/resource_definition_api.h"

#include <memory>

#include "inventory/resource_definitions.h"

namespace vm::inventory {

http::Response GetResourceDefinitions(const ResourceDefinitions& defs, http::Request&) {
  auto rows = defs.GetResourceDefinitions();
  if (!rows) return http::FailReply(500, rows.error().Message());
  // Starting from an array makes an empty result answer [] and not null.
  json::Value list = json::Value::array();
  for (const auto& d : *rows) list.push_back(d.ToJson());
  return http::Response::Json(200, http::Ok(std::move(list)));
}

http::Response UpdateResourceDefinition(const ResourceDefinitions& defs, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  auto input = db::ResourceDefinition::FromJson(*body);
  if (!input) return http::FailReply(400, input.error().Message());
  // The key is the path's; one in the body changes nothing.
  auto outcome = defs.UpdateResourceDefinition(req.Param("key"), *input);
  // Saved is tested first because Definition is dereferenced below.
  if (!outcome.Saved) return http::FailReply(500, outcome.Saved.error().Message());
  return http::Response::Json(200, http::Ok(outcome.Definition->ToJson()));
}

http::Response SyncResourceDefinitions(const ResourceDefinitions& defs, http::Request&) {
  auto counts = defs.SyncResourceDefinitions();
  if (!counts) return http::FailReply(500, counts.error().Message());
  json::Value data = json::Value::object();
  for (const auto& [k, n] : *counts) data[k] = n;
  return http::Response::Json(200, http::Ok(std::move(data)));
}

void RegisterResourceRoleRoutes(const http::Routes::Group& system, db::Database& db,
                                const hardware::TemplateManager& templates) {
  // Each lambda holds its own shared_ptr copy, so the object lives as long as any of the routes
  // does. db and templates are passed without shared ownership, so keep both alive while the
  // routes can run.
  auto defs = std::make_shared<const ResourceDefinitions>(db, &templates);
  system.Get("/roles", [defs](http::Request& req) { return GetResourceDefinitions(*defs, req); });
  system.Put("/roles/:key", [defs](http::Request& req) { return UpdateResourceDefinition(*defs, req); });
  system.Post("/roles/sync", [defs](http::Request& req) { return SyncResourceDefinitions(*defs, req); });
}

}  // namespace vm::inventory
