#pragma once
// GET /api/system/status, GET /api/system/info and POST /api/system/info/check: whether the
// process and its database are alive, the program version and what the update check found.
#include <chrono>
#include <functional>

#include "core/http_message.h"

namespace vm {

class UpdateChecker;

struct SystemStatusSource {
  // Borrows a connection of the database pool and asks it something; true when both work. It
  // waits as long as the pool makes it wait.
  std::function<bool()> pingDatabase;
  std::chrono::steady_clock::time_point started;               // the process start, the base of the uptime
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when empty
};

// 200 {"dbConnected", "session": null, "status": "online" or "degraded", "uptimeSeconds"}, without
// the success wrapper.
http::Response GetSystemStatus(const SystemStatusSource& source, http::Request& req);
// 200 {"success": true, "data": {the version, "os": "windows" and the checker's last result}}.
http::Response GetSystemInfo(const UpdateChecker& updates, http::Request& req);
// Runs a manual check (up to its time-out, or while another manual check runs up to its wait),
// then answers like GetSystemInfo.
http::Response TriggerUpdateCheck(UpdateChecker& updates, http::Request& req);

}  // namespace vm
