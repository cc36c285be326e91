#pragma once
// The table "sensor_readings_compact", the compact tier of the history: one row per device and
// half hour, into which the nightly compaction folds the trace rows that age out of the hot tier
// (and the one-time backfill the rows it finds). Times are written with the zone offset of the
// traces the bucket comes from, so a bucket's start text is found from a trace's own text.
//
// Merges of one bucket are single upsert statements, so merges from two writers add up:
//
//   CompactBucketWriter w(c);                  // on the caller's connection, inside its transaction
//   for (const SensorReadingCompact& b : buckets) w.Merge(b);
//
// The functions here take the caller's connection and throw SQLite::Exception.
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "db/record_helpers.h"
#include "db/time_text.h"

namespace SQLite {
class Database;
}

namespace vm::db {

struct SensorReadingCompact {
  int64_t ID = 0;
  std::string DeviceID;
  std::string DeviceName;      // from the trace that created the bucket
  std::string AnalyticsLabel;  // same
  std::string ResourceRole;    // same
  std::string DeviceType;      // same: "sensor", "SENSOR", "actuator" or "ACTUATOR"
  Time BucketStart = kZeroTime;
  Time BucketEnd = kZeroTime;       // start plus 30 minutes
  std::chrono::seconds Offset{0};   // the zone offset both bucket times are written with
  std::optional<double> SensorAvg;  // mean of the readings; none without readings
  std::optional<double> SensorMin;
  std::optional<double> SensorMax;
  int64_t SensorCount = 0;
  double ActuatorMLSum = 0;     // target millilitres of actuator block ends
  double ActuatorDurSum = 0;    // seconds of actuator runs
  double ActuatorDosesSum = 0;  // dose amounts
  double CapturedFlowSum = 0;   // flow a witness sensor measured

  static constexpr std::string_view TableName() { return tables::kSensorReadingsCompact; }

  // No readings and every sum 0: a bucket the compaction does not write.
  bool Empty() const;
  std::string BucketStartText() const { return FormatDbTimeAt(BucketStart, Offset); }
  std::string BucketEndText() const { return FormatDbTimeAt(BucketEnd, Offset); }

  // Keys in field order: "id", "deviceId", "deviceName", "analyticsLabel", "resourceRole",
  // "deviceType", "bucketStart", "bucketEnd", "sensorAvg", "sensorMin", "sensorMax" (the three
  // left out when none), "sensorCount", "actuatorMlSum", "actuatorDurSum", "actuatorDosesSum",
  // "capturedFlowSum".
  json::Value ToJson() const;
};

// The bucket length, fixed (the seeded analytics.compact_bucket_minutes is read by nothing).
inline constexpr std::chrono::minutes kCompactBucketLength{30};

// The bucket a stored trace time falls into: the same date and hour on the clock of the offset
// the text carries (UTC when none), minute 0 for minutes 0 to 29 and 30 for 30 to 59, seconds and
// fraction 0. The bucket keeps that offset. An error for text that is no time.
struct BucketTimes {
  Time start = kZeroTime;
  Time end = kZeroTime;
  std::chrono::seconds offset{0};
  std::string StartText() const { return FormatDbTimeAt(start, offset); }
  std::string EndText() const { return FormatDbTimeAt(end, offset); }
};
Result<BucketTimes> BucketOf(std::string_view traceTime);

// Inserts buckets or merges them into the stored row of the same device and bucket start: counts
// and sums add, minimum and maximum merge, the average becomes the mean over all readings; the
// names, label, role, type and end keep their stored values. A bucket without readings leaves the
// stored readings as they are.
class CompactBucketWriter {
 public:
  explicit CompactBucketWriter(SQLite::Database& c);
  void Merge(const SensorReadingCompact& b);

 private:
  SQLite::Statement upsert_;
};

// The bucket of a device that starts at exactly this stored text; none when there is no row.
std::optional<SensorReadingCompact> FindCompactBucket(SQLite::Database& c, const std::string& deviceId,
                                                      const std::string& bucketStartText);
// Inserts a new row (a row of the same device and start fails the unique index).
void InsertCompactBucket(SQLite::Database& c, const SensorReadingCompact& b);
// Overwrites the readings and the four sums of the row `id` with those of `values`.
void OverwriteCompactBucket(SQLite::Database& c, int64_t id, const SensorReadingCompact& values);
// Deletes the bucket of the device starting at this text; answers how many rows went.
int64_t DeleteCompactBucket(SQLite::Database& c, const std::string& deviceId, const std::string& bucketStartText);

}  // namespace vm::db
