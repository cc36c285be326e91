#pragma once
// REST handler of the units catalog, under /api/system.
#include "core/http_message.h"

namespace vm::hardware {
class Service;
// GET /api/system/units-config: {"success": true, "data": {"categories": ...}}, the categories
// as the catalog was read (null when it failed to load).
http::Response GetUnitsConfig(const Service& svc, http::Request& req);
}  // namespace vm::hardware
