#include "db/sensor_average.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>

#include "core/json.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/time_text.h"

namespace vm::db {
namespace fs = std::filesystem;

namespace {

// A period longer than this reaches back before any reading could have been recorded; capping it
// keeps the window's start inside the clock's range.
constexpr int64_t kLongestPeriodSeconds = int64_t{100} * 366 * 24 * 3600;

// The archive's writer may hold its lock for a moment; a reader that gives up adds nothing.
constexpr int kArchiveBusyTimeoutMs = 2000;

Error RefusedLabel(std::string_view label, const std::string& why) {
  return Error("archive label " + json::Dump(json::Value(json::SanitizeUtf8(label))) + " refused: " + why);
}

// The folder itself, without a trailing separator, with symbolic links of existing parts resolved.
std::optional<fs::path> ResolvedFolder(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  if (!r.has_filename()) r = r.parent_path();
  return r;
}

// A stored reading as a number: an integer, a real, or a text that is exactly one; else none.
std::optional<double> ReadingOf(const SQLite::Column& c) {
  if (c.isInteger() || c.isFloat()) {
    const double v = c.getDouble();
    if (std::isfinite(v)) return v;
    return std::nullopt;
  }
  if (!c.isText()) return std::nullopt;
  const std::string s = c.getString();
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

struct Sums {
  double Sum = 0;
  int64_t Count = 0;
  std::optional<double> Earliest;  // julian day of the earliest trace row counted
};

// Adds the archive's readings of the window to `sums`; every failure adds nothing.
void AddArchivedReadings(const fs::path& file, const std::string& from, const std::string& to, Sums& sums) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;  // a sensor without archive is the usual case
  try {
    SQLite::Database archive(file.string(), SQLite::OPEN_READONLY, kArchiveBusyTimeoutMs);
    std::string sql =
        "SELECT sensor_val FROM raw_traces WHERE sensor_val IS NOT NULL"
        " AND julianday(timestamp) >= julianday(?1) AND julianday(timestamp) <= julianday(?2)";
    // Rows that reached the trace table as well are counted there.
    if (sums.Earliest) sql += " AND julianday(timestamp) < ?3";
    SQLite::Statement q(archive, sql);
    q.bind(1, from);
    q.bind(2, to);
    if (sums.Earliest) q.bind(3, *sums.Earliest);
    double sum = 0;
    int64_t count = 0;
    while (q.executeStep()) {
      if (auto v = ReadingOf(q.getColumn(0))) {
        sum += *v;
        ++count;
      }
    }
    sums.Sum += sum;
    sums.Count += count;
  } catch (const SQLite::Exception&) {
    // An archive that cannot be opened or read is skipped: it only ever adds older readings.
  }
}

}  // namespace

Result<fs::path> SensorArchiveFile(const fs::path& root, std::string_view label) {
  if (label.empty()) return RefusedLabel(label, "empty");
  for (unsigned char ch : label) {
    if (ch < 0x20 || ch == 0x7f) return RefusedLabel(label, "control character");
    if (ch == '/' || ch == '\\' || ch == ':') return RefusedLabel(label, "path character");
  }
  if (label.find("..") != std::string_view::npos) return RefusedLabel(label, "path character");

  const fs::path file = root / (std::string(label) + ".db");
  const auto folder = ResolvedFolder(root);
  const auto resolved = ResolvedFolder(file);
  if (!folder || !resolved || resolved->parent_path() != *folder) {
    return RefusedLabel(label, "leaves the archive folder");
  }
  return file;
}

Result<SensorAverage> CalculateSensorAverage(Database& db, const std::string& sensor, int64_t periodSeconds,
                                             const SensorAverageOptions& options) {
  using std::chrono::seconds;
  if (periodSeconds < 1) return Error("invalid period " + std::to_string(periodSeconds) + " seconds");

  Time now{};
  TimeZone zone = TimeZone::Local();
  if (options.time != nullptr) {
    const ZonedTime local = options.time->LocalNow();
    now = local.instant;
    zone = local.zone;
  } else {
    now = std::chrono::system_clock::now();
  }
  const Time start = now - seconds(std::min(periodSeconds, kLongestPeriodSeconds));
  // Written in the grower's zone with its offset, so the database reads them as the same instants.
  const std::string from = FormatDbTimeAt(start, zone.OffsetAt(start));
  const std::string to = FormatDbTimeAt(now, zone.OffsetAt(now));

  std::string deviceId = sensor;
  std::string label = sensor;
  if (auto found = FindDeviceByIdOrLabel(db, sensor); found && found->has_value()) {
    deviceId = (*found)->ID;
    label = (*found)->AnalyticsLabel;
  }

  auto traced = db.Try([&](SQLite::Database& c) {
    std::string who;
    if (!label.empty() && !deviceId.empty() && label != deviceId) {
      who = "(analytics_label = ?3 OR device_id = ?4)";
    } else if (!label.empty()) {
      who = "(analytics_label = ?3 OR device_id = ?3)";
    } else {
      who = "device_id = ?4";
    }
    SQLite::Statement q(c,
                        "SELECT sensor_val, julianday(timestamp) AS jd FROM execution_traces"
                        " WHERE event_type = 'BLOCK_END' AND sensor_val IS NOT NULL"
                        " AND julianday(timestamp) >= julianday(?1) AND julianday(timestamp) <= julianday(?2)"
                        " AND " +
                            who + " ORDER BY jd ASC");
    q.bind(1, from);
    q.bind(2, to);
    if (who.find("?3") != std::string::npos) q.bind(3, label);
    if (who.find("?4") != std::string::npos) q.bind(4, deviceId);
    Sums sums;
    while (q.executeStep()) {
      const auto v = ReadingOf(q.getColumn(0));
      if (!v) continue;
      sums.Sum += *v;
      ++sums.Count;
      const double jd = q.getColumn(1).getDouble();
      if (!sums.Earliest || jd < *sums.Earliest) sums.Earliest = jd;
    }
    return sums;
  });
  if (!traced) return Error::Wrap("failed to query sensor history: ", traced.error());
  Sums sums = *traced;

  if (!label.empty()) {
    if (auto file = SensorArchiveFile(options.archivesRoot, label)) AddArchivedReadings(*file, from, to, sums);
  }

  if (sums.Count == 0) return Error("no historical readings in window");
  return SensorAverage{sums.Sum / static_cast<double>(sums.Count), sums.Count};
}

}  // namespace vm::db
