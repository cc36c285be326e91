// The configured indices in the running server: the catalog and the records over
// /api/analytics/indices, and a plan whose trigger condition names a VPD index, run on simulated
// time against the simulated board: it fires when the mapped sensors last read 25 °C and 60 %,
// not at 22 °C and 65 %, and an index whose readings are stale fails its condition in the log; a
// light index integrates the day's recorded light readings of its par device, and a degree-day
// index without history starts its season with the live air temperature.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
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

// Takes one record through its whole life on a fresh server: created, patched, computed, refused
// two bad patches, deleted. The order matters, since the closing list check expects an empty
// collection, which holds because the test created a single record and removed it.
TEST(IndicesE2E, TheCatalogAndTheIndexRecordsAreServedUnderAnalytics) {
  ServerProcess srv;
  srv.StartHealthy();
  HttpReply r = Http("GET", srv.Url("/api/analytics/indices/catalog"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value body = Body(r);
  EXPECT_EQ(body["success"], true);
  EXPECT_TRUE(body["error"].is_null());
  std::vector<std::string> types;
  for (const auto& e : body["data"]["indices"]) {
    const std::string type = e["indexType"];
    types.push_back(type);
    // The four types vpd, ltd, dryback and dewpoint must carry the member; for dli, gdd and et0 it
    // must be absent altogether, as contains() would also count a null.
    EXPECT_EQ(e.contains("supportedEvaluationModes"), type != "dli" && type != "gdd" && type != "et0") << type;
    ASSERT_TRUE(e["riskZones"].is_array()) << type;
    EXPECT_EQ(e["riskZones"].empty(), type == "dli" || type == "ltd") << type;
  }
  // Compares the order too, so a catalog that lists the same seven types in another sequence fails
  // here.
  EXPECT_EQ(types, (std::vector<std::string>{"vpd", "dli", "ltd", "dryback", "dewpoint", "gdd", "et0"}));

  r = Http("POST", srv.Url("/api/analytics/indices"),
           R"({"name": "Tent", "indexType": "ltd", "config": {"sensorMappings": {"air_temp": "a", "leaf_temp": "l"}}})",
           kJson);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = Data(r)["id"];
  // The patch merges into the stored config, and a null removes its key: {air_temp: a, leaf_temp:
  // l} patched with leaf_temp null leaves {air_temp: a}, where a plain replacement would have lost
  // air_temp as well.
  r = Http("PATCH", srv.Url("/api/analytics/indices/" + id), R"({"config": {"sensorMappings": {"leaf_temp": null}}})",
           kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["config"]["sensorMappings"], json::Map({{"air_temp", "a"}}));
  // No device 'a' exists on this server, yet the request itself succeeds with 200; the problem is
  // told in statusMsg and isStale, so a client has to read those and not the HTTP status.
  r = Http("GET", srv.Url("/api/analytics/indices/" + id + "/compute"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["statusMsg"], "Mapped device 'a' not found");
  EXPECT_EQ(Data(r)["isStale"], true);

  r = Http("GET", srv.Url("/api/analytics/indices/missing"));
  EXPECT_EQ(r.status, 404);
  // The whole body is compared, so an additional member would fail the test. The same unknown id
  // answers 404 to a GET but 500 to the PATCH below, with the same error text.
  EXPECT_EQ(Body(r), json::Map({{"success", false}, {"data", nullptr}, {"error", "record not found"}}));
  r = Http("PATCH", srv.Url("/api/analytics/indices/missing"), R"({"name": "x"})", kJson);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "record not found");
  r = Http("PATCH", srv.Url("/api/analytics/indices/" + id), R"({"id": "x", "name": "n"})", kJson);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "field id cannot be updated");
  r = Http("DELETE", srv.Url("/api/analytics/indices/" + id));
  EXPECT_EQ(Body(r), json::Map({{"success", true}, {"data", true}, {"error", nullptr}}));
  // Data() gives null when the reply has no "data", so comparing with an empty array also proves
  // that the member is there.
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/analytics/indices"))), json::Value::array());
  EXPECT_TRUE(WaitFor([&] { return Contains(srv.Log(), "Failed to get computed index"); }));
  // An exit code of 0 means the server handled SIGTERM itself: a process killed by it would give
  // 128 + 15 = 143, and one that outlasts the wait gives nullopt, which doesn't equal 0 either.
  EXPECT_EQ(srv.Stop(), 0);
}

// Joins a simulated board, a real server and a websocket listener. Tests set what the sensors read
// through the board, move the server's simulated clock with StepTo, then watch the effect in two
// places: the pushed evaluations and the commands that reached the board.
class IndexTriggerE2E : public ::testing::Test {
 protected:
  // Each step needs the one before: the board's UDP endpoint goes into the controller, and the
  // controller's id into the pump and the sensors. A fatal failure here makes gtest skip the test
  // body, so the tests can rely on these ids being set.
  void SetUp() override {
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    srv_.StartHealthy();
    controller_ = AddOnlineUdpController(srv_, *udp);
    ASSERT_FALSE(controller_.empty());
    // Ons() looks for pin 7, so the pump's port and that number have to change together.
    pump_ = AddPump(srv_, controller_, "Pump", "D7");
    ASSERT_FALSE(pump_.empty());
    air_ = AddSensor("Air", "A0");
    humidity_ = AddSensor("Humidity", "A1");
    ASSERT_FALSE(air_.empty());
    ASSERT_FALSE(humidity_.empty());
    ws_ = std::make_unique<WsListener>(srv_);
    ASSERT_TRUE(ws_->Welcomed());
  }

  std::string AddSensor(const std::string& name, const std::string& port) {
    HttpReply r = Http("POST", srv_.Url("/api/hardware/devices"),
                       json::Dump(json::Value{{"name", name},
                                              {"type", "SENSOR"},
                                              {"isEnabled", true},
                                              {"hardware", {{"parentId", controller_}, {"port", port}}},
                                              {"config", {{"driverId", "capacitive_soil_moisture"}}}}),
                       kJson);
    // The ASSERT macros can't be used in a function that returns a value, so a failure is recorded
    // here and an empty id returned; callers assert that the id isn't empty.
    EXPECT_EQ(r.status, 201) << r.body;
    return Data(r).value("id", "");
  }

  // Refreshes the sensor while the board answers every analog read with `value`.
  void Read(const std::string& sensor, double value) {
    sim::Script script;
    sim::Rule analog;
    analog.cmd = "ANALOG";
    analog.reply = json::Value{{"ok", 1}, {"value", value}};
    script.rules.push_back(analog);
    board_.SetScript(script);
    HttpReply r = Http("POST", srv_.Url("/api/hardware/devices/" + sensor + "/refresh"), "", kJson);
    ASSERT_EQ(r.status, 200) << r.body;
    // Checks that the driver hands the board's number on unscaled. The tests feed degrees, percent
    // and light values through a soil moisture driver, so their expected results rest on this.
    ASSERT_EQ(Data(r), value) << r.body;
  }
  void ReadAir(double celsius, double percent) {
    // The script answers analog reads alike whatever the pin, so the two values can't be set
    // together: the air sensor is refreshed while the board says `celsius`, and the humidity
    // sensor after the script has changed to `percent`.
    Read(air_, celsius);
    Read(humidity_, percent);
  }

  std::string AddVpdIndex(json::Value settings = nullptr) {
    json::Value config = {{"sensorMappings", {{"air_temp", air_}, {"air_humidity", humidity_}}}};
    // With null settings the member is left out of the request rather than sent as null.
    if (!settings.is_null()) config["settings"] = std::move(settings);
    HttpReply r =
        Http("POST", srv_.Url("/api/analytics/indices"),
             json::Dump(json::Value{{"name", "VPD"}, {"indexType", "vpd"}, {"config", std::move(config)}}), kJson);
    EXPECT_EQ(r.status, 201) << r.body;
    return Data(r).value("id", "");
  }

  // A window whose one trigger runs the pulse flow when the index's VPD is above `psi` (thresholds
  // are stored in the base unit of the pressure category).
  static json::Value IndexWindow(const std::string& id, const std::string& start, const std::string& end,
                                 const std::string& index, double psi) {
    // The "index:" prefix makes the condition refer to an index record where a sensor id would
    // otherwise stand.
    const json::Value condition = {{"sensorId", "index:" + index}, {"operator", ">"}, {"value", psi}};
    // The trigger's id derives from the window's, so window "w1" holds trigger "t-w1", the id the
    // test waits for in TRIGGER_STARTED. The action names the flow "pulse", which the test has to
    // store under that id.
    const json::Value trigger = {
        {"id", "t-" + id},
        {"name", "Dry air"},
        {"conditionEnabled", true},
        {"conditionGroups",
         json::Value::array(
             {{{"id", "g1"}, {"logicalOperator", "AND"}, {"conditions", json::Value::array({condition})}}})},
        {"actions", json::Value::array({{{"flowId", "pulse"}, {"order", 0}}})}};
    return {{"id", id},       {"name", id},         {"startTime", start},
            {"endTime", end}, {"checkInterval", 1}, {"triggers", json::Value::array({trigger})}};
  }

  HttpReply Post(const std::string& path, const std::string& body = "{}") {
    return Http("POST", srv_.Url(path), body, kJson, 10000);
  }
  void StepTo(const std::string& hhmm) {
    HttpReply r = Post("/api/simulate/step", json::Dump(json::Value{{"targetTime", At(hhmm)}}));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The pushed evaluations of one window so far.
  std::vector<json::Value> Evaluations(const std::string& slot) {
    std::vector<json::Value> out;
    for (const auto& m : ws_->Messages())
      if (m.value("type", "") == "TRIGGER_EVALUATED" && m["data"].value("slotId", "") == slot) out.push_back(m["data"]);
    return out;
  }
  // Steps to `hhmm` and waits for the window's next evaluation; answers it.
  json::Value EvaluateAt(const std::string& slot, const std::string& hhmm) {
    // Counted before the step, because the evaluation may be pushed before the step's reply
    // arrives. With one evaluation so far, the answer is all[1], the first new one, even if more
    // have followed. On time-out the failure is recorded and a null value returned.
    const size_t before = Evaluations(slot).size();
    StepTo(hhmm);
    EXPECT_TRUE(WaitFor([&] { return Evaluations(slot).size() > before; }, kEventLimit)) << ws_->All();
    const auto all = Evaluations(slot);
    return all.size() > before ? all[before] : json::Value();
  }
  size_t Ons() const {
    size_t n = 0;
    // The comparison adds 1 for arguments such as [7, 1] and 0 for [7, 0]. The type and size tests
    // come first so that shorter or differently shaped arguments are never indexed.
    for (const auto& w : CommandArgs(board_)) n += w.is_array() && w.size() >= 2 && w[0] == 7 && w[1] == 1;
    return n;
  }

  sim::BoardSim board_;
  ServerProcess srv_;
  std::string controller_, pump_, air_, humidity_;
  std::unique_ptr<WsListener> ws_;
};

TEST_F(IndexTriggerE2E, AVpdConditionFiresAtTwentyFiveDegreesAndSixtyPercentAndAStaleIndexIsLogged) {
  PutPulseFlow(srv_, "pulse", pump_, 1);
  const std::string fresh = AddVpdIndex();
  // Any reading with a past time stamp is too old for this one.
  const std::string stale = AddVpdIndex({{"maxAge", 0.5}});
  ASSERT_FALSE(fresh.empty());
  ASSERT_FALSE(stale.empty());
  // 0.174 psi is 1.1997 kPa: between 0.93 (22 °C, 65 %) and 1.27 (25 °C, 60 %).
  HttpReply r = Post(
      "/api/templates",
      json::Dump(json::Value{{"name", "Greenhouse"},
                             {"minCycleInterval", 60},
                             {"timeSlots", json::Value::array({IndexWindow("w1", "06:00", "08:00", fresh, 0.174),
                                                               IndexWindow("w2", "09:00", "10:00", stale, 0.0)})}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string tpl = Data(r)["id"];
  r = Post("/api/activeplan/load", json::Dump(json::Value{{"templateId", tpl}}));
  ASSERT_EQ(r.status, 201) << r.body;
  // The simulated clock is set before the plan starts, a minute ahead of the first window, so the
  // step to 06:00 is what brings its first check.
  r = Post("/api/simulate/enable", json::Dump(json::Value{{"enable", true}, {"startTime", At("05:59")}}));
  ASSERT_EQ(r.status, 200) << r.body;
  r = Post("/api/activeplan/start");
  ASSERT_EQ(r.status, 200) << r.body;

  ReadAir(22, 65);
  r = Http("GET", srv_.Url("/api/analytics/indices/" + fresh + "/compute"));
  // Saturated air at 22 °C holds about 2.64 kPa, and the missing 35 % of it is 0.93 kPa, or 0.135
  // psi: below the threshold of 0.174.
  EXPECT_EQ(Data(r)["value"], 0.93) << r.body;
  json::Value evaluated = EvaluateAt("w1", "06:00");
  EXPECT_EQ(evaluated["continueMatches"], 0) << json::Dump(evaluated);
  EXPECT_EQ(Ons(), 0u);

  ReadAir(25, 60);
  r = Http("GET", srv_.Url("/api/analytics/indices/" + fresh + "/compute"));
  // At 25 °C saturation is about 3.17 kPa, and the missing 40 % gives 1.27 kPa, or 0.184 psi, now
  // above the threshold.
  EXPECT_EQ(Data(r)["value"], 1.27) << r.body;
  EXPECT_EQ(Data(r)["statusMsg"], "Accelerated Evaporation (High Demand)") << r.body;
  // The window checks once a minute: its next check is due past 06:01.
  evaluated = EvaluateAt("w1", "06:02");
  EXPECT_EQ(evaluated["continueMatches"], 1) << json::Dump(evaluated);
  auto started = ws_->WaitFor(
      "TRIGGER_STARTED", [](const json::Value& d) { return d.value("triggerId", "") == "t-w1"; }, kEventLimit);
  ASSERT_TRUE(started) << ws_->All();
  // Polled, since the pump's command reaches the board on its own path and may come later than the
  // pushed event.
  EXPECT_TRUE(WaitFor([&] { return Ons() == 1; }, kEventLimit)) << srv_.Log();

  // The second window's index holds readings older than its limit: the condition fails, logged.
  evaluated = EvaluateAt("w2", "09:00");
  // This window's threshold is 0 psi, which the 1.27 kPa of the same two sensors would pass. No
  // match therefore shows that the reading's age failed the condition, not its value.
  EXPECT_EQ(evaluated["continueMatches"], 0) << json::Dump(evaluated);
  const std::string expected = "index " + stale + " is unavailable or stale (status: ";
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string log = srv_.Log();
        return Contains(log, "Index trigger evaluation failed") && Contains(log, expected);
      },
      kEventLimit))
      << srv_.Log();
  // Still the single ON of the first window: the second one has not run the flow.
  EXPECT_EQ(Ons(), 1u);
}

TEST_F(IndexTriggerE2E, ALightIndexIntegratesAPastDaysRecordedReadings) {
  const std::string par = AddSensor("PAR", "A2");
  ASSERT_FALSE(par.empty());
  // The live reading differs from both recorded ones, so that it would show if it got into the
  // past day's result: 650 held for ten minutes would give 0.39 instead of 0.36.
  Read(par, 650);
  HttpReply r = Post("/api/analytics/indices",
                     json::Dump(json::Value{
                         {"name", "Light"}, {"indexType", "dli"}, {"config", {{"sensorMappings", {{"par", par}}}}}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = Data(r)["id"];

  // Yesterday by the calendar; at noon and ten minutes later, clear of any zone's day boundary.
  const auto yesterday = std::chrono::year_month_day{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(1)};
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(yesterday.year()),
                static_cast<unsigned>(yesterday.month()), static_cast<unsigned>(yesterday.day()));
  {
    // The server has the same database open, so a write waits up to 10 s for its lock instead of
    // failing at once. The enclosing block closes this connection before the index is computed.
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    for (const auto& [at, value] : std::vector<std::pair<std::string, int>>{{"12:00:00", 500}, {"12:10:00", 700}}) {
      SQLite::Statement q(db,
                          "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                          "VALUES ('light', ?, 'BLOCK_END', ?)");
      q.bind(1, std::string(day) + " " + at);
      // Mimics a recorded sensor block: the index finds its readings by the device id under
      // "inputs" and takes the number from reading_standard.val under "outputs".
      q.bind(2, json::Dump(json::Value{{"inputs", {{"deviceId", par}}},
                                       {"outputs", {{"reading_standard", {{"val", value}}}}}}));
      q.exec();
    }
  }
  r = Http("GET", srv_.Url("/api/analytics/indices/" + id + "/compute?date=" + day));
  ASSERT_EQ(r.status, 200) << r.body;
  // The mean of 500 and 700 over the 600 s between them is 600 × 600 = 360,000 µmol, or 0.36 mol.
  EXPECT_EQ(Data(r)["value"], 0.36) << r.body;
  EXPECT_EQ(Data(r)["status"], "success") << r.body;
  EXPECT_EQ(Data(r)["statusMsg"], std::string("Daily Light Integral for ") + day) << r.body;
}

// "dd.mm.yyyy" and "yyyy-mm-dd" of the UTC day `ahead` days after `t`.
std::pair<std::string, std::string> UtcDay(std::chrono::system_clock::time_point t, int ahead) {
  // The days are added before the split into year, month and day, so month and year ends carry
  // over: 33 days after 20 January is 22 February.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t) + std::chrono::days(ahead)};
  char dotted[16];
  char dashed[16];
  std::snprintf(dotted, sizeof dotted, "%02u.%02u.%04d", static_cast<unsigned>(d.day()),
                static_cast<unsigned>(d.month()), static_cast<int>(d.year()));
  std::snprintf(dashed, sizeof dashed, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return {dotted, dashed};
}

TEST_F(IndexTriggerE2E, ADegreeDayIndexWithoutHistoryCountsTodaysLiveReadingAsItsFirstDay) {
  Read(air_, 25);
  HttpReply r =
      Post("/api/analytics/indices",
           json::Dump(json::Value{
               {"name", "Season"}, {"indexType", "gdd"}, {"config", {{"sensorMappings", {{"air_temp", air_}}}}}}));
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = Data(r)["id"];
  const auto before = std::chrono::system_clock::now();
  r = Http("GET", srv_.Url("/api/analytics/indices/" + id + "/compute"));
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = Data(r);
  // One day at 25 °C counts 25 - 10 = 15 degree days.
  EXPECT_EQ(v["value"], 15) << r.body;
  EXPECT_EQ(v["unit"], "GDD") << r.body;
  EXPECT_EQ(v["status"], "success") << r.body;
  // The server's day is UTC here; a request across midnight may answer either day.
  auto message = [](std::chrono::system_clock::time_point t) {
    // The figures follow from those 15: 15 of 500 is 3.0 %, and the remaining 485 at 15 a day take
    // 32.3 days, rounded up to 33. The first date is today in the dashed form, the completion date
    // lies 33 days ahead in the dotted one.
    return "Steady Growth Rate (Today: +15.00 GDD, First Data: " + UtcDay(t, 0).second +
           ", Day 1, 3.0% of 500 GDD, Est. Completion: ~" + UtcDay(t, 33).first + " (33 days))";
  };
  const std::string got = v.value("statusMsg", "");
  EXPECT_TRUE(got == message(before) || got == message(after)) << got << "\nwanted " << message(before);
}

}  // namespace
}  // namespace vm::e2e
