// The scheduler inside the real server, driven through simulated time: a plan whose window opens
// runs its trigger's flow on a simulated board, a pre-flight or run-time failure stops the plan,
// a pause or a stop cuts a run and starts nothing after it, and a resumed plan ticks again. The
// flows are saved through the REST API; the board's writes, the /ws events, the plan row and the
// history tables are what the tests read.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>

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

// A window of the template.
struct Window {
  std::string id, name, start, end;
  json::Value triggers = json::Value::array();
};

// A trigger that matches at every check and runs `flows` in order.
json::Value MatchingTrigger(const std::string& id, const std::vector<std::string>& flows) {
  json::Value actions = json::Value::array();
  for (size_t i = 0; i < flows.size(); ++i)
    actions.push_back(json::Value{{"flowId", flows[i]}, {"order", static_cast<int64_t>(i)}});
  return {{"id", id}, {"name", "Water"}, {"conditionEnabled", false}, {"actions", std::move(actions)}};
}

// One controller on the simulated board's UDP port with a generic pump on D7 (GPIO 7), online.
class SchedulerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    srv_.StartHealthy();
    controller_ = AddOnlineUdpController(srv_, *udp);
    ASSERT_FALSE(controller_.empty());
    pump_ = AddPump(srv_, controller_, "Pump", "D7");
    ASSERT_FALSE(pump_.empty());
    ASSERT_EQ(DeviceStatus(), "online");
    ws_ = std::make_unique<WsListener>(srv_);
    ASSERT_TRUE(ws_->Welcomed());
  }

  // With the harness's own time limit: a loaded machine's sanitizer build can take longer than
  // seconds to answer a plan's start or tick.
  HttpReply Post(const std::string& path, const std::string& body = "{}") {
    return Http("POST", srv_.Url(path), body, kJson);
  }
  HttpReply Get(const std::string& path) { return Http("GET", srv_.Url(path)); }

  // The stored status of a row of "controllers" or "devices".
  std::string Status(const std::string& table, const std::string& id) { return StoredStatus(srv_, table, id); }
  std::string DeviceStatus() { return Status("devices", pump_); }

  void PutPulseFlow(const std::string& id, int seconds) { e2e::PutPulseFlow(srv_, id, pump_, seconds); }

  // START -> WAIT `seconds` -> END.
  void PutWaitFlow(const std::string& id, int seconds) {
    PutFlow(srv_, id,
            Nodes({Node("s", "START", json::Value::object()),
                   Node("w", "WAIT", {{"label", "Hold"}, {"duration", seconds}, {"durationUnit", "sec"}}),
                   Node("e", "END", json::Value::object())}),
            Chain({"s", "w", "e"}));
  }

  std::string CreateTemplate(const std::vector<Window>& windows) {
    json::Value slots = json::Value::array();
    for (const auto& w : windows)
      slots.push_back(json::Value{{"id", w.id},
                                  {"name", w.name},
                                  {"startTime", w.start},
                                  {"endTime", w.end},
                                  {"checkInterval", 60},
                                  {"triggers", w.triggers}});
    HttpReply r = Post("/api/templates",
                       json::Dump(json::Value{{"name", "Tomatoes"}, {"minCycleInterval", 60}, {"timeSlots", slots}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return Data(r).value("id", "");
  }

  // The one morning window 06:00-08:00 whose trigger "t1" runs `flows`.
  std::string MorningTemplate(const std::vector<std::string>& flows) {
    return CreateTemplate({{"w1", "Morning", "06:00", "08:00", json::Value::array({MatchingTrigger("t1", flows)})}});
  }

  HttpReply EnableSimulation(const std::string& startTime) {
    return Post("/api/simulate/enable", json::Dump(json::Value{{"enable", true}, {"startTime", startTime}}));
  }

  // Loads the template and starts its plan with the simulated time at `startTime`; answers the
  // plan's id.
  std::string LoadAndStart(const std::string& templateId, const std::string& startTime) {
    HttpReply r = Post("/api/activeplan/load", json::Dump(json::Value{{"templateId", templateId}}));
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string planId = Data(r).value("id", "");
    r = EnableSimulation(startTime);
    EXPECT_EQ(r.status, 200) << r.body;
    r = Post("/api/activeplan/start");
    EXPECT_EQ(r.status, 200) << r.body;
    r = Post("/api/activeplan/tick");
    EXPECT_EQ(r.status, 200) << r.body;
    return planId;
  }

  // Jumps to the next moment of the plan; answers the reply's message.
  std::string Step() {
    HttpReply r = Post("/api/simulate/step");
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r).value("message", "");
  }
  void StepTo(const std::string& hhmm) {
    HttpReply r = Post("/api/simulate/step", json::Dump(json::Value{{"targetTime", At(hhmm)}}));
    EXPECT_EQ(r.status, 200) << r.body;
  }

  json::Value Plan() { return Body(Get("/api/activeplan")); }
  // The stored state of one window, null when it has none.
  json::Value WindowState(const std::string& windowId) { return PlanWindowState(srv_, windowId); }

  // Waits for the plan to be stopped with this reason; answers the last reply read.
  json::Value WaitStopped(const std::string& reason) {
    json::Value plan;
    EXPECT_TRUE(WaitFor(
        [&] {
          plan = Plan();
          return plan.is_object() && plan["data"]["status"] == "stopped" && plan["lastStopReason"] == reason;
        },
        kEventLimit))
        << json::Dump(plan);
    return plan;
  }

  std::optional<json::Value> Event(
      const std::string& type,
      const std::function<bool(const json::Value&)>& match = [](const json::Value&) { return true; }) {
    return ws_->WaitFor(type, match, kEventLimit);
  }
  // The position of the first pushed message of this type whose data passes `match`; -1 if none.
  long IndexOf(const std::string& type, const std::function<bool(const json::Value&)>& match) {
    const auto all = ws_->Messages();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].value("type", "") == type && all[i].contains("data") && match(all[i]["data"]))
        return static_cast<long>(i);
    return -1;
  }

  std::vector<json::Value> Writes() const { return CommandArgs(board_); }
  std::string WritesText() const { return json::Dump(json::Value(Writes())); }
  static bool IsOn(const json::Value& w) { return w.is_array() && w.size() >= 2 && w[0] == 7 && w[1] == 1; }
  static bool IsOff(const json::Value& w) { return w == json::Parse("[7,0]"); }
  size_t Ons() const {
    size_t n = 0;
    for (const auto& w : Writes()) n += IsOn(w);
    return n;
  }

  // Whether the pump is switched on within the quiet wait.
  bool SwitchedOnWithinQuietWait(size_t onsBefore) {
    return WaitFor([&] { return Ons() > onsBefore; }, kQuietWait);
  }

  // The flow run of one trigger: A waits, B would pulse the pump. `cut` pauses or stops the plan
  // while A waits; B must never start.
  void CutDuringTheFirstOfTwoFlows(const std::string& cut);

  sim::BoardSim board_;
  ServerProcess srv_;
  std::string controller_, pump_;
  std::unique_ptr<WsListener> ws_;
};

TEST_F(SchedulerE2E, AWindowThatOpensRunsItsTriggersFlowOnTheBoardAndRecordsIt) {
  PutPulseFlow("pulse", 2);
  const std::string tpl = MorningTemplate({"pulse"});
  ASSERT_FALSE(tpl.empty());
  // The grower's zone is UTC unless configured: the simulated times below are its clock times.
  EXPECT_EQ(Data(Get("/api/time"))["timezone"], "UTC") << Get("/api/time").body;
  const std::string planId = LoadAndStart(tpl, At("05:59"));
  ASSERT_FALSE(planId.empty());
  ASSERT_TRUE(Event("SLOT_ENTERED", [](const json::Value& d) { return d.value("slotId", "") == "w1"; })) << ws_->All();
  EXPECT_EQ(Writes().size(), 0u) << WritesText();

  EXPECT_EQ(Step(), "Stepped to 06:00:00 (Start Window: Morning)");
  auto evaluated = Event("TRIGGER_EVALUATED", [](const json::Value& d) { return d.value("slotId", "") == "w1"; });
  ASSERT_TRUE(evaluated) << ws_->All();
  EXPECT_EQ((*evaluated)["continueMatches"], 1);
  EXPECT_EQ((*evaluated)["breakMatches"], 0);
  auto started = Event("TRIGGER_STARTED");
  ASSERT_TRUE(started) << ws_->All();
  EXPECT_EQ(Sorted(*started), json::Map({{"flowIds", json::Value::array({"pulse"})}, {"triggerId", "t1"}}));

  // The pulse: on with the board's own switch-off five seconds past the two, then off.
  ASSERT_TRUE(WaitFor([&] { return Writes().size() >= 2; }, kEventLimit)) << WritesText() << srv_.Log();
  const std::vector<json::Value> writes = Writes();
  ASSERT_TRUE(IsOn(writes[0])) << WritesText();
  ASSERT_EQ(writes[0].size(), 3u) << WritesText();
  EXPECT_EQ(writes[0][2], 7000) << WritesText();
  EXPECT_TRUE(IsOff(writes[1])) << WritesText();
  auto executed = Event("TRIGGER_EXECUTED");
  ASSERT_TRUE(executed) << ws_->All();
  EXPECT_EQ((*executed)["triggerId"], "t1");
  EXPECT_EQ((*executed)["isBreak"], false);
  EXPECT_EQ(Writes().size(), 2u) << WritesText();

  // In the order the window went through them.
  auto isW1 = [](const json::Value& d) { return d.value("slotId", "") == "w1"; };
  auto any = [](const json::Value&) { return true; };
  const long entered = IndexOf("SLOT_ENTERED", isW1);
  const long evaluatedAt = IndexOf("TRIGGER_EVALUATED", isW1);
  const long startedAt = IndexOf("TRIGGER_STARTED", any);
  const long executedAt = IndexOf("TRIGGER_EXECUTED", any);
  EXPECT_GE(entered, 0);
  EXPECT_LT(entered, evaluatedAt);
  EXPECT_LT(evaluatedAt, startedAt);
  EXPECT_LT(startedAt, executedAt);

  json::Value state;
  EXPECT_TRUE(WaitFor(
      [&] {
        state = WindowState("w1");
        return state.is_object() && Sorted(state["triggerCounts"]) == json::Map({{"t1", 1}});
      },
      kEventLimit))
      << json::Dump(state);

  // The run's history: its session completed, the pulse's end row with its run time, and the
  // window's own rows.
  std::string session;
  ASSERT_TRUE(WaitFor(
      [&] {
        SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db,
                            "SELECT session_id FROM execution_traces WHERE event_type = 'BLOCK_END' AND node_id = 'a'");
        if (!q.executeStep()) return false;
        session = q.getColumn(0).getString();
        return true;
      },
      kEventLimit))
      << srv_.Log();
  EXPECT_EQ(session.rfind(planId + "_flow_0_", 0), 0u) << session;
  EXPECT_TRUE(WaitFor(
      [&] {
        return CountRows(srv_, "SELECT COUNT(*) FROM sessions WHERE id = ? AND status = 'COMPLETED'", &session) == 1;
      },
      kEventLimit));
  EXPECT_EQ(CountRows(srv_,
                      "SELECT COUNT(*) FROM execution_traces WHERE session_id = ? AND event_type = 'BLOCK_END' AND "
                      "node_id = 'a' AND actuator_duration = 2",
                      &session),
            1);
  const std::string windowSession = planId + "_window_w1";
  for (const char* type : {"WINDOW_START", "TRIGGER_FIRE"}) {
    EXPECT_EQ(CountRows(srv_,
                        std::string("SELECT COUNT(*) FROM execution_traces WHERE session_id = ? AND event_type = '") +
                            type + "'",
                        &windowSession),
              1)
        << type;
  }
  EXPECT_EQ(CountRows(srv_,
                      "SELECT COUNT(*) FROM execution_traces WHERE session_id = ? AND event_type = 'TRIGGER_FIRE' AND "
                      "node_id = 't1' AND json_extract(data_json, '$.flowIds[0]') = 'pulse'",
                      &windowSession),
            1);
}

// A window whose break trigger ran: the scheduler's journal freezes it with the plan in its id, and
// the journal's endpoints answer it.
TEST_F(SchedulerE2E, AWindowClosedByItsBreakTriggerIsFrozenInTheJournal) {
  PutPulseFlow("pulse", 2);
  json::Value trigger = MatchingTrigger("t1", {"pulse"});
  trigger["behavior"] = "break";
  const std::string tpl = CreateTemplate({{"w1", "Morning", "06:00", "08:00", json::Value::array({trigger})}});
  ASSERT_FALSE(tpl.empty());
  const std::string planId = LoadAndStart(tpl, At("05:59"));
  ASSERT_FALSE(planId.empty());
  EXPECT_EQ(Step(), "Stepped to 06:00:00 (Start Window: Morning)");
  ASSERT_TRUE(Event("TRIGGER_EXECUTED")) << ws_->All();

  const std::string date = Tomorrow();
  const std::string id = "w1_" + date + "_" + planId;
  ASSERT_TRUE(WaitFor(
      [&] {
        return CountRows(srv_, "SELECT COUNT(*) FROM journal_windows WHERE id = ? AND status = 'COMPLETED'", &id) == 1;
      },
      kEventLimit))
      << srv_.Log();
  EXPECT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM insight_sessions WHERE id = ?", &id), 1);

  // The fresh database's backfill is done by now or soon; until then the day is "migrating".
  json::Value day;
  ASSERT_TRUE(WaitFor(
      [&] {
        day = Data(Get("/api/analytics/journal?date=" + date));
        return day.is_object() && !day.contains("status");
      },
      kEventLimit))
      << json::Dump(day);
  ASSERT_EQ(day["windows"].size(), 1u) << json::Dump(day);
  EXPECT_EQ(day["windows"][0]["windowId"], "w1");
  EXPECT_EQ(day["windows"][0]["programId"], planId);
  EXPECT_EQ(day["windows"][0]["status"], "COMPLETED");
  EXPECT_EQ(day["windows"][0]["triggersFired"][0]["triggerId"], "t1");
  EXPECT_EQ(day["windows"][0]["triggersFired"][0]["behavior"], "break");

  HttpReply r = Get("/api/analytics/journal/window/w1?date=" + date + "&programId=" + planId);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value details = Data(r);
  EXPECT_EQ(details["status"], "COMPLETED") << r.body;
  ASSERT_TRUE(details["resources"].is_array()) << r.body;
  EXPECT_EQ(details["resources"][0]["deviceName"], "Pump") << r.body;
  EXPECT_EQ(details["resources"][0]["totalDuration"], 2) << r.body;
}

TEST_F(SchedulerE2E, AnOfflinePumpFailsThePreFlightAndStopsThePlanWithNothingSent) {
  PutPulseFlow("pulse", 2);
  const std::string tpl = MorningTemplate({"pulse"});
  ASSERT_FALSE(tpl.empty());
  // Early enough that the refresh below is over long before the window opens by itself.
  LoadAndStart(tpl, At("05:50"));

  // The board falls silent: the refresh's PINGs go unanswered and the controller and its pump are
  // marked offline.
  sim::Script silent;
  sim::Rule mute;
  mute.cmd = "PING";
  mute.silent = true;
  silent.rules.push_back(mute);
  board_.SetScript(silent);
  // This test keeps the built-in reply wait and pauses of a refresh.
  HttpReply r = RefreshUntilPinged(srv_, board_, controller_);
  ASSERT_EQ(r.status, 200) << r.body << r.error;
  ASSERT_TRUE(WaitFor([&] { return DeviceStatus() == "offline"; }, 10s)) << DeviceStatus();

  EXPECT_EQ(Step(), "Stepped to 06:00:00 (Start Window: Morning)");
  auto skipped = Event("FLOW_SKIPPED_PREFLIGHT");
  ASSERT_TRUE(skipped) << ws_->All();
  EXPECT_EQ((*skipped)["flowId"], "pulse");
  EXPECT_EQ((*skipped)["slotId"], "w1");
  ASSERT_TRUE((*skipped)["issues"].is_array() && (*skipped)["issues"].size() == 1) << json::Dump(*skipped);
  EXPECT_EQ((*skipped)["issues"][0]["deviceId"], pump_);
  EXPECT_EQ((*skipped)["issues"][0]["deviceName"], "Pump");
  EXPECT_EQ((*skipped)["issues"][0]["status"], "offline");

  const json::Value plan = WaitStopped("HARDWARE_PREFLIGHT_FAILURE");
  ASSERT_TRUE(plan["data"]["lastError"].is_string()) << json::Dump(plan);
  const json::Value lastError = json::Parse(plan["data"]["lastError"].get<std::string>());
  EXPECT_EQ(lastError["flowId"], "pulse");
  EXPECT_EQ(lastError["slotId"], "w1");
  EXPECT_EQ(lastError["issues"], (*skipped)["issues"]);
  EXPECT_EQ(Ons(), 0u) << WritesText();
  // The trigger had started; the failed pre-flight ends it as failed, not as run.
  auto exited = Event("SLOT_EXITED");
  ASSERT_TRUE(exited) << ws_->All();
  EXPECT_EQ(Sorted(*exited), json::Map({{"result", "flow_failed"}, {"slotId", "w1"}}));
  for (const auto& m : ws_->Messages()) EXPECT_NE(m.value("type", ""), "TRIGGER_EXECUTED") << json::Dump(m);
}

TEST_F(SchedulerE2E, AFlowThatFailsWhileRunningStopsThePlanAndClosesTheWindow) {
  // A dose needs the pump's flow rate to tell its run time; this pump has none, so the block fails
  // when it runs, past a pre-flight that only asks whether the pump is online.
  PutFlow(
      srv_, "dose",
      Nodes({Node("s", "START", json::Value::object()),
             Node("a", "ACTUATOR_SET",
                  {{"label", "Dose"}, {"deviceId", pump_}, {"action", "DOSE"}, {"amount", 5}, {"amountUnit", "ml"}}),
             Node("e", "END", json::Value::object())}),
      Chain({"s", "a", "e"}));
  const std::string tpl = MorningTemplate({"dose"});
  ASSERT_FALSE(tpl.empty());
  LoadAndStart(tpl, At("05:59"));
  EXPECT_EQ(Step(), "Stepped to 06:00:00 (Start Window: Morning)");

  ASSERT_TRUE(Event("TRIGGER_STARTED")) << ws_->All();
  auto exited = Event("SLOT_EXITED");
  ASSERT_TRUE(exited) << ws_->All();
  EXPECT_EQ(Sorted(*exited), json::Map({{"result", "flow_failed"}, {"slotId", "w1"}}));
  const json::Value plan = WaitStopped("FLOW_RUNTIME_FAILURE");
  ASSERT_TRUE(plan["data"]["lastError"].is_string()) << json::Dump(plan);
  const json::Value lastError = json::Parse(plan["data"]["lastError"].get<std::string>());
  EXPECT_EQ(lastError["type"], "RUNTIME_FAILURE");
  EXPECT_EQ(lastError["flowId"], "dose");
  EXPECT_EQ(lastError["slotId"], "w1");
  EXPECT_EQ(lastError["triggerId"], "t1");
  // The block's own failure: the dose's run time could not be told.
  EXPECT_EQ(lastError["error"], "Node 'Dose' failed: actuator command failed: missing flow_rate calibration");
  EXPECT_EQ(WindowState("w1")["status"], "failed");
  EXPECT_EQ(Ons(), 0u) << WritesText();
  for (const auto& m : ws_->Messages()) EXPECT_NE(m.value("type", ""), "TRIGGER_EXECUTED") << json::Dump(m);

  // The journal froze the failed window. Once its traces are gone, its details are the frozen ones.
  const std::string date = Tomorrow();
  const std::string planId = plan["data"].value("id", "");
  const std::string id = "w1_" + date + "_" + planId;
  ASSERT_TRUE(WaitFor(
      [&] {
        return CountRows(srv_, "SELECT COUNT(*) FROM journal_windows WHERE id = ? AND status = 'FAILED'", &id) == 1;
      },
      kEventLimit))
      << srv_.Log();
  HttpReply r = Http("DELETE", srv_.Url("/api/system/traces"), R"({"all":true})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  r = Get("/api/analytics/journal/window/w1?date=" + date + "&programId=" + planId);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["triggers"][0]["triggerId"], "t1") << r.body;
  EXPECT_EQ(Data(r)["windowName"], "Morning") << r.body;
}

TEST_F(SchedulerE2E, APauseDuringALongPulseSwitchesThePumpOffAndTheRestOfTheDayStartsNothing) {
  PutPulseFlow("pulse", 60);
  const std::string tpl = MorningTemplate({"pulse"});
  ASSERT_FALSE(tpl.empty());
  LoadAndStart(tpl, At("05:59"));
  EXPECT_EQ(Step(), "Stepped to 06:00:00 (Start Window: Morning)");
  ASSERT_TRUE(WaitFor([&] { return Ons() == 1; }, kEventLimit)) << WritesText() << ws_->All();

  HttpReply r = Post("/api/activeplan/pause");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["status"], "paused");
  ASSERT_TRUE(WaitFor([&] { return !Writes().empty() && IsOff(Writes().back()); }, 10s)) << WritesText();

  // Through the window's next check, its end and the evening: a paused plan starts nothing.
  for (const char* at : {"07:00", "08:00", "08:01", "12:00", "23:00"}) StepTo(at);
  EXPECT_FALSE(SwitchedOnWithinQuietWait(1)) << WritesText();
  EXPECT_TRUE(IsOff(Writes().back())) << WritesText();
  EXPECT_EQ(Data(Get("/api/activeplan"))["status"], "paused");
}

void SchedulerE2E::CutDuringTheFirstOfTwoFlows(const std::string& cut) {
  PutWaitFlow("hold", 5);
  PutPulseFlow("pulse", 2);
  const std::string tpl = MorningTemplate({"hold", "pulse"});
  ASSERT_FALSE(tpl.empty());
  LoadAndStart(tpl, At("05:59"));
  EXPECT_EQ(Step(), "Stepped to 06:00:00 (Start Window: Morning)");
  ASSERT_TRUE(Event("TRIGGER_STARTED")) << ws_->All();
  // The first flow is inside its wait.
  ASSERT_TRUE(ws_->WaitForMessage([](const json::Value& m) { return m.value("type", "") == "WAIT"; }, kEventLimit))
      << ws_->All();

  HttpReply r = Post("/api/activeplan/" + cut);
  ASSERT_EQ(r.status, 200) << r.body;
  if (cut == "pause") {
    ASSERT_TRUE(
        ws_->WaitForMessage([](const json::Value& m) { return m.value("type", "") == "ENGINE_PAUSED"; }, kEventLimit))
        << ws_->All();
    // The run goes on to its end; the plan stays paused, so the second flow does not start.
    r = Post("/api/automation/resume");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto executed = Event("TRIGGER_EXECUTED");
  ASSERT_TRUE(executed) << ws_->All();
  EXPECT_EQ((*executed)["triggerId"], "t1");
  EXPECT_FALSE(SwitchedOnWithinQuietWait(0)) << WritesText();
  EXPECT_TRUE(Writes().empty()) << WritesText();
  EXPECT_EQ(Sorted(WindowState("w1")["triggerCounts"]), json::Map({{"t1", 1}}));
  EXPECT_EQ(Data(Get("/api/activeplan"))["status"], cut == "pause" ? "paused" : "stopped");
}

TEST_F(SchedulerE2E, APauseDuringTheFirstOfTwoFlowsKeepsTheSecondFromStarting) { CutDuringTheFirstOfTwoFlows("pause"); }

TEST_F(SchedulerE2E, AStopDuringTheFirstOfTwoFlowsKeepsTheSecondFromStarting) { CutDuringTheFirstOfTwoFlows("stop"); }

TEST_F(SchedulerE2E, AStoppedPlanSetBackToPausedResumesTicksAndRunsTheDueTrigger) {
  PutPulseFlow("pulse", 2);
  const std::string tpl = MorningTemplate({"pulse"});
  ASSERT_FALSE(tpl.empty());
  LoadAndStart(tpl, At("05:59"));
  ASSERT_TRUE(Event("SCHEDULER_TICK")) << ws_->All();
  HttpReply r = Post("/api/activeplan/stop");
  ASSERT_EQ(r.status, 200) << r.body;
  WaitStopped("USER_MANUAL_API");

  // The window opens while the plan is stopped: nothing runs.
  EXPECT_EQ(Step(), "Stepped to 06:00:00 (Start Window: Morning)");
  EXPECT_FALSE(SwitchedOnWithinQuietWait(0)) << WritesText();

  r = Http("PATCH", srv_.Url("/api/activeplan"), R"({"status":"paused"})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["status"], "paused");
  const size_t before = ws_->Messages().size();
  r = Post("/api/activeplan/resume");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["status"], "running");

  auto arrivedSinceResume = [&](const std::string& type) {
    return WaitFor(
        [&] {
          const auto all = ws_->Messages();
          for (size_t i = before; i < all.size(); ++i)
            if (all[i].value("type", "") == type) return true;
          return false;
        },
        kEventLimit);
  };
  EXPECT_TRUE(arrivedSinceResume("SCHEDULER_TICK")) << ws_->All();
  EXPECT_TRUE(arrivedSinceResume("TRIGGER_STARTED")) << ws_->All();
  EXPECT_TRUE(WaitFor([&] { return Ons() == 1; }, kEventLimit)) << WritesText();
  EXPECT_TRUE(arrivedSinceResume("TRIGGER_EXECUTED")) << ws_->All();
}

TEST_F(SchedulerE2E, TheSimulationStatusOffersThePlansNextMomentAndAJumpMovesTheClock) {
  HttpReply r = Get("/api/simulate/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["isSimulating"], false) << r.body;
  EXPECT_FALSE(Data(r).contains("nextTarget")) << r.body;

  const std::string tpl =
      CreateTemplate({{"w1", "Morning", "06:00", "08:00", json::Value::array({MatchingTrigger("t1", {})})},
                      {"w2", "Night", "20:00", "02:00", json::Value::array({MatchingTrigger("t2", {})})}});
  ASSERT_FALSE(tpl.empty());
  r = Post("/api/activeplan/load", json::Dump(json::Value{{"templateId", tpl}}));
  ASSERT_EQ(r.status, 201) << r.body;
  r = EnableSimulation(At("05:30"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Simulation mode set to true");

  r = Get("/api/simulate/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["isSimulating"], true) << r.body;
  EXPECT_EQ(Sorted(Data(r)["nextTarget"]), json::Map({{"description", "Start Window: Morning"},
                                                      {"eventType", "WINDOW_START"},
                                                      {"slotId", "w1"},
                                                      {"targetTime", At("06:00")}}))
      << r.body;

  r = Post("/api/simulate/step", json::Dump(json::Value{{"targetTime", At("10:00")}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Stepped to 10:00:00 (Manual Jump)");
  // The process clock itself moved: the scheduler and every other reader are at 10:00.
  r = Get("/api/simulate/status");
  const std::string localNow = Data(r).value("localNow", "");
  EXPECT_EQ(localNow.rfind(Tomorrow() + "T10:00:0", 0), 0u) << r.body;
}

TEST_F(SchedulerE2E, ATriggerWhoseRunAKillCutIsNotRunAgainAfterTheRestart) {
  // On the real clock, since a restart begins with simulation off: one window over the day.
  const auto now = std::chrono::system_clock::now();
  const auto minute =
      std::chrono::duration_cast<std::chrono::minutes>(now - std::chrono::floor<std::chrono::days>(now));
  if (minute.count() < 5 || minute.count() > 23 * 60 + 50) GTEST_SKIP() << "too close to midnight UTC";
  PutPulseFlow("long", 20);
  json::Value once = MatchingTrigger("t1", {"long"});
  once["repeatMode"] = "once";
  const std::string tpl = CreateTemplate({Window{"w1", "Day", "00:00", "23:59", json::Value::array({once})}});
  ASSERT_FALSE(tpl.empty());
  HttpReply r = Post("/api/activeplan/load", json::Dump(json::Value{{"templateId", tpl}}));
  ASSERT_EQ(r.status, 201) << r.body;
  ASSERT_EQ(Post("/api/activeplan/start").status, 200);
  ASSERT_TRUE(WaitFor([&] { return Ons() == 1; }, kEventLimit)) << WritesText();
  ASSERT_TRUE(WaitFor([&] { return WindowState("w1").value("activeTriggerId", "") == "t1"; }, kEventLimit));

  ws_.reset();
  srv_.Signal(SIGKILL);
  srv_.WaitExit(10s);
  srv_.StartHealthy();
  // The cut pulse is switched off, the plan waits paused for the grower's answer, and once the
  // report is ignored the trigger, which had run once, does not run again.
  EXPECT_TRUE(WaitFor([&] { return !Writes().empty() && IsOff(Writes().back()); }, 10s)) << WritesText();
  EXPECT_EQ(Plan()["data"]["status"], "paused");
  EXPECT_EQ(Post("/api/activeplan/crash-resolve", R"({"action":"ignore"})").status, 200);
  EXPECT_EQ(Post("/api/activeplan/tick").status, 200);
  EXPECT_FALSE(SwitchedOnWithinQuietWait(1)) << WritesText();
  const json::Value w = WindowState("w1");
  EXPECT_EQ(w["triggerCounts"], json::Parse(R"({"t1":1})")) << json::Dump(w);
  EXPECT_FALSE(w.contains("activeTriggerId")) << json::Dump(w);
  EXPECT_EQ(Plan()["data"]["status"], "running");
  SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT count(*) FROM sessions WHERE status = 'RUNNING'");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt64(), 0);
}

}  // namespace
}  // namespace vm::e2e
