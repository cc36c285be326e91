/*
 * Serves the network list over HTTP, asking the system again on each request.
 */
#include "platform/network_interfaces_api.h"

#include "platform/network_interfaces.h"

namespace vm::platform {

http::Response GetNetworkInterfacesAnswer(http::Request&) {
  return http::Response::Json(200, http::Ok(NetworkInterfacesJson(GetNetworkInterfaces())));
}

// The path is relative to the group passed in.
void RegisterNetworkInterfaceRoutes(const http::Routes::Group& system) {
  system.Get("/network-interfaces", GetNetworkInterfacesAnswer);
}

}  // namespace vm::platform
