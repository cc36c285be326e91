#pragma once
// One per-sensor archive file: an SQLite database with the tables "metadata" (key/value texts
// naming the device and describing its points) and "raw_traces" (one row per archived trace event,
// under the id the event had in the main database). The scheduler's trigger averages and the
// irrigation advisor read "raw_traces" directly, so its columns and stored time text (see
// backup/archive_time.h) are fixed.
//
// The files are reached with plain SQL on a connection of their own, with the engine's defaults
// (rollback journal); each connection waits up to kArchiveBusyTimeoutMs for another one's lock,
// so a reader or writer of the same file is waited for instead of failing the step at once.
#include <SQLiteCpp/Database.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vm::backup {

inline constexpr int kArchiveBusyTimeoutMs = 5000;

// The value of metadata key source_system.
inline constexpr std::string_view kSourceSystem = "VornaMarks v5.5";

// Opens (creating when missing) the archive for writing: creates both tables when missing, adds
// the columns raw_val, raw_unit, status, error_msg and extra_json a file made before them lacks
// (each failure ignored), removes the duplicates an old file holds (of the rows alike under the
// unique index, the one with the smallest rowid stays; failure ignored) and creates the three
// indexes (failure ignored). Errors: "failed to open archive database: <cause>", "failed to
// initialize archive schema: <cause>".
Result<SQLite::Database> OpenArchiveForWriting(const std::string& file);

// The same for an export's copy, except for a file without any point that lacks the index on
// sensor_val (a new one): that index is left out and `valueIndexLater` set, and the copy builds it
// with CreateArchiveValueIndex in the transaction of its last batch. The values do not follow the
// time order of the copy, so each batch of 1000 rows would put its entries on as many of that
// index's leaves as it has distinct values, and every commit would rewrite (and journal) hundreds
// of pages more as the file grows; built at the end it is one sort. An export cut short leaves
// the index out until the next opening creates it.
Result<SQLite::Database> OpenArchiveForExport(const std::string& file, bool& valueIndexLater);
// Creates the index on sensor_val when missing; a failure is ignored, as at the opening.
void CreateArchiveValueIndex(SQLite::Database& archive);

// An existing archive for reading and changing its points (never created here). The connection
// is for the caller's task alone: it takes no lock of its own at each call (a points read makes
// ten calls per point).
Result<SQLite::Database> OpenArchive(const std::string& file, bool readOnly);

// Every metadata row with a value; rows whose value is NULL are left out, and a failed read gives
// what was read before it (nothing when the query itself fails).
std::map<std::string, std::string> ReadMetadata(SQLite::Database& archive);
// The value of one key; nullopt when absent, NULL or unreadable.
std::optional<std::string> ReadMetadataKey(SQLite::Database& archive, const std::string& key);
// Replaces (or adds) the key's value.
Status WriteMetadata(SQLite::Database& archive, const std::string& key, const std::string& value);

// A transaction over several writes, so the file is written and synced once for all of them. When
// it cannot begin, each write commits on its own; Commit (also run on destruction) ignores a
// failure, whose writes are then lost together.
class ArchiveWrites {
 public:
  explicit ArchiveWrites(SQLite::Database& archive);
  ~ArchiveWrites() { Commit(); }
  ArchiveWrites(const ArchiveWrites&) = delete;
  ArchiveWrites& operator=(const ArchiveWrites&) = delete;
  void Commit();

 private:
  SQLite::Database& archive_;
  bool open_ = false;
};

// The unit of a resource role's readings (the role compared lower-cased, not trimmed); empty for a
// role the table does not know. The volume roles give "ml", the pump and dosing roles "mL".
std::string UnitForRole(std::string_view role);

// Recomputes the statistics keys of the open archive: archive_records_count, archive_first_seen,
// archive_last_seen, raw_unit, primary_metric, primary_unit, min_val, max_val, avg_val,
// error_records_count, data_span_days and sample_interval_sec. Never fails: a query that fails
// leaves its keys as they were, except the two counts, which are then written 0; no key is ever
// deleted, so a statistic without a source value keeps an earlier one. `deviceType` upper-cased
// "ACTUATOR" describes volumes or durations, anything else the sensor readings. The keys are
// written in one transaction (ArchiveWrites).
void UpdateArchiveMetadataStats(SQLite::Database& archive, const std::string& deviceType);

}  // namespace vm::backup
