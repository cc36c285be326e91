// The active plan over a real database file: its lifecycle with the bus events it announces, the
// start audit, the run history, the pause timer (stepped, never waited for), variables, skips,
// editing, saving as a template, and the row's writes from several tasks at once.
#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "db/db_fixture.h"
#include "db/flow_store.h"
#include "db/settings_repo.h"
#include "history/system_event_recorder.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/plan_state.h"
#include "scheduling/recorded_event.h"
#include "scheduling/stepped_timer.h"
#include "scheduling/template_service.h"
#include "scheduling/times.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;

// The engine as the plan sees it: running or not, as the test sets it.
class FakeEngineStatus final : public EngineStatus {
 public:
  // Each refusal with an engine-busy message in these tests rests on this answer, since the flow
  // info below stays empty even while `running` is true.
  bool IsRunning() const override { return running; }
  std::optional<automation::ActiveFlowInfo> GetActiveFlowInfo() const override { return std::nullopt; }
  // Atomic because the last test calls Start from two threads at once while the flag belongs to
  // the shared fixture.
  std::atomic<bool> running{false};
};

// Stands in for the scheduler and writes each noted call down as one line of text, with its
// arguments, in the order of arrival. The calls that return a status succeed, so a test sees what
// the plan service passes on and never a failure from the scheduler's side.
class RecordingScheduler final : public SchedulerControl {
 public:
  void ForceCheck() override { Note("ForceCheck"); }
  Status ForceRunTrigger(const std::string& s, const std::string& t) override {
    Note("ForceRunTrigger " + s + " " + t);
    return {};
  }
  void ForceTick() override { Note("ForceTick"); }
  void Pause(const std::string& reason) override { Note("Pause " + reason); }
  Status Resume() override {
    Note("Resume");
    return {};
  }
  // Leaves no note, so a call to it would not show up in Calls().
  Status ResumeFromCrash() override { return {}; }
  Status Start(std::stop_token) override {
    Note("Start");
    return {};
  }
  void Stop(const std::string& reason) override { Note("Stop " + reason); }

  // Answers a copy made under the lock, so the caller can compare it while further calls come in.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Note(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A flow guard that refuses or passes every list as `block` says. It refuses by default, with one
// made-up device issue against the first flow of the list, or against an empty flow id when the
// list is empty. Setting `block` to false turns the same object into a guard that lets the plan
// start.
class BlockingGuard final : public FlowGuardControl {
 public:
  Answer CheckAll(const std::vector<hardware::FlowCheckEntry>& flows) override {
    // Replaces the list of the call before, so `checked` tells what the latest audit asked about.
    checked = flows;
    Answer a;
    a.result.CanExecute = !block;
    if (block) {
      hardware::PreFlightIssue i;
      i.FlowID = flows.empty() ? "" : flows[0].FlowID;
      // The start audit test finds this device id again in the plan's stored last error, which
      // shows that the issue travels from the guard's answer into the row.
      i.DeviceID = "pump-1";
      i.Reason = "DEVICE_NOT_FOUND";
      a.result.Issues.push_back(i);
    }
    return a;
  }
  bool block = true;
  std::vector<hardware::FlowCheckEntry> checked;
};

// The topics the fixture listens to. An event on another topic, such as the FLOW_TIMEOUT that one
// test publishes itself, never reaches events_ and so does not disturb the exact lists the tests
// compare.
const std::vector<std::string> kPlanTopics = {"PROGRAM_LOADED", "PROGRAM_START",          "PROGRAM_PAUSE",
                                              "PROGRAM_RESUME", "PROGRAM_STOP",           "PROGRAM_UNLOADED",
                                              "CRITICAL_ERROR", "FLOW_SKIPPED_PREFLIGHT", "ERROR"};

// Sets the plan service on a migrated database, a real bus, a clock that moves when told to and a
// timer that fires when told to. Tests act through plans_, then check two things: the stored row,
// read past the service with Row(), and the announced events, read with Events() once the bus is
// idle. No scheduler or flow guard is set here; a test that needs one adds it.
class ActivePlanTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // The subscriptions below share this one lane, so events_ keeps the order of publishing across
    // topics. With a lane for each topic, a PROGRAM_STOP and the CRITICAL_ERROR after it could be
    // stored the wrong way round.
    lane_ = bus_.NewSerialLane("events");
    for (const auto& t : kPlanTopics)
      bus_.Subscribe(
          t,
          [this, t](const bus::EventPayload& e) {
            // The handler runs on the bus's executor while the test body goes on, so events_ needs
            // the lock on both sides.
            std::lock_guard lock(mu_);
            events_.push_back({t, e.DataOrNull()});
          },
          lane_);
    // Subscribed before the service exists, so that it hears the first plan event too. The service
    // gets a way to wait for it below, through waitForEventRecords.
    recorder_ = std::make_unique<history::SystemEventRecorder>(*db_);
    ASSERT_TRUE(recorder_->Subscribe(bus_).ok());
    auto timer = std::make_unique<SteppedTimer>();
    // The service takes over the timer, so the plain pointer has to be taken before the move. It
    // is good for as long as plans_ lives.
    timer_ = timer.get();
    plans_ = std::make_unique<ActivePlanService>(
        ActivePlanService::Options{.db = *db_,
                                   .bus = bus_,
                                   .engine = &engine_,
                                   .calendar = &calendar_,
                                   .clock = clock_,
                                   .timer = std::move(timer),
                                   .waitForEventRecords = [this] { (void)recorder_->WaitIdle(); }});
  }
  void TearDown() override {
    // The service goes first because it holds references to the database, the bus and the clock
    // and a callback into the recorder. Then the bus ends, so no handler touches events_ or the
    // recorder any more, and the recorder stops before the base class takes the database down.
    // timer_ points nowhere after the first step.
    plans_.reset();
    bus_.Shutdown();
    recorder_->Stop();
    MigratedDbTest::TearDown();
  }

  // The default variable has global scope, so each place in a plan that uses such a flow asks for
  // values. A flow with only local variables asks for none, as the variables test shows.
  void AddFlow(const std::string& id, const std::string& variables = R"([{"name":"dose","scope":"global"}])") {
    db::Flow f;
    f.ID = id;
    f.Name = "Flow " + id;
    f.NodesJSON = "[]";
    f.EdgesJSON = "[]";
    f.VariablesJSON = variables;
    // A failed assertion here leaves this helper and not the test that called it, though the test
    // is marked as failed.
    ASSERT_TRUE(db::InsertFlow(*db_, f).ok());
  }

  // A template with the given windows (a JSON list); answers its id.
  std::string AddTemplate(const std::string& name, const std::string& windows) {
    // The name is pasted into the JSON as it stands, so it must hold no quotes or backslashes. The
    // checks in this function are EXPECT because ASSERT needs a function that returns nothing.
    auto t = db::DecodeTemplate(json::Parse(R"({"name":")" + name + R"(","timeSlots":)" + windows + "}"));
    EXPECT_TRUE(t.ok());
    TemplateService templates(*db_);
    EXPECT_TRUE(templates.CreateTemplate(*t).ok());
    return t->ID;
  }

  // One window "w1" 06:00-20:00 whose trigger "t1" runs flow "f1".
  std::string OneWindow(const std::string& start = "06:00", const std::string& end = "20:00") {
    // These ids also form the key under which values are given: trigger t1 of window w1 running
    // flow f1 becomes "t_w1_t1_f1".
    return R"([{"id":"w1","name":"Day","startTime":")" + start + R"(","endTime":")" + end +
           R"(","triggers":[{"id":"t1","name":"Always","actions":[{"flowId":"f1"}]}]}])";
  }

  // A loaded plan of OneWindow whose variables are given.
  db::ActivePlan LoadReady(const std::string& windows = "") {
    // Adds flow f1 itself, so a test that starts with LoadReady does not add it. Other windows
    // passed in must keep the ids w1, t1 and f1, or the values given below would not fill the gap.
    AddFlow("f1");
    const std::string id = AddTemplate("Tomatoes", windows.empty() ? OneWindow() : windows);
    auto plan = plans_->LoadTemplate(id, json::Parse(R"({"t_w1_t1_f1":{"dose":5}})"));
    EXPECT_TRUE(plan.ok()) << (plan.ok() ? "" : plan.error().Message());
    EXPECT_FALSE(plan->HasConfigurationGap);
    return *plan;
  }

  // Reads the row straight from the database, so a check sees what was stored and not what a
  // service method answered. When there is no row the check fails and an empty plan comes back,
  // which lets the test go on.
  db::ActivePlan Row() {
    auto p = db::FirstActivePlan(*db_);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : db::ActivePlan{};
  }

  std::vector<Event> Events() {
    // The wait must come before the lock: a handler still to run needs mu_, so waiting while
    // holding it would never end.
    bus_.Executor().WaitIdle();
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    for (const auto& e : Events()) out.push_back(e.topic);
    return out;
  }
  void ClearEvents() {
    // Without the wait, an event published before this call could arrive after the clearing and be
    // counted to the next step.
    bus_.Executor().WaitIdle();
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // Tests change settings while the service is running, without building it anew; the pause timer
  // test relies on the next Pause seeing the new value.
  void SetSetting(const std::string& key, const std::string& value) {
    db::SystemSetting s;
    s.Key = key;
    s.Value = value;
    ASSERT_TRUE(db::SaveSystemSetting(*db_, s).ok());
  }

  bus::EventBus bus_;
  std::shared_ptr<bus::Lane> lane_;
  std::mutex mu_;
  std::vector<Event> events_;
  // The durations and dates in the tests count from this moment. It must stay declared before
  // calendar_, which is built from it.
  ManualClock clock_{At("2026-12-16T10:00:00Z")};
  TimeService calendar_{nullptr, clock_};
  FakeEngineStatus engine_;
  // Not owned; the service holds the timer.
  SteppedTimer* timer_ = nullptr;
  std::unique_ptr<history::SystemEventRecorder> recorder_;
  std::unique_ptr<ActivePlanService> plans_;
};

// Loading writes a row with empty runtime state and values, and the place for a plan stays taken
// until an unload, whatever its status.
TEST_F(ActivePlanTest, LoadStoresAFreshPlanWithItsGapAndRefusesASecond) {
  AddFlow("f1");
  const std::string id = AddTemplate("Tomatoes", OneWindow());
  // No values come along, so the "dose" of f1 under trigger t1 is the one missing entry.
  auto plan = plans_->LoadTemplate(id, std::nullopt);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  EXPECT_EQ(plan->Status, "loaded");
  EXPECT_TRUE(plan->HasConfigurationGap);
  EXPECT_EQ(plan->MissingVariablesCount, 1);

  const db::ActivePlan row = Row();
  EXPECT_EQ(row.RuntimeState, "{}");
  EXPECT_EQ(row.VariableValues, "{}");
  EXPECT_TRUE(row.HasConfigurationGap);
  const json::Value j = row.ToJson();
  EXPECT_TRUE(j["definitionSnapshot"].is_string());
  // Optional fields without a value are left out of the JSON, not written as null.
  EXPECT_FALSE(j.contains("lastError"));
  EXPECT_FALSE(j.contains("startedAt"));
  auto snapshot = plans_->GetSnapshot();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->Name, "Tomatoes");
  ASSERT_EQ(snapshot->TimeSlots.size(), 1u);

  auto second = plans_->LoadTemplate(id, std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), kPlanExists);
  // Stopping a plan that was never started is accepted, but it does not free the place: the load
  // after it is refused just as before.
  ASSERT_TRUE(plans_->Stop(kReasonUserApi).ok());
  EXPECT_EQ(plans_->LoadTemplate(id, std::nullopt).error().Message(), kPlanExists);

  const auto events = Events();
  ASSERT_FALSE(events.empty());
  // Looks at the first event alone, because the stop has announced itself too by now.
  EXPECT_EQ(events[0].topic, "PROGRAM_LOADED");
  EXPECT_EQ(events[0].data["templateID"], id);
  EXPECT_EQ(events[0].data["programID"], plan->ID);
}

// Each call is made on an empty table. Most answer with the plan service's own message, while the
// ones further down let the database's not-found error through, so callers have to tell the two
// apart.
TEST_F(ActivePlanTest, WithoutAPlanEveryOperationSaysSo) {
  EXPECT_EQ(plans_->Start().error().Message(), kNoActivePlan);
  EXPECT_EQ(plans_->Pause(kReasonUserApi).error().Message(), kNoActivePlan);
  EXPECT_EQ(plans_->Resume().error().Message(), kNoActivePlan);
  EXPECT_EQ(plans_->Stop(kReasonUserApi).error().Message(), kNoActivePlan);
  EXPECT_EQ(plans_->ClearLastError().error().Message(), kNoActivePlan);
  EXPECT_EQ(plans_->ExtendPause(30).error().Message(), kNoActivePlan);
  EXPECT_EQ(plans_->Unload().error().Message(), kNoActivePlan);
  EXPECT_EQ(plans_->Update(json::Parse(R"({"name":"x"})")).error().Message(), kNoActivePlan);
  // These pass the read's own error on.
  EXPECT_TRUE(db::IsRecordNotFound(plans_->GetActivePlan().error()));
  EXPECT_TRUE(db::IsRecordNotFound(plans_->GetSnapshot().error()));
  EXPECT_TRUE(db::IsRecordNotFound(plans_->UpdateSlotSkip("w1", 1).error()));
  // Loading needs no plan to be there, so what it misses here is the template.
  EXPECT_EQ(plans_->LoadTemplate("nope", std::nullopt).error().Message(), kPlanTemplateNotFound);
}

// Walks one plan through its states and tries the refused call before the allowed one at each
// step. The scheduler's record at the end shows that refused calls were not passed on.
TEST_F(ActivePlanTest, LifecycleRefusesWhatItMustAndDrivesTheScheduler) {
  auto scheduler = std::make_shared<RecordingScheduler>();
  plans_->SetScheduler(scheduler);
  AddFlow("f1");
  const std::string id = AddTemplate("Tomatoes", OneWindow());
  auto plan = plans_->LoadTemplate(id, std::nullopt);
  ASSERT_TRUE(plan.ok());

  EXPECT_EQ(plans_->Resume().error().Message(), "cannot resume plan in 'loaded' status");
  // The missing values stop the start before anything else is done, and the plan stays loaded.
  EXPECT_EQ(plans_->Start().error().Message(), kStartGap);
  auto filled = plans_->UpdateVariables(json::Parse(R"({"t_w1_t1_f1":{"dose":5}})"));
  ASSERT_TRUE(filled.ok());
  // Writing the variables counts the gap anew, in the answer as well as in the row, so the next
  // start no longer trips over it.
  EXPECT_FALSE(filled->HasConfigurationGap);
  EXPECT_EQ(Row().MissingVariablesCount, 0);

  engine_.running = true;
  // An engine that is busy refuses the start; the plan can start as soon as the engine is idle,
  // with no other step in between.
  EXPECT_EQ(plans_->Start().error().Message(), kStartEngineBusy);
  engine_.running = false;
  auto started = plans_->Start();
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_EQ(started->Status, "running");
  EXPECT_EQ(plans_->Start().error().Message(), kAlreadyRunning);

  ASSERT_TRUE(plans_->Pause(kReasonUserApi).ok());
  // A pause arms the timer that will later resume or stop the plan, and the resume further down
  // disarms it again.
  EXPECT_TRUE(timer_->Armed());
  EXPECT_TRUE(Row().PausedAt.has_value());
  // A second pause is refused because the plan is no longer running; the first pause time and its
  // timer stand.
  EXPECT_EQ(plans_->Pause(kReasonUserApi).error().Message(), kNotRunning);
  engine_.running = true;
  EXPECT_EQ(plans_->Resume().error().Message(), kResumeEngineBusy);
  engine_.running = false;
  auto resumed = plans_->Resume();
  ASSERT_TRUE(resumed.ok());
  EXPECT_FALSE(Row().PausedAt.has_value());
  EXPECT_FALSE(timer_->Armed());
  ClearEvents();
  ASSERT_TRUE(plans_->Resume().ok());  // running: nothing changes, nothing is announced
  EXPECT_TRUE(Topics().empty());

  ASSERT_TRUE(plans_->Stop(kReasonUserApi).ok());
  ASSERT_TRUE(plans_->Stop(kReasonUserApi).ok());  // again: renewed and announced again
  EXPECT_EQ(Row().Status, "stopped");
  EXPECT_TRUE(Row().StoppedAt.has_value());
  EXPECT_EQ(Topics(), (std::vector<std::string>{"PROGRAM_STOP", "PROGRAM_STOP"}));
  // Start was called four times and noted once, since three calls were refused. Resume was also
  // called four times and noted once: two calls were refused and the last found the plan running
  // already. Both stops were passed on, as a repeated stop is carried out again.
  EXPECT_EQ(scheduler->Calls(), (std::vector<std::string>{"Start", "Pause USER_MANUAL_PAUSE", "Resume",
                                                          "Stop USER_MANUAL_API", "Stop USER_MANUAL_API"}));
}

// The scheduler is optional for the lifecycle: each step still changes the row and is announced.
TEST_F(ActivePlanTest, WithoutASchedulerTheRowStillMovesAndEventsGoOut) {
  LoadReady();
  ASSERT_TRUE(plans_->Start().ok());
  ASSERT_TRUE(plans_->Pause(kReasonUserApi).ok());
  ASSERT_TRUE(plans_->Resume().ok());
  ASSERT_TRUE(plans_->Stop(kReasonUserApi).ok());
  EXPECT_EQ(Row().Status, "stopped");
  EXPECT_EQ(Topics(), (std::vector<std::string>{"PROGRAM_LOADED", "PROGRAM_START", "PROGRAM_PAUSE", "PROGRAM_RESUME",
                                                "PROGRAM_STOP"}));
  // Forcing a trigger is different, as it is the scheduler that would run it, so the call says
  // that there is none.
  EXPECT_EQ(plans_->ForceRunTrigger("w1", "t1").error().Message(), kSchedulerMissing);
}

// With a guard set, Start hands it the plan's flows and refuses when it objects. The refusal is
// stored as the last error and announced, but status and start time stay as they were, so the
// start can simply be tried again.
TEST_F(ActivePlanTest, StartAuditBlocksOnlyWithAGuardAndKeepsTheStatus) {
  const db::ActivePlan loaded = LoadReady();
  auto guard = std::make_shared<BlockingGuard>();
  plans_->SetFlowGuard(guard);
  // Drops the PROGRAM_LOADED of the load, so that the refused start's own events can be counted
  // exactly.
  ClearEvents();

  auto refused = plans_->Start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), kStartPreflight);
  ASSERT_EQ(guard->checked.size(), 1u);
  EXPECT_EQ(guard->checked[0].FlowID, "f1");
  // The name comes from the stored flow; the window definition holds the flow id alone.
  EXPECT_EQ(guard->checked[0].FlowName, "Flow f1");
  const db::ActivePlan row = Row();
  EXPECT_EQ(row.Status, "loaded");
  EXPECT_FALSE(row.StartedAt.has_value());
  ASSERT_TRUE(row.LastError.has_value());
  const json::Value payload = json::Parse(*row.LastError);
  // The audit speaks for the whole plan, so a fixed marker stands where a flow and a window would
  // be named; what went wrong is in the issues.
  EXPECT_EQ(payload["flowId"], "STARTUP_AUDIT");
  EXPECT_EQ(payload["slotId"], "STARTUP_AUDIT");
  EXPECT_EQ(payload["issues"][0]["deviceId"], "pump-1");
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].topic, "FLOW_SKIPPED_PREFLIGHT");
  EXPECT_EQ(events[0].data["source"], "STARTUP_AUDIT");
  EXPECT_EQ(events[0].data["planID"], loaded.ID);
  EXPECT_EQ(events[1].topic, "CRITICAL_ERROR");
  EXPECT_EQ(events[1].data["reason"], "PREFLIGHT_GUARD_FAILED");

  guard->block = false;
  ASSERT_TRUE(plans_->Start().ok());
  EXPECT_FALSE(Row().LastError.has_value());  // a good start clears the audit's error
}

// The plan runs 10:00:00 to 10:01:40 and, after the pause, 10:21:40 to 10:22:30. That is 100 + 50
// = 150 seconds; the 1200 seconds of pause and the 1000 seconds between stop and unload do not
// count.
TEST_F(ActivePlanTest, UnloadSumsTheRunningTimeIntoTheRunHistory) {
  const db::ActivePlan plan = LoadReady();
  ASSERT_TRUE(plans_->Start().ok());
  clock_.Advance(100s);
  ASSERT_TRUE(plans_->Pause(kReasonUserApi).ok());
  clock_.Advance(600s);
  ASSERT_TRUE(plans_->ExtendPause(30).ok());  // announced while not running: not counted
  clock_.Advance(600s);
  ASSERT_TRUE(plans_->Resume().ok());
  clock_.Advance(50s);
  ASSERT_TRUE(plans_->Stop(kReasonUserApi).ok());
  clock_.Advance(1000s);
  // The run history row is written at the unload, under the plan's own id, and the active row goes
  // away with it.
  ASSERT_TRUE(plans_->Unload().ok());

  auto h = db::FindProgramRunHistory(*db_, plan.ID);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h->RunDurationSeconds, 150);
  EXPECT_EQ(h->Status, "STOPPED");
  EXPECT_EQ(h->TemplateName, "Tomatoes");
  ASSERT_TRUE(h->EndedAt.has_value());
  EXPECT_EQ(*h->EndedAt, At("2026-12-16T10:22:30Z"));  // the stop time
  EXPECT_TRUE(db::IsRecordNotFound(plans_->GetActivePlan().error()));
  EXPECT_EQ(Topics().back(), "PROGRAM_UNLOADED");

  auto t = TemplateService(*db_).GetTemplate(plan.SourceTemplateID);
  ASSERT_TRUE(t.ok());
  // The unload also adds the run to the totals of the template the plan came from.
  EXPECT_EQ(t->ExecutionCount, 1);
  EXPECT_EQ(t->TotalRuntimeSeconds, 150);
}

TEST_F(ActivePlanTest, UnloadOfARunningOrFailedPlan) {
  // Running: the open segment counts up to the unload, which is also its end.
  const db::ActivePlan running = LoadReady();
  ASSERT_TRUE(plans_->Start().ok());
  clock_.Advance(40s);
  ASSERT_TRUE(plans_->Unload().ok());
  auto h = db::FindProgramRunHistory(*db_, running.ID);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->RunDurationSeconds, 40);
  // The clock has not moved since the unload, so its present time is the time of the unload.
  EXPECT_EQ(*h->EndedAt, clock_.Now());

  // Stopped with an error: "CRASHED" with the critical error's data as the reason.
  auto again = plans_->LoadTemplate(running.SourceTemplateID, json::Parse(R"({"t_w1_t1_f1":{}})"));
  // An empty object under the context's key counts as given, so this plan has no gap and can
  // start.
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(plans_->Start().ok());
  clock_.Advance(5s);
  ASSERT_TRUE(plans_->StopWithError("FLOW_RUNTIME_FAILURE", json::Parse(R"({"type":"RUNTIME_FAILURE"})")).ok());
  // The row keeps the payload alone, while the history further down wraps it: the reason beside it
  // and the payload under "details".
  EXPECT_EQ(json::Parse(*Row().LastError)["type"], "RUNTIME_FAILURE");
  ASSERT_TRUE(plans_->Unload().ok());
  h = db::FindProgramRunHistory(*db_, again->ID);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Status, "CRASHED");
  EXPECT_EQ(h->RunDurationSeconds, 5);
  const json::Value reason = json::Parse(h->CrashReasonJSON);
  EXPECT_EQ(reason["reason"], "FLOW_RUNTIME_FAILURE");
  EXPECT_EQ(reason["details"]["type"], "RUNTIME_FAILURE");

  // Never started: nothing counted, no times.
  auto idle = plans_->LoadTemplate(running.SourceTemplateID, std::nullopt);
  ASSERT_TRUE(idle.ok());
  // Unload asks neither for a start nor for complete variables; the history row is written all the
  // same.
  ASSERT_TRUE(plans_->Unload().ok());
  h = db::FindProgramRunHistory(*db_, idle->ID);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->RunDurationSeconds, 0);
  EXPECT_FALSE(h->StartedAt.has_value());
  EXPECT_FALSE(h->EndedAt.has_value());
}

// The payload decides what a stop with an error does. With one, the last error is replaced and a
// CRITICAL_ERROR follows the PROGRAM_STOP; without one, the stop is still announced but the older
// error stays. The second call also shows that a stopped plan accepts it.
TEST_F(ActivePlanTest, StopWithErrorKeepsTheLastErrorWithoutAPayload) {
  LoadReady();
  ASSERT_TRUE(plans_->Start().ok());
  ASSERT_TRUE(plans_->StopWithError("HARDWARE_PREFLIGHT_FAILURE", json::Parse(R"({"flowId":"f1"})")).ok());
  ASSERT_TRUE(plans_->StopWithError("AGAIN", std::nullopt).ok());
  EXPECT_EQ(json::Parse(*Row().LastError)["flowId"], "f1");
  EXPECT_EQ(Topics(), (std::vector<std::string>{"PROGRAM_LOADED", "PROGRAM_START", "PROGRAM_STOP", "CRITICAL_ERROR",
                                                "PROGRAM_STOP"}));
  ASSERT_TRUE(plans_->ClearLastError().ok());
  EXPECT_FALSE(Row().LastError.has_value());
}

// The delay is the setting plus two minutes, so "1" gives 3 and "10" gives 12. A missing, zero,
// negative or unreadable setting counts as 60 minutes and gives 62.
TEST_F(ActivePlanTest, PauseTimerLengthFollowsTheSettings) {
  struct Case {
    const char* maxMinutes;  // nullptr: no row
    std::chrono::milliseconds delay;
  };
  // The case without a row must stay first, because a setting once written is never removed again
  // in this test.
  const Case cases[] = {{nullptr, 62min}, {"0", 62min}, {"-5", 62min}, {"abc", 62min}, {"1", 3min}, {"10", 12min}};
  LoadReady();
  ASSERT_TRUE(plans_->Start().ok());
  for (const auto& c : cases) {
    if (c.maxMinutes != nullptr) SetSetting(kMaxPauseMinutesKey, c.maxMinutes);
    ASSERT_TRUE(plans_->Pause(kReasonUserApi).ok());
    EXPECT_EQ(timer_->Delay(), c.delay) << (c.maxMinutes ? c.maxMinutes : "none");
    // Back to running, or the next case's pause would be refused.
    ASSERT_TRUE(plans_->Resume().ok());
  }

  // Ten minutes left, extended by thirty: forty minutes.
  SetSetting(kMaxPauseMinutesKey, "60");
  ASSERT_TRUE(plans_->Pause(kReasonUserApi).ok());
  // The pause runs 62 minutes in all, so 52 gone leave 10.
  clock_.Advance(52min);
  auto extended = plans_->ExtendPause(30);
  ASSERT_TRUE(extended.ok());
  EXPECT_EQ(timer_->Delay(), 40min);
  // Long past the pause (a restart): ten seconds.
  clock_.Advance(10h);
  ASSERT_TRUE(plans_->ExtendPause(30).ok());
  // Even with both extensions counted, 62 + 60 minutes are far less than the 10 hours 52 minutes
  // since the pause. The time left is negative and the delay is raised to its lower bound.
  EXPECT_EQ(timer_->Delay(), 10s);
  EXPECT_EQ(Events().back().data["reason"], "PAUSE_EXTENDED");

  ASSERT_TRUE(plans_->Resume().ok());
  EXPECT_EQ(plans_->ExtendPause(30).error().Message(), kNotPaused);
}

// What happens when a pause runs out depends on a setting: without it the plan resumes, with
// "stop" it is stopped.
TEST_F(ActivePlanTest, PauseTimerResumesOrStopsThePlan) {
  LoadReady();
  SetSetting(kMaxPauseMinutesKey, "1");
  ASSERT_TRUE(plans_->Start().ok());
  ASSERT_TRUE(plans_->Pause(kReasonUserApi).ok());
  EXPECT_EQ(timer_->Delay(), 3min);
  ClearEvents();
  clock_.Advance(3min);
  ASSERT_TRUE(timer_->Fire());
  EXPECT_EQ(Row().Status, "running");
  auto events = Events();
  // Two events for one resume: the ordinary one with the plan's id, then another on the same topic
  // that carries the reason for the timeout.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].topic, "PROGRAM_RESUME");
  EXPECT_TRUE(events[0].data.contains("programID"));
  EXPECT_EQ(events[1].topic, "PROGRAM_RESUME");
  EXPECT_EQ(events[1].data["reason"], "MAX_PAUSE_TIMEOUT_AUTO_RESUME");

  SetSetting(kPauseTimeoutActionKey, "stop");
  ASSERT_TRUE(plans_->Pause(kReasonUserApi).ok());
  ClearEvents();
  // The clock was not moved this time; firing alone sets off the action, which does not ask
  // whether the time is really over.
  ASSERT_TRUE(timer_->Fire());
  EXPECT_EQ(Row().Status, "stopped");
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].topic, "PROGRAM_STOP");
  EXPECT_EQ(events[0].data["reason"], kReasonMaxPause);
  EXPECT_EQ(events[1].topic, "ERROR");
  EXPECT_EQ(events[1].data["msg"], "Emergency stop: Max pause duration exceeded");
}

// The real timer in place of the stepped one. It holds one callback at most: arming again replaces
// the pending one, and cancelling drops it.
TEST_F(ActivePlanTest, ThreadTimerFiresOnItsOwnTaskAndCancelStopsIt) {
  auto timer = NewThreadPauseTimer();
  std::mutex m;
  std::condition_variable cv;
  int fired = 0;
  timer->Arm(1h, [&] { ADD_FAILURE() << "cancelled timer fired"; });
  timer->Cancel();
  timer->Arm(1h, [&] { ADD_FAILURE() << "replaced timer fired"; });
  timer->Arm(1ms, [&] {
    // The callback runs on the timer's task, so the counter and the signal are shared with the
    // test's thread.
    std::lock_guard lock(m);
    ++fired;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // The condition is also looked at before waiting, so a callback that came first is not missed.
  // Ten seconds are an upper limit for a slow machine; normally the wait is over after about a
  // millisecond.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired == 1; }));
  lock.unlock();
  timer->Arm(1h, [] {});
  // Must return at once and not wait for the hour to pass, or closing the service during a pause
  // would hang.
  timer->Shutdown();  // ends the task with a timer pending
}

// The event's "onTimeout" decides: exactly "STOP" stops the plan, while another text, "stop" among
// them, pauses it under the default reason.
TEST_F(ActivePlanTest, FlowTimeoutStopsOrPausesThePlan) {
  plans_->InitService();
  LoadReady();
  ASSERT_TRUE(plans_->Start().ok());
  auto timeout = [&](const char* action) {
    bus_.Publish("FLOW_TIMEOUT", bus::MakeEvent("FLOW_TIMEOUT", json::Map({{"onTimeout", action}}), 1));
    // Waits until the handler has run, so the row can be read right after each call.
    bus_.Executor().WaitIdle();
  };
  timeout("stop");  // lower case is another value: a pause
  EXPECT_EQ(Row().Status, "paused");
  EXPECT_EQ(Events().back().data["reason"], kReasonFlowTimeoutDefault);
  timeout("PAUSE");  // already paused: refused, nothing changes
  EXPECT_EQ(Row().Status, "paused");
  timeout("STOP");
  // The stop works from paused as well; the plan need not be running.
  EXPECT_EQ(Row().Status, "stopped");
  EXPECT_EQ(Events().back().data["reason"], kReasonFlowTimeout);
  bus_.Publish("FLOW_TIMEOUT", bus::MakeEvent("FLOW_TIMEOUT", json::Value("not a map"), 1));
  bus_.Executor().WaitIdle();
  // Data that is not a map is survived, and the stopped plan stays as it is.
  EXPECT_EQ(Row().Status, "stopped");
}

// A start keeps or drops the windows' counts by comparing the last reset date with today's date in
// the grower's time zone, not in UTC. At 11:30 UTC on the 16th it is 00:30 on the 17th there, so
// the stored date of the 17th is today.
TEST_F(ActivePlanTest, StartResetsTheWindowsByTheGrowersDay) {
  // The grower is 13 hours ahead of UTC: at 11:30 UTC it is already the next day there.
  ASSERT_TRUE(calendar_.SetTimezone("Pacific/Tongatapu").ok());
  calendar_.WaitForSaves();
  clock_.Set(At("2026-12-16T11:30:00Z"));
  LoadReady();
  const std::string counted =
      R"({"windowStates":{"w1":{"status":"active","triggerCounts":{"t1":1},"skipCount":2,"activeTriggerId":"t1",
         "lastTriggeredTimes":{"t1":"2026-12-16T11:00:00Z"}}},"lastResetDate":"2026-12-17"})";
  // The state is written before the first start, so both starts that follow have counts they could
  // wrongly clear.
  ASSERT_TRUE(plans_->UpdateRuntimeState(json::Parse(counted)).ok());
  ASSERT_TRUE(plans_->Start().ok());
  ASSERT_TRUE(plans_->Stop(kReasonUserApi).ok());
  ASSERT_TRUE(plans_->Start().ok());
  auto state = DecodeRuntimeState(Row().RuntimeState);
  ASSERT_TRUE(state.ok());
  // Points into `state`, so it must not be used after `state` is assigned again below.
  const TimeSlotState& w = state->WindowStates->at("w1");
  EXPECT_EQ(w.Status, "pending");
  EXPECT_EQ(w.TriggerCounts.at("t1"), 1);  // the same day for the grower: the once-a-day trigger stays spent
  EXPECT_EQ(w.LastTriggeredTimes.size(), 1u);
  EXPECT_TRUE(w.ActiveTriggerID.empty());
  EXPECT_EQ(state->LastResetDate, "2026-12-17");

  // A trigger skip of one day lasts until the grower's next midnight.
  ASSERT_TRUE(plans_->UpdateTriggerSkip("w1", "t1", 1).ok());
  state = DecodeRuntimeState(Row().RuntimeState);
  // Midnight there is 11:00 UTC on the 17th, 23 and a half hours from now; the skip ends with the
  // calendar day and not after 24 hours.
  EXPECT_EQ(state->WindowStates->at("w1").TriggerSkips.at("t1"), At("2026-12-18T00:00:00+13:00"));

  // Another day: the counts go, skips stay, the old date is left for the scheduler's day reset.
  ASSERT_TRUE(plans_->Stop(kReasonUserApi).ok());
  clock_.Advance(24h);
  // It is now 00:30 on the 18th for the grower, a day later than the stored reset date.
  ASSERT_TRUE(plans_->Start().ok());
  state = DecodeRuntimeState(Row().RuntimeState);
  const TimeSlotState& next = state->WindowStates->at("w1");
  EXPECT_TRUE(next.TriggerCounts.empty());
  EXPECT_EQ(next.SkipCount, 2);
  // This skip ran out half an hour ago, yet its entry is still there: a start does not clear away
  // expired skips.
  EXPECT_EQ(next.TriggerSkips.size(), 1u);
  EXPECT_TRUE(next.LastTriggeredTimes.empty());
  EXPECT_EQ(state->LastResetDate, "2026-12-17");
}

// Window times are checked when the plan starts or resumes. Loading and editing take "24:00" or
// "12:60" without complaint, so both checks are needed to keep such a window from running.
TEST_F(ActivePlanTest, AWindowTimeThatDoesNotReadRefusesStartAndResume) {
  LoadReady(OneWindow("20:00", "24:00"));
  auto refused = plans_->Start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "cannot start plan: invalid time 24:00 in window Day");
  EXPECT_EQ(Row().Status, "loaded");

  // Mended while loaded, started, then broken while paused: the resume refuses.
  ASSERT_TRUE(plans_->Update(json::Parse(R"({"schedule":)" + OneWindow("6:00", "23:59") + "}")).ok());
  // A single-digit hour such as "6:00" reads well enough to start.
  ASSERT_TRUE(plans_->Start().ok());
  ASSERT_TRUE(plans_->Pause(kReasonUserApi).ok());
  ASSERT_TRUE(plans_->Update(json::Parse(R"({"schedule":)" + OneWindow("12:60", "23:00") + "}")).ok());
  EXPECT_EQ(plans_->Resume().error().Message(), "cannot resume plan: invalid time 12:60 in window Day");
  // The refused resume leaves the plan paused, so the schedule can be mended and the resume tried
  // again.
  EXPECT_EQ(Row().Status, "paused");
}

TEST_F(ActivePlanTest, EditGuardsARunningPlanAndRefusesABrokenSchedule) {
  LoadReady();
  ASSERT_TRUE(plans_->Start().ok());
  // A running plan can be renamed and nothing else. A body with a second key, another key, a null
  // name or no key at all gets the same refusal.
  for (const char* body : {R"({"name":"x","status":"y"})", R"({"status":"paused"})", R"({"name":null})", "{}"}) {
    auto r = plans_->Update(json::Parse(body));
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().Message(), kRunningEdit) << body;
  }
  auto renamed = plans_->Update(json::Parse(R"({"name":"Peppers"})"));
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(Row().Name, "Peppers");

  ASSERT_TRUE(plans_->Stop(kReasonUserApi).ok());
  const std::string before = Row().DefinitionSnapshot;
  auto broken = plans_->Update(json::Parse(R"({"schedule":{"a":1},"name":"Other"})"));
  ASSERT_FALSE(broken.ok());
  // The edit is all or nothing: the valid name sent along with the broken schedule is not stored
  // either.
  EXPECT_EQ(Row().DefinitionSnapshot, before);
  EXPECT_EQ(Row().Name, "Peppers");

  // A number sent as a number is truncated; sent as text it is ignored.
  ASSERT_TRUE(plans_->Update(json::Parse(R"({"minCycleInterval":45.9})")).ok());
  ASSERT_TRUE(plans_->Update(json::Parse(R"({"minCycleInterval":"90"})")).ok());
  // 45.9 became 45, and the text "90" after it left that in place.
  EXPECT_EQ(plans_->GetSnapshot()->MinCycleInterval, 45);
  // Any status text is stored as it stands, starting nothing.
  ASSERT_TRUE(plans_->Update(json::Parse(R"({"status":"running"})")).ok());
  EXPECT_EQ(Row().Status, "running");
}

// While paused, a window whose state is active with a current flow may not change, but others may.
// After an accepted edit the stored values are cut down to the contexts the new schedule still
// has.
TEST_F(ActivePlanTest, EditWhilePausedSparesTheWindowThatRunsAFlowAndTrimsTheValues) {
  AddFlow("f1");
  AddFlow("f2");
  const std::string two =
      R"([{"id":"w1","name":"Day","startTime":"06:00","endTime":"12:00","triggers":[{"id":"t1","name":"A","actions":[{"flowId":"f1"}]}]},
          {"id":"w2","name":"Eve","startTime":"12:00","endTime":"20:00","fallbackFlowIds":["f2"]}])";
  auto loaded = plans_->LoadTemplate(AddTemplate("Two", two),
                                     json::Parse(R"({"t_w1_t1_f1":{},"fb_w2_f2":{"dose":1},"stale":{"x":1}})"));
  ASSERT_TRUE(loaded.ok());
  // An entry that fits no context, like "stale", neither fills a gap nor causes one; it just lies
  // there until the next edit of the schedule.
  ASSERT_FALSE(loaded->HasConfigurationGap);
  ASSERT_TRUE(plans_->Start().ok());
  ASSERT_TRUE(plans_->Pause(kReasonUserApi).ok());
  ASSERT_TRUE(
      plans_->UpdateRuntimeState(json::Parse(R"({"windowStates":{"w1":{"status":"active","currentFlowId":"f1"}}})"))
          .ok());

  const std::string changedW1 =
      R"([{"id":"w1","name":"Morning","startTime":"06:00","endTime":"12:00","triggers":[{"id":"t1","name":"A","actions":[{"flowId":"f1"}]}]},
          {"id":"w2","name":"Eve","startTime":"12:00","endTime":"20:00","fallbackFlowIds":["f2"]}])";
  auto refused = plans_->Update(json::Parse(R"({"schedule":)" + changedW1 + "}"));
  ASSERT_FALSE(refused.ok());
  // The window's name is the only change, from "Day" to "Morning", and that is already enough for
  // the refusal.
  EXPECT_EQ(refused.error().Message(), kActiveSlotEdit);

  // Dropping the fallback of w2 (not running) is fine: its values and the stray one go.
  const std::string noFallback =
      R"([{"id":"w1","name":"Day","startTime":"06:00","endTime":"12:00","triggers":[{"id":"t1","name":"A","actions":[{"flowId":"f1"}]}]},
          {"id":"w2","name":"Eve","startTime":"12:00","endTime":"20:00"}])";
  auto edited = plans_->Update(json::Parse(R"({"schedule":)" + noFallback + "}"));
  ASSERT_TRUE(edited.ok()) << edited.error().Message();
  const json::Value values = json::Parse(Row().VariableValues);
  EXPECT_TRUE(values.contains("t_w1_t1_f1"));
  EXPECT_FALSE(values.contains("fb_w2_f2"));
  EXPECT_FALSE(values.contains("stale"));
  EXPECT_FALSE(Row().HasConfigurationGap);
  // The runtime state is not touched by an edit.
  EXPECT_TRUE(DecodeRuntimeState(Row().RuntimeState)->WindowStates->contains("w1"));
}

// A context is one place where a flow runs, so f1 used by two triggers and as a fallback needs
// values three times. The flow with a local variable and the deleted flow need none, which gives 3
// missing.
TEST_F(ActivePlanTest, VariablesListTheContextsThatNeedValues) {
  AddFlow("f1");
  AddFlow("local", R"([{"name":"x","scope":"local"}])");
  AddFlow("gone");
  const std::string windows =
      R"([{"id":"w1","name":"Day","startTime":"06:00","endTime":"20:00","triggers":[
            {"id":"t1","name":"A","description":"first","actions":[{"flowId":"f1"},{"flowId":"local"}]},
            {"id":"t2","name":"B","actions":[{"flowId":"f1"},{"flowId":"gone"}]}],"fallbackFlowIds":["f1"]},
          {"id":"w2","name":"Quiet","startTime":"20:00","endTime":"23:00","triggers":[{"id":"t3","name":"C","actions":[{"flowId":"local"}]}]}])";
  const std::string id = AddTemplate("Mix", windows);
  // Deleted after the template was stored, so the plan is loaded with a window that still names
  // the flow.
  ASSERT_TRUE(db::SoftDeleteFlow(*db_, "gone").ok());
  auto plan = plans_->LoadTemplate(id, std::nullopt);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->MissingVariablesCount, 3);

  auto vars = plans_->GetVariables();
  ASSERT_TRUE(vars.ok()) << vars.error().Message();
  // The one flow of w2 asks for nothing, so the window is left out and not listed with an empty
  // array.
  EXPECT_FALSE(vars->contains("w2"));
  const json::Value& w1 = (*vars)["w1"];
  ASSERT_EQ(w1.size(), 3u);
  // Triggers come in their order, fallbacks after them.
  EXPECT_EQ(w1[0]["contextId"], "t_w1_t1_f1");
  EXPECT_EQ(w1[0]["label"], "Trigger: A (Flow f1)");
  EXPECT_EQ(w1[0]["description"], "first");
  EXPECT_EQ(w1[0]["variables"][0]["name"], "dose");
  EXPECT_EQ(w1[1]["contextId"], "t_w1_t2_f1");
  EXPECT_EQ(w1[2]["contextId"], "fb_w1_f1");
  EXPECT_EQ(w1[2]["triggerId"], "fallback");
  EXPECT_EQ(w1[2]["description"], "Executed when no triggers match");

  // One entry replaced, a null value still counts as given.
  auto updated = plans_->UpdateVariables(json::Parse(R"({"t_w1_t1_f1":{"dose":1},"fb_w1_f1":null})"));
  ASSERT_TRUE(updated.ok());
  // Two of the three contexts are given now.
  EXPECT_EQ(updated->MissingVariablesCount, 1);
  updated = plans_->UpdateVariables(json::Parse(R"({"t_w1_t2_f1":{"dose":2}})"));
  EXPECT_EQ(updated->MissingVariablesCount, 0);
  // The second update did not mention this entry and left it alone: new values are merged by key.
  EXPECT_EQ(json::Parse(Row().VariableValues)["t_w1_t1_f1"]["dose"], 1);
}

// Skipping a window sets its status and a count; skipping a trigger stores an end date and leaves
// the status. Zero or less takes a skip back.
TEST_F(ActivePlanTest, SkipsWriteTheWindowState) {
  LoadReady();
  ASSERT_TRUE(plans_
                  ->UpdateRuntimeState(
                      json::Parse(R"({"windowStates":{"w1":{"status":"completed"}},"lastResetDate":"2026-12-16"})"))
                  .ok());
  ASSERT_TRUE(plans_->UpdateSlotSkip("w1", 2).ok());
  json::Value state = json::Parse(Row().RuntimeState);
  EXPECT_EQ(state["windowStates"]["w1"]["status"], "skipped");
  EXPECT_EQ(state["windowStates"]["w1"]["skipCount"], 2);
  EXPECT_EQ(state["lastResetDate"], "2026-12-16");
  ASSERT_TRUE(plans_->UpdateSlotSkip("w1", 0).ok());
  state = json::Parse(Row().RuntimeState);
  // Taking the skip back leads to "pending" and not to the "completed" from before, which is not
  // remembered.
  EXPECT_EQ(state["windowStates"]["w1"]["status"], "pending");
  EXPECT_FALSE(state["windowStates"]["w1"].contains("skipCount"));
  // An unset time is written out as the zero time, unlike the skip count, which is left out when
  // zero.
  EXPECT_EQ(state["windowStates"]["w1"]["flowStartTime"], db::FormatJsonTime(db::kZeroTime));

  ASSERT_TRUE(plans_->UpdateSlotSkip("nowhere", 1).ok());  // an unknown window gets a state
  ASSERT_TRUE(plans_->UpdateTriggerSkip("w1", "t1", 3).ok());
  state = json::Parse(Row().RuntimeState);
  EXPECT_EQ(state["windowStates"]["nowhere"]["status"], "skipped");
  EXPECT_EQ(state["windowStates"]["w1"]["status"], "pending");  // a trigger skip leaves the status
  // Three days from the 16th end at the midnight that begins the 19th, here in UTC.
  EXPECT_EQ(*db::ParseJsonTime(state["windowStates"]["w1"]["triggerSkips"]["t1"].get<std::string>()),
            At("2026-12-19T00:00:00Z"));
  ASSERT_TRUE(plans_->UpdateTriggerSkip("w1", "t1", -1).ok());
  // With its last entry gone, the whole map is left out of the JSON.
  EXPECT_FALSE(json::Parse(Row().RuntimeState)["windowStates"]["w1"].contains("triggerSkips"));

  // A runtime state that does not read starts from an empty document.
  ASSERT_TRUE(plans_
                  ->MutatePlan([](db::ActivePlan& p) {
                    p.RuntimeState = "";
                    return Status();
                  })
                  .ok());
  ASSERT_TRUE(plans_->UpdateSlotSkip("w1", 1).ok());
  state = json::Parse(Row().RuntimeState);
  // The earlier states, "nowhere" included, are not recovered; the new document holds the skipped
  // window alone.
  EXPECT_EQ(state["windowStates"].size(), 1u);
  EXPECT_FALSE(state.contains("lastResetDate"));
}

// The plan is edited first, so that its 07:00 tells the saved schedule from the template's own
// 06:00.
TEST_F(ActivePlanTest, SaveAsTemplateOverwritesOrCopies) {
  const db::ActivePlan plan = LoadReady();
  ASSERT_TRUE(plans_->Update(json::Parse(R"({"schedule":)" + OneWindow("07:00", "19:00") + "}")).ok());

  auto copy = plans_->SaveAsTemplate("create_new", "Copy", "from the plan");
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  // Neither the template nor the edit gave an interval, so this is the default, carried along.
  EXPECT_EQ(copy->MinCycleInterval, 60);
  ASSERT_EQ(copy->TimeSlots.size(), 1u);
  EXPECT_EQ(copy->TimeSlots[0].StartTime, "07:00");
  // A copy gets new window and trigger ids, while the flow ids stay, since they point to the same
  // stored flows.
  EXPECT_NE(copy->TimeSlots[0].ID, "w1");
  EXPECT_NE(copy->TimeSlots[0].Triggers[0].ID, "t1");
  EXPECT_EQ(copy->TimeSlots[0].Triggers[0].Actions[0].FlowID, "f1");
  auto second = plans_->SaveAsTemplate("create_new", "Copy", "");
  EXPECT_EQ(second.error().Message(), kTemplateNameTaken);
  EXPECT_EQ(plans_->SaveAsTemplate("create_new", "", "").error().Message(), kTemplateNameEmpty);

  auto over = plans_->SaveAsTemplate("overwrite", "ignored", "edited");
  ASSERT_TRUE(over.ok()) << over.error().Message();
  EXPECT_EQ(over->ID, plan.SourceTemplateID);
  // Overwriting takes the new description but keeps the template's name; the one passed in is
  // dropped.
  EXPECT_EQ(over->Name, "Tomatoes");
  EXPECT_EQ(over->Description, "edited");
  EXPECT_EQ(over->TimeSlots[0].StartTime, "07:00");

  // The mode is compared letter by letter, so a capital makes it unknown.
  EXPECT_EQ(plans_->SaveAsTemplate("Overwrite", "", "").error().Message(), kBadSaveMode);
  // The template can be deleted while the plan made from it is loaded; just the way back to it is
  // lost.
  ASSERT_TRUE(TemplateService(*db_).DeleteTemplate(plan.SourceTemplateID).ok());
  EXPECT_EQ(plans_->SaveAsTemplate("overwrite", "", "").error().Message(),
            "original template not found (may have been deleted)");
}

// Changes of the row are a read, a change and a write. If two of them overlapped, the later write
// would bring back what the earlier one had replaced; this test makes them compete.
TEST_F(ActivePlanTest, RowWritesFromSeveralTasksNeverUndoEachOther) {
  LoadReady();
  // Trigger skips while another task keeps rewriting the row: every skip survives.
  constexpr int kSkips = 40;
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    while (!done) (void)plans_->ClearLastError();
  });
  // The trigger ids t0 to t39 need not exist in the schedule; each just adds one entry to the same
  // map, so a lost write shows up as a smaller count.
  for (int i = 0; i < kSkips; ++i) ASSERT_TRUE(plans_->UpdateTriggerSkip("w1", "t" + std::to_string(i), 1).ok());
  done = true;
  // The rewriter has ended before the row is read, so the count is final.
  rewriter.join();
  EXPECT_EQ(DecodeRuntimeState(Row().RuntimeState)->WindowStates->at("w1").TriggerSkips.size(), size_t(kSkips));

  // Two starts at once: one starts the plan, the other is told it runs already.
  for (int round = 0; round < 5; ++round) {
    ClearEvents();
    // Holds both threads until each is ready, so that the two starts really meet.
    std::barrier gate(2);
    std::vector<std::string> answers(2);
    auto start = [&](int i) {
      gate.arrive_and_wait();
      auto r = plans_->Start();
      // Each thread writes its own element, so the vector needs no lock.
      answers[i] = r.ok() ? "ok" : r.error().Message();
    };
    std::thread a(start, 0);
    std::thread b(start, 1);
    a.join();
    b.join();
    // Either thread may win. Sorting makes the comparison independent of that, and relies on the
    // refusal's text sorting after "ok".
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"ok", std::string(kAlreadyRunning)}));
    // The losing start announces nothing.
    EXPECT_EQ(Topics(), std::vector<std::string>{"PROGRAM_START"});
    // A stopped plan can be started again, which sets up the next round; the event of this stop is
    // cleared at its beginning.
    ASSERT_TRUE(plans_->Stop(kReasonUserApi).ok());
  }
}

}  // namespace
}  // namespace vm::scheduling
