#include "http/core_api.h"

#include "core/module_service.h"
#include "core/version.h"

namespace vm::http {

Response Health(Request&) { return Response::Json(200, json::Map({{"status", "ok"}, {"version", Version()}})); }

Response Ping(Request&) { return Response::Json(200, json::Map({{"message", "pong"}})); }

Response ModuleHandler::GetActiveModules(Request&) const {
  json::Value ids = json::Value::array();
  for (const auto& id : modules_.GetActiveModules()) ids.push_back(id);
  return Response::Json(200, Ok(std::move(ids)));
}

}  // namespace vm::http
