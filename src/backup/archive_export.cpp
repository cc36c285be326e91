// The archive export: one device's trace rows from the main database into its archive file.
#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <system_error>

#include "backup/archive_file.h"
#include "backup/archive_time.h"
#include "backup/event_data.h"
#include "backup/sensor_archive_service.h"
#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "db/time_text.h"

namespace vm::backup {
namespace fs = std::filesystem;

namespace {

// The rows of one label, whatever their event type, in the order of their time texts (then ids):
// the rows of the analytics label and those of the device id under another label or none, each
// read in order from its index (label or device id, then time) and merged, so that no sort of the
// whole history is needed.
#define VM_PLAIN_SOURCE_COLUMNS                                                                                    \
  "SELECT id, timestamp, event_type, sensor_val, actuator_ml, actuator_duration, actuator_doses, captured_start, " \
  "captured_end, captured_flow, data_json FROM execution_traces "
constexpr const char* kPlainSourceSql =
    VM_PLAIN_SOURCE_COLUMNS "WHERE analytics_label = ?1 UNION ALL " VM_PLAIN_SOURCE_COLUMNS
                            "WHERE device_id = ?1 AND (analytics_label IS NULL OR analytics_label != ?1) "
                            "ORDER BY timestamp ASC, id ASC";
#undef VM_PLAIN_SOURCE_COLUMNS

// An actuator's commands as runs: an "ON" followed by its "OFF" becomes one row carrying the
// volume its witness sensor measured and its running time; doses and pulses carry their own
// amounts. Each device's events are paired in the order of their instants (julianday), not of
// their texts: the texts carry the grower's offset, and in the hour that repeats when clocks go
// back an "OFF" would sort before its "ON". Durations are counted in whole milliseconds, the
// resolution of julianday, so a 30 s run reads 30 and not 29.99996.
constexpr const char* kActuatorSourceSql =
    "WITH relevant AS ("
    " SELECT id, device_id, timestamp, data_json, actuator_ml, actuator_duration,"
    "  json_extract(data_json, '$.inputs.action') AS action,"
    "  COALESCE(CAST(json_extract(data_json, '$.inputs.sensor_capture.end_val') AS REAL),"
    "   CAST(json_extract(data_json, '$.inputs.sensor_capture.start_val') AS REAL)) AS witness,"
    "  CAST(json_extract(data_json, '$.inputs.sensor_capture.delta') AS REAL) AS delta,"
    "  julianday(timestamp) AS jd"
    " FROM execution_traces"
    " WHERE (analytics_label = ?1 OR device_id = ?1) AND device_type = 'ACTUATOR' AND event_type = 'BLOCK_END'"
    "  AND (json_extract(data_json, '$.outputs.witness_status') IS NULL"
    "   OR json_extract(data_json, '$.outputs.witness_status') != 'preliminary')"
    "  AND (actuator_ml > 0 OR actuator_duration > 0"
    "   OR json_extract(data_json, '$.inputs.action') IN ('ON', 'OFF', 'PULSE_ON', 'DOSE'))"
    "), paired AS ("
    " SELECT relevant.*,"
    "  LEAD(jd) OVER w AS next_jd, LEAD(data_json) OVER w AS next_data,"
    "  LEAD(action) OVER w AS next_action, LEAD(witness) OVER w AS next_witness,"
    "  LEAD(id) OVER w AS next_id"
    " FROM relevant WINDOW w AS (PARTITION BY device_id ORDER BY jd, id)"
    "), shaped AS ("
    " SELECT *,"
    "  (action = 'ON' AND next_action = 'OFF' AND witness IS NOT NULL AND next_witness IS NOT NULL) AS witnessed_run,"
    "  (delta IS NOT NULL AND delta != 0) AS has_delta"
    " FROM paired"
    ")"
    " SELECT id, timestamp, 'BLOCK_END', NULL,"
    "  CASE"
    "   WHEN action = 'PULSE_ON' AND has_delta THEN ABS(delta)"
    "   WHEN action IN ('PULSE_ON', 'DOSE') THEN COALESCE(actuator_ml, 0)"
    "   WHEN witnessed_run THEN ABS(next_witness - witness)"
    "   WHEN has_delta THEN ABS(delta)"
    "   ELSE COALESCE(actuator_ml, 0)"
    "  END,"
    "  CASE"
    "   WHEN actuator_duration IS NOT NULL AND actuator_duration > 0 THEN actuator_duration"
    "   WHEN action = 'ON' AND next_id IS NOT NULL THEN MAX(0,"
    "    ROUND((next_jd - jd) * 86400000.0) / 1000.0"
    "    - COALESCE(CAST(json_extract(next_data, '$.outputs.witnessDelaySeconds') AS REAL), 0))"
    "   ELSE 0"
    "  END,"
    "  NULL, witness, next_witness,"
    "  CASE WHEN witnessed_run THEN ABS(next_witness - witness) END,"
    "  data_json"
    " FROM shaped"
    " WHERE (action IS NULL OR action IN ('ON', 'DOSE', 'PULSE_ON'))"
    "  AND (COALESCE(actuator_ml, 0) > 0 OR COALESCE(actuator_duration, 0) > 0"
    "   OR (action = 'PULSE_ON' AND has_delta)"
    "   OR (witnessed_run AND next_witness - witness != 0))"
    " ORDER BY timestamp ASC, id ASC";

constexpr const char* kInsertPointSql =
    "INSERT OR IGNORE INTO raw_traces (id, timestamp, event_type, sensor_val, raw_val, raw_unit, actuator_ml, "
    "actuator_duration, actuator_doses, captured_start, captured_end, captured_flow, status, error_msg, extra_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Inserts are committed in batches of this many (ignored ones counted).
constexpr int kExportBatch = 1000;

// A download's copy older than this was left by a process that stopped while sending it.
constexpr auto kStaleDownload = std::chrono::minutes(10);

constexpr const char* kDownloadsFolder = ".downloads";

struct DevMeta {
  std::string Name, Type, ResourceRole, Model;
};

// The first device whose analytics label or id is the label; empty values when none or on failure.
DevMeta ReadDevMeta(db::Database& db, const std::string& label) {
  auto found = db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT name, type, resource_role, model FROM devices WHERE analytics_label = ?1 OR id = ?1 "
                        "LIMIT 1");
    q.bind(1, label);
    DevMeta m;
    if (q.executeStep()) {
      m.Name = q.getColumn(0).getString();
      m.Type = q.getColumn(1).getString();
      m.ResourceRole = q.getColumn(2).getString();
      m.Model = q.getColumn(3).getString();
    }
    return m;
  });
  return found ? *found : DevMeta{};
}

// A stored number: a real or an integer, or a text that is exactly one; anything else is none.
std::optional<double> SourceNumber(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  if (c.isInteger() || c.isFloat()) return c.getDouble();
  const std::string s = c.getString();
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct SourceRow {
  int64_t ID = 0;
  std::string Timestamp;
  std::string EventType;
  std::optional<double> SensorVal, ActuatorMl, ActuatorDuration, ActuatorDoses, CapturedStart, CapturedEnd,
      CapturedFlow;
  std::optional<std::string> DataJSON;
};

// Throws SQLite::Exception for a value that cannot be read.
SourceRow ReadSourceRow(SQLite::Statement& q) {
  SourceRow r;
  if (!q.getColumn(0).isInteger()) throw SQLite::Exception("trace id is not an integer");
  r.ID = q.getColumn(0).getInt64();
  r.Timestamp = q.getColumn(1).getString();
  r.EventType = q.getColumn(2).getString();
  r.SensorVal = SourceNumber(q.getColumn(3));
  r.ActuatorMl = SourceNumber(q.getColumn(4));
  r.ActuatorDuration = SourceNumber(q.getColumn(5));
  r.ActuatorDoses = SourceNumber(q.getColumn(6));
  r.CapturedStart = SourceNumber(q.getColumn(7));
  r.CapturedEnd = SourceNumber(q.getColumn(8));
  r.CapturedFlow = SourceNumber(q.getColumn(9));
  if (!q.getColumn(10).isNull()) r.DataJSON = q.getColumn(10).getString();
  return r;
}

void BindOptional(SQLite::Statement& q, int index, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) {
    q.bind(index, *v);
  } else if (v) {
    q.bind(index, *v);  // an infinity is a value SQLite keeps
  } else {
    q.bind(index);
  }
}

void BindOptional(SQLite::Statement& q, int index, const std::optional<std::string>& v) {
  if (v)
    q.bind(index, *v);
  else
    q.bind(index);
}

// The archive row of a source row, bound to the insert.
void BindPoint(SQLite::Statement& q, const SourceRow& r, const EventData& d, const std::string& timestamp) {
  const bool decoded = d.Readable && !d.Blank;
  std::optional<double> sensorVal = r.SensorVal;
  if (!sensorVal && decoded) sensorVal = d.StandardVal;
  std::optional<std::string> status, errorMsg, rawUnit;
  std::optional<double> rawVal;
  if (d.Readable) status = d.Status.empty() ? std::string("success") : d.Status;
  if (decoded) {
    rawVal = d.RawVal;
    if (!d.RawUnit.empty()) rawUnit = d.RawUnit;
    for (const std::string* e : {&d.Error, &d.OutputsError, &d.ErrorMsg}) {
      if (!e->empty()) {
        errorMsg = *e;
        break;
      }
    }
  }
  q.bind(1, r.ID);
  q.bind(2, timestamp);
  q.bind(3, r.EventType);
  BindOptional(q, 4, sensorVal);
  BindOptional(q, 5, rawVal);
  BindOptional(q, 6, rawUnit);
  BindOptional(q, 7, r.ActuatorMl);
  BindOptional(q, 8, r.ActuatorDuration);
  BindOptional(q, 9, r.ActuatorDoses);
  BindOptional(q, 10, r.CapturedStart);
  BindOptional(q, 11, r.CapturedEnd);
  BindOptional(q, 12, r.CapturedFlow);
  BindOptional(q, 13, status);
  BindOptional(q, 14, errorMsg);
  q.bind(15);
}

void RollbackQuietly(SQLite::Database& a) {
  try {
    a.exec("ROLLBACK");
  } catch (const SQLite::Exception&) {
    // Nothing was open, or the connection is lost: the archive keeps its last commit either way.
  }
}

// Whole seconds, UTC, RFC 3339 with "Z".
std::string SyncTime(db::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ModifiedAt(const fs::path& file) {
  std::error_code ec;
  const auto t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

// Creates each missing folder of `path` with permission bits 0755.
Status MakeFolders(const fs::path& path, mode_t mode) {
  fs::path built;
  for (const fs::path& part : path) {
    built /= part;
    if (part.empty()) continue;
    if (::mkdir(built.c_str(), mode) == 0) continue;
    const int err = errno;
    std::error_code ec;
    if (err == EEXIST && fs::is_directory(built, ec)) continue;
    return Error("mkdir " + built.string() + ": " + ErrnoText(err));
  }
  return Status::Ok();
}

std::string RandomName() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x.db", rd(), rd());
  return buf;
}

// Removes the copies that a download never took away (the process stopped while sending).
void RemoveStaleDownloads(const fs::path& folder) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    const auto t = it->last_write_time(fe);
    if (!fe && now - t > kStaleDownload) fs::remove(it->path(), fe);
  }
}

// A consistent copy of the open archive through SQLite's online backup: one read of every page,
// so a point deletion that commits meanwhile is either wholly in it or not at all.
Result<fs::path> CopyForDownload(SQLite::Database& archive, const fs::path& root) {
  const fs::path folder = root / kDownloadsFolder;
  if (Status st = MakeFolders(folder, 0700); !st)
    return Error::Wrap("failed to copy archive for download: ", st.error());
  RemoveStaleDownloads(folder);
  const fs::path copy = folder / RandomName();
  try {
    SQLite::Database dest(copy.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kArchiveBusyTimeoutMs);
    SQLite::Backup backup(dest, archive);
    backup.executeStep();
  } catch (const SQLite::Exception& e) {
    std::error_code ec;
    fs::remove(copy, ec);
    return Error(std::string("failed to copy archive for download: ") + e.what());
  }
  return copy;
}

}  // namespace

bool ArchiveGuard::BeginExport(const std::string& label) {
  std::lock_guard lk(mu_);
  return exporting_.insert(label).second;
}

void ArchiveGuard::EndExport(const std::string& label) {
  std::lock_guard lk(mu_);
  exporting_.erase(label);
}

bool ArchiveGuard::Exporting(const std::string& label) {
  std::lock_guard lk(mu_);
  return exporting_.count(label) > 0;
}

Status SensorArchiveService::MakeArchiveFolder() const {
  if (Status st = MakeFolders(options_.root, 0755); !st)
    return Error::Wrap("failed to create archive directory: ", st.error());
  return Status::Ok();
}

Result<fs::path> SensorArchiveService::ExportDevice(const std::string& label, ArchiveDownload* download) {
  if (label.empty()) return Error("analytics label is required");
  auto file = ArchivePath(label);
  if (!file) return file.error();
  if (!guard_.BeginExport(label)) return Error("export already in progress for label: " + label);
  struct Unmark {
    ArchiveGuard& guard;
    const std::string& label;
    ~Unmark() { guard.EndExport(label); }
  } unmark{guard_, label};

  if (Status st = MakeArchiveFolder(); !st) return st.error();
  return CopyIn(label, *file, download);
}

Result<fs::path> SensorArchiveService::CopyIn(const std::string& label, const fs::path& file,
                                              ArchiveDownload* download) {
  bool valueIndexLater = false;
  auto opened = OpenArchiveForExport(file.string(), valueIndexLater);
  if (!opened) return opened.error();
  SQLite::Database& a = *opened;

  const DevMeta dev = ReadDevMeta(db_, label);
  const std::optional<std::string> createdAt = ReadMetadataKey(a, "created_at");
  const std::string now = SyncTime(options_.now());
  std::vector<std::pair<std::string, std::string>> identity = {
      {"source_system", std::string(kSourceSystem)},
      {"analytics_label", label},
      {"device_name", dev.Name},
      {"device_type", dev.Type},
      {"resource_role", dev.ResourceRole},
      {"model_id", dev.Model},
      {"last_synced_at", now},
  };
  if (!createdAt || createdAt->empty()) identity.emplace_back("created_at", now);
  {
    ArchiveWrites writes(a);
    for (const auto& [key, value] : identity) {
      if (Status st = WriteMetadata(a, key, value); !st)
        return Error::Wrap("failed to update metadata " + key + ": ", st.error());
    }
  }

  std::optional<db::Database::Conn> main;
  try {
    main.emplace(db_.Acquire());
  } catch (const SQLite::Exception& e) {
    return Error(std::string("failed to get main database connection: ") + e.what());
  }

  const bool actuator = AsciiLower(dev.Type) == "actuator";
  std::optional<SQLite::Statement> source;
  bool haveRow = false;
  try {
    source.emplace(**main, actuator ? kActuatorSourceSql : kPlainSourceSql);
    source->bind(1, label);
    haveRow = source->executeStep();
  } catch (const SQLite::Exception& e) {
    return Error(std::string("failed to query execution traces: ") + e.what());
  }

  try {
    a.exec("BEGIN");
  } catch (const SQLite::Exception& e) {
    return Error(std::string("failed to begin transaction: ") + e.what());
  }
  std::optional<SQLite::Statement> insert;
  try {
    insert.emplace(a, kInsertPointSql);
  } catch (const SQLite::Exception& e) {
    RollbackQuietly(a);
    return Error(std::string("failed to prepare insert statement: ") + e.what());
  }
  // What an ignored insert met: the same trace (already archived), or another under its id.
  std::optional<SQLite::Statement> archived;
  try {
    archived.emplace(a, "SELECT timestamp, event_type FROM raw_traces WHERE id = ?");
  } catch (const SQLite::Exception&) {
    archived.reset();  // only the count of the warning below is lost
  }

  int pending = 0;
  int64_t otherUnderId = 0;
  std::string rawUnit;
  std::optional<std::string> fetchFailure;
  while (haveRow) {
    SourceRow row;
    try {
      row = ReadSourceRow(*source);
    } catch (const SQLite::Exception& e) {
      RollbackQuietly(a);
      return Error(std::string("failed to scan trace row: ") + e.what());
    }
    const EventData data = DecodeEventData(row.DataJSON);
    if (rawUnit.empty() && data.Readable && !data.RawUnit.empty()) rawUnit = data.RawUnit;

    const bool runs = row.ActuatorMl.value_or(0) > 0 || row.ActuatorDuration.value_or(0) > 0;
    if (!actuator || runs) {
      // A full batch commits once another insert follows, so that the last one, full or not,
      // commits together with the work that ends the copy.
      if (pending == kExportBatch) {
        try {
          a.exec("COMMIT");
        } catch (const SQLite::Exception& e) {
          RollbackQuietly(a);
          return Error(std::string("failed to commit batch: ") + e.what());
        }
        try {
          a.exec("BEGIN");
        } catch (const SQLite::Exception& e) {
          return Error(std::string("failed to begin batch transaction: ") + e.what());
        }
        pending = 0;
      }
      const auto parsed = ParseSQLiteTime(row.Timestamp);
      const std::string timestamp = parsed ? FormatStoredTime(*parsed) : row.Timestamp;
      int changed = 0;
      try {
        BindPoint(*insert, row, data, timestamp);
        changed = insert->exec();
        insert->reset();
      } catch (const SQLite::Exception& e) {
        RollbackQuietly(a);
        return Error(std::string("failed to insert raw trace: ") + e.what());
      }
      if (changed == 0 && archived) {
        try {
          archived->bind(1, row.ID);
          if (archived->executeStep() && (archived->getColumn(0).getString() != timestamp ||
                                          archived->getColumn(1).getString() != row.EventType)) {
            ++otherUnderId;
          }
          archived->reset();
        } catch (const SQLite::Exception&) {
          archived->tryReset();
        }
      }
      ++pending;
    }
    try {
      haveRow = source->executeStep();
    } catch (const SQLite::Exception& e) {
      // The copy ends here; what it copied stays, but the export did not get every row.
      fetchFailure = e.what();
      haveRow = false;
    }
  }
  source.reset();
  main.reset();
  // The first raw unit met goes in with the last batch (the statistics below keep one of their own).
  if (!fetchFailure && !rawUnit.empty()) (void)WriteMetadata(a, "raw_unit", rawUnit);
  // A new file's value index, made from the rows copied (also those of a copy cut short) and
  // committed with the last batch; a failure is ignored as at the opening, which makes it next time.
  if (valueIndexLater) CreateArchiveValueIndex(a);
  try {
    a.exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    RollbackQuietly(a);
    return Error(std::string("failed to commit final batch: ") + e.what());
  }
  insert.reset();
  archived.reset();

  if (otherUnderId > 0) {
    // A main database made anew numbers its traces from 1 again: such rows are not archived.
    log::Warn("[SensorArchive] Traces skipped: their ids are archived with other readings",
              {{"label", label}, {"skipped", json::Value(otherUnderId)}});
  }
  if (fetchFailure) return Error("failed to read execution traces: " + *fetchFailure);

  UpdateArchiveMetadataStats(a, dev.Type);

  if (download != nullptr) {
    auto copy = CopyForDownload(a, options_.root);
    if (!copy) return copy.error();
    download->file = *copy;
    download->modified = ModifiedAt(file);
  }
  return file;
}

}  // namespace vm::backup
