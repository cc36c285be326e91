#pragma once
// Assembles the one handler of the listening server: recovery, cross-origin, the route table,
// GET /health and the fallback that serves the web UI.
#include <functional>

#include "core/config.h"
#include "core/embedded_fs.h"
#include "core/error.h"
#include "core/http_message.h"
#include "http/router.h"

namespace vm::http {

// `files` is a tree holding the web bundle in its folder frontend/dist (the compiled-in files);
// it must outlive the handler. `registerRoutes` puts the REST route table on the router, before
// GET /health and GET /ws. index.html is read once, here.
//
// Fails with "Failed to load embedded frontend" when the bundle is missing and with "Failed to
// read index.html from embedded frontend" when it has no index.html; the error's cause says why
// (the caller logs it as the field "error").
//
// `config.Server.Mode` "release" keeps the server's own debug output quiet; any other mode prints
// a one-line warning on standard output.
Result<Handler> BuildApp(const config::Config& config, const std::function<void(Router&)>& registerRoutes,
                         const FileTree& files);

}  // namespace vm::http
