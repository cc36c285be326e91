/*
 * Turns the body of a scan call into a checked ScanRequest, runs the scan and answers with JSON.
 * PostDiscoveryScan calls ParseScanRequest first and answers 400 when that fails, so it hands the
 * service ports that are in range and defaults that are filled in; a failed scan answers 500.
 * Nothing is kept between calls.
 */
#include "board/discovery_api.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "board/discovery.h"
#include "core/json_decode.h"

namespace vm::board {
namespace {

constexpr std::int64_t kDefaultScanPort = 8888;
constexpr const char* kDefaultBroadcast = "255.255.255.255";

constexpr const char* kRecord = "ScanRequest";

bool IsPort(std::int64_t p) { return p >= 1 && p <= 65535; }

}  // namespace

Result<ScanRequest> ParseScanRequest(const std::string& body) {
  std::string err;
  auto parsed = json::TryParse(body, &err);
  if (!parsed) return Error(err);
  ScanRequest r;
  // A body of JSON null skips the decoding and leaves the fields at zero or empty, so it scans
  // with the defaults.
  if (!parsed->is_null()) {
    if (!parsed->is_object())
      return Error("json: cannot unmarshal " + json::KindName(*parsed) + " into value of type ScanRequest");
    // The ports and the timeout are declared "int": a fraction or a magnitude past 64 bits does not decode.
    for (Status st : {json::DecodeInt(*parsed, kRecord, "startPort", r.startPort, "int"),
                      json::DecodeInt(*parsed, kRecord, "endPort", r.endPort, "int"),
                      json::DecodeString(*parsed, kRecord, "broadcastAddress", r.broadcastAddress),
                      json::DecodeInt(*parsed, kRecord, "timeout", r.timeout, "int")})
      if (!st) return st.error();
  }

  // Defaults come before the range checks because 0 would fail IsPort. The end port follows the
  // resolved start port: {"startPort":9000} gives 9000 to 9000, an empty object 8888 to 8888.
  if (r.startPort == 0) r.startPort = kDefaultScanPort;
  if (r.endPort == 0) r.endPort = r.startPort;
  if (r.broadcastAddress.empty()) r.broadcastAddress = kDefaultBroadcast;
  if (r.timeout == 0) r.timeout = kDefaultDiscoveryTimeoutMs;

  if (!IsPort(r.startPort)) return Error("startPort must be between 1 and 65535");
  if (!IsPort(r.endPort)) return Error("endPort must be between 1 and 65535");
  if (r.timeout > kMaxScanTimeoutMs) return Error("timeout must be at most 60000 ms");
  return r;
}

http::Response PostDiscoveryScan(const DiscoveryService& discovery, http::Request& req) {
  auto request = ParseScanRequest(req.body);
  if (!request) return http::Response::Json(400, http::FailDetails("Invalid scan request", request.error().Message()));
  // Below zero the time-out means the default, so only the lower end needs a clamp to fit an int.
  const int timeout = static_cast<int>(std::max<std::int64_t>(request->timeout, -1));
  // The port casts lose nothing: both were checked as 64-bit values, where 4294967376 is refused
  // rather than cut down to 80.
  auto found = discovery.Scan(static_cast<int>(request->startPort), static_cast<int>(request->endPort),
                              request->broadcastAddress, timeout);
  if (!found) return http::Response::Json(500, http::FailDetails("Scan failed", found.error().Message()));
  json::Value list = json::Value::array();
  for (const auto& d : *found) list.push_back(ToJson(d));
  return http::Response::Json(200, http::Ok(std::move(list)));
}

void RegisterDiscoveryRoutes(const http::Routes::Group& group, const DiscoveryService& discovery) {
  // The handler keeps a reference, so the service must outlive the registered route.
  group.Post("/scan", [&discovery](http::Request& req) { return PostDiscoveryScan(discovery, req); });
}

}  // namespace vm::board
