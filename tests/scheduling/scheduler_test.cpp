// The scheduler over a real database file and the real active-plan service, with a recording
// engine in place of the automation service: trigger checks and their flows, window closing,
// skipped and ended windows with their fallbacks, the failures that stop the plan, the executing
// flag, and the pause and stop rules (a paused or stopped plan starts nothing). Ticks are handed
// to the scheduler directly, or driven through its loop on a stepped timer; nothing waits for a
// real schedule.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "automation/block.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "db/db_fixture.h"
#include "db/flow_context.h"
#include "db/flow_store.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/plan_state.h"
#include "scheduling/recorded_event.h"
#include "scheduling/scheduler.h"
#include "scheduling/scheduler_fakes.h"
#include "scheduling/template_service.h"
#include "scheduling/times.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;

// Waits for `done` with a generous safety net; the loop runs on its own task.
bool Eventually(const std::function<bool()>& done) {
  // With at least 5 ms between polls, 2000 rounds give up after roughly ten seconds. A condition
  // that is already true returns on the first poll without sleeping, so the long limit costs time
  // just in a failing test.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the last sleep, so a condition that came true during that sleep still
  // counts.
  return done();
}

// The engine as a log of what it was asked, in order: "start <flow>", "pause", "resume", "stop".
// A run ends at once unless the test gives a body for its flow; the body decides when the run is
// set up (onSetUp) and how it ends. Overlapping runs are counted.
class FakeEngine final : public SchedulerEngine {
 public:
  using Body = std::function<Status(std::stop_token, const std::function<void()>& onSetUp)>;

  // The database is held by reference, because StartContextSync reads back the context rows the
  // scheduler stored. It must stay open for as long as runs can be started on this engine.
  explicit FakeEngine(db::Database& db) : db_(db) {}

  // Plays one run from beginning to end on the caller's thread and returns its status. The test's
  // body, if there is one, runs with no lock held: bodies call back into the scheduler and read
  // Log(), both of which can need mu_ again, and std::mutex cannot be locked twice by the same
  // thread.
  Status StartContextSync(const automation::ScheduledRun& run, std::stop_token stop,
                          const std::function<void()>& onSetUp) override {
    const std::string& contextId = run.ContextID;
    const automation::ContextMeta& meta = run.Meta;
    // As the real starter: a stop before the set-up withdraws the run.
    if (stop.stop_requested()) return automation::CancelledError();
    // The flow is not taken from the run request but from the first stored row of its context, so
    // a start is logged under the flow that really reached the database. A failed read or an empty
    // context is logged as "start ?" instead of being dropped.
    auto rows = db::GetContext(db_, contextId);
    const std::string flowId = rows && !rows->empty() ? rows->front().FlowID : "?";
    Body body;
    {
      // The log line, the meta and the rows are added under a single lock. Entry i of Starts(),
      // Metas() and Contexts() therefore belongs to the same run, which the tests rely on when
      // they index them side by side.
      std::lock_guard lock(mu_);
      log_.push_back("start " + flowId);
      metas_.push_back(meta);
      contexts_.push_back(rows ? *rows : std::vector<db::ActiveFlowContext>{});
      // The count goes up before it is compared, so a lone run records 1 and two overlapping runs
      // record 2. The peak stays after the runs end, which lets a test check for overlap
      // afterwards.
      maxActive_ = std::max(maxActive_, ++active_);
      if (auto it = bodies_.find(flowId); it != bodies_.end()) body = it->second;
    }
    Status st;
    if (body) {
      // A body takes over the duty of calling onSetUp. That is how a test places a pause before or
      // after the moment the run counts as set up.
      st = body(stop, onSetUp);
    } else if (onSetUp) {
      onSetUp();
    }
    std::lock_guard lock(mu_);
    --active_;
    return st;
  }
  std::string LastStopReason() const override { return "STOP: test"; }
  // The request is logged before the check for a running flow, so a pause that finds nothing to
  // pause still shows up in Log() although it returns an error.
  Status Pause(const std::string&) override {
    std::lock_guard lock(mu_);
    log_.push_back("pause");
    if (active_ == 0) return Error("no active engine");
    return {};
  }
  Status ResumeEngine() override {
    std::lock_guard lock(mu_);
    log_.push_back("resume");
    return {};
  }
  void Stop(const std::string&) override {
    std::lock_guard lock(mu_);
    log_.push_back("stop");
  }

  void SetBody(const std::string& flowId, Body body) {
    std::lock_guard lock(mu_);
    bodies_[flowId] = std::move(body);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<std::string> Starts() {
    std::vector<std::string> out;
    // Log() hands back a copy made under the lock, so the loop needs no lock of its own. The
    // prefix "start " is six characters long, so "start f1" becomes "f1", while "pause", "resume"
    // and "stop" are left out.
    for (const auto& l : Log())
      if (l.starts_with("start ")) out.push_back(l.substr(6));
    return out;
  }
  std::vector<automation::ContextMeta> Metas() {
    std::lock_guard lock(mu_);
    return metas_;
  }
  std::vector<std::vector<db::ActiveFlowContext>> Contexts() {
    std::lock_guard lock(mu_);
    return contexts_;
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    return maxActive_;
  }

 private:
  db::Database& db_;
  std::mutex mu_;
  std::map<std::string, Body> bodies_;
  std::vector<std::string> log_;
  std::vector<automation::ContextMeta> metas_;
  std::vector<std::vector<db::ActiveFlowContext>> contexts_;
  int active_ = 0;
  int maxActive_ = 0;
};

// Keeps each call as one string, for example "w1 2026-12-16 COMPLETED", so a test can compare a
// whole history at once. The fourth argument is not recorded, so no test here can check it.
class RecordingJournal final : public WindowJournal {
 public:
  void OnWindowCompleted(const std::string& windowId, const std::string& date, const std::string& status,
                         const std::string&) override {
    std::lock_guard lock(mu_);
    calls.push_back(windowId + " " + date + " " + status);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls;
};

// SetUp subscribes to exactly these topics. Data() on a topic missing from this list gives an
// empty result whatever was published, so a test for a new event has to add its topic here first.
const std::vector<std::string> kTopics = {"SCHEDULER_TICK",         "DAY_RESET",       "SLOT_ENTERED",
                                          "SLOT_SKIPPED",           "SLOT_EXITED",     "TRIGGER_EVALUATED",
                                          "TRIGGER_SKIPPED",        "TRIGGER_STARTED", "TRIGGER_EXECUTED",
                                          "FLOW_SKIPPED_PREFLIGHT", "PROGRAM_STOP"};

// A trigger that matches at every check and runs `flows` in order.
std::string Trigger(const std::string& id, const std::vector<std::string>& flows, const std::string& behavior = "") {
  // Ids are pasted into the JSON unescaped, so they must not contain quotes or backslashes. With
  // flows f1 and f2 the list becomes {"flowId":"f1"},{"flowId":"f2"}; the comma goes in front of
  // an item once the list is no longer empty.
  std::string actions;
  for (const auto& f : flows) actions += std::string(actions.empty() ? "" : ",") + R"({"flowId":")" + f + R"("})";
  return R"({"id":")" + id + R"(","name":"Trigger )" + id + R"(","conditionEnabled":false,"repeatMode":"always",)" +
         R"("behavior":")" + behavior + R"(","actions":[)" + actions + "]}";
}

std::string Win(const std::string& id, const std::string& start, const std::string& end,
                const std::vector<std::string>& triggers, const std::string& extra = "") {
  // `extra` lands between the trigger array and the closing brace, so it has to bring its own
  // leading comma, as in ,"fallbackFlowIds":["fb"]. The triggers must already be JSON objects, as
  // Trigger() builds them.
  std::string list;
  for (const auto& t : triggers) list += std::string(list.empty() ? "" : ",") + t;
  return R"({"id":")" + id + R"(","name":"Window )" + id + R"(","startTime":")" + start + R"(","endTime":")" + end +
         R"(","checkInterval":5,"triggers":[)" + list + "]" + extra + "}";
}

class SchedulerTest : public db::MigratedDbTest {
 protected:
  // Table tests call TearDown and SetUp again for each case, so this has to restore whatever
  // outlives a round: the clock, the pre-flight hook and the event list are plain members and
  // would otherwise carry over from the case before. The engine, timer, journal and services are
  // built anew.
  void SetUp() override {
    MigratedDbTest::SetUp();
    clock_.Set(At("2026-12-16T06:30:00Z"));
    preflight_ = nullptr;
    events_.clear();
    bus_ = std::make_unique<bus::EventBus>();
    // One lane is shared by the subscriptions to the different topics, so their handlers run one
    // after another and events_ keeps a single order across topics.
    lane_ = bus_->NewSerialLane("events");
    for (const auto& t : kTopics)
      bus_->Subscribe(
          t,
          [this, t](const bus::EventPayload& e) {
            // The lane keeps handlers apart from each other but not from the test thread, which
            // reads events_ in Events(), so the list still needs its mutex.
            std::lock_guard lock(mu_);
            events_.push_back({t, e.DataOrNull()});
          },
          lane_);
    // The plan service gets its own IdleEngine and not the recording engine. What it asks of its
    // engine therefore stays out of FakeEngine's log, which is compared in full by some tests.
    plans_ = std::make_unique<ActivePlanService>(
        ActivePlanService::Options{.db = *db_, .bus = *bus_, .engine = &idle_, .calendar = &time_, .clock = clock_});
    engine_ = std::make_shared<FakeEngine>(*db_);
    timer_ = std::make_shared<ManualTickTimer>();
    journal_ = std::make_shared<RecordingJournal>();
    // The hook is looked up at the moment of the check, not when the scheduler is built, so a test
    // may set preflight_ after SetUp. While it is empty every pre-flight passes; the device list
    // is ignored either way.
    auto preflight = [this](const std::vector<hardware::DeviceEntry>&) {
      if (preflight_) return preflight_();
      hardware::PreFlightResult ok;
      ok.CanExecute = true;
      return ok;
    };
    scheduler_ =
        NewScheduler({.db = *db_,
                      .bus = *bus_,
                      .plans = *plans_,
                      .time = time_,
                      .engine = engine_,
                      .sensors = std::make_shared<NoSensors>(),
                      .guard = std::make_shared<FlowGuard>(*db_, preflight),
                      .timer = timer_,
                      .journal = journal_,
                      .startThread = [this](std::function<void()> body) {
                        // Throws the same kind of error the std::jthread constructor gives when
                        // the system has no thread to spare, so the scheduler meets the failure
                        // just as it would in production.
                        if (refuseThreads_)
                          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                        return std::jthread(std::move(body));
                      }});
  }
  // Takes things down from the user to the used. The scheduler stops first, while the plan
  // service, bus and database it refers to still exist; clearing the service's link then lets go
  // of the scheduler. The bus is shut down before its lane is released, and the database goes last
  // because the services hold references to it.
  void TearDown() override {
    scheduler_->Shutdown();
    plans_->SetScheduler(nullptr);
    scheduler_.reset();
    plans_.reset();
    bus_->Shutdown();
    lane_.reset();
    bus_.reset();
    MigratedDbTest::TearDown();
  }

  std::atomic<bool> refuseThreads_{false};  // every run task's start fails

  // The node and edge lists stay empty because the recording engine never runs a graph. An ASSERT
  // here leaves just this helper: the test is marked as failed but goes on with its next line.
  void AddFlow(const std::string& id, const std::string& variables = "[]") {
    db::Flow f;
    f.ID = id;
    f.Name = "Flow " + id;
    f.NodesJSON = "[]";
    f.EdgesJSON = "[]";
    f.VariablesJSON = variables;
    ASSERT_TRUE(db::InsertFlow(*db_, f).ok());
  }

  // Loads a template of `windows` (JSON objects) and starts it. With `loop` the scheduler runs
  // its loop on the stepped timer; without, the test hands it the ticks.
  void LoadPlan(const std::vector<std::string>& windows, const std::string& variables = "{}") {
    // Stops at a loaded plan; starting it is left to the caller. That gap is needed by tests that
    // attach the scheduler first or that check what is refused before a start. `variables` are the
    // plan's values, keyed either by a plain name such as "dose" or by window, trigger and flow as
    // in "t_w1_t1_f1".
    std::string list;
    for (const auto& w : windows) list += std::string(list.empty() ? "" : ",") + w;
    auto t = db::DecodeTemplate(json::Parse(R"({"name":"Tomatoes","timeSlots":[)" + list + "]}"));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ASSERT_TRUE(TemplateService(*db_).CreateTemplate(*t).ok());
    auto loaded = plans_->LoadTemplate(t->ID, json::Parse(variables));
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  }
  // Whether the loop runs depends on when the scheduler is attached. Attached before Start(), it
  // is started along with the plan; attached afterwards, the plan is running but no loop ticks,
  // and the test decides when a check happens through Tick().
  void StartPlan(const std::vector<std::string>& windows, bool loop = false, const std::string& variables = "{}") {
    LoadPlan(windows, variables);
    if (loop) plans_->SetScheduler(scheduler_);
    auto started = plans_->Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    if (!loop) plans_->SetScheduler(scheduler_);
  }

  // One evaluation at the clock's now, handed over as the loop would.
  void Tick(bool force = false) {
    // The plan is read again for each tick, so a second tick sees what the first one wrote.
    // HandleTick runs the due flows on the calling thread, which is why tests can look at the
    // engine right after Tick() without waiting.
    auto plan = plans_->GetActivePlan();
    ASSERT_TRUE(plan.ok());
    SlotEvaluator evaluator(scheduler_->GetTimeService());
    auto r = evaluator.Evaluate(*plan, force);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    scheduler_->HandleTick(*r);
  }

  TimeSlotState State(const std::string& id) {
    // Reads the stored row and not the plan service, so an expectation on the result proves that
    // the scheduler saved its state.
    auto plan = db::FirstActivePlan(*db_);
    EXPECT_TRUE(plan.ok());
    auto doc = DecodeRuntimeState(plan->RuntimeState);
    EXPECT_TRUE(doc.ok());
    // A window without an entry comes back as a default state, the same as one with nothing
    // recorded. Tests that expect empty fields should therefore also check something positive,
    // such as the status.
    if (!doc->WindowStates || !doc->WindowStates->contains(id)) return {};
    return doc->WindowStates->at(id);
  }
  db::ActivePlan Plan() { return *db::FirstActivePlan(*db_); }

  std::vector<Event> Events() {
    // Events are delivered on the bus's executor, so a count taken at once could miss some still
    // on their way. The wait must come before the lock: handlers need mu_ to finish, and waiting
    // for them while holding it would hang.
    bus_->Executor().WaitIdle();
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<json::Value> Data(const std::string& topic) {
    std::vector<json::Value> out;
    for (const auto& e : Events())
      if (e.topic == topic) out.push_back(e.data);
    return out;
  }

  std::vector<std::string> TraceTypes() {
    // Opens a second, read-only connection to the database file, so it sees what has been
    // committed and cannot disturb the services. Ordering by id gives the rows in the order they
    // were written.
    SQLite::Database raw((dir_ / "vm.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(raw, "SELECT event_type FROM execution_traces ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }

  // Open to the case tables' set-up steps.
 public:
  std::unique_ptr<bus::EventBus> bus_;
  std::shared_ptr<bus::Lane> lane_;
  std::mutex mu_;
  std::vector<Event> events_;
  // clock_ has to be declared before time_, which is built from it, since members are initialised
  // in the order of declaration. The services created in SetUp also refer to clock_, time_ and
  // idle_, and TearDown releases them while these still exist.
  ManualClock clock_{At("2026-12-16T06:30:00Z")};
  TimeService time_{nullptr, clock_};
  IdleEngine idle_;
  std::function<hardware::PreFlightResult()> preflight_;
  std::unique_ptr<ActivePlanService> plans_;
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<ManualTickTimer> timer_;
  std::shared_ptr<RecordingJournal> journal_;
  std::shared_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, ADueCheckRunsEachMatchedTriggersFlowsInOrderAndRecordsTheRuns) {
  for (const char* f : {"f1", "f2", "f3"}) AddFlow(f);
  // The plan variables are keyed t_<window>_<trigger>_<flow>. The entry for f1 is an object and
  // becomes its variable dose; the one for f3 is the bare number 7 and must be passed over without
  // failing the run.
  StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1", "f2"}), Trigger("t2", {"f3"})})}, false,
            R"({"t_w1_t1_f1":{"dose":5},"t_w1_t2_f3":7})");
  Tick();

  EXPECT_EQ(engine_->Starts(), (std::vector<std::string>{"f1", "f2", "f3"}));
  const auto metas = engine_->Metas();
  ASSERT_EQ(metas.size(), 3u);
  EXPECT_EQ(metas[0].at("type"), "trigger");
  EXPECT_EQ(metas[0].at("windowId"), "w1");
  EXPECT_EQ(metas[0].at("triggerId"), "t1");
  EXPECT_EQ(metas[2].at("triggerName"), "Trigger t2");
  EXPECT_EQ(metas[0].at("programId"), Plan().ID);
  // f1 gets its variables; t2's entry is not an object and gives none.
  const auto contexts = engine_->Contexts();
  ASSERT_FALSE(contexts[0].empty());
  EXPECT_TRUE(std::any_of(contexts[0].begin(), contexts[0].end(),
                          [](const db::ActiveFlowContext& c) { return c.VarID == "dose" && c.Value == "5"; }));
  EXPECT_TRUE(std::all_of(contexts[2].begin(), contexts[2].end(),
                          [](const db::ActiveFlowContext& c) { return c.VarID.empty(); }));

  const TimeSlotState w = State("w1");
  EXPECT_EQ(w.Status, "active");
  // Counts go by trigger and not by flow: t1 ran f1 and f2 but counts once. The same holds for the
  // two TRIGGER_FIRE rows and the two TRIGGER_EXECUTED events below, against three starts.
  EXPECT_EQ(w.TriggerCounts, (std::map<std::string, int64_t>{{"t1", 1}, {"t2", 1}}));
  EXPECT_TRUE(w.ActiveTriggerID.empty());
  EXPECT_TRUE(w.CurrentFlowID.empty());
  EXPECT_TRUE(w.StartEmitted);
  EXPECT_EQ(w.LastCheck, clock_.Now());
  EXPECT_EQ(TraceTypes(), (std::vector<std::string>{"WINDOW_START", "TRIGGER_FIRE", "TRIGGER_FIRE"}));
  ASSERT_EQ(Data("TRIGGER_EVALUATED").size(), 1u);
  EXPECT_EQ(Data("TRIGGER_EVALUATED")[0]["continueMatches"], 2);
  EXPECT_EQ(Data("TRIGGER_EXECUTED").size(), 2u);
  EXPECT_TRUE(journal_->Calls().empty());

  // Five minutes later the next check runs them again; one minute later nothing is due.
  clock_.Advance(1min);
  Tick();
  EXPECT_EQ(engine_->Starts().size(), 3u);
  clock_.Advance(4min);
  Tick();
  EXPECT_EQ(engine_->Starts().size(), 6u);
  EXPECT_EQ(State("w1").TriggerCounts.at("t1"), 2);
  EXPECT_EQ(engine_->MaxActive(), 1);
}

TEST_F(SchedulerTest, ABreakTriggerClosesTheWindowForTheDay) {
  AddFlow("f1");
  AddFlow("f2");
  // t1 comes first and has the default behavior, so its flow runs and the check goes on to tb. The
  // window closes after the break trigger's flow, not in place of it.
  StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1"}), Trigger("tb", {"f2"}, "break")})});
  Tick();
  EXPECT_EQ(engine_->Starts(), (std::vector<std::string>{"f1", "f2"}));
  const TimeSlotState w = State("w1");
  EXPECT_EQ(w.Status, "completed");
  EXPECT_TRUE(w.BreakExecuted);
  ASSERT_EQ(Data("SLOT_EXITED").size(), 1u);
  EXPECT_EQ(Data("SLOT_EXITED")[0]["result"], "break_executed");
  EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"w1 2026-12-16 COMPLETED"}));

  // 06:40 is past the next due check and still inside 06:00 to 08:00, so the closed state alone
  // keeps the flows from running again.
  clock_.Advance(10min);
  Tick();
  EXPECT_EQ(engine_->Starts().size(), 2u);
}

TEST_F(SchedulerTest, FailuresFailTheWindowAndStopThePlanWhereTheyMust) {
  // Both cases share the plan and most expectations. They differ in whether f1 reached the engine
  // at all: a pre-flight refusal leaves no start, a failing run leaves one.
  struct Case {
    const char* name;
    std::function<void(SchedulerTest&)> arrange;
    std::vector<std::string> starts;
    std::string planStatus;
    std::string stopReason;  // the "reason" of the stop event; empty: not stopped
  };
  const std::vector<Case> cases = {
      {"pre-flight blocks",
       [](SchedulerTest& t) {
         t.preflight_ = [] {
           hardware::PreFlightResult r;
           r.CanExecute = false;
           hardware::PreFlightIssue i;
           i.DeviceID = "pump-1";
           i.DeviceName = "Pump";
           i.Reason = "CONTROLLER_OFFLINE";
           r.Issues.push_back(i);
           return r;
         };
       },
       {},
       "stopped",
       "HARDWARE_PREFLIGHT_FAILURE"},
      {"the run fails",
       [](SchedulerTest& t) {
         // The body reports the run as set up before it fails, so this is a failure of a running
         // flow and not of its set-up.
         t.engine_->SetBody("f1", [](std::stop_token, const std::function<void()>& up) {
           up();
           return Status(Error("block failed"));
         });
       },
       {"f1"},
       "stopped",
       "FLOW_RUNTIME_FAILURE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once and will run TearDown once at the end, so this pair
    // keeps the two balanced. Each case gets a fresh database, engine and event list, without
    // which the exact counts below would add up over the cases.
    TearDown();
    SetUp();
    AddFlow("f1");
    AddFlow("f2");
    // Has to come after SetUp, which clears the pre-flight hook and replaces the engine, and
    // before the tick that uses them.
    c.arrange(*this);
    StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1", "f2"}), Trigger("t2", {"f2"})})});
    Tick();

    EXPECT_EQ(engine_->Starts(), c.starts);
    const TimeSlotState w = State("w1");
    EXPECT_EQ(w.Status, "failed");
    EXPECT_TRUE(w.BreakExecuted);
    EXPECT_TRUE(w.CurrentFlowID.empty());
    EXPECT_TRUE(w.ActiveTriggerID.empty());
    // t1 failed in its first flow and is not counted. t2 matched in the same check but is missing
    // too, since the failure ends the check; neither f2 of t1 nor f2 of t2 was started.
    EXPECT_TRUE(w.TriggerCounts.empty());
    ASSERT_EQ(Data("SLOT_EXITED").size(), 1u);
    EXPECT_EQ(Data("SLOT_EXITED")[0]["result"], "flow_failed");
    EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"w1 2026-12-16 FAILED"}));

    const db::ActivePlan plan = Plan();
    EXPECT_EQ(plan.Status, c.planStatus);
    ASSERT_TRUE(plan.LastError.has_value());
    const json::Value error = json::Parse(*plan.LastError);
    EXPECT_EQ(error["flowId"], "f1") << *plan.LastError;
    EXPECT_EQ(error["slotId"], "w1");
    if (c.stopReason == "HARDWARE_PREFLIGHT_FAILURE") {
      EXPECT_EQ(error["issues"][0]["deviceId"], "pump-1");
      ASSERT_EQ(Data("FLOW_SKIPPED_PREFLIGHT").size(), 1u);
      EXPECT_EQ(Data("FLOW_SKIPPED_PREFLIGHT")[0]["issues"][0]["flowId"], "f1");
    } else {
      EXPECT_EQ(error["type"], "RUNTIME_FAILURE");
      EXPECT_EQ(error["error"], "block failed");
    }
    // Fails the test here if no stop was published, because the next line calls back() on a fresh
    // copy of the list, which must not be empty.
    ASSERT_FALSE(Data("PROGRAM_STOP").empty());
    EXPECT_EQ(Data("PROGRAM_STOP").back()["reason"], c.stopReason);
  }
}

// A pause or a stop at each moment of a check: nothing starts after it. A trigger that ran a flow
// before the cut counts once; one cut before its first flow does not count and leaves the window
// open.
TEST_F(SchedulerTest, APausedOrStoppedPlanStartsNothingAfterThePauseOrStop) {
  enum class Moment { BeforeTheCheck, DuringThePreflight, DuringTheSetUp, BetweenFlows, InsideAFlow };
  struct Case {
    const char* name;
    Moment moment;
    bool stop;
    std::vector<std::string> starts;
    // How often t1 must be counted: 1 as soon as one of its flows has started, even if f2 never
    // follows, and 0 when the halt came before f1.
    int64_t countT1;
  };
  const std::vector<Case> cases = {
      {"pause before the check", Moment::BeforeTheCheck, false, {}, 0},
      {"stop before the check", Moment::BeforeTheCheck, true, {}, 0},
      {"pause during the pre-flight", Moment::DuringThePreflight, false, {}, 0},
      {"stop during the pre-flight", Moment::DuringThePreflight, true, {}, 0},
      {"pause while the run is set up", Moment::DuringTheSetUp, false, {"f1"}, 1},
      {"pause between flows", Moment::BetweenFlows, false, {"f1"}, 1},
      {"stop between flows", Moment::BetweenFlows, true, {"f1"}, 1},
      {"pause inside a flow", Moment::InsideAFlow, false, {"f1"}, 1},
      {"stop inside a flow", Moment::InsideAFlow, true, {"f1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const char* f : {"f1", "f2", "f3"}) AddFlow(f);
    StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1", "f2"}), Trigger("t2", {"f3"})})});
    // Goes to the scheduler and not to the plan service, so this tests the scheduler's own halt. A
    // rule that relied on the stored plan status would fail here, since the row goes on saying
    // "running".
    auto halt = [this, &c] {
      if (c.stop) {
        scheduler_->Stop("USER");
      } else {
        scheduler_->Pause("USER");
      }
    };
    // Both flags are captured by reference and used during Tick(), after the switch has ended, so
    // they must live outside its case blocks.
    bool setUpPaused = false;
    bool preflightHalted = false;
    switch (c.moment) {
      case Moment::BeforeTheCheck:
        halt();
        break;
      case Moment::DuringThePreflight: {
        preflight_ = [&] {
          // Halts at the first pre-flight and not again if the check asks a second time. The
          // result still says the devices are fine, so a missing start can be put down to the halt
          // and not to a refusal.
          if (!preflightHalted) halt();
          preflightHalted = true;
          hardware::PreFlightResult ok;
          ok.CanExecute = true;
          return ok;
        };
        break;
      }
      case Moment::DuringTheSetUp:
        // The pause lands while the engine sets the run up, and finds nothing to pause yet.
        engine_->SetBody("f1", [&](std::stop_token, const std::function<void()>& up) {
          // This moment has a single case, a pause, so c.stop is not consulted. The log length is
          // taken after the pause request, which leaves out anything that request itself logged.
          // The call to up() must then add exactly one entry, "pause": the scheduler makes up for
          // the early pause once the run can take it.
          scheduler_->Pause("USER");
          const auto before = engine_->Log().size();
          up();
          setUpPaused = engine_->Log().size() == before + 1 && engine_->Log().back() == "pause";
          return Status();
        });
        break;
      case Moment::BetweenFlows:
        engine_->SetBody("f1", [&](std::stop_token, const std::function<void()>& up) {
          up();
          halt();
          return Status();  // the flow had ended when the halt came
        });
        break;
      case Moment::InsideAFlow:
        engine_->SetBody("f1", [&](std::stop_token stop, const std::function<void()>& up) {
          up();
          halt();
          // A stop cancels the run; a paused run ends once the engine is resumed by hand.
          return stop.stop_requested() ? Status(automation::CancelledError()) : Status();
        });
        break;
    }
    Tick();

    EXPECT_EQ(engine_->Starts(), c.starts);
    const TimeSlotState w = State("w1");
    EXPECT_NE(w.Status, "failed");
    EXPECT_FALSE(w.BreakExecuted);
    EXPECT_TRUE(w.ActiveTriggerID.empty());
    EXPECT_TRUE(w.CurrentFlowID.empty());
    // A trigger that was never counted has no entry in the map, so an absent key is read as 0.
    // at() would throw on it.
    EXPECT_EQ(w.TriggerCounts.contains("t1") ? w.TriggerCounts.at("t1") : 0, c.countT1);
    EXPECT_FALSE(w.TriggerCounts.contains("t2"));
    EXPECT_EQ(Data("TRIGGER_EXECUTED").size(), static_cast<std::size_t>(c.countT1));
    EXPECT_TRUE(journal_->Calls().empty());
    if (c.moment == Moment::DuringTheSetUp) {
      EXPECT_TRUE(setUpPaused) << "the run was not paused once set up";
    }
    EXPECT_EQ(Plan().Status, "running");  // the scheduler's halt alone; the plan row is the service's
  }
}

TEST_F(SchedulerTest, TheExecutingFlagKeepsChecksAndFallbacksFromRunningTwoFlowsAtOnce) {
  AddFlow("f1");
  AddFlow("fb");
  // The plan has to start while w0 is open. A plan first started at 06:30 would find w0 stale and
  // skip it, and there would be no fallback for the flag to hold back. At 06:30 w0 has ended and
  // w1 is due, so one tick has both kinds of work.
  clock_.Set(At("2026-12-16T05:30:00Z"));
  StartPlan({Win("w0", "05:00", "06:00", {}, R"(,"fallbackFlowIds":["fb"])"),
             Win("w1", "06:00", "08:00", {Trigger("t1", {"f1"})})});
  clock_.Set(At("2026-12-16T06:30:00Z"));

  // Taken by a forced run: the tick runs nothing, neither w0's fallback nor w1's check.
  ASSERT_TRUE(scheduler_->TryTakeExecuting());
  Tick();
  EXPECT_TRUE(engine_->Starts().empty());
  // Being refused here shows that the tick left the flag with its holder: a tick that could not
  // take it must not release it either.
  EXPECT_FALSE(scheduler_->TryTakeExecuting());
  scheduler_->ReleaseExecuting();

  // The fallback's flow holds the flag while it runs, and gives it back on success, failure and
  // cancellation alike.
  std::vector<bool> heldDuringRun;
  // The failure last: it stops the plan and the scheduler.
  for (int outcome : {0, 2, 1}) {
    // Installed anew for each round with that round's outcome: 0 succeeds, 2 is cancelled, 1
    // fails. The flag is sampled inside the run, and the check after the tick shows that it was
    // given back.
    engine_->SetBody("fb", [&, outcome](std::stop_token, const std::function<void()>& up) {
      up();
      heldDuringRun.push_back(scheduler_->IsExecuting());
      if (outcome == 1) return Status(Error("block failed"));
      if (outcome == 2) return Status(automation::CancelledError());
      return Status();
    });
    ASSERT_TRUE(plans_
                    ->MutatePlan([](db::ActivePlan& p) -> Status {
                      // Clearing the state makes w0's fallback owed again. Without it the first
                      // round would have closed the window, and the later rounds would run no
                      // fallback and record nothing.
                      p.RuntimeState = "{}";
                      p.Status = db::plan_status::kRunning;
                      return {};
                    })
                    .ok());
    Tick();
    EXPECT_FALSE(scheduler_->IsExecuting()) << "outcome " << outcome;
  }
  EXPECT_EQ(heldDuringRun, (std::vector<bool>{true, true, true}));

  // Ticks from several tasks at once still run one flow at a time.
  engine_->SetBody("f1", [](std::stop_token, const std::function<void()>& up) {
    up();
    // Keeps f1 active for a moment. A run that ended at once would hardly leave a gap in which a
    // second one could overlap, and the check on MaxActive() would prove little.
    std::this_thread::sleep_for(2ms);
    return Status();
  });
  ASSERT_TRUE(plans_
                  ->MutatePlan([](db::ActivePlan& p) -> Status {
                    p.Status = db::plan_status::kRunning;
                    return {};
                  })
                  .ok());
  // With the loop ticking as well.
  ASSERT_TRUE(scheduler_->Start({}).ok());
  std::vector<std::jthread> tickers;
  // Four threads with five ticks each give twenty evaluations besides the loop's own. They are
  // forced because the clock stands still, so after the first check w1 would not be due again.
  for (int i = 0; i < 4; ++i)
    tickers.emplace_back([this] {
      for (int k = 0; k < 5; ++k) Tick(true);
    });
  // Destroying a std::jthread joins it, so the tickers have finished before the peak is read.
  tickers.clear();
  EXPECT_EQ(engine_->MaxActive(), 1);
}

TEST_F(SchedulerTest, AnEndedWindowRunsItsFallbackOnceOrClosesWithoutIt) {
  // `exit` and `starts` are separate on purpose: a window with no fallback flows still announces
  // "fallback_executed" when it closes, while one whose conditions are not met closes without an
  // event.
  struct Case {
    const char* name;
    std::string extra;  // the window's fallback fields
    bool stale;
    std::vector<std::string> starts;
    std::string status;
    std::string exit;  // SLOT_EXITED result; empty: none
    std::string journal;
  };
  const std::vector<Case> cases = {
      {"fallback flows, then the pointed trigger's",
       R"(,"fallbackFlowIds":["fb"],"fallbackTriggerId":"t1")",
       false,
       {"fb", "f1"},
       "completed",
       "fallback_executed",
       "COMPLETED"},
      {"no fallback flows", "", false, {}, "completed", "fallback_executed", "COMPLETED"},
      {"conditions not met",
       R"(,"fallbackFlowIds":["fb"],"fallbackMode":"conditions",)"
       R"("fallbackConditions":[{"triggerId":"t1","operator":"<","targetCount":0}])",
       false,
       {},
       "completed",
       "",
       "COMPLETED"},
      {"stale window", R"(,"fallbackFlowIds":["fb"])", true, {}, "skipped", "", "SKIPPED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    AddFlow("f1");
    AddFlow("fb");
    // Started after the window's end when stale, during it otherwise; evaluated after its end.
    clock_.Set(At(c.stale ? "2026-12-16T07:00:00Z" : "2026-12-16T05:30:00Z"));
    // No tick falls between 05:00 and 06:00, so t1 never runs by its own check. In the first case
    // f1 can therefore come just from fallbackTriggerId, after the listed fb. In the third the
    // condition asks for a t1 count below 0, which a count of 0 does not meet.
    StartPlan({Win("w0", "05:00", "06:00", {Trigger("t1", {"f1"})}, c.extra)});
    clock_.Set(At("2026-12-16T07:00:00Z"));
    Tick();

    EXPECT_EQ(engine_->Starts(), c.starts);
    if (!c.starts.empty()) {
      EXPECT_EQ(engine_->Metas()[0].at("type"), "fallback");
    }
    const TimeSlotState w = State("w0");
    EXPECT_EQ(w.Status, c.status);
    EXPECT_TRUE(w.BreakExecuted);
    // The flag tells whether fallback flows really ran, not which event was sent: it stays false
    // for the window that had none, although its exit event says "fallback_executed".
    EXPECT_EQ(w.FallbackExecuted, !c.starts.empty());
    const auto exits = Data("SLOT_EXITED");
    EXPECT_EQ(exits.size(), c.exit.empty() ? 0u : 1u);
    if (!c.exit.empty() && !exits.empty()) {
      EXPECT_EQ(exits[0]["result"], c.exit);
    }
    EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"w0 2026-12-16 " + c.journal}));

    // Closed: a later tick leaves it alone.
    Tick();
    EXPECT_EQ(engine_->Starts(), c.starts);
  }
}

TEST_F(SchedulerTest, AFallbackCutBeforeItsFirstFlowRunsAfterTheResume) {
  AddFlow("fb");
  AddFlow("fc");
  clock_.Set(At("2026-12-16T05:30:00Z"));
  StartPlan({Win("w0", "05:00", "06:00", {}, R"(,"fallbackFlowIds":["fb","fc"])")});
  clock_.Set(At("2026-12-16T07:00:00Z"));
  scheduler_->Pause("USER");
  // The pause keeps fb from starting, and the window must not be closed for it. Marking it as done
  // here would lose the fallback for the day.
  Tick();
  EXPECT_TRUE(engine_->Starts().empty());
  EXPECT_FALSE(State("w0").BreakExecuted);
  EXPECT_TRUE(journal_->Calls().empty());

  // The resume starts the loop, whose first tick finds the window ended and its fallback owed.
  ASSERT_TRUE(scheduler_->Resume().ok());
  ASSERT_TRUE(Eventually([&] { return engine_->Starts().size() == 2; }));
  // The journal hears of the window's end last.
  ASSERT_TRUE(Eventually([&] { return !journal_->Calls().empty(); }));
  EXPECT_TRUE(State("w0").BreakExecuted);
  EXPECT_TRUE(State("w0").FallbackExecuted);
  EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"w0 2026-12-16 COMPLETED"}));

  // One cut after its first flow closes it as run.
  TearDown();
  SetUp();
  AddFlow("fb");
  AddFlow("fc");
  clock_.Set(At("2026-12-16T05:30:00Z"));
  StartPlan({Win("w0", "05:00", "06:00", {}, R"(,"fallbackFlowIds":["fb","fc"])")});
  clock_.Set(At("2026-12-16T07:00:00Z"));
  // Here fb has run before the pause arrives, so fc is dropped and the window counts as served.
  // Leaving it open would run fb a second time after a resume.
  engine_->SetBody("fb", [this](std::stop_token, const std::function<void()>& up) {
    up();
    scheduler_->Pause("USER");
    return Status();
  });
  Tick();
  EXPECT_EQ(engine_->Starts(), (std::vector<std::string>{"fb"}));
  EXPECT_TRUE(State("w0").FallbackExecuted);
  EXPECT_EQ(State("w0").Status, "completed");
}

TEST_F(SchedulerTest, SkippedOccurrencesAndSkippedTriggers) {
  AddFlow("f1");
  StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1"})})});
  // Asks for two skips. The tick on the 16th uses one and leaves 1, the tick on the 17th uses the
  // other and leaves 0, and on the 18th the window is open again.
  ASSERT_TRUE(plans_->UpdateSlotSkip("w1", 2).ok());
  Tick();
  EXPECT_TRUE(engine_->Starts().empty());
  EXPECT_EQ(State("w1").Status, "skipped");
  EXPECT_EQ(State("w1").SkipCount, 1);
  ASSERT_EQ(Data("SLOT_SKIPPED").size(), 1u);
  EXPECT_EQ(Data("SLOT_SKIPPED")[0]["remaning"], 1);
  EXPECT_EQ(journal_->Calls(), (std::vector<std::string>{"w1 2026-12-16 SKIPPED"}));

  // The next day: the reset reopens it with its count kept, and the second skip follows.
  clock_.Set(At("2026-12-17T06:30:00Z"));
  // No loop is running in this test, so the change of day is handed over by hand, just as the
  // ticks are. It must come before the tick, because the skipped window is closed until the reset.
  scheduler_->HandleDayReset();
  EXPECT_EQ(State("w1").Status, "pending");
  EXPECT_EQ(State("w1").SkipCount, 1);
  Tick();
  EXPECT_EQ(State("w1").SkipCount, 0);
  EXPECT_EQ(Data("SLOT_SKIPPED").back()["remaning"], 0);

  // A trigger skipped until a later day passes over without running; once the date is past, the
  // entry goes and the trigger runs.
  clock_.Set(At("2026-12-18T06:30:00Z"));
  scheduler_->HandleDayReset();
  // A skip of one on the 18th covers that day's checks. The window itself is entered as usual and
  // its only trigger is passed over, hence no start but one TRIGGER_SKIPPED event.
  ASSERT_TRUE(plans_->UpdateTriggerSkip("w1", "t1", 1).ok());
  Tick();
  EXPECT_TRUE(engine_->Starts().empty());
  ASSERT_EQ(Data("TRIGGER_SKIPPED").size(), 1u);
  EXPECT_EQ(Data("TRIGGER_SKIPPED")[0]["triggerId"], "t1");
  clock_.Set(At("2026-12-19T06:30:00Z"));
  scheduler_->HandleDayReset();
  Tick();
  EXPECT_EQ(engine_->Starts(), (std::vector<std::string>{"f1"}));
  EXPECT_TRUE(State("w1").TriggerSkips.empty());
}

TEST_F(SchedulerTest, AWindowWriteKeepsWhatOthersWroteMeanwhile) {
  AddFlow("f1");
  StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1"})}), Win("w2", "09:00", "10:00", {})});
  // The skip of w2 is stored after the tick has read the plan and before it writes w1's result.
  // Were that write to put back the whole state as first read, w2's SkipCount would fall back to
  // 0. It has to change w1 in the current state instead.
  engine_->SetBody("f1", [this](std::stop_token, const std::function<void()>& up) {
    up();
    // The grower skips tomorrow's w2 while the flow runs.
    EXPECT_TRUE(plans_->UpdateSlotSkip("w2", 1).ok());
    return Status();
  });
  Tick();
  EXPECT_EQ(State("w1").TriggerCounts.at("t1"), 1);
  EXPECT_EQ(State("w2").SkipCount, 1);
}

TEST_F(SchedulerTest, StartResetsTheDayOnlyWhenTheStoredDateIsAnEarlierOne) {
  struct Case {
    const char* name;
    std::string lastResetDate;  // empty: absent
    bool reset;
  };
  const std::vector<Case> cases = {
      {"same day", "2026-12-16", false}, {"no date yet", "", false}, {"an earlier day", "2026-12-15", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    clock_.Set(At("2026-12-16T05:00:00Z"));  // the loop's first tick finds w1 ahead
    AddFlow("f1");
    StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1"})})});
    // The date member brings its own trailing comma, so leaving it out still gives valid JSON. The
    // crash report sits in the same document to show that starting the scheduler, with or without
    // a reset, keeps members that are not its concern.
    const std::string stored =
        R"({"windowStates":{"w1":{"status":"completed","breakExecuted":true,"skipCount":2,)"
        R"("triggerCounts":{"t1":3},"triggerSkips":{"t1":"2026-12-20T00:00:00Z"}}},)" +
        (c.lastResetDate.empty() ? std::string() : R"("lastResetDate":")" + c.lastResetDate + R"(",)") +
        R"("crashInfo":{"slotId":"w1","resolved":false}})";
    ASSERT_TRUE(plans_
                    ->MutatePlan([&](db::ActivePlan& p) -> Status {
                      p.RuntimeState = stored;
                      return {};
                    })
                    .ok());
    ASSERT_TRUE(scheduler_->Start({}).ok());
    // Once the loop waits on the timer, its first tick is over and the state below is settled. At
    // 05:00 that tick has no window to open, so what is read is the work of the start alone.
    ASSERT_GT(timer_->NextWait(1).count(), 0);

    const json::Value doc = json::Parse(Plan().RuntimeState);
    // Today's date is stored in all three cases. With no earlier date it is filled in without a
    // reset, so a completed window is not reopened merely because the field was absent.
    EXPECT_EQ(doc["lastResetDate"], "2026-12-16");
    EXPECT_EQ(doc["crashInfo"]["slotId"], "w1");
    const TimeSlotState w = State("w1");
    EXPECT_EQ(w.Status, c.reset ? "pending" : "completed");
    EXPECT_EQ(w.TriggerCounts.empty(), c.reset);
    // Skips are the grower's wishes for days to come, so they survive the reset that clears the
    // status and the counts.
    EXPECT_EQ(w.SkipCount, 2);
    EXPECT_EQ(w.TriggerSkips.size(), 1u);
    EXPECT_EQ(Data("DAY_RESET").size(), c.reset ? 1u : 0u);
    scheduler_->Stop("test");
  }
}

TEST_F(SchedulerTest, ResumeAfterStopRunsTheLoopAgain) {
  AddFlow("f1");
  clock_.Set(At("2026-12-16T05:00:00Z"));
  StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1"})})}, true);
  ASSERT_GT(timer_->NextWait(1).count(), 0);  // the first tick: w1 pending
  scheduler_->Stop("PROGRAM_STOPPED");
  // The loop ends on its own task. Without this wait, the check after Resume() could be looking at
  // the old loop still on its way out.
  ASSERT_TRUE(Eventually([&] { return !scheduler_->GetTicker().IsRunning(); }));

  ASSERT_TRUE(scheduler_->Resume().ok());
  ASSERT_TRUE(scheduler_->GetTicker().IsRunning());
  // A second wait on the timer proves that the new loop got through a tick. A loop resumed with
  // the old, already cancelled token would leave without reaching it.
  ASSERT_GT(timer_->NextWait(2).count(), 0);  // a tick under the fresh token
  clock_.Set(At("2026-12-16T06:30:00Z"));
  // Lets the loop's current wait run out. The clock was moved to 06:30 first, so the tick that
  // follows finds w1 open and t1 due.
  timer_->Elapse();
  ASSERT_TRUE(Eventually([&] { return engine_->Starts().size() == 1; }));
  EXPECT_GE(Data("SCHEDULER_TICK").size(), 2u);
}

TEST_F(SchedulerTest, StartAndResumeAreRefusedWhileAFlowIsExecuting) {
  // The test holds the flag itself, with no plan loaded. The expected messages show that the flag
  // is looked at before anything about the plan.
  ASSERT_TRUE(scheduler_->TryTakeExecuting());
  EXPECT_EQ(scheduler_->Start({}).error().Message(), "cannot start program while a flow or manual action is executing");
  EXPECT_EQ(scheduler_->Resume().error().Message(), "cannot resume program while a flow or manual action is executing");
  EXPECT_FALSE(scheduler_->GetTicker().IsRunning());
  scheduler_->ReleaseExecuting();
}

TEST_F(SchedulerTest, ForcedRunRefusalsLeaveTheFlagAsItWas) {
  AddFlow("f1");
  // t0 has one action with an empty flow id. That must be refused as having no flows, not started
  // with a blank one.
  LoadPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1"}), Trigger("t0", {""})})});
  plans_->SetScheduler(scheduler_);
  EXPECT_EQ(scheduler_->ForceRunTrigger("w1", "t1").error().Message(),
            "active plan must be running or paused to execute trigger");
  ASSERT_TRUE(plans_->Start().ok());
  scheduler_->Stop("test");  // the loop would tick on its own; the forced run does not need it
  struct Case {
    std::string slot, trigger, error;
  };
  for (const auto& c : std::vector<Case>{{"w9", "t1", "slot or trigger not found in active plan"},
                                         {"w1", "t9", "slot or trigger not found in active plan"},
                                         {"w1", "t0", "trigger has no assigned flows"}}) {
    SCOPED_TRACE(c.slot + "/" + c.trigger);
    EXPECT_EQ(scheduler_->ForceRunTrigger(c.slot, c.trigger).error().Message(), c.error);
    // Checked after each refusal, because a refusal that kept the flag would block every later
    // check and manual run.
    EXPECT_FALSE(scheduler_->IsExecuting());
  }
  ASSERT_TRUE(scheduler_->TryTakeExecuting());
  EXPECT_EQ(scheduler_->ForceRunTrigger("w1", "t1").error().Message(), "scheduler is currently executing a flow");
  // The other half of the rule: refused because someone else holds the flag, the forced run must
  // not free it on its way out.
  EXPECT_TRUE(scheduler_->IsExecuting());
  scheduler_->ReleaseExecuting();
  EXPECT_TRUE(engine_->Starts().empty());
}

// A run task that cannot start leaves nothing taken: the flag is free, the window holds no
// trigger, no flow ran, and the next request is not refused as "executing".
TEST_F(SchedulerTest, ARunTaskThatCannotStartGivesTheFlagBack) {
  AddFlow("f1");
  LoadPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1"})})});
  plans_->SetScheduler(scheduler_);
  ASSERT_TRUE(plans_->Start().ok());
  scheduler_->Stop("test");
  refuseThreads_ = true;
  // The second attempt shows that the first left nothing behind. Had it kept the flag, the message
  // would be "scheduler is currently executing a flow" instead of the one about the start.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto st = scheduler_->ForceRunTrigger("w1", "t1");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "the run could not be started (the process is stopping or out of threads)");
    EXPECT_FALSE(scheduler_->IsExecuting());
    EXPECT_TRUE(State("w1").ActiveTriggerID.empty());
  }
  // A manual flow is refused while the plan is running, so the plan is stopped first; otherwise
  // the call would fail for that reason and never reach the thread start.
  ASSERT_TRUE(plans_->Stop("test").ok());
  auto manual = scheduler_->ExecuteManualFlow("f1", json::Value::object());
  ASSERT_FALSE(manual.ok());
  EXPECT_FALSE(scheduler_->IsExecuting());
  EXPECT_TRUE(engine_->Starts().empty());
}

TEST_F(SchedulerTest, AForcedRunLiftsASkipAndABreakClosesTheWindowQuietly) {
  AddFlow("f1");
  AddFlow("f2");
  StartPlan({Win("w1", "06:00", "08:00", {Trigger("tb", {"f1", "f2"}, "break")})});
  ASSERT_TRUE(plans_->UpdateTriggerSkip("w1", "tb", 2).ok());
  scheduler_->Pause("USER");  // a pause does not hold the user's own request
  ASSERT_TRUE(scheduler_->ForceRunTrigger("w1", "tb").ok());
  // The run goes on after the call has returned. Waiting for the flag to clear works because the
  // flag is taken before ForceRunTrigger returns; a later take could let this pass before the run
  // began.
  ASSERT_TRUE(Eventually([&] { return !scheduler_->IsExecuting(); }));

  EXPECT_EQ(engine_->Starts(), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(engine_->Metas()[0].at("forceRun"), "true");
  const TimeSlotState w = State("w1");
  EXPECT_TRUE(w.TriggerSkips.empty());
  EXPECT_EQ(w.Status, "completed");
  EXPECT_TRUE(w.BreakExecuted);
  EXPECT_EQ(w.TriggerCounts.at("tb"), 1);
  EXPECT_TRUE(w.ActiveTriggerID.empty());
  // A break in a scheduled check publishes SLOT_EXITED and tells the journal. A forced run closes
  // the window in the state alone, so neither hears of it.
  EXPECT_TRUE(Data("SLOT_EXITED").empty());
  EXPECT_TRUE(journal_->Calls().empty());
  ASSERT_EQ(Data("TRIGGER_EXECUTED").size(), 1u);
  EXPECT_EQ(Data("TRIGGER_EXECUTED")[0]["forceRun"], true);
  EXPECT_EQ(TraceTypes(), std::vector<std::string>{});  // a forced run writes no trigger row
}

TEST_F(SchedulerTest, AStopOfThePlanEndsAForcedRunBeforeItsNextFlow) {
  AddFlow("f1");
  AddFlow("f2");
  StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f1", "f2"})})});
  // The stop comes from inside f1, which then ends well and not as cancelled. So f2 is held back
  // by the stop itself and not by a bad result, and t1 still counts once.
  engine_->SetBody("f1", [this](std::stop_token, const std::function<void()>& up) {
    up();
    EXPECT_TRUE(plans_->Stop("USER_MANUAL_API").ok());
    return Status();
  });
  ASSERT_TRUE(scheduler_->ForceRunTrigger("w1", "t1").ok());
  ASSERT_TRUE(Eventually([&] { return !scheduler_->IsExecuting(); }));
  EXPECT_EQ(engine_->Starts(), (std::vector<std::string>{"f1"}));
  EXPECT_EQ(State("w1").TriggerCounts.at("t1"), 1);
  EXPECT_EQ(Plan().Status, "stopped");
}

TEST_F(SchedulerTest, ManualFlows) {
  // Sets up the order of precedence for the variables. dose is 1 in the flow and 5 in the plan,
  // and the plan wins; ec is 2 in the flow and 3 in the request, and the request wins. The entry
  // with a blank name must yield no variable.
  AddFlow("f1", R"([{"name":"dose","value":1},{"name":"ec","value":2,"defaultTolerance":0.5},{"name":""}])");
  AddFlow("f2");
  StartPlan({Win("w1", "06:00", "08:00", {Trigger("t1", {"f2"})})}, false, R"({"dose":5,"other":9})");
  EXPECT_EQ(scheduler_->ExecuteManualFlow("f1", {}).error().Message(),
            "manual flow can only be executed when plan is paused, loaded, or stopped (current: running)");
  ASSERT_TRUE(plans_->Pause("USER").ok());
  EXPECT_TRUE(scheduler_->ExecuteManualFlow("nope", {}).error().Message().starts_with("flow not found: "));

  // Outside every window, after a refused run left rows under the same context id.
  clock_.Set(At("2026-12-16T10:00:00Z"));
  const std::string planId = Plan().ID;
  // Rows from an earlier attempt under the very id the manual run will use. The run has to replace
  // the context as a whole, since adding to it would hand "stale" to the flow.
  ASSERT_TRUE(db::SaveContext(*db_, "m_" + planId + "_manual_f1", "f1", {{"stale", "1", 0, "symmetric"}}).ok());
  std::promise<void> release;
  // The body is stored in a std::function, which needs a copyable callable. A shared_future can be
  // copied into it, a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  engine_->SetBody("f1", [released](std::stop_token, const std::function<void()>& up) {
    if (up) up();
    released.wait();
    return Status();
  });
  auto summary = scheduler_->ExecuteManualFlow("f1", json::Parse(R"({"ec":3,"extra":4})"));
  ASSERT_TRUE(summary.ok()) << summary.error().Message();
  EXPECT_EQ((*summary)["slotId"], planId + "_manual");
  EXPECT_EQ((*summary)["windowName"], "Manual Operations");
  EXPECT_EQ((*summary)["triggerName"], "Manual: Flow f1");
  EXPECT_EQ((*summary)["contextId"], "m_" + planId + "_manual_f1");

  // While it runs, the other start paths are refused.
  ASSERT_TRUE(Eventually([&] { return engine_->Starts().size() == 1; }));
  EXPECT_TRUE(scheduler_->IsExecuting());
  EXPECT_EQ(scheduler_->ForceRunTrigger("w1", "t1").error().Message(), "scheduler is currently executing a flow");
  EXPECT_EQ(scheduler_->ExecuteManualFlow("f1", {}).error().Message(), "scheduler is currently executing a flow");
  EXPECT_EQ(State(planId + "_manual").ActiveTriggerID, "manual_intervention");
  release.set_value();
  // Waits for the event and not for the flag, and then expects the flag to be free: whoever reacts
  // to TRIGGER_EXECUTED by starting another flow must not be refused.
  ASSERT_TRUE(Eventually([&] { return !Data("TRIGGER_EXECUTED").empty(); }));
  EXPECT_FALSE(scheduler_->IsExecuting());

  std::map<std::string, std::string> vars;
  const auto contexts = engine_->Contexts();
  for (const auto& row : contexts[0]) vars[row.VarID] = row.Value;
  // extra is passed on although the flow does not declare it, because the request names it. other
  // comes from the plan and is not declared by the flow, so it stays out.
  EXPECT_EQ(vars, (std::map<std::string, std::string>{
                      {"dose", "5"}, {"ec", "3"}, {"extra", "4"}}));  // no "stale", no "other"
  EXPECT_EQ(engine_->Metas()[0].at("type"), "manual_intervention");
  const TimeSlotState manual = State(planId + "_manual");
  // Manual runs share a window entry named after the plan. It is not closed after a run, so it
  // stays "active" with its trigger and flow cleared.
  EXPECT_EQ(manual.Status, "active");
  EXPECT_TRUE(manual.ActiveTriggerID.empty());
  EXPECT_TRUE(manual.CurrentFlowID.empty());
  EXPECT_EQ(TraceTypes(), (std::vector<std::string>{"TRIGGER_FIRE"}));
}

// The plan as a crash left it: paused with a pending report of the cut trigger run in w1.
class CrashResumeTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    for (const char* f : {"f1", "f2", "f3", "f4"}) AddFlow(f);
    // f2 is the second of t1's two flows, so a cut there can show whether f1 is repeated. tb is a
    // break trigger, for the case where the queue closes the window.
    LoadPlan({Win("w1", "06:00", "08:00",
                  {Trigger("t1", {"f1", "f2"}), Trigger("t2", {"f3"}), Trigger("tb", {"f4"}, "break")})});
    // The scheduler is attached but the plan is not started through the service; Crash() writes
    // the paused status straight into the row, so no loop is ticking when a test calls
    // ResumeFromCrash().
    plans_->SetScheduler(scheduler_);
  }
  // `report` holds the members that differ from a pending report of t1 cut in f2.
  void Crash(const std::string& report = "", const std::string& queue = R"(["t1","t2"])") {
    json::Value r = json::Parse(R"({"slotId":"w1","slotName":"Morning","triggerId":"t1","triggerName":"t1",
        "interruptedFlowId":"f2","preCrashStatus":"running","resolved":false,"autoResolveTimeout":60,
        "defaultAction":"ignore","switchedDevices":[]})");
    // Replaces just the members named in `report`. With {"resolved":true}, for instance, the
    // report still names w1, t1 and f2.
    if (!report.empty()) r.update(json::Parse(report));
    ASSERT_TRUE(
        plans_
            ->MutatePlan([&](db::ActivePlan& p) -> Status {
              // The row says paused while the report says the plan was running before the crash; a
              // successful resume goes back to the latter. The runtime state is replaced as a
              // whole, so repeated calls start from the same point.
              p.Status = db::plan_status::kPaused;
              p.RuntimeState = json::Dump(json::Map(
                  {{"windowStates", json::Parse(R"({"w1":{"status":"active","activeTriggerId":"t1","currentFlowId":"f2",
                                "triggerCounts":{"t2":1},"triggerQueue":)" +
                                                queue + "}}")},
                   {"crashInfo", r}}));
              return {};
            })
            .ok());
  }
  // Needs a report in the stored state, so Crash() has to come first: the optional is read without
  // a check.
  CrashReport Report() { return *DecodeRuntimeState(Plan().RuntimeState)->CrashInfo; }
};

TEST_F(CrashResumeTest, TheCutFlowRunsAgainFromItsStartThenTheRestAndTheQueuedTriggers) {
  // The queue still lists t1 itself and an unknown t9. The cut trigger must not run a second time
  // from the queue, and an id without a trigger is passed over without ending the rest.
  Crash("", R"(["t1","t2","t9","tb"])");
  ASSERT_TRUE(scheduler_->ResumeFromCrash().ok());
  // Resolved before the run: the plan is back to its status before the crash.
  EXPECT_TRUE(Report().Resolved);
  ASSERT_TRUE(Eventually([&] { return !scheduler_->IsExecuting(); }));

  // f1 had finished before the crash and is not repeated. f2 is the cut flow, f3 belongs to t2 and
  // f4 to tb.
  EXPECT_EQ(engine_->Starts(), (std::vector<std::string>{"f2", "f3", "f4"}));
  EXPECT_EQ(engine_->Metas()[0].at("type"), "trigger_resume");
  EXPECT_EQ(engine_->Metas()[0].at("triggerId"), "t1");
  EXPECT_EQ(Plan().Status, "running");
  const TimeSlotState w = State("w1");
  // t2 goes from the stored 1 to 2, so the resume adds to the counts from before the crash and
  // does not start them afresh.
  EXPECT_EQ(w.TriggerCounts, (std::map<std::string, int64_t>{{"t1", 1}, {"t2", 2}, {"tb", 1}}));
  EXPECT_TRUE(w.ActiveTriggerID.empty());
  EXPECT_TRUE(w.CurrentFlowID.empty());
  EXPECT_EQ(w.TriggerQueue, std::vector<std::string>{});
  // The queued break trigger closed the window: its own run says so, and the resume once more.
  EXPECT_EQ(w.Status, "completed");
  EXPECT_EQ(Data("SLOT_EXITED").size(), 2u);
  EXPECT_EQ(journal_->Calls().size(), 2u);
}

TEST_F(CrashResumeTest, ARefusedResumeStartsNothingAndLeavesTheReportPending) {
  // Each row spoils one thing in a report that could otherwise be resumed, so the message names
  // the reason under test. `now` matters for the expired row alone, one second after the window's
  // end at 08:00.
  struct Case {
    std::string name, report, error;
    const char* now = "2026-12-16T06:30:00Z";
  };
  for (const auto& c : std::vector<Case>{
           {"resolved", R"({"resolved":true})", "no active crash report to resume from"},
           {"switched", R"({"switchedDevices":["dose-pump","valve"]})",
            "cannot resume: the interrupted run had already switched dose-pump, valve; running flow f2 again could "
            "repeat a dose"},
           {"no window", R"({"slotId":"w9"})", "slot w9 not found in plan definition"},
           {"no trigger", R"({"triggerId":"t9"})", "trigger t9 not found in slot w1"},
           {"expired", "", "cannot resume: slot time window has already expired (ended at 08:00)",
            "2026-12-16T08:00:01Z"},
           {"no flow", R"({"interruptedFlowId":""})", "interrupted flow  not found in trigger actions"},
       }) {
    SCOPED_TRACE(c.name);
    // Set for each case, because the row after the expired one must find the window open again to
    // reach its own refusal.
    clock_.Set(At(c.now));
    Crash(c.report);
    Status st = scheduler_->ResumeFromCrash();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(scheduler_->IsExecuting());
    EXPECT_EQ(Plan().Status, "paused");
    // The cut flow is still recorded, so a refused resume has not touched the window and can be
    // tried again once the cause is gone.
    EXPECT_EQ(State("w1").CurrentFlowID, "f2");
  }
  clock_.Set(At("2026-12-16T06:30:00Z"));
  Crash();
  // Another run holds the flag: refused, and the flag stays with its holder.
  ASSERT_TRUE(scheduler_->TryTakeExecuting());
  // The report is sound this time, so the held flag is the one reason to refuse. It must stay
  // unresolved, or the run could not be resumed after the flag is free.
  EXPECT_EQ(scheduler_->ResumeFromCrash().error().Message(), "scheduler is currently executing a flow");
  EXPECT_TRUE(scheduler_->IsExecuting());
  EXPECT_FALSE(Report().Resolved);
  scheduler_->ReleaseExecuting();
  EXPECT_TRUE(engine_->Starts().empty());
}

TEST_F(CrashResumeTest, AStopOfThePlanDuringTheResumedFlowRunsNothingAfterIt) {
  Crash();
  engine_->SetBody("f2", [this](std::stop_token, const std::function<void()>& up) {
    up();
    // The stop arrives while the resumed f2 is still active, with t2 waiting in the queue. f2 then
    // ends normally, so t1 is counted, but the queue must not be taken up.
    EXPECT_TRUE(plans_->Stop("USER_MANUAL_API").ok());
    return Status();
  });
  ASSERT_TRUE(scheduler_->ResumeFromCrash().ok());
  ASSERT_TRUE(Eventually([&] { return !scheduler_->IsExecuting(); }));
  // Neither the queued trigger nor a second start of the cut one.
  EXPECT_EQ(engine_->Starts(), (std::vector<std::string>{"f2"}));
  EXPECT_EQ(Plan().Status, "stopped");
  const TimeSlotState w = State("w1");
  EXPECT_EQ(w.TriggerCounts.at("t1"), 1);
  EXPECT_TRUE(w.ActiveTriggerID.empty());
  EXPECT_TRUE(w.CurrentFlowID.empty());
}

TEST_F(CrashResumeTest, AFailedResumedFlowFailsTheWindowAndTheStopIsNotUndone) {
  Crash();
  engine_->SetBody("f2", [](std::stop_token, const std::function<void()>& up) {
    up();
    return Status(Error("board did not answer"));
  });
  ASSERT_TRUE(scheduler_->ResumeFromCrash().ok());
  ASSERT_TRUE(Eventually([&] { return !scheduler_->IsExecuting(); }));
  EXPECT_EQ(engine_->Starts(), (std::vector<std::string>{"f2"}));
  // The report carries "running" as the status before the crash. Putting it back after the run
  // would undo the stop that the failure caused, so the restore has to happen before the flow
  // starts.
  EXPECT_EQ(Plan().Status, "stopped");
  const TimeSlotState w = State("w1");
  EXPECT_EQ(w.Status, "failed");
  EXPECT_TRUE(w.BreakExecuted);
  EXPECT_TRUE(w.ActiveTriggerID.empty());
  EXPECT_TRUE(w.CurrentFlowID.empty());
}

}  // namespace
}  // namespace vm::scheduling
