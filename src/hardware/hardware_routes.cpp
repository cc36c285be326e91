/*
 * Adds two GET routes, each passing its request to a handler function.
 */
#include "hardware/hardware_routes.h"

#include <memory>

#include "hardware/calibration_api.h"
#include "hardware/units_api.h"

namespace vm::hardware {

void RegisterUnitsRoutes(const http::Routes::Group& system, const Service& units) {
  // The handler keeps only a reference, so `units` must outlive the routes.
  system.Get("/units-config", [&units](http::Request& req) { return GetUnitsConfig(units, req); });
}

void RegisterCalibrationRoutes(const http::Routes::Group& api, const FileTree* configFiles) {
  // Shared with the handler below, so the controller lives on after this function returns.
  auto calibration = std::make_shared<CalibrationController>(CalibrationController{configFiles});
  api.Get("/calibration/strategies", [calibration](http::Request& req) { return GetStrategies(*calibration, req); });
}

}  // namespace vm::hardware
