// The insights and the dashboard's statistics against the running server, as the web UI asks them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "board_sim.h"
#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"

namespace vm::e2e {
namespace {

// Drives the analytics endpoints of a real server process and compares status codes, error texts
// and data with what is expected. The base fixture starts a server for each test and requires exit
// code 0 when it stops; TileE2E builds on it with a simulated board, a controller, a sensor and a
// stored flow. There a value travels from the board's scripted reply through a flow run into an
// execution trace, and comes back as dashboard figures and a catalogue entry. The records depend
// on each other, so the set-up order is fixed: board, server, controller, device, flow.
class InsightsE2E : public ::testing::Test {
 protected:
  void SetUp() override { srv_.StartHealthy(); }
  // GoogleTest runs this even after a fatal failure in the test, and a server that ends with
  // another code fails a test whose replies were all right.
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url("/api/analytics" + path), body, kJson);
  }

  ServerProcess srv_;
};

TEST_F(InsightsE2E, QuestionsSavedQueriesAndTheCatalogue) {
  // A quote in a label is refused by the engine; no criteria by the handler.
  HttpReply r = Call("POST", "/insights",
                     R"({"criteria": [{"analytics_label": "ec\"x", "value": 1.2, "tolerance": 0.2}],
                         "target_resources": [{"analytics_label": "dosing", "metric_key": "ml"}]})");
  // The engine's refusal arrives as a 500 with a general error and the cause in details, while the
  // handler's own refusals below are 400s.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Body(r)["error"], "Failed to fetch insights");
  EXPECT_EQ(Body(r)["details"], "invalid analytics label: ec\"x");
  EXPECT_TRUE(Contains(srv_.Log(), "Failed to get insights"));
  r = Call("POST", "/insights", R"({"target_resources": [{"analytics_label": "dosing", "metric_key": "ml"}]})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Body(r)["error"], "At least one criterion must be defined");
  r = Call("POST", "/insights", "{");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Body(r)["error"], "Invalid request body");
  // Only the type of details is checked, so the parser's wording may change without breaking the
  // test.
  EXPECT_TRUE(Body(r)["details"].is_string());

  // Nothing frozen yet: no match, and the hint says the label has no data.
  r = Call("POST", "/insights",
           R"({"criteria": [{"analytics_label": "вода 1", "value": 20, "tolerance": 1}],
               "target_resources": [{"analytics_label": "dosing", "metric_key": "ml"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value data = Data(r);
  EXPECT_EQ(data["summary"]["match_count"], 0);
  EXPECT_EQ(data["summary"]["confidence"], "low");
  // Comparing the dumped text tells an empty array from null, which would dump differently.
  EXPECT_EQ(json::Dump(data["cycles"]), "[]");
  EXPECT_EQ(json::Dump(data["distribution"]), "[]");
  ASSERT_EQ(data["suggestions"].size(), 1u);
  EXPECT_EQ(data["suggestions"][0]["label"], "вода 1");
  EXPECT_EQ(data["suggestions"][0]["has_data"], false);

  // Saved queries: saved, listed newest first, updated, deleted.
  r = Call("POST", "/insights/save", R"({"name": "", "query": {}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "Query name is required");
  r = Call("POST", "/insights/save", R"({"name": "EC up"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["message"], "Query saved successfully");
  r = Call("POST", "/insights/save",
           R"({"name": "pH", "query": {"criteria": [{"analytics_label": "ph", "value": 6, "tolerance": 0.5,
               "order_index": 0, "metric_key": "start"}], "target_resources": []}})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("GET", "/insights/saved");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value list = Data(r);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "pH");
  EXPECT_EQ(list[1]["name"], "EC up");
  // This query was saved without a query field: both lists are stored as null, and query_json
  // holds JSON as a string, not as a nested object.
  EXPECT_EQ(list[1]["query_json"], R"({"criteria":null,"target_resources":null})");
  // The save replies are checked for their message only, so the id comes from the list; index 1 is
  // the older entry, "EC up".
  const std::string id = list[1]["id"].get<std::string>();

  r = Call("PUT", "/insights/saved/" + id, R"({"name": "EC up, renamed", "query": {"target_resources": []}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["message"], "Query updated successfully");
  r = Call("PUT", "/insights/saved/unknown", R"({"name": "x"})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Body(r)["error"], "Failed to update query");
  EXPECT_EQ(Body(r)["details"], "query not found");
  list = Data(Call("GET", "/insights/saved"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["id"], id);  // still second: the order is the creation's
  EXPECT_EQ(list[1]["name"], "EC up, renamed");

  r = Call("DELETE", "/insights/saved/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  // Deleting an unknown id is answered like a real deletion, whereas updating one gives 404. The
  // count below shows that it removed nothing: two saved, one deleted, one left.
  r = Call("DELETE", "/insights/saved/unknown");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["message"], "Query deleted successfully");
  EXPECT_EQ(Data(Call("GET", "/insights/saved")).size(), 1u);

  r = Call("GET", "/insights/metadata");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Dump(Data(r)), "[]");
}

TEST_F(InsightsE2E, DashboardStatisticsOfUnknownAndRepeatedDevices) {
  HttpReply r = Call("POST", "/dashboard/stats", R"({"deviceIds": []})");
  ASSERT_EQ(r.status, 200) << r.body;
  // No devices asked for gives an empty object, not null or an array, because data is keyed by
  // device id.
  EXPECT_EQ(json::Dump(Body(r)), R"({"data":{},"success":true})");

  // Zero and negative periods both fall back to 24 hours, as the expected text shows. The id is
  // sent twice but fills one key, hence the size of 1.
  for (const char* period : {"0", "-5"}) {
    r = Call("POST", "/dashboard/stats",
             std::string(R"({"deviceIds": ["nope", "nope"], "periodHours": )") + period + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value data = Data(r);
    ASSERT_EQ(data.size(), 1u);
    // The expected text has its keys in alphabetical order, so the reply goes through Sorted
    // before it is compared as a string.
    EXPECT_EQ(json::Dump(Sorted(data["nope"])),
              R"({"avgValue":0,"currentValue":0,"deviceId":"nope","periodHours":24,"startValue":0,)"
              R"("trendDirection":"flat"})");
  }
  // A period near 2^63 hours reads as far back as the tiers go and reports the hours asked.
  r = Call("POST", "/dashboard/stats", R"({"deviceIds": ["nope"], "periodHours": 9223372036854774784})");
  // The period sent is 2^63 - 1024, the largest double below 2^63. It still fits a signed 64-bit
  // integer, but turning it into minutes or seconds in that type would overflow.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["nope"]["trendDirection"], "flat");

  r = Call("POST", "/dashboard/stats", R"({"deviceIds": "x"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(Body(r)["error"].is_string());
  EXPECT_FALSE(Body(r).contains("success"));
}

// A simulated board whose analog input reads what the test sets, and a labelled soil sensor on it
// whose readings real flow runs record.
class TileE2E : public InsightsE2E {
 protected:
  void SetUp() override {
    SetAnalog(512);
    // The port is not fixed here: 0 is passed in, and the port that comes back goes into the
    // controller's connection, so the board has to start before the controller is created.
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    InsightsE2E::SetUp();
    auto r = Http("POST", srv_.Url("/api/hardware/controllers"),
                  json::Dump(json::Value{{"name", "Main"},
                                         {"type", "Arduino_Uno_R4_WiFi"},
                                         {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", *udp}}}}),
                  kJson);
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string controller = Data(r)["id"];
    r = Http("POST", srv_.Url("/api/hardware/controllers/" + controller + "/refresh"), "{}", kJson);
    ASSERT_EQ(r.status, 200) << r.body;
    r = Http(
        "POST", srv_.Url("/api/hardware/devices"),
        json::Dump(json::Value{{"name", "Soil"},
                               {"type", "SENSOR"},
                               {"isEnabled", true},
                               {"analyticsLabel", "bed_1"},
                               {"resourceRole", "soil_moisture"},
                               {"hardware", {{"parentId", controller}, {"port", "A0"}}},
                               {"config", {{"driverId", "capacitive_soil_moisture"}, {"sampling", {{"count", 1}}}}}}),
        kJson);
    ASSERT_EQ(r.status, 201) << r.body;
    // Must be set before PutFlow, since the SENSOR_READ node names the device by this id.
    device_ = Data(r)["id"];
    PutFlow(srv_, "read",
            Nodes({Node("s", "START", json::Value::object()),
                   Node("r", "SENSOR_READ", {{"label", "Read"}, {"deviceId", device_}}),
                   Node("e", "END", json::Value::object())}),
            Chain({"s", "r", "e"}));
  }

  // Builds a whole new script with a single ANALOG rule, so a later call replaces the earlier
  // value instead of adding a second rule beside it.
  void SetAnalog(int value) {
    sim::Script script;
    sim::Rule analog;
    analog.cmd = "ANALOG";
    analog.reply = json::Value{{"ok", 1}, {"value", value}};
    script.rules.push_back(analog);
    board_.SetScript(script);
  }

  // One run of the read flow, to its recorded reading.
  void Read() {
    // The NULL filter leaves out traces without a sensor value, so the count rises by readings and
    // not by executed nodes.
    const std::string reads = "SELECT COUNT(*) FROM execution_traces WHERE device_id = ? AND sensor_val IS NOT NULL";
    const long before = CountRows(srv_, reads, &device_);
    // The start is repeated until it is answered with 200. An ASSERT that fails here leaves only
    // Read, and the calling test carries on.
    ASSERT_TRUE(WaitFor([&] {
      return Http("POST", srv_.Url("/api/automation/test/start"), R"({"flowId":"read","execute":true})", kJson)
                 .status == 200;
    }));
    // The reading is recorded after the start request has returned, so the count is polled. It
    // must be exactly one higher: a second Read waits for 2 after finding 1.
    ASSERT_TRUE(WaitFor([&] { return CountRows(srv_, reads, &device_) == before + 1; }, std::chrono::seconds(30)));
  }

  // Sends no periodHours, so the tile covers the default 24 hours. The status check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  json::Value Tile() {
    const HttpReply r = Call("POST", "/dashboard/stats", R"({"deviceIds": [")" + device_ + R"("]})");
    EXPECT_EQ(r.status, 200) << r.body;
    return Data(r)[device_];
  }

  // Outlives the server's use of it: TearDown stops the server before the members are destroyed.
  sim::BoardSim board_;
  std::string device_;
};

TEST_F(TileE2E, RecordedReadingsGiveTheTileItsFiguresAndTheCatalogueItsLabel) {
  Read();
  json::Value tile = Tile();
  // No fixed figure is expected for the raw 512; with a single reading, start, average and current
  // value must simply agree.
  const double first = tile["currentValue"].get<double>();
  EXPECT_EQ(tile["startValue"], first);
  EXPECT_EQ(tile["avgValue"], first);
  EXPECT_EQ(tile["trendDirection"], "flat");
  EXPECT_EQ(tile["periodHours"], 24);

  SetAnalog(200);  // a different reading: the trend follows the current value
  Read();
  tile = Tile();
  const double current = tile["currentValue"].get<double>();
  // Guards the trend check below, which would expect "down" for two equal readings.
  ASSERT_NE(current, first);
  EXPECT_EQ(tile["startValue"], first);
  EXPECT_DOUBLE_EQ(tile["avgValue"].get<double>(), (first + current) / 2);
  // The direction is taken from the readings themselves, because a lower raw value need not mean a
  // lower converted one.
  EXPECT_EQ(tile["trendDirection"], current > first ? "up" : "down");

  // The label is askable, with the reading's unit.
  const HttpReply r = Call("GET", "/insights/metadata");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value list = Data(r);
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0]["analytics_label"], "bed_1");
  EXPECT_EQ(list[0]["resource_role"], "soil_moisture");
  // Stops the test before the first metric is indexed if the list is too short.
  ASSERT_GE(list[0]["metrics"].size(), 3u) << r.body;
  EXPECT_EQ(list[0]["metrics"][0]["key"], "start");
}

}  // namespace
}  // namespace vm::e2e
