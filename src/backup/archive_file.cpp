#include "backup/archive_file.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "backup/archive_time.h"
#include "core/text.h"

namespace vm::backup {
namespace {

constexpr const char* kArchiveTablesSql =
    "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE IF NOT EXISTS raw_traces ("
    "id INTEGER PRIMARY KEY, "
    "timestamp DATETIME NOT NULL, "
    "event_type TEXT NOT NULL, "
    "sensor_val REAL, "
    "raw_val REAL, "
    "raw_unit TEXT, "
    "actuator_ml REAL, "
    "actuator_duration REAL, "
    "actuator_doses REAL, "
    "captured_start REAL, "
    "captured_end REAL, "
    "captured_flow REAL, "
    "status TEXT, "
    "error_msg TEXT, "
    "extra_json TEXT)";

// The columns files made before them lack; on a current file each fails and is ignored.
constexpr std::array<const char*, 5> kArchiveLaterColumns = {
    "ALTER TABLE raw_traces ADD COLUMN raw_val REAL",    "ALTER TABLE raw_traces ADD COLUMN raw_unit TEXT",
    "ALTER TABLE raw_traces ADD COLUMN status TEXT",     "ALTER TABLE raw_traces ADD COLUMN error_msg TEXT",
    "ALTER TABLE raw_traces ADD COLUMN extra_json TEXT",
};

// Two rows are one point when these six values are equal, a NULL counting as -999999.
#define VM_ARCHIVE_POINT_KEY                                                           \
  "timestamp, event_type, COALESCE(sensor_val, -999999), COALESCE(raw_val, -999999), " \
  "COALESCE(actuator_ml, -999999), COALESCE(actuator_duration, -999999)"

constexpr const char* kArchiveDeduplicateSql =
    "DELETE FROM raw_traces WHERE rowid NOT IN (SELECT MIN(rowid) FROM raw_traces GROUP BY " VM_ARCHIVE_POINT_KEY ")";

// The indexes on the time, which a copy in time order fills at their ends.
constexpr const char* kArchiveTimeIndexesSql =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_raw_traces_unique ON raw_traces(" VM_ARCHIVE_POINT_KEY
    ");"
    "CREATE INDEX IF NOT EXISTS idx_raw_timestamp ON raw_traces(timestamp)";

#undef VM_ARCHIVE_POINT_KEY

// The index on the readings' values. Their order is not the time's, so each batch of a copy puts
// its entries on as many leaves as it has distinct values; see OpenArchiveForExport.
constexpr const char* kArchiveValueIndexSql = "CREATE INDEX IF NOT EXISTS idx_raw_sensor_val ON raw_traces(sensor_val)";

bool HasIndex(SQLite::Database& a, const char* name) {
  try {
    SQLite::Statement q(a, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
    q.bind(1, name);
    return q.executeStep();
  } catch (const SQLite::Exception&) {
    return false;
  }
}

// Whether raw_traces holds no row (false when that cannot be read).
bool HasNoPoint(SQLite::Database& a) {
  try {
    SQLite::Statement q(a, "SELECT NOT EXISTS (SELECT 1 FROM raw_traces)");
    return q.executeStep() && q.getColumn(0).getInt() == 1;
  } catch (const SQLite::Exception&) {
    return false;
  }
}

void ExecIgnoringFailure(SQLite::Database& a, const char* sql) {
  try {
    a.exec(sql);
  } catch (const SQLite::Exception&) {
    // The opening steps after the tables go on whatever each one gives.
  }
}

std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::string OneDecimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::optional<std::string> TextOrNull(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

std::optional<double> NumberOrNull(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

struct Extremes {
  std::optional<double> min, max, avg;
};

// MIN, MAX and AVG of the statement's one value column; all absent when the query fails.
Extremes ReadExtremes(SQLite::Database& a, const std::string& sql) {
  Extremes e;
  try {
    SQLite::Statement q(a, sql);
    if (q.executeStep()) {
      e.min = NumberOrNull(q.getColumn(0));
      e.max = NumberOrNull(q.getColumn(1));
      e.avg = NumberOrNull(q.getColumn(2));
    }
  } catch (const SQLite::Exception&) {
    e = {};
  }
  return e;
}

void WriteQuietly(SQLite::Database& a, const std::string& key, const std::string& value) {
  (void)WriteMetadata(a, key, value);
}

// The opening steps; with `valueIndexLater`, a file without points and without the value index
// is left without it (answered in `*valueIndexLater`).
Result<SQLite::Database> OpenForWriting(const std::string& file, bool* valueIndexLater) {
  std::optional<SQLite::Database> a;
  try {
    a.emplace(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kArchiveBusyTimeoutMs);
  } catch (const SQLite::Exception& e) {
    return Error(std::string("failed to open archive database: ") + e.what());
  }
  try {
    a->exec(kArchiveTablesSql);
  } catch (const SQLite::Exception& e) {
    return Error(std::string("failed to initialize archive schema: ") + e.what());
  }
  for (const char* sql : kArchiveLaterColumns) ExecIgnoringFailure(*a, sql);
  // A file that has the unique index cannot hold duplicates, so the de-duplication (a scan and
  // sort of every row) would find nothing to remove.
  if (!HasIndex(*a, "idx_raw_traces_unique")) ExecIgnoringFailure(*a, kArchiveDeduplicateSql);
  ExecIgnoringFailure(*a, kArchiveTimeIndexesSql);
  const bool later = valueIndexLater != nullptr && !HasIndex(*a, "idx_raw_sensor_val") && HasNoPoint(*a);
  if (!later) ExecIgnoringFailure(*a, kArchiveValueIndexSql);
  if (valueIndexLater != nullptr) *valueIndexLater = later;
  return std::move(*a);
}

}  // namespace

Result<SQLite::Database> OpenArchiveForWriting(const std::string& file) { return OpenForWriting(file, nullptr); }

Result<SQLite::Database> OpenArchiveForExport(const std::string& file, bool& valueIndexLater) {
  return OpenForWriting(file, &valueIndexLater);
}

void CreateArchiveValueIndex(SQLite::Database& archive) { ExecIgnoringFailure(archive, kArchiveValueIndexSql); }

Result<SQLite::Database> OpenArchive(const std::string& file, bool readOnly) {
  try {
    return SQLite::Database(file, (readOnly ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE) | SQLite::OPEN_NOMUTEX,
                            kArchiveBusyTimeoutMs);
  } catch (const SQLite::Exception& e) {
    return Error(e.what());
  }
}

std::map<std::string, std::string> ReadMetadata(SQLite::Database& archive) {
  std::map<std::string, std::string> out;
  try {
    SQLite::Statement q(archive, "SELECT key, value FROM metadata");
    while (q.executeStep()) {
      if (q.getColumn(0).isNull() || q.getColumn(1).isNull()) continue;
      out[q.getColumn(0).getString()] = q.getColumn(1).getString();
    }
  } catch (const SQLite::Exception&) {
    // What was read so far stands.
  }
  return out;
}

std::optional<std::string> ReadMetadataKey(SQLite::Database& archive, const std::string& key) {
  try {
    SQLite::Statement q(archive, "SELECT value FROM metadata WHERE key = ?");
    q.bind(1, key);
    if (!q.executeStep()) return std::nullopt;
    return TextOrNull(q.getColumn(0));
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

Status WriteMetadata(SQLite::Database& archive, const std::string& key, const std::string& value) {
  try {
    SQLite::Statement q(archive, "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)");
    q.bind(1, key);
    q.bind(2, value);
    q.exec();
    return Status::Ok();
  } catch (const SQLite::Exception& e) {
    return Error(e.what());
  }
}

ArchiveWrites::ArchiveWrites(SQLite::Database& archive) : archive_(archive) {
  try {
    // Immediate: a transaction that reads before it writes could otherwise meet another writer
    // and fail at once instead of waiting out the busy timeout.
    archive_.exec("BEGIN IMMEDIATE");
    open_ = true;
  } catch (const SQLite::Exception&) {
    open_ = false;
  }
}

void ArchiveWrites::Commit() {
  if (!open_) return;
  open_ = false;
  try {
    archive_.exec("COMMIT");
  } catch (const SQLite::Exception&) {
    try {
      archive_.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
      // The transaction ended with the failure.
    }
  }
}

std::string UnitForRole(std::string_view role) {
  static const std::map<std::string, std::string, std::less<>> kUnits = [] {
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"uS/cm", {"ec", "electrical_conductivity", "soil_ec"}},
        {"mg/L", {"tds", "soil_tds", "salinity", "soil_salinity"}},
        {"%", {"soil_moisture", "moisture", "soil_humidity", "humidity", "air_humidity", "rh", "relative_humidity"}},
        {"C",
         {"air_temp", "soil_temp", "water_temp", "temp", "temperature", "air_temperature", "soil_temperature",
          "water_temperature"}},
        {"ml", {"volume", "tank_volume", "water_volume", "liquid_volume"}},
        {"mm", {"water_level", "tank_level", "level", "distance"}},
        {"L/min", {"flow_rate", "flow", "water_flow"}},
        {"pH", {"ph", "acidity", "soil_ph"}},
        {"mV", {"orp"}},
        {"umol/m2/s", {"par", "solar_radiation", "radiation"}},
        {"lux", {"illuminance", "lux", "light"}},
        {"ppm", {"co2", "gas", "gas_concentration"}},
        {"g", {"weight"}},
        {"m/s", {"wind_speed", "velocity"}},
        {"dBA", {"sound_level", "sound"}},
        {"bar", {"pressure"}},
        {"V", {"voltage", "battery"}},
        {"mL", {"irrigation", "dosing", "pump", "ph_up", "ph_down", "nutrient_a", "nutrient_b", "water", "mixer"}},
    };
    std::map<std::string, std::string, std::less<>> m;
    for (const auto& [unit, roles] : groups)
      for (const char* role : roles) m.emplace(role, unit);
    return m;
  }();
  const auto it = kUnits.find(AsciiLower(std::string(role)));
  return it == kUnits.end() ? std::string() : it->second;
}

void UpdateArchiveMetadataStats(SQLite::Database& a, const std::string& deviceType) {
  ArchiveWrites writes(a);
  // 1. How many rows, over which times (as stored).
  int64_t rows = 0;
  std::optional<std::string> first, last;
  try {
    SQLite::Statement q(a, "SELECT COUNT(*), MIN(timestamp), MAX(timestamp) FROM raw_traces");
    if (q.executeStep()) {
      rows = q.getColumn(0).getInt64();
      first = TextOrNull(q.getColumn(1));
      last = TextOrNull(q.getColumn(2));
    }
  } catch (const SQLite::Exception&) {
    rows = 0;
    first.reset();
    last.reset();
  }
  WriteQuietly(a, "archive_records_count", std::to_string(rows));
  if (first) WriteQuietly(a, "archive_first_seen", *first);
  if (last) WriteQuietly(a, "archive_last_seen", *last);

  // 2. A raw unit any row carries.
  std::string rawUnit;
  try {
    SQLite::Statement q(a, "SELECT raw_unit FROM raw_traces WHERE raw_unit IS NOT NULL AND raw_unit != '' LIMIT 1");
    if (q.executeStep()) rawUnit = q.getColumn(0).getString();
  } catch (const SQLite::Exception&) {
    rawUnit.clear();
  }
  if (!rawUnit.empty()) WriteQuietly(a, "raw_unit", rawUnit);

  // 3. The unit of a sensor's readings.
  std::string unit;
  if (auto v = ReadMetadataKey(a, "base_unit"); v && !v->empty()) {
    unit = *v;
  } else if (auto d = ReadMetadataKey(a, "display_unit"); d && !d->empty()) {
    unit = *d;
  } else if (auto role = ReadMetadataKey(a, "resource_role")) {
    unit = UnitForRole(*role);
  }
  if (unit.empty()) unit = rawUnit;
  if (unit.empty()) unit = "%";

  // 4. and 5. The column the statistics describe.
  std::string metric = "sensor_val";
  Extremes e;
  if (AsciiLower(deviceType) == "actuator") {
    // A row's volume: its own millilitres, or the volume its witness sensor measured.
    constexpr const char* kVolumes =
        "(SELECT CASE WHEN actuator_ml IS NOT NULL THEN actuator_ml WHEN captured_flow IS NOT NULL THEN "
        "captured_flow ELSE 0 END AS v FROM raw_traces)";
    std::optional<double> total;
    try {
      SQLite::Statement q(a, std::string("SELECT SUM(v) FROM ") + kVolumes + " WHERE v > 0");
      if (q.executeStep()) total = NumberOrNull(q.getColumn(0));
    } catch (const SQLite::Exception&) {
      total.reset();
    }
    if (total && *total > 0) {
      metric = "actuator_ml";
      unit = "mL";
      e = ReadExtremes(a, std::string("SELECT MIN(v), MAX(v), AVG(v) FROM ") + kVolumes + " WHERE v > 0");
    } else {
      metric = "actuator_duration";
      unit = "s";
      e = ReadExtremes(a,
                       "SELECT MIN(actuator_duration), MAX(actuator_duration), AVG(actuator_duration) FROM raw_traces "
                       "WHERE actuator_duration IS NOT NULL AND actuator_duration > 0");
    }
  } else {
    e = ReadExtremes(a,
                     "SELECT MIN(sensor_val), MAX(sensor_val), AVG(sensor_val) FROM raw_traces "
                     "WHERE sensor_val IS NOT NULL");
  }

  // 6.
  WriteQuietly(a, "primary_metric", metric);
  WriteQuietly(a, "primary_unit", unit);
  if (e.min) WriteQuietly(a, "min_val", TwoDecimals(*e.min));
  if (e.max) WriteQuietly(a, "max_val", TwoDecimals(*e.max));
  if (e.avg) WriteQuietly(a, "avg_val", TwoDecimals(*e.avg));

  // 7.
  int64_t errors = 0;
  try {
    SQLite::Statement q(a, "SELECT COUNT(*) FROM raw_traces WHERE status = 'error'");
    if (q.executeStep()) errors = q.getColumn(0).getInt64();
  } catch (const SQLite::Exception&) {
    errors = 0;
  }
  WriteQuietly(a, "error_records_count", std::to_string(errors));

  // 8. The span of the archived times and the mean interval between rows.
  if (!first || !last) return;
  const auto from = ParseSQLiteTime(*first);
  const auto to = ParseSQLiteTime(*last);
  if (!from || !to || to->instant <= from->instant) return;
  const double spanSeconds = std::chrono::duration<double>(to->instant - from->instant).count();
  WriteQuietly(a, "data_span_days", OneDecimal(spanSeconds / 3600.0 / 24.0));
  if (rows >= 2) {
    const double interval = std::trunc(spanSeconds / static_cast<double>(rows - 1));
    WriteQuietly(a, "sample_interval_sec", std::to_string(static_cast<int64_t>(interval)));
  }
}

}  // namespace vm::backup
