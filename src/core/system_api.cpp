/*
 * Answers the system status and version requests as JSON. The status request pings the database in
 * the calling thread and works out the uptime. Both info requests share one builder and differ in
 * whether they pass it the stored result or that of a new check, so their answers have the same
 * shape.
 */
#include "core/system_api.h"

#include <cstdint>

#include "core/json.h"
#include "core/update_checker.h"
#include "core/version.h"

namespace vm {
namespace {

http::Response InfoAnswer(const UpdateStatus& status) {
  // The UI offers the Windows package whatever this machine runs, so "os" stays "windows".
  return http::Response::Json(200, http::Ok(json::Map({{"version", Version()},
                                                       {"os", "windows"},
                                                       {"updateAvailable", status.available},
                                                       {"latestVersion", status.latestVersion},
                                                       {"downloadURLWindows", status.downloadURLWindows},
                                                       {"downloadURLLinux", status.downloadURLLinux}})));
}

}  // namespace

http::Response GetSystemStatus(const SystemStatusSource& source, http::Request&) {
  // Without a ping function the database counts as not connected; calling an empty std::function
  // would throw.
  const bool connected = source.pingDatabase && source.pingDatabase();
  const auto now = source.now ? source.now() : std::chrono::steady_clock::now();
  // Whole seconds, rounded down: 59.9 s gives 59. A start later than `now` gives a negative count,
  // which is answered as 0.
  const int64_t uptime = std::chrono::floor<std::chrono::seconds>(now - source.started).count();
  return http::Response::Json(200, json::Map({{"session", nullptr},
                                              {"status", connected ? "online" : "degraded"},
                                              {"uptimeSeconds", uptime < 0 ? 0 : uptime},
                                              {"dbConnected", connected}}));
}

http::Response GetSystemInfo(const UpdateChecker& updates, http::Request&) { return InfoAnswer(updates.GetStatus()); }

http::Response TriggerUpdateCheck(UpdateChecker& updates, http::Request&) { return InfoAnswer(updates.Check()); }

}  // namespace vm
