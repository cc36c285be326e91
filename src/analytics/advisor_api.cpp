/*
 * Turns HTTP requests into calls on AdvisorService and wraps the results as JSON. A handler that
 * meets bad input or a failed result returns early through AdvisorFailure; otherwise the data goes
 * out through AdvisorAnswer. The handlers keep nothing between requests but a reference to the
 * service, which RegisterAdvisorRoutes passes in when it binds them to their paths.
 */
#include "analytics/advisor_api.h"

#include <string>

#include "core/log.h"
#include "db/device_store.h"

namespace vm::analytics {
namespace {

http::Response AdvisorAnswer(json::Value data) {
  json::Value v = json::Value::object();
  v["success"] = true;
  v["data"] = std::move(data);
  v["error"] = nullptr;
  return http::Response::Json(200, v);
}

// `status` becomes the HTTP status only; the body carries just the message, so a client tells 400
// from 500 by the response code.
http::Response AdvisorFailure(int status, const std::string& error) {
  json::Value v = json::Value::object();
  v["success"] = false;
  v["data"] = nullptr;
  v["error"] = error;
  return http::Response::Json(status, v);
}

}  // namespace

http::Response AdvisorHandler::RunTemplate(http::Request& req) const {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return AdvisorFailure(400, "Invalid request payload: " + err);
  auto request = AdvisorRunRequest::FromJson(*body);
  if (!request) return AdvisorFailure(400, "Invalid request payload: " + request.error().Message());
  // The default is filled in before the comparison, so an empty id runs the calibration while an
  // unknown one is refused.
  if (request->templateId.empty()) request->templateId = kIrrigationCalibrationTemplate;
  if (request->templateId != kIrrigationCalibrationTemplate)
    return AdvisorFailure(400, "Unsupported advisor template: " + request->templateId);
  auto result = advisor_.RunIrrigationCalibration(*request);
  // A failed run is answered with 400 whatever its cause, unlike the two sensor reads below, which
  // answer 500.
  if (!result) {
    log::Error("Failed to execute irrigation calibration template", {{"error", result.error()}});
    return AdvisorFailure(400, result.error().Message());
  }
  return AdvisorAnswer(result->ToJson());
}

http::Response AdvisorHandler::GetCompatibleSensors(http::Request& req) const {
  const std::string templateId = req.QueryOr("template_id", kIrrigationCalibrationTemplate);
  auto devices = advisor_.GetCompatibleSensors(templateId);
  if (!devices) {
    log::Error("Failed to fetch compatible sensors for advisor", {{"error", devices.error()}});
    return AdvisorFailure(500, devices.error().Message());
  }
  // Starting from an array keeps `data` a list, [] and not null, when no sensor fits.
  json::Value list = json::Value::array();
  for (json::Value& d : advisor_.EnrichSensorsWithArchiveInfo(*devices)) list.push_back(std::move(d));
  return AdvisorAnswer(std::move(list));
}

http::Response AdvisorHandler::GetSubstratePresets(http::Request&) const {
  json::Value list = json::Value::array();
  for (const SubstratePreset& p : AdvisorService::GetSubstratePresets()) list.push_back(p.ToJson());
  return AdvisorAnswer(std::move(list));
}

http::Response AdvisorHandler::GetSensorProfile(http::Request& req) const {
  const std::string label = req.QueryOr("analytics_label", "");
  // A missing parameter reads as "" through the default above and is refused here, before the
  // advisor is asked.
  if (label.empty()) return AdvisorFailure(400, "analytics_label query parameter is required");
  auto profile = advisor_.GetSensorProfile(label);
  if (!profile) {
    log::Error("Failed to fetch advisor sensor profile", {{"error", profile.error()}, {"label", label}});
    return AdvisorFailure(500, profile.error().Message());
  }
  return AdvisorAnswer(profile->ToJson());
}

void RegisterAdvisorRoutes(const http::Routes::Group& group, const AdvisorService& advisor) {
  // Each lambda copies `h`, so the handler may end with this function; the copies still refer to
  // the same `advisor`.
  const AdvisorHandler h(advisor);
  group.Post("/run", [h](http::Request& req) { return h.RunTemplate(req); });
  group.Get("/sensors", [h](http::Request& req) { return h.GetCompatibleSensors(req); });
  group.Get("/substrates", [h](http::Request& req) { return h.GetSubstratePresets(req); });
  group.Get("/sensor-profile", [h](http::Request& req) { return h.GetSensorProfile(req); });
}

}  // namespace vm::analytics
