#pragma once
// The endpoints that belong to the server itself.
#include "core/http_message.h"
#include "http/router.h"

#include "core/system_api.h"

namespace vm {
class ModuleService;
class TimeService;
class UpdateChecker;
}  // namespace vm

namespace vm::http {

// GET /health: 200 {"status": "ok", "version": the program version}.
Response Health(Request& req);
// GET /api/ping: 200 {"message": "pong"}.
Response Ping(Request& req);

// GET /api/system/modules over one ModuleService.
// The application core's own routes, registered by the route table in its order:
// GET /ping on the /api group.
void RegisterPingRoute(const Router::Group& api);
// GET "" and POST /timezone on the /api/time group.
void RegisterTimeRoutes(const Router::Group& time, TimeService& timeService);
// GET /status, GET /info and POST /info/check on the /api/system group.
void RegisterSystemInfoRoutes(const Router::Group& system, SystemStatusSource status, UpdateChecker& updates);
// GET and PUT /config on the /api/system group.
void RegisterConfigRoutes(const Router::Group& system);
// GET /modules on the /api/system group.
void RegisterModuleRoutes(const Router::Group& system, const ModuleService& modules);

class ModuleHandler {
 public:
  explicit ModuleHandler(const ModuleService& modules) : modules_(modules) {}
  // 200 {"success": true, "data": [module ids]}.
  Response GetActiveModules(Request& req) const;

 private:
  const ModuleService& modules_;
};

}  // namespace vm::http
