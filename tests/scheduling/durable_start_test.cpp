// The marks of a run's start are on the disk before the run: over a real database file opened
// through the counting VFS, the scheduler's writes of a matched trigger's "activeTriggerId" with
// its first flow's "currentFlowId", and of each later flow's "currentFlowId", sync the write-ahead
// log before the engine is asked to start the flow, while the other window writes (skips, the end
// of a run) commit without a sync.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "automation/block.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "db/counting_vfs.h"
#include "db/db_fixture.h"
#include "db/flow_context.h"
#include "db/flow_store.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/plan_state.h"
#include "scheduling/scheduler.h"
#include "scheduling/scheduler_fakes.h"
#include "scheduling/template_service.h"
#include "scheduling/times.h"
#include "scheduling/window_steps.h"

namespace vm::scheduling {
namespace {

using db::CountingVfs;
using db::SyncCounts;

// What the engine saw when it was asked to start a flow: the syncs counted by then and the stored
// window states.
struct StartSeen {
  std::string flowId;
  SyncCounts syncs;
  std::string runtimeState;
};

// The engine as a record of its starts; every run ends at once.
class RecordingEngine final : public SchedulerEngine {
 public:
  explicit RecordingEngine(db::Database& db) : db_(db) {}

  Status StartContextSync(const automation::ScheduledRun& run, std::stop_token stop,
                          const std::function<void()>& onSetUp) override {
    const std::string& contextId = run.ContextID;
    StartSeen seen;
    seen.syncs = CountingVfs::Counts();
    if (stop.stop_requested()) return automation::CancelledError();
    auto rows = db::GetContext(db_, contextId);
    seen.flowId = rows && !rows->empty() ? rows->front().FlowID : "?";
    auto state = db::FirstActivePlanRuntimeState(db_);
    seen.runtimeState = state ? state->RuntimeState : "";
    {
      std::lock_guard lock(mu_);
      starts_.push_back(std::move(seen));
    }
    if (onSetUp) onSetUp();
    return {};
  }
  std::string LastStopReason() const override { return "STOP: test"; }
  Status Pause(const std::string&) override { return Error("no active engine"); }
  Status ResumeEngine() override { return {}; }
  void Stop(const std::string&) override {}

  std::vector<StartSeen> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  db::Database& db_;
  std::mutex mu_;
  std::vector<StartSeen> starts_;
};

// One window, 06:00 to 08:00 checked every five minutes, with trigger t1 that matches at every
// check and runs f1 then f2.
constexpr const char* kTemplate =
    R"({"name":"Tomatoes","timeSlots":[{"id":"w1","name":"Window w1","startTime":"06:00","endTime":"08:00",)"
    R"("checkInterval":5,"triggers":[{"id":"t1","name":"Trigger t1","conditionEnabled":false,)"
    R"("repeatMode":"always","behavior":"","actions":[{"flowId":"f1"},{"flowId":"f2"}]}]}]})";

class DurableStartTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // The migrated file, reopened through the counting VFS: every connection of the test's pool
    // counts its syncs.
    db_.reset();
    db::PoolOptions o;
    o.vfs = CountingVfs::Register();
    auto db = db::Database::Open((dir_ / "vm.db").string(), o);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);

    bus_ = std::make_unique<bus::EventBus>();
    plans_ = std::make_unique<ActivePlanService>(
        ActivePlanService::Options{.db = *db_, .bus = *bus_, .engine = &idle_, .calendar = &time_, .clock = clock_});
    engine_ = std::make_shared<RecordingEngine>(*db_);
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

    for (const char* id : {"f1", "f2"}) {
      db::Flow f;
      f.ID = id;
      f.Name = std::string("Flow ") + id;
      f.NodesJSON = "[]";
      f.EdgesJSON = "[]";
      f.VariablesJSON = "[]";
      ASSERT_TRUE(db::InsertFlow(*db_, f).ok());
    }
    auto t = db::DecodeTemplate(json::Parse(kTemplate));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_TRUE(TemplateService(*db_).CreateTemplate(*t).ok());
    auto loaded = plans_->LoadTemplate(t->ID, json::Parse("{}"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    auto started = plans_->Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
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

  // One evaluation at the clock's now, handed to the scheduler as its loop would.
  void Tick() {
    auto plan = plans_->GetActivePlan();
    ASSERT_TRUE(plan.ok());
    SlotEvaluator evaluator(scheduler_->GetTimeService());
    auto r = evaluator.Evaluate(*plan, false);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    scheduler_->HandleTick(*r);
  }

  static TimeSlotState WindowIn(const std::string& runtimeState, const std::string& id) {
    auto doc = DecodeRuntimeState(runtimeState);
    EXPECT_TRUE(doc.ok()) << runtimeState;
    if (!doc || !doc->WindowStates || !doc->WindowStates->contains(id)) return {};
    return doc->WindowStates->at(id);
  }

 public:
  TimeSlotState Stored(const std::string& id) {
    auto row = db::FirstActivePlanRuntimeState(*db_);
    EXPECT_TRUE(row.ok());
    return row ? WindowIn(row->RuntimeState, id) : TimeSlotState{};
  }

 public:
  ManualClock clock_{At("2026-12-16T06:30:00Z")};
  TimeService time_{nullptr, clock_};
  IdleEngine idle_;
  std::unique_ptr<bus::EventBus> bus_;
  std::unique_ptr<ActivePlanService> plans_;
  std::shared_ptr<RecordingEngine> engine_;
  std::shared_ptr<Scheduler> scheduler_;
};

TEST_F(DurableStartTest, EachFlowOfAMatchedTriggerStartsOnlyAfterItsStartMarksAreSynced) {
  const SyncCounts tickBegan = CountingVfs::Counts();
  Tick();
  const SyncCounts tickEnded = CountingVfs::Counts();

  const auto starts = engine_->Starts();
  ASSERT_EQ(starts.size(), 2u);
  // Before f1: the trigger's and f1's marks, stored together in a write synced since the tick
  // began.
  EXPECT_EQ(starts[0].flowId, "f1");
  EXPECT_GE((starts[0].syncs - tickBegan).wal, 1) << (starts[0].syncs - tickBegan);
  TimeSlotState w = WindowIn(starts[0].runtimeState, "w1");
  EXPECT_EQ(w.ActiveTriggerID, "t1");
  EXPECT_EQ(w.CurrentFlowID, "f1");
  // Before f2: its own mark, synced after f1's start.
  EXPECT_EQ(starts[1].flowId, "f2");
  EXPECT_GE((starts[1].syncs - starts[0].syncs).wal, 1) << (starts[1].syncs - starts[0].syncs);
  w = WindowIn(starts[1].runtimeState, "w1");
  EXPECT_EQ(w.ActiveTriggerID, "t1");
  EXPECT_EQ(w.CurrentFlowID, "f2");

  // The end of the run clears the marks and counts the execution without a sync.
  EXPECT_EQ((tickEnded - starts[1].syncs).wal, 0) << (tickEnded - starts[1].syncs);
  EXPECT_EQ((tickEnded - starts[1].syncs).main, 0) << (tickEnded - starts[1].syncs);
  w = Stored("w1");
  EXPECT_TRUE(w.ActiveTriggerID.empty());
  EXPECT_TRUE(w.CurrentFlowID.empty());
  EXPECT_EQ(w.TriggerCounts, (std::map<std::string, int64_t>{{"t1", 1}}));
}

TEST_F(DurableStartTest, OnlyAWindowWriteThatMarksANewStartSyncs) {
  struct Case {
    const char* name;
    std::function<void(DurableStartTest&)> arrange;  // not measured
    std::function<Status(DurableStartTest&)> write;  // measured
    bool synced;
  };
  auto setMarks = [](const std::string& trigger, const std::string& flow) {
    return [trigger, flow](DurableStartTest& t) {
      TimeSlotState s = t.Stored("w1");
      s.ActiveTriggerID = trigger;
      s.CurrentFlowID = flow;
      return WriteWindowState(*t.plans_, "w1", s);
    };
  };
  auto arrangeMarks = [setMarks](const std::string& trigger, const std::string& flow) {
    return [trigger, flow, setMarks](DurableStartTest& t) { ASSERT_TRUE(setMarks(trigger, flow)(t).ok()); };
  };
  const std::vector<Case> cases = {
      {"a skip of the window", {}, [](DurableStartTest& t) { return t.plans_->UpdateSlotSkip("w1", 1); }, false},
      {"the skip taken back", {}, [](DurableStartTest& t) { return t.plans_->UpdateSlotSkip("w1", 0); }, false},
      {"a skip of a trigger",
       {},
       [](DurableStartTest& t) { return t.plans_->UpdateTriggerSkip("w1", "t1", 2); },
       false},
      {"a trigger marked as started", arrangeMarks("", ""), setMarks("t1", ""), true},
      {"a flow marked as started", arrangeMarks("t1", ""), setMarks("t1", "f1"), true},
      {"the next flow marked as started", arrangeMarks("t1", "f1"), setMarks("t1", "f2"), true},
      {"the same marks written again", arrangeMarks("t1", "f1"),
       [](DurableStartTest& t) {
         TimeSlotState s = t.Stored("w1");
         s.LastCheck = t.clock_.Now();
         return WriteWindowState(*t.plans_, "w1", s);
       },
       false},
      {"the flow's mark cleared", arrangeMarks("t1", "f1"), setMarks("t1", ""), false},
      {"both marks cleared", arrangeMarks("t1", "f1"), setMarks("", ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange(*this);
    const SyncCounts before = CountingVfs::Counts();
    ASSERT_TRUE(c.write(*this).ok());
    const SyncCounts d = CountingVfs::Counts() - before;
    if (c.synced) {
      EXPECT_GE(d.wal, 1) << d;
    } else {
      EXPECT_EQ(d.wal, 0) << d;
      EXPECT_EQ(d.main, 0) << d;
    }
  }
}

}  // namespace
}  // namespace vm::scheduling
