#include "hardware/preflight.h"

#include <unordered_map>

#include "core/log.h"
#include "db/device_store.h"
#include "hardware/reading_age.h"

namespace vm::hardware {
namespace {

// Whether the device's fallback settings let it stand in for a reading it cannot take now; the
// reason code when they do not, "" when they do.
std::string FallbackVerdict(const db::Device& d, std::chrono::system_clock::time_point now) {
  const db::ValidationConfig v = d.Config.Validation.value_or(db::ValidationConfig{});
  const std::string action = v.FallbackAction.empty() ? "error" : v.FallbackAction;
  if (action == "error") return "NO_FALLBACK";
  if (action == "useDefault") return v.DefaultValue ? "" : "NO_DEFAULT_CONFIGURED";
  if (action == "useLastValid") {
    if (d.LastReading && d.LastReading->Value) {
      const int64_t limitMs = v.StaleTimeoutMs > 0 ? v.StaleTimeoutMs : kPreFlightDefaultStaleMs;
      // Whole milliseconds, the fraction dropped; a reading without a timestamp is older than any
      // limit.
      const int64_t ageMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(ReadingAge(now, d.LastReading->Timestamp)).count();
      if (ageMs <= limitMs) return "";
    }
    return v.DefaultValue ? "" : "STALE_OR_NO_CACHE";
  }
  return "UNKNOWN_FALLBACK";
}

}  // namespace

PreFlightResult CanDevicesExecute(db::Database& db, const std::vector<DeviceEntry>& entries,
                                  std::chrono::system_clock::time_point now) {
  PreFlightResult result;
  if (entries.empty()) return result;

  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) ids.push_back(e.DeviceID);  // the store binds each distinct id once
  auto rows = db::FindLiveDevices(db, ids);
  if (!rows) {
    log::Error("PreFlight: Failed to fetch devices", {{"error", rows.error()}});
    PreFlightIssue issue;
    issue.DeviceID = "system";
    issue.DeviceName = "Database";
    issue.Status = "error";
    issue.Reason = "DB_FETCH_FAILED";
    result.CanExecute = false;
    result.Issues.push_back(std::move(issue));
    return result;
  }
  std::unordered_map<std::string, const db::Device*> byId;
  for (const auto& d : *rows) byId.emplace(d.ID, &d);

  for (const auto& e : entries) {
    auto it = byId.find(e.DeviceID);
    if (it == byId.end()) {
      result.Issues.push_back({"", "", e.NodeLabel, e.DeviceID, "Unknown", "missing", "DEVICE_NOT_FOUND"});
      continue;
    }
    const db::Device& d = *it->second;
    std::string reason;
    if (d.Status == "online") {
      continue;
    } else if (d.Status == "sleeping") {
      // A sleeping board takes no command, but its stored last reading still serves a read.
      if (e.NodeType == "ACTUATOR_SET") reason = "CONTROLLER_SLEEPING_NO_COMMAND";
    } else {
      reason = FallbackVerdict(d, now);
    }
    if (!reason.empty()) result.Issues.push_back({"", "", e.NodeLabel, d.ID, d.Name, d.Status, reason});
  }
  result.CanExecute = result.Issues.empty();
  return result;
}

}  // namespace vm::hardware
