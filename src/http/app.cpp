#include "http/app.h"

#include <cstdio>
#include <memory>

#include "http/core_api.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/ws_server.h"

namespace vm::http {
namespace {
constexpr const char* kBundleDir = "frontend/dist";
}

Result<Handler> BuildApp(const config::Config& config, const std::function<void(Router&)>& registerRoutes,
                         const FileTree& files) {
  const bool debug = config.Server.Mode != "release";
  if (debug) {
    std::fputs("[http-debug] running in \"debug\" mode; set server.mode to \"release\" in production\n", stdout);
    std::fflush(stdout);
  }

  if (!files.IsDir(kBundleDir))
    return Error("Failed to load embedded frontend",
                 Error(std::string("open ") + kBundleDir + ": file does not exist"));
  auto bundle = std::make_shared<const SubFS>(files, kBundleDir);
  auto index = bundle->Read("index.html");
  if (!index)
    return Error("Failed to read index.html from embedded frontend",
                 Error(std::string("open ") + kBundleDir + "/index.html: file does not exist"));

  auto router = std::make_shared<Router>();
  router->SetFallback(MakeFallback(bundle, std::make_shared<const std::string>(std::move(*index))));
  if (registerRoutes) registerRoutes(*router);
  router->Get("/health", Health);
  // A GET /ws that asks for an upgrade never reaches the router: the server hands it to the
  // WebSocket channel. One that does not is refused here.
  router->Get("/ws", ws::Server::ServePlain);
  // GET /ws is taken over by the server before routing (see http/upgrade.h).

  Handler routed = [router](Request& req) { return router->Dispatch(req); };
  return WithRecovery(WithCrossOrigin(std::move(routed)));
}

}  // namespace vm::http
