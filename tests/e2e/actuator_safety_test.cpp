// No output left on: the real server against a simulated board over UDP, stopped, killed, restarted
// and raced the way a grower's installation can be, checking what the board received and what the
// server stored.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "board_writes.h"
#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"
#include "sensor_rig.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// A server with one controller on the simulated board's UDP port and a generic pump on D7 (GPIO 7).
class ActuatorSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    srv_.StartHealthy();
    const std::string controller = AddUdpController(srv_, *udp);
    ASSERT_FALSE(controller.empty());
    auto r = Http("POST", srv_.Url("/api/hardware/devices"),
                  json::Dump(json::Value{{"name", "Pump"},
                                         {"type", "ACTUATOR"},
                                         {"hardware", {{"parentId", controller}, {"port", "D7"}}},
                                         {"config", {{"driverId", "pump_generic"}}}}),
                  kJson);
    ASSERT_EQ(r.status, 201) << r.body;
    pump_ = Data(r)["id"];
  }

  HttpReply Command(const std::string& command, json::Value params = json::Value::object(), long timeoutMs = 10000) {
    return Http("POST", srv_.Url("/api/hardware/command"),
                json::Dump(json::Value{{"deviceId", pump_}, {"command", command}, {"params", std::move(params)}}),
                kJson, timeoutMs);
  }

  // The arguments of every DIGITAL_WRITE the board received, in order.
  std::vector<json::Value> Writes() const { return CommandArgs(board_); }
  size_t Offs() const {
    size_t n = 0;
    for (const auto& w : Writes()) n += w == json::Parse("[7,0]");
    return n;
  }

  std::optional<double> StoredValue() {
    auto r = Http("GET", srv_.Url("/api/hardware/devices/" + pump_));
    json::Value reading = Data(r)["lastReading"];
    if (!reading.is_object() || !reading["value"].is_number()) return std::nullopt;
    return reading["value"].get<double>();
  }

  int64_t ArmedRows() {
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT count(*) FROM auto_off_sessions WHERE device_id = ?");
    q.bind(1, pump_);
    q.executeStep();
    return q.getColumn(0).getInt64();
  }

  sim::BoardSim board_;
  ServerProcess srv_;
  std::string pump_;
};

TEST_F(ActuatorSafety, AStopInTheMiddleOfATimedRunSwitchesThePumpOffFirst) {
  std::thread run([&] { (void)Command("RUN_FOR", json::Value{{"duration", 20.0}}, 30000); });
  ASSERT_TRUE(WaitFor([&] { return !Writes().empty(); }, 10s));
  std::this_thread::sleep_for(2s);

  const auto stopping = std::chrono::steady_clock::now();
  srv_.Signal(SIGTERM);
  const std::optional<int> code = srv_.WaitExit(30s);
  const auto took = std::chrono::steady_clock::now() - stopping;
  run.join();

  EXPECT_EQ(code, 0);
  // The announce wait, the switch-off and the server's own stop limit.
  EXPECT_LT(took, 10s);
  const std::vector<json::Value> writes = Writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes.front()[1], 1);
  ASSERT_EQ(writes.front().size(), 3u) << json::Dump(writes.front());
  EXPECT_GE(writes.front()[2].get<int64_t>(), 20000);  // the board's own failsafe outlasts the run
  EXPECT_EQ(writes.back(), json::Parse("[7,0]"));
  const std::string log = srv_.Log();
  EXPECT_TRUE(log.find("Shutdown: a timed run is cut short") != std::string::npos) << log;
  // The stop's fixed rule: no new connections; what produces outputs (the scheduler, the flow
  // run) stopped; then the outputs settled; then every other service in the reverse order of its
  // start, links last, before the process ends.
  size_t at = 0;
  for (const char* step :
       {"Stop: no new connections", "Stop: stopping the scheduler's loop", "Stop: stopping the flow run",
        "Shutdown: a timed run is cut short", "Stop: stopping the deep-sleep receiver",
        "Stop: stopping the command road", "Stop: draining the controller queues",
        "Stop: closing the MQTT client and the broker", "Stop: draining and closing the event bus",
        "Stop: closing the WebSocket channel", "Server exited gracefully. Goodbye!"}) {
    const size_t next = log.find(step, at);
    EXPECT_NE(next, std::string::npos) << step << "\n" << log;
    if (next != std::string::npos) at = next;
  }
}

TEST_F(ActuatorSafety, AnAutoOffSurvivesAKillAndIsSentAfterTheRestart) {
  auto r = Command("ON", json::Value{{"ttl", 3000}});
  ASSERT_EQ(r.status, 200) << r.body;
  srv_.Signal(SIGKILL);
  srv_.WaitExit(10s);
  ASSERT_EQ(Offs(), 0u);

  std::this_thread::sleep_for(1s);
  srv_.StartHealthy();
  EXPECT_TRUE(WaitFor([&] { return Offs() == 1; }, 5s)) << json::Dump(json::Value(Writes()));
  EXPECT_TRUE(WaitFor([&] { return StoredValue() == 0.0; }, 5s));
  EXPECT_EQ(ArmedRows(), 0);
  EXPECT_EQ(srv_.Stop(), 0);
}

TEST_F(ActuatorSafety, ARunCutByAKillIsSwitchedOffAndAbortedAtTheNextStart) {
  // A plain ON with no timed OFF of its own, then a long wait: only the next start can switch it
  // off. No plan is loaded.
  PutFlow(srv_, "cut",
          Nodes({Node("s", "START", json::Value::object()),
                 Node("on", "ACTUATOR_SET", {{"label", "Fill"}, {"deviceId", pump_}, {"action", "ON"}}),
                 Node("w", "WAIT", {{"label", "Hold"}, {"duration", 60}, {"durationUnit", "sec"}}),
                 Node("e", "END", json::Value::object())}),
          Chain({"s", "on", "w", "e"}));
  auto r = Http("POST", srv_.Url("/api/flows/cut/run"), "{}", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitFor([&] { return !Writes().empty() && Writes().back()[1] == 1; }, 10s))
      << json::Dump(json::Value(Writes()));
  // The recorder writes the run's rows on its own task: the kill comes once they are in the file,
  // as they would be by the middle of a real run's wait.
  auto runningRows = [&] {
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT count(*) FROM execution_traces t JOIN sessions s ON s.id = t.session_id "
                        "WHERE s.status = 'RUNNING' AND t.event_type = 'ACTUATOR_SET'");
    q.executeStep();
    return q.getColumn(0).getInt64();
  };
  ASSERT_TRUE(WaitFor([&] { return runningRows() == 1; }, 10s));
  srv_.Signal(SIGKILL);
  srv_.WaitExit(10s);
  ASSERT_EQ(Offs(), 0u);

  srv_.StartHealthy();
  EXPECT_TRUE(WaitFor([&] { return Offs() == 1; }, 10s)) << json::Dump(json::Value(Writes()));
  SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT status, end_time IS NOT NULL FROM sessions");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "ABORTED");
  EXPECT_EQ(q.getColumn(1).getInt(), 1);
  EXPECT_FALSE(q.executeStep());
  EXPECT_EQ(srv_.Stop(), 0);
}

// A stop of the server while a flow run holds a plain ON: the run's stop switches the pump off
// before the process ends, although the ledger's own sending has ended by then, and nothing is
// left owed for the next start.
TEST_F(ActuatorSafety, AStopOfTheServerSwitchesOffWhatARunningFlowHoldsOn) {
  PutFlow(srv_, "held",
          Nodes({Node("s", "START", json::Value::object()),
                 Node("on", "ACTUATOR_SET", {{"label", "Fill"}, {"deviceId", pump_}, {"action", "ON"}}),
                 Node("w", "WAIT", {{"label", "Hold"}, {"duration", 60}, {"durationUnit", "sec"}}),
                 Node("e", "END", json::Value::object())}),
          Chain({"s", "on", "w", "e"}));
  auto r = Http("POST", srv_.Url("/api/flows/held/run"), "{}", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(WaitFor([&] { return !Writes().empty() && Writes().back()[1] == 1; }, 10s))
      << json::Dump(json::Value(Writes()));
  ASSERT_EQ(ArmedRows(), 1);  // held for the run
  srv_.Signal(SIGTERM);
  EXPECT_EQ(srv_.WaitExit(30s), std::optional<int>(0));
  EXPECT_EQ(Offs(), 1u) << json::Dump(json::Value(Writes()));
  EXPECT_EQ(Writes().back(), json::Parse("[7,0]"));
  EXPECT_EQ(ArmedRows(), 0);
}

TEST_F(ActuatorSafety, AnAutoOffToASilentBoardIsRetriedUntilTheBoardAnswers) {
  auto r = Command("ON", json::Value{{"ttl", 2000}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The board hears the next four writes (two attempts, each an OFF and its RELAY_SET fallback)
  // but answers none of them.
  board_.SetScript(DeafToWrites(4));

  ASSERT_TRUE(WaitFor([&] { return StoredValue() == 0.0; }, 30s)) << srv_.Log();
  EXPECT_EQ(Offs(), 5u);
  EXPECT_EQ(ArmedRows(), 0);
  size_t failures = 0;
  const std::string log = srv_.Log();
  for (size_t at = log.find("Switching the device off failed"); at != std::string::npos;
       at = log.find("Switching the device off failed", at + 1))
    ++failures;
  EXPECT_EQ(failures, 2u) << log;
  // Taken once: nothing more is sent once the board said it is off.
  EXPECT_FALSE(WaitFor([&] { return Offs() != 5u; }, 1500ms)) << json::Dump(json::Value(Writes()));
}

TEST_F(ActuatorSafety, DeletingAPumpWithAnArmedAutoOffSwitchesItOffFirst) {
  auto r = Command("ON", json::Value{{"ttl", 600000}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(ArmedRows(), 1);
  r = Http("DELETE", srv_.Url("/api/hardware/devices/" + pump_));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_FALSE(Writes().empty());
  EXPECT_EQ(Writes().back(), json::Parse("[7,0]"));
  EXPECT_EQ(ArmedRows(), 0);
}

TEST_F(ActuatorSafety, RacingOnAndOffLeaveTheStoredStateOfTheBoardsLastWrite) {
  for (int round = 0; round < 200; ++round) {
    std::thread on([&] { (void)Command("ON", json::Value{{"ttl", 600000}}); });
    std::thread off([&] { (void)Command("OFF"); });
    on.join();
    off.join();
    const std::vector<json::Value> writes = Writes();
    ASSERT_FALSE(writes.empty());
    const int last = writes.back()[1].get<int>();
    ASSERT_EQ(StoredValue(), static_cast<double>(last)) << "round " << round;
    ASSERT_EQ(ArmedRows(), last == 1 ? 1 : 0) << "round " << round;
  }
  EXPECT_EQ(srv_.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
