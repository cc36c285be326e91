// The indices service over a SQLite file and the device service: the catalog, the stale limit of
// live readings, the results for missing inputs, the effective settings and risk zones, the
// trigger check's errors, and updates with their deep merge and refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/embedded_fs.h"
#include "indices/index_rules.h"
#include "indices_fixture.h"

namespace vm::indices {
namespace {

using std::chrono::seconds;

// Exercises the index service directly, without HTTP, against a real SQLite file and the embedded
// catalog. A typical test stores sensors and an index through the fixture, computes it with Live
// or checks a condition with EvaluateIndexTrigger, and compares value, status and message.
// Staleness comes from the distance between a reading's time and the manual clock, so the order of
// adding sensors and advancing the clock matters. The update tests also read the raw config
// column, to see what was written as well as what was returned.
class IndicesServiceTest : public IndicesFixture {
 protected:
  // An empty date asks for the live value, and null overrides leave the stored settings alone. An
  // error is recorded as a failure but does not stop the test: the caller goes on with a default
  // value.
  CalculatedIndexValue Live(const std::string& id, json::Value overrides = nullptr, const std::string& date = "") {
    auto v = service_->ComputeIndexValue(id, date, overrides);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    return v.ok() ? *v : CalculatedIndexValue{};
  }
  // Reads the stored text past the service, so a test can tell a written null from a missing key.
  // The two markers are not JSON and cannot be mistaken for a stored config. SQLite counts bound
  // parameters from 1 and result columns from 0.
  std::string ConfigColumn(const std::string& id) {
    auto r = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT config FROM computed_indices WHERE id = ?");
      q.bind(1, id);
      return q.executeStep() ? q.getColumn(0).getString() : std::string("<no row>");
    });
    return r.ok() ? *r : "<error>";
  }
};

TEST_F(IndicesServiceTest, TheCatalogHoldsTheSevenTypesInOrderWithTheirMachineReadFields) {
  auto catalog = service_->GetCatalog();
  ASSERT_TRUE(catalog.ok()) << catalog.error().Message();
  std::vector<std::string> types;
  for (const auto& e : catalog->Indices) types.push_back(e.IndexType);
  EXPECT_EQ(types, (std::vector<std::string>{"vpd", "dli", "ltd", "dryback", "dewpoint", "gdd", "et0"}));
  const json::Value v = catalog->ToJson();
  // Walks the JSON form instead of the structs, because the presence or absence of a key is part
  // of what is checked.
  for (const auto& e : v["indices"]) {
    EXPECT_TRUE(e["triggerEligible"].get<bool>()) << e["indexType"];
    // The default has to be the first supported strategy, so reordering that list in the catalog
    // changes what this expects. The evaluation modes below follow the same rule.
    EXPECT_EQ(e["defaultStrategy"], e["supportedStrategies"][0]) << e["indexType"];
    EXPECT_GE(e["referenceGuide"]["targets"].size(), 3u) << e["indexType"];
    EXPECT_LE(e["referenceGuide"]["targets"].size(), 4u) << e["indexType"];
    EXPECT_FALSE(e["description"].get<std::string>().empty());
    const std::string type = e["indexType"];
    const bool noModes = type == "dli" || type == "gdd" || type == "et0";
    // Types without evaluation modes leave the key out altogether; an empty list would fail here.
    EXPECT_EQ(e.contains("supportedEvaluationModes"), !noModes) << type;
    if (!noModes) {
      EXPECT_EQ(e["defaultEvaluationMode"], e["supportedEvaluationModes"][0]) << type;
    }
    EXPECT_TRUE(e["riskZones"].is_array());
    // Light sum and leaf difference have no zones, yet they still carry the key with an empty
    // array, unlike the evaluation modes.
    EXPECT_EQ(e["riskZones"].empty(), type == "dli" || type == "ltd") << type;
  }
  const CatalogIndex* et0 = catalog->Find("et0");
  ASSERT_NE(et0, nullptr);
  EXPECT_EQ(et0->Unit, "mm");
  ASSERT_EQ(et0->OptionalRoles.size(), 2u);
  EXPECT_EQ(et0->OptionalRoles[1].Label, "Leaf Temperature (Optional)");
  const CatalogIndex* vpd = catalog->Find("vpd");
  ASSERT_EQ(vpd->RiskZones.size(), 5u);
  EXPECT_EQ(vpd->RiskZones[2].Label, "Optimal (Flowering / Fruiting)");
  // The 1.27 kPa that the other tests get from 25 and 60 lies just above this zone's 1.2, which is
  // why they expect the high demand text and a warning.
  EXPECT_EQ(vpd->RiskZones[2].Min, 0.8);
  EXPECT_EQ(vpd->RiskZones[2].Max, 1.2);
}

TEST_F(IndicesServiceTest, TheCatalogFallsBackToTheFileOnDiskAndNamesWhatFailed) {
  const EmptyTree none;
  const std::filesystem::path file = dir_ / "indices_catalog.json";
  // The empty tree answers no read, so the service has to turn to the file, which does not exist
  // yet at the first call.
  IndicesService s({.db = *db_, .devices = *devices_, .files = &none, .registry = &registry_, .fallbackCatalog = file});
  auto c = s.GetCatalog();
  ASSERT_FALSE(c.ok());
  // Only the start is compared, since the rest depends on the temporary folder and the system's
  // error text.
  EXPECT_TRUE(c.error().HasPrefix("indices_catalog.json not found: open ")) << c.error().Message();

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the catalog is read. Opening it again later truncates it, so each write replaces
  // the whole text.
  std::ofstream(file) << R"({"indices": [{"indexType": "vpd", "unit": "kPa", "requiredRoles": []}]})";
  c = s.GetCatalog();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Indices.size(), 1u);
  // The same text answers the same catalog; an edited one is read afresh.
  c = s.GetCatalog();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Indices.size(), 1u);
  std::ofstream(file) << R"({"indices": [{"indexType": "vpd", "unit": "hPa"}, {"indexType": "dli"}]})";
  c = s.GetCatalog();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_EQ(c->Indices.size(), 2u);
  EXPECT_EQ(c->Indices[0].Unit, "hPa");

  std::ofstream(file) << R"({"indices": [{"indexType": "vpd", "triggerEligible": "yes"}]})";
  // A good catalog was read just before; the broken text must still give an error and not the
  // earlier result.
  c = s.GetCatalog();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "failed to parse indices_catalog.json: json: cannot unmarshal string into field "
            "CatalogIndex.triggerEligible of type bool");
  std::ofstream(file) << "{";
  EXPECT_TRUE(s.GetCatalog().error().HasPrefix("failed to parse indices_catalog.json: "));
}

TEST_F(IndicesServiceTest, AReadingIsStaleOnceOlderThanItsLimit) {
  struct Case {
    const char* what;
    seconds age;
    int64_t pollInterval;
    json::Value settings;
    bool stale;
  };
  // Without a numeric maxAge the limit is the larger of 300 s and three poll intervals: 120 s
  // gives 360 s, while 30 s gives only 90 s and stays at 300 s. A numeric maxAge replaces that and
  // is cut to whole seconds, 90.9 to 90. A reading exactly at the limit is fresh, hence 300 passes
  // and 301 does not. 1e300 is beyond any integer count of seconds and must act as no limit.
  const std::vector<Case> cases = {
      {"default limit 300 s", seconds(200), 0, nullptr, false},
      {"default limit 300 s", seconds(300), 0, nullptr, false},
      {"default limit 300 s", seconds(301), 0, nullptr, true},
      {"poll 120 s: 360 s", seconds(359), 120, nullptr, false},
      {"poll 120 s: 360 s", seconds(361), 120, nullptr, true},
      {"poll 30 s: still 300 s", seconds(299), 30, nullptr, false},
      {"maxAge 90.9: 90 s", seconds(90), 0, json::Value::object({{"maxAge", 90.9}}), false},
      {"maxAge 90.9: 90 s", seconds(91), 0, json::Value::object({{"maxAge", 90.9}}), true},
      {"maxAge 0.5: 0 s", seconds(1), 0, json::Value::object({{"maxAge", 0.5}}), true},
      {"maxAge as text: the default", seconds(200), 0, json::Value::object({{"maxAge", "90"}}), false},
      {"maxAge huge: never", seconds(86400 * 365), 0, json::Value::object({{"maxAge", 1e300}}), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Declarators are evaluated in order, so both names use the same number before it goes up: t0
    // with h0, then t1 with h1. Each case needs its own ids because the sensors stay in the
    // database.
    const std::string t = "t" + std::to_string(n), h = "h" + std::to_string(n++);
    AddSensor(t, 25, c.age, c.pollInterval);
    // Humidity is always brand new, so the temperature's age alone decides, and one old input is
    // enough to make the result stale.
    AddSensor(h, 60, seconds(0), c.pollInterval);
    const std::string id = AddIndex("vpd", {{"air_temp", t}, {"air_humidity", h}}, c.settings);
    const CalculatedIndexValue v = Live(id);
    EXPECT_EQ(v.IsStale, c.stale) << c.what << " at " << c.age.count() << " s";
    // A stale result still carries the calculator's value.
    ASSERT_TRUE(v.Value) << c.what;
    EXPECT_EQ(*v.Value, 1.27);
    EXPECT_EQ(v.Status, "warning");
    // With a date the value is never stale.
    EXPECT_FALSE(Live(id, nullptr, "2024-05-01").IsStale) << c.what;
  }
  // A query override of maxAge is text, so the default rule applies.
  AddSensor("ot", 25, seconds(200));
  AddSensor("oh", 60);
  const std::string id = AddIndex("vpd", {{"air_temp", "ot"}, {"air_humidity", "oh"}}, {{"maxAge", 10}});
  // The reading is 200 s old. The stored limit of 10 makes it stale; the text "10" displaces that
  // number without being usable, so 300 applies and it is fresh; the numeric 150 makes it stale
  // again.
  EXPECT_TRUE(Live(id).IsStale);
  EXPECT_FALSE(Live(id, {{"maxAge", "10"}}).IsStale);
  EXPECT_TRUE(Live(id, {{"maxAge", 150}}).IsStale);

  // A light sum's reading a day old is fresh; it is still listed.
  AddSensor("par", 900, seconds(86400));
  const std::string dli = AddIndex("dli", {{"par", "par"}});
  const CalculatedIndexValue v = Live(dli);
  EXPECT_FALSE(v.IsStale);
  EXPECT_EQ(v.Readings.at("par"), 900);
  EXPECT_EQ(v.Timestamps.count("par"), 1u);
  EXPECT_EQ(v.Status, "success");  // no recorded light today
  EXPECT_EQ(v.StatusMsg, "Daily Light Integral (Today)");
  // Comparing an empty optional with 0 is false, so this also shows that no recorded light yields
  // a real zero and not a missing value.
  EXPECT_EQ(v.Value, 0);
  EXPECT_EQ(v.Unit, "mol/m²/d");
}

TEST_F(IndicesServiceTest, MissingInputsAnswerUnknownAndStaleWithWhatWasGathered) {
  AddSensor("t", 25);
  // This sensor does have a last reading record with a timestamp, but no value in it; the absent
  // value is what counts as no telemetry.
  AddSensor("silent", std::nullopt);
  struct Case {
    std::string type;
    std::map<std::string, std::string> mappings;
    std::string message;
    size_t readings;
    std::string unit;
  };
  // Roles are gathered in order and the first failure ends the work, so the counts show how far it
  // came: none when air_temp is missing, one when air_humidity is. A role mapped to an empty id
  // counts as unmapped.
  const std::vector<Case> cases = {
      {"et0", {}, "Missing sensor mapping for role 'air_temp'", 0, "mm"},
      {"et0", {{"air_temp", ""}}, "Missing sensor mapping for role 'air_temp'", 0, "mm"},
      {"vpd", {{"air_temp", "t"}}, "Missing sensor mapping for role 'air_humidity'", 1, "kPa"},
      {"vpd", {{"air_temp", "t"}, {"air_humidity", "gone"}}, "Mapped device 'gone' not found", 1, "kPa"},
      {"vpd", {{"air_temp", "t"}, {"air_humidity", "silent"}}, "No telemetry received for 'Sensor silent'", 1, "kPa"},
  };
  for (const Case& c : cases) {
    const std::string id = AddIndex(c.type, c.mappings);
    // A date switches staleness off for a computed value but not for a missing input, so both
    // forms must answer alike.
    for (const std::string date : {"", "2024-05-01"}) {
      const CalculatedIndexValue v = Live(id, nullptr, date);
      EXPECT_FALSE(v.Value);
      EXPECT_TRUE(v.IsStale) << c.message;  // with a date too
      EXPECT_EQ(v.Status, "unknown");
      EXPECT_EQ(v.StatusMsg, c.message);
      EXPECT_EQ(v.Readings.size(), c.readings) << c.message;
      EXPECT_EQ(v.Timestamps.size(), c.readings) << c.message;
      // The unit is filled in even though there is no value to go with it.
      EXPECT_EQ(v.Unit, c.unit);
    }
  }
  // An optional role's device that is missing or has never reported is skipped silently.
  AddSensor("h", 60);
  const std::string dew = AddIndex("dewpoint", {{"air_temp", "t"}, {"air_humidity", "h"}, {"leaf_temp", "silent"}});
  CalculatedIndexValue v = Live(dew);
  // The dew point for 25 °C and 60 % is 16.68 °C, and 25 − 16.68 gives the 8.32 °C margin in the
  // message.
  EXPECT_EQ(*v.Value, 16.68);
  EXPECT_EQ(v.Readings.count("leaf_temp"), 0u);
  EXPECT_EQ(v.StatusMsg, "Optimal Aeration (Safe Zone) (+8.32°C Margin to Air)");
  EXPECT_EQ(v.Unit, "C");
  EXPECT_EQ(json::Dump(v.ToJson()["readings"]), R"({"air_humidity":60,"air_temp":25})");
  // The times as RFC 3339 with whole seconds.
  const std::string stamp = v.Timestamps.at("air_temp");
  EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
  EXPECT_EQ(db::ParseJsonTime(stamp).ok(), true) << stamp;

  auto unknown = service_->ComputeIndexValue("nope", "", nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "record not found");
  // Creating an index does not check its type against the catalog; the unknown type only surfaces
  // as an error when it is computed.
  const std::string odd = AddIndex("humidex", {});
  unknown = service_->ComputeIndexValue(odd, "", nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "index type 'humidex' not found in catalog");
}

TEST_F(IndicesServiceTest, RiskZonesOfTheSettingsReplaceTheCatalogsWhenTheyGiveAny) {
  AddSensor("t", 25);
  AddSensor("h", 60);
  const std::map<std::string, std::string> m = {{"air_temp", "t"}, {"air_humidity", "h"}};
  const json::Value mine = json::Parse(R"([{"label": "Mine", "min": 1, "max": 2, "status": "info"}])");
  // 1.27 lies between 1 and 2, so the custom zone supplies the message in place of the catalog's.
  EXPECT_EQ(Live(AddIndex("vpd", m, {{"riskZones", mine}})).StatusMsg, "Mine");
  // An empty list, like the text in the next case, gives no zones, so the catalog's stay in force.
  EXPECT_EQ(Live(AddIndex("vpd", m, {{"riskZones", json::Value::array()}})).StatusMsg,
            "Accelerated Evaporation (High Demand)");
  EXPECT_EQ(Live(AddIndex("vpd", m, {{"riskZones", "bad"}})).StatusMsg, "Accelerated Evaporation (High Demand)");
  const json::Value none = json::Parse(R"([{"label": "Elsewhere", "min": 3, "max": 4, "status": "info"}])");
  // This list is usable but does not cover 1.27. The catalog is not consulted as a second choice,
  // so the value ends outside all zones and becomes an error.
  const CalculatedIndexValue v = Live(AddIndex("vpd", m, {{"riskZones", none}}));
  EXPECT_EQ(v.Status, "error");
  EXPECT_EQ(v.StatusMsg, "Extreme VPD Value");
  // An override goes over the stored setting.
  const std::string id = AddIndex("vpd", m, {{"riskZones", mine}});
  EXPECT_EQ(Live(id, {{"riskZones", none}}).StatusMsg, "Extreme VPD Value");
}

TEST_F(IndicesServiceTest, ATriggerCheckNeedsAUsableLiveValueAndNamesWhyNot) {
  AddSensor("t", 25);
  AddSensor("h", 60);
  // At 600 s this reading is past the 300 s limit, although its value is the same as that of t.
  AddSensor("old", 25, seconds(600));
  const std::string id = AddIndex("vpd", {{"air_temp", "t"}, {"air_humidity", "h"}});
  const std::string stale = AddIndex("vpd", {{"air_temp", "old"}, {"air_humidity", "h"}});
  const std::string unmapped = AddIndex("vpd", {{"air_temp", "t"}});
  // A type of the catalog whose calculator the registry of `partial` lacks.
  const std::string uncalculated = AddIndex("dewpoint", {{"air_temp", "t"}, {"air_humidity", "h"}});
  const std::string odd = AddIndex("humidex", {});

  TriggerEvaluation t = service_->EvaluateIndexTrigger(id, 3, IndexCondition(id, ">", 1.2));
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 1.27);
  EXPECT_FALSE(t.Err);
  struct Case {
    std::string id;
    std::string error;
  };
  // The condition is above 0, which the stale index's 1.27 would meet. Not firing therefore comes
  // from the refusal and not from the comparison. Its message quotes the zone text because a stale
  // result is still fully computed.
  for (const Case& c : std::vector<Case>{
           {"nope", "index not found: nope"},
           {stale, "index " + stale + " is unavailable or stale (status: Accelerated Evaporation (High Demand))"},
           {unmapped, "index " + unmapped +
                          " is unavailable or stale (status: Missing sensor mapping for role "
                          "'air_humidity')"},
           {odd, "failed to compute index " + odd + ": index type 'humidex' not found in catalog"},
       }) {
    t = service_->EvaluateIndexTrigger(c.id, 0, IndexCondition(c.id, ">", 0));
    EXPECT_FALSE(t.Fired) << c.id;
    EXPECT_EQ(t.Value, 0);
    ASSERT_TRUE(t.Err) << c.id;
    EXPECT_EQ(t.Err->Message(), c.error);
  }
  // Shares the database and the vpd calculator with the main service, so the same stored indices
  // can be asked of a registry that knows one type.
  Registry onlyVpd;
  onlyVpd.Register(registry_.Get("vpd").calculator);
  IndicesService partial(IndicesService::Options{
      .db = *db_, .devices = *devices_, .files = &EmbeddedFS::Get(), .registry = &onlyVpd, .now = [this] {
        return clock_.Now();
      }});
  // A type without a calculator is a successful answer carrying a message, whereas a type absent
  // from the catalog is an error.
  EXPECT_EQ(partial.ComputeIndexValue(uncalculated, "", json::Value())->StatusMsg, "Unsupported index type 'dewpoint'");
  t = partial.EvaluateIndexTrigger(uncalculated, 0, IndexCondition(uncalculated, ">", 0));
  EXPECT_FALSE(t.Fired);
  ASSERT_TRUE(t.Err);
  EXPECT_EQ(t.Err->Message(),
            "index " + uncalculated + " is unavailable or stale (status: Unsupported index type 'dewpoint')");
  EXPECT_TRUE(partial.EvaluateIndexTrigger(id, 0, IndexCondition(id, ">", 1.2)).Fired);

  // A value whose arithmetic has no finite answer is no value: the trigger does not fire.
  AddSensor("frozen", -237.3);
  const std::string broken = AddIndex("vpd", {{"air_temp", "frozen"}, {"air_humidity", "h"}});
  const CalculatedIndexValue v = Live(broken);
  EXPECT_FALSE(v.Value);
  EXPECT_EQ(v.Status, "error");
  EXPECT_EQ(v.StatusMsg, "Calculation error: result is not a finite number");
  EXPECT_TRUE(json::TryDump(v.ToJson()).ok());
  // The operator is chosen on purpose: NaN != 5 is true, so a non-finite value reaching the
  // comparison would fire the trigger.
  t = service_->EvaluateIndexTrigger(broken, 0, IndexCondition(broken, "!=", 5));
  EXPECT_FALSE(t.Fired);
  EXPECT_EQ(t.Err->Message(),
            "index " + broken + " is unavailable or stale (status: Calculation error: result is not a finite number)");

  // The units of the indices, for the matcher's threshold conversion.
  EXPECT_EQ(service_->GetIndexUnit(id), "kPa");
  EXPECT_EQ(service_->GetIndexUnit(uncalculated), "C");
  // An unknown type and an unknown id both give an empty unit, with no error to tell them apart.
  EXPECT_EQ(service_->GetIndexUnit(odd), "");
  EXPECT_EQ(service_->GetIndexUnit("nope"), "");
}

TEST_F(IndicesServiceTest, AnUpdateDeepMergesTheConfigAndWritesTheOtherKeysToTheirColumns) {
  const std::string id = AddIndex("ltd", {{"air_temp", "d1"}, {"leaf_temp", "d2"}}, {{"maxAge", 300}});
  const Time created = Now();
  // Moves the clock away from the creation time, so the UpdatedAt check below can only pass if the
  // update stamped the row anew.
  clock_.Advance(seconds(60));

  auto r = service_->UpdateIndex(
      id, json::Parse(
              R"({"config": {"sensorMappings": {"leaf_temp": null}, "settings": {"strategy": "moving_average"}}})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The null removed leaf_temp, strategy was added, and air_temp and maxAge survived because the
  // patch did not name them.
  EXPECT_EQ(json::Dump(r->Config.ToJson()),
            R"({"sensorMappings":{"air_temp":"d1"},"settings":{"maxAge":300,"strategy":"moving_average"}})");
  EXPECT_EQ(r->UpdatedAt, Now());

  // A list replaces the whole list; null for the config, or a config that is no object, changes nothing.
  r = service_->UpdateIndex(id, json::Parse(R"({"config": {"settings": {"riskZones": [{"label": "a"}]}}})"));
  r = service_->UpdateIndex(id, json::Parse(R"({"config": {"settings": {"riskZones": [{"label": "b"}]}}})"));
  // Lists are not merged by element: the entry with label a is gone, not joined by b.
  EXPECT_EQ(json::Dump(r->Config.Settings["riskZones"]), R"([{"label":"b"}])");
  const std::string before = ConfigColumn(id);
  for (const char* patch : {R"({"config": null})", R"({"config": 5})", R"({"config": "x"})"}) {
    r = service_->UpdateIndex(id, json::Parse(patch));
    ASSERT_TRUE(r.ok()) << patch;
    EXPECT_EQ(ConfigColumn(id), before) << patch;
  }

  clock_.Advance(seconds(60));
  // A key may be spelled as the column, index_type, or in the JSON form, createdAt; IndexType is
  // accepted further down. The creation time can be set this way, while UpdatedAt still follows
  // the clock.
  r = service_->UpdateIndex(
      id, json::Parse(R"({"name": "Leaf", "index_type": "vpd", "createdAt": "2025-01-02T03:04:05Z"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Name, "Leaf");
  EXPECT_EQ(r->IndexType, "vpd");
  EXPECT_EQ(db::FormatJsonTime(r->CreatedAt), db::FormatJsonTime(*db::ParseJsonTime("2025-01-02T03:04:05Z")));
  EXPECT_EQ(r->UpdatedAt, Now());
  EXPECT_EQ(ConfigColumn(id), before);
  r = service_->UpdateIndex(id, json::Parse(R"({"IndexType": "dewpoint"})"));
  EXPECT_EQ(r->IndexType, "dewpoint");

  // Emptied parts are written as null.
  r = service_->UpdateIndex(id, json::Parse(R"({"config": {"sensorMappings": {"air_temp": null}, "settings": null}})"));
  // Only air_temp was left after the first patch, so removing it empties the map, which is stored
  // as null and not as {}.
  EXPECT_EQ(ConfigColumn(id), R"({"sensorMappings":null,"settings":null})");
  (void)created;
}

TEST_F(IndicesServiceTest, AnUpdateRefusesTheIdUnknownKeysAndMisfitValuesBeforeWritingAnything) {
  const std::string id = AddIndex("vpd", {{"air_temp", "d1"}}, nullptr, "");
  const std::string before = ConfigColumn(id);
  const auto stored = service_->GetIndex(id);
  ASSERT_TRUE(stored.ok());
  // With the clock moved on, even a refused update that merely touched UpdatedAt would show.
  clock_.Advance(seconds(60));
  struct Case {
    const char* patch;
    std::string error;
  };
  // Some patches pair a valid config change with a refused key, so writing key by key would leave
  // a trace in the column. The message repeats the key as the caller spelled it, id or ID.
  const std::vector<Case> cases = {
      {R"({"id": "x", "name": "n"})", "field id cannot be updated"},
      {R"({"config": {"settings": {"a": 1}}, "ID": "x"})", "field ID cannot be updated"},
      {R"({"config": {"settings": {"a": 1}}, "colour": "red"})", "no such column: colour"},
      {R"({"name": 5})",
       "invalid value for field name: json: cannot unmarshal number 5 into field ComputedIndex.name of type string"},
      {R"({"indexType": ["vpd"]})",
       "invalid value for field indexType: json: cannot unmarshal array into field ComputedIndex.indexType of type "
       "string"},
      {R"({"createdAt": "yesterday"})", "invalid value for field createdAt: cannot parse time \"yesterday\""},
      {R"({"updatedAt": 12})",
       "invalid value for field updatedAt: json: cannot unmarshal number 12 into field ComputedIndex.updatedAt of "
       "type time"},
      {R"({"config": {"sensorMappings": {"air_temp": 5}}})",
       "invalid value for field config: json: cannot unmarshal number 5 into field "
       "ComputedIndexConfig.sensorMappings of type string"},
      {R"({"config": {"settings": []}})",
       "invalid value for field config: json: cannot unmarshal array into field ComputedIndexConfig.settings of type "
       "map[string]interface {}"},
  };
  // All cases share one index, which works because each refusal leaves the row as it was and the
  // snapshot stays valid.
  for (const Case& c : cases) {
    auto r = service_->UpdateIndex(id, json::Parse(c.patch));
    ASSERT_FALSE(r.ok()) << c.patch;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(ConfigColumn(id), before) << c.patch;
    auto now = service_->GetIndex(id);
    ASSERT_TRUE(now.ok()) << c.patch;
    EXPECT_EQ(now->Name, stored->Name);
    EXPECT_EQ(now->UpdatedAt, stored->UpdatedAt) << c.patch;
  }
  auto r = service_->UpdateIndex("nope", json::Parse(R"({"name": "n"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "record not found");
}

TEST_F(IndicesServiceTest, CreatedIndicesGetAnIdAndTimesAndAreListedOldestFirst) {
  db::ComputedIndex a;
  a.Name = "first";
  a.IndexType = "vpd";
  // The service fills the id and times into the caller's object, which is how AddIndex can return
  // the new id.
  ASSERT_TRUE(service_->CreateIndex(a).ok());
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_EQ(a.CreatedAt, Now());
  EXPECT_EQ(a.UpdatedAt, Now());
  clock_.Advance(seconds(5));
  db::ComputedIndex b;
  b.ID = "mine";
  // Stored second but dated 11:00:05, before the first one's 12:00:00. It must therefore be listed
  // first, which shows that the order follows CreatedAt and not insertion. A time or id already
  // set by the caller is kept.
  b.CreatedAt = Now() - std::chrono::hours(1);
  ASSERT_TRUE(service_->CreateIndex(b).ok());
  EXPECT_EQ(b.ID, "mine");
  auto list = service_->ListIndices();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "mine");
  EXPECT_EQ((*list)[1].ID, a.ID);
  EXPECT_EQ(json::Dump((*list)[1].Config.ToJson()), R"({"sensorMappings":null,"settings":null})");
  EXPECT_FALSE(service_->CreateIndex(b).ok());  // the id exists
  ASSERT_TRUE(service_->DeleteIndex("mine").ok());
  // The second delete finds no row and still succeeds.
  ASSERT_TRUE(service_->DeleteIndex("mine").ok());
  EXPECT_EQ(service_->ListIndices()->size(), 1u);
}

}  // namespace
}  // namespace vm::indices
