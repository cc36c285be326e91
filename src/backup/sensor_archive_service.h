#pragma once
// The per-sensor archives: each device's long-term trace history in a file of its own,
// <root>/<label>.db (backup/archive_file.h), the label being the device's analytics label or, for
// a device without one, its id.
//
//   backup::ArchiveGuard guard;                        // one per process
//   backup::SensorArchiveService archives(db, guard);  // one per request
//   auto file = archives.ExportDevice("ph1");          // copies the label's new trace rows in
//
// The export appends: a trace already archived (same id) is skipped, and rows the main database
// has since dropped stay in the file. Browsing (points, point deletion, archive deletion) runs one
// operation at a time over all labels, under the guard's lock; an export holds that lock only to
// mark its label, so one export per label runs at a time while the others go on beside it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/archive_time.h"
#include "core/error.h"
#include "core/time_service.h"
#include "db/sensor_average.h"

namespace vm::db {
class Database;
}

namespace vm::backup {

// What the archives share process-wide: the one lock of browsing and pruning, and the set of
// labels under export, which that lock guards.
class ArchiveGuard {
 public:
  // Marks `label` as under export; false when it already is.
  bool BeginExport(const std::string& label);
  void EndExport(const std::string& label);
  bool Exporting(const std::string& label);
  std::mutex& Lock() { return mu_; }

 private:
  std::mutex mu_;
  std::set<std::string> exporting_;
};

struct ArchiveOptions {
  std::filesystem::path root = std::filesystem::path(db::kSensorArchivesRoot);
  NowFunction now;  // the metadata's sync times; empty: the system clock
};

// A consistent copy of an archive for a download, made while its label was still under export.
// The caller owns the file (it is not an archive; remove it when sent).
struct ArchiveDownload {
  std::filesystem::path file;
  std::optional<std::chrono::system_clock::time_point> modified;  // the archive's own
};

// One entry of the device list.
struct SensorInfo {
  std::string AnalyticsLabel;
  std::string DeviceName;
  std::string DeviceType;
  std::string ResourceRole;
  std::string ModelID;
  int64_t LiveRecordsCount = 0;
  int64_t ArchiveRecordsCount = 0;
  int64_t RecordsCount = 0;
  std::optional<ArchiveTime> LiveFirstSeen, LiveLastSeen, ArchiveFirstSeen, ArchiveLastSeen, FirstSeen, LastSeen;
  bool AlreadyArchived = false;
  std::optional<std::chrono::system_clock::time_point> ArchivedAt;
  int64_t ArchiveSizeBytes = 0;

  // Members in field order; counts and sizes of 0 in the archive and absent times left out.
  void WriteJson(std::string& out) const;
};

// One archived point; absent values are left out of its JSON, as are empty texts.
struct ArchivePoint {
  int64_t ID = 0;
  std::string Timestamp;  // RFC 3339, or the stored text when it is not a date and time
  std::optional<double> SensorVal, RawVal;
  std::optional<std::string> RawUnit;
  std::optional<double> ActuatorMl, ActuatorDuration, CapturedFlow;
  std::optional<std::string> Status, ErrorMsg;

  void WriteJson(std::string& out) const;
};

struct ArchiveInspection {
  std::map<std::string, std::string> Metadata;
  std::vector<ArchivePoint> Points;  // written as null when empty

  void WriteJson(std::string& out) const;
};

inline constexpr int kMaxArchivePoints = 50000;

class SensorArchiveService {
 public:
  SensorArchiveService(db::Database& db, ArchiveGuard& guard, ArchiveOptions options = {});

  // Copies the label's trace rows that the archive lacks into it, refreshes its identity keys and
  // statistics, and answers the file. With `download`, also makes the download's copy before the
  // label leaves the export. Errors: "analytics label is required", the label check's own text,
  // "export already in progress for label: <label>", and the step texts of archive_export.cpp.
  Result<std::filesystem::path> ExportDevice(const std::string& label, ArchiveDownload* download = nullptr);

  // Every device and every label of the trace table, with their live and archived counts and
  // times, sorted by lower-cased name, then label. Failed queries only leave their values out.
  std::vector<SensorInfo> ListDevices();

  // The archive's metadata and its earliest points (at most `limit`, 50,000 for any value outside
  // 1 to 50,000) between the bounds (texts compared with the stored times as text; empty: none).
  Result<ArchiveInspection> GetDeviceArchivePoints(const std::string& label, int limit, const std::string& from,
                                                   const std::string& to);

  // Deletes the points of `ids`, then those between the bounds, in one transaction; answers the
  // metadata after refreshing the statistics.
  Result<std::map<std::string, std::string>> DeleteArchivePoints(const std::string& label,
                                                                 const std::vector<int64_t>& ids,
                                                                 const std::string& from, const std::string& to);

  // Removes the archive file; succeeds when there is none.
  Status DeleteDeviceArchive(const std::string& label);

 private:
  Result<std::filesystem::path> ArchivePath(const std::string& label) const;
  Result<std::filesystem::path> CopyIn(const std::string& label, const std::filesystem::path& file,
                                       ArchiveDownload* download);
  Status MakeArchiveFolder() const;

  db::Database& db_;
  ArchiveGuard& guard_;
  ArchiveOptions options_;
};

}  // namespace vm::backup
