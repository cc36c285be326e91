#pragma once
// The average of a sensor's recorded readings over the last N seconds, from the readings that flow
// runs left in "execution_traces" and, for a sensor with an analytics label, the older readings
// moved into its archive file <archives root>/<label>.db (table "raw_traces"). A reading present
// in both is counted once: archive rows count only before the earliest trace row found.
//
//   auto avg = db::CalculateSensorAverage(db, "ph-1", 1800, {.time = &timeService});
//   if (avg) use(avg->Value, avg->Count);
//
// Stored times carry their offset (or none, for UTC), so the window is compared as instants.
// Keeps no state: the ticker and request handlers may call it at the same time. The archive file
// is opened read-only for one query per call; its writer may be writing it meanwhile.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vm {
class TimeService;
}

namespace vm::db {

class Database;

// Where the per-sensor archive files live, relative to the working directory.
inline constexpr std::string_view kSensorArchivesRoot = "data/archives/sensors";

// The one check of an archive file name, for every reader and writer of the archives: an analytics
// label is outside input. Refuses an empty label and one holding "/", "\", "..", ":" or a control
// character, and a path that would not stay directly under `root` (a symbolic link that leads out
// included). Answers root/<label>.db; the file need not exist.
Result<std::filesystem::path> SensorArchiveFile(const std::filesystem::path& root, std::string_view label);

struct SensorAverage {
  double Value = 0;
  int64_t Count = 0;
};

struct SensorAverageOptions {
  // Now and the zone of the grower's day, possibly simulated; null: the system clock.
  const TimeService* time = nullptr;
  std::filesystem::path archivesRoot = std::filesystem::path(kSensorArchivesRoot);
};

// `sensor` is a device id or an analytics label; the first device whose id or label equals it
// gives both, otherwise the text stands for both. Errors: "invalid period %d seconds", "failed to
// query sensor history: <cause>", "no historical readings in window". Everything about the device
// lookup and the archive file fails softly (the archive then adds nothing).
Result<SensorAverage> CalculateSensorAverage(Database& db, const std::string& sensor, int64_t periodSeconds,
                                             const SensorAverageOptions& options = {});

}  // namespace vm::db
