#pragma once
#include <string>

#include "core/http_message.h"

namespace vm {
class LifecycleService;
namespace platform {
class BrowserManager;
}

// POST /api/system/lifecycle
http::Response PostLifecycle(LifecycleService& lifecycle, http::Request& req);
// GET /api/system/lifecycle/browser: opens the UI window at the loopback address and port.
http::Response GetLifecycleBrowser(platform::BrowserManager& browser, const std::string& port, http::Request& req);
}  // namespace vm
