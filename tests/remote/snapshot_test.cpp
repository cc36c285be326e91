// The installation snapshot and the program state, built from a migrated database file.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/active_plan_store.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "db/flow_store.h"
#include "db/relay_store.h"
#include "db/settings_repo.h"
#include "remote/program_state.h"
#include "remote/snapshot.h"
#include "scheduling/trigger_matcher.h"

namespace vm::remote {
namespace {

TEST(DisplayUnits, BaseReadingsAreShownInTheDeviceOrStandardUnit) {
  // Without standards, a device that names no unit falls back to the built-in default for its
  // role.
  Standards none;
  Standards ppm700;
  ppm700["conductivity"].DisplayUnit = "ppm700";
  Standards gallons;
  gallons["volume"].DisplayUnit = "gal";
  struct Case {
    const char* role;
    const char* unit;
    const Standards* standards;
    double in;
    const char* shownUnit;
    double shown;
  };
  // Inputs are base readings. For conductivity in µS/cm, 1500 is 1.5 mS/cm, 1500 x 0.5 = 750 on
  // the 500 scale and 1500 x 0.7 = 1050 on the 700 scale, both labelled plain ppm. Distances start
  // from mm, volumes from mL, pressure from psi. Unit and role match in any letter case. Humidity,
  // pH and ORP ignore the device's unit, and an unknown role such as light passes through with no
  // unit.
  const Case cases[] = {
      {"ec", "mS/cm", &none, 1500, "mS/cm", 1.5},     {"ec", "ppm500", &none, 1500, "ppm", 750},
      {"ec", "", &ppm700, 1500, "ppm", 1050},         {"ec", "", &none, 1500, "mS/cm", 1.5},
      {"EC", "MS/CM", &none, 1500, "mS/cm", 1.5},     {"tds", "µS/cm", &none, 800, "µS/cm", 800},
      {"air_temp", "°F", &none, 20, "°F", 68},        {"air_temp", "C", &none, 20, "°C", 20},
      {"air_temp", "F", &none, 0, "°F", 32},          {"pressure", "", &none, 10, "bar", 0.689476},
      {"pressure", "kpa", &none, 10, "kPa", 68.9476}, {"pressure", "psi", &none, 10, "psi", 10},
      {"distance", "m", &none, 1234, "m", 1.234},     {"ultrasonic", "", &none, 1234, "cm", 123.4},
      {"depth", "inch", &none, 254, "in", 10},        {"tank_volume", "", &gallons, 3785.41, "gal", 1},
      {"water_temp", "", &none, 2000, "L", 2},  // "water" comes before "temp"
      {"humidity", "whatever", &none, 55, "%", 55},   {"ph", "mV", &none, 6.2, "pH", 6.2},
      {"orp", "mV", &none, 310, "mV", 310},           {"light", "", &none, 7, "", 7},
  };
  for (const auto& c : cases) {
    auto got = ConvertBaseToDisplay(c.role, c.unit, *c.standards, c.in);
    EXPECT_EQ(got.unit, c.shownUnit) << c.role << " " << c.unit;
    EXPECT_NEAR(got.value, c.shown, 1e-9) << c.role << " " << c.unit;
  }
}

TEST(DisplayUnits, PeriodTexts) {
  // Minutes drop their remainder, so 90 seconds read 1m, but a larger unit is not used when it
  // would lose a part: 5400 seconds stay 90m instead of becoming 1h. Zero gives an empty text.
  const std::pair<int64_t, const char*> cases[] = {{90, "1m"},   {120, "2m"}, {7200, "2h"}, {172800, "2d"},
                                                   {3600, "1h"}, {45, "45s"}, {0, ""},      {5400, "90m"}};
  for (const auto& [p, text] : cases) EXPECT_EQ(PeriodText(p), text) << p;
}

// Stands in for the index engine with one index that has a value and an error for the rest, so the
// program view can be tested on both outcomes.
class FixedIndices final : public scheduling::MatcherIndices {
 public:
  scheduling::IndexTriggerOutcome EvaluateIndexTrigger(const std::string&, int64_t,
                                                       const db::TriggerCondition&) override {
    return {};
  }
  Result<scheduling::IndexValue> ComputeIndexValue(const std::string& id) override {
    // The peak of 60 exists only in the message text, yet the program test expects figures derived
    // from it, so the wording of this message matters as much as the value.
    if (id == "dry") return scheduling::IndexValue{.Value = 12.5, .StatusMessage = "Dryback 12.5% (Peak: 60.00)"};
    return Error("unknown index");
  }
  // No unit is offered, so the % that the program test sees beside the dryback figures comes from
  // elsewhere.
  std::string GetIndexUnit(const std::string&) override { return {}; }
};

class SnapshotTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    SetHardwareIDProvider([] { return std::string("machine-7"); });
    // Clears whatever standards the migrated database holds, so that display units depend only on
    // the device and on rows a test adds.
    Exec("DELETE FROM measurement_standards");
  }
  void TearDown() override {
    SetHardwareIDProvider({});
    MigratedDbTest::TearDown();
  }
  // A failed ASSERT leaves just this helper: the failure is recorded, but the calling test runs
  // on. The same holds for AddDevice.
  void Exec(const std::string& sql) {
    auto st = db_->Try([&](SQLite::Database& c) { c.exec(sql); });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // unit is the device's own display unit, and empty means it has none. A missing value stores no
  // last reading at all, which differs from a reading of 0.
  void AddDevice(const std::string& id, const std::string& name, const std::string& role, const std::string& unit,
                 std::optional<double> value, std::optional<std::string> parent = std::nullopt) {
    db::Device d;
    d.ID = id;
    d.Name = name;
    d.Type = "SENSOR";
    d.Status = "online";
    d.AnalyticsLabel = id + "-label";
    d.Config.ActiveRole = role;
    d.DisplayUnit = unit;
    d.ParentDeviceID = parent;
    if (value) {
      db::DeviceLastReading r;
      r.Value = value;
      // Differs from the values the tests pass in, so a snapshot that mixed up the raw and the
      // converted reading would be noticed.
      r.Raw = 2.25;
      // The extra 250 ms show that the snapshot's time text is cut to whole seconds.
      r.Timestamp = db::Time(std::chrono::seconds(1781690594)) + std::chrono::milliseconds(250);
      d.LastReading = r;
    }
    auto st = db::InsertDevice(*db_, d);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // Builds a new provider for each call, so the result reflects the database as it is now. A
  // failure is recorded and gives a null document, and the caller's checks then run on that.
  json::Value Snapshot(scheduling::MatcherIndices* indices = nullptr) {
    SnapshotProvider provider({.db = *db_, .indices = indices});
    auto s = provider.GetSnapshot();
    EXPECT_TRUE(s.ok());
    return s ? *s : json::Value();
  }
};

TEST_F(SnapshotTest, AnEmptyInstallationGivesEmptyListsAndNoProgram) {
  json::Value s = Snapshot();
  EXPECT_EQ(s["nodeID"], "machine-7");
  EXPECT_EQ(s["nodeLabel"], HostName());
  const std::string at = s["capturedAt"];
  // A UTC time in whole seconds, such as 2026-06-17T10:03:14Z, has 20 characters; a fraction or a
  // numeric offset would change the length.
  EXPECT_EQ(at.size(), 20u);
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(s["sensors"], json::Value::array());
  EXPECT_EQ(s["relays"], json::Value::array());
  EXPECT_EQ(s["controllers"], json::Value::array());
  EXPECT_TRUE(s["program"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // Fixes the order of the keys as well as their names, and shows that program is present as null
  // when no plan exists instead of being left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeID", "nodeLabel", "capturedAt", "sensors", "relays", "controllers",
                                            "program"}));
}

TEST_F(SnapshotTest, DevicesBoardsAndControllersAreListed) {
  AddNetworkController("c1", 9999);
  AddDevice("ec1", "EC", "ec", "mS/cm", 1500);
  AddDevice("ec2", "EC ppm", "ec", "ppm500", 1500);
  AddDevice("ec3", "EC std", "ec", "", 1500);
  AddDevice("t1", "Air", "air_temp", "°F", 20);
  AddDevice("p1", "Pressure", "pressure", "", 10);
  AddDevice("new", "Never read", "air_temp", "°F", std::nullopt);
  AddDevice("kid", "Child", "humidity", "", 40, "t1");
  // An empty parent ID is stored here, unlike the absent one of the other devices; both must count
  // as having no parent.
  AddDevice("top", "Empty parent", "humidity", "", 40, "");
  // The category is written with a capital while the devices' role is ec, so this also covers the
  // lookup ignoring letter case. It should affect only ec3, the conductivity device with no unit
  // of its own.
  ASSERT_TRUE(
      db::InsertMeasurementStandard(*db_, {.Category = "Conductivity", .BaseUnit = "uS/cm", .DisplayUnit = "ppm700"})
          .ok());
  db::Relay r;
  r.ID = "r1";
  r.Name = "Board";
  r.Status = "online";
  r.ControllerID = "c1";
  r.Channels = std::vector<db::RelayChannel>(2);
  ASSERT_TRUE(db::InsertRelay(*db_, r).ok());

  json::Value s = Snapshot();
  std::map<std::string, json::Value> byId;
  for (const auto& d : s["sensors"]) byId[d["id"]] = d;
  // The child device is listed beside the top-level ones, so all eight appear.
  ASSERT_EQ(byId.size(), 8u);
  auto shown = [&](const char* id) {
    return std::make_pair(byId[id]["value"].get<double>(), byId[id]["unit"].get<std::string>());
  };
  EXPECT_DOUBLE_EQ(shown("ec1").first, 1.5);
  EXPECT_EQ(shown("ec1").second, "mS/cm");
  EXPECT_DOUBLE_EQ(shown("ec2").first, 750);
  // ec3 takes the ppm700 standard, 1500 x 0.7 = 1050, whereas ec1 and ec2 keep the units they were
  // given: a device's own unit wins over the standard.
  EXPECT_DOUBLE_EQ(shown("ec3").first, 1050);
  EXPECT_EQ(shown("ec3").second, "ppm");
  EXPECT_DOUBLE_EQ(shown("t1").first, 68);
  EXPECT_EQ(shown("t1").second, "°F");
  EXPECT_NEAR(shown("p1").first, 0.689476, 1e-12);
  EXPECT_EQ(shown("p1").second, "bar");
  // A device that was never read is listed with a raw value of 0 and the zero time. Its value is a
  // base reading of 0 °C that still passes through the conversion, hence 32 °F below.
  EXPECT_EQ(byId["new"]["rawValue"], 0);
  EXPECT_EQ(byId["new"]["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_DOUBLE_EQ(byId["new"]["value"].get<double>(), 32);
  EXPECT_EQ(byId["ec1"]["updatedAt"], "2026-06-17T10:03:14Z");
  EXPECT_EQ(byId["ec1"]["rawValue"], 2.25);
  EXPECT_EQ(byId["ec1"]["label"], "ec1-label");
  // The type shown is the active role, not the SENSOR stored in the device's Type.
  EXPECT_EQ(byId["ec1"]["type"], "ec");
  EXPECT_TRUE(byId["kid"]["isVirtual"].get<bool>());
  EXPECT_FALSE(byId["top"]["isVirtual"].get<bool>());
  EXPECT_FALSE(byId["ec1"]["isVirtual"].get<bool>());

  ASSERT_EQ(s["relays"].size(), 1u);
  // Compares the whole object, so a field added to a relay's entry fails here; the channels are
  // reduced to their count.
  EXPECT_EQ(s["relays"][0],
            json::Value::object(
                {{"id", "r1"}, {"name", "Board"}, {"status", "online"}, {"channelCount", 2}, {"controllerID", "c1"}}));
  ASSERT_EQ(s["controllers"].size(), 1u);
  EXPECT_EQ(s["controllers"][0]["id"], "c1");
  EXPECT_EQ(s["controllers"][0]["firmwareVersion"], "");
}

TEST_F(SnapshotTest, TheProgramStateReadsThePlanWindowsAndTriggers) {
  AddDevice("ecp", "EC Probe", "ec", "mS/cm", 1400);
  db::Flow f;
  f.ID = "f1";
  f.Name = "Irrigate";
  ASSERT_TRUE(db::InsertFlow(*db_, f).ok());
  // The first window has a conditional trigger with four kinds of condition, an unconditional one
  // with a limit, and one with nothing but a name. The second crosses midnight and has no
  // triggers. Keys left out here are what test the defaults further down.
  const std::string definition = R"({"timeSlots":[
    {"id":"w1","name":"Day","startTime":"06:00","endTime":"18:00","checkInterval":15,"triggers":[
      {"id":"t1","name":"Feed","conditionEnabled":true,"repeatMode":"always","behavior":"Break",
       "actions":[{"flowId":"f1"}],
       "conditionGroups":[{"logicalOperator":"","conditions":[
          {"sensorId":"system:time","operator":"between","value":360,"valueMax":1080,
           "strategy":"days_of_week","daysOfWeek":[1,3]},
          {"sensorId":"ecp","operator":">","value":1500,"evaluationMode":"average","periodSeconds":3600},
          {"sensorId":"index:dry","operator":">","value":20,"evaluationMode":"consecutive","consecutiveHits":3},
          {"sensorId":"index:gone","operator":"<","value":1}]}]},
      {"id":"t2","name":"Count","conditionEnabled":false,"repeatCount":5,"pacingIntervalMinutes":30},
      {"id":"t3","name":"Night test"}]},
    {"id":"w2","name":"Night","startTime":"18:00","endTime":"06:00","fallbackStrategy":"run_flows","triggers":[]}]})";
  // Only w1 has a state. Hits are filed under the trigger ID and the sensor ID joined by a colon,
  // here t1 and index:dry.
  const std::string runtime = R"({"windowStates":{"w1":{"status":"active","activeTriggerId":"t1",
      "currentFlowId":"f1","triggerCounts":{"t1":3,"t2":2},"consecutiveHits":{"t1:index:dry":1}}}})";
  db::ActivePlan plan;
  plan.ID = "plan-1";
  plan.Name = "Tomatoes";
  plan.Status = "running";
  plan.DefinitionSnapshot = definition;
  plan.RuntimeState = runtime;
  plan.VariableValues = "{}";
  plan.CreatedAt = db::Now();
  ASSERT_TRUE(db::InsertActivePlan(*db_, plan).ok());
  // Gives index dry its display name. There is no row for gone, so its text has to fall back to
  // the ID.
  Exec("INSERT INTO computed_indices (id, name, index_type) VALUES ('dry', 'Dryback', 'dryback')");

  FixedIndices indices;
  json::Value p = Snapshot(&indices)["program"];
  ASSERT_TRUE(p.is_object()) << p.dump();
  EXPECT_EQ(p["planId"], "plan-1");
  EXPECT_EQ(p["activeSlotId"], "w1");
  EXPECT_EQ(p["activeSlotName"], "Day");
  EXPECT_EQ(p["activeTriggerName"], "Feed");
  EXPECT_EQ(p["triggerState"], "executing");
  EXPECT_EQ(p["currentFlowName"], "Irrigate");
  EXPECT_FALSE(p["isPaused"].get<bool>());
  EXPECT_TRUE(p["lastError"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"planId", "planName", "status", "activeSlotId", "activeSlotName",
                                            "activeTriggerId", "activeTriggerName", "currentFlowId", "currentFlowName",
                                            "triggerState", "isPaused", "lastError", "updatedAt", "slots"}));
  ASSERT_EQ(p["slots"].size(), 2u);
  const json::Value& day = p["slots"][0];
  EXPECT_EQ(day["status"], "active");
  EXPECT_EQ(day["nextCheckMinutes"], 15);
  EXPECT_EQ(day["triggersCount"], 3);
  const json::Value& feed = day["triggers"][0];
  // The count comes from the runtime state and the limit from the definition: 3 runs with
  // repeatMode always read 3/∞. The later triggers give 2/5 from a repeatCount of 5, and 0/∞ where
  // neither a count nor a limit is given.
  EXPECT_EQ(feed["executions"], "3/∞");
  // Written as Break in the definition, so the snapshot puts it in capitals.
  EXPECT_EQ(feed["behavior"], "BREAK");
  EXPECT_TRUE(feed["isActive"].get<bool>());
  EXPECT_EQ(feed["activeFlowName"], "Irrigate");
  EXPECT_EQ(feed["action"], "▷ Run Flow: Irrigate");
  EXPECT_EQ(feed["fallback"], "⚠️ Fallback: None (Stop)");
  // The definition gives no operator between groups, and the default is OR; inside a group an
  // empty operator becomes AND, as checked below.
  EXPECT_EQ(feed["logicalOperator"], "OR");
  const json::Value& group = feed["conditionGroups"][0];
  EXPECT_EQ(group["logicalOperator"], "AND");
  const json::Value& time = group["conditions"][0];
  // Times are minutes of the day: 360 / 60 = 06:00 and 1080 / 60 = 18:00. Days 1 and 3 are Monday
  // and Wednesday.
  EXPECT_EQ(time["text"], "Current Time between 06:00 - 18:00 (Mon, Wed)");
  // The reading is the current time, so the test can fix only its length.
  EXPECT_EQ(time["currentReading"].get<std::string>().size(), std::string("HH:MM 24h").size());
  const json::Value& avg = group["conditions"][1];
  // The period of 3600 seconds becomes 1h, and the limit of 1500 is converted like a reading, to
  // 1.50 mS/cm.
  EXPECT_EQ(avg["text"], "EC Probe (1h Avg) > 1.50 mS/cm");
  EXPECT_EQ(avg["currentReading"], "1.4000 mS/cm");
  // The test stores a single reading of 1400, and the average equals it, so the trend is stable.
  // The live value has two decimals and the average four.
  EXPECT_EQ(avg["indicators"][0]["text"], "↳ Live: 1.40 mS/cm ➔ 1h Avg: 1.4000 mS/cm · Stable ➔");
  EXPECT_EQ(avg["indicators"][0]["color"], "blue");
  const json::Value& dry = group["conditions"][2];
  EXPECT_EQ(dry["text"], "Dryback (3x Confirmed) > 20.00 %");
  EXPECT_EQ(dry["currentReading"], "12.50 %");
  // The percentages are points taken off the peak: 60 - 12.5 = 47.50 now, and the limit of 20 puts
  // the target at 60 - 20 = 40.00. Confirmed 1/3 sets the one stored hit against the three
  // required.
  EXPECT_EQ(dry["subText"], "↳ 60.00% ➔ 47.50% · (Target: < 40.00%) · Confirmed: 1/3");
  EXPECT_EQ(dry["indicators"][0]["color"], "teal");
  const json::Value& gone = group["conditions"][3];
  EXPECT_EQ(gone["text"], "Index: gone < 1.00");
  // The index engine returned an error for this one; the condition stays in the list without a
  // reading, and the rest of the snapshot is unaffected.
  EXPECT_EQ(gone["currentReading"], "N/A");

  const json::Value& count = day["triggers"][1];
  EXPECT_EQ(count["executions"], "2/5");
  EXPECT_EQ(count["pacing"], "30m");
  EXPECT_TRUE(count["isUnconditional"].get<bool>());
  // With conditions switched off the key is missing, not an empty list, so a reader must test for
  // it.
  EXPECT_FALSE(count.contains("conditionGroups"));
  EXPECT_FALSE(count["isActive"].get<bool>());
  EXPECT_EQ(day["triggers"][2]["executions"], "0/∞");

  const json::Value& night = p["slots"][1];
  // This window has no runtime state, which reads as pending. Its empty trigger list is kept as a
  // list, whereas the check interval it does not define is left out.
  EXPECT_EQ(night["status"], "pending");
  EXPECT_EQ(night["triggers"], json::Value::array());
  EXPECT_FALSE(night.contains("nextCheckMinutes"));
}

}  // namespace
}  // namespace vm::remote
