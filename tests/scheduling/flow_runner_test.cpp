// One scheduled flow run over a real database file: the plan's variables stored as the run's
// context rows, the outcome of the run, its duration on the scheduler's clock, and a stop that
// lands before, during or after the engine's set-up of the run, over a recording engine and over
// the real automation service.
#include "scheduling/flow_runner.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "automation/block.h"
#include "automation/engine_fakes.h"
#include "automation_service/automation_service.h"
#include "bridges/automation_bridges.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/db_fixture.h"
#include "db/flow_context.h"
#include "db/flow_store.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;

// One stored row as a test compares it.
struct Row {
  std::string var;
  std::string value;
  double tolerance = 0;
  std::string mode = "symmetric";
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.var << ", " << r.value << ", " << r.tolerance << ", " << r.mode << "}";
}

std::vector<Row> RowsOf(db::Database& db, const std::string& contextId) {
  std::vector<Row> out;
  auto rows = db::GetContext(db, contextId);
  EXPECT_TRUE(rows.ok());
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back({r.VarID, r.Value, r.Tolerance, r.TolMode});
  return out;
}

// The engine as a recording: each start reads the context rows as the engine would, then runs
// `body` (none: the flow ends at once).
class RecordingStarter final : public FlowStarter {
 public:
  struct Call {
    std::string contextId;
    automation::ContextMeta meta;
    std::vector<Row> rows;
  };

  explicit RecordingStarter(db::Database& db) : db_(db) {}

  Status StartContextSync(const automation::ScheduledRun& run, std::stop_token stop,
                          const std::function<void()>& /*onSetUp*/) override {
    calls.push_back({run.ContextID, run.Meta, RowsOf(db_, run.ContextID)});
    return body ? body(stop) : Status();
  }
  std::string LastStopReason() const override { return "STOP: test"; }

  std::function<Status(std::stop_token)> body;
  std::vector<Call> calls;

 private:
  db::Database& db_;
};

class FlowRunnerTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    starter_ = std::make_shared<RecordingStarter>(*db_);
    runner_ = std::make_unique<FlowRunner>(FlowRunner::Options{.db = *db_, .starter = starter_, .clock = clock_});
  }

  FlowResult Run(const std::string& contextId, const json::Value& variables, std::stop_token stop = {}) {
    return runner_->ExecuteFlow(stop, "f1", contextId, variables, 300, "PAUSE", meta_);
  }

  ManualClock clock_{Time(std::chrono::seconds(1'700'000'000))};
  automation::ContextMeta meta_ = {{"type", "trigger"}, {"windowId", "w1"}, {"triggerId", "t1"}};
  std::shared_ptr<RecordingStarter> starter_;
  std::unique_ptr<FlowRunner> runner_;
};

TEST_F(FlowRunnerTest, VariablesBecomeTheRowsTheRunReads) {
  struct Case {
    const char* name;
    const char* variables;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"companions",
       R"({"ph": 6.2, "ph_tolerance": "0.1", "ph_tolerance_mode": "positive"})",
       {{"ph", "6.2", 0.1, "positive"}}},
      {"alone", R"({"ec": 1.5})", {{"ec", "1.5"}}},
      {"value forms",
       R"({"big": 1000000, "n": 3, "name": "Tank A", "on": true})",
       {{"big", "1e+06"}, {"n", "3"}, {"name", "Tank A"}, {"on", "true"}}},
      {"numeric tolerance, mode not text",
       R"({"t": 2, "t_tolerance": 0.25, "t_tolerance_mode": 5})",
       {{"t", "2", 0.25}}},
      {"tolerance not a number", R"({"t": 2, "t_tolerance": "wide"})", {{"t", "2"}}},
      {"meta and variables as JSON",
       R"({"meta": {"a": 1}, "v": 1, "variables": {"x": [1, 2]}})",
       {{"v", "1"}, {"meta", R"({"a":1})"}, {"variables", R"({"x":[1,2]})"}}},
      {"no variables", "{}", {{"", ""}}},
      {"companions only", R"({"x_tolerance": 1, "y_tolerance_mode": "positive"})", {{"", ""}}},
      {"not an object", "null", {{"", ""}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string contextId = "ctx" + std::to_string(n++);
    FlowResult r = Run(contextId, json::Parse(c.variables));
    ASSERT_TRUE(r.Success) << (r.Error ? r.Error->Message() : "");
    ASSERT_EQ(starter_->calls.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(starter_->calls.back().contextId, contextId);
    EXPECT_EQ(starter_->calls.back().rows, c.rows);
    // Every row is filed under the run's flow.
    auto stored = db::GetContext(*db_, contextId);
    ASSERT_TRUE(stored.ok());
    for (const auto& row : *stored) EXPECT_EQ(row.FlowID, "f1");
  }
}

TEST_F(FlowRunnerTest, OutcomesOfTheRun) {
  struct Case {
    const char* name;
    std::function<Status()> answer;
    bool success;
    std::optional<std::string> error;  // the text; none on success
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"the flow ends", [] { return Status(); }, true, std::nullopt, false},
      {"stopped or timed out", [] { return Status(automation::CancelledError()); }, false, "", true},
      {"engine busy", [] { return Status(Error("automation engine is busy")); }, false, "automation engine is busy",
       false},
      {"flow gone", [] { return Status(Error::Wrap("flow not found: ", Error("record not found"))); }, false,
       "flow not found: record not found", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    starter_->body = [&](std::stop_token) {
      clock_.Advance(90s);  // the run takes ninety seconds on the scheduler's clock
      return c.answer();
    };
    FlowResult r = Run("ctx" + std::to_string(n++), json::Parse(R"({"ph": 6})"));
    EXPECT_EQ(r.FlowID, "f1");
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.Duration, 90s);
    ASSERT_EQ(r.Error.has_value(), !c.success);
    if (!r.Error) continue;
    EXPECT_EQ(automation::IsCancelledError(*r.Error), c.cancelled);
    if (!c.cancelled) {
      EXPECT_EQ(r.Error->Message(), *c.error);
    }
    // The meta goes to the engine unchanged.
    EXPECT_EQ(starter_->calls.back().meta, meta_);
  }
}

TEST_F(FlowRunnerTest, AContextThatCannotBeSavedRunsNothing) {
  // Rows a refused run left under this context id; then an insert the database refuses, which
  // rolls the whole save back, the clearing of the old rows included.
  ASSERT_TRUE(db::SaveContext(*db_, "ctx", "other", {{"ec", "9", 0, ""}}).ok());
  ASSERT_TRUE(db_->Transaction([](SQLite::Database& c) {
                   c.exec(
                       "CREATE TRIGGER refuse_ec BEFORE INSERT ON active_flow_contexts WHEN NEW.var_id = 'ec' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
                 })
                  .ok());
  FlowResult r = Run("ctx", json::Parse(R"({"ph": 6.2, "ec": 1.5})"));
  EXPECT_FALSE(r.Success);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_TRUE(r.Error->HasPrefix("failed to save context: ")) << r.Error->Message();
  ASSERT_NE(r.Error->Cause(), nullptr);
  EXPECT_TRUE(starter_->calls.empty());
  EXPECT_EQ(RowsOf(*db_, "ctx"), (std::vector<Row>{{"ec", "9"}}));  // nothing of this run was kept
}

TEST_F(FlowRunnerTest, RowsLeftUnderTheContextIdGiveWayToTheRunsOwn) {
  // A context id that repeats (a manual run of one flow in one window) after a run that was
  // refused and left its rows.
  ASSERT_TRUE(db::SaveContext(*db_, "ctx", "f1", {{"ec", "9", 0, ""}, {"stale", "1", 0, ""}}).ok());
  FlowResult r = Run("ctx", json::Parse(R"({"ec": 1.5})"));
  EXPECT_TRUE(r.Success) << (r.Error ? r.Error->Message() : "");
  ASSERT_EQ(starter_->calls.size(), 1u);
  EXPECT_EQ(starter_->calls[0].rows, (std::vector<Row>{{"ec", "1.5"}}));
}

TEST_F(FlowRunnerTest, AStopBeforeTheRunStoresAndRunsNothing) {
  std::stop_source stop;
  stop.request_stop();
  FlowResult r = Run("ctx", json::Parse(R"({"ph": 6.2})"), stop.get_token());
  EXPECT_FALSE(r.Success);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_TRUE(automation::IsCancelledError(*r.Error));
  EXPECT_TRUE(starter_->calls.empty());
  EXPECT_FALSE(db::ContextExists(*db_, "ctx"));
}

TEST_F(FlowRunnerTest, TheCallersStopReachesTheEngine) {
  std::stop_source stop;
  starter_->body = [&](std::stop_token token) {
    EXPECT_FALSE(token.stop_requested());
    stop.request_stop();  // the plan is stopped while the run is being set up
    return token.stop_requested() ? Status(automation::CancelledError()) : Status();
  };
  FlowResult r = Run("ctx", json::Parse("{}"), stop.get_token());
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_TRUE(automation::IsCancelledError(*r.Error));
}

// --- over the real automation service ---

// A run clock whose positive waits hold until the run's stop fires (a WAIT block waits "forever").
class HoldClock final : public automation::RunClock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) override {
    if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
    std::unique_lock lock(mu_);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, stop, [] { return false; });
    --sleepers_;
    return false;
  }
  void WaitSleeping() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int sleepers_ = 0;
};

// START -> pump ON -> WAIT -> END: the run holds in the wait with the pump on.
constexpr const char* kPumpWaitNodes = R"([
  {"id": "s", "type": "START"},
  {"id": "on", "type": "ACTUATOR_SET", "params": {"deviceId": "pump", "action": "ON"}},
  {"id": "w", "type": "WAIT", "params": {"duration": 10, "durationUnit": "sec"}},
  {"id": "e", "type": "END"}])";
constexpr const char* kPumpWaitEdges = R"([
  {"id": "1", "source": "s", "target": "on"},
  {"id": "2", "source": "on", "target": "w"},
  {"id": "3", "source": "w", "target": "e"}])";
constexpr const char* kStartEndNodes = R"([{"id": "s", "type": "START"}, {"id": "e", "type": "END"}])";
constexpr const char* kStartEndEdges = R"([{"id": "1", "source": "s", "target": "e"}])";

class FlowRunnerAutomationTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    bus_ = std::make_unique<bus::EventBus>();
    automation_ = std::make_unique<automation::AutomationService>(
        automation::AutomationService::Options{.db = *db_, .bus = *bus_, .hardware = adapter_, .clock = clock_});
    starter_ = std::make_shared<bridges::AutomationFlowStarter>(*automation_);
    runner_ = std::make_unique<FlowRunner>(FlowRunner::Options{.db = *db_, .starter = starter_});
    AddFlow("quick", "Quick", kStartEndNodes, kStartEndEdges);
    AddFlow("pump", "Pump", kPumpWaitNodes, kPumpWaitEdges);
  }
  void TearDown() override {
    runner_.reset();
    starter_.reset();
    automation_.reset();
    bus_.reset();
    MigratedDbTest::TearDown();
  }

  void AddFlow(const std::string& id, const std::string& name, const std::string& nodes, const std::string& edges) {
    db::Flow f;
    f.ID = id;
    f.Name = name;
    f.NodesJSON = nodes;
    f.EdgesJSON = edges;
    ASSERT_TRUE(db::InsertFlow(*db_, f).ok());
  }

  FlowResult Run(const std::string& flowId, const std::string& contextId, std::stop_token stop = {}) {
    return runner_->ExecuteFlow(stop, flowId, contextId, json::Parse(R"({"level": 5})"), 0, "PAUSE", meta_);
  }

  automation::ContextMeta meta_ = {{"type", "trigger"}, {"templateName", "Plan A"}, {"programId", "p1"}};
  std::shared_ptr<automation::testing::RecordingAdapter> adapter_ =
      std::make_shared<automation::testing::RecordingAdapter>();
  std::shared_ptr<HoldClock> clock_ = std::make_shared<HoldClock>();
  std::unique_ptr<bus::EventBus> bus_;
  std::unique_ptr<automation::AutomationService> automation_;
  std::shared_ptr<bridges::AutomationFlowStarter> starter_;
  std::unique_ptr<FlowRunner> runner_;
};

TEST_F(FlowRunnerAutomationTest, AFlowRunsToItsEndAndItsContextIsRemoved) {
  FlowResult r = Run("quick", "p1_flow_0_1_x");
  EXPECT_TRUE(r.Success) << (r.Error ? r.Error->Message() : "");
  EXPECT_FALSE(db::ContextExists(*db_, "p1_flow_0_1_x"));
}

TEST_F(FlowRunnerAutomationTest, AStopDuringTheRunCancelsIt) {
  std::stop_source stop;
  FlowResult r;
  std::thread ticker([&] { r = Run("pump", "ctx", stop.get_token()); });
  clock_->WaitSleeping();
  // The run carries the scheduler's meta and is filed under the context id.
  auto info = automation_->GetActiveFlowInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->SessionID, "ctx");
  EXPECT_EQ(info->FlowName, "Plan A");
  EXPECT_EQ(info->Source, "scheduler_sync");
  // The scheduler's stop: its token first, then the engine.
  stop.request_stop();
  automation_->Stop("PLAN_STOPPED");
  ticker.join();
  EXPECT_FALSE(r.Success);
  ASSERT_TRUE(r.Error.has_value());
  EXPECT_TRUE(automation::IsCancelledError(*r.Error));
  EXPECT_EQ(starter_->LastStopReason(), "STOP: PLAN_STOPPED");
  EXPECT_FALSE(db::ContextExists(*db_, "ctx"));
}

TEST_F(FlowRunnerAutomationTest, AStopBeforeTheSetUpWithdrawsTheContextAndNothingRuns) {
  // The rows are stored and the stop has landed before the engine reads them: the engine finds no
  // context and the answer is the cancellation, not a failure of the run.
  ASSERT_TRUE(db::SaveContext(*db_, "ctx", "pump", {{"level", "5", 0, ""}}).ok());
  std::stop_source stop;
  stop.request_stop();
  Status st = starter_->StartContextSync({.ContextID = "ctx", .FlowID = "pump", .Meta = meta_}, stop.get_token());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(automation::IsCancelledError(st.error()));
  EXPECT_FALSE(db::ContextExists(*db_, "ctx"));
  EXPECT_FALSE(automation_->IsRunning());
  EXPECT_TRUE(adapter_->Commands().empty());
}

TEST_F(FlowRunnerAutomationTest, ARunRefusedAtItsSetUpFailsAndKeepsItsRows) {
  struct Case {
    const char* name;
    std::string flowId;
    bool busy;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"flow gone", "nope", false, "flow not found: record not found"},
      {"engine busy", "quick", true, "automation engine is busy"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::thread> other;
    if (c.busy) {
      ASSERT_TRUE(db::SaveContext(*db_, "other", "pump", {}).ok());
      other.emplace([&] { (void)automation_->StartContextSync("other", {}); });
      clock_->WaitSleeping();
    }
    const std::string contextId = "ctx" + std::to_string(n++);
    std::stop_source stop;  // live, never requested
    FlowResult r = Run(c.flowId, contextId, stop.get_token());
    EXPECT_FALSE(r.Success);
    ASSERT_TRUE(r.Error.has_value());
    EXPECT_FALSE(automation::IsCancelledError(*r.Error));
    EXPECT_EQ(r.Error->Message(), c.error);
    EXPECT_TRUE(db::ContextExists(*db_, contextId));
    if (other) {
      automation_->Stop("test over");
      other->join();
    }
  }
}

}  // namespace
}  // namespace vm::scheduling
