// The sensor lab, the light integral and the irrigation advisor through the running server: a
// soil sensor on a simulated board is read by real flow runs, and its series, its CSV export and
// its advisor profile are asked for as the web UI asks; bad input is answered before anything is
// read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "board_sim.h"
#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"
#include "sensor_rig.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the analytics and advisor endpoints of a live server over HTTP, with a simulated board
// supplying real readings. The fixture starts the board before the server, registers the board's
// UDP port as a controller, refreshes that controller and then adds two sensors. The first test
// records readings for one of them and follows the same data through chart, CSV export, light
// integral and advisor. The second test uses no fixture and no board: a bare server is enough for
// presets, empty profiles and refused requests.
class SensorLabAdvisorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.SetScript(AnalogReads(512));
    // Port 0 lets the system pick a free port; the result is what the controller is registered
    // with.
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    srv_.StartHealthy();
    controller_ = AddUdpController(srv_, *udp);
    ASSERT_FALSE(controller_.empty());
    // The controller counts as offline until its board has answered once, so this refresh has to
    // come before any sensor read.
    auto r = Http("POST", srv_.Url("/api/hardware/controllers/" + controller_ + "/refresh"), "{}", kJson);
    ASSERT_EQ(r.status, 200) << r.body;
    // The comma and quotes in the name are deliberate: they force the CSV export to quote and
    // escape its header cell.
    slab_ = AddSensor("Slab, \"A\"", "slab", "A0");
    other_ = AddSensor("Bench", "bench", "A1");
  }

  std::string AddSensor(const std::string& name, const std::string& label, const std::string& port) {
    return AddSoilSensor(srv_, controller_, name, label, port);
  }

  // Members are destroyed in reverse order, so the server goes away before the board it talks to.
  sim::BoardSim board_;
  ServerProcess srv_;
  std::string controller_;
  std::string slab_;
  std::string other_;
};

TEST_F(SensorLabAdvisorE2E, RecordedReadingsAreChartedExportedAndProfiled) {
  // Only the slab sensor is read, twice. The counts of 2 further down depend on this number, and
  // the bench sensor stays without data.
  ReadThroughFlows(srv_, slab_, 2);
  // The range is wide enough to hold the current date, so the test does not depend on when it
  // runs.
  const std::string from = "2000-01-01T00:00:00Z";
  const std::string to = "2100-01-01T00:00:00Z";

  // Over the whole history the automatic choice is daily: one point of the day's two readings.
  auto r = Http("POST", srv_.Url("/api/analytics/sensor-lab"),
                json::Dump(json::Value{{"startDate", from}, {"endDate", to}, {"sensors", {slab_, other_}}}), kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value lab = Data(r);
  EXPECT_EQ(lab["interval"], "daily");
  ASSERT_EQ(lab["datasets"].size(), 2u);
  EXPECT_EQ(lab["datasets"][0]["device_id"], slab_);
  ASSERT_EQ(lab["datasets"][0]["data"].size(), 1u) << r.body;
  // A sensor without readings keeps its place in the request's order, but its data is null and not
  // an empty array.
  EXPECT_TRUE(lab["datasets"][1]["data"].is_null());
  EXPECT_EQ(lab["sensors"].size(), 2u);
  EXPECT_FALSE(lab.contains("metadata"));
  r = Http("POST", srv_.Url("/api/analytics/sensor-lab"),
           json::Dump(json::Value{{"startDate", from}, {"endDate", to}, {"sensors", {slab_}}, {"interval", "raw"}}),
           kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  // Asking for raw switches off the daily grouping, so the same two readings come back as separate
  // points.
  ASSERT_EQ(Data(r)["datasets"][0]["data"].size(), 2u) << r.body;
  const double value = Data(r)["datasets"][0]["data"][0]["value"];

  r = Http("GET", srv_.Url("/api/analytics/sensor-lab/export?startDate=" + from + "&endDate=" + to +
                           "&interval=raw&sensors=" + slab_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "text/csv");
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=\"sensor_data.csv\"");
  char cell[64];
  // With one sensor the value is the last cell of its row. The comma and newline pin the whole
  // cell: 51.2 would have to appear as ",51.20" at a line end, not as part of a longer number.
  std::snprintf(cell, sizeof cell, ",%.2f\n", value);
  // By CSV rules a cell holding a comma is quoted and its inner quotes are doubled, so Slab, "A"
  // becomes "Slab, ""A"" followed by the parenthesis. Text after the parenthesis is not checked.
  EXPECT_TRUE(r.body.starts_with("Timestamp,\"Slab, \"\"A\"\" (")) << r.body;
  EXPECT_TRUE(Contains(r.body, cell)) << r.body;
  // One line per distinct point time: two readings within one second share it.
  const json::Value points = Data(
      Http("POST", srv_.Url("/api/analytics/sensor-lab"),
           json::Dump(json::Value{{"startDate", from}, {"endDate", to}, {"sensors", {slab_}}, {"interval", "raw"}}),
           kJson))["datasets"][0]["data"];
  // The header counts as one line: equal timestamps give 1 + 1 = 2 newlines, different ones 1 + 2
  // = 3.
  const long lines = points[0]["timestamp"] == points[1]["timestamp"] ? 2 : 3;
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), lines) << r.body;

  // Any device answers the light integral from the readings carrying its id or label.
  // "Now" is compared in whole seconds, so a reading of the current second joins a moment later.
  EXPECT_TRUE(WaitFor([&] {
    // The lambda assigns the outer r, so a timeout prints the last answer received.
    r = Http("GET", srv_.Url("/api/analytics/par/dli?deviceId=" + slab_));
    return r.status == 200 && Data(r)["readingsCount"] == 2;
  })) << r.body;

  // The advisor lists both sensors by name, without archives, whatever the template asked.
  r = Http("GET", srv_.Url("/api/advisor/sensors"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value sensors = Data(r);
  ASSERT_EQ(sensors.size(), 2u);
  // Bench comes first although Slab was created first, which shows that the order is not that of
  // creation.
  EXPECT_EQ(sensors[0]["id"], other_);
  EXPECT_EQ(sensors[1]["id"], slab_);
  EXPECT_EQ(sensors[1]["has_archive"], false);
  // An empty template_id is accepted and gives the same list as leaving it out.
  EXPECT_EQ(Data(Http("GET", srv_.Url("/api/advisor/sensors?template_id="))), sensors);

  // The profile is looked up by the label given in SetUp, not by the device id.
  r = Http("GET", srv_.Url("/api/advisor/sensor-profile?analytics_label=slab"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["cycles_total"], 0);
  EXPECT_EQ(Data(r)["baseline_trend"], "stable");
  // The trigger of 40 lies below the target of 50, as the endpoint demands. No template is named,
  // so the template_id in the answer is the server's default.
  r = Http("POST", srv_.Url("/api/advisor/run"),
           R"({"analytics_label": "slab", "trigger_pct": 40, "target_pct": 50, "substrate_type": "coco"})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["template_id"], "irrigation_calibration");
  // Having no cycles to work from is not an error: the run still answers 200 and explains itself
  // in a warning.
  EXPECT_EQ(Data(r)["warning"],
            "No irrigation cycles detected in historical data. Verify that moisture changes are recorded.");
  // The request sends no settling window, so this value is the server's own choice.
  EXPECT_EQ(Data(r)["used_settling_window_min"], 25);
  EXPECT_EQ(srv_.Stop(), 0);
}

TEST(SensorLabAdvisorBadInputE2E, PresetsProfilesAndRefusals) {
  ServerProcess srv;
  srv.StartHealthy();
  auto r = Http("GET", srv.Url("/api/advisor/substrates"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["error"], nullptr);
  std::vector<std::string> kinds;
  // Joining both fields into one string lets a single comparison fix the pairs, their number and
  // their order.
  for (const auto& p : Data(r))
    kinds.push_back(p["substrate_type"].get<std::string>() + "/" + p["irrigation_method"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"rockwool/drip", "rockwool/direct", "coco/drip", "coco_perlite/drip",
                                             "coco_perlite/direct", "soil/drip", "soil/direct", "perlite/flood_drain",
                                             "custom/custom"}));
  // Index 7 is the perlite/flood_drain entry of the list above; reordering the presets breaks this
  // line too.
  EXPECT_EQ(Data(r)[7]["description"], "Perlite / Hydroton with Ebb & Flow (Flood & Drain)");

  // An unknown label is answered like a sensor without history, with 200 and default suggestions,
  // not with 404.
  r = Http("GET", srv.Url("/api/advisor/sensor-profile?analytics_label=nobody"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["cycles_total"], 0);
  EXPECT_EQ(Data(r)["suggested_trigger_pct"], 50);
  EXPECT_EQ(Data(r)["baseline_trend"], "stable");

  // An empty body stands for a request without one, and a null error means only the message's
  // prefix is checked. Equal trigger and target (60 and 60) are refused, so the target must be
  // strictly greater. The last row passes the presence checks with dates "x" and "y" and fails
  // only while fetching, hence 500 and not 400.
  const struct {
    const char* method;
    const char* path;
    const char* body;
    long status;
    const char* error;
  } cases[] = {
      {"POST", "/api/advisor/run", "{}", 400, "analytics_label is required"},
      {"POST", "/api/advisor/run", R"({"template_id": "dryback"})", 400, "Unsupported advisor template: dryback"},
      {"POST", "/api/advisor/run", R"({"analytics_label": "a", "trigger_pct": "40"})", 400, nullptr},
      {"POST", "/api/advisor/run", R"({"analytics_label": "a", "trigger_pct": 60, "target_pct": 60})", 400,
       "target_pct must be greater than trigger_pct"},
      {"GET", "/api/advisor/sensor-profile", "", 400, "analytics_label query parameter is required"},
      {"GET", "/api/analytics/par/dli", "", 400, "Missing required parameter: deviceId"},
      {"GET", "/api/analytics/sensor-lab/export?startDate=x", "", 400,
       "Missing required parameters: startDate, endDate, sensors"},
      {"POST", "/api/analytics/sensor-lab", R"({"startDate": "x", "endDate": "y"})", 400,
       "At least one sensor must be selected"},
      {"POST", "/api/analytics/sensor-lab", R"({"startDate": "x", "endDate": "y", "sensors": ["a"]})", 500,
       "Failed to fetch sensor data"},
  };
  for (const auto& c : cases) {
    // The JSON header is sent only when the body's first character is not the terminating zero.
    r = Http(c.method, srv.Url(c.path), c.body, c.body[0] != 0 ? kJson : std::vector<std::string>{});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    const json::Value v = Body(r);
    EXPECT_EQ(v["success"], false) << r.body;
    if (c.error != nullptr) {
      EXPECT_EQ(v["error"], c.error) << r.body;
    } else {
      // Only the string "40" given for a numeric field gets here; the detail after the prefix is
      // left open.
      EXPECT_TRUE(v["error"].get<std::string>().starts_with("Invalid request payload: ")) << r.body;
    }
  }
  // The log is polled, because a line may show up there slightly after the HTTP answer.
  EXPECT_TRUE(WaitFor([&] { return Contains(srv.Log(), "Failed to execute irrigation calibration template"); }));
  EXPECT_TRUE(WaitFor([&] { return Contains(srv.Log(), "Failed to get sensor lab data"); }));
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
