/*
 * Rebuilds compact buckets from the stored trace rows after one row was edited or deleted.
 * RecomputeBucketsOf finds the bucket of the row and has Recompute fold its rows anew and save the
 * result; for a final actuator block end it then does the same for the bucket of the preceding ON,
 * whose pairing may have changed. Only rows up to the backfill's folded mark take part. The table
 * must already hold the change, since the totals come from what it stores at that moment.
 */
#include "history/bucket_recompute.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "history/tiers.h"

namespace vm::history {
namespace {

// An actuator's block end that the fold pairs: final, not the early one a witness leaves.
constexpr const char* kFinalActuatorEnd =
    "event_type = 'BLOCK_END' AND device_type IN ('actuator', 'ACTUATOR') AND "
    "COALESCE(json_extract(data_json, '$.outputs.witness_status'), '') != 'preliminary'";

// The same test as kFinalActuatorEnd, for a row already read. The two must change together, or the
// search for neighbours would disagree with the choice of the last ON.
bool IsFinalActuatorEnd(const FoldRow& r) {
  return (r.deviceType == "actuator" || r.deviceType == "ACTUATOR") && r.eventType == "BLOCK_END" && !r.preliminary;
}

std::optional<FoldRow> FirstRow(SQLite::Statement& q) {
  if (!q.executeStep()) return std::nullopt;
  return ReadFoldRow(q);
}

// The final actuator block end of the device next to `row` in time order among the counted rows:
// after it (`after`) or before it.
std::optional<FoldRow> Neighbour(SQLite::Database& c, const FoldRow& row, int64_t mark, bool after) {
  // Rows with equal timestamps are ordered by id. Going forward from id 7 at time T, id 9 at T
  // qualifies and id 5 at T does not, while id 3 at a later time does. The first bound keeps out
  // earlier rows that have a higher id.
  const std::string order = after ? "timestamp >= ? AND (timestamp > ? OR id > ?) ORDER BY timestamp, id"
                                  : "timestamp <= ? AND (timestamp < ? OR id < ?) ORDER BY timestamp DESC, id DESC";
  SQLite::Statement q(c, "SELECT " + FoldRowColumns() + " FROM execution_traces WHERE device_id = ? AND id <= ? AND " +
                             kFinalActuatorEnd + " AND " + order + " LIMIT 1");
  q.bind(1, row.deviceId);
  q.bind(2, static_cast<int64_t>(mark));
  q.bind(3, row.timestamp);
  q.bind(4, row.timestamp);
  q.bind(5, static_cast<int64_t>(row.id));
  return FirstRow(q);
}

// A deletion that leaves no rows removes the bucket; otherwise an existing bucket is overwritten
// in place. A missing bucket is created only under the Edit rule and only when the fold produced
// something. SQLite errors come back as a Status.
Status Recompute(SQLite::Database& c, const std::string& deviceId, const db::BucketTimes& times, RecomputeRule rule,
                 int64_t mark, const FoldRow* names) {
  std::vector<FoldRow> rows;
  std::optional<FoldRow> successor;
  try {
    SQLite::Statement q(c, "SELECT " + FoldRowColumns() +
                               " FROM execution_traces WHERE device_id = ? AND timestamp >= ? AND timestamp < ? AND "
                               "id <= ? ORDER BY timestamp, id");
    // The range includes the start and excludes the end, so a row on a boundary belongs to one
    // bucket only.
    q.bind(1, deviceId);
    q.bind(2, times.StartText());
    q.bind(3, times.EndText());
    q.bind(4, static_cast<int64_t>(mark));
    while (q.executeStep()) rows.push_back(ReadFoldRow(q));
    // An ON at the end of the bucket counts with the OFF after it, wherever that lies.
    const FoldRow* last = nullptr;
    for (const FoldRow& r : rows)
      if (IsFinalActuatorEnd(r)) last = &r;
    // For an ON two minutes before the bucket's end and an OFF four minutes later, the OFF is
    // fetched from the next bucket so the pair can be completed.
    if (last != nullptr && last->action == "ON") successor = Neighbour(c, *last, mark, true);
  } catch (const SQLite::Exception& e) {
    return Error(std::string("Failed to aggregate: ") + e.what());
  }

  // Starts empty, so an OFF whose ON lies in an earlier bucket finds no partner here; that pair
  // belongs to the bucket of the ON.
  PendingActions pending;
  BucketFold fold(0, pending);  // the rows read are the counted ones: fold them all
  for (const FoldRow& r : rows) fold.Add(r);
  if (successor) fold.Add(*successor);
  db::SensorReadingCompact aggregate;
  const std::string start = times.StartText();
  // The successor may have opened a bucket of its own in the fold, so only the requested one is
  // taken. Without a match the aggregate stays empty.
  for (db::SensorReadingCompact& b : fold.Buckets())
    if (b.DeviceID == deviceId && b.BucketStartText() == start) aggregate = std::move(b);

  std::optional<db::SensorReadingCompact> existing;
  try {
    existing = db::FindCompactBucket(c, deviceId, start);
  } catch (const SQLite::Exception& e) {
    return Error(std::string("Failed to aggregate: ") + e.what());
  }
  try {
    if (rule == RecomputeRule::Deletion && rows.empty()) {
      db::DeleteCompactBucket(c, deviceId, start);
    } else if (existing) {
      db::OverwriteCompactBucket(c, existing->ID, aggregate);
    } else if (rule == RecomputeRule::Edit && !aggregate.Empty()) {
      // A new bucket takes its descriptive fields from the edited row; without `names` it keeps
      // those the fold gave it.
      if (names != nullptr) {
        aggregate.DeviceName = names->deviceName;
        aggregate.AnalyticsLabel = names->analyticsLabel;
        aggregate.ResourceRole = names->resourceRole;
        aggregate.DeviceType = names->deviceType;
      }
      aggregate.DeviceID = deviceId;
      aggregate.BucketStart = times.start;
      aggregate.BucketEnd = times.end;
      aggregate.Offset = times.offset;
      try {
        db::InsertCompactBucket(c, aggregate);
      } catch (const SQLite::Exception& e) {
        return Error(std::string("Failed to create bucket: ") + e.what());
      }
    }
  } catch (const SQLite::Exception& e) {
    return Error(std::string("Failed to save bucket: ") + e.what());
  }
  return Status::Ok();
}

}  // namespace

// Both conditions must hold, so an id that belongs to another device gives nullopt. SQLite
// exceptions pass to the caller.
std::optional<FoldRow> FindDeviceFoldRow(SQLite::Database& c, int64_t id, const std::string& deviceId) {
  SQLite::Statement q(c, "SELECT " + FoldRowColumns() + " FROM execution_traces WHERE id = ? AND device_id = ?");
  q.bind(1, static_cast<int64_t>(id));
  q.bind(2, deviceId);
  return FirstRow(q);
}

Status RecomputeBucketsOf(SQLite::Database& c, const FoldRow& row, RecomputeRule rule) {
  const int64_t mark = GetSettingInt(c, kBackfillFoldedIdKey, 0);
  if (row.id > mark) return Status::Ok();  // not in any bucket yet: the compaction folds it later
  auto times = db::BucketOf(row.timestamp);
  if (!times) return Status::Ok();  // a time that reads as none belongs to no bucket
  if (Status st = Recompute(c, row.deviceId, *times, rule, mark, &row); !st) return st;
  if (!IsFinalActuatorEnd(row)) return Status::Ok();
  std::optional<FoldRow> before;
  try {
    // The previous final end matters because its partner may be new. Given ON, OFF, OFF, deleting
    // the first OFF pairs the ON with the second.
    before = Neighbour(c, row, mark, false);
  } catch (const SQLite::Exception& e) {
    return Error(std::string("Failed to aggregate: ") + e.what());
  }
  if (!before || before->action != "ON") return Status::Ok();
  auto beforeTimes = db::BucketOf(before->timestamp);
  // When both ends share a bucket, the first Recompute has already covered the pair.
  if (!beforeTimes || beforeTimes->StartText() == times->StartText()) return Status::Ok();
  // Edit applies here even after a deletion, since the ON row itself still exists and its bucket
  // must remain. No names are passed, because `row` describes a different bucket.
  return Recompute(c, row.deviceId, *beforeTimes, RecomputeRule::Edit, mark, nullptr);
}

}  // namespace vm::history
