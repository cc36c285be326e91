/*
 * Lists, serialises and deletes the per-label archives. The listing builds one map keyed by
 * analytics label, or by id where there is none: device rows fill it first, trace groups then add
 * counts and further keys, and the archive files last widen the totals. That order matters,
 * because setting the live figures overwrites the totals, so the archive figures have to be merged
 * after them. Failed queries are dropped on the way, so the list shows what could be read. The
 * JSON writers append to the caller's string.
 */
#include "backup/sensor_archive_service.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>
#include <utility>

#include "backup/archive_file.h"
#include "core/json_write.h"
#include "core/text.h"
#include "db/database.h"
#include "db/sensor_average.h"

namespace vm::backup {
namespace fs = std::filesystem;

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char holding a non-ASCII byte may have.
std::string UpperCased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string TextColumn(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// MIN and MAX over no rows give NULL, which becomes an absent time here instead of an empty text
// for the parser.
std::optional<ArchiveTime> TimeColumn(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return ParseSQLiteTime(c.getString());
}

void WriteTime(json::ObjectWriter& w, std::string_view key, const std::optional<ArchiveTime>& t) {
  if (t) w.Str(key, FormatRfc3339(*t));
}

// JSON has no form for NaN or the infinities, so such a value is left out just like an absent one.
void WriteNumber(json::ObjectWriter& w, std::string_view key, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) w.Num(key, *v);
}

void WriteText(json::ObjectWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) w.Str(key, *v);
}

// The entry's live counts and times from one count of its trace rows.
void SetLive(SensorInfo& e, int64_t count, const std::optional<ArchiveTime>& first,
             const std::optional<ArchiveTime>& last) {
  // The totals start out equal to the live figures. ListDevices later raises the count and widens
  // the time span from the archive, so a call after that merge would undo it.
  e.LiveRecordsCount = count;
  e.RecordsCount = count;
  e.LiveFirstSeen = first;
  e.FirstSeen = first;
  e.LiveLastSeen = last;
  e.LastSeen = last;
}

// The file clock may count from another epoch than the system clock, so the time is converted
// before it is cut to the system clock's resolution. A failed read gives no time rather than an
// exception.
std::optional<std::chrono::system_clock::time_point> FileTime(const fs::path& file) {
  std::error_code ec;
  const auto t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

// An entry named by its key, with the name, type and role read; an empty name reads as the key
// and an empty type as "SENSOR".
SensorInfo NewEntry(const std::string& key, std::string name, const std::string& type, std::string role) {
  SensorInfo e;
  e.AnalyticsLabel = key;
  // The name is moved from only when it is not empty; otherwise the key is copied, so
  // AnalyticsLabel and DeviceName are then equal.
  e.DeviceName = name.empty() ? key : std::move(name);
  e.DeviceType = UpperCased(type);
  if (e.DeviceType.empty()) e.DeviceType = "SENSOR";
  e.ResourceRole = std::move(role);
  return e;
}

}  // namespace

void SensorInfo::WriteJson(std::string& out) const {
  json::ObjectWriter w(out);
  w.Str("analyticsLabel", AnalyticsLabel)
      .Str("deviceName", DeviceName)
      .Str("deviceType", DeviceType)
      .Str("resourceRole", ResourceRole)
      .Str("modelId", ModelID)
      .Int("liveRecordsCount", LiveRecordsCount);
  if (ArchiveRecordsCount != 0) w.Int("archiveRecordsCount", ArchiveRecordsCount);
  w.Int("recordsCount", RecordsCount);
  WriteTime(w, "liveFirstSeen", LiveFirstSeen);
  WriteTime(w, "liveLastSeen", LiveLastSeen);
  WriteTime(w, "archiveFirstSeen", ArchiveFirstSeen);
  WriteTime(w, "archiveLastSeen", ArchiveLastSeen);
  WriteTime(w, "firstSeen", FirstSeen);
  WriteTime(w, "lastSeen", LastSeen);
  w.Bool("alreadyArchived", AlreadyArchived);
  // ArchivedAt is a system clock point and not an ArchiveTime, so it takes its own formatter
  // instead of WriteTime.
  if (ArchivedAt) w.Str("archivedAt", db::FormatJsonTime(*ArchivedAt));
  if (ArchiveSizeBytes != 0) w.Int("archiveSizeBytes", ArchiveSizeBytes);
  w.End();
}

void ArchivePoint::WriteJson(std::string& out) const {
  json::ObjectWriter w(out);
  w.Int("id", ID).Str("t", Timestamp);
  WriteNumber(w, "v", SensorVal);
  WriteNumber(w, "raw", RawVal);
  WriteText(w, "u", RawUnit);
  WriteNumber(w, "ml", ActuatorMl);
  WriteNumber(w, "dur", ActuatorDuration);
  WriteNumber(w, "flow", CapturedFlow);
  WriteText(w, "status", Status);
  WriteText(w, "error", ErrorMsg);
  w.End();
}

void ArchiveInspection::WriteJson(std::string& out) const {
  json::ObjectWriter w(out);
  // Key hands back the output string, and the value is appended to it by hand. The value must be
  // complete before the next Key call, or the members would run into each other.
  std::string& m = w.Key("metadata");
  m += '{';
  bool first = true;
  for (const auto& [key, value] : Metadata) {
    if (!first) m += ',';
    first = false;
    json::AppendJsonString(m, key);
    m += ':';
    json::AppendJsonString(m, value);
  }
  m += '}';
  std::string& p = w.Key("points");
  // An empty list becomes null, while empty metadata above still gives {}.
  if (Points.empty()) {
    p += "null";
  } else {
    p += '[';
    for (size_t i = 0; i < Points.size(); ++i) {
      if (i > 0) p += ',';
      Points[i].WriteJson(p);
    }
    p += ']';
  }
  w.End();
}

SensorArchiveService::SensorArchiveService(db::Database& db, ArchiveGuard& guard, ArchiveOptions options)
    : db_(db), guard_(guard), options_(std::move(options)) {
  // The argument was moved into options_ by the initialiser list, so the clock is read from the
  // member and no longer from the parameter.
  options_.now = OrSystemNow(std::move(options_.now));
}

Result<fs::path> SensorArchiveService::ArchivePath(const std::string& label) const {
  return db::SensorArchiveFile(options_.root, label);
}

Status SensorArchiveService::DeleteDeviceArchive(const std::string& label) {
  if (label.empty()) return Error("analyticsLabel is required");
  // A label that gives no path fails here, before the lock is taken.
  auto file = ArchivePath(label);
  if (!file) return file.error();
  std::lock_guard lk(guard_.Lock());
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and is removed.
  const auto st = fs::symlink_status(*file, ec);
  if (ec || !fs::exists(st)) return Status::Ok();
  // remove also returns false, with no error set, when the file vanished after the check above;
  // that counts as success.
  if (!fs::remove(*file, ec) && ec) return Error("remove " + file->string() + ": " + ec.message());
  return Status::Ok();
}

std::vector<SensorInfo> SensorArchiveService::ListDevices() {
  std::map<std::string, SensorInfo> entries;

  // 1. The devices, keyed by analytics label or id; of two with one key the later wins.
  (void)db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT id, name, model, type, resource_role, analytics_label FROM devices "
                        "WHERE type IN ('SENSOR', 'ACTUATOR', 'sensor', 'actuator') ORDER BY type, name");
    while (q.executeStep()) {
      const std::string id = TextColumn(q.getColumn(0));
      const std::string label = TextColumn(q.getColumn(5));
      // An empty label counts as none, the same rule as the CASE in the trace query. The two must
      // agree, or a device and its traces would land in separate entries.
      const std::string key = label.empty() ? id : label;
      if (key.empty()) continue;
      SensorInfo e = NewEntry(key, TextColumn(q.getColumn(1)), TextColumn(q.getColumn(3)), TextColumn(q.getColumn(4)));
      e.ModelID = TextColumn(q.getColumn(2));
      entries[key] = std::move(e);
    }
  });

  // 2. One group of trace rows per key.
  (void)db_.Try([&](SQLite::Database& c) {
    // MAX skips NULL, so one row with a name is enough to name the whole group.
    SQLite::Statement q(c,
                        "SELECT CASE WHEN analytics_label IS NULL OR analytics_label = '' THEN device_id "
                        "ELSE analytics_label END AS k, MAX(device_id), MAX(device_name), MAX(device_type), "
                        "MAX(resource_role), COUNT(*), MIN(timestamp), MAX(timestamp) FROM execution_traces "
                        "WHERE (analytics_label IS NOT NULL AND analytics_label != '') "
                        "OR (device_id IS NOT NULL AND device_id != '') GROUP BY k");
    while (q.executeStep()) {
      const std::string key = TextColumn(q.getColumn(0));
      if (key.empty()) continue;
      auto it = entries.find(key);
      // A key without a device, such as that of a deleted one whose traces remain, gets an entry
      // from the trace columns. A known device keeps its own name and type, and takes just a
      // missing role from the traces.
      if (it == entries.end())
        it = entries
                 .emplace(key, NewEntry(key, TextColumn(q.getColumn(2)), TextColumn(q.getColumn(3)),
                                        TextColumn(q.getColumn(4))))
                 .first;
      SensorInfo& e = it->second;
      SetLive(e, q.getColumn(5).getInt64(), TimeColumn(q.getColumn(6)), TimeColumn(q.getColumn(7)));
      if (e.ResourceRole.empty()) e.ResourceRole = TextColumn(q.getColumn(4));
    }
  });

  // 3. The entries without a group, and every entry's archive file.
  for (auto& [key, e] : entries) {
    // Traces that carry a label are grouped under it, even when the device is keyed by id. If
    // device d1 has no label now but its old rows say ph1, the group is ph1 and d1 has none; this
    // query still finds those rows by device_id.
    if (e.LiveRecordsCount == 0) {
      (void)db_.Try([&](SQLite::Database& c) {
        SQLite::Statement q(c,
                            "SELECT COUNT(*), MIN(timestamp), MAX(timestamp) FROM execution_traces "
                            "WHERE analytics_label = ?1 OR device_id = ?1");
        q.bind(1, key);
        if (q.executeStep())
          SetLive(e, q.getColumn(0).getInt64(), TimeColumn(q.getColumn(1)), TimeColumn(q.getColumn(2)));
      });
    }
    auto file = ArchivePath(key);
    if (!file) continue;  // a label no file can be named after has none
    std::error_code ec;
    // The error code overload keeps a missing or unreadable path from throwing, which would end
    // the whole listing.
    if (!fs::is_regular_file(*file, ec)) continue;
    e.AlreadyArchived = true;
    e.ArchivedAt = FileTime(*file);
    const auto size = fs::file_size(*file, ec);
    // A failed size query leaves 0, which WriteJson omits.
    if (!ec) e.ArchiveSizeBytes = static_cast<int64_t>(size);
    auto archive = OpenArchive(file->string(), true);
    if (!archive) continue;
    try {
      SQLite::Statement q(*archive, "SELECT COUNT(*), MIN(timestamp), MAX(timestamp) FROM raw_traces");
      if (q.executeStep()) {
        const int64_t count = q.getColumn(0).getInt64();
        e.ArchiveRecordsCount = count;
        // The larger count is taken, not the sum, as the archive holds copies of live rows: 120
        // live and 500 archived give 500, while 800 live and 500 archived give 800.
        if (count > e.RecordsCount) e.RecordsCount = count;
        e.ArchiveFirstSeen = TimeColumn(q.getColumn(1));
        e.ArchiveLastSeen = TimeColumn(q.getColumn(2));
        // An absent time must be tested before the instants are compared. The archive's first time
        // replaces the live one only when earlier, and its last time only when later.
        if (e.ArchiveFirstSeen && (!e.FirstSeen || e.FirstSeen->instant > e.ArchiveFirstSeen->instant))
          e.FirstSeen = e.ArchiveFirstSeen;
        if (e.ArchiveLastSeen && (!e.LastSeen || e.LastSeen->instant < e.ArchiveLastSeen->instant))
          e.LastSeen = e.ArchiveLastSeen;
      }
    } catch (const SQLite::Exception&) {
      // An archive that cannot be read still shows that it is there.
    }
  }

  // 4.
  std::vector<SensorInfo> out;
  out.reserve(entries.size());
  for (auto& [key, e] : entries) out.push_back(std::move(e));
  // The map is ordered by key with case counting, so the display order needs this separate sort.
  std::sort(out.begin(), out.end(), [](const SensorInfo& a, const SensorInfo& b) {
    const std::string an = AsciiLower(a.DeviceName), bn = AsciiLower(b.DeviceName);
    if (an != bn) return an < bn;
    return AsciiLower(a.AnalyticsLabel) < AsciiLower(b.AnalyticsLabel);
  });
  return out;
}

}  // namespace vm::backup
