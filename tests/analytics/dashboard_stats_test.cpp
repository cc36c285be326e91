// The dashboard's tile statistics over both tiers, the readings stored as the recorder and the
// compaction store them.
#include "analytics/dashboard_stats.h"

#include <SQLiteCpp/Database.h>

#include "db/compact_store.h"
#include "db/trace_store.h"
#include "history/tiers.h"
#include "insight_fixture.h"

namespace vm::analytics {
namespace {

using namespace std::chrono;

// Checks the average, start value, current value and trend the dashboard shows for a device,
// computed over raw traces and half-hour buckets. A test fills the migrated database through
// Reading and Bucket, may move the boundary between the two tiers with Retention, then asks
// ComputeDashboardStats, mostly through One. Times are counted back from the fixture's clock by
// Ago, so a row's age decides whether it lies in the period and on which side of the cutoff. Rows
// must be stored before the call that is to see them, and they stay for the rest of the test.
class DashboardStatsTest : public InsightTest {
 protected:
  // Now is 2026-01-15 10:00 UTC; the operating system's zone is UTC here.
  DashboardStatsServices Services() { return {*db_, time_, clock_, TimeZone::Utc()}; }

  // The device id and label go into the JSON's inputs and the value into
  // outputs.reading_standard.val. The offset is the grower's at the reading's own time, not at the
  // present. A failed insert ends only this helper, with the failure recorded; the calling test
  // runs on.
  void Reading(const std::string& device, const std::string& label, double v, Time at) {
    db::ExecutionTrace row;
    row.SessionID = "run-1";
    row.FlowID = "flow-1";
    row.Timestamp = at;
    row.EventType = "BLOCK_END";
    row.NodeID = "n1";
    row.DataJSON = json::Dump(
        json::Value::object({{"inputs", {{"deviceId", device}, {"analyticsLabel", label}, {"deviceType", "SENSOR"}}},
                             {"outputs", {{"reading_standard", {{"val", v}, {"unit", "pH"}}}}}}));
    auto id = db::InsertTrace(*db_, row, time_.GetTimezone().OffsetAt(at));
    ASSERT_TRUE(id.ok()) << id.error().Message();
  }

  // The count is the bucket's weight in a mean: an average of 10 with a count of 4 adds 40 over 4
  // readings. No label is set, so the tests reach these rows by device id.
  void Bucket(const std::string& device, Time start, double avg, int64_t count) {
    db::SensorReadingCompact b;
    b.DeviceID = device;
    b.DeviceType = "SENSOR";
    b.BucketStart = start;
    b.BucketEnd = start + minutes(30);
    b.Offset = time_.GetTimezone().OffsetAt(start);
    b.SensorAvg = avg;
    b.SensorMin = avg;
    b.SensorMax = avg;
    b.SensorCount = count;
    db_->With([&](SQLite::Database& c) { db::InsertCompactBucket(c, b); });
  }

  // An UPDATE changes nothing if the key has no row, so the setting must already exist in the
  // migrated database. A negative number of days puts the cutoff after the present.
  void Retention(const std::string& days) {
    Exec("UPDATE system_settings SET value = '" + days + "' WHERE key = 'analytics.hot_retention_days'");
  }

  DeviceStats One(const std::string& id, int64_t hours = 24) {
    auto all = ComputeDashboardStats(Services(), {{id}, hours});
    // A function that returns a value cannot use ASSERT, hence EXPECT. The size is checked first
    // because operator[] below would add a default entry for an absent id.
    EXPECT_EQ(all.size(), 1u);
    return all[id];
  }

  Time Ago(nanoseconds d) { return clock_.Now() - d; }
};

TEST(DashboardTrend, TheBandIsOnePercentOfTheStartOrATenth) {
  struct Case {
    double start, current;
    const char* trend;
  };
  // From 20 the band is 0.2, so +0.3 is up and -0.1 is flat; from 0 it is 0.1. The equal pair at
  // -10 guards the sign: a band of -0.1 instead of 0.1 would turn no change into a trend.
  for (const Case& c : std::vector<Case>{{20, 20.3, "up"},
                                         {20, 19.9, "flat"},
                                         {20, 19.7, "down"},
                                         {0, 0.05, "flat"},
                                         {0, 0.2, "up"},
                                         {0, -0.2, "down"},
                                         {-10, -10, "flat"},
                                         {-10, -9.8, "up"},
                                         {-10, -10.2, "down"}})
    EXPECT_EQ(TrendOf(c.start, c.current), c.trend) << c.start << " -> " << c.current;
}

TEST_F(DashboardStatsTest, TheHotPeriodGivesAverageStartCurrentAndTrend) {
  struct Case {
    double start, current;
    const char* trend;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{20, 20.3, "up"}, {20, 19.9, "flat"}, {-10, -10.2, "down"}}) {
    // A new id per case keeps the readings apart; on a shared id the second case would average
    // four values instead of two.
    const std::string id = "s" + std::to_string(n++);
    Reading(id, "", 99, Ago(hours(25)));  // before the period: only a current value could come from it
    Reading(id, "", c.start, Ago(hours(23)));
    Reading(id, "", c.current, Ago(hours(1)));
    const DeviceStats st = One(id);
    EXPECT_DOUBLE_EQ(st.AvgValue, (c.start + c.current) / 2) << id;
    EXPECT_EQ(st.StartVal, c.start) << id;
    EXPECT_EQ(st.EndVal, c.current) << id;
    EXPECT_EQ(st.Trend, c.trend) << id;
    EXPECT_EQ(st.Period, 24);
  }
}

TEST_F(DashboardStatsTest, OlderTracesGiveOnlyTheCurrentValue) {
  Reading("old", "", 6.5, Ago(hours(72)));
  const DeviceStats st = One("old");
  EXPECT_EQ(st.AvgValue, 0);
  EXPECT_EQ(st.StartVal, 0);
  EXPECT_EQ(st.EndVal, 6.5);
  // Going from the reported start of 0 to 6.5 would be "up" by the band rule, so a period without
  // readings must not be put through it.
  EXPECT_EQ(st.Trend, "flat");
}

TEST_F(DashboardStatsTest, ALabelledDeviceCountsEveryDeviceOfItsLabelAndTheNewestReadingWins) {
  AddDevice("ph-new", "tank_ph", "ph", "pH");
  Reading("ph-new", "tank_ph", 6.0, Ago(hours(20)));
  Reading("ph-old", "tank_ph", 7.0, Ago(hours(10)));  // a replaced probe with the same label
  Reading("ph-old", "tank_ph", 6.5, Ago(hours(2)));
  // Stored after the row from two hours ago but older than it, so taking the last inserted row as
  // the newest would give 6.2.
  Reading("ph-new", "tank_ph", 6.2, Ago(hours(3)));
  Reading("other", "", 1, Ago(hours(1)));
  const DeviceStats st = One("ph-new");
  EXPECT_DOUBLE_EQ(st.AvgValue, (6.0 + 7.0 + 6.5 + 6.2) / 4);
  EXPECT_EQ(st.StartVal, 6.0);
  EXPECT_EQ(st.EndVal, 6.5);  // the other device's row is the newest
  EXPECT_EQ(st.Trend, "up");
  // The old probe has no device row: its own rows only.
  EXPECT_EQ(One("ph-old").EndVal, 6.5);
  EXPECT_DOUBLE_EQ(One("ph-old").AvgValue, (7.0 + 6.5) / 2);
}

TEST_F(DashboardStatsTest, APeriodAcrossTheCutoffWeighsBucketsAndTracesByTheirCounts) {
  Retention("1");                       // the cutoff is 2026-01-14 00:00 UTC
  Bucket("s1", Ago(hours(47)), 99, 4);  // before the period (from 2026-01-13 12:00)
  Bucket("s1", Ago(hours(40)), 10, 4);
  Bucket("s1", Ago(hours(38)), 13, 2);
  Reading("s1", "", 20, Ago(hours(1)));
  const DeviceStats st = One("s1", 46);
  // (40 + 26 + 20) / 7 is about 12.29; a plain mean of the three rows would be 14.33.
  EXPECT_DOUBLE_EQ(st.AvgValue, (10 * 4 + 13 * 2 + 20) / 7.0);
  EXPECT_EQ(st.StartVal, 10);  // the first bucket of the compact part
  EXPECT_EQ(st.EndVal, 20);
  EXPECT_EQ(st.Trend, "up");
}

TEST_F(DashboardStatsTest, WhichTiersAPeriodReads) {
  struct Case {
    std::string retention;
    double avg, start;
  };
  // A bucket and a trace inside the last day: with the default retention only the trace counts;
  // with the cutoff in the future the whole day is compact.
  Bucket("s1", Ago(hours(5)), 8, 2);
  Reading("s1", "", 4, Ago(hours(4)));
  for (const Case& c : std::vector<Case>{{"180", 4, 4}, {"-2", 8, 8}}) {
    Retention(c.retention);
    const DeviceStats st = One("s1");
    EXPECT_EQ(st.AvgValue, c.avg) << c.retention;
    EXPECT_EQ(st.StartVal, c.start) << c.retention;
    // The current value is the trace's 4 even when average and start come from the bucket, so it
    // does not follow the cutoff.
    EXPECT_EQ(st.EndVal, 4) << c.retention;
  }
}

TEST_F(DashboardStatsTest, TheAnswerHasOneEntryPerIdAndTheRequestedPeriod) {
  Reading("a", "", 5, Ago(hours(1)));
  // Zero and negative periods both fall back to 24 hours, and the id asked twice gives one entry.
  for (int64_t hours : {0, -5}) {
    auto all = ComputeDashboardStats(Services(), {{"a", "unknown", "a"}, hours});
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all["a"].Period, 24);
    EXPECT_EQ(all["a"].EndVal, 5);
    EXPECT_EQ(all["unknown"].Period, 24);
    EXPECT_EQ(all["unknown"].Trend, "flat");
  }
  // A period near 2^63 hours is read as far back as a century and reported as asked.
  auto far = ComputeDashboardStats(Services(), {{"a"}, INT64_MAX});
  EXPECT_EQ(far["a"].Period, INT64_MAX);
  EXPECT_EQ(far["a"].AvgValue, 5);

  http::Request req;
  // One element of the wrong type refuses the whole request, including the valid "a".
  req.body = R"({"deviceIds": ["a", 3]})";
  http::Response r = GetDashboardStats(Services(), req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            R"({"error":"json: cannot unmarshal number 3 into field DashboardStatsRequest.deviceIds of type string"})");
  req.body = R"({"deviceIds": ["a"], "periodHours": 2})";
  r = GetDashboardStats(Services(), req);
  ASSERT_EQ(r.status, 200);
  // Comparing the raw text also fixes the field order and the whole number 5 without a decimal
  // point.
  EXPECT_EQ(r.body, R"({"data":{"a":{"deviceId":"a","avgValue":5,"startValue":5,"currentValue":5,)"
                    R"("trendDirection":"flat","periodHours":2}},"success":true})");
}

}  // namespace
}  // namespace vm::analytics
