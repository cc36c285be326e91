// The start-up settling of runs a crash cut off, over a real database file: which devices get the
// emergency OFF, the sessions marked aborted, the OFF's retries until the board answers, and the
// active plan's crash report from its detection to its resolution.
#include "scheduling/crash_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "db/db_fixture.h"
#include "db/flow_store.h"
#include "db/session_store.h"
#include "db/settings_repo.h"
#include "db/trace_store.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/stepped_timer.h"
#include "scheduling/template_service.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;

class CrashRecoveryTest : public db::MigratedDbTest {
 protected:
  void Session(const std::string& id, const std::string& status) {
    db::Session s;
    s.ID = id;
    s.Status = status;
    s.StartTime = db::Now();
    ASSERT_TRUE(db::CreateSession(*db_, s, 0s).ok());
  }
  void ActuatorSet(const std::string& session, const std::string& device, const std::string& action,
                   json::Value params = json::Value::object()) {
    db::ExecutionTrace t;
    t.SessionID = session;
    t.Timestamp = db::Now();
    t.EventType = "ACTUATOR_SET";
    t.DataJSON = json::Dump(
        json::Map({{"inputs", json::Map({{"deviceId", device}, {"action", action}, {"params", std::move(params)}})}}));
    ASSERT_TRUE(db::InsertTrace(*db_, t, 0s).ok());
  }
  std::string StatusOf(const std::string& id) { return db::GetSession(*db_, id)->Status; }
  void SetSetting(const std::string& key, const std::string& value) {
    db::SystemSetting s;
    s.Key = key;
    s.Value = value;
    ASSERT_TRUE(db::SaveSystemSetting(*db_, s).ok());
  }
};

TEST_F(CrashRecoveryTest, EveryDeviceACutRunMayHaveSwitchedOnGetsOneOffAndTheRunsAreAborted) {
  Session("cut", db::kSessionRunning);
  Session("manual", db::kSessionRunning);
  Session("done", db::kSessionCompleted);
  ActuatorSet("cut", "dose-pump", "DOSE", json::Map({{"amount", 40}}));
  ActuatorSet("cut", "mixer", "SET_SPEED", json::Map({{"value", 0}}));  // switches nothing on
  ActuatorSet("cut", "fan", "SET_SPEED", json::Map({{"value", 60}}));
  ActuatorSet("cut", "light", "OFF");
  ActuatorSet("cut", "valve", "PULSE_OFF");
  ActuatorSet("cut", "dose-pump", "ON");  // named twice, switched off once
  ActuatorSet("manual", "heater", "RUN_FOR", json::Map({{"duration", 30}}));
  ActuatorSet("manual", "", "ON");     // no device: nothing to send to
  ActuatorSet("done", "drain", "ON");  // a run that ended switched its own devices back

  std::mutex mu;
  std::map<std::string, int> sent;
  EmergencyOff off({.owe = [&](const std::string& id) {
    std::lock_guard lock(mu);
    ++sent[id];
    return Status();
  }});
  const auto devices = SettleCutRuns(*db_, off, db::Now());

  EXPECT_EQ(devices, (std::vector<std::string>{"dose-pump", "fan", "heater"}));
  EXPECT_EQ(sent, (std::map<std::string, int>{{"dose-pump", 1}, {"fan", 1}, {"heater", 1}}));
  EXPECT_EQ(StatusOf("cut"), db::kSessionAborted);
  EXPECT_EQ(StatusOf("manual"), db::kSessionAborted);
  EXPECT_EQ(StatusOf("done"), db::kSessionCompleted);
  EXPECT_TRUE(db::GetSession(*db_, "cut")->EndTime.has_value());

  // The next start finds nothing left to settle.
  EXPECT_TRUE(SettleCutRuns(*db_, off, db::Now()).empty());
}

// An OFF that cannot be written down leaves the cut runs recorded as running: the next start
// reads their devices again and owes them once more, instead of forgetting them as aborted.
TEST_F(CrashRecoveryTest, RunsStayRunningUntilEveryEmergencyOffIsWrittenDown) {
  Session("cut", db::kSessionRunning);
  ActuatorSet("cut", "dose-pump", "ON");
  ActuatorSet("cut", "fan", "ON");

  std::vector<std::string> tried;
  EmergencyOff failing({.owe = [&](const std::string& id) {
    tried.push_back(id);
    return id == "fan" ? Status(Error("disk I/O error")) : Status();
  }});
  EXPECT_EQ(SettleCutRuns(*db_, failing, db::Now()), (std::vector<std::string>{"dose-pump", "fan"}));
  EXPECT_FALSE(failing.AllOwed());
  EXPECT_EQ(StatusOf("cut"), db::kSessionRunning);

  EmergencyOff next({.owe = [&](const std::string& id) {
    tried.push_back(id);
    return Status();
  }});
  EXPECT_EQ(SettleCutRuns(*db_, next, db::Now()), (std::vector<std::string>{"dose-pump", "fan"}));
  EXPECT_EQ(StatusOf("cut"), db::kSessionAborted);
  EXPECT_EQ(tried, (std::vector<std::string>{"dose-pump", "fan", "dose-pump", "fan"}));
}

// A plan whose run a crash cut off, over the real active-plan service with a timer the test fires.
class PlanCrashTest : public CrashRecoveryTest {
 protected:
  void SetUp() override {
    CrashRecoveryTest::SetUp();
    auto timer = std::make_unique<SteppedTimer>();
    timer_ = timer.get();
    plans_ = std::make_unique<ActivePlanService>(ActivePlanService::Options{.db = *db_,
                                                                            .bus = bus_,
                                                                            .engine = nullptr,
                                                                            .calendar = &time_,
                                                                            .clock = clock_,
                                                                            .crashTimer = std::move(timer)});
    auto t = db::DecodeTemplate(json::Parse(R"({"name":"Tomatoes","timeSlots":[
        {"id":"w1","name":"Morning","startTime":"06:00","endTime":"08:00","triggers":[
          {"id":"t1","name":"Dose","repeatMode":"once","actions":[{"flowId":"f0"},{"flowId":"f1"},{"flowId":"f2"}]},
          {"id":"t2","name":"Mix","actions":[{"flowId":"f3"}]}]},
        {"id":"w0","name":"Night","startTime":"01:00","endTime":"02:00","fallbackFlowIds":["fb"]}]})"));
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(TemplateService(*db_).CreateTemplate(*t).ok());
    auto plan = plans_->LoadTemplate(t->ID, std::nullopt);
    ASSERT_TRUE(plan.ok());
    planId_ = plan->ID;
    // The flow the crash cut off names a valve whose command never reached the trace table.
    db::Flow f;
    f.ID = "f1";
    f.Name = "Dose A";
    f.NodesJSON = json::Dump(json::Parse(R"([
        {"id":"s","type":"START","params":{}},
        {"id":"d","type":"ACTUATOR_SET","params":{"deviceId":"dose-pump","action":"DOSE"}},
        {"id":"v","type":"ACTUATOR_SET","params":{"deviceId":"valve","action":"ON"}},
        {"id":"r","type":"SENSOR_READ","params":{"deviceId":"ph-probe"}}])"));
    ASSERT_TRUE(db::InsertFlow(*db_, f).ok());
    Cut(R"("w1":{"status":"running","activeTriggerId":"t1","currentFlowId":"f1","triggerQueue":["t1","t2"],
                 "triggerCounts":{"t2":1}})");
  }
  void TearDown() override {
    plans_->Shutdown();
    bus_.Shutdown();
    CrashRecoveryTest::TearDown();
  }

  // The plan as the cut process left it: running, with these window states.
  void Cut(const std::string& windows) {
    ASSERT_TRUE(plans_
                    ->MutatePlan([&](db::ActivePlan& p) -> Status {
                      p.Status = db::plan_status::kRunning;
                      p.StoppedAt.reset();
                      p.RuntimeState = R"({"windowStates":{)" + windows + R"(},"lastResetDate":"2026-12-16"})";
                      return {};
                    })
                    .ok());
  }
  // A run of the plan's trigger, as the history recorder keeps it.
  void PlanSession(const std::string& id, const std::string& status, const std::string& slot,
                   const std::string& trigger) {
    db::Session s;
    s.ID = id;
    s.ProgramID = planId_;
    s.WindowID = slot;
    s.TriggerID = trigger;
    s.Status = status;
    s.StartTime = db::Now();
    ASSERT_TRUE(db::CreateSession(*db_, s, 0s).ok());
  }
  ActivePlanRuntimeState Doc() { return *DecodeRuntimeState(db::FirstActivePlan(*db_)->RuntimeState); }
  std::string PlanStatus() { return db::FirstActivePlan(*db_)->Status; }

  // Records each OFF and answers at once.
  struct Offs {
    std::mutex mu;
    std::vector<std::string> sent;
    EmergencyOff off{{.owe = [this](const std::string& id) {
      std::lock_guard lock(mu);
      sent.push_back(id);
      return Status();
    }}};
    std::vector<std::string> Sent() {
      std::lock_guard lock(mu);
      return sent;
    }
  };

  bus::EventBus bus_;
  ManualClock clock_{*db::ParseJsonTime("2026-12-16T06:30:00Z")};
  TimeService time_{nullptr, clock_};
  SteppedTimer* timer_ = nullptr;
  std::unique_ptr<ActivePlanService> plans_;
  std::string planId_;
};

TEST_F(PlanCrashTest, ACutRunPausesThePlanWithAReportAndSwitchesOffWhatItMayHaveSwitched) {
  SetSetting(kCrashTimeoutKey, "7");
  PlanSession(planId_ + "_flow_0_1_a", db::kSessionCompleted, "w1", "t1");  // the trigger's first flow, done
  PlanSession(planId_ + "_flow_1_2_b", db::kSessionRunning, "w1", "t1");    // the cut one
  PlanSession("m_w9_f9", db::kSessionRunning, "w9", "manual_intervention");
  ActuatorSet(planId_ + "_flow_0_1_a", "mixer", "PULSE_ON");
  ActuatorSet(planId_ + "_flow_1_2_b", "dose-pump", "DOSE", json::Map({{"amount", 40}}));
  ActuatorSet(planId_ + "_flow_1_2_b", "light", "OFF");
  ActuatorSet("m_w9_f9", "heater", "ON");

  Offs offs;
  auto crashed = plans_->RecoverFromCrash(offs.off);
  ASSERT_TRUE(crashed.ok()) << crashed.error().Message();
  EXPECT_TRUE(*crashed);

  // Switched off: the plan's recent switching rows, the cut flow's own blocks (the valve), and the
  // other cut run (the heater). Nothing that was switched off, nor the sensor.
  auto sent = offs.Sent();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"dose-pump", "heater", "mixer", "valve"}));
  EXPECT_EQ(StatusOf(planId_ + "_flow_1_2_b"), db::kSessionAborted);
  EXPECT_EQ(StatusOf("m_w9_f9"), db::kSessionAborted);
  EXPECT_EQ(StatusOf(planId_ + "_flow_0_1_a"), db::kSessionCompleted);

  EXPECT_EQ(PlanStatus(), db::plan_status::kPaused);
  const auto doc = Doc();
  ASSERT_TRUE(doc.CrashInfo.has_value());
  const CrashReport& r = *doc.CrashInfo;
  EXPECT_EQ(r.SlotID, "w1");
  EXPECT_EQ(r.SlotName, "Morning");
  EXPECT_EQ(r.TriggerID, "t1");
  EXPECT_EQ(r.TriggerName, "Dose");
  EXPECT_EQ(r.InterruptedFlowID, "f1");
  EXPECT_EQ(r.PendingFlowIDs, (std::vector<std::string>{"f2"}));
  EXPECT_EQ(r.PreCrashStatus, "running");
  EXPECT_FALSE(r.Resolved);
  EXPECT_EQ(r.AutoResolveTimeout, 7);
  EXPECT_EQ(r.DefaultAction, "ignore");
  EXPECT_EQ(r.SwitchedDevices, (std::vector<std::string>{"dose-pump"}));
  EXPECT_EQ(r.DetectedAt, clock_.Now());
  // The window keeps its run for a resume; only "running" becomes "active".
  const auto& w = doc.WindowStates->at("w1");
  EXPECT_EQ(w.Status, "active");
  EXPECT_EQ(w.ActiveTriggerID, "t1");
  EXPECT_EQ(w.CurrentFlowID, "f1");
  EXPECT_EQ(w.TriggerQueue, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(timer_->Armed());
  EXPECT_EQ(timer_->Delay(), 7s);

  // The next start finds the report pending: no new report, no OFF, no timer.
  Offs again;
  auto pending = plans_->RecoverFromCrash(again.off);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(*pending);
  EXPECT_TRUE(again.Sent().empty());
  EXPECT_EQ(Doc().CrashInfo->DetectedAt, r.DetectedAt);
  EXPECT_EQ(timer_->Armings(), 1);
}

TEST_F(PlanCrashTest, WithoutARunInProgressThereIsNoReportButCutRunsAreStillSettled) {
  Cut(R"("w1":{"status":"active","triggerCounts":{"t1":1}})");
  Session("test-run", db::kSessionRunning);
  ActuatorSet("test-run", "pump", "ON");
  Offs offs;
  auto crashed = plans_->RecoverFromCrash(offs.off);
  ASSERT_TRUE(crashed.ok());
  EXPECT_FALSE(*crashed);
  EXPECT_EQ(offs.Sent(), (std::vector<std::string>{"pump"}));
  EXPECT_EQ(StatusOf("test-run"), db::kSessionAborted);
  EXPECT_EQ(PlanStatus(), db::plan_status::kRunning);
  EXPECT_FALSE(Doc().CrashInfo.has_value());
  EXPECT_FALSE(timer_->Armed());
}

TEST_F(PlanCrashTest, TheSettingsFallBackToTheirDefaults) {
  struct Case {
    const char* timeout;
    const char* action;
    int64_t wantTimeout;
    const char* wantAction;
  };
  for (const Case& c : {Case{"0", "", 60, "ignore"}, Case{"-5", "stop", 60, "stop"},
                        Case{"abc", "Resume", 60, "Resume"}, Case{"12", "resume", 12, "resume"}}) {
    SCOPED_TRACE(c.timeout);
    SetSetting(kCrashTimeoutKey, c.timeout);
    SetSetting(kCrashActionKey, c.action);
    Cut(R"("w1":{"status":"active","activeTriggerId":"t1"})");
    Offs offs;
    ASSERT_TRUE(plans_->RecoverFromCrash(offs.off).ok());
    const auto r = *Doc().CrashInfo;
    EXPECT_EQ(r.AutoResolveTimeout, c.wantTimeout);
    EXPECT_EQ(r.DefaultAction, c.wantAction);
    // A trigger with no current flow: a report all the same, the flow empty and nothing pending.
    EXPECT_TRUE(r.InterruptedFlowID.empty());
    EXPECT_TRUE(r.PendingFlowIDs.empty());
    ASSERT_TRUE(plans_->ResolveCrash("ignore").ok());
  }
}

// Every resolution but a resume settles the cut run, so the trigger limited to once does not start
// its flows (and dose) again.
TEST_F(PlanCrashTest, EachResolutionSettlesThePlanAndTheWindowItsOwnWay) {
  struct Case {
    const char* action;
    const char* status;
    bool settled;  // the trigger counted and the window's run cleared
  };
  for (const Case& c : {Case{"ignore", "running", true}, Case{"stop", "stopped", true}, Case{"Resume", "paused", true},
                        Case{"resume", "running", false}}) {
    SCOPED_TRACE(c.action);
    Cut(R"("w1":{"status":"running","activeTriggerId":"t1","currentFlowId":"f1","triggerQueue":["t1","t2"],
                 "triggerCounts":{"t2":1}})");
    Offs offs;
    ASSERT_TRUE(plans_->RecoverFromCrash(offs.off).ok());
    ASSERT_TRUE(plans_->ResolveCrash(c.action).ok());
    const auto plan = db::FirstActivePlan(*db_);
    EXPECT_EQ(plan->Status, c.status);
    EXPECT_EQ(plan->StoppedAt.has_value(), std::string(c.action) == "stop");
    const auto doc = Doc();
    EXPECT_TRUE(doc.CrashInfo->Resolved);
    const auto& w = doc.WindowStates->at("w1");
    if (c.settled) {
      EXPECT_EQ(w.TriggerCounts, (std::map<std::string, int64_t>{{"t1", 1}, {"t2", 1}}));
      EXPECT_TRUE(w.ActiveTriggerID.empty());
      EXPECT_TRUE(w.CurrentFlowID.empty());
      EXPECT_EQ(w.TriggerQueue, std::vector<std::string>{});
    } else {
      EXPECT_EQ(w.TriggerCounts, (std::map<std::string, int64_t>{{"t2", 1}}));
      EXPECT_EQ(w.CurrentFlowID, "f1");
    }
    // A resolved report may be resolved again; the action applies once more.
    EXPECT_TRUE(plans_->ResolveCrash(c.action).ok());
  }
}

TEST_F(PlanCrashTest, ACutFallbackClosesItsWindowAndASecondCutWindowIsSettledAsIgnored) {
  Cut(R"("w0":{"status":"active","currentFlowId":"fb"},
         "w1":{"status":"active","activeTriggerId":"t1","currentFlowId":"f1"},
         "w7":{"status":"pending"})");
  Offs offs;
  ASSERT_TRUE(plans_->RecoverFromCrash(offs.off).ok());
  auto doc = Doc();
  // The report takes the first window in id order; the other is settled at once.
  EXPECT_EQ(doc.CrashInfo->SlotID, "w0");
  EXPECT_TRUE(doc.CrashInfo->TriggerID.empty());
  EXPECT_EQ(doc.WindowStates->at("w1").TriggerCounts, (std::map<std::string, int64_t>{{"t1", 1}}));
  EXPECT_TRUE(doc.WindowStates->at("w1").CurrentFlowID.empty());
  ASSERT_TRUE(plans_->ResolveCrash("ignore").ok());
  doc = Doc();
  const auto& w0 = doc.WindowStates->at("w0");
  EXPECT_TRUE(w0.FallbackExecuted);
  EXPECT_TRUE(w0.BreakExecuted);
  EXPECT_EQ(w0.Status, "completed");
  EXPECT_TRUE(w0.CurrentFlowID.empty());
  EXPECT_EQ(doc.WindowStates->at("w7").Status, "pending");
}

TEST_F(PlanCrashTest, TheTimeOutResolvesByTheDefaultAndARefusedResumeAsIgnore) {
  struct Case {
    const char* action;
    const char* status;
  };
  // Without a scheduler the resume is refused: the trigger must still count as run.
  for (const Case& c : {Case{"ignore", "running"}, Case{"stop", "stopped"}, Case{"resume", "running"}}) {
    SCOPED_TRACE(c.action);
    SetSetting(kCrashActionKey, c.action);
    Cut(R"("w1":{"status":"active","activeTriggerId":"t1","currentFlowId":"f1"})");
    Offs offs;
    ASSERT_TRUE(plans_->RecoverFromCrash(offs.off).ok());
    ASSERT_TRUE(timer_->Fire());
    EXPECT_EQ(PlanStatus(), c.status);
    const auto doc = Doc();
    EXPECT_TRUE(doc.CrashInfo->Resolved);
    EXPECT_EQ(doc.WindowStates->at("w1").TriggerCounts, (std::map<std::string, int64_t>{{"t1", 1}}));
  }
  // Unloaded before the time-out: the timer finds nothing to do.
  Cut(R"("w1":{"status":"active","activeTriggerId":"t1"})");
  Offs offs;
  ASSERT_TRUE(plans_->RecoverFromCrash(offs.off).ok());
  ASSERT_TRUE(plans_->Unload().ok());
  EXPECT_TRUE(timer_->Fire());
  EXPECT_FALSE(db::FirstActivePlan(*db_).ok());
}

// The grower may resume or start the paused plan without answering the report: the cut trigger
// still counts as run, so it does not dose again.
TEST_F(PlanCrashTest, AnOrdinaryResumeOrStartSettlesAPendingReportAsIgnored) {
  for (const char* how : {"resume", "start"}) {
    SCOPED_TRACE(how);
    Cut(R"("w1":{"status":"active","activeTriggerId":"t1","currentFlowId":"f1"})");
    Offs offs;
    ASSERT_TRUE(plans_->RecoverFromCrash(offs.off).ok());
    auto plan = std::string(how) == "resume" ? plans_->Resume() : plans_->Start();
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(PlanStatus(), "running");
    const auto doc = Doc();
    EXPECT_TRUE(doc.CrashInfo->Resolved);
    EXPECT_EQ(doc.WindowStates->at("w1").TriggerCounts, (std::map<std::string, int64_t>{{"t1", 1}}));
    EXPECT_TRUE(doc.WindowStates->at("w1").ActiveTriggerID.empty());
  }
}

TEST_F(PlanCrashTest, AResolutionWithoutAReportIsRefused) {
  Status st = plans_->ResolveCrash("ignore");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), kNoCrashReport);
}

}  // namespace
}  // namespace vm::scheduling
