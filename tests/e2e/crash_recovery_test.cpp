// A plan's run cut by a kill of the real server: at the next start the pumps the run had switched
// on are switched off, the cut sessions are marked aborted and the plan waits, paused, until the
// crash is resolved by hand or by the timer. The board is simulated over UDP; the board's writes,
// the plan's REST answers, the log and the database file are what the tests read.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "board_writes.h"
#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"
#include "run_timing.h"
#include "udp_rig.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kDosePin = 7;
constexpr int kMixerPin = 8;

std::string Hhmm(int minuteOfDay) {
  minuteOfDay = ((minuteOfDay % 1440) + 1440) % 1440;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", minuteOfDay / 60, minuteOfDay % 60);
  return buf;
}

// A restart begins on the real clock, so the window is set around the real time, in a zone where
// that time is near noon: the window then never crosses midnight.
struct MiddayClock {
  std::string zone;
  std::string windowStart, windowEnd;

  static MiddayClock Now() {
    const auto now = std::chrono::system_clock::now();
    const auto minute = static_cast<int>(
        std::chrono::duration_cast<std::chrono::minutes>(now - std::chrono::floor<std::chrono::days>(now)).count());
    const int offsetHours = 12 - minute / 60;  // 12 .. -11, every one a zone that exists
    MiddayClock c;
    // The fixed-offset zones are named with the sign turned round.
    c.zone = offsetHours == 0  ? "UTC"
             : offsetHours > 0 ? "Etc/GMT-" + std::to_string(offsetHours)
                               : "Etc/GMT+" + std::to_string(-offsetHours);
    const int local = minute + offsetHours * 60;
    c.windowStart = Hhmm(local - 60);
    c.windowEnd = Hhmm(local + 120);
    return c;
  }
};

// One controller on the simulated board's UDP port, online, with a dosing pump on D7 that moves
// 2 ml a second.
class CrashRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    srv_.StartHealthy();
    HttpReply r = Post("/api/time/timezone", json::Dump(json::Value{{"timezone", clock_.zone}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // The zone is saved on its own task; the restarts below must find it.
    ASSERT_TRUE(WaitFor([&] { return Setting("system.timezone") == clock_.zone; }, 10s));

    controller_ = AddOnlineUdpController(srv_, *udp);
    ASSERT_FALSE(controller_.empty());
    pump_ = MakePump("Dosing pump", "D7");
    ASSERT_FALSE(pump_.empty());
    r = Post("/api/hardware/devices/" + pump_ + "/calibration",
             json::Dump(json::Value{{"strategyId", "volumetric_flow"}, {"data", {{"flow_rate", 2}}}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // With the harness's own time limit: a loaded machine's sanitizer build can take longer than
  // seconds to answer a plan's start or tick.
  HttpReply Post(const std::string& path, const std::string& body = "{}") {
    return Http("POST", srv_.Url(path), body, kJson);
  }
  HttpReply Get(const std::string& path) { return Http("GET", srv_.Url(path)); }

  std::string MakePump(const std::string& name, const std::string& port) {
    return AddPump(srv_, controller_, name, port, {{"activeRole", "dosing"}});
  }

  void PutSetting(const std::string& key, const std::string& value) {
    HttpReply r =
        Http("PUT", srv_.Url("/api/system/settings"), json::Dump(json::Value{{"key", key}, {"value", value}}), kJson);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string Setting(const std::string& key) {
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT value FROM system_settings WHERE key = ?");
    q.bind(1, key);
    return q.executeStep() ? q.getColumn(0).getString() : "<missing>";
  }

  // The stored status of a row of "controllers" or "devices".
  std::string Status(const std::string& table, const std::string& id) { return StoredStatus(srv_, table, id); }

  void PutDoseFlow(const std::string& id, const std::string& device, double ml) {
    PutFlow(
        srv_, id,
        Nodes(
            {Node("s", "START", json::Value::object()),
             Node("a", "ACTUATOR_SET",
                  {{"label", "Dose"}, {"deviceId", device}, {"action", "DOSE"}, {"amount", ml}, {"amountUnit", "ml"}}),
             Node("e", "END", json::Value::object())}),
        Chain({"s", "a", "e"}));
  }

  void PutPulseFlow(const std::string& id, const std::string& device, int seconds, int waitSeconds = 0) {
    e2e::PutPulseFlow(srv_, id, device, seconds, waitSeconds);
  }

  // One window around the real time whose trigger "t1" runs `flows` once.
  std::string OnceTemplate(const std::vector<std::string>& flows) {
    json::Value actions = json::Value::array();
    for (size_t i = 0; i < flows.size(); ++i)
      actions.push_back(json::Value{{"flowId", flows[i]}, {"order", static_cast<int64_t>(i)}});
    json::Value trigger = {{"id", "t1"},
                           {"name", "Water"},
                           {"conditionEnabled", false},
                           {"repeatMode", "once"},
                           {"actions", std::move(actions)}};
    json::Value slot = {{"id", "w1"},
                        {"name", "Midday"},
                        {"startTime", clock_.windowStart},
                        {"endTime", clock_.windowEnd},
                        {"checkInterval", 60},
                        {"triggers", json::Value::array({std::move(trigger)})}};
    HttpReply r = Post("/api/templates", json::Dump(json::Value{{"name", "Tomatoes"},
                                                                {"minCycleInterval", 60},
                                                                {"timeSlots", json::Value::array({std::move(slot)})}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return Data(r).value("id", "");
  }

  // Loads the template and starts its plan on the real clock; answers the plan's id.
  std::string LoadAndStart(const std::string& templateId) {
    HttpReply r = Post("/api/activeplan/load", json::Dump(json::Value{{"templateId", templateId}}));
    EXPECT_EQ(r.status, 201) << r.body;
    const std::string planId = Data(r).value("id", "");
    r = Post("/api/activeplan/start");
    EXPECT_EQ(r.status, 200) << r.body;
    return planId;
  }

  // A kill, then a start on the same folder; answers when the restarted server was healthy.
  std::chrono::steady_clock::time_point KillAndRestart() {
    srv_.Signal(SIGKILL);
    srv_.WaitExit(10s);
    srv_.StartHealthy();
    return std::chrono::steady_clock::now();
  }

  std::string PlanStatus() { return Data(Get("/api/activeplan")).value("status", ""); }
  json::Value CrashReport() {
    HttpReply r = Get("/api/activeplan/crash-report");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["success"], true) << r.body;
    return Data(r);
  }
  HttpReply Resolve(const std::string& action) {
    return Post("/api/activeplan/crash-resolve", json::Dump(json::Value{{"action", action}}));
  }

  // The stored state of one window, null when it has none.
  json::Value WindowState(const std::string& windowId) { return PlanWindowState(srv_, windowId); }
  // A text member of window w1's state; empty before the window has one.
  std::string WindowText(const std::string& key) {
    const json::Value w = WindowState("w1");
    return w.is_object() && w.contains(key) && w[key].is_string() ? w[key].get<std::string>() : "";
  }
  // Whether the window holds no trigger, flow or queue of a run.
  static bool Settled(const json::Value& w) {
    return w.is_object() && w.value("activeTriggerId", "").empty() && w.value("currentFlowId", "").empty() &&
           (!w.contains("triggerQueue") || w["triggerQueue"].is_null() || w["triggerQueue"].empty());
  }

  std::vector<json::Value> Writes() const { return CommandArgs(board_); }
  std::string WritesText() const { return json::Dump(json::Value(Writes())); }
  static bool IsOn(const json::Value& w, int pin = kDosePin) {
    return w.is_array() && w.size() >= 2 && w[0] == pin && w[1] == 1;
  }
  static bool IsOff(const json::Value& w, int pin = kDosePin) {
    return w == json::Value::array({json::Value(pin), json::Value(0)});
  }
  size_t Count(bool (*match)(const json::Value&, int), int pin = kDosePin, size_t from = 0) const {
    const std::vector<json::Value> writes = Writes();
    size_t n = 0;
    for (size_t i = from; i < writes.size(); ++i) n += match(writes[i], pin);
    return n;
  }
  // Whether the last write to the pin is an OFF (or the pin was never written).
  bool LastIsOff(int pin) const {
    const std::vector<json::Value> writes = Writes();
    for (auto it = writes.rbegin(); it != writes.rend(); ++it)
      if (it->is_array() && !it->empty() && (*it)[0] == pin) return IsOff(*it, pin);
    return true;
  }

  long Occurrences(const std::string& text) const {
    const std::string log = srv_.Log();
    long n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  long RunningSessions() { return CountRows(srv_, "SELECT count(*) FROM sessions WHERE status = 'RUNNING'"); }
  // The "ACTUATOR_SET" rows of runs still recorded as running.
  long RunningActuatorRows() {
    return CountRows(srv_,
                     "SELECT count(*) FROM execution_traces t JOIN sessions s ON s.id = t.session_id "
                     "WHERE s.status = 'RUNNING' AND t.event_type = 'ACTUATOR_SET'");
  }

  // The plan's flow "settle" (a wait of `waitSeconds`, then the pump on for `pulseSeconds`)
  // starts; the kill lands in the wait, before the pulse, and the server starts again.
  void KillInTheWait(int pulseSeconds, int waitSeconds) {
    PutPulseFlow("settle", pump_, pulseSeconds, waitSeconds);
    const std::string tpl = OnceTemplate({"settle"});
    ASSERT_FALSE(tpl.empty());
    planId_ = LoadAndStart(tpl);
    ASSERT_TRUE(WaitFor([&] { return WindowText("currentFlowId") == "settle"; }, kEventLimit)) << srv_.Log();
    ASSERT_TRUE(WaitFor([&] { return RunningSessions() >= 1; }, kEventLimit));
    ASSERT_TRUE(Writes().empty()) << WritesText();
    KillAndRestart();
  }

  // The plan's DOSE flow starts; the kill comes once the pump is on, the run's rows are in the file
  // and three seconds of the twenty-second dose have gone by.
  // `atRestart`, when given, is the board's script from the kill on. With `signal` other than
  // SIGKILL the server is stopped by that signal instead, and its exit waited for.
  void StartDoseAndKill(const sim::Script* atRestart = nullptr, int signal = SIGKILL) {
    PutDoseFlow("dose", pump_, 40);
    const std::string tpl = OnceTemplate({"dose"});
    ASSERT_FALSE(tpl.empty());
    planId_ = LoadAndStart(tpl);
    ASSERT_FALSE(planId_.empty());
    ASSERT_TRUE(WaitFor([&] { return Count(IsOn) == 1; }, kEventLimit)) << WritesText() << srv_.Log();
    const auto on = std::chrono::steady_clock::now();
    // The board's own switch-off outlasts the twenty seconds by the driver's margin.
    const json::Value first = Writes().front();
    ASSERT_EQ(first.size(), 3u) << WritesText();
    EXPECT_EQ(first[2], 25000) << WritesText();
    ASSERT_TRUE(WaitFor([&] { return WindowText("activeTriggerId") == "t1"; }, kEventLimit));
    ASSERT_TRUE(WaitFor([&] { return RunningActuatorRows() == 1; }, kEventLimit));
    // Three seconds into the dose, with no OFF meanwhile.
    ASSERT_FALSE(WaitFor([&] { return Count(IsOff) != 0u; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 on + 3s - std::chrono::steady_clock::now())))
        << WritesText();
    std::this_thread::sleep_until(on + 3s);
    killedAt_ = Writes().size();
    if (signal != SIGKILL) {
      srv_.Signal(signal);
      exitCode_ = srv_.WaitExit(30s);
      offsBeforeExit_ = Count(IsOff, kDosePin, killedAt_);
      onsBeforeExit_ = Count(IsOn, kDosePin, killedAt_);
      srv_.StartHealthy();
      healthy_ = std::chrono::steady_clock::now();
      return;
    }
    if (atRestart != nullptr) {
      srv_.Signal(SIGKILL);
      srv_.WaitExit(10s);
      board_.SetScript(*atRestart);
    }
    healthy_ = KillAndRestart();
  }

  // The timer resolves a cut dose with `defaultAction` (the stored default when empty) two
  // seconds after the restart; no dose is repeated.
  void ResolvedByTheTimer(const std::string& defaultAction);
  void RandomRounds(int signal, const char* roundsVariable, int defaultRounds);

  sim::BoardSim board_;
  ServerProcess srv_;
  MiddayClock clock_ = MiddayClock::Now();
  std::string controller_, pump_, planId_;
  size_t killedAt_ = 0;
  std::chrono::steady_clock::time_point healthy_;
  std::optional<int> exitCode_;  // of a server stopped by a signal other than SIGKILL
  size_t offsBeforeExit_ = 0, onsBeforeExit_ = 0;
};

// A stop of the server (SIGTERM) in the middle of a dose: the pump is switched off before the
// process ends and nothing switches it on again, and the cut run is left as a kill leaves it: the
// next start pauses the plan with a report naming the cut flow and trigger, which is not counted.
TEST_F(CrashRecovery, ADoseCutByAStopOfTheServerIsLeftForCrashRecoveryAsAKillLeavesIt) {
  StartDoseAndKill(nullptr, SIGTERM);
  if (HasFatalFailure()) return;
  EXPECT_EQ(exitCode_, std::optional<int>(0)) << srv_.Stderr();
  EXPECT_GE(offsBeforeExit_, 1u) << WritesText();
  EXPECT_EQ(onsBeforeExit_, 0u) << WritesText();
  EXPECT_EQ(PlanStatus(), "paused");
  const json::Value report = CrashReport();
  ASSERT_TRUE(report.is_object()) << json::Dump(report) << srv_.Log();
  EXPECT_EQ(report["triggerId"], "t1");
  EXPECT_EQ(report["interruptedFlowId"], "dose");
  EXPECT_EQ(WindowState("w1").value("triggerCounts", json::Value::object()).value("t1", 0), 0)
      << json::Dump(WindowState("w1"));
  EXPECT_EQ(RunningSessions(), 0);  // aborted by the recovery, as after a kill
  EXPECT_EQ(Count(IsOn, kDosePin, killedAt_), 0u) << WritesText();
  EXPECT_TRUE(LastIsOff(kDosePin)) << WritesText();
}

TEST_F(CrashRecovery, ADoseCutByAKillIsSwitchedOffAndThePlanWaitsPausedUntilIgnored) {
  StartDoseAndKill();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitFor([&] { return Count(IsOff, kDosePin, killedAt_) >= 1; }, 10s)) << WritesText() << srv_.Log();
  EXPECT_EQ(PlanStatus(), "paused");
  EXPECT_TRUE(Occurrences("Crash detected and recovered. ActivePlan is paused until resolved.") >= 1) << srv_.Log();

  const json::Value report = CrashReport();
  ASSERT_TRUE(report.is_object()) << json::Dump(report);
  EXPECT_EQ(report["slotId"], "w1") << json::Dump(report);
  EXPECT_EQ(report["slotName"], "Midday");
  EXPECT_EQ(report["triggerId"], "t1");
  EXPECT_EQ(report["triggerName"], "Water");
  EXPECT_EQ(report["interruptedFlowId"], "dose");
  EXPECT_TRUE(report["pendingFlowIds"].is_null() || report["pendingFlowIds"].empty()) << json::Dump(report);
  EXPECT_EQ(report["preCrashStatus"], "running");
  EXPECT_EQ(report["resolved"], false);
  EXPECT_EQ(report["defaultAction"], "ignore");
  EXPECT_EQ(report["autoResolveTimeout"], 60);
  EXPECT_TRUE(report["detectedAt"].is_string()) << json::Dump(report);
  EXPECT_EQ(report["switchedDevices"], json::Value::array({pump_})) << json::Dump(report);

  // The cut run's session is closed as aborted.
  {
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT status, end_time IS NOT NULL FROM sessions WHERE id LIKE ?");
    q.bind(1, planId_ + "_flow_%");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "ABORTED");
    EXPECT_EQ(q.getColumn(1).getInt(), 1);
    EXPECT_FALSE(q.executeStep());
  }
  EXPECT_EQ(RunningSessions(), 0);

  // Paused: a tick starts nothing.
  EXPECT_EQ(Post("/api/activeplan/tick").status, 200);
  EXPECT_FALSE(WaitFor([&] { return Count(IsOn) > 1; }, kQuietWait)) << WritesText();

  // The cut run had switched the pump: running the dose again could double it.
  HttpReply r = Post("/api/activeplan/crash-resolve", "{}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(Body(r).value("error", "").find("Action"), std::string::npos) << r.body;
  r = Resolve("resume");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Body(r)["error"], "cannot resume: the interrupted run had already switched " + pump_ +
                                  "; running flow dose again could repeat a dose")
      << r.body;
  EXPECT_EQ(CrashReport()["resolved"], false);
  EXPECT_EQ(PlanStatus(), "paused");

  r = Resolve("ignore");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Crash resolved successfully");
  EXPECT_EQ(CrashReport()["resolved"], true);
  EXPECT_EQ(PlanStatus(), "running");
  const json::Value w = WindowState("w1");
  EXPECT_EQ(w["triggerCounts"], json::Parse(R"({"t1":1})")) << json::Dump(w);
  EXPECT_TRUE(Settled(w)) << json::Dump(w);

  // The trigger ran once: the next tick does not dose again.
  EXPECT_EQ(Post("/api/activeplan/tick").status, 200);
  EXPECT_FALSE(WaitFor([&] { return Count(IsOn) > 1; }, kQuietWait)) << WritesText();
  EXPECT_TRUE(LastIsOff(kDosePin)) << WritesText();
  EXPECT_EQ(srv_.Stop(), 0);
}

TEST_F(CrashRecovery, ARunCutBeforeItsFirstActuatorIsResumedFromTheStartOfItsFlow) {
  KillInTheWait(2, 12);
  if (HasFatalFailure()) return;
  // Only the OFF of the pump that the cut flow names may have been sent.
  for (const auto& w : Writes()) ASSERT_TRUE(IsOff(w)) << WritesText();
  EXPECT_EQ(PlanStatus(), "paused");
  const json::Value report = CrashReport();
  ASSERT_TRUE(report.is_object()) << json::Dump(report);
  EXPECT_EQ(report["interruptedFlowId"], "settle");
  EXPECT_TRUE(report["switchedDevices"].is_null() || report["switchedDevices"].empty()) << json::Dump(report);

  // The restart switches off the pump the cut flow names, though it was not on yet.
  EXPECT_TRUE(WaitFor([&] { return Count(IsOff) >= 1; }, 10s)) << WritesText();
  EXPECT_EQ(Count(IsOff), 1u) << WritesText();
  const size_t before = Writes().size();
  HttpReply r = Resolve("resume");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Crash resolved successfully");
  EXPECT_EQ(PlanStatus(), "running");

  // The flow runs again from its start: the wait, then the pulse.
  ASSERT_TRUE(WaitFor([&] { return Count(IsOff, kDosePin, before) >= 1; }, 30s)) << WritesText() << srv_.Log();
  const std::vector<json::Value> writes = Writes();
  ASSERT_EQ(writes.size(), before + 2) << WritesText();
  EXPECT_EQ(writes[before], json::Parse("[7,1,7000]")) << WritesText();
  EXPECT_TRUE(IsOff(writes[before + 1])) << WritesText();
  json::Value w;
  EXPECT_TRUE(WaitFor(
      [&] {
        w = WindowState("w1");
        return Settled(w) && w["triggerCounts"] == json::Parse(R"({"t1":1})");
      },
      kEventLimit))
      << json::Dump(w);
  EXPECT_EQ(CrashReport()["resolved"], true);
  EXPECT_TRUE(WaitFor([&] { return RunningSessions() == 0; }, kEventLimit));
  // Two runs went through the wait: the cut one, aborted, and the resumed one, completed.
  const std::string plan = planId_ + "_%";
  EXPECT_EQ(CountRows(srv_,
                      "SELECT count(DISTINCT session_id) FROM execution_traces WHERE session_id LIKE ? AND "
                      "node_id = 'w'",
                      &plan),
            2);
  EXPECT_EQ(CountRows(srv_, "SELECT count(*) FROM sessions WHERE id LIKE ? AND status = 'ABORTED'", &plan), 1);
  EXPECT_EQ(CountRows(srv_, "SELECT count(*) FROM sessions WHERE id LIKE ? AND status = 'COMPLETED'", &plan), 1);
  EXPECT_FALSE(WaitFor([&] { return Writes().size() > before + 2; }, kQuietWait)) << WritesText();
  EXPECT_EQ(srv_.Stop(), 0);
}

// A resumed run is recovered like the first one: a kill once it has switched the pump on leaves
// a new report, the pump gets its OFF, and this time a resume is refused.
TEST_F(CrashRecovery, AKillDuringAResumedRunIsRecoveredLikeTheFirstAndNotResumedAgain) {
  KillInTheWait(20, 5);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(CrashReport().is_object());
  HttpReply r = Resolve("resume");
  ASSERT_EQ(r.status, 200) << r.body;

  // The resumed flow waits, then switches the pump on; the kill comes once its row is in the file.
  ASSERT_TRUE(WaitFor([&] { return Count(IsOn) == 1; }, kEventLimit)) << WritesText() << srv_.Log();
  ASSERT_TRUE(WaitFor([&] { return RunningActuatorRows() == 1; }, kEventLimit));
  const size_t killed = Writes().size();
  KillAndRestart();

  EXPECT_TRUE(WaitFor([&] { return Count(IsOff, kDosePin, killed) >= 1; }, 10s)) << WritesText() << srv_.Log();
  EXPECT_EQ(PlanStatus(), "paused");
  const json::Value report = CrashReport();
  ASSERT_TRUE(report.is_object()) << json::Dump(report);
  EXPECT_EQ(report["resolved"], false);
  EXPECT_EQ(report["interruptedFlowId"], "settle");
  EXPECT_EQ(report["switchedDevices"], json::Value::array({pump_})) << json::Dump(report);
  EXPECT_EQ(RunningSessions(), 0);

  r = Resolve("resume");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Body(r)["error"], "cannot resume: the interrupted run had already switched " + pump_ +
                                  "; running flow settle again could repeat a dose")
      << r.body;
  r = Resolve("ignore");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(WindowState("w1")["triggerCounts"], json::Parse(R"({"t1":1})"));
  EXPECT_EQ(Post("/api/activeplan/tick").status, 200);
  EXPECT_FALSE(WaitFor([&] { return Count(IsOn) > 1; }, kQuietWait)) << WritesText();
  EXPECT_TRUE(LastIsOff(kDosePin)) << WritesText();
  EXPECT_EQ(srv_.Stop(), 0);
}

void CrashRecovery::ResolvedByTheTimer(const std::string& defaultAction) {
  PutSetting("crash_recovery.auto_resolve_timeout", "2");
  if (!defaultAction.empty()) PutSetting("crash_recovery.default_action", defaultAction);
  StartDoseAndKill();
  if (HasFatalFailure()) return;
  const std::string action = defaultAction.empty() ? "ignore" : defaultAction;
  json::Value report = CrashReport();
  EXPECT_EQ(report["autoResolveTimeout"], 2) << json::Dump(report);
  EXPECT_EQ(report["defaultAction"], action) << json::Dump(report);
  EXPECT_TRUE(WaitFor(
      [&] {
        report = CrashReport();
        return report.is_object() && report["resolved"] == true;
      },
      10s))
      << json::Dump(report);
  EXPECT_EQ(Occurrences("Crash Recovery: Auto-resolving crash due to timeout"), 1) << srv_.Log();
  // A resume is refused: the cut run had already dosed. The crash is ignored instead.
  EXPECT_EQ(Occurrences("Crash Recovery: Auto-resume failed"), action == "resume" ? 1 : 0) << srv_.Log();
  EXPECT_EQ(PlanStatus(), "running");
  const json::Value w = WindowState("w1");
  EXPECT_TRUE(Settled(w)) << json::Dump(w);
  EXPECT_EQ(w["triggerCounts"], json::Parse(R"({"t1":1})")) << json::Dump(w);
  EXPECT_EQ(Post("/api/activeplan/tick").status, 200);
  EXPECT_FALSE(WaitFor([&] { return Count(IsOn) > 1; }, kQuietWait)) << WritesText();
  EXPECT_TRUE(LastIsOff(kDosePin)) << WritesText();
}

TEST_F(CrashRecovery, TheTimerIgnoresACrashLeftUnresolved) { ResolvedByTheTimer(""); }

TEST_F(CrashRecovery, TheTimersResumeOfACutDoseIsRefusedAndTheCrashIgnored) { ResolvedByTheTimer("resume"); }

TEST_F(CrashRecovery, AnOffToABoardThatAnswersLateIsRetriedUntilItAnswers) {
  // The board hears the writes of the restarted server but answers none until it is told to.
  const sim::Script script = DeafToWrites();
  StartDoseAndKill(&script);
  if (HasFatalFailure()) return;

  const std::string retry = "Switching the device off failed; trying again";
  const std::string confirmed = "The board confirmed an owed OFF";
  // Three failed attempts of the ledger, 1 s, 2 s and 4 s apart.
  ASSERT_TRUE(WaitFor([&] { return Occurrences(retry) >= 3; }, 30s)) << srv_.Log();
  ASSERT_EQ(Count(IsOn), 1u) << WritesText();
  board_.SetScript({});
  const size_t answering = Writes().size();
  EXPECT_TRUE(WaitFor([&] { return Count(IsOff, kDosePin, answering) >= 1; }, 20s)) << WritesText() << srv_.Log();
  EXPECT_TRUE(WaitFor([&] { return Occurrences(confirmed) >= 1; }, 10s)) << srv_.Log();
  // The retries stop once the board answered.
  const long retries = Occurrences(retry);
  EXPECT_FALSE(WaitFor([&] { return Occurrences(retry) > retries; }, kQuietWait)) << srv_.Log();
  const std::string log = srv_.Log();
  EXPECT_LT(log.rfind(retry), log.find(confirmed)) << log;
  EXPECT_TRUE(WaitFor([&] { return CountRows(srv_, "SELECT COUNT(*) FROM auto_off_sessions") == 0; }, 10s));
  EXPECT_EQ(Count(IsOn), 1u) << WritesText();
  EXPECT_EQ(PlanStatus(), "paused");
}

// A plain ON (no ttl: neither the board's own failsafe nor an auto-off is armed) cut by a kill;
// after the restart the board takes none of the emergency OFF's attempts. The OFF is owed from
// then on and reaches the board once it answers again.
TEST_F(CrashRecovery, AnEmergencyOffTheBoardTakesOnNoneOfItsAttemptsIsOwedUntilItAnswers) {
  srv_.SetEnv("VM_UDP_REPLY_WAIT_MS", "500");
  PutFlow(srv_, "hold",
          Nodes({Node("s", "START", json::Value::object()),
                 Node("a", "ACTUATOR_SET", {{"label", "On"}, {"deviceId", pump_}, {"action", "ON"}}),
                 Node("w", "WAIT", {{"label", "Hold"}, {"duration", 120}, {"durationUnit", "sec"}}),
                 Node("e", "END", json::Value::object())}),
          Chain({"s", "a", "w", "e"}));
  const std::string tpl = OnceTemplate({"hold"});
  ASSERT_FALSE(tpl.empty());
  planId_ = LoadAndStart(tpl);
  ASSERT_TRUE(WaitFor([&] { return Count(IsOn) == 1; }, kEventLimit)) << WritesText() << srv_.Log();
  ASSERT_EQ(Writes().front().size(), 2u) << WritesText();  // no ttl
  ASSERT_TRUE(WaitFor([&] { return RunningActuatorRows() == 1; }, kEventLimit));
  srv_.Signal(SIGKILL);
  srv_.WaitExit(10s);
  board_.SetScript(DeafToWrites());
  srv_.StartHealthy();

  // Four failed attempts (1 s, 2 s, 4 s apart): the OFF is a durable row of the ledger by now, so
  // the cut run is settled as aborted although the board has not taken it yet.
  const std::string retry = "Switching the device off failed; trying again";
  ASSERT_TRUE(WaitFor([&] { return Occurrences(retry) >= 4; }, 120s)) << srv_.Log();
  EXPECT_EQ(RunningSessions(), 0);
  EXPECT_EQ(CountRows(srv_, "SELECT count(*) FROM auto_off_sessions WHERE device_id = ?", &pump_), 1);

  const size_t answering = Writes().size();
  board_.SetScript({});
  EXPECT_TRUE(WaitFor([&] { return Count(IsOff, kDosePin, answering) >= 1; }, 90s)) << WritesText() << srv_.Log();
  EXPECT_TRUE(WaitFor(
      [&] { return CountRows(srv_, "SELECT count(*) FROM auto_off_sessions WHERE device_id = ?", &pump_) == 0; }));
  EXPECT_TRUE(LastIsOff(kDosePin)) << WritesText();
  EXPECT_EQ(RunningSessions(), 0);
}

// Kills at random moments of a two-flow trigger: a dose on D7, then a mixing pulse on D8. Whatever
// the moment, the restart leaves the file sound, no session running, both pumps off and at most
// one dose.
// Kills (SIGKILL) or stops (SIGTERM) at random moments of a two-flow trigger; `roundsVariable`
// overrides the round count. A stop must end the process with 0 and leave a cut run exactly as a
// kill does.
void CrashRecovery::RandomRounds(int signal, const char* roundsVariable, int defaultRounds) {
  const char* roundsText = std::getenv(roundsVariable);
  const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : defaultRounds;
  const char* seedText = std::getenv("VM_KILL_SEED");
  const unsigned seed =
      seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : std::random_device{}();
  std::cout << "kill rounds " << rounds << ", seed " << seed << " (VM_KILL_SEED=" << seed << " repeats them)"
            << std::endl;
  std::mt19937 rng(seed);
  // A three-second dose, then a two-second pulse: the kill falls anywhere in and around them.
  std::uniform_int_distribution<int> killAfterMs(0, 7000);

  PutSetting("crash_recovery.auto_resolve_timeout", "2");
  const std::string mixer = MakePump("Mixer", "D8");
  ASSERT_FALSE(mixer.empty());
  PutDoseFlow("dose", pump_, 6);
  PutPulseFlow("mix", mixer, 2);
  const std::string tpl = OnceTemplate({"dose", "mix"});
  ASSERT_FALSE(tpl.empty());

  // Per recovered round: from the spawn of the restarted server, and from its health (negative:
  // the OFF came first), to its first OFF at the board.
  std::vector<double> spawnToOff, healthToOff;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    // A fresh plan each round: the trigger has not run in it yet.
    if (!Data(Get("/api/activeplan")).is_null()) {
      HttpReply r = Post("/api/activeplan/unload");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    const size_t from = Writes().size();
    planId_ = LoadAndStart(tpl);
    ASSERT_FALSE(planId_.empty());
    const int delay = killAfterMs(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    size_t killed = Writes().size();
    srv_.Signal(signal);
    const std::optional<int> code = srv_.WaitExit(signal == SIGKILL ? 10s : 30s);
    if (signal != SIGKILL) {
      EXPECT_EQ(code, std::optional<int>(0)) << srv_.Stderr();
      // Every pump the run had on was switched off before the exit.
      EXPECT_TRUE(LastIsOff(kDosePin) && LastIsOff(kMixerPin)) << WritesText();
      killed = Writes().size();  // the restart's own OFFs are counted from here
    }
    // The board is watched from the spawn on: the OFF may come before the server answers /health.
    const auto spawned = std::chrono::steady_clock::now();
    srv_.Start();
    std::optional<std::chrono::steady_clock::duration> toOff, toHealth;
    auto offs = [&] { return Count(IsOff, kDosePin, killed) + Count(IsOff, kMixerPin, killed); };
    auto seeOff = [&] {
      if (!toOff && offs() > 0) toOff = std::chrono::steady_clock::now() - spawned;
      return toOff.has_value();
    };
    (void)WaitFor(
        [&] {
          (void)seeOff();
          if (Http("GET", srv_.Url("/health"), "", {}, 500).status == 200)
            toHealth = std::chrono::steady_clock::now() - spawned;
          return toHealth.has_value();
        },
        120s);
    ASSERT_TRUE(toHealth) << srv_.Stderr();
    // Recovery is over before the server answers; a restart that found no cut run, or a cut run
    // that had nothing to switch yet, sends no OFF of its own.
    const json::Value report = CrashReport();
    if (report.is_object()) (void)WaitFor(seeOff, 10s);
    auto ms = [](std::chrono::steady_clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    if (report.is_object()) {
      if (toOff) {
        spawnToOff.push_back(ms(*toOff));
        healthToOff.push_back(ms(*toOff - *toHealth));
      }
      EXPECT_TRUE(WaitFor([&] { return CrashReport()["resolved"] == true; }, 10s)) << json::Dump(CrashReport());
    }
    std::cout << "round " << round << ": kill " << delay << " ms after the start, "
              << (report.is_object() ? "crash recovered" : "no run cut") << "; healthy " << ms(*toHealth)
              << " ms after the spawn, first OFF "
              << (toOff ? std::to_string(ms(*toOff)) + " ms after the spawn" : std::string("none")) << std::endl;

    // No run cut: the kill came before the trigger's run began, so the restarted server runs it
    // now, through to the mixer's pulse.
    if (!report.is_object()) {
      EXPECT_TRUE(WaitFor([&] { return Count(IsOn, kMixerPin, from) >= 1u; }, 35s)) << WritesText();
    }
    EXPECT_TRUE(WaitFor([&] { return LastIsOff(kDosePin) && LastIsOff(kMixerPin); }, 35s))
        << WritesText() << srv_.Log();
    EXPECT_TRUE(WaitFor([&] { return RunningSessions() == 0; }, 35s));
    // Once settled, a tick doses no more.
    EXPECT_EQ(Post("/api/activeplan/tick").status, 200);
    EXPECT_FALSE(WaitFor([&] { return Count(IsOn, kDosePin, from) > 1u; }, 1500ms)) << WritesText();
    EXPECT_TRUE(LastIsOff(kDosePin) && LastIsOff(kMixerPin)) << WritesText();
    {
      SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
      db.setBusyTimeout(5000);
      SQLite::Statement q(db, "PRAGMA integrity_check");
      ASSERT_TRUE(q.executeStep());
      EXPECT_EQ(q.getColumn(0).getString(), "ok");
    }
  }

  auto summary = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::cout << "restart to OFF at the board, " << what << ", over " << v.size() << " recovered rounds: median "
              << v[v.size() / 2] << " ms, worst " << v.back() << " ms\n";
  };
  if (!spawnToOff.empty()) {
    summary("from the spawn", spawnToOff);
    summary("from health", healthToOff);
  } else {
    std::cout << "no round cut a run\n";
  }
  EXPECT_EQ(srv_.Stop(), 0);
}

TEST_F(CrashRecovery, KillsAtRandomMomentsLeaveNoPumpOnAndNoDoseTwice) { RandomRounds(SIGKILL, "VM_KILL_ROUNDS", 3); }

TEST_F(CrashRecovery, StopsAtRandomMomentsLeaveNoPumpOnAndNoDoseTwice) { RandomRounds(SIGTERM, "VM_STOP_ROUNDS", 2); }

// Three pumps on and a board that answers each write 1.5 s late: the plan's pause hands its three
// OFFs to the run's switch task, and the grower's stop and the plan's status reads answer meanwhile
// without waiting for them. Every pump ends OFF and nothing switches one on after the pause. The
// answer times are printed for the record; what is asserted is the order and the end state.
TEST_F(CrashRecovery, AStopDuringTheSlowOffsOfAPauseAnswersAndEveryPumpEndsOff) {
  const std::string pump2 = MakePump("Pump 2", "D8");
  const std::string pump3 = MakePump("Pump 3", "D9");
  ASSERT_FALSE(pump2.empty());
  ASSERT_FALSE(pump3.empty());
  PutFlow(srv_, "three",
          Nodes({Node("s", "START", json::Value::object()),
                 Node("a1", "ACTUATOR_SET", {{"label", "P1"}, {"deviceId", pump_}, {"action", "ON"}}),
                 Node("a2", "ACTUATOR_SET", {{"label", "P2"}, {"deviceId", pump2}, {"action", "ON"}}),
                 Node("a3", "ACTUATOR_SET", {{"label", "P3"}, {"deviceId", pump3}, {"action", "ON"}}),
                 Node("w", "WAIT", {{"label", "Hold"}, {"duration", 120}, {"durationUnit", "sec"}}),
                 Node("e", "END", json::Value::object())}),
          Chain({"s", "a1", "a2", "a3", "w", "e"}));
  const std::string tpl = OnceTemplate({"three"});
  ASSERT_FALSE(tpl.empty());
  planId_ = LoadAndStart(tpl);
  const int pins[] = {kDosePin, 8, 9};
  ASSERT_TRUE(WaitFor([&] { return Count(IsOn, 7) == 1 && Count(IsOn, 8) == 1 && Count(IsOn, 9) == 1; }, kEventLimit))
      << WritesText() << srv_.Log();

  sim::Rule slow;
  slow.cmd = "DIGITAL_WRITE";
  slow.delayMs = 1500;
  sim::Script script;
  script.rules.push_back(slow);
  board_.SetScript(script);
  const size_t before = Writes().size();

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  Clock::time_point t = Clock::now();
  HttpReply r = Post("/api/activeplan/pause");
  const double pauseMs = ms(Clock::now() - t);
  ASSERT_EQ(r.status, 200) << r.body;
  // The pause's first OFF is at the board; the other two wait behind it.
  ASSERT_TRUE(WaitFor([&] { return Writes().size() > before; }, kEventLimit)) << WritesText();

  double slowestRead = 0;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      const Clock::time_point at = Clock::now();
      HttpReply g = Get("/api/activeplan");
      EXPECT_EQ(g.status, 200) << g.body;
      slowestRead = std::max(slowestRead, ms(Clock::now() - at));
    }
  });
  t = Clock::now();
  r = Post("/api/activeplan/stop");
  const double stopMs = ms(Clock::now() - t);
  EXPECT_EQ(r.status, 200) << r.body;

  for (int pin : pins) {
    EXPECT_TRUE(WaitFor([&] { return Count(IsOff, pin, before) >= 1 && LastIsOff(pin); }, 30s))
        << pin << " " << WritesText() << srv_.Log();
    EXPECT_EQ(Count(IsOn, pin, before), 0u) << pin << " " << WritesText();
  }
  reading = false;
  reader.join();
  EXPECT_TRUE(WaitFor([&] { return PlanStatus() == "stopped"; }, kEventLimit)) << srv_.Log();
  std::printf("[probe] pause answered in %.1f ms, stop in %.1f ms, slowest GET /api/activeplan %.1f ms\n", pauseMs,
              stopMs, slowestRead);
}

}  // namespace
}  // namespace vm::e2e
