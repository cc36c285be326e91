/*
 * Wraps the unit categories in a status 200 reply, even when they are null because loading failed.
 */
#include "hardware/units_api.h"

#include "hardware/units.h"

namespace vm::hardware {

http::Response GetUnitsConfig(const Service& svc, http::Request&) {
  json::Value data = json::Value::object();
  data["categories"] = svc.ConfigurationJson();
  return http::Response::Json(200, http::Ok(std::move(data)));
}

}  // namespace vm::hardware
