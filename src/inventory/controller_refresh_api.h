#pragma once
// REST handlers of controller liveness, under /api/hardware.
#include "core/http_message.h"

namespace vm::hardware {
class HardwareService;
}

namespace vm::inventory {
// POST /api/hardware/controllers/:id/refresh (route parameter "id"): runs the liveness check and
// waits for it.
http::Response RefreshController(hardware::HardwareService& svc, http::Request& req);
// POST /api/hardware/sync-status: starts a refresh of every always-on controller and answers at once.
http::Response SyncStatus(hardware::HardwareService& svc, http::Request& req);
}  // namespace vm::inventory
