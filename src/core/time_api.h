#pragma once
#include "core/http_message.h"

namespace vm {
class TimeService;
// GET /api/time
http::Response GetTimeStatus(TimeService& time, http::Request& req);
// GET /api/time for a process that may not have the service (503 "Time service not initialized").
http::Response GetTimeStatus(TimeService* time, http::Request& req);
// POST /api/time/timezone
http::Response SetTimezone(TimeService& time, http::Request& req);
}  // namespace vm
