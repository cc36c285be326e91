/*
 * Answers the two lifecycle requests: one validates a JSON action and schedules a stop or restart,
 * the other opens the UI window. Each failed check answers 400 before the lifecycle service is
 * touched.
 */
#include "platform/lifecycle_api.h"

#include <chrono>

#include "core/json_decode.h"
#include "platform/desktop.h"
#include "platform/lifecycle.h"

namespace vm {

http::Response PostLifecycle(LifecycleService& lifecycle, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  std::string action;
  if (body) {
    if (!body->is_object()) {
      err = "json: cannot unmarshal " + std::string(body->type_name()) + " into LifecycleRequest";
    } else {
      auto it = body->find("action");
      // A null action passes this type check and leaves the text empty, so {"action": null} and {}
      // both end in the same required-field error.
      if (it != body->end() && !it->is_string() && !it->is_null()) {
        err = "json: cannot unmarshal " + std::string(it->type_name()) + " into LifecycleRequest.action of type string";
      } else {
        if (it != body->end() && it->is_string()) action = it->get<std::string>();
        if (action.empty()) err = json::RequiredFieldsText("LifecycleRequest", {"Action"});
      }
    }
  }
  if (!err.empty()) return http::Response::Json(400, http::Fail(err));
  // The comparison is exact, so "Restart" is refused.
  if (action != "restart" && action != "shutdown")
    return http::Response::Json(400, http::Fail("Invalid action. Use 'restart' or 'shutdown'."));
  bool restart = action == "restart";
  // The answer goes out first; the stop is asked for a second later.
  lifecycle.ShutdownAfter(std::chrono::seconds(1), restart);
  return http::Response::Json(200, http::OkMessage("System " + action + " initiated"));
}

http::Response GetLifecycleBrowser(platform::BrowserManager& browser, const std::string& port, http::Request&) {
  // Start reports no result, so the answer is 200 whether or not a window appears.
  browser.Start(std::string("http://") + platform::kLoopbackHost + ":" + port);
  return http::Response::Json(200, http::OkMessage("Browser triggered"));
}

}  // namespace vm
