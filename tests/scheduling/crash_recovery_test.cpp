// The start-up settling of runs a crash cut off, over a real database file: which devices get the
// emergency OFF, the sessions marked aborted, and the OFF's retries until the board answers.
#include "scheduling/crash_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "db/db_fixture.h"
#include "db/session_store.h"
#include "db/trace_store.h"
#include "scheduling/active_plan_service.h"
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
  EmergencyOff off({.send =
                        [&](const std::string& id) {
                          std::lock_guard lock(mu);
                          ++sent[id];
                          return Status();
                        },
                    .pause = 1ms});
  const auto devices = SettleCutRuns(*db_, off, db::Now());
  off.Wait();

  EXPECT_EQ(devices, (std::vector<std::string>{"dose-pump", "fan", "heater"}));
  EXPECT_EQ(sent, (std::map<std::string, int>{{"dose-pump", 1}, {"fan", 1}, {"heater", 1}}));
  EXPECT_EQ(StatusOf("cut"), db::kSessionAborted);
  EXPECT_EQ(StatusOf("manual"), db::kSessionAborted);
  EXPECT_EQ(StatusOf("done"), db::kSessionCompleted);
  EXPECT_TRUE(db::GetSession(*db_, "cut")->EndTime.has_value());

  // The next start finds nothing left to settle.
  EXPECT_TRUE(SettleCutRuns(*db_, off, db::Now()).empty());
}

TEST_F(CrashRecoveryTest, TheOffIsRetriedUntilTheBoardAnswersAndGivenUpAfterItsAttempts) {
  struct Case {
    const char* name;
    int failures;  // answers refused before the first success
    int calls;
  };
  for (const Case& c :
       {Case{"answers at once", 0, 1}, Case{"back after two refusals", 2, 3}, Case{"never back", 100, 15}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    EmergencyOff off({.send =
                          [&](const std::string&) {
                            return ++calls <= c.failures ? Status(Error("connection error: no answer")) : Status();
                          },
                      .pause = 1ms});
    off.Switch("pump-1");
    off.Wait();
    EXPECT_EQ(calls.load(), c.calls);
  }
}

TEST_F(CrashRecoveryTest, ShutdownEndsTheRetriesAndRefusesNewOnes) {
  std::atomic<int> calls{0};
  EmergencyOff off({.send =
                        [&](const std::string&) {
                          ++calls;
                          return Status(Error("connection error: no answer"));
                        },
                    .pause = 1h});
  off.Switch("pump-1");
  while (calls.load() == 0) std::this_thread::yield();
  off.Shutdown();  // returns although the pause is an hour
  EXPECT_EQ(calls.load(), 1);
  off.Switch("pump-2");
  EXPECT_EQ(calls.load(), 1);
}

// A cut run of the plan, settled before the scheduler starts, as the user's "ignore" would.
TEST_F(CrashRecoveryTest, ACutRunOfThePlanCountsAsRunSoThatItIsNotRepeated) {
  bus::EventBus bus;
  ManualClock clock{*db::ParseJsonTime("2026-12-16T06:30:00Z")};
  TimeService time{nullptr, clock};
  ActivePlanService plans({.db = *db_, .bus = bus, .engine = nullptr, .calendar = &time, .clock = clock});
  auto t = db::DecodeTemplate(json::Parse(R"({"name":"Tomatoes","timeSlots":[
      {"id":"w1","name":"Morning","startTime":"06:00","endTime":"08:00","triggers":[
        {"id":"t1","name":"Dose","repeatMode":"once","actions":[{"flowId":"f1"},{"flowId":"f2"}]},
        {"id":"t2","name":"Mix","actions":[{"flowId":"f3"}]}]},
      {"id":"w0","name":"Night","startTime":"01:00","endTime":"02:00","fallbackFlowIds":["fb"]}]})"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(TemplateService(*db_).CreateTemplate(*t).ok());
  ASSERT_TRUE(plans.LoadTemplate(t->ID, std::nullopt).ok());

  // Nothing cut: nothing written.
  const std::string before = db::FirstActivePlan(*db_)->RuntimeState;
  auto none = SettleInterruptedRuns(plans, time.LocalNow());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(db::FirstActivePlan(*db_)->RuntimeState, before);

  ASSERT_TRUE(plans
                  .MutatePlan([](db::ActivePlan& p) -> Status {
                    p.RuntimeState = R"({"windowStates":{
                        "w1":{"status":"active","activeTriggerId":"t1","currentFlowId":"f1",
                              "triggerQueue":["t1","t2"],"triggerCounts":{"t2":1}},
                        "w0":{"status":"active","currentFlowId":"fb"},
                        "p_manual":{"status":"active","activeTriggerId":"manual_intervention","currentFlowId":"f9"},
                        "w7":{"status":"pending"}},"lastResetDate":"2026-12-16"})";
                    return {};
                  })
                  .ok());
  auto settled = SettleInterruptedRuns(plans, time.LocalNow());
  ASSERT_TRUE(settled.ok()) << settled.error().Message();
  EXPECT_EQ(*settled, (std::vector<std::string>{"p_manual", "w0", "w1"}));

  auto doc = DecodeRuntimeState(db::FirstActivePlan(*db_)->RuntimeState);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->LastResetDate, "2026-12-16");
  const auto& w = *doc->WindowStates;
  for (const char* id : {"w1", "w0", "p_manual"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(w.at(id).ActiveTriggerID.empty());
    EXPECT_TRUE(w.at(id).CurrentFlowID.empty());
    ASSERT_TRUE(w.at(id).TriggerQueue.has_value());
    EXPECT_TRUE(w.at(id).TriggerQueue->empty());
  }
  EXPECT_EQ(w.at("w1").TriggerCounts, (std::map<std::string, int64_t>{{"t1", 1}, {"t2", 1}}));
  EXPECT_EQ(w.at("w1").Status, "active");
  EXPECT_FALSE(w.at("w1").BreakExecuted);
  EXPECT_TRUE(w.at("w0").FallbackExecuted);
  EXPECT_TRUE(w.at("w0").BreakExecuted);
  EXPECT_EQ(w.at("w0").Status, "completed");
  EXPECT_TRUE(w.at("p_manual").TriggerCounts.empty());
  EXPECT_FALSE(w.at("p_manual").BreakExecuted);
  EXPECT_EQ(w.at("w7").Status, "pending");
  bus.Shutdown();
}

}  // namespace
}  // namespace vm::scheduling
