/*
 * Runs the compaction worker against a small trace database and checks what a pass leaves in three
 * places: the live execution_traces table, the half-hour buckets in sensor_readings_compact, and a
 * yearly archive file. A test adds rows, adjusts settings, then calls RunOnce, ProcessBatch or
 * Start. Clock and zone are fixed, so the cutoff and the bucket starts are known texts. The
 * recurring rule is that a reading or a flow counts once, however batches, repeated passes,
 * failures or the backfill divide the work.
 */
#include "history/compaction.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/text.h"
#include "history/tiers.h"
#include "support/log_file.h"
#include "trace_fixture.h"

namespace vm::history {
namespace {

class CompactionTest : public TraceRowsTest {
 protected:
  void SetUp() override {
    TraceRowsTest::SetUp();
    // The operating system's zone is the grower's here, so the rows' text and the cutoff share
    // their offset: 2026-03-01 12:00 in Sofia, and with the retention of 180 days the cutoff is
    // 2025-09-02 00:00 (+03:00, summer time).
    ASSERT_TRUE(time_.SetTimezone("Europe/Sofia").ok());
    SetSetting(db::kHotRetentionKey, "180");
    options_.archiveDir = dir_ / "data";
  }
  void TearDown() override {
    worker_.reset();
    if (logging_) test::LogToStdout();
  }

  CompactionWorker& Worker() {
    // Built at the first call, not in SetUp, so a test can still fill in options_ beforehand, as
    // the last test does with its wait function.
    if (!worker_) worker_ = std::make_unique<CompactionWorker>(*db_, time_, osClock_, os_, options_);
    return *worker_;
  }
  void LogHere() {
    test::LogToFile(dir_ / "log.txt");
    logging_ = true;
  }
  std::string Logged() { return test::LoggedText(dir_ / "log.txt"); }

  int64_t Hot() { return Count("SELECT count(*) FROM execution_traces"); }
  // Returns one bucket as column name to text, or an empty map when there is none. Looking up a
  // column in that empty map gives "", so a missing bucket fails the comparison instead of
  // crashing the test.
  std::map<std::string, std::string> Bucket(const std::string& device, const std::string& start) {
    auto rows = Rows("SELECT * FROM sensor_readings_compact WHERE device_id = '" + device + "' AND bucket_start = '" +
                     start + "'");
    return rows.empty() ? std::map<std::string, std::string>{} : rows[0];
  }
  std::filesystem::path Archive(int year) { return options_.archiveDir / ("archive_" + std::to_string(year) + ".db"); }
  int64_t ArchivedRows(int year) {
    SQLite::Database a(Archive(year).string(), SQLite::OPEN_READONLY);
    return a.execAndGet("SELECT count(*) FROM execution_traces").getInt64();
  }

  // An actuator block as the engine records it: its ACTUATOR_SET row, then its block end.
  void ActuatorBlock(const std::string& time, const std::string& action, std::optional<double> endVal, double delta,
                     const std::string& device = "pump-1") {
    // Both rows carry the same values and differ in their event type alone, so a sum that took
    // both would come out doubled. A block with delta -1.5 must add 1.5, not 3.
    TraceSpec s;
    s.time = time;
    s.deviceId = device;
    s.deviceType = "ACTUATOR";
    s.action = action;
    s.startVal = 50;
    s.endVal = endVal;
    s.delta = delta;
    s.eventType = "ACTUATOR_SET";
    AddTrace(s);
    s.eventType = "BLOCK_END";
    AddTrace(s);
  }

  TimeZone os_ = Zone("Europe/Sofia");
  ManualClock osClock_{os_.FromLocal(Wall(2026y / March / 1d, 12h))};
  CompactionOptions options_;
  std::unique_ptr<CompactionWorker> worker_;
  bool logging_ = false;
};

TEST_F(CompactionTest, OldRowsBecomeHalfHourBucketsAndGoToTheYearlyArchive) {
  // One millisecond short of the half hour still belongs to the 10:00 bucket, while 10:30:00 sharp
  // opens the next one: a bucket includes its start and excludes its end.
  AddTrace(Reading("2025-09-01 10:29:59.999+03:00", 7));
  AddTrace(Reading("2025-09-01 10:30:00+03:00", 8));
  AddTrace(Reading("2024-05-05 12:00:00+03:00", 6.5));
  AddTrace(Reading("2025-09-02 00:00:00+03:00", 9));  // exactly at the cutoff: stays hot
  TraceSpec window;
  window.time = "2025-08-01 06:00:00+03:00";
  window.eventType = "WINDOW_START";
  AddTrace(window);  // no device: archived and deleted, no bucket
  TraceSpec oddType = Reading("2025-08-01 07:00:00+03:00", 3, "odd-1");
  // The mixed-case types match none of those that are folded, so these two rows are archived and
  // deleted without a bucket.
  oddType.deviceType = "Sensor";
  AddTrace(oddType);
  oddType.deviceType = "Actuator";
  oddType.targetMl = 40;
  AddTrace(oddType);

  ASSERT_TRUE(Worker().RunOnce().ok());

  EXPECT_EQ(Hot(), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces WHERE timestamp = '2025-09-02 00:00:00+03:00'"), 1);
  auto early = Bucket("ph-1", "2025-09-01 10:00:00+03:00");
  EXPECT_EQ(early["sensor_count"], "1");
  EXPECT_EQ(early["sensor_avg"], "7.0");
  EXPECT_EQ(early["bucket_end"], "2025-09-01 10:30:00+03:00");
  EXPECT_EQ(early["device_name"], "Device ph-1");
  EXPECT_EQ(Bucket("ph-1", "2025-09-01 10:30:00+03:00")["sensor_max"], "8.0");
  EXPECT_EQ(Bucket("ph-1", "2024-05-05 12:00:00+03:00")["sensor_min"], "6.5");
  EXPECT_EQ(Count("SELECT count(*) FROM sensor_readings_compact"), 3);  // nothing of odd-1, nothing without a device

  // Every removed row, 2024's included, went into the file of the cutoff's year.
  EXPECT_FALSE(std::filesystem::exists(Archive(2024)));
  ASSERT_TRUE(std::filesystem::exists(Archive(2025)));
  EXPECT_EQ(ArchivedRows(2025), 6);
  {
    SQLite::Database a(Archive(2025).string(), SQLite::OPEN_READONLY);
    // SQLite's table_info leaves generated columns out, so finding sensor_val or actuator_ml in
    // this list shows that the archive stores them as ordinary columns. Sorting by cid makes the
    // column order part of the check.
    SQLite::Statement info(a, "SELECT name, type FROM pragma_table_info('execution_traces') ORDER BY cid");
    std::string columns;
    while (info.executeStep())
      columns += info.getColumn(0).getString() + " " + AsciiLower(info.getColumn(1).getString()) + ",";
    EXPECT_EQ(columns,
              "id integer,session_id text,flow_id text,timestamp datetime,event_type text,node_id text,node_label "
              "text,handle text,message text,data_json text,sensor_val real,actuator_ml real,actuator_duration "
              "real,actuator_doses integer,device_id text,device_name text,device_type text,analytics_label "
              "text,resource_role text,captured_flow real,captured_start datetime,captured_end datetime,");
    // The generated values as they were, under their own names.
    EXPECT_EQ(a.execAndGet("SELECT sensor_val FROM execution_traces WHERE device_id = 'ph-1' AND timestamp LIKE "
                           "'2024%'")
                  .getDouble(),
              6.5);
    EXPECT_EQ(a.execAndGet("SELECT actuator_ml FROM execution_traces WHERE device_type = 'Actuator'").getDouble(), 40);
  }

  // A second pass finds nothing more.
  const auto buckets = Rows("SELECT * FROM sensor_readings_compact ORDER BY id");
  ASSERT_TRUE(Worker().RunOnce().ok());
  EXPECT_EQ(Rows("SELECT * FROM sensor_readings_compact ORDER BY id"), buckets);
  EXPECT_EQ(Hot(), 1);
  EXPECT_EQ(ArchivedRows(2025), 6);
}

TEST_F(CompactionTest, ArchivingOffOrImpossibleStillDeletes) {
  LogHere();
  // Only exactly "true" archives.
  SetSetting(kArchiveEnabledKey, "TRUE");
  AddTrace(Reading("2025-06-01 10:00:00+03:00", 7));
  ASSERT_TRUE(Worker().RunOnce().ok());
  EXPECT_EQ(Hot(), 0);
  EXPECT_FALSE(std::filesystem::exists(Archive(2025)));

  // A folder where the file belongs: the warning, and the rows go all the same.
  SetSetting(kArchiveEnabledKey, "true");
  std::filesystem::create_directories(Archive(2025));
  AddTrace(Reading("2025-06-01 10:05:00+03:00", 8));
  AddTrace(Reading("2025-06-01 10:06:00+03:00", 9));
  // The setting "1" does not split the two rows here: the log below still reports them as one
  // count of 2.
  SetSetting(kCompactionBatchSizeKey, "1");
  ASSERT_TRUE(Worker().RunOnce().ok());
  EXPECT_EQ(Hot(), 0);
  EXPECT_EQ(Bucket("ph-1", "2025-06-01 10:00:00+03:00")["sensor_count"], "3");
  const std::string log = Logged();
  EXPECT_NE(log.find("Failed to attach archive DB, falling back to pure delete"), std::string::npos);
  // The raw string holds a real tab between the message and its JSON, so an editor that turns tabs
  // into spaces would break the match.
  EXPECT_NE(log.find(R"(Compaction batch processed	{"count":2})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(Compaction: finished processing raw records.	{"total":2})"), std::string::npos);
}

TEST_F(CompactionTest, ABucketTwoPassesShareHoldsTheMeanOfAllItsReadings) {
  AddTrace(Reading("2025-06-01 10:01:00+03:00", 10));
  AddTrace(Reading("2025-06-01 10:02:00+03:00", 20));
  ASSERT_TRUE(Worker().RunOnce().ok());
  AddTrace(Reading("2025-06-01 10:03:00+03:00", 30));
  // The second pass has to weight the stored mean by its count: (15 * 2 + 30) / 3 = 20. Averaging
  // the two means would give (15 + 30) / 2 = 22.5.
  ASSERT_TRUE(Worker().RunOnce().ok());
  auto b = Bucket("ph-1", "2025-06-01 10:00:00+03:00");
  EXPECT_EQ(b["sensor_count"], "3");
  EXPECT_EQ(b["sensor_avg"], "20.0");
  EXPECT_EQ(b["sensor_min"], "10.0");
  EXPECT_EQ(b["sensor_max"], "30.0");
}

TEST_F(CompactionTest, CapturedFlowCountsTheFinalBlockEndsOnce) {
  // A smaller batch setting must not change the sums, even if an ON and the OFF that closes it are
  // read in different batches.
  for (const char* batch : {"5000", "2", "1"}) {
    SCOPED_TRACE(batch);
    Exec("DELETE FROM sensor_readings_compact");
    SetSetting(kCompactionBatchSizeKey, batch);
    // ON with the witness at 100, OFF at 90 (deltas -0.5 and -0.4): 10 to the ON's bucket.
    ActuatorBlock("2025-06-01 10:25:00+03:00", "ON", 100, -0.5);
    ActuatorBlock("2025-06-01 10:40:00+03:00", "OFF", 90, -0.4);
    // A pulse adds its own |delta|; its preliminary block end adds nothing.
    TraceSpec early;
    early.time = "2025-06-01 11:00:00+03:00";
    early.deviceId = "pump-1";
    early.deviceType = "ACTUATOR";
    early.action = "PULSE_ON";
    early.delta = -3;
    early.targetMl = 100;
    early.preliminary = true;
    AddTrace(early);
    ActuatorBlock("2025-06-01 11:01:00+03:00", "PULSE_ON", std::nullopt, -1.5);
    ASSERT_TRUE(Worker().RunOnce().ok());
    // The flow is the witness after the ON minus the witness after the OFF, 100 - 90 = 10, and not
    // the 0.9 that the two deltas add up to. It lands at 10:00 because the ON was at 10:25.
    EXPECT_EQ(Bucket("pump-1", "2025-06-01 10:00:00+03:00")["captured_flow_sum"], "10.0");
    EXPECT_EQ(Count("SELECT count(*) FROM sensor_readings_compact WHERE bucket_start = '2025-06-01 10:30:00+03:00'"),
              0);
    auto pulse = Bucket("pump-1", "2025-06-01 11:00:00+03:00");
    // Only the later block end counts: 1.5, where adding the preliminary -3 would give 4.5. The
    // preliminary row's target of 100 is not summed either, hence 0.0 for actuator_ml_sum.
    EXPECT_EQ(pulse["captured_flow_sum"], "1.5");
    EXPECT_EQ(pulse["actuator_ml_sum"], "0.0");
  }
}

TEST_F(CompactionTest, AFailedBatchLeavesBucketsAndRowsAsTheyWere) {
  AddTrace(Reading("2025-06-01 10:01:00+03:00", 10));
  AddTrace(Reading("2025-06-01 10:02:00+03:00", 20));
  ActuatorBlock("2025-06-01 10:25:00+03:00", "ON", 100, -0.5);
  ActuatorBlock("2025-06-01 10:40:00+03:00", "OFF", 90, -0.4);
  // A trigger that refuses the delete fails the batch at that step; the buckets and the archive
  // copy must then vanish with it.
  Exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON execution_traces BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const Status failed = Worker().RunOnce();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("refused"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM sensor_readings_compact"), 0);
  EXPECT_EQ(Hot(), 6);
  // The failed pass may or may not leave the file behind; only rows in it would be wrong. The
  // table is looked for first because counting in a missing table throws.
  if (std::filesystem::exists(Archive(2025))) {
    SQLite::Database a(Archive(2025).string(), SQLite::OPEN_READONLY);
    EXPECT_FALSE(a.tableExists("execution_traces") &&
                 a.execAndGet("SELECT count(*) FROM execution_traces").getInt64() > 0);
  }

  Exec("DROP TRIGGER refuse_delete");
  ASSERT_TRUE(Worker().RunOnce().ok());
  EXPECT_EQ(Bucket("ph-1", "2025-06-01 10:00:00+03:00")["sensor_count"], "2");
  EXPECT_EQ(Bucket("pump-1", "2025-06-01 10:00:00+03:00")["captured_flow_sum"], "10.0");
  EXPECT_EQ(ArchivedRows(2025), 6);
  EXPECT_EQ(Hot(), 0);
}

TEST_F(CompactionTest, RowsTheBackfillFoldedAreDeletedWithoutCountingTwice) {
  AddTrace(Reading("2025-06-01 10:01:00+03:00", 10));
  AddTrace(Reading("2025-06-01 10:02:00+03:00", 20));
  ActuatorBlock("2025-06-01 10:25:00+03:00", "ON", 100, -0.5);
  ActuatorBlock("2025-06-01 10:40:00+03:00", "OFF", 90, -0.4);
  // The backfill's way in: every row folded, nothing archived or deleted.
  std::vector<FoldRow> rows;
  // FoldRowColumns and ReadFoldRow belong together: the reader is given just that column list.
  // Sorting by id also makes rows.back() the highest id, which the marker below relies on.
  db_->With([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT " + FoldRowColumns() + " FROM execution_traces ORDER BY id");
    while (q.executeStep()) rows.push_back(ReadFoldRow(q));
  });
  ASSERT_TRUE(Worker().ProcessBatch(rows, false, osClock_.Now(), false).ok());
  EXPECT_EQ(Hot(), 6);
  const auto folded = Rows("SELECT * FROM sensor_readings_compact ORDER BY id");
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(Bucket("pump-1", "2025-06-01 10:00:00+03:00")["captured_flow_sum"], "10.0");

  // Marks the rows up to this id as already folded. The pass then still deletes them but must
  // leave the buckets untouched; folding them again would take the sensor count from 2 to 4.
  SetSetting(kBackfillFoldedIdKey, std::to_string(rows.back().id));
  ASSERT_TRUE(Worker().RunOnce().ok());
  EXPECT_EQ(Hot(), 0);
  EXPECT_EQ(Rows("SELECT * FROM sensor_readings_compact ORDER BY id"), folded);
}

TEST_F(CompactionTest, TheNightlyRunIsScheduledAtTheLocalHour) {
  const TimeZone berlin = Zone("Europe/Berlin");
  ManualClock clock(berlin.FromLocal(Wall(2026y / March / 10d, 2h + 59min)));
  CompactionWorker w(*db_, time_, clock, berlin, options_);
  EXPECT_EQ(w.CalculateNextRun(3), berlin.FromLocal(Wall(2026y / March / 10d, 3h)));
  // At the hour itself the next run is tomorrow's. A task that wakes exactly on time would
  // otherwise find a wait of zero and run again.
  clock.Set(berlin.FromLocal(Wall(2026y / March / 10d, 3h)));
  EXPECT_EQ(w.CalculateNextRun(3), berlin.FromLocal(Wall(2026y / March / 11d, 3h)));
  // Exactly 24 hours on, not the same hour of the next date: across the spring change the run
  // moves to 04:00.
  clock.Set(berlin.FromLocal(Wall(2026y / March / 28d, 3h)));
  EXPECT_EQ(w.CalculateNextRun(3), berlin.FromLocal(Wall(2026y / March / 29d, 4h)));
  // An hour outside the day rolls into the next one.
  clock.Set(berlin.FromLocal(Wall(2026y / March / 10d, 12h)));
  // 25 is read as midnight plus 25 hours, which is 01:00 on the 11th.
  EXPECT_EQ(w.CalculateNextRun(25), berlin.FromLocal(Wall(2026y / March / 11d, 1h)));
}

TEST_F(CompactionTest, TheTaskWaitsForTheHourRunsAndStops) {
  LogHere();
  AddTrace(Reading("2025-06-01 10:01:00+03:00", 10));
  SetSetting(kCompactionHourKey, "13");
  std::promise<void> secondWait;
  int waits = 0;
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<nanoseconds> asked;
  // Runs on the worker's thread in place of a real sleep. True means the time has passed, false
  // that a stop was asked for.
  options_.wait = [&](std::stop_token stop, nanoseconds d) {
    asked.push_back(d);
    if (++waits == 1) {
      osClock_.Advance(d);  // the hour has come
      return true;
    }
    secondWait.set_value();
    std::unique_lock lk(mu);
    // The predicate is always false, so the stop request alone ends this wait.
    cv.wait(lk, stop, [] { return false; });
    return false;
  };
  ASSERT_TRUE(Worker().Start().ok());
  // The second wait begins only after the first run is over, so the row count below is settled.
  ASSERT_EQ(secondWait.get_future().wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(Hot(), 0);
  Worker().Stop();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], hours(1));   // 12:00 to 13:00
  EXPECT_EQ(asked[1], hours(24));  // then the next day's
  const std::string log = Logged();
  for (const char* line : {"⚙️ Compaction Worker scheduled", R"("nextRun":"2026-03-01T13:00:00+02:00")",
                           R"("wait":3600)", "⚙️ Compaction Worker starting nightly run",
                           "✅ Compaction completed successfully", "Compaction Worker stopping."})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace vm::history
