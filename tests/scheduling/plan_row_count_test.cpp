// How often one scheduled trigger touches the plan and flow rows: a due check of a window with
// one trigger that runs one flow, over a real database file, counting the statements that reach
// SQLite from the tick's hand-over to the end of the check. The plan row is the hottest row of the
// scheduler: every read parses the definition and the runtime state again, and every write is a
// synced commit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "automation/block.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/db_fixture.h"
#include "db/flow_store.h"
#include "db/statement_counter.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/plan_state.h"
#include "scheduling/scheduler.h"
#include "scheduling/scheduler_fakes.h"
#include "scheduling/template_service.h"
#include "scheduling/times.h"

namespace vm::scheduling {
namespace {

using db::StatementCounter;

// Runs nothing and reads nothing: only the scheduler's own statements are counted.
class CountingRunEngine final : public SchedulerEngine {
 public:
  Status StartContextSync(const automation::ScheduledRun&, std::stop_token,
                          const std::function<void()>& onSetUp) override {
    ++starts;
    if (onSetUp) onSetUp();
    return {};
  }
  std::string LastStopReason() const override { return ""; }
  Status Pause(const std::string&) override { return Error("no active engine"); }
  Status ResumeEngine() override { return {}; }
  void Stop(const std::string&) override {}

  int starts = 0;
};

constexpr const char* kOneFlowPlan =
    R"({"name":"Tomatoes","timeSlots":[{"id":"w1","name":"Window w1","startTime":"06:00","endTime":"08:00",)"
    R"("checkInterval":5,"triggers":[{"id":"t1","name":"Trigger t1","conditionEnabled":false,)"
    R"("repeatMode":"always","behavior":"","actions":[{"flowId":"f1"}]}]}]})";

class PlanRowCountTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    StatementCounter::Install();  // before the pool's connections open
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    bus_ = std::make_unique<bus::EventBus>();
    plans_ = std::make_unique<ActivePlanService>(
        ActivePlanService::Options{.db = *db_, .bus = *bus_, .engine = &idle_, .calendar = &time_, .clock = clock_});
    engine_ = std::make_shared<CountingRunEngine>();
    auto preflight = [](const std::vector<hardware::DeviceEntry>&) {
      hardware::PreFlightResult ok;
      ok.CanExecute = true;
      return ok;
    };
    scheduler_ = NewScheduler({.db = *db_,
                               .bus = *bus_,
                               .plans = *plans_,
                               .time = time_,
                               .engine = engine_,
                               .sensors = std::make_shared<NoSensors>(),
                               .guard = std::make_shared<FlowGuard>(*db_, preflight),
                               .timer = std::make_shared<ManualTickTimer>()});
    db::Flow f;
    f.ID = "f1";
    f.Name = "Flow f1";
    f.NodesJSON = "[]";
    f.EdgesJSON = "[]";
    f.VariablesJSON = "[]";
    ASSERT_TRUE(db::InsertFlow(*db_, f).ok());
    auto t = db::DecodeTemplate(json::Parse(kOneFlowPlan));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_TRUE(TemplateService(*db_).CreateTemplate(*t).ok());
    ASSERT_TRUE(plans_->LoadTemplate(t->ID, json::Parse("{}")).ok());
    ASSERT_TRUE(plans_->Start().ok());
    plans_->SetScheduler(scheduler_);
  }
  void TearDown() override {
    if (scheduler_) scheduler_->Shutdown();
    if (plans_) plans_->SetScheduler(nullptr);
    scheduler_.reset();
    plans_.reset();
    if (bus_) bus_->Shutdown();
    bus_.reset();
    MigratedDbTest::TearDown();
  }

  // One tick as the scheduler's loop makes it: the plan read without its large parts, the
  // evaluation, the handling.
  void Tick(bool force = false) {
    auto plan = db::FirstActivePlanForTick(*db_);
    ASSERT_TRUE(plan.ok());
    auto result = scheduler_->Evaluator().Evaluate(*plan, force);
    ASSERT_TRUE(result.ok()) << result.error().Message();
    scheduler_->HandleTick(*result);
  }

  ManualClock clock_{At("2026-12-16T06:30:00Z")};
  TimeService time_{nullptr, clock_};
  IdleEngine idle_;
  std::unique_ptr<bus::EventBus> bus_;
  std::unique_ptr<ActivePlanService> plans_;
  std::shared_ptr<CountingRunEngine> engine_;
  std::shared_ptr<Scheduler> scheduler_;
};

// The statements that read the definition snapshot.
int Snapshots() {
  int n = 0;
  for (const auto& s : StatementCounter::Statements())
    if (s.starts_with("select") && s.find("definition_snapshot") != std::string::npos) ++n;
  return n;
}

std::string CountedStatements() {
  std::string out;
  for (const auto& s : StatementCounter::Statements()) out += "  " + s.substr(0, 120) + "\n";
  return out;
}

TEST_F(PlanRowCountTest, OneScheduledTriggerReadsAndWritesThePlanRowAtMostTwiceAndTheFlowRowOnce) {
  // The first check opens the window (its start row, its state "active"); the one measured is the
  // next due check of the open window. The loop reads the plan for its evaluation; that read is
  // part of the tick.
  auto tick = [this] { Tick(); };
  tick();
  ASSERT_EQ(engine_->starts, 1);
  clock_.Advance(std::chrono::minutes(5));
  StatementCounter::Reset();
  tick();

  ASSERT_EQ(engine_->starts, 2);
  EXPECT_LE(StatementCounter::Reads("active_plans"), 2) << CountedStatements();
  // The window's writes reach its own row; the plan row is neither read whole nor written.
  EXPECT_EQ(StatementCounter::Writes("active_plans"), 0) << CountedStatements();
  EXPECT_LE(StatementCounter::Writes("active_plan_windows"), 2) << CountedStatements();
  EXPECT_EQ(Snapshots(), 0) << CountedStatements();
  EXPECT_LE(StatementCounter::Reads("flows"), 1) << CountedStatements();

  // What the run leaves is what the smaller number of writes must still leave.
  auto doc = DecodeRuntimeState(plans_->GetActivePlan()->RuntimeState);
  ASSERT_TRUE(doc.ok());
  const TimeSlotState& w1 = doc->WindowStates->at("w1");
  EXPECT_EQ(w1.TriggerCounts.at("t1"), 2);
  EXPECT_TRUE(w1.ActiveTriggerID.empty());
  EXPECT_TRUE(w1.CurrentFlowID.empty());
}

TEST_F(PlanRowCountTest, ATickReadsTheSnapshotOnlyWhenItChanged) {
  Tick();
  ASSERT_EQ(engine_->starts, 1);
  StatementCounter::Reset();
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::minutes(5));
    Tick();
  }
  EXPECT_EQ(engine_->starts, 4);
  EXPECT_EQ(Snapshots(), 0) << CountedStatements();

  // An edit of the plan's snapshot moves the window's end: the next tick reads the edited
  // snapshot once and goes by it.
  auto edited = plans_->MutatePlan([](db::ActivePlan& p) -> Status {
    json::Value doc = json::Parse(p.DefinitionSnapshot);
    doc["timeSlots"][0]["endTime"] = "06:40";
    p.DefinitionSnapshot = json::Dump(doc);
    return {};
  });
  ASSERT_TRUE(edited.ok()) << edited.error().Message();
  StatementCounter::Reset();
  clock_.Advance(std::chrono::minutes(5));  // 06:50: past the edited end
  Tick();
  EXPECT_EQ(Snapshots(), 1) << CountedStatements();
  EXPECT_EQ(engine_->starts, 4);
  auto doc = DecodeRuntimeState(plans_->GetActivePlan()->RuntimeState);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->WindowStates->at("w1").Status, "completed");
  StatementCounter::Reset();
  Tick();
  EXPECT_EQ(Snapshots(), 0) << CountedStatements();
}

}  // namespace
}  // namespace vm::scheduling
