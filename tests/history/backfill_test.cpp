// The one-time backfill: the past windows' snapshots, every stored row folded into its bucket once
// (across a failure, a stop and the nightly compaction), and the marker that ends "migrating".
#include <gtest/gtest.h>

#include <stop_token>

#include "history/backfill.h"
#include "history/compaction.h"
#include "history/journal_aggregator.h"
#include "history/tiers.h"
#include "journal_fixture.h"

namespace vm::history {
namespace {

class BackfillTest : public JournalTest {
 protected:
  JournalAggregator::Options AggregatorOptions() {
    JournalAggregator::Options o;
    o.clock = &clock_;
    return o;
  }
  CompactionWorker::Options CompactionOptions() {
    CompactionWorker::Options o;
    o.archiveDir = dir_ / "archive";
    return o;
  }

  // 11,000 readings of one sensor a second apart from 2025-01-10 10:00 (three batches of the
  // backfill), with a pump's ON as the 5,000th row and its OFF as the 5,001st.
  void OldReadings() {
    auto st = db_->Transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, node_id, "
                          "node_label, handle, message, data_json) VALUES ('run-1', 'flow-1', ?, 'BLOCK_END', 'n1', "
                          "'Node', '', '', ?)");
      const Time start = db::ParseDbTime("2025-01-10 10:00:00+02:00").value();
      for (int i = 0; i < 11000; ++i) {
        TraceSpec s;
        s.time = db::FormatDbTimeAt(start + seconds(i), hours(2));
        if (i == 4999 || i == 5000) {
          s.deviceId = "pump";
          s.deviceType = "ACTUATOR";
          s.action = i == 4999 ? "ON" : "OFF";
          s.startVal = i == 4999 ? 100 : 93;
          if (i == 5000) s.endVal = 92;
        } else {
          s = Reading(s.time, 6.0 + (i % 7) * 0.1);
        }
        q.bind(1, s.time);
        q.bind(2, json::Dump(TraceData(s)));
        q.exec();
        q.reset();
      }
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Per bucket of the sensor: its reading count; and the pump's captured flow.
  std::map<std::string, std::string> Buckets() {
    std::map<std::string, std::string> out;
    for (auto& row : Rows("SELECT device_id, bucket_start, sensor_count, captured_flow_sum FROM "
                          "sensor_readings_compact ORDER BY device_id, bucket_start"))
      out[row["device_id"] + " " + row["bucket_start"]] =
          row["device_id"] == "pump" ? row["captured_flow_sum"] : row["sensor_count"];
    return out;
  }
  int64_t SensorTotal() { return Count("SELECT COALESCE(SUM(sensor_count), 0) FROM sensor_readings_compact"); }
  bool HasMarker() { return Count("SELECT count(*) FROM system_settings WHERE key = 'analytics.backfill_completed'"); }
};

TEST_F(BackfillTest, AnEmptyDatabaseIsDoneAtOnceAndTheJournalStopsMigrating) {
  JournalAggregator agg(*db_, time_, AggregatorOptions());
  CompactionWorker compaction(*db_, time_, clock_, TimeZone::Utc(), CompactionOptions());
  BackfillWorker backfill(*db_, agg, compaction, time_,
                          BackfillOptions{.clock = &clock_, .zone = Zone("Asia/Tokyo"), .batchCheck = {}});
  EXPECT_EQ(Journal().GetJournalForDay("2026-01-15")->Status, "migrating");
  EXPECT_TRUE(backfill.NeedsRun());
  auto outcome = backfill.Run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().Message();
  EXPECT_EQ(*outcome, BackfillOutcome::Completed);
  auto marker = Rows("SELECT * FROM system_settings WHERE key = 'analytics.backfill_completed'");
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0]["value"], "2026-01-15T19:00:00+09:00");
  EXPECT_EQ(marker[0]["category"], "Analytics");
  EXPECT_EQ(marker[0]["data_type"], "string");
  EXPECT_EQ(marker[0]["description"], "Timestamp of the initial backfill completion");
  EXPECT_FALSE(backfill.NeedsRun());
  EXPECT_EQ(Journal().GetJournalForDay("2026-01-15")->Status, "");

  // In UTC the marker ends in "Z"; and any marker row, even an empty one, means done.
  Exec("DELETE FROM system_settings WHERE key = 'analytics.backfill_completed'");
  BackfillWorker utc(*db_, agg, compaction, time_,
                     BackfillOptions{.clock = &clock_, .zone = TimeZone::Utc(), .batchCheck = {}});
  ASSERT_TRUE(utc.Run().ok());
  EXPECT_EQ(Rows("SELECT value FROM system_settings WHERE key = 'analytics.backfill_completed'")[0]["value"],
            "2026-01-15T10:00:00Z");
  Exec("UPDATE system_settings SET value = '' WHERE key = 'analytics.backfill_completed'");
  EXPECT_FALSE(utc.NeedsRun());
}

TEST_F(BackfillTest, OnlyCompletedWindowsOfTheSchedulersRowsGetASnapshot) {
  const std::string past = "2026-01-10", today = "2026-01-15";
  const db::TemplateSlot done = Slot("done", "08:00", "10:00");
  WindowStart("p1", done, At(past, "08:00:00"));
  TriggerFire("p1", done, "t1", "continue", {}, At(past, "08:05:00"));  // its end has passed
  const db::TemplateSlot open = Slot("open", "08:00", "23:00");
  WindowStart("p1", open, At(today, "08:00:00"));
  TriggerFire("p1", open, "t1", "continue", {}, At(today, "08:05:00"));
  const db::TemplateSlot unknown = Slot("unknown", "", "");
  WindowStart("p1", unknown, At(today, "09:00:00"));
  // A window near midnight: 00:30 local is the day before in UTC, and is looked up under its local day.
  const db::TemplateSlot night = Slot("night", "00:15", "00:45");
  WindowStart("p1", night, At(past, "00:15:00"));
  TriggerFire("p1", night, "t1", "break", {}, At(past, "00:30:00"));

  JournalAggregator agg(*db_, time_, AggregatorOptions());
  CompactionWorker compaction(*db_, time_, clock_, TimeZone::Utc(), CompactionOptions());
  BackfillWorker backfill(*db_, agg, compaction, time_, BackfillOptions{.clock = &clock_, .batchCheck = {}});
  ASSERT_TRUE(backfill.BackfillJournal().ok());
  auto ids = Rows("SELECT id, status FROM journal_windows ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0]["id"], "done_2026-01-10_p1");
  EXPECT_EQ(ids[1]["id"], "night_2026-01-10_p1");
  EXPECT_EQ(ids[1]["status"], "COMPLETED");
  EXPECT_EQ(Count("SELECT count(*) FROM insight_sessions"), 0);
}

TEST_F(BackfillTest, EachRowIsCountedOnceAcrossAFailureAStopAndTheNightlyCompaction) {
  OldReadings();
  JournalAggregator agg(*db_, time_, AggregatorOptions());
  CompactionWorker compaction(*db_, time_, clock_, TimeZone::Utc(), CompactionOptions());

  // A stop during the first batch: that batch commits, and the job ends there, unmarked.
  std::stop_source stop;
  BackfillWorker stopped(*db_, agg, compaction, time_, BackfillOptions{.clock = &clock_, .batchCheck = [&](int64_t) {
                                                                         stop.request_stop();
                                                                         return Status::Ok();
                                                                       }});
  auto outcome = stopped.Run(stop.get_token());
  ASSERT_TRUE(outcome.ok()) << outcome.error().Message();
  EXPECT_EQ(*outcome, BackfillOutcome::Stopped);
  EXPECT_FALSE(HasMarker());
  EXPECT_EQ(SensorTotal(), 5000 - 1);
  EXPECT_EQ(GetSettingInt(*db_, kBackfillFoldedIdKey, 0), 5000);

  // The next start resumes after the mark and fails at the third batch of the rows: no marker, the
  // second batch is kept with its mark.
  BackfillWorker failing(*db_, agg, compaction, time_,
                         BackfillOptions{.clock = &clock_, .batchCheck = [](int64_t batch) -> Status {
                                           if (batch == 2) return Error("disk trouble");
                                           return Status::Ok();
                                         }});
  auto failed = failing.Run();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("sensor reading backfill failed: ", 0), 0u) << failed.error().Message();
  EXPECT_FALSE(HasMarker());
  EXPECT_EQ(SensorTotal(), 10000 - 2);
  EXPECT_EQ(GetSettingInt(*db_, kBackfillFoldedIdKey, 0), 10000);

  // The next start resumes and ends.
  BackfillWorker resumed(*db_, agg, compaction, time_, BackfillOptions{.clock = &clock_, .batchCheck = {}});
  outcome = resumed.Run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().Message();
  EXPECT_EQ(*outcome, BackfillOutcome::Completed);
  EXPECT_TRUE(HasMarker());
  EXPECT_EQ(SensorTotal(), 11000 - 2);
  const std::map<std::string, std::string> afterBackfill = Buckets();
  EXPECT_EQ(afterBackfill.at("pump 2025-01-10 11:00:00+02:00"), "8.0");  // the pair across two runs
  // The batches' later checkpoints leave the pooled connections' own threshold as it was.
  EXPECT_EQ(db_->With([](SQLite::Database& c) { return c.execAndGet("PRAGMA wal_autocheckpoint").getInt(); }), 1000);

  // The nightly pass moves the rows out of the hot tier without counting them again.
  ASSERT_TRUE(compaction.RunOnce().ok());
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces"), 0);
  EXPECT_EQ(Buckets(), afterBackfill);
}

}  // namespace
}  // namespace vm::history
