#pragma once
// Keeping a compact bucket true to a corrected hot row. A trace row that is still hot is counted
// in a bucket only when the one-time backfill folded it (its id is at most
// "analytics.backfill_folded_id"); for such a row an edit or a deletion recomputes its bucket from
// the hot rows the bucket counts, by the fold's own rules (history/compaction.h). Any other row
// leaves the buckets alone: the compaction folds the corrected row once, later.
//
// Runs on the caller's connection, inside the transaction that changed the row, so the row and
// its bucket change together or not at all:
//
//   db.Transaction([&](SQLite::Database& c) -> Status {
//     ... UPDATE execution_traces SET data_json = ? WHERE id = ? ...
//     return RecomputeBucketsOf(c, row, RecomputeRule::Edit);
//   });
#include <string>

#include "core/error.h"
#include "history/compaction.h"

namespace SQLite {
class Database;
}

namespace vm::history {

enum class RecomputeRule {
  // The bucket takes the aggregate; a missing one is created when the aggregate holds something.
  Edit,
  // A bucket with counted rows left takes their aggregate (none is created); one without is deleted.
  Deletion,
};

// The row as it is after the change (an edit) or as it was (a deletion). Recomputes its bucket
// and, when the row is an actuator's final block end whose predecessor of the same device lies in
// another bucket, that bucket too (an OFF's witness counts in its ON's bucket). Errors carry the
// step: "Failed to aggregate: ", "Failed to create bucket: ", "Failed to save bucket: ".
Status RecomputeBucketsOf(SQLite::Database& c, const FoldRow& row, RecomputeRule rule);

// The row `id` of device `deviceId` as the fold reads it, on the caller's connection; none when no
// row has both. Throws SQLite::Exception.
std::optional<FoldRow> FindDeviceFoldRow(SQLite::Database& c, int64_t id, const std::string& deviceId);

}  // namespace vm::history
