#pragma once
// GET /network-interfaces on the /api/system group: the machine's IPv4 networks.
#include "core/http_message.h"
#include "core/http_routes.h"

namespace vm::platform {

// 200 {"success": true, "data": [<entry>...]}; "data" is null when the machine has no entry.
http::Response GetNetworkInterfacesAnswer(http::Request& req);

void RegisterNetworkInterfaceRoutes(const http::Routes::Group& system);

}  // namespace vm::platform
