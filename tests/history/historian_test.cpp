/*
 * Publishes engine events on the bus and checks the rows HistorianService makes of them: flow
 * starts and ends become sessions, the other recorded events become execution_traces rows, and a
 * final block end overwrites the preliminary one of the same block. Events go from the bus into a
 * bounded intake, and a writer stores them in batches, so a test publishes, settles and only then
 * queries. Timestamps come from a clock that the tests move by hand. The last tests fill, stop or
 * block the intake to check its limits.
 */
#include "history/historian.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "history_fixture.h"

namespace vm::history {
namespace {

class HistorianTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    // The recorder takes options_ here, so a derived fixture has to change them before it calls
    // this SetUp.
    recorder_ = std::make_unique<HistorianService>(*db_, time_, options_);
    ASSERT_TRUE(recorder_->Subscribe(bus_).ok());
  }
  void TearDown() override { recorder_.reset(); }

  // The waiting publish holds the caller until the intake has room, so a test's events are not
  // dropped. An ordinary Publish may drop, which is why only the tests about loss and stopping use
  // it.
  void Publish(const bus::EventPayload& e) { bus_.PublishWaiting(e.Type, e); }
  // Writing happens apart from the publisher, so rows can be relied on only once the intake is
  // idle.
  void Settle() { ASSERT_TRUE(recorder_->WaitIdle()); }

  std::vector<std::map<std::string, std::string>> Traces() {
    return Rows(
        "SELECT id, session_id, flow_id, timestamp, event_type, node_id, node_label, handle, message, data_json "
        "FROM execution_traces ORDER BY id");
  }

  IntakeOptions options_;
  std::unique_ptr<HistorianService> recorder_;
};

TEST_F(HistorianTest, FlowStartCreatesARunningSessionFromItsDataAndFlowEndCompletesIt) {
  Publish(RunEvent("FLOW_START", "run-1",
                   json::Map({{"name", "Irrigate"},
                              {"programId", "plan-1"},
                              {"windowId", "w-1"},
                              {"triggerId", "t-1"},
                              {"parentSessionId", "run-0"},
                              {"windowName", "Morning"},
                              {"triggerName", "Dry soil"},
                              {"templateName", "Summer"},
                              {"variables", json::Map({{"x", 1}})},
                              {"source", "scheduler"}})));
  Settle();
  auto rows = Rows("SELECT * FROM sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "run-1");
  EXPECT_EQ(rows[0]["type"], "FLOW");
  EXPECT_EQ(rows[0]["status"], "RUNNING");
  EXPECT_EQ(rows[0]["program_id"], "plan-1");
  EXPECT_EQ(rows[0]["window_id"], "w-1");
  EXPECT_EQ(rows[0]["trigger_id"], "t-1");
  EXPECT_EQ(rows[0]["parent_session_id"], "run-0");
  // The grower's zone (UTC+2 in January), not the event's time.
  EXPECT_EQ(rows[0]["start_time"], "2026-01-15 12:00:00+02:00");
  EXPECT_EQ(rows[0]["end_time"], "<null>");
  // The ids have columns of their own, and "source" is not kept. Given both, "templateName" wins
  // over "name", so Summer is written and not Irrigate. The keys come out in alphabetical order,
  // not in that of the event.
  EXPECT_EQ(rows[0]["meta_json"],
            R"({"templateName":"Summer","triggerName":"Dry soil","variables":{"x":1},"windowName":"Morning"})");

  // The start was settled above, so it is stored as 12:00:00 before the clock moves; 90 seconds
  // later gives 12:01:30.
  clock_.Advance(std::chrono::seconds(90));
  Publish(RunEvent("FLOW_END", "run-1", json::Value(), "", {}));
  Settle();
  rows = Rows("SELECT status, end_time FROM sessions");
  EXPECT_EQ(rows[0]["status"], "COMPLETED");
  EXPECT_EQ(rows[0]["end_time"], "2026-01-15 12:01:30+02:00");
  // Flow start and end are no trace rows.
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces"), 0);
}

TEST_F(HistorianTest, FlowStartEdgeCases) {
  // An empty session id gets a fresh id; empty texts leave the columns null; an empty
  // "templateName" is kept and "name" is then not used.
  Publish(RunEvent("FLOW_START", "", json::Map({{"templateName", ""}, {"name", "N"}, {"programId", ""}})));
  // No "templateName": "name" names the run; without any of the keys the meta stays empty.
  Publish(RunEvent("FLOW_START", "run-2", json::Map({{"name", "N"}, {"flowName", "F"}, {"windowId", 5}})));
  Publish(RunEvent("FLOW_START", "run-3", json::Map({{"programId", "p"}})));
  // Data that is not a map creates nothing.
  Publish(RunEvent("FLOW_START", "run-4", json::Value("text")));
  Publish(RunEvent("FLOW_START", "run-5", json::Value()));
  Settle();
  // The clock stands still, so all three starts carry the same time and rowid, the insert order,
  // decides.
  auto rows = Rows("SELECT id, program_id, window_id, meta_json FROM sessions ORDER BY start_time, rowid");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"].size(), 36u);
  EXPECT_EQ(rows[0]["program_id"], "<null>");
  EXPECT_EQ(rows[0]["meta_json"], R"({"templateName":""})");
  EXPECT_EQ(rows[1]["id"], "run-2");
  EXPECT_EQ(rows[1]["window_id"], "<null>");  // not a text
  EXPECT_EQ(rows[1]["meta_json"], R"({"templateName":"N"})");
  // An empty text, not null: Rows shows a null as "<null>".
  EXPECT_EQ(rows[2]["meta_json"], "");
}

TEST_F(HistorianTest, ASecondStartOfTheSameRunIsOnlyLoggedAndEveryEndRepeatsTheUpdate) {
  Publish(RunEvent("FLOW_START", "run-1", json::Map({{"name", "A"}})));
  Publish(RunEvent("FLOW_START", "run-1", json::Map({{"name", "B"}})));
  Publish(RunEvent("LOG", "run-1", json::Map({{"message", "after the duplicate"}})));
  Publish(RunEvent("FLOW_END", "run-1", json::Value()));
  Settle();
  // The first end is already written at 12:00:00 by now. The second must move end_time to
  // 12:00:05, and the end of an unknown run matches no session and creates none.
  clock_.Advance(std::chrono::seconds(5));
  Publish(RunEvent("FLOW_END", "run-1", json::Value()));
  Publish(RunEvent("FLOW_END", "no-such-run", json::Value()));
  Settle();
  auto rows = Rows("SELECT meta_json, status, end_time FROM sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["meta_json"], R"({"templateName":"A"})");
  EXPECT_EQ(rows[0]["status"], "COMPLETED");
  EXPECT_EQ(rows[0]["end_time"], "2026-01-15 12:00:05+02:00");
  // The failed insert did not cost the batch its other rows.
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces"), 1);
}

TEST_F(HistorianTest, EverySubscribedRunEventBecomesATraceRow) {
  // These ten together with FLOW_START and FLOW_END are the twelve topics that the recorder takes
  // in.
  const std::vector<std::string> types = {"BLOCK_START", "BLOCK_END",    "LOG",        "ERROR",     "LOOP_SUMMARY",
                                          "CONDITION",   "ACTUATOR_SET", "LOOP_CYCLE", "LOOP_EXIT", "WAIT"};
  for (const std::string& t : types) {
    auto e = RunEvent(t, "run-1", json::Map({{"msg", "m-" + t}, {"message", "other"}}), "n-" + t);
    e.Handle = "h";
    Publish(e);
  }
  Settle();
  auto rows = Traces();
  ASSERT_EQ(rows.size(), types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(rows[i]["event_type"], types[i]);
    EXPECT_EQ(rows[i]["session_id"], "run-1");
    EXPECT_EQ(rows[i]["flow_id"], "flow-1");
    EXPECT_EQ(rows[i]["node_id"], "n-" + types[i]);
    EXPECT_EQ(rows[i]["node_label"], "Label n-" + types[i]);
    EXPECT_EQ(rows[i]["handle"], "h");
    EXPECT_EQ(rows[i]["message"], "m-" + types[i]);  // "msg" before "message"
    EXPECT_EQ(rows[i]["timestamp"], "2026-01-15 12:00:00+02:00");
    EXPECT_EQ(rows[i]["data_json"], R"({"message":"other","msg":"m-)" + types[i] + R"("})");
  }
}

TEST_F(HistorianTest, MessageAndWindowRules) {
  // meta is the event's context beside its data; message and dataJson are what the two columns
  // must then hold.
  struct Case {
    const char* name;
    json::Value data;
    std::map<std::string, std::string> meta;
    std::string message;
    std::string dataJson;
  };
  // The window of the context beats the one in the data, but an empty one does not count. Data
  // that is not a map is replaced by an empty one, and a context window is put into it even when
  // the event had no data.
  const std::vector<Case> cases = {
      {"message when no msg", json::Map({{"message", "hello"}}), {}, "hello", R"({"message":"hello"})"},
      {"msg not text", json::Map({{"msg", 3}, {"message", "m"}}), {}, "m", R"({"message":"m","msg":3})"},
      {"a number message", json::Map({{"message", 4.5}}), {}, "", R"({"message":4.5})"},
      {"no data", json::Value(), {}, "", "{}"},
      {"data not a map", json::Value::array({1, 2}), {}, "", "{}"},
      {"data window stays", json::Map({{"windowId", "w-data"}}), {}, "", R"({"windowId":"w-data"})"},
      {"context window wins",
       json::Map({{"windowId", "w-data"}}),
       {{"windowId", "w-ctx"}},
       "",
       R"({"windowId":"w-ctx"})"},
      {"context window added", json::Map({{"b", 1}}), {{"windowId", "w-ctx"}}, "", R"({"b":1,"windowId":"w-ctx"})"},
      {"empty context window ignored", json::Map({{"b", 1}}), {{"windowId", ""}}, "", R"({"b":1})"},
      {"context window without data", json::Value(), {{"windowId", "w-ctx"}}, "", R"({"windowId":"w-ctx"})"},
  };
  for (const Case& c : cases) Publish(RunEvent("LOG", "run-1", c.data, "n", c.meta));
  Settle();
  auto rows = Traces();
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows[i]["message"], cases[i].message);
    EXPECT_EQ(rows[i]["data_json"], cases[i].dataJson);
  }
}

TEST_F(HistorianTest, EventsOutsideTheTwelveTopicsLeaveNoRow) {
  for (const char* t : {"SENSOR_READ", "WITNESS_DELAY", "ENGINE_PAUSED", "ENGINE_RESUMED", "MATH_VARIABLE",
                        "DYNAMIC_VALUE", "FLOW_TIMEOUT", "NODE_SUCCESS", "FLOW_FINISH"})
    Publish(RunEvent(t, "run-1", json::Map({{"msg", "x"}}), "n"));
  // WAIT follows the nine others through the same intake, so once its row is there, theirs would
  // be too. Without it an empty table could also mean that nothing was recorded at all.
  Publish(RunEvent("WAIT", "run-1", json::Map({{"duration", 1}}), "n"));
  Settle();
  auto rows = Traces();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["event_type"], "WAIT");
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 0);
}

// Builds an actuator's block end, where outputs.witness_status says whether it is preliminary or
// final. An empty msg leaves the key out entirely, which matters because a final event without one
// keeps the old row's message.
json::Value BlockEnd(const std::string& witness, const std::string& msg = "") {
  json::Value d = json::Map({{"inputs", json::Map({{"deviceId", "pump-1"}})},
                             {"outputs", json::Map({{"duration", 5}, {"witness_status", witness}})}});
  if (!msg.empty()) json::MapSet(d, "msg", msg);
  return d;
}

TEST_F(HistorianTest, TheFinalBlockEndReplacesThePreliminaryRowInPlace) {
  auto prelim = RunEvent("BLOCK_END", "run-1", BlockEnd("preliminary", "early"), "act");
  prelim.Handle = "";
  Publish(prelim);
  // A row between the two block ends lets a replaced row be told from a new one: the final values
  // must turn up in rows[0], with two rows in all.
  Publish(RunEvent("BLOCK_START", "run-1", json::Value(), "next"));
  clock_.Advance(std::chrono::seconds(30));
  auto fin = RunEvent("BLOCK_END", "run-1", BlockEnd("final"), "act");
  fin.Handle = "changed";
  Publish(fin);
  Settle();
  auto rows = Traces();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["event_type"], "BLOCK_END");
  EXPECT_NE(rows[0]["data_json"].find(R"("witness_status":"final")"), std::string::npos) << rows[0]["data_json"];
  EXPECT_EQ(rows[0]["message"], "early");  // no new message: the old one stays
  EXPECT_EQ(rows[0]["handle"], "");        // the other columns keep their values
  EXPECT_EQ(rows[0]["timestamp"], "2026-01-15 12:00:30+02:00");

  // A new message replaces the old one.
  Publish(RunEvent("BLOCK_END", "run-2", BlockEnd("preliminary", "early"), "act"));
  Publish(RunEvent("BLOCK_END", "run-2", BlockEnd("final", "done"), "act"));
  Settle();
  rows = Rows("SELECT message FROM execution_traces WHERE session_id = 'run-2'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["message"], "done");
}

TEST_F(HistorianTest, BlockEndsThatFindNoPreliminaryRowAreNewRows) {
  // The newest block-end of the block is final, or has no outputs: a new row.
  Publish(RunEvent("BLOCK_END", "run-1", BlockEnd("final"), "act"));
  Publish(RunEvent("BLOCK_END", "run-1", BlockEnd("final"), "act"));
  Publish(RunEvent("BLOCK_END", "run-1", json::Map({{"status", "success"}}), "cond"));
  Publish(RunEvent("BLOCK_END", "run-1", json::Map({{"status", "success"}}), "cond"));
  // A preliminary row of another block, another run or with an empty session is left alone.
  Publish(RunEvent("BLOCK_END", "run-1", BlockEnd("preliminary"), "other"));
  Publish(RunEvent("BLOCK_END", "run-9", BlockEnd("final"), "other"));
  Publish(RunEvent("BLOCK_END", "", BlockEnd("preliminary"), "act"));
  Publish(RunEvent("BLOCK_END", "", BlockEnd("final"), "act"));
  // "preliminary" elsewhere than in outputs.witness_status does not count.
  Publish(RunEvent("BLOCK_END", "run-1", json::Map({{"msg", "preliminary"}, {"outputs", "preliminary"}}), "odd"));
  Publish(RunEvent("BLOCK_END", "run-1", BlockEnd("final"), "odd"));
  Settle();
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces"), 10);
}

// The recorder keeps in mind the preliminary rows of a run it saw start and asks the database of
// any other run; both give the same rows.
TEST_F(HistorianTest, InALoopOnlyTheNewestBlockEndOfTheBlockIsReplaced) {
  for (const bool seenStart : {false, true}) {
    SCOPED_TRACE(seenStart ? "a run seen to start" : "a run not seen to start");
    const std::string run = seenStart ? "run-seen" : "run-unseen";
    if (seenStart) Publish(RunEvent("FLOW_START", run, json::Map({{"name", "loop"}})));
    // Each round leaves two rows of "act". The first preliminary is replaced by "again", that one
    // by "pass i", and "after" finds a final row and is added. The block end of "other" in between
    // must not hide the preliminary row. Three rounds make 6 rows, with "pass i" at 2 * i and
    // "after" at 2 * i + 1.
    for (int i = 0; i < 3; ++i) {
      Publish(RunEvent("BLOCK_END", run, BlockEnd("preliminary"), "act"));
      Publish(RunEvent("BLOCK_END", run, json::Map({{"status", "success"}}), "other"));
      Publish(RunEvent("BLOCK_END", run, BlockEnd("preliminary", "again"), "act"));  // replaces, stays preliminary
      Publish(RunEvent("BLOCK_END", run, BlockEnd("final", "pass " + std::to_string(i)), "act"));
      Publish(RunEvent("BLOCK_END", run, BlockEnd("final", "after"), "act"));  // its block end is final: a new row
    }
    Settle();
    auto rows = Rows("SELECT message, data_json FROM execution_traces WHERE session_id = '" + run +
                     "' AND node_id = 'act' ORDER BY id");
    ASSERT_EQ(rows.size(), 6u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rows[2 * i]["message"], "pass " + std::to_string(i));
      EXPECT_EQ(rows[2 * i + 1]["message"], "after");
      EXPECT_EQ(rows[2 * i]["data_json"].find("preliminary"), std::string::npos);
    }
    EXPECT_EQ(Count("SELECT count(*) FROM execution_traces WHERE session_id = '" + run + "' AND node_id = 'other'"), 3);
  }
}

TEST_F(HistorianTest, AFinalBlockEndAfterItsRunEndedStillReplacesThePreliminaryRow) {
  Publish(RunEvent("FLOW_START", "run-1", json::Map({{"name", "late"}})));
  Publish(RunEvent("BLOCK_END", "run-1", BlockEnd("preliminary", "early"), "act"));
  Publish(RunEvent("FLOW_END", "run-1", json::Value()));
  // Whether from memory or from the database, the preliminary row has to be found after the run's
  // end as well; otherwise this late event would become a second row.
  Publish(RunEvent("BLOCK_END", "run-1", BlockEnd("final", "late"), "act"));
  Settle();
  auto rows = Rows("SELECT message, data_json FROM execution_traces");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["message"], "late");
  EXPECT_EQ(rows[0]["data_json"].find("preliminary"), std::string::npos);
}

TEST_F(HistorianTest, AFinalBlockEndWhosePreliminaryRowWasDeletedIsARowOfItsOwn) {
  Publish(RunEvent("FLOW_START", "run-1", json::Map({{"name", "deleted"}})));
  Publish(RunEvent("BLOCK_END", "run-1", BlockEnd("preliminary", "early"), "act"));
  Settle();
  // The delete goes past the recorder, which saw this run start and so still has the row in mind.
  // Its replacement then touches no row, and the event must be inserted instead of being lost. The
  // Settle above makes sure there is a row to delete.
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) { c.exec("DELETE FROM execution_traces"); }).ok());
  Publish(RunEvent("BLOCK_END", "run-1", BlockEnd("final", "done"), "act"));
  Settle();
  auto rows = Rows("SELECT message FROM execution_traces");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["message"], "done");
}

// A batch that SQLite rolls back as a whole takes back what it replaced: the events written again
// one by one find the preliminary row as it was before the batch.
TEST_F(HistorianTest, ABatchRolledBackWholeLeavesThePreliminaryRowToBeReplacedAgain) {
  Publish(RunEvent("FLOW_START", "run-1", json::Map({{"name", "rolled back"}})));
  Publish(RunEvent("BLOCK_END", "run-1", BlockEnd("preliminary", "early"), "act"));
  Settle();
  // RAISE(ROLLBACK) ends the whole transaction, unlike RAISE(ABORT), which undoes only the failing
  // statement. The replacement written earlier in the same batch is thus undone too.
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) {
                   c.exec(
                       "CREATE TRIGGER boom BEFORE INSERT ON execution_traces WHEN NEW.node_id = 'boom' "
                       "BEGIN SELECT RAISE(ROLLBACK, 'boom'); END");
                 })
                  .ok());
  const std::vector<bus::IntakeItem> batch = {
      {"BLOCK_END", RunEvent("BLOCK_END", "run-1", BlockEnd("final", "done"), "act")},
      {"LOG", RunEvent("LOG", "run-1", json::Map({{"message", "lost"}}), "boom")},
  };
  // Called directly so that both events are sure to share one batch; through the bus they could be
  // split over two.
  recorder_->WriteBatch(batch);
  auto rows = Rows("SELECT node_id, message, data_json FROM execution_traces ORDER BY id");
  // Written singly, the LOG event meets the trigger again and is lost, while the block end
  // succeeds and replaces the restored row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["node_id"], "act");
  EXPECT_EQ(rows[0]["message"], "done");
  EXPECT_EQ(rows[0]["data_json"].find("preliminary"), std::string::npos);
}

TEST_F(HistorianTest, StartAndEndMicrosecondsApartStillCreateThenEndEverySession) {
  constexpr int kRuns = 300;
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = "run-" + std::to_string(i);
    // Start and end of a run can fall into one batch. The order must hold there as well: an end
    // applied first would find no session and leave it RUNNING for good. The repeated end changes
    // nothing in the counts.
    Publish(RunEvent("FLOW_START", id, json::Map({{"name", "fast"}})));
    Publish(RunEvent("FLOW_END", id, json::Value()));
    Publish(RunEvent("FLOW_END", id, json::Value()));
  }
  Settle();
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE status = 'COMPLETED' AND end_time IS NOT NULL"), kRuns);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), kRuns);
}

TEST_F(HistorianTest, NonFiniteNumbersAreWrittenAsNullAndTheRowIsKept) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no way to write NaN or an infinity, so null takes their place, here in a nested map
  // as well as in a list.
  Publish(RunEvent("BLOCK_END", "run-1",
                   json::Map({{"outputs", json::Map({{"reading_standard", json::Map({{"val", nan}, {"unit", "C"}})}})},
                              {"list", json::Value::array({1.5, -inf, inf})},
                              {"msg", "read"}}),
                   "sensor"));
  Publish(RunEvent("FLOW_START", "run-2", json::Map({{"name", "n"}, {"variables", json::Map({{"v", nan}})}})));
  Settle();
  // quote() gives the text NULL for an SQL null, which keeps it apart from a stored 0 or an empty
  // text.
  auto rows = Rows("SELECT message, data_json, quote(sensor_val) AS sv FROM execution_traces");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["message"], "read");
  EXPECT_EQ(rows[0]["data_json"],
            R"({"list":[1.5,null,null],"msg":"read","outputs":{"reading_standard":{"unit":"C","val":null}}})");
  EXPECT_EQ(rows[0]["sv"], "NULL");
  auto sessions = Rows("SELECT meta_json FROM sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["meta_json"], R"({"templateName":"n","variables":{"v":null}})");
}

TEST_F(HistorianTest, StopWritesWhatTheIntakeStillHolds) {
  // This Publish may drop when the intake is full, so the number of rows is checked against 1000
  // less the drops. No Settle comes before the query: Stop itself has to write what is left.
  for (int i = 0; i < 1000; ++i) bus_.Publish("LOG", RunEvent("LOG", "run-1", json::Map({{"i", i}})));
  recorder_->Stop();
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces"), 1000 - static_cast<int64_t>(recorder_->Dropped()));
  // After the stop the intake takes nothing more, and the bus's own stop does not hang on it.
  bus_.Publish("LOG", RunEvent("LOG", "run-1", json::Value()));
  EXPECT_FALSE(bus_.PublishWaiting("LOG", RunEvent("LOG", "run-1", json::Value())));
  bus_.Shutdown();
}

class HistorianBurstTest : public HistorianTest {
 protected:
  void SetUp() override {
    options_.capacity = 64;  // far less than the burst: the waiting publish must wait, not drop
    options_.batchSize = 32;
    HistorianTest::SetUp();
  }
};

TEST_F(HistorianBurstTest, ABurstPublishedWithTheWaitingPublishBecomesRowsWithoutLoss) {
  constexpr int kEvents = 20000;
  std::jthread producer([&] {
    Publish(RunEvent("FLOW_START", "burst", json::Map({{"name", "burst"}})));
    for (int i = 0; i < kEvents; ++i)
      Publish(RunEvent(i % 2 == 0 ? "BLOCK_START" : "BLOCK_END", "burst", json::Map({{"i", i}}),
                       "n" + std::to_string(i % 7)));
    Publish(RunEvent("FLOW_END", "burst", json::Value()));
  });
  // The thread is joined before Settle, since the intake can be idle for a moment while events are
  // still to come.
  producer.join();
  Settle();
  EXPECT_EQ(recorder_->Dropped(), 0u);
  // The join after this pairs each row with the one of the next id and counts the pairs whose "i"
  // does not grow by exactly one. Rows on either side of a gap in the ids would not be paired.
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces"), kEvents);
  // In publish order.
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces a JOIN execution_traces b ON b.id = a.id + 1 "
                  "WHERE json_extract(b.data_json, '$.i') != json_extract(a.data_json, '$.i') + 1"),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions WHERE status = 'COMPLETED'"), 1);
}

TEST_F(HistorianBurstTest, OrdinaryPublishIntoAFullIntakeIsCountedAndNeverWaits) {
  // The writer is held inside the database: a transaction of the test owns the write lock.
  auto conn = db_->Acquire();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so the writer can store nothing while the
  // 500 events arrive. The intake holds 64 and the writer may have a batch of 32 in hand, so a
  // good part is dropped; the exact number depends on timing.
  conn->exec("BEGIN IMMEDIATE");
  // If Publish waited for room here, the COMMIT on this same thread would never be reached and the
  // test would hang.
  for (int i = 0; i < 500; ++i) bus_.Publish("LOG", RunEvent("LOG", "run-1", json::Map({{"i", i}})));
  // Has to come before Settle, which would otherwise wait for a writer that waits for this lock.
  conn->exec("COMMIT");
  Settle();
  const uint64_t dropped = recorder_->Dropped();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM execution_traces"), 500 - static_cast<int64_t>(dropped));
  EXPECT_GE(bus_.Stats().dropped, dropped);
}

}  // namespace
}  // namespace vm::history
