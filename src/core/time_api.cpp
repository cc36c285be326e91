/*
 * Serves the current time status and changes the time zone through TimeService. A change is first
 * bound from the request body, then checked and applied by the service, and answered with the
 * status read afterwards.
 */
#include "core/time_api.h"

#include <string>

#include "core/json_decode.h"
#include "core/log.h"
#include "core/time_service.h"

namespace vm {
namespace {

// Reads {"timezone": name}, the member required and not empty. Answers the name, or "" with the
// binding message in `err`.
std::string BindTimezone(const http::Request& req, std::string& err) {
  auto body = http::BindJson(req, &err);
  if (!body) return {};
  if (!body->is_object()) {
    err = "json: cannot unmarshal " + std::string(body->type_name()) + " into SetTimezoneRequest";
    return {};
  }
  std::string name;
  auto it = body->find("timezone");
  // A null passes this check on purpose: like a missing member it leaves `name` empty and ends in
  // the required-field message below.
  if (it != body->end() && !it->is_string() && !it->is_null()) {
    err = "json: cannot unmarshal " + std::string(it->type_name()) + " into SetTimezoneRequest.timezone of type string";
    return {};
  }
  if (it != body->end() && it->is_string()) name = it->get<std::string>();
  if (name.empty()) err = json::RequiredFieldsText("SetTimezoneRequest", {"Timezone"});
  return name;
}

}  // namespace

http::Response GetTimeStatus(TimeService& time, http::Request&) {
  return http::Response::Json(200, http::Ok(time.GetStatus()));
}

http::Response GetTimeStatus(TimeService* time, http::Request& req) {
  if (time == nullptr) {
    return http::Response::Json(503, http::Fail("Time service not initialized"));
  }
  return GetTimeStatus(*time, req);
}

http::Response SetTimezone(TimeService& time, http::Request& req) {
  std::string err;
  std::string name = BindTimezone(req, err);
  // `err` decides, and an empty name has always set it by now, so the service is not asked to load
  // an empty zone name.
  if (!err.empty()) return http::Response::Json(400, http::Fail(err));
  if (Status st = time.SetTimezone(name); !st.ok()) {
    // The cause goes to the log only; the client gets a fixed text.
    log::Error("Failed to set timezone", {{"error", st.error()}});
    return http::Response::Json(400, http::Fail("Invalid timezone"));
  }
  return http::Response::Json(200, http::Ok(time.GetStatus()));
}

}  // namespace vm
