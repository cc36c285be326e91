/*
 * Answers the server's own small endpoints and puts the core's routes on the router groups handed
 * in. The register functions bind each route to the service it needs, mostly by reference, so
 * those services must outlive the router; the status source and the module handler are instead
 * kept alive by the routes themselves.
 */
#include "http/core_api.h"

#include <memory>

#include "core/config_api.h"
#include "core/module_service.h"
#include "core/system_api.h"
#include "core/time_api.h"
#include "core/version.h"

namespace vm::http {

Response Health(Request&) { return Response::Json(200, json::Map({{"status", "ok"}, {"version", Version()}})); }

Response Ping(Request&) { return Response::Json(200, json::Map({{"message", "pong"}})); }

Response ModuleHandler::GetActiveModules(Request&) const {
  // Starting from an array makes the answer an empty list, not null, when no module is active.
  json::Value ids = json::Value::array();
  for (const auto& id : modules_.GetActiveModules()) ids.push_back(id);
  return Response::Json(200, Ok(std::move(ids)));
}

void RegisterPingRoute(const Router::Group& api) { api.Get("/ping", Ping); }

void RegisterTimeRoutes(const Router::Group& time, TimeService& timeService) {
  time.Get("", [&timeService](Request& req) { return GetTimeStatus(timeService, req); });
  time.Post("/timezone", [&timeService](Request& req) { return SetTimezone(timeService, req); });
}

void RegisterSystemInfoRoutes(const Router::Group& system, SystemStatusSource status, UpdateChecker& updates) {
  // The source is moved to the heap and held by the lambda, as the parameter is gone once this
  // function returns.
  auto source = std::make_shared<const SystemStatusSource>(std::move(status));
  system.Get("/status", [source](Request& req) { return GetSystemStatus(*source, req); });
  system.Get("/info", [&updates](Request& req) { return GetSystemInfo(updates, req); });
  system.Post("/info/check", [&updates](Request& req) { return TriggerUpdateCheck(updates, req); });
}

void RegisterConfigRoutes(const Router::Group& system) {
  system.Get("/config", config::GetConfig);
  system.Put("/config", config::UpdateConfig);
}

void RegisterModuleRoutes(const Router::Group& system, const ModuleService& modules) {
  // The route owns the handler, but the handler only refers to `modules`.
  auto handler = std::make_shared<const ModuleHandler>(modules);
  system.Get("/modules", [handler](Request& req) { return handler->GetActiveModules(req); });
}

}  // namespace vm::http
