// Frozen windows and what reads them: the aggregator's snapshots and insight facts, the start-up
// recovery scan, the journal of a day and its summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <random>

#include "api_call.h"
#include "history/historian.h"
#include "history/journal_aggregator.h"
#include "history/journal_api.h"
#include "journal_fixture.h"
#include "support/log_file.h"

namespace vm::history {
namespace {

class JournalSnapshotTest : public JournalTest {
 protected:
  JournalAggregator::Options Options() {
    JournalAggregator::Options o;
    o.clock = &clock_;
    o.recoveryDelay = milliseconds(0);
    return o;
  }

  // Until one snapshot task is running (waiting on the recorder or the database).
  static void UntilOneRuns(const JournalAggregator& agg) {
    const auto deadline = steady_clock::now() + seconds(30);
    while (agg.TaskStats().running == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(agg.TaskStats().running, 1u);
  }

  void InsertSnapshot(const std::string& id, const std::string& date, const std::string& windowId,
                      const std::string& programId, const std::string& status, const json::Value& details,
                      const std::string& createdAt, const std::string& windowStart = "08:00",
                      const std::string& windowEnd = "10:00") {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO journal_windows (id, date, window_id, window_name, program_id, program_name, "
                          "window_start, window_end, status, details_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                          "?, ?, ?)");
      q.bind(1, id);
      q.bind(2, date);
      q.bind(3, windowId);
      q.bind(4, "Snap " + id);
      q.bind(5, programId);
      q.bind(6, "Plan " + programId);
      q.bind(7, windowStart);
      q.bind(8, windowEnd);
      q.bind(9, status);
      q.bind(10, json::Dump(details));
      q.bind(11, createdAt);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // A window of `plan` on `date` whose break trigger ran flow f1, which read s1 and ran the pump.
  void PumpWindow(const std::string& plan, const std::string& window, const std::string& date) {
    const db::TemplateSlot slot = Slot(window, "08:00", "10:00");
    WindowStart(plan, slot, At(date, "08:00:00"));
    TriggerFire(plan, slot, "t1", "break", {"f1"}, At(date, "08:01:00"));
    RunRow(plan, window, "f1", "BLOCK_END", SensorData("s1", 5.5, "ph"), At(date, "08:01:10"));
    RunRow(plan, window, "f1", "BLOCK_END", PumpData("pump", "PULSE_ON", {{"targetMl", 250}, {"duration", 12}}),
           At(date, "08:01:20"));
    RunRow(plan, window, "f1", "BLOCK_END", SensorData("s1", 5.9, "ph"), At(date, "08:01:30"));
  }

  // The last reading of window w1's flow f1, as the automation publishes its block end.
  static bus::EventPayload LastReading(double val) {
    bus::EventPayload e = bus::MakeEvent("BLOCK_END", SensorData("s1", val, "ph"), bus::NowUnixMillis());
    e.SessionID = "p1_flow_0_1768471200_run";
    e.FlowID = "f1";
    e.NodeID = "read";
    e.Meta = std::make_shared<const std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"windowId", "w1"}});
    return e;
  }

  std::vector<std::string> SnapshotIds() {
    std::vector<std::string> ids;
    for (auto& row : Rows("SELECT id FROM journal_windows ORDER BY id")) ids.push_back(row["id"]);
    return ids;
  }
};

TEST_F(JournalSnapshotTest, AWindowWithAndWithoutItsPlanIsStoredAsTwoTrimmedSnapshots) {
  PumpWindow("p1", "w1", "2026-03-01");
  JournalAggregator agg(*db_, time_, Options());
  auto withPlan = agg.BuildAndSaveSnapshot("w1", "2026-03-01", "COMPLETED", "p1");
  auto without = agg.BuildAndSaveSnapshot("w1", "2026-03-01", "SKIPPED", "");
  ASSERT_TRUE(withPlan.ok()) << withPlan.error().Message();
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(SnapshotIds(), (std::vector<std::string>{"w1_2026-03-01", "w1_2026-03-01_p1"}));

  auto rows = Rows("SELECT * FROM journal_windows WHERE id = 'w1_2026-03-01_p1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["date"], "2026-03-01");
  EXPECT_EQ(rows[0]["window_id"], "w1");
  EXPECT_EQ(rows[0]["program_id"], "p1");
  EXPECT_EQ(rows[0]["program_name"], "Plan p1");
  EXPECT_EQ(rows[0]["window_start"], "08:00");
  EXPECT_EQ(rows[0]["window_end"], "08:01");
  EXPECT_EQ(rows[0]["status"], "COMPLETED");
  const json::Value details = json::Parse(rows[0]["details_json"]);
  EXPECT_EQ(details["status"], "COMPLETED");  // the live status, beside the caller's in the column
  ASSERT_EQ(details["telemetry"].size(), 1u);
  EXPECT_TRUE(details["telemetry"][0]["sparkline"].is_null());
  EXPECT_EQ(details["telemetry"][0]["sparklinePoints"].size(), 2u);
  EXPECT_EQ(details["resources"][0]["totalMl"], 250);
  // No facts for the snapshot alone.
  EXPECT_EQ(Count("SELECT count(*) FROM insight_sessions"), 0);
}

TEST_F(JournalSnapshotTest, InsightFactsTakeTheLastParameterOfALabelAndWholeDoses) {
  const db::TemplateSlot slot = Slot("w1", "08:00", "10:00");
  WindowStart("p1", slot, At("2026-03-01", "08:00:00"));
  TriggerFire("p1", slot, "t1", "break", {"f1"}, At("2026-03-01", "08:01:00"));
  RunRow("p1", "w1", "f1", "BLOCK_END", SensorData("s1", 5.5, "ph"), At("2026-03-01", "08:01:10"));
  RunRow("p1", "w1", "f1", "BLOCK_END", SensorData("s2", 6.5, "ph"), At("2026-03-01", "08:01:11"));
  RunRow("p1", "w1", "f1", "BLOCK_END", SensorData("s3", 1.5, ""), At("2026-03-01", "08:01:12"));
  RunRow("p1", "w1", "f1", "BLOCK_END",
         PumpData("dosing", "DOSE", json::Value::object(), {{"params", {{"amount", 2.9}, {"unit", "doses"}}}}),
         At("2026-03-01", "08:01:20"));
  JournalAggregator agg(*db_, time_, Options());
  ASSERT_TRUE(agg.SaveWindow("w1", "2026-03-01", "COMPLETED", "p1").ok());

  auto rows = Rows("SELECT * FROM insight_sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "w1_2026-03-01_p1");
  EXPECT_EQ(rows[0]["timestamp"], "2026-03-01 08:00:00+02:00");
  EXPECT_EQ(rows[0]["template_name"], "Plan p1");
  EXPECT_EQ(rows[0]["sensors_json"], R"({"":{"start":1.5,"end":1.5,"peak":1.5,"unit":"pH","role":"ph"},)"
                                     R"("ph":{"start":6.5,"end":6.5,"peak":6.5,"unit":"pH","role":"ph"}})");
  EXPECT_EQ(rows[0]["actuators_json"],
            R"({"water":{"total_ml":0,"doses":2,"duration":0,"unit":"ml","role":"volume","action":"DOSE"}})");

  // A snapshot without a window start gets its save time as its insight time.
  JournalWindow w;
  w.ID = "w9_2026-03-01";
  w.Date = "2026-03-01";
  w.WindowID = "w9";
  w.DetailsJSON = "{}";
  w.CreatedAt = FixedNow();
  ASSERT_TRUE(agg.BuildInsightSessionFromWindow(w).ok());
  EXPECT_EQ(Rows("SELECT timestamp FROM insight_sessions WHERE id = 'w9_2026-03-01'")[0]["timestamp"],
            db::FormatDbTimeAt(FixedNow(), hours(2)));  // in the service zone
}

TEST_F(JournalSnapshotTest, AWindowEndSavesTheSnapshotAndItsFactsTogetherOrNeither) {
  PumpWindow("p1", "w1", "2026-01-15");
  {
    JournalAggregator agg(*db_, time_, Options());
    agg.OnWindowCompleted("w1", "2026-01-15", "COMPLETED", "p1");
    agg.WaitIdle();
  }
  EXPECT_EQ(SnapshotIds(), (std::vector<std::string>{"w1_2026-01-15_p1"}));
  EXPECT_EQ(Count("SELECT count(*) FROM insight_sessions WHERE id = 'w1_2026-01-15_p1'"), 1);

  // The facts cannot be stored: the snapshot is not stored either.
  Exec("DROP TABLE insight_sessions");
  PumpWindow("p1", "w2", "2026-01-15");
  JournalAggregator agg(*db_, time_, Options());
  agg.OnWindowCompleted("w2", "2026-01-15", "COMPLETED", "p1");
  agg.WaitIdle();
  EXPECT_EQ(SnapshotIds(), (std::vector<std::string>{"w1_2026-01-15_p1"}));
}

// A flow history recorder over the fixture's bus whose writer starts only once it is let go, so
// the events published before that are taken but not yet written.
class HeldRecorder {
 public:
  HeldRecorder(db::Database& db, const TimeService& time, bus::EventBus& bus)
      : recorder_(db, time, IntakeOptions{.startThread = [this](std::function<void()> body) {
                    return StartThread([this, body = std::move(body)] {
                      held_.wait();
                      body();
                    });
                  }}) {
    EXPECT_TRUE(recorder_.Subscribe(bus).ok());
  }
  ~HeldRecorder() { LetGo(); }
  void LetGo() {
    if (!released_.exchange(true)) held_.count_down();
  }
  HistorianService& Recorder() { return recorder_; }

 private:
  std::latch held_{1};
  std::atomic<bool> released_{false};
  HistorianService recorder_;  // last: its writer is joined before the latch goes
};

std::vector<double> LastValues(const std::string& detailsJson) {
  auto details = ParseWindowDetails(detailsJson);
  EXPECT_TRUE(details.ok()) << detailsJson;
  std::vector<double> ends;
  if (!details.ok()) return ends;
  for (const ControlledParam& p : details->Controlled) ends.push_back(p.EndVal);
  for (const TelemetryParam& p : details->Telemetry) ends.push_back(p.EndVal);
  return ends;
}

TEST_F(JournalSnapshotTest, AWindowEndWaitsForTheRecorderToWriteWhatItWasHandedBeforeTheEnd) {
  PumpWindow("p1", "w1", "2026-01-15");  // readings 5.5 and 5.9 written already
  HeldRecorder held(*db_, time_, bus_);
  bus_.PublishWaiting("BLOCK_END", LastReading(6.4));  // taken, not yet written

  JournalAggregator::Options o = Options();
  o.records = &held.Recorder();
  o.settleLimit = hours(1);
  JournalAggregator agg(*db_, time_, o);
  agg.OnWindowCompleted("w1", "2026-01-15", "COMPLETED", "p1");
  // Published after the end: not waited for (the writer is held, so only the mark tells).
  bus_.PublishWaiting("BLOCK_END", LastReading(7.0));
  ASSERT_NO_FATAL_FAILURE(UntilOneRuns(agg));
  EXPECT_EQ(Count("SELECT count(*) FROM journal_windows"), 0);  // still waiting for the recorder

  held.LetGo();
  agg.WaitIdle();
  auto rows = Rows("SELECT details_json FROM journal_windows WHERE id = 'w1_2026-01-15_p1'");
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<double> ends = LastValues(rows[0]["details_json"]);
  ASSERT_EQ(ends.size(), 1u) << rows[0]["details_json"];
  // The reading handed in before the end is in the window; the later one may be too (it was
  // written in the same batch), but the wait did not depend on it.
  EXPECT_TRUE(ends[0] == 6.4 || ends[0] == 7.0) << ends[0];
  EXPECT_EQ(Count("SELECT count(*) FROM insight_sessions WHERE id = 'w1_2026-01-15_p1'"), 1);
}

TEST_F(JournalSnapshotTest, AStopOrTheDeadlineEndsTheWaitForTheRecorderAndTheSnapshotTakesWhatIsWritten) {
  const auto log = dir_ / "settle.log";
  test::LogToFile(log);
  PumpWindow("p1", "w1", "2026-01-15");
  PumpWindow("p1", "w2", "2026-01-15");
  HeldRecorder held(*db_, time_, bus_);
  bus_.PublishWaiting("BLOCK_END", LastReading(6.4));  // never written while the aggregators wait

  {
    // The deadline: logged, and the snapshot is built from the rows there are.
    JournalAggregator::Options o = Options();
    o.records = &held.Recorder();
    o.settleLimit = milliseconds(50);
    JournalAggregator agg(*db_, time_, o);
    agg.OnWindowCompleted("w2", "2026-01-15", "COMPLETED", "p1");
    agg.WaitIdle();
    auto rows = Rows("SELECT details_json FROM journal_windows WHERE id = 'w2_2026-01-15_p1'");
    ASSERT_EQ(rows.size(), 1u);
  }

  JournalAggregator::Options o = Options();
  o.records = &held.Recorder();
  o.settleLimit = hours(1);
  o.stopGrace = milliseconds(100);
  JournalAggregator agg(*db_, time_, o);
  agg.OnWindowCompleted("w1", "2026-01-15", "COMPLETED", "p1");
  ASSERT_NO_FATAL_FAILURE(UntilOneRuns(agg));
  // The wait would last an hour; the stop ends it after its grace and the snapshot is still saved.
  auto stopped = std::async(std::launch::async, [&] { agg.Stop(); });
  EXPECT_EQ(stopped.wait_for(seconds(30)), std::future_status::ready);
  stopped.wait();
  auto rows = Rows("SELECT details_json FROM journal_windows WHERE id = 'w1_2026-01-15_p1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(LastValues(rows[0]["details_json"]), std::vector<double>{5.9});

  const std::string text = test::LoggedText(log);
  test::LogToStdout();
  std::size_t late = 0;
  for (std::size_t at = text.find("the run records are not all written"); at != std::string::npos;
       at = text.find("the run records are not all written", at + 1))
    ++late;
  EXPECT_EQ(late, 1u) << text;  // the deadline's, not the stop's
  EXPECT_NE(text.find("\"windowId\":\"w2\""), std::string::npos) << text;
}

TEST_F(JournalSnapshotTest, AWindowThatEndedJustBeforeAStopStillGetsItsLastRows) {
  PumpWindow("p1", "w1", "2026-01-15");
  HeldRecorder held(*db_, time_, bus_);
  bus_.PublishWaiting("BLOCK_END", LastReading(6.4));  // taken, not yet written

  JournalAggregator::Options o = Options();
  o.records = &held.Recorder();
  o.settleLimit = hours(1);
  o.stopGrace = hours(1);
  JournalAggregator agg(*db_, time_, o);
  agg.OnWindowCompleted("w1", "2026-01-15", "COMPLETED", "p1");
  ASSERT_NO_FATAL_FAILURE(UntilOneRuns(agg));
  // The process stops while the recorder is still behind; the recorder writes its batch during the
  // stop (it stops after the journal), and the snapshot waits for it.
  auto stopped = std::async(std::launch::async, [&] { agg.Stop(); });
  held.LetGo();
  ASSERT_EQ(stopped.wait_for(seconds(30)), std::future_status::ready);
  auto rows = Rows("SELECT details_json FROM journal_windows WHERE id = 'w1_2026-01-15_p1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(LastValues(rows[0]["details_json"]), std::vector<double>{6.4});
}

TEST_F(JournalSnapshotTest, TheRecoveryScanBuildsEachMissingPastWindowOnce) {
  const auto log = dir_ / "recovery.log";
  test::LogToFile(log);
  PumpWindow("p1", "w1", "2026-01-13");  // missing: many rows, one snapshot
  PumpWindow("p1", "w2", "2026-01-15");  // today: not built
  PumpWindow("p1", "w3", "2026-01-12");  // has its snapshot already
  InsertSnapshot("w3_2026-01-12_p1", "2026-01-12", "w3", "p1", "COMPLETED", json::Value::object(),
                 "2026-01-12 11:00:00+02:00");
  {
    JournalAggregator agg(*db_, time_, Options());
    agg.RecoverMissingSnapshots();
    const auto deadline = steady_clock::now() + seconds(60);
    while (test::LoggedText(log).find("Recovery scan complete") == std::string::npos && steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
  }
  const std::string text = test::LoggedText(log);
  test::LogToStdout();
  EXPECT_NE(text.find("JournalAggregator: Recovery scan complete.\t{\"recoveredWindows\":1}"), std::string::npos)
      << text;
  std::size_t recovering = 0;
  for (std::size_t at = text.find("Recovering missing snapshot from history"); at != std::string::npos;
       at = text.find("Recovering missing snapshot from history", at + 1))
    ++recovering;
  EXPECT_EQ(recovering, 1u);
  EXPECT_EQ(SnapshotIds(), (std::vector<std::string>{"w1_2026-01-13_p1", "w3_2026-01-12_p1"}));
  EXPECT_EQ(Count("SELECT count(*) FROM insight_sessions WHERE id = 'w1_2026-01-13_p1'"), 1);

  // A second scan finds nothing missing.
  JournalAggregator again(*db_, time_, Options());
  auto n = again.RunRecoveryScan();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

// The scan reads a row's window and plan as the JSON functions decode them: escaped texts are
// decoded, a window id that is not a non-empty text names no window, and a
// plan that is not a text gives way to the session's prefix. (The table's generated columns refuse
// data that is not JSON at its insert.)
TEST_F(JournalSnapshotTest, TheRecoveryScanNamesWindowsAsTheirDataDecodes) {
  struct Row {
    const char* session;
    const char* data;
  };
  const Row rows[] = {
      {"p9_flow_0_1", R"({"windowId":"w\u00e9","programId":"p2"})"},
      {"p3_flow_0_1", R"({"windowId":"a\"b"})"},
      {"p4_window_w5", R"({"windowId":"w5","programId":9})"},
      {"p5_flow_0_1", R"({"programId":"p5","windowId":"w6"})"},
      {"p1_flow_0_1", R"({"windowId":7})"},
      {"p1_flow_0_1", R"({"windowId":""})"},
      {"p1_flow_0_1", R"({"windowId":{"id":"w7"}})"},
      {"p1_flow_0_1", R"({"windowId":["w8"]})"},
      {"p1_flow_0_1", ""},
  };
  for (const Row& r : rows) {
    db::ExecutionTrace row;
    row.SessionID = r.session;
    row.FlowID = "f1";
    row.Timestamp = At("2026-01-13", "09:00:00");
    row.EventType = "BLOCK_END";
    row.NodeID = "node";
    row.DataJSON = r.data;
    Insert(row);
  }
  JournalAggregator agg(*db_, time_, Options());
  auto n = agg.RunRecoveryScan();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(SnapshotIds(), (std::vector<std::string>{"a\"b_2026-01-13_p3", "w5_2026-01-13_p4", "w6_2026-01-13_p5",
                                                     "w\u00e9_2026-01-13_p2"}));
}

// More windows than one save holds, two of them (one in each save) refused at their facts: each
// refused window leaves neither its snapshot nor its facts, every other window is saved whole.
TEST_F(JournalSnapshotTest, TheRecoveryScanSavesEveryWindowButTheRefusedOnesWhole) {
  const auto log = dir_ / "refused-window.log";
  test::LogToFile(log);
  constexpr int kWindows = 60;
  for (int i = 0; i < kWindows; ++i) {
    db::ExecutionTrace row;
    row.SessionID = "p1_flow_0_" + std::to_string(i);
    row.FlowID = "f1";
    row.Timestamp = At("2026-01-13", "09:00:00");
    row.EventType = "BLOCK_END";
    row.NodeID = "node";
    row.DataJSON = R"({"windowId":"w)" + std::to_string(i) + R"("})";
    Insert(row);
  }
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_facts BEFORE INSERT ON insight_sessions WHEN NEW.window_id IN "
                        "('w7', 'w55') BEGIN SELECT RAISE(ABORT, 'facts refused'); END")
                  .ok());
  JournalAggregator agg(*db_, time_, Options());
  auto n = agg.RunRecoveryScan();
  const std::string text = test::LoggedText(log);
  test::LogToStdout();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, kWindows - 2);
  std::vector<std::string> expected;
  for (int i = 0; i < kWindows; ++i)
    if (i != 7 && i != 55) expected.push_back("w" + std::to_string(i) + "_2026-01-13_p1");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SnapshotIds(), expected);
  EXPECT_EQ(Count("SELECT count(*) FROM insight_sessions"), kWindows - 2);
  EXPECT_EQ(Count("SELECT count(*) FROM insight_sessions WHERE window_id IN ('w7', 'w55')"), 0);
  for (const char* id : {"w7_2026-01-13_p1", "w55_2026-01-13_p1"}) {
    const std::size_t failed = text.find(std::string("Recovery failed to build snapshot\t{\"id\":\"") + id);
    EXPECT_NE(failed, std::string::npos) << id << "\n" << text;
    EXPECT_NE(text.find("facts refused", failed), std::string::npos) << text;
  }
  std::size_t saved = 0;
  for (std::size_t at = text.find("JournalAggregator: snapshot saved"); at != std::string::npos;
       at = text.find("JournalAggregator: snapshot saved", at + 1))
    ++saved;
  EXPECT_EQ(saved, static_cast<std::size_t>(kWindows - 2));
  EXPECT_NE(text.find("JournalAggregator: Recovery scan complete.\t{\"recoveredWindows\":58}"), std::string::npos)
      << text;
}

TEST_F(JournalSnapshotTest, AWindowEndBeyondTheQueueIsRefusedAndLoggedAndTheStopEndsTheScansWait) {
  const auto log = dir_ / "refused.log";
  test::LogToFile(log);
  for (const char* w : {"w1", "w2", "w3"}) PumpWindow("p1", w, "2026-01-15");
  JournalAggregator::Options o = Options();
  o.tasks.maxWorkers = 1;
  o.tasks.queueCapacity = 1;
  o.recoveryDelay = hours(1);
  JournalAggregator agg(*db_, time_, o);
  {
    // A writer holds the database: the first snapshot waits at its save, the second waits in the
    // queue, the third finds no room.
    db::Database::Conn writer = db_->Acquire();
    writer->exec("BEGIN IMMEDIATE");
    agg.OnWindowCompleted("w1", "2026-01-15", "COMPLETED", "p1");
    ASSERT_NO_FATAL_FAILURE(UntilOneRuns(agg));
    agg.OnWindowCompleted("w2", "2026-01-15", "COMPLETED", "p1");
    agg.OnWindowCompleted("w3", "2026-01-15", "COMPLETED", "p1");
    writer->exec("COMMIT");
  }
  agg.WaitIdle();
  EXPECT_EQ(SnapshotIds(), (std::vector<std::string>{"w1_2026-01-15_p1", "w2_2026-01-15_p1"}));

  // The scan waits an hour; the stop ends the wait at once and no scan runs.
  agg.RecoverMissingSnapshots();
  auto stopped = std::async(std::launch::async, [&] { agg.Stop(); });
  EXPECT_EQ(stopped.wait_for(seconds(30)), std::future_status::ready);
  stopped.wait();

  const std::string text = test::LoggedText(log);
  test::LogToStdout();
  const std::size_t refused = text.find("JournalAggregator: window snapshot refused");
  ASSERT_NE(refused, std::string::npos) << text;
  EXPECT_NE(text.find("\"windowId\":\"w3\"", refused), std::string::npos) << text;
  EXPECT_EQ(text.find("Starting Backfill/Recovery scan"), std::string::npos) << text;
}

TEST_F(JournalSnapshotTest, TheJournalWaitsForTheBackfillAndAnswersNullForAnEmptyDay) {
  auto day = Journal().GetJournalForDay("2026-01-10");
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(json::Dump(ToJson(*day)), R"({"date":"2026-01-10","windows":[],"status":"migrating"})");
  SetSetting(kBackfillCompletedKey, "");  // any value, even empty, means done
  day = Journal().GetJournalForDay("2026-01-10");
  EXPECT_EQ(json::Dump(ToJson(*day)), R"({"date":"2026-01-10","windows":null})");
  day = Journal().GetJournalForDay("yesterday");
  EXPECT_EQ(json::Dump(ToJson(*day)), R"({"date":"yesterday","windows":null})");
}

TEST_F(JournalSnapshotTest, SnapshotsKeepTheirStatusButASkippedOneIsDerivedAgain) {
  MarkBackfillDone();
  const std::string today = "2026-01-15";
  for (const char* w : {"w1", "w2", "w3"}) {
    const db::TemplateSlot slot = Slot(w, "08:00", "23:00");
    WindowStart("p1", slot, At(today, "08:00:00"));
    TriggerFire("p1", slot, "t1", std::string(w) == "w3" ? "break" : "continue", {}, At(today, "08:05:00"));
  }
  const json::Value none = json::Value::object();
  InsertSnapshot("w1_2026-01-15_p1", today, "w1", "p1", "COMPLETED", none, "2026-01-15 09:00:00+02:00");
  InsertSnapshot("w2_2026-01-15_p1", today, "w2", "p1", "FAILED", none, "2026-01-15 09:01:00+02:00");
  InsertSnapshot("w3_2026-01-15_p1", today, "w3", "p1", "SKIPPED", none, "2026-01-15 09:02:00+02:00");
  auto day = Journal().GetJournalForDay(today);
  ASSERT_TRUE(day.ok() && day->Windows);
  ASSERT_EQ(day->Windows->size(), 3u);
  EXPECT_EQ((*day->Windows)[0].Status, "COMPLETED");
  EXPECT_EQ((*day->Windows)[1].Status, "FAILED");
  EXPECT_EQ((*day->Windows)[2].Status, "COMPLETED");  // derived: its break trigger fired
  // A snapshot's entry lists its own (here no) triggers as an empty list; the derived one has its own.
  const json::Value v = ToJson(*day);
  EXPECT_EQ(v["windows"][0]["triggersFired"], json::Value::array());
  EXPECT_EQ(v["windows"][2]["triggersFired"].size(), 1u);
  EXPECT_EQ(v["windows"][2]["windowName"], "Window w3");
}

TEST_F(JournalSnapshotTest, DerivedWindowsEndByABreakOrByTheirEnd) {
  MarkBackfillDone();
  const std::string today = "2026-01-15";  // now 12:00
  const db::TemplateSlot brk = Slot("brk", "08:00", "23:00");
  const db::TemplateSlot cont = Slot("cont", "08:00", "12:30");
  const db::TemplateSlot unknown = Slot("unknown", "", "");
  WindowStart("p1", brk, At(today, "08:00:00"));
  TriggerFire("p1", brk, "t1", "break", {"f1"}, At(today, "08:05:00"));
  WindowStart("p1", cont, At(today, "08:00:00"));
  TriggerFire("p1", cont, "t2", "continue", {"f2"}, At(today, "08:05:00"));
  WindowStart("p1", unknown, At(today, "08:00:00"));
  auto statuses = [&] {
    std::vector<std::string> out;
    auto day = Journal().GetJournalForDay(today);
    for (const WindowEntry& e : *day->Windows) out.push_back(e.WindowID + "=" + e.Status);
    return out;
  };
  EXPECT_EQ(statuses(), (std::vector<std::string>{"brk=COMPLETED", "cont=INCOMPLETE", "unknown=UNKNOWN"}));
  time_.EnableSimulation(true, At(today, "12:31:00"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"brk=COMPLETED", "cont=COMPLETED", "unknown=UNKNOWN"}));
  auto day = Journal().GetJournalForDay(today);
  EXPECT_TRUE(ToJson(*day)["windows"][2]["triggersFired"].is_null());
  EXPECT_EQ((*day->Windows)[0].ProgramID, "p1");
}

TEST_F(JournalSnapshotTest, TwoSnapshotsOfOneWindowUnderTwoPlansAreOneEntryInTheFirstPlace) {
  MarkBackfillDone();
  const std::string d = "2026-01-10";
  InsertSnapshot("w1_2026-01-10_p1", d, "w1", "p1", "COMPLETED", json::Value::object(), "2026-01-10 10:00:00+02:00");
  InsertSnapshot("w2_2026-01-10_p1", d, "w2", "p1", "COMPLETED", json::Value::object(), "2026-01-10 10:30:00+02:00");
  InsertSnapshot("w1_2026-01-10_p2", d, "w1", "p2", "FAILED", json::Value{{"windowStart", "07:59"}},
                 "2026-01-10 11:00:00+02:00");
  auto day = Journal().GetJournalForDay(d);
  ASSERT_EQ(day->Windows->size(), 2u);
  const WindowEntry& first = (*day->Windows)[0];
  EXPECT_EQ(first.WindowID, "w1");
  EXPECT_EQ(first.ProgramID, "p2");
  EXPECT_EQ(first.Status, "FAILED");
  EXPECT_EQ(first.WindowStart, "07:59");  // the details' start wins over the column
  EXPECT_EQ((*day->Windows)[1].WindowID, "w2");
}

TEST_F(JournalSnapshotTest, TheSummarySpansTheDayAndThinsLongSparklines) {
  MarkBackfillDone();
  const std::string d = "2026-01-10";
  // 120 points of one sensor, stored out of order.
  std::vector<int> order(120);
  for (int i = 0; i < 120; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  json::Value points = json::Value::array();
  for (int i : order) {
    char t[32];
    std::snprintf(t, sizeof t, "10:%02d:%02d", i / 60, i % 60);
    points.push_back(json::Value{{"val", i}, {"time", t}});
  }
  json::Value telemetry{
      {"deviceName", "EC"}, {"analyticsLabel", "ec"},   {"role", "ec"}, {"unit", "mS"}, {"startVal", 0},
      {"endVal", 119},      {"sparklinePoints", points}};
  json::Value details{
      {"windowStart", "06:00"},
      {"telemetry", json::Value::array({telemetry})},
      {"triggers", json::Value::array({json::Value{{"behavior", "break"}}, json::Value{{"behavior", "x"}}})}};
  InsertSnapshot("w1_2026-01-10", d, "w1", "", "COMPLETED", details, "2026-01-10 10:00:00+02:00", "06:00", "08:00");
  InsertSnapshot("w2_2026-01-10", d, "w2", "", "COMPLETED", json::Value::object(), "2026-01-10 10:01:00+02:00", "",
                 "09:00");
  InsertSnapshot("w3_2026-01-10", d, "w3", "", "SKIPPED", json::Value::object(), "2026-01-10 10:02:00+02:00", "04:30",
                 "05:00");
  auto s = Journal().GetDaySummary(d);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->DayStart, "2026-01-10 04:30");
  EXPECT_EQ(s->DayEnd, "2026-01-10 09:00");
  EXPECT_EQ(s->WindowCount, 3);
  EXPECT_EQ(s->CompletedCount, 2);
  EXPECT_EQ(s->TriggerBreak, 1);
  EXPECT_EQ(s->TriggerContinue, 1);
  ASSERT_EQ(s->Sensors.size(), 1u);
  const SummarySensor& ec = s->Sensors[0];
  EXPECT_EQ(ec.ReadingCount, 120);
  ASSERT_EQ(ec.SparklinePoints.size(), 50u);
  EXPECT_EQ(ec.SparklinePoints.front().Val, 0);
  EXPECT_EQ(ec.SparklinePoints.back().Val, 118);  // 49 × (119 ÷ 49) falls just below 119
  EXPECT_EQ(ec.MinVal, 0);
  EXPECT_EQ(ec.MaxVal, 119);
  EXPECT_TRUE(ToJson(*s)["resources"].is_null());
}

TEST_F(JournalSnapshotTest, TheSchedulersSnapshotsOutliveTheirTraces) {
  MarkBackfillDone();
  PumpWindow("p1", "w1", "2026-01-10");
  PumpWindow("p1", "w2", "2026-01-10");
  JournalAggregator agg(*db_, time_, Options());
  ASSERT_TRUE(agg.SaveWindow("w1", "2026-01-10", "COMPLETED", "p1").ok());
  ASSERT_TRUE(agg.SaveWindow("w2", "2026-01-10", "FAILED", "p1").ok());
  Exec("DELETE FROM execution_traces WHERE event_type NOT IN ('WINDOW_START', 'TRIGGER_FIRE')");
  Exec("DELETE FROM execution_traces WHERE json_extract(data_json, '$.windowId') = 'w2'");

  // The summary reads each window's snapshot under its plan.
  auto s = Journal().GetDaySummary("2026-01-10");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->Resources.size(), 1u);
  EXPECT_EQ(s->Resources[0].TotalML, 500);
  EXPECT_EQ(s->Resources[0].TotalDuration, 24);
  ASSERT_EQ(s->Sensors.size(), 1u);
  EXPECT_EQ(s->Sensors[0].ReadingCount, 4);

  // A failed window is rebuilt first; with its traces gone the frozen details are answered.
  auto failed = Journal().GetWindowDetails("w2", "2026-01-10", "p1");
  ASSERT_TRUE(failed.ok());
  ASSERT_EQ(failed->Resources.size(), 1u);
  EXPECT_EQ(failed->Resources[0].DeviceName, "Pump pump");
  // While its run events are there but its window rows are gone, the rebuild answers.
  auto live = Journal().GetWindowDetails("w1", "2026-01-10", "p1");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->Resources.size(), 1u);  // from the COMPLETED snapshot
}

TEST_F(JournalSnapshotTest, ASnapshotThatDoesNotDecodeFallsBackToTheTraces) {
  PumpWindow("p1", "w1", "2026-01-10");
  InsertSnapshot("w1_2026-01-10_p1", "2026-01-10", "w1", "p1", "COMPLETED", json::Value{{"triggers", "broken"}},
                 "2026-01-10 10:00:00+02:00");
  auto d = Journal().GetWindowDetails("w1", "2026-01-10", "p1");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Resources.size(), 1u);
  EXPECT_EQ(d->Triggers.size(), 1u);
}

TEST_F(JournalSnapshotTest, TheHandlersRefuseAMissingDateOrWindowAndAnswerTheEnvelope) {
  const JournalServices s{*db_, time_};
  auto call = [&](http::Response (*h)(const JournalServices&, http::Request&), std::map<std::string, std::string> p,
                  const std::string& query) {
    return CallHandler([&](http::Request& req) { return h(s, req); }, std::move(p), query);
  };
  ApiReply r = call(GetWindowDetails, {}, "date=2026-01-10");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json::Parse(R"({"success":false,"error":"Missing required parameter: windowId"})"));
  r = call(GetDaySummary, {}, "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Missing required parameter: date");
  r = call(GetJournalDay, {}, "date=2026-01-10");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json::Parse(R"({"success":true,"data":{"date":"2026-01-10","windows":[],"status":"migrating"}})"));
  PumpWindow("p1", "w1", "2026-01-10");
  r = call(GetWindowDetails, {{"windowId", "w1"}}, "date=2026-01-10&programId=p1");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["resources"][0]["totalMl"], 250) << r.raw;
}

}  // namespace
}  // namespace vm::history
