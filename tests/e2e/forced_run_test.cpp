// Forced trigger runs and manual flows inside the real server, on a simulated board: what they
// refuse and with which text, what a run that is refused leaves for the next one, how a forced
// run treats a skip, a break trigger and a stop of the plan, and where a manual flow is filed.
// The simulated time stays before the plan's one window, so nothing runs unless a test asks for it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_sim.h"
#include "board_writes.h"
#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"
#include "run_timing.h"
#include "udp_rig.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kPinA = 7;  // the first pump, D7
constexpr int kPinB = 8;  // the second pump, D8

// A trigger that runs `flows` in order; "continue" or "break".
json::Value Trigger(const std::string& id, const std::vector<std::string>& flows,
                    const std::string& behavior = "continue") {
  json::Value actions = json::Value::array();
  for (size_t i = 0; i < flows.size(); ++i)
    actions.push_back(json::Value{{"flowId", flows[i]}, {"order", static_cast<int64_t>(i)}});
  return {{"id", id},
          {"name", "Water " + id},
          {"behavior", behavior},
          {"conditionEnabled", false},
          {"actions", std::move(actions)}};
}

// The two route groups that both serve forced runs and manual flows.
const std::vector<std::string> kGroups = {"/api/activeplan", "/api/active-program"};

// One controller on the simulated board's UDP port with two generic pumps, on D7 and D8, online;
// a /ws listener from the start.
class ForcedRunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    srv_.StartHealthy();
    controller_ = AddOnlineUdpController(srv_, *udp);
    ASSERT_FALSE(controller_.empty());
    pumpA_ = MakePump("Pump A", "D7");
    pumpB_ = MakePump("Pump B", "D8");
    ASSERT_FALSE(pumpA_.empty());
    ASSERT_FALSE(pumpB_.empty());
    ASSERT_EQ(Status("devices", pumpA_), "online");
    ASSERT_EQ(Status("devices", pumpB_), "online");
    ws_ = std::make_unique<WsListener>(srv_);
    ASSERT_TRUE(ws_->Welcomed());
  }

  std::string MakePump(const std::string& name, const std::string& port) {
    return AddPump(srv_, controller_, name, port);
  }

  HttpReply Post(const std::string& path, const std::string& body = "{}") {
    return Http("POST", srv_.Url(path), body, kJson);
  }
  HttpReply Get(const std::string& path) { return Http("GET", srv_.Url(path)); }

  std::string Status(const std::string& table, const std::string& id) { return StoredStatus(srv_, table, id); }

  void PutPulseFlow(const std::string& id, const std::string& device, int seconds) {
    e2e::PutPulseFlow(srv_, id, device, seconds);
  }

  // START -> WAIT `seconds` -> END.
  void PutWaitFlow(const std::string& id, int seconds) {
    PutFlow(srv_, id,
            Nodes({Node("s", "START", json::Value::object()),
                   Node("w", "WAIT", {{"label", "Hold"}, {"duration", seconds}, {"durationUnit", "sec"}}),
                   Node("e", "END", json::Value::object())}),
            Chain({"s", "w", "e"}));
  }

  // START -> WAIT `seconds` -> the first pump on for one second -> END.
  void PutWaitThenPulseFlow(const std::string& id, int seconds) {
    PutFlow(srv_, id,
            Nodes({Node("s", "START", json::Value::object()),
                   Node("w", "WAIT", {{"label", "Hold"}, {"duration", seconds}, {"durationUnit", "sec"}}),
                   Node("a", "ACTUATOR_SET",
                        {{"label", "Pulse"}, {"deviceId", pumpA_}, {"action", "PULSE_ON"}, {"duration", 1}}),
                   Node("e", "END", json::Value::object())}),
            Chain({"s", "w", "a", "e"}));
  }

  // A template of the one morning window 06:00-08:00 with these triggers.
  std::string MorningTemplate(const json::Value& triggers) {
    json::Value slots = json::Value::array({json::Value{{"id", "w1"},
                                                        {"name", "Morning"},
                                                        {"startTime", "06:00"},
                                                        {"endTime", "08:00"},
                                                        {"checkInterval", 60},
                                                        {"triggers", triggers}}});
    HttpReply r = Post("/api/templates",
                       json::Dump(json::Value{{"name", "Tomatoes"}, {"minCycleInterval", 60}, {"timeSlots", slots}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return Data(r).value("id", "");
  }

  // Loads the template with the simulated time at 05:00, an hour before its window; answers the
  // plan's id.
  std::string Load(const std::string& templateId) {
    HttpReply r = Post("/api/activeplan/load", json::Dump(json::Value{{"templateId", templateId}}));
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string planId = Data(r).value("id", "");
    r = Post("/api/simulate/enable", json::Dump(json::Value{{"enable", true}, {"startTime", At("05:00")}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return planId;
  }
  std::string LoadAndStart(const std::string& templateId) {
    const std::string planId = Load(templateId);
    HttpReply r = Post("/api/activeplan/start");
    EXPECT_EQ(r.status, 200) << r.body;
    return planId;
  }

  HttpReply ForceRun(const std::string& slot, const std::string& trigger,
                     const std::string& group = "/api/activeplan") {
    return Post(group + "/slots/" + slot + "/triggers/" + trigger + "/force-run");
  }
  HttpReply Manual(const std::string& flowId, const std::string& group = "/api/activeplan") {
    return Post(group + "/manual-flow", json::Dump(json::Value{{"flowId", flowId}}));
  }
  static std::string ErrorOf(const HttpReply& r) { return Body(r).value("error", ""); }

  // The stored runtime state of one window, null when it has none.
  json::Value WindowState(const std::string& windowId) { return PlanWindowState(srv_, windowId); }

  // The data of the first TRIGGER_EXECUTED of this trigger whose flows start with `firstFlow`.
  std::optional<json::Value> Executed(const std::string& triggerId, const std::string& firstFlow) {
    return ws_->WaitFor(
        "TRIGGER_EXECUTED",
        [&](const json::Value& d) {
          const json::Value flows = d.value("flowIds", json::Value::array());
          return d.value("triggerId", "") == triggerId && flows.is_array() && !flows.empty() && flows[0] == firstFlow;
        },
        kEventLimit);
  }
  // How many TRIGGER_EXECUTED of manual runs of this flow have arrived.
  size_t ManualRunsEnded(const std::string& flowId) {
    size_t n = 0;
    for (const auto& m : ws_->Messages()) {
      if (m.value("type", "") != "TRIGGER_EXECUTED" || !m.contains("data")) continue;
      const json::Value& d = m["data"];
      n += d.value("triggerId", "") == "manual_intervention" &&
           d.value("flowIds", json::Value()) == json::Value::array({flowId});
    }
    return n;
  }

  std::vector<json::Value> Writes() const { return CommandArgs(board_); }
  std::string WritesText() const { return json::Dump(json::Value(Writes())); }
  size_t Ons(int pin) const {
    size_t n = 0;
    for (const auto& w : Writes()) n += w.is_array() && w.size() >= 2 && w[0] == pin && w[1] == 1;
    return n;
  }
  size_t Offs(int pin) const {
    size_t n = 0;
    for (const auto& w : Writes()) n += w == json::Value::array({pin, 0});
    return n;
  }

  long CompletedSessions(const std::string& session) {
    return CountRows(srv_, "SELECT COUNT(*) FROM sessions WHERE id = ? AND status = 'COMPLETED'", &session);
  }

  sim::BoardSim board_;
  ServerProcess srv_;
  std::string controller_, pumpA_, pumpB_;
  std::unique_ptr<WsListener> ws_;
};

TEST_F(ForcedRunE2E, AForcedRunIsRefusedOnAPlanNotUnderWayAndForAWindowOrTriggerThePlanLacks) {
  PutPulseFlow("pulse", pumpA_, 1);
  const std::string tpl = MorningTemplate(json::Value::array({Trigger("t1", {"pulse"})}));
  ASSERT_FALSE(tpl.empty());
  Load(tpl);
  for (const auto& group : kGroups) {
    SCOPED_TRACE(group);
    HttpReply r = ForceRun("w1", "t1", group);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(ErrorOf(r), "active plan must be running or paused to execute trigger") << r.body;
  }

  ASSERT_EQ(Post("/api/activeplan/start").status, 200);
  struct Case {
    std::string slot, trigger;
  };
  for (const auto& group : kGroups) {
    for (const auto& c : std::vector<Case>{{"w9", "t1"}, {"w1", "t9"}, {"w9", "t9"}}) {
      SCOPED_TRACE(group + " " + c.slot + "/" + c.trigger);
      HttpReply r = ForceRun(c.slot, c.trigger, group);
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(ErrorOf(r), "slot or trigger not found in active plan") << r.body;
    }
  }
  EXPECT_EQ(Data(Get("/api/activeplan"))["status"], "running");
  EXPECT_TRUE(Writes().empty()) << WritesText();
}

TEST_F(ForcedRunE2E, AManualFlowOutsideEveryWindowIsFiledUnderManualOperationsAndHoldsOffAForcedRun) {
  PutWaitThenPulseFlow("hold", 4);
  PutPulseFlow("pulse", pumpA_, 1);
  const std::string tpl = MorningTemplate(json::Value::array({Trigger("t1", {"pulse"})}));
  ASSERT_FALSE(tpl.empty());
  const std::string planId = LoadAndStart(tpl);
  ASSERT_FALSE(planId.empty());

  for (const auto& group : kGroups) {
    SCOPED_TRACE(group);
    HttpReply r = Manual("hold", group);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ErrorOf(r), "manual flow can only be executed when plan is paused, loaded, or stopped (current: running)")
        << r.body;
  }
  EXPECT_EQ(Ons(kPinA), 0u) << WritesText();

  ASSERT_EQ(Post("/api/activeplan/pause").status, 200);
  HttpReply r = Manual("hold");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Manual flow execution started");
  const std::string contextId = "m_" + planId + "_manual_hold";
  EXPECT_EQ(Sorted(Data(r)), json::Map({{"contextId", contextId},
                                        {"flowId", "hold"},
                                        {"flowName", "Flow hold"},
                                        {"slotId", planId + "_manual"},
                                        {"triggerId", "manual_intervention"},
                                        {"triggerName", "Manual: Flow hold"},
                                        {"windowName", "Manual Operations"}}))
      << r.body;

  // The manual run holds the scheduler from its start: the forced run is refused while it waits.
  r = ForceRun("w1", "t1");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(ErrorOf(r), "scheduler is currently executing a flow") << r.body;

  // The refusal cut nothing: the manual run goes through its wait to its pulse and ends completed.
  EXPECT_TRUE(WaitFor([&] { return ManualRunsEnded("hold") == 1; }, kEventLimit)) << ws_->All();
  EXPECT_TRUE(WaitFor([&] { return Ons(kPinA) == 1 && Offs(kPinA) == 1; }, kEventLimit)) << WritesText();
  EXPECT_TRUE(WaitFor([&] { return CompletedSessions(contextId) == 1; }, kEventLimit)) << srv_.Log();
  const json::Value manual = WindowState(planId + "_manual");
  EXPECT_FALSE(manual.contains("activeTriggerId")) << json::Dump(manual);
  EXPECT_FALSE(manual.contains("currentFlowId")) << json::Dump(manual);

  // With the run over, the same forced run goes through on the paused plan.
  r = ForceRun("w1", "t1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Trigger force executed successfully");
  auto executed = Executed("t1", "pulse");
  ASSERT_TRUE(executed) << ws_->All();
  EXPECT_EQ((*executed)["forceRun"], true);
  EXPECT_TRUE(WaitFor([&] { return Ons(kPinA) == 2; }, kEventLimit)) << WritesText();
  EXPECT_EQ(Data(Get("/api/activeplan"))["status"], "paused");
}

TEST_F(ForcedRunE2E, AForcedRunOfASkippedTriggerLiftsTheSkipAndRuns) {
  PutPulseFlow("pulse", pumpA_, 1);
  const std::string tpl = MorningTemplate(json::Value::array({Trigger("t1", {"pulse"})}));
  ASSERT_FALSE(tpl.empty());
  LoadAndStart(tpl);
  HttpReply r = Http("PATCH", srv_.Url("/api/activeplan/slots/w1/triggers/t1/skip"), R"({"days":1})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Sorted(Body(r)), json::Map({{"success", true}})) << r.body;
  json::Value state = WindowState("w1");
  ASSERT_TRUE(state["triggerSkips"].is_object() && state["triggerSkips"].contains("t1")) << json::Dump(state);

  r = ForceRun("w1", "t1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(WaitFor([&] { return Ons(kPinA) == 1; }, kEventLimit)) << WritesText() << srv_.Log();
  ASSERT_TRUE(Executed("t1", "pulse")) << ws_->All();
  for (const auto& m : ws_->Messages()) EXPECT_NE(m.value("type", ""), "TRIGGER_SKIPPED") << json::Dump(m);
  EXPECT_TRUE(WaitFor(
      [&] {
        state = WindowState("w1");
        return state.is_object() && Sorted(state["triggerCounts"]) == json::Map({{"t1", 1}});
      },
      kEventLimit))
      << json::Dump(state);
  EXPECT_FALSE(state.contains("triggerSkips")) << json::Dump(state);
}

TEST_F(ForcedRunE2E, AForcedBreakTriggerCompletesItsWindowWithoutASlotExited) {
  PutPulseFlow("pulse", pumpA_, 1);
  const std::string tpl = MorningTemplate(json::Value::array({Trigger("tb", {"pulse"}, "break")}));
  ASSERT_FALSE(tpl.empty());
  LoadAndStart(tpl);

  HttpReply r = ForceRun("w1", "tb");
  ASSERT_EQ(r.status, 200) << r.body;
  auto executed = Executed("tb", "pulse");
  ASSERT_TRUE(executed) << ws_->All();
  EXPECT_EQ((*executed)["isBreak"], true);
  EXPECT_EQ((*executed)["forceRun"], true);
  EXPECT_TRUE(WaitFor([&] { return Ons(kPinA) == 1 && Offs(kPinA) == 1; }, kEventLimit)) << WritesText();

  json::Value state;
  EXPECT_TRUE(WaitFor(
      [&] {
        state = WindowState("w1");
        return state.is_object() && state["status"] == "completed";
      },
      kEventLimit))
      << json::Dump(state);
  EXPECT_EQ(state["breakExecuted"], true) << json::Dump(state);
  EXPECT_EQ(Sorted(state["triggerCounts"]), json::Map({{"tb", 1}})) << json::Dump(state);
  EXPECT_FALSE(state.contains("activeTriggerId")) << json::Dump(state);
  // The window's exit goes out on /ws alone (a scheduled break or a failed run sends it there):
  // the forced break closes the window without one.
  EXPECT_FALSE(ws_->WaitFor(
      "SLOT_EXITED", [](const json::Value&) { return true; }, kQuietWait))
      << ws_->All();
  EXPECT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM system_events WHERE event_type = 'SLOT_EXITED'"), 0);
  EXPECT_EQ(Data(Get("/api/activeplan"))["status"], "running");
}

TEST_F(ForcedRunE2E, AStopDuringTheFirstFlowOfAForcedRunLeavesTheSecondFlowsPumpOff) {
  PutPulseFlow("long", pumpA_, 30);
  PutPulseFlow("short", pumpB_, 1);
  const std::string tpl =
      MorningTemplate(json::Value::array({Trigger("t2", {"long", "short"}), Trigger("t3", {"short"})}));
  ASSERT_FALSE(tpl.empty());
  LoadAndStart(tpl);

  // The second pump answers a forced run of its own flow.
  HttpReply r = ForceRun("w1", "t3");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitFor([&] { return Ons(kPinB) == 1 && Offs(kPinB) == 1; }, kEventLimit)) << WritesText();
  ASSERT_TRUE(Executed("t3", "short")) << ws_->All();
  // The run gives the scheduler back just after its last event.
  ASSERT_TRUE(WaitFor([&] { return ForceRun("w1", "t2").status == 200; }, 10s));

  ASSERT_TRUE(WaitFor([&] { return Ons(kPinA) == 1; }, kEventLimit)) << WritesText();
  r = Post("/api/activeplan/stop");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(WaitFor([&] { return Offs(kPinA) >= 1; }, 10s)) << WritesText();
  EXPECT_FALSE(WaitFor([&] { return Ons(kPinB) > 1; }, kQuietWait)) << WritesText();
  EXPECT_EQ(Ons(kPinB), 1u) << WritesText();
  EXPECT_EQ(Data(Get("/api/activeplan"))["status"], "stopped");
}

TEST_F(ForcedRunE2E, AManualRunRefusedWhileAnotherRanGoesThroughOnceThatOneEnds) {
  PutWaitFlow("hold", 3);
  PutPulseFlow("pulse", pumpA_, 1);
  const std::string tpl = MorningTemplate(json::Value::array({Trigger("t1", {"pulse"})}));
  ASSERT_FALSE(tpl.empty());
  const std::string planId = LoadAndStart(tpl);
  ASSERT_EQ(Post("/api/activeplan/pause").status, 200);

  HttpReply r = Manual("hold");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Manual("pulse");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorOf(r), "scheduler is currently executing a flow") << r.body;
  ASSERT_TRUE(WaitFor([&] { return ManualRunsEnded("hold") == 1; }, kEventLimit)) << ws_->All();
  EXPECT_EQ(Ons(kPinA), 0u) << WritesText();

  // The same flow in the same place, now with the scheduler free, and once more after that run:
  // both reach the board under the one context id.
  for (size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    r = Manual("pulse");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Data(r)["contextId"], "m_" + planId + "_manual_pulse") << r.body;
    EXPECT_TRUE(WaitFor([&] { return Ons(kPinA) == run && Offs(kPinA) == run; }, kEventLimit)) << WritesText();
    ASSERT_TRUE(WaitFor([&] { return ManualRunsEnded("pulse") == run; }, kEventLimit)) << ws_->All();
  }
  EXPECT_EQ(Data(Get("/api/activeplan"))["status"], "paused");
}

TEST_F(ForcedRunE2E, TheCrashRoutesWithoutAPlanAnswerNotFoundAndABodyWithoutActionIsRefused) {
  HttpReply r = Get("/api/activeplan/crash-report");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Sorted(Body(r)), json::Map({{"error", "No active plan found"}, {"success", false}})) << r.body;

  r = Post("/api/activeplan/crash-resolve", "{}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorOf(r),
            "Key: 'CrashResolveRequest.Action' Error:Field validation for 'Action' failed on the 'required' tag")
      << r.body;
}

}  // namespace
}  // namespace vm::e2e
