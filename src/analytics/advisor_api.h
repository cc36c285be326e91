#pragma once
// The REST face of the irrigation advisor, on /api/advisor:
//   POST /run              a calibration run of the one template, "irrigation_calibration"
//   GET  /sensors          the sensors the template can use, with their archive information
//   GET  /substrates       the substrate presets
//   GET  /sensor-profile   a sensor's cycles, suggested trigger and baseline
// Every answer holds exactly "success", "data" and "error", null for the one not used.
#include "analytics/irrigation_advisor.h"
#include "core/http_message.h"
#include "core/http_routes.h"

namespace vm::analytics {

class AdvisorHandler {
 public:
  explicit AdvisorHandler(const AdvisorService& advisor) : advisor_(advisor) {}

  http::Response RunTemplate(http::Request& req) const;
  http::Response GetCompatibleSensors(http::Request& req) const;
  http::Response GetSubstratePresets(http::Request& req) const;
  http::Response GetSensorProfile(http::Request& req) const;

 private:
  const AdvisorService& advisor_;
};

// `advisor` must outlive the router.
void RegisterAdvisorRoutes(const http::Routes::Group& group, const AdvisorService& advisor);

}  // namespace vm::analytics
