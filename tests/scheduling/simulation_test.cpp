// Simulated time: the next moment of a plan, and /api/simulate over a fake scheduler and a time
// service on a manual clock.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "scheduling/plan_state.h"
#include "scheduling/route_call.h"
#include "scheduling/simulation.h"
#include "scheduling/times.h"

namespace vm::scheduling {
namespace {

// A plan of two windows, 06:00-08:00 "Morning" and 20:00-02:00 "Night" (checked every 15 minutes).
db::ActivePlan TwoWindowPlan(const std::string& runtimeState = "{}") {
  db::ActivePlan p;
  p.ID = "plan";
  // Night ends at an earlier clock time than it starts, so it runs over midnight. Morning has a
  // check interval of 0, which the cases below show being treated as five minutes.
  p.DefinitionSnapshot = json::Dump(json::Parse(R"({"name":"P","timeSlots":[
      {"id":"m","name":"Morning","startTime":"06:00","endTime":"08:00","checkInterval":0},
      {"id":"n","name":"Night","startTime":"20:00","endTime":"02:00","checkInterval":15}]})"));
  p.RuntimeState = runtimeState;
  return p;
}

// Each row gives a moment and a runtime state, and the plan must answer the nearest event after
// that moment. With Morning last checked at 06:59 and the clock at 07:00, the check at 07:04 comes
// before the window's end at 08:00 and Night's start at 20:00, so it wins.
TEST(NextSimulationTarget, TakesTheEarliestMomentAhead) {
  struct Case {
    const char* now;
    std::string state;
    const char* type;
    const char* at;
    const char* description;
  };
  const Case cases[] = {
      {"2026-12-16T05:30:00Z", "{}", simulation_event::kWindowStart, "2026-12-16T06:00:00Z", "Start Window: Morning"},
      // Night active, last checked 22:50: its next check at 23:05 comes before midnight and its end.
      {"2026-12-16T23:00:00Z", R"({"windowStates":{"n":{"status":"active","lastCheck":"2026-12-16T22:50:00Z"}}})",
       simulation_event::kTriggerCheck, "2026-12-16T23:05:00Z", "Trigger Check: Night"},
      // Morning active with no interval and no check yet: its start plus five minutes.
      {"2026-12-16T06:01:00Z", R"({"windowStates":{"m":{"status":"active"}}})", simulation_event::kTriggerCheck,
       "2026-12-16T06:05:00Z", "Trigger Check: Morning"},
      {"2026-12-16T07:00:00Z", R"({"windowStates":{"m":{"status":"active","lastCheck":"2026-12-16T06:59:00Z"}}})",
       simulation_event::kTriggerCheck, "2026-12-16T07:04:00Z", "Trigger Check: Morning"},
      // Nothing active, both windows begun: the next midnight.
      {"2026-12-16T21:00:00Z", "{}", simulation_event::kMidnightReset, "2026-12-17T00:00:00Z",
       "Next Day Reset (Midnight)"},
      // After midnight the night window began yesterday and ends at 02:00.
      {"2026-12-17T01:00:00Z", R"({"windowStates":{"n":{"status":"active","lastCheck":"2026-12-17T00:55:00Z"}}})",
       simulation_event::kTriggerCheck, "2026-12-17T01:10:00Z", "Trigger Check: Night"},
  };
  for (const auto& c : cases) {
    // The zone is UTC, so the plan's "06:00" and the "T06:00:00Z" of a row are the same moment and
    // no offset enters the expected values.
    auto t = NextSimulationTarget(TwoWindowPlan(c.state), ZonedTime{At(c.now), TimeZone::Utc()});
    ASSERT_TRUE(t.ok()) << c.now << ": " << t.error().Message();
    EXPECT_EQ(t->EventType, c.type) << c.now;
    EXPECT_EQ(t->TargetTime, At(c.at)) << c.now;
    EXPECT_EQ(t->Description, c.description) << c.now;
  }

  // A midnight reset belongs to no window, so its JSON must leave the slotId key out altogether.
  auto midnight = NextSimulationTarget(TwoWindowPlan(), ZonedTime{At("2026-12-16T21:00:00Z"), TimeZone::Utc()});
  EXPECT_FALSE(midnight->ToJson().contains("slotId"));
  db::ActivePlan broken = TwoWindowPlan();
  broken.DefinitionSnapshot = "not json";
  auto failed = NextSimulationTarget(broken, ZonedTime{At("2026-12-16T21:00:00Z"), TimeZone::Utc()});
  ASSERT_FALSE(failed.ok());
  // Just the prefix is compared, so the wording of the JSON error behind it may change freely.
  EXPECT_TRUE(failed.error().Message().starts_with("failed to load template snapshot: ")) << failed.error().Message();
}

// Stands in for the scheduler but moves the real time service, so the routes and the assertions
// see the same clock. It keeps a reference, so the time service must outlive it.
class FakeSimulation final : public SimulationControl {
 public:
  explicit FakeSimulation(TimeService& time) : time_(time) {}
  // The interface passes just the flag, so the fake has no start time to hand on. The startTime of
  // a request has to reach the clock by another way than this call.
  void EnableSimulation(bool on) override { time_.EnableSimulation(on, Time::min()); }
  Status ExecuteSimulationStep(Time target) override {
    steps.push_back(target);
    time_.SetVirtualTime(target);
    return {};
  }
  // The answer is fixed and ignores the current time, which lets the API tests expect 06:00:00
  // without setting up a plan.
  Result<SimulationTarget> CalculateNextSimulationStep() override {
    return SimulationTarget{At("2026-12-16T06:00:00Z"), TimeZone::Utc(), simulation_event::kWindowStart,
                            "Start Window: Morning", "m"};
  }
  std::vector<Time> steps;

 private:
  TimeService& time_;
};

class SimulationApiTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterSimulationRoutes(router_.Prefix("/api/simulate"), control_, time_); }

  // The order of these members matters: the time service is built on the clock, and the fake on
  // the time service. The router is destroyed first, before the objects that were given to its
  // routes.
  ManualClock clock_{At("2026-12-16T05:30:00Z")};
  TimeService time_{nullptr, clock_};
  FakeSimulation control_{time_};
  http::Router router_;
};

TEST_F(SimulationApiTest, RefusalsAndTheirTexts) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* error;
  };
  // The step is refused because simulation is off, not because of its body. It relies on no other
  // row switching the mode on.
  const Case cases[] = {
      {"/api/simulate/step", "{}", 400, "Simulation mode is not enabled"},
      {"/api/simulate/enable", "", 400, "Invalid request body"},
      {"/api/simulate/enable", R"({"enable":"yes"})", 400, "Invalid request body"},
      {"/api/simulate/enable", R"({"enable":true,"startTime":"tomorrow"})", 400,
       "Invalid startTime format (use RFC3339)"},
  };
  for (const auto& c : cases) {
    Reply r = CallRoute(router_, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    // The whole body is compared, so an extra key in a refusal fails the test as well as a changed
    // text.
    EXPECT_EQ(r.body, json::Map({{"success", false}, {"error", c.error}})) << c.path << " " << c.body;
  }
  // The last row asked for enable true with an unreadable start time. A refusal must not leave the
  // mode switched on.
  EXPECT_FALSE(time_.IsSimulating());

  // Switching off reads no start time at all.
  Reply off = CallRoute(router_, "POST", "/api/simulate/enable", R"({"enable":false,"startTime":"tomorrow"})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body["message"], "Simulation mode set to false");
  // With simulation off the status offers neither a next target nor an error about one, even
  // though the fake would always supply a target.
  Reply status = CallRoute(router_, "GET", "/api/simulate/status");
  EXPECT_FALSE(status.body["data"].contains("nextTarget"));
  EXPECT_FALSE(status.body["data"].contains("nextError"));
}

TEST_F(SimulationApiTest, EnableStepAndJump) {
  Reply on =
      CallRoute(router_, "POST", "/api/simulate/enable", R"({"enable":true,"startTime":"2026-12-16T05:59:00Z"})");
  ASSERT_EQ(on.status, 200) << json::Dump(on.body);
  EXPECT_EQ(on.body["message"], "Simulation mode set to true");
  EXPECT_TRUE(time_.IsSimulating());
  EXPECT_EQ(time_.Now(), At("2026-12-16T05:59:00Z"));
  Reply status = CallRoute(router_, "GET", "/api/simulate/status");
  // The text is written out here instead of using the constant, so a change to the value that
  // clients receive shows up.
  EXPECT_EQ(status.body["data"]["nextTarget"]["eventType"], "WINDOW_START");

  Reply step = CallRoute(router_, "POST", "/api/simulate/step", "not json");  // read leniently: the next step
  ASSERT_EQ(step.status, 200) << json::Dump(step.body);
  EXPECT_EQ(step.body["message"], "Stepped to 06:00:00 (Start Window: Morning)");
  EXPECT_EQ(control_.steps.back(), At("2026-12-16T06:00:00Z"));

  // The jump goes back in time, from December 2026 to June 2025, and is accepted. The message
  // shows 10:00:00, the clock time at the offset sent, while the service stands at 08:00 UTC.
  Reply jump = CallRoute(router_, "POST", "/api/simulate/step", R"({"targetTime":"2025-06-01T10:00:00+02:00"})");
  ASSERT_EQ(jump.status, 200) << json::Dump(jump.body);
  EXPECT_EQ(jump.body["message"], "Stepped to 10:00:00 (Manual Jump)");
  EXPECT_EQ(jump.body["data"]["description"], "Manual Jump");
  // The reply is parsed before comparing, so the check holds for whichever offset the text is
  // written in.
  EXPECT_EQ(*db::ParseJsonTime(jump.body["data"]["virtualTime"].get<std::string>()), At("2025-06-01T08:00:00Z"));
  EXPECT_EQ(time_.Now(), At("2025-06-01T08:00:00Z"));

  // A clock time without a date names no moment, so it is refused instead of being read as today.
  Reply bad = CallRoute(router_, "POST", "/api/simulate/step", R"({"targetTime":"10:00"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "Invalid targetTime format");
}

}  // namespace
}  // namespace vm::scheduling
