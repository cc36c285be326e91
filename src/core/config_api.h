#pragma once
#include "core/http_message.h"

namespace vm::config {
// GET /api/system/config
http::Response GetConfig(http::Request& req);
// PUT /api/system/config
http::Response UpdateConfig(http::Request& req);
}  // namespace vm::config
