/*
 * Checks how sensor readings are compacted into half-hour buckets, along with the helpers that
 * make outside text literal in SQL LIKE patterns. BucketOf turns a trace time into the start, end
 * and offset that identify a bucket. CompactBucketWriter then merges partial results for the same
 * device and start into one stored row inside a transaction.
 */
#include "db/compact_store.h"

#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "db/sql_like.h"

namespace vm::db {
namespace {

TEST(CompactBucketTest, ATraceTimeFallsIntoItsHalfHourOnItsOwnClock) {
  const struct {
    const char* trace;
    const char* start;
    const char* end;
  } cases[] = {
      {"2025-01-10 10:29:59.999+02:00", "2025-01-10 10:00:00+02:00", "2025-01-10 10:30:00+02:00"},
      {"2025-01-10 10:30:00+02:00", "2025-01-10 10:30:00+02:00", "2025-01-10 11:00:00+02:00"},
      {"2025-01-10 23:45:10-05:30", "2025-01-10 23:30:00-05:30", "2025-01-11 00:00:00-05:30"},
      {"2025-01-10 10:05:00", "2025-01-10 10:00:00+00:00", "2025-01-10 10:30:00+00:00"},  // no offset: UTC
      {"2025-01-10T10:59:59Z", "2025-01-10 10:30:00+00:00", "2025-01-10 11:00:00+00:00"},
  };
  // The start belongs to the bucket and the end does not: 10:29:59.999 falls into 10:00, while
  // 10:30:00 opens the next one. 23:45:10 ends at midnight of the following day.
  for (const auto& c : cases) {
    auto b = BucketOf(c.trace);
    ASSERT_TRUE(b.ok()) << c.trace;
    EXPECT_EQ(b->StartText(), c.start) << c.trace;
    EXPECT_EQ(b->EndText(), c.end) << c.trace;
  }
  EXPECT_FALSE(BucketOf("yesterday").ok());
}

TEST(SqlLikeTest, OutsideTextMatchesItself) {
  // The backslash is the escape character, so it has to be doubled itself.
  EXPECT_EQ(EscapeLike(R"(50%_a\b)"), R"(50\%\_a\\b)");
  // Only the appended % stays a wildcard; the underscore from the input is escaped.
  EXPECT_EQ(LikePrefix("test_"), R"(test\_%)");
  EXPECT_EQ(LikeContains("%"), R"(%\%%)");
  EXPECT_TRUE(StartsWithFold("TEST_flow", "test_"));
  EXPECT_FALSE(StartsWithFold("testXflow", "test_"));
  EXPECT_FALSE(StartsWithFold("te", "test_"));
}

class CompactStoreTest : public MigratedDbTest {};

TEST_F(CompactStoreTest, MergesAddUpAndKeepTheFirstNames) {
  auto times = BucketOf("2025-01-10 10:10:00+02:00");
  ASSERT_TRUE(times.ok());
  SensorReadingCompact a;
  a.DeviceID = "ph-1";
  a.DeviceName = "pH";
  a.DeviceType = "SENSOR";
  a.BucketStart = times->start;
  a.BucketEnd = times->end;
  a.Offset = times->offset;
  a.SensorAvg = 15;
  a.SensorMin = 10;
  a.SensorMax = 20;
  a.SensorCount = 2;
  // The copy shares device and bucket start with a, so its merge meets the same row.
  SensorReadingCompact b = a;
  b.DeviceName = "renamed";
  b.SensorAvg = b.SensorMin = b.SensorMax = 30;
  b.SensorCount = 1;
  b.ActuatorMLSum = 5;
  // A part without readings leaves the stored ones as they are.
  SensorReadingCompact c = a;
  c.SensorAvg = c.SensorMin = c.SensorMax = std::nullopt;
  c.SensorCount = 0;
  c.CapturedFlowSum = 1.5;
  auto st = db_->Transaction([&](SQLite::Database& conn) {
    CompactBucketWriter w(conn);
    w.Merge(a);
    w.Merge(b);
    w.Merge(c);
  });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto found = db_->Try([&](SQLite::Database& conn) { return FindCompactBucket(conn, "ph-1", a.BucketStartText()); });
  ASSERT_TRUE(found.ok() && found->has_value());
  const SensorReadingCompact& r = **found;
  EXPECT_EQ(r.DeviceName, "pH");
  EXPECT_EQ(r.SensorCount, 3);
  // The average is weighted by count: (15 * 2 + 30 * 1) / 3 = 20, where a plain mean of the two
  // averages would give 22.5.
  EXPECT_DOUBLE_EQ(*r.SensorAvg, 20);
  EXPECT_DOUBLE_EQ(*r.SensorMin, 10);
  EXPECT_DOUBLE_EQ(*r.SensorMax, 30);
  EXPECT_DOUBLE_EQ(r.ActuatorMLSum, 5);
  EXPECT_DOUBLE_EQ(r.CapturedFlowSum, 1.5);
  EXPECT_EQ(r.BucketStartText(), "2025-01-10 10:00:00+02:00");
  const json::Value j = r.ToJson();
  EXPECT_EQ(j["sensorCount"], 3);
  EXPECT_EQ(j["bucketEnd"], FormatJsonTime(times->end));
}

}  // namespace
}  // namespace vm::db
