#pragma once
// The lifecycle's REST routes on the /api/system group.
#include <string>

#include "core/http_routes.h"

namespace vm {
class LifecycleService;
}
namespace vm::platform {

class BrowserManager;

// POST /lifecycle and GET /lifecycle/browser; `port` is server.port, for the window's address.
void RegisterLifecycleRoutes(const http::Routes::Group& system, LifecycleService& lifecycle, BrowserManager& browser,
                             std::string port);

}  // namespace vm::platform
