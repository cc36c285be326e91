#pragma once
// The endpoints that belong to the server itself.
#include "core/http_message.h"

namespace vm {
class ModuleService;
}

namespace vm::http {

// GET /health: 200 {"status": "ok", "version": the program version}.
Response Health(Request& req);
// GET /api/ping: 200 {"message": "pong"}.
Response Ping(Request& req);

// GET /api/system/modules over one ModuleService.
class ModuleHandler {
 public:
  explicit ModuleHandler(const ModuleService& modules) : modules_(modules) {}
  // 200 {"success": true, "data": [module ids]}.
  Response GetActiveModules(Request& req) const;

 private:
  const ModuleService& modules_;
};

}  // namespace vm::http
