/*
 * Binds the lifecycle handlers to their paths.
 */
#include "platform/lifecycle_routes.h"

#include "platform/lifecycle_api.h"

namespace vm::platform {

void RegisterLifecycleRoutes(const http::Routes::Group& system, LifecycleService& lifecycle, BrowserManager& browser,
                             std::string port) {
  // The handlers hold references, so the lifecycle service and the browser manager must outlive
  // the routes; the port text is moved into its handler.
  system.Post("/lifecycle", [&lifecycle](http::Request& req) { return PostLifecycle(lifecycle, req); });
  system.Get("/lifecycle/browser", [&browser, port = std::move(port)](http::Request& req) {
    return GetLifecycleBrowser(browser, port, req);
  });
}

}  // namespace vm::platform
