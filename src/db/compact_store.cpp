/*
 * Keeps half-hour buckets in sensor_readings_compact and folds new amounts into them. BucketOf
 * turns a trace's time text into the bounds and offset of its bucket; the caller fills a
 * SensorReadingCompact from these and passes it to CompactBucketWriter::Merge, or looks up,
 * inserts, overwrites or deletes a single row. Device id and start text together find a row, so
 * the start must be written with the offset that the stored row uses. Values travel by position:
 * the column lists, the read indexes and the bind indexes have to change together.
 */
#include "db/compact_store.h"

#include <SQLiteCpp/Database.h>

#include "db/sql_values.h"

namespace vm::db {
namespace {

using namespace std::chrono;

// ReadCompactRow reads these by position, 0 for id to 15 for captured_flow_sum. A column put in
// the middle shifts the indexes of those behind it.
constexpr const char* kCompactColumns =
    "id, device_id, device_name, analytics_label, resource_role, device_type, bucket_start, bucket_end, sensor_avg, "
    "sensor_min, sensor_max, sensor_count, actuator_ml_sum, actuator_dur_sum, actuator_doses_sum, captured_flow_sum";

// No value binds NULL, which keeps "no readings" apart from a reading of 0. The upsert tests for
// that NULL.
void BindOptional(SQLite::Statement& q, int index, const std::optional<double>& v) {
  if (v)
    q.bind(index, *v);
  else
    q.bind(index);
}

// The NULL test has to come first: SQLite converts a NULL column to 0.0, which would pass for a
// real reading.
std::optional<double> ReadOptional(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}

SensorReadingCompact ReadCompactRow(const SQLite::Statement& q) {
  SensorReadingCompact b;
  b.ID = q.getColumn(0).getInt64();
  b.DeviceID = ReadText(q.getColumn(1));
  b.DeviceName = ReadText(q.getColumn(2));
  b.AnalyticsLabel = ReadText(q.getColumn(3));
  b.ResourceRole = ReadText(q.getColumn(4));
  b.DeviceType = ReadText(q.getColumn(5));
  // A start text that does not parse leaves BucketStart at kZeroTime and Offset at 0, and the row
  // is still returned. The offset comes from the start alone; BucketEndText reuses it for the end.
  if (auto start = ParseDbTimeWithOffset(ReadText(q.getColumn(6)))) {
    b.BucketStart = start->instant;
    b.Offset = start->offset;
  }
  b.BucketEnd = ReadTime(q.getColumn(7));
  b.SensorAvg = ReadOptional(q.getColumn(8));
  b.SensorMin = ReadOptional(q.getColumn(9));
  b.SensorMax = ReadOptional(q.getColumn(10));
  b.SensorCount = q.getColumn(11).isNull() ? 0 : q.getColumn(11).getInt64();
  // The sums need no NULL test, because SQLite's conversion of NULL to 0 is the value wanted here.
  b.ActuatorMLSum = q.getColumn(12).getDouble();
  b.ActuatorDurSum = q.getColumn(13).getDouble();
  b.ActuatorDosesSum = q.getColumn(14).getDouble();
  b.CapturedFlowSum = q.getColumn(15).getDouble();
  return b;
}

// Binds, from `first` on: sensor average, minimum, maximum, count and the four sums.
int BindAggregate(SQLite::Statement& q, int first, const SensorReadingCompact& b) {
  // The insert starts at 8 and the overwrite at 1, so both share this order. The return value is
  // the next free index, first + 8.
  BindOptional(q, first++, b.SensorAvg);
  BindOptional(q, first++, b.SensorMin);
  BindOptional(q, first++, b.SensorMax);
  q.bind(first++, static_cast<int64_t>(b.SensorCount));
  q.bind(first++, b.ActuatorMLSum);
  q.bind(first++, b.ActuatorDurSum);
  q.bind(first++, b.ActuatorDosesSum);
  q.bind(first++, b.CapturedFlowSum);
  return first;
}

// The id is not among the fifteen columns, so the ID of the bucket passed in is ignored. The text
// must stay without a closing semicolon, as CompactBucketWriter appends its conflict clause to it.
constexpr const char* kInsertBucket =
    "INSERT INTO sensor_readings_compact (device_id, device_name, analytics_label, resource_role, device_type, "
    "bucket_start, bucket_end, sensor_avg, sensor_min, sensor_max, sensor_count, actuator_ml_sum, actuator_dur_sum, "
    "actuator_doses_sum, captured_flow_sum) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

void BindBucket(SQLite::Statement& q, const SensorReadingCompact& b) {
  q.bind(1, b.DeviceID);
  q.bind(2, b.DeviceName);
  q.bind(3, b.AnalyticsLabel);
  q.bind(4, b.ResourceRole);
  q.bind(5, b.DeviceType);
  // This text is half of the conflict key and is compared as text: the same instant written with
  // another offset makes a second row.
  q.bind(6, b.BucketStartText());
  q.bind(7, b.BucketEndText());
  BindAggregate(q, 8, b);
}

}  // namespace

// The average and the extremes are not looked at, since a count of 0 already says that there are
// no readings.
bool SensorReadingCompact::Empty() const {
  return SensorCount == 0 && ActuatorMLSum == 0 && ActuatorDurSum == 0 && ActuatorDosesSum == 0 && CapturedFlowSum == 0;
}

json::Value SensorReadingCompact::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["deviceId"] = DeviceID;
  v["deviceName"] = DeviceName;
  v["analyticsLabel"] = AnalyticsLabel;
  v["resourceRole"] = ResourceRole;
  v["deviceType"] = DeviceType;
  v["bucketStart"] = FormatJsonTime(BucketStart);
  v["bucketEnd"] = FormatJsonTime(BucketEnd);
  if (SensorAvg) v["sensorAvg"] = *SensorAvg;
  if (SensorMin) v["sensorMin"] = *SensorMin;
  if (SensorMax) v["sensorMax"] = *SensorMax;
  v["sensorCount"] = SensorCount;
  v["actuatorMlSum"] = ActuatorMLSum;
  v["actuatorDurSum"] = ActuatorDurSum;
  v["actuatorDosesSum"] = ActuatorDosesSum;
  v["capturedFlowSum"] = CapturedFlowSum;
  return v;
}

// Cuts on the local clock and then goes back to the instant. For 10:10 at +05:45 the instant is
// 04:25 UTC; the local bucket is 10:00 to 10:30, so start is 04:15 UTC and end 04:45 UTC. Cutting
// the UTC time instead would give 04:00, which is no half hour on that clock.
Result<BucketTimes> BucketOf(std::string_view traceTime) {
  auto t = ParseDbTimeWithOffset(traceTime);
  if (!t) return t.error();
  // The wall clock of the row's own offset, cut to the half hour.
  const Time local = t->instant + t->offset;
  // floor rounds towards the past, so a time before the epoch also lands in the hour that contains
  // it; a truncating cast would move it to the next one.
  const Time hour = floor<hours>(local);
  const Time start = local - hour >= minutes(30) ? hour + minutes(30) : hour;
  BucketTimes b;
  b.offset = t->offset;
  b.start = start - t->offset;
  b.end = b.start + kCompactBucketLength;
  return b;
}

// Compiles the upsert once for all merges. In the update part a bare column is the stored value
// and excluded.* the incoming one, and every expression sees the row as it was before the update,
// so the average still uses the old sensor_count. A stored mean of 20 over 3 readings and an
// incoming 24 over 1 give (20 * 3 + 24 * 1) / 4 = 21. The conflict target needs the unique index
// on device_id and bucket_start.
CompactBucketWriter::CompactBucketWriter(SQLite::Database& c)
    : upsert_(c,
              std::string(kInsertBucket) +
                  " ON CONFLICT(device_id, bucket_start) DO UPDATE SET "
                  // The mean over all readings; a part without readings leaves the other's.
                  "sensor_avg = CASE WHEN COALESCE(excluded.sensor_count, 0) = 0 OR excluded.sensor_avg IS NULL "
                  "THEN sensor_avg WHEN sensor_avg IS NULL OR COALESCE(sensor_count, 0) = 0 THEN excluded.sensor_avg "
                  "ELSE (sensor_avg * sensor_count + excluded.sensor_avg * excluded.sensor_count) / "
                  "(sensor_count + excluded.sensor_count) END, "
                  // SQLite's two-argument MIN and MAX answer NULL when one side is: a part
                  // without readings must not wipe the stored extremes.
                  "sensor_min = CASE WHEN excluded.sensor_min IS NULL THEN sensor_min "
                  "ELSE MIN(COALESCE(sensor_min, excluded.sensor_min), excluded.sensor_min) END, "
                  "sensor_max = CASE WHEN excluded.sensor_max IS NULL THEN sensor_max "
                  "ELSE MAX(COALESCE(sensor_max, excluded.sensor_max), excluded.sensor_max) END, "
                  "sensor_count = COALESCE(sensor_count, 0) + excluded.sensor_count, "
                  "actuator_ml_sum = COALESCE(actuator_ml_sum, 0) + excluded.actuator_ml_sum, "
                  "actuator_dur_sum = COALESCE(actuator_dur_sum, 0) + excluded.actuator_dur_sum, "
                  "actuator_doses_sum = COALESCE(actuator_doses_sum, 0) + excluded.actuator_doses_sum, "
                  "captured_flow_sum = COALESCE(captured_flow_sum, 0) + excluded.captured_flow_sum") {}

void CompactBucketWriter::Merge(const SensorReadingCompact& b) {
  // SQLite refuses new bindings on a statement that has run until it is reset. A reset keeps the
  // old bindings, but BindBucket sets all fifteen again, so nothing of the previous bucket is
  // carried over.
  upsert_.reset();
  BindBucket(upsert_, b);
  upsert_.exec();
}

std::optional<SensorReadingCompact> FindCompactBucket(SQLite::Database& c, const std::string& deviceId,
                                                      const std::string& bucketStartText) {
  SQLite::Statement q(c, std::string("SELECT ") + kCompactColumns +
                             " FROM sensor_readings_compact WHERE device_id = ? AND bucket_start = ? LIMIT 1");
  // BucketTimes::StartText yields a matching text for a bucket stored with the same offset,
  // because both sides are written by FormatDbTimeAt.
  q.bind(1, deviceId);
  q.bind(2, bucketStartText);
  if (!q.executeStep()) return std::nullopt;
  return ReadCompactRow(q);
}

void InsertCompactBucket(SQLite::Database& c, const SensorReadingCompact& b) {
  SQLite::Statement q(c, kInsertBucket);
  BindBucket(q, b);
  q.exec();
}

// Replaces where Merge adds, so `values` must hold the full totals of the bucket. Its device,
// names and times are ignored, and an id without a row changes nothing and raises no error.
void OverwriteCompactBucket(SQLite::Database& c, int64_t id, const SensorReadingCompact& values) {
  SQLite::Statement q(c,
                      "UPDATE sensor_readings_compact SET sensor_avg = ?, sensor_min = ?, sensor_max = ?, "
                      "sensor_count = ?, actuator_ml_sum = ?, actuator_dur_sum = ?, actuator_doses_sum = ?, "
                      "captured_flow_sum = ? WHERE id = ?");
  const int next = BindAggregate(q, 1, values);
  q.bind(next, static_cast<int64_t>(id));
  q.exec();
}

int64_t DeleteCompactBucket(SQLite::Database& c, const std::string& deviceId, const std::string& bucketStartText) {
  SQLite::Statement q(c, "DELETE FROM sensor_readings_compact WHERE device_id = ? AND bucket_start = ?");
  q.bind(1, deviceId);
  q.bind(2, bucketStartText);
  // exec answers the number of rows changed, which is 0 when the device has no such bucket.
  return q.exec();
}

}  // namespace vm::db
