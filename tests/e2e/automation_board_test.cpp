// Flow runs that drive a simulated board through the real server: what the board receives from a
// dose, a pause, a resume, a stop and a time-out, what the history stores of it, and a long loop
// that must neither lose trace rows nor grow the process.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "board_writes.h"
#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

constexpr double kSoilReading = 512;

// A field of /proc/<pid>/status ("Threads", "VmRSS") as its leading number; -1 when absent.
long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream rest(line.substr(field.size() + 1));
    long v = -1;
    rest >> v;
    return v;
  }
  return -1;
}

// The server with one controller on the simulated board's UDP port, a dosing pump on D7 (5 ml/s)
// and a soil sensor on A0 that reads kSoilReading.
class AutomationBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Script script;
    sim::Rule analog;
    analog.cmd = "ANALOG";
    analog.reply = json::Value{{"ok", 1}, {"value", kSoilReading}};
    script.rules.push_back(analog);
    board_.SetScript(script);
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    srv_.StartHealthy();

    auto r = Hw("POST", "/controllers",
                json::Value{{"name", "Main"},
                            {"type", "Arduino_Uno_R4_WiFi"},
                            {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", *udp}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    controller_ = Data(r)["id"];
    r = Hw("POST", "/controllers/" + controller_ + "/refresh", json::Value::object());
    ASSERT_EQ(r.status, 200) << r.body;

    r = Hw("POST", "/devices",
           json::Value{{"name", "Nutrient pump"},
                       {"type", "ACTUATOR"},
                       {"analyticsLabel", "nutrient_a_line"},
                       {"hardware", {{"parentId", controller_}, {"port", "D7"}}},
                       {"config", {{"driverId", "pump_generic"}, {"activeRole", "dosing"}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    pump_ = Data(r)["id"];
    r = Hw("POST", "/devices/" + pump_ + "/calibration",
           json::Value{{"strategyId", "volumetric_flow"}, {"data", {{"flow_rate", 5}}}});
    ASSERT_EQ(r.status, 200) << r.body;

    r = Hw("POST", "/devices",
           json::Value{{"name", "Soil"},
                       {"type", "SENSOR"},
                       {"isEnabled", true},
                       {"hardware", {{"parentId", controller_}, {"port", "A0"}}},
                       {"config", {{"driverId", "capacitive_soil_moisture"}, {"sampling", {{"count", 1}}}}}});
    ASSERT_EQ(r.status, 201) << r.body;
    sensor_ = Data(r)["id"];
  }

  HttpReply Hw(const std::string& method, const std::string& path, const json::Value& body) {
    return Http(method, srv_.Url("/api/hardware" + path), json::Dump(body), kJson);
  }
  HttpReply Post(const std::string& path, const std::string& body = "{}") {
    return Http("POST", srv_.Url(path), body, kJson);
  }

  void PutFlow(const std::string& id, const std::string& nodes, const std::string& edges, int timeoutSec = 0) {
    e2e::PutFlow(srv_, id, nodes, edges, timeoutSec);
  }

  void Start(const std::string& flowId) {
    HttpReply r = Post("/api/automation/test/start", R"({"flowId":")" + flowId + R"(","execute":true})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  long Count(const std::string& sql, const std::string& arg) { return CountRows(srv_, sql, &arg); }

  bool SessionCompleted(const std::string& session) {
    return Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND status = 'COMPLETED' AND end_time IS NOT NULL",
                 session) == 1;
  }

  // The arguments of every DIGITAL_WRITE the board received, in order.
  std::vector<json::Value> Writes() const { return CommandArgs(board_); }
  std::string WritesText() const { return json::Dump(json::Value(Writes())); }
  static bool IsOn(const json::Value& w) { return w.is_array() && w.size() >= 2 && w[0] == 7 && w[1] == 1; }
  static bool IsOff(const json::Value& w) { return w == json::Parse("[7,0]"); }

  static auto OfType(const std::string& type, const std::string& session) {
    return [type, session](const json::Value& m) {
      return m.value("type", "") == type && m.value("sessionId", "") == session;
    };
  }

  sim::BoardSim board_;
  ServerProcess srv_;
  std::string controller_, pump_, sensor_;
};

TEST_F(AutomationBoard, ADoseRunsItsCalibratedTimeAndIsRecordedWithItsDevice) {
  PutFlow(
      "dose",
      Nodes({Node("s", "START", json::Value::object()),
             Node("r", "SENSOR_READ", {{"label", "Read soil"}, {"deviceId", sensor_}}),
             Node("a", "ACTUATOR_SET",
                  {{"label", "Dose"}, {"deviceId", pump_}, {"action", "DOSE"}, {"amount", 5}, {"amountUnit", "ml"}}),
             Node("e", "END", json::Value::object())}),
      Chain({"s", "r", "a", "e"}));
  WsListener ws(srv_);
  ASSERT_TRUE(ws.Welcomed());
  Start("dose");

  ASSERT_TRUE(WaitFor([&] { return !Writes().empty(); }, 15s)) << srv_.Log();
  const auto on = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return Writes().size() >= 2; }, 15s)) << WritesText();
  const auto off = std::chrono::steady_clock::now();
  std::vector<json::Value> writes = Writes();
  ASSERT_TRUE(IsOn(writes[0])) << WritesText();
  // The board's own failsafe outlasts the one-second run by the safety margin.
  ASSERT_EQ(writes[0].size(), 3u) << WritesText();
  EXPECT_EQ(writes[0][2], 6000) << WritesText();
  EXPECT_TRUE(IsOff(writes[1])) << WritesText();
  // The switch-off cannot come before the run time is over.
  EXPECT_GE(off - on, 900ms);

  ASSERT_TRUE(ws.WaitForMessage(
      [](const json::Value& m) {
        return m.value("type", "") == "FLOW_FINISH" && m.value("handle", "") == "stopped" &&
               m.value("sessionId", "") == "test_dose";
      },
      15s))
      << ws.All();
  EXPECT_TRUE(WaitFor([&] { return SessionCompleted("test_dose"); }));
  // Nothing more went to the pump after the run.
  EXPECT_EQ(Writes().size(), 2u) << WritesText();

  json::Value reading = Data(Http("GET", srv_.Url("/api/hardware/devices/" + sensor_)))["lastReading"];
  ASSERT_TRUE(reading.is_object() && reading["value"].is_number()) << json::Dump(reading);
  const double stored = reading["value"].get<double>();

  SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  // The rows land after the session ends only when the writer is behind; wait for the last one.
  ASSERT_TRUE(WaitFor([&] {
    return Count(
               "SELECT COUNT(*) FROM execution_traces WHERE session_id = ? AND event_type = 'BLOCK_END' AND "
               "node_id = 'a'",
               "test_dose") == 1;
  })) << srv_.Log();

  SQLite::Statement ends(db,
                         "SELECT node_id, sensor_val, actuator_ml, actuator_duration, device_id, analytics_label "
                         "FROM execution_traces WHERE session_id = 'test_dose' AND event_type = 'BLOCK_END' "
                         "AND node_id IN ('r', 'a') ORDER BY id");
  int seen = 0;
  while (ends.executeStep()) {
    ++seen;
    const std::string node = ends.getColumn(0).getString();
    if (node == "r") {
      ASSERT_FALSE(ends.getColumn(1).isNull());
      EXPECT_NEAR(ends.getColumn(1).getDouble(), stored, 1e-3);
      EXPECT_TRUE(ends.getColumn(2).isNull());
      EXPECT_TRUE(ends.getColumn(3).isNull());
      EXPECT_EQ(ends.getColumn(4).getString(), sensor_);
      EXPECT_TRUE(ends.getColumn(5).isNull() || ends.getColumn(5).getString().empty());
    } else {
      EXPECT_TRUE(ends.getColumn(1).isNull());
      ASSERT_FALSE(ends.getColumn(2).isNull());
      EXPECT_DOUBLE_EQ(ends.getColumn(2).getDouble(), 5);
      ASSERT_FALSE(ends.getColumn(3).isNull());
      EXPECT_DOUBLE_EQ(ends.getColumn(3).getDouble(), 1);
      EXPECT_EQ(ends.getColumn(4).getString(), pump_);
      EXPECT_EQ(ends.getColumn(5).getString(), "nutrient_a_line");
    }
  }
  EXPECT_EQ(seen, 2);

  // The block's start rows name the device too; they carry no dose.
  for (const char* node : {"r", "a"}) {
    SQLite::Statement starts(db,
                             "SELECT COUNT(*), MAX(actuator_ml) FROM execution_traces WHERE session_id = 'test_dose' "
                             "AND event_type = 'BLOCK_START' AND node_id = ?");
    starts.bind(1, node);
    ASSERT_TRUE(starts.executeStep());
    EXPECT_EQ(starts.getColumn(0).getInt64(), 1) << node;
    EXPECT_TRUE(starts.getColumn(1).isNull()) << node;
  }

  // The action event: the device and the planned run time, but no delivered volume.
  SQLite::Statement action(db,
                           "SELECT actuator_ml, actuator_duration, device_id, analytics_label, "
                           "json_extract(data_json, '$.inputs.targetMl'), "
                           "json_extract(data_json, '$.inputs.estimatedDuration') "
                           "FROM execution_traces WHERE session_id = 'test_dose' AND event_type = 'ACTUATOR_SET'");
  ASSERT_TRUE(action.executeStep());
  EXPECT_TRUE(action.getColumn(0).isNull());
  EXPECT_TRUE(action.getColumn(1).isNull());
  EXPECT_EQ(action.getColumn(2).getString(), pump_);
  EXPECT_EQ(action.getColumn(3).getString(), "nutrient_a_line");
  EXPECT_DOUBLE_EQ(action.getColumn(4).getDouble(), 5);
  EXPECT_DOUBLE_EQ(action.getColumn(5).getDouble(), 1);
  EXPECT_FALSE(action.executeStep());
}

TEST_F(AutomationBoard, PauseSwitchesThePumpOffResumeOnAgainAndStopOffForGood) {
  PutFlow("run",
          Nodes({Node("s", "START", json::Value::object()),
                 Node("a", "ACTUATOR_SET",
                      {{"label", "Irrigate"}, {"deviceId", pump_}, {"action", "RUN_FOR"}, {"duration", 30}}),
                 Node("e", "END", json::Value::object())}),
          Chain({"s", "a", "e"}));
  WsListener ws(srv_);
  ASSERT_TRUE(ws.Welcomed());
  Start("run");

  ASSERT_TRUE(WaitFor([&] { return !Writes().empty(); }, 15s)) << srv_.Log();
  ASSERT_TRUE(IsOn(Writes()[0])) << WritesText();
  ASSERT_EQ(Writes()[0].size(), 3u) << WritesText();
  EXPECT_EQ(Writes()[0][2], 35000) << WritesText();

  HttpReply r = Post("/api/automation/pause");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::Map({{"status", "paused"}}));
  // The pause answers once it is taken; its switch-off follows from the run's switch task.
  ASSERT_TRUE(WaitFor([&] { return Writes().size() >= 2; }, 10s)) << WritesText();
  std::vector<json::Value> writes = Writes();
  ASSERT_EQ(writes.size(), 2u) << WritesText();
  EXPECT_TRUE(IsOff(writes[1])) << WritesText();
  EXPECT_TRUE(ws.WaitForMessage(OfType("ENGINE_PAUSED", "test_run"), 10s)) << ws.All();
  EXPECT_EQ(Body(Http("GET", srv_.Url("/api/automation/test/status?flowId=run")))["isPaused"], true);

  // Held long enough for the block's countdown to have passed several slices: a run that did not
  // hold would show here as another write.
  EXPECT_FALSE(WaitFor([&] { return Writes().size() != 2u; }, 2s)) << WritesText();

  r = Post("/api/automation/resume");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::Map({{"status", "resumed"}}));
  ASSERT_TRUE(WaitFor([&] { return Writes().size() >= 3; }, 10s)) << WritesText();
  writes = Writes();
  ASSERT_TRUE(IsOn(writes[2])) << WritesText();
  // On for what was left of the run (its time before the pause does not count twice).
  ASSERT_EQ(writes[2].size(), 3u) << WritesText();
  EXPECT_GT(writes[2][2].get<int64_t>(), 20000) << WritesText();
  EXPECT_LE(writes[2][2].get<int64_t>(), 35000) << WritesText();
  EXPECT_TRUE(ws.WaitForMessage(OfType("ENGINE_RESUMED", "test_run"), 10s)) << ws.All();
  EXPECT_EQ(Body(Http("GET", srv_.Url("/api/automation/test/status?flowId=run")))["isPaused"], false);

  r = Post("/api/automation/stop");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::Map({{"status", "stopped"}}));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return Writes().size() >= 4; }, 10s)) << WritesText();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  EXPECT_TRUE(IsOff(Writes()[3])) << WritesText();
  ASSERT_TRUE(ws.WaitForMessage(
      [](const json::Value& m) {
        return m.value("type", "") == "FLOW_FINISH" && m.value("handle", "") == "stopped" &&
               m.value("sessionId", "") == "test_run";
      },
      10s))
      << ws.All();
  EXPECT_TRUE(WaitFor([&] { return SessionCompleted("test_run"); }));
  EXPECT_TRUE(
      WaitFor([&] { return Body(Http("GET", srv_.Url("/api/automation/active-flow")))["isRunning"] == false; }));
  // Whatever else was sent, the pump ends off.
  EXPECT_TRUE(IsOff(Writes().back())) << WritesText();
  for (const json::Value& w : Writes()) EXPECT_TRUE(IsOn(w) || IsOff(w)) << WritesText();
}

TEST_F(AutomationBoard, ATimeOutSwitchesThePumpOffAndIsAnnouncedTwice) {
  PutFlow("slow",
          Nodes({Node("s", "START", json::Value::object()),
                 Node("a", "ACTUATOR_SET", {{"label", "On"}, {"deviceId", pump_}, {"action", "ON"}}),
                 Node("w", "WAIT", {{"label", "Hold"}, {"duration", 10}}), Node("e", "END", json::Value::object())}),
          Chain({"s", "a", "w", "e"}), 1);
  WsListener ws(srv_);
  ASSERT_TRUE(ws.Welcomed());
  Start("slow");

  auto bySeconds = ws.WaitForMessage(
      [](const json::Value& m) {
        return m.value("type", "") == "FLOW_TIMEOUT" &&
               m["data"] == json::Map({{"onTimeout", "PAUSE"}, {"status", "timed_out"}});
      },
      15s);
  ASSERT_TRUE(bySeconds) << ws.All();
  EXPECT_EQ((*bySeconds)["sessionId"], "test_slow");
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t secondsStamp = (*bySeconds)["timestamp"].get<int64_t>();
  EXPECT_LE(secondsStamp, nowSeconds);
  EXPECT_GT(secondsStamp, nowSeconds - 60);

  auto byMillis = ws.WaitForMessage(
      [](const json::Value& m) {
        return m.value("type", "") == "FLOW_TIMEOUT" && m.value("handle", "") == "timed_out" &&
               m["data"] == json::Map({{"action", "PAUSE"}, {"elapsed", "timeout"}, {"onTimeout", "PAUSE"}});
      },
      15s);
  ASSERT_TRUE(byMillis) << ws.All();
  EXPECT_EQ((*byMillis)["sessionId"], "test_slow");
  const int64_t millisStamp = (*byMillis)["timestamp"].get<int64_t>();
  EXPECT_LE(millisStamp, (nowSeconds + 1) * 1000);
  EXPECT_GT(millisStamp, (nowSeconds - 60) * 1000);

  ASSERT_TRUE(WaitFor([&] { return Writes().size() >= 2; }, 10s)) << WritesText();
  EXPECT_TRUE(IsOn(Writes()[0])) << WritesText();
  EXPECT_TRUE(IsOff(Writes().back())) << WritesText();
  ASSERT_TRUE(ws.WaitForMessage(
      [](const json::Value& m) {
        return m.value("type", "") == "FLOW_FINISH" && m.value("handle", "") == "stopped" &&
               m.value("sessionId", "") == "test_slow";
      },
      15s))
      << ws.All();
  // The wait never finished: the run ended by its time-out, not by reaching its end.
  for (const json::Value& m : ws.Messages())
    EXPECT_FALSE(m.value("type", "") == "FLOW_FINISH" && m.value("handle", "") == "exit") << json::Dump(m);
  EXPECT_TRUE(WaitFor(
      [&] { return Count("SELECT COUNT(*) FROM active_flow_contexts WHERE context_id = ?", "test_slow") == 0; }));
  EXPECT_TRUE(WaitFor([&] { return SessionCompleted("test_slow"); }));
  EXPECT_TRUE(IsOff(Writes().back())) << WritesText();
}

// The board hears the OFF of a stop, a pause or a time-out but does not answer it, nor the next
// two writes: the OFF is owed from then on and retried (each failure logged at ERROR and published)
// until the board takes it; the pump ends off and nothing stays owed.
TEST_F(AutomationBoard, AnOffTheBoardDoesNotTakeAtAStopAPauseOrATimeOutIsRetriedUntilItDoes) {
  struct Case {
    const char* name;
    const char* flow;
    // The run's time-out (0: none), long enough that the ON is seen held in the ledger before the
    // time-out settles it, also on a loaded machine.
    int timeoutSec;
    const char* post;  // what ends the pump's run; none for the time-out
  };
  for (const Case& c : {Case{"stop", "hold", 0, "/api/automation/stop"},
                        Case{"pause", "rest", 0, "/api/automation/pause"}, Case{"time-out", "late", 10, nullptr}}) {
    SCOPED_TRACE(c.name);
    PutFlow(c.flow,
            Nodes({Node("s", "START", json::Value::object()),
                   Node("a", "ACTUATOR_SET", {{"label", "On"}, {"deviceId", pump_}, {"action", "ON"}}),
                   Node("w", "WAIT", {{"label", "Hold"}, {"duration", 30}}), Node("e", "END", json::Value::object())}),
            Chain({"s", "a", "w", "e"}), c.timeoutSec);
    const size_t from = Writes().size();
    auto failures = [&] {
      const std::string log = srv_.Log(), text = "Switching the device off failed; trying again";
      long n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    const long failed = failures();
    // The board takes the run's ON and then hears three writes without answering them. Set before
    // the start: on a loaded machine the time-out's OFF can go out before the test has seen the ON.
    sim::Script deaf = DeafToWrites(3);
    sim::Rule on;
    on.cmd = "DIGITAL_WRITE";
    on.times = 1;
    deaf.rules.insert(deaf.rules.begin(), on);
    board_.SetScript(deaf);
    Start(c.flow);
    auto switchedOn = [&] {
      const std::vector<json::Value> writes = Writes();
      return std::any_of(writes.begin() + static_cast<std::ptrdiff_t>(std::min(from, writes.size())), writes.end(),
                         IsOn);
    };
    ASSERT_TRUE(WaitFor(switchedOn, 15s)) << WritesText();
    // The plain ON is held for the run in the ledger of owed OFFs, without a deadline.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM auto_off_sessions WHERE device_id = ? AND due_at_ms IS NULL "
                    "AND owner = 'test_" +
                        std::string(c.flow) + "'",
                    pump_),
              1);
    if (c.post != nullptr) {
      HttpReply r = Post(c.post);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    auto stored = [&] {
      return Data(Http("GET", srv_.Url("/api/hardware/devices/" + pump_)))["lastReading"].value("value", -1.0);
    };
    ASSERT_TRUE(WaitFor([&] { return stored() == 0.0; }, 60s)) << WritesText() << srv_.Log();
    size_t offs = 0;
    for (size_t k = from; k < Writes().size(); ++k) offs += IsOff(Writes()[k]) ? 1 : 0;
    EXPECT_GE(offs, 3u) << WritesText();
    EXPECT_TRUE(IsOff(Writes().back())) << WritesText();
    EXPECT_TRUE(
        WaitFor([&] { return Count("SELECT COUNT(*) FROM auto_off_sessions WHERE device_id = ?", pump_) == 0; }));
    EXPECT_GT(failures(), failed) << srv_.Log();
    // The paused run is stopped before the next case; its pump stays off.
    if (std::string(c.name) == "pause") {
      ASSERT_EQ(Post("/api/automation/stop").status, 200);
    }
    EXPECT_TRUE(WaitFor([&] { return SessionCompleted("test_" + std::string(c.flow)); }, 30s));
    EXPECT_TRUE(IsOff(Writes().back())) << WritesText();
  }
}

// A server without a board, for runs that only compute and log. The sanitizer build holds freed
// memory back for a while to catch late uses of it (256 MB of it by default); the resident size is
// only a measure of the server's own memory when that hold is small.
class AutomationLoad : public AutomationBoard {
 protected:
  void SetUp() override {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
    srv_.SetEnv("ASAN_OPTIONS", options + "quarantine_size_mb=" + std::to_string(quarantineMb_));
    srv_.StartHealthy();
  }

  void SetSetting(const std::string& key, const std::string& value) {
    HttpReply r =
        Http("PUT", srv_.Url("/api/system/settings"), json::Dump(json::Map({{"key", key}, {"value", value}})), kJson);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  int quarantineMb_ = 16;

  // The database's files on disk, its write-ahead log included.
  std::uintmax_t DatabaseBytes() {
    std::uintmax_t n = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(srv_.Dir() + "/vornamarksDB.db" + suffix, ec);
      if (!ec) n += size;
    }
    return n;
  }
};

TEST_F(AutomationLoad, ALongLoopKeepsEveryLogAndNeitherThreadsNorMemoryGrow) {
  constexpr long kIterations = 20000;
  // The loop writes as fast as the recorder takes it, far past the runaway bound: raised out of its way.
  SetSetting("automation.runaway_rows_per_second", "100000000");
  PutFlow("loop",
          Nodes({Node("s", "START", json::Value::object()),
                 Node("l", "LOOP", {{"label", "Repeat"}, {"limitMode", "COUNT"}, {"count", kIterations}}),
                 Node("g", "LOG", {{"label", "Say"}, {"message", "tick"}}), Node("e", "END", json::Value::object())}),
          R"([{"id":"1","source":"s","target":"l"},
              {"id":"2","source":"l","target":"g","sourceHandle":"body"},
              {"id":"3","source":"g","target":"l"},
              {"id":"4","source":"l","target":"e","sourceHandle":"exit"}])");

  const pid_t pid = srv_.Pid();
  const long idleThreads = ProcStatus(pid, "Threads");
  const long idleRssKb = ProcStatus(pid, "VmRSS");
  ASSERT_GT(idleThreads, 0);
  ASSERT_GT(idleRssKb, 0);
  long maxThreads = idleThreads;
  long maxRssKb = idleRssKb;
  auto sample = [&] {
    maxThreads = std::max(maxThreads, ProcStatus(pid, "Threads"));
    maxRssKb = std::max(maxRssKb, ProcStatus(pid, "VmRSS"));
  };

  Start("loop");
  ASSERT_TRUE(WaitFor(
      [&] {
        sample();
        return SessionCompleted("test_loop") &&
               Count("SELECT COUNT(*) FROM execution_traces WHERE session_id = ? AND event_type = 'LOG'",
                     "test_loop") >= kIterations;
      },
      240s))
      << Count("SELECT COUNT(*) FROM execution_traces WHERE session_id = ? AND event_type = 'LOG'", "test_loop");
  sample();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM execution_traces WHERE session_id = ? AND event_type = 'LOG'", "test_loop"),
            kIterations);
  RecordProperty("threads", std::to_string(idleThreads) + " -> " + std::to_string(maxThreads));
  RecordProperty("rss_kb", std::to_string(idleRssKb) + " -> " + std::to_string(maxRssKb));
  EXPECT_LE(maxThreads - idleThreads, 64) << "idle " << idleThreads << ", peak " << maxThreads;
  // The peak holds the recorder's backlog of log events, which grows while a loaded machine lets
  // its writes lag behind the loop (about 105 MB here alone under the sanitizers, 128 MB beside the
  // whole suite); a leak of 10 kB per iteration (200 MB) still fails it.
  EXPECT_LE(maxRssKb - idleRssKb, 192 * 1024) << "idle " << idleRssKb << " kB, peak " << maxRssKb << " kB";
  // The loop left by its limit, once.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM execution_traces WHERE session_id = ? AND event_type = 'LOOP_EXIT'", "test_loop"), 1);
}

// The sanitizer's hold of freed memory, filled once by any stream of events, would be most of a
// 20 MB budget: this one measures the server's own memory with a hold of 1 MB.
class AutomationRunaway : public AutomationLoad {
 protected:
  AutomationRunaway() { quarantineMb_ = 1; }
};

// A grower's wrong edge: a LOG whose GOTO leads back to it, with no wait. The bound is lowered so
// that a loaded sanitizer build reaches it with room to spare.
TEST_F(AutomationRunaway, IsStoppedByItselfAndLeavesTheDiskAndMemoryAsTheyWere) {
  constexpr long kRowsPerSecond = 200;
  constexpr long kSeconds = 5;
  SetSetting("automation.runaway_rows_per_second", std::to_string(kRowsPerSecond));
  SetSetting("automation.runaway_seconds", std::to_string(kSeconds));
  PutFlow("runaway",
          Nodes({Node("s", "START", json::Value::object()), Node("l", "LOG", {{"label", "Say"}, {"message", "again"}}),
                 Node("g", "GOTO", {{"label", "Back"}, {"targetLabel", "l"}})}),
          Chain({"s", "l", "g"}));
  WsListener ws(srv_);
  ASSERT_TRUE(ws.Welcomed());
  // A short run first, so that what any first run sets up (the recorder's statements, the page
  // cache, the browser's buffers) is part of the level the runaway is measured against.
  PutFlow("short",
          Nodes({Node("s", "START", json::Value::object()), Node("l", "LOG", {{"message", "once"}}),
                 Node("e", "END", json::Value::object())}),
          Chain({"s", "l", "e"}));
  Start("short");
  ASSERT_TRUE(WaitFor([&] { return SessionCompleted("test_short"); }, 60s));
  const pid_t pid = srv_.Pid();
  const long idleRssKb = ProcStatus(pid, "VmRSS");
  const std::uintmax_t idleBytes = DatabaseBytes();
  ASSERT_GT(idleRssKb, 0);

  const auto started = std::chrono::steady_clock::now();
  Start("runaway");
  // The browser sees the run's own error; the critical error is the system's record of it.
  const std::string why = "the flow recorded 200 trace rows a second for 5 s in a row and was stopped as a runaway";
  auto error = ws.WaitFor(
      "ERROR", [](const json::Value& d) { return d.value("reason", "") == "RUNAWAY_FLOW"; }, 120s);
  ASSERT_TRUE(error) << ws.All();
  RecordProperty(
      "stopped_after_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
  EXPECT_EQ(*error, json::Map({{"error", why}, {"reason", "RUNAWAY_FLOW"}}));
  std::string critical;
  ASSERT_TRUE(WaitFor([&] {
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db, "SELECT data_json FROM system_events WHERE event_type = 'CRITICAL_ERROR' AND message = ?");
    q.bind(1, "CRITICAL_ERROR: RUNAWAY_FLOW");
    if (!q.executeStep()) return false;
    critical = q.getColumn(0).getString();
    return true;
  }));
  EXPECT_EQ(
      json::Parse(critical),
      json::Map({{"details", why}, {"flowID", "runaway"}, {"flowName", "Flow runaway"}, {"reason", "RUNAWAY_FLOW"}}));
  ASSERT_TRUE(WaitFor([&] { return SessionCompleted("test_runaway"); }, 60s));
  EXPECT_TRUE(WaitFor(
      [&] { return Count("SELECT COUNT(*) FROM active_flow_contexts WHERE context_id = ?", "test_runaway") == 0; }));
  EXPECT_TRUE(Contains(srv_.Log(), "Runaway flow stopped"));

  // The run recorded no faster than the bound, and neither the disk nor the memory kept the rest.
  EXPECT_LE(Count("SELECT COUNT(*) FROM execution_traces WHERE session_id = ?", "test_runaway"),
            kRowsPerSecond * kSeconds + 10);
  EXPECT_LT(DatabaseBytes() - std::min(DatabaseBytes(), idleBytes), 30u << 20);
  long rssKb = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        rssKb = ProcStatus(pid, "VmRSS");
        return rssKb - idleRssKb < 20 * 1024;
      },
      30s))
      << "idle " << idleRssKb << " kB, after " << rssKb << " kB";
  // The server goes on: the next run starts.
  Start("short");
  EXPECT_TRUE(WaitFor(
      [&] {
        return Count("SELECT COUNT(*) FROM sessions WHERE id = ? AND status = 'COMPLETED'", "test_short") == 1 &&
               Count("SELECT COUNT(*) FROM active_flow_contexts WHERE context_id = ?", "test_short") == 0;
      },
      60s));
}

}  // namespace
}  // namespace vm::e2e
