#pragma once
// POST /scan on the /api/discovery group: looks for boards on the local network.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/http_message.h"
#include "core/http_routes.h"

namespace vm::board {

class DiscoveryService;

// The body of the scan call, defaults filled in.
struct ScanRequest {
  std::int64_t startPort = 0;    // 0: 8888
  std::int64_t endPort = 0;      // 0: the start port
  std::string broadcastAddress;  // empty: 255.255.255.255
  std::int64_t timeout = 0;      // milliseconds; 0: 3000, below 0 stands for 3000 in the scan
};

// The largest time-out a scan may ask for. The request and its connection are held for the
// whole time-out, so a day-long one would tie up a server task for a day.
inline constexpr std::int64_t kMaxScanTimeoutMs = 60'000;

// Decodes the body (members matched by key, else ignoring letter case; a missing or null member
// keeps its default), fills the defaults in the order start port, end port, broadcast address,
// time-out, and refuses a port outside 1-65535 or a time-out above kMaxScanTimeoutMs. The error
// text is what the answer carries as "details".
Result<ScanRequest> ParseScanRequest(const std::string& body);

// 200 {"success":true,"data":[<board>...]} (an empty list when none answered); 400 "Invalid scan
// request" and 500 "Scan failed", each with "details". Holds the request for the whole time-out.
http::Response PostDiscoveryScan(const DiscoveryService& discovery, http::Request& req);

void RegisterDiscoveryRoutes(const http::Routes::Group& group, const DiscoveryService& discovery);

}  // namespace vm::board
