#pragma once
// The remote link's REST routes under /api/system/vml: its status with the secrets masked, its
// settings (changed live and written into the vml section of config.yaml), and connect and
// disconnect by hand.
#include <string>

#include "core/http_routes.h"

namespace vm::remote {

class LinkClientManager;

// `manager` may be null (no link manager): the status is then built from the configuration and
// connect and disconnect answer 503. `workDir` holds config.yaml.
void RegisterRemoteLinkRoutes(const http::Routes::Group& system, LinkClientManager* manager,
                              const std::string& workDir = ".");

}  // namespace vm::remote
