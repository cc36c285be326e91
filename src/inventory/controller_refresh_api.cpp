#include "inventory/controller_refresh_api.h"

#include "hardware/hardware_service.h"

namespace vm::inventory {

http::Response RefreshController(hardware::HardwareService& svc, http::Request& req) {
  if (Status st = svc.RefreshController(req.Param("id")); !st)
    return http::Response::Json(500, http::Fail(st.error().Message()));
  return http::Response::Json(200, http::OkMessage("Controller refreshed"));
}

http::Response SyncStatus(hardware::HardwareService& svc, http::Request&) {
  (void)svc.SyncAllControllers();
  return http::Response::Json(200, http::OkMessage("Global sync triggered"));
}

}  // namespace vm::inventory
