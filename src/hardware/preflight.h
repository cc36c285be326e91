#pragma once
// The pre-flight check of a flow: can every device its blocks name take part right now?
//
// Answered from the stored rows alone (status, fallback settings, last reading), never from a
// board, so the flow guard can ask before every run without waking anything. A device that is not
// online may still pass when its fallback settings say how to stand in for a missing reading.
//
//   std::vector<DeviceEntry> entries = {{"d1", "SENSOR_READ", "Read pH"}};
//   PreFlightResult r = CanDevicesExecute(db, entries, now);
//   if (!r.CanExecute) for (const auto& i : r.Issues) publish(i.ToJson());
//
// No state and no locks: calls may run on any task at once.
#include <chrono>
#include <string>
#include <vector>

#include "contracts/preflight.h"
#include "core/json.h"

namespace vm::db {
class Database;
}

namespace vm::hardware {

// How old a last reading may be for "useLastValid" when the device sets no positive stale limit.
inline constexpr int64_t kPreFlightDefaultStaleMs = 60'000;

// Judges every entry, in order, duplicates included (a device named by several blocks may give one
// issue per block). The devices are read in one statement with their distinct ids bound; a
// soft-deleted device is not found. Never fails: a failed read is logged and answered as the one
// issue "DB_FETCH_FAILED". No entries: CanExecute true without touching the database. `now` is
// compared with the last readings' timestamps.
PreFlightResult CanDevicesExecute(db::Database& db, const std::vector<DeviceEntry>& entries,
                                  std::chrono::system_clock::time_point now);

}  // namespace vm::hardware
