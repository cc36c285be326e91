// The calibration handlers of a device, called directly with request objects over a real database
// file and device templates of the fixture's own.
#include "inventory/device_calibration_api.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/time_text.h"
#include "inventory/device_fixture.h"

namespace vm::inventory {
namespace {

// A role of the calibration template per way of listing strategies.
constexpr const char* kCalTemplate = R"({"id":"tpl_cal","name":"Cal probe","category":"SENSOR","roles":{
    "ph":{"allowedStrategies":["multi_point"],"strategies":["linear","multi_point"]},
    "ec":{"strategies":["linear","offset"]},
    "temp":{"allowedStrategies":["offset",5,null]},
    "odd":{"allowedStrategies":"offset","strategies":["offset"]},
    "flat":"multi_point",
    "multi":{"allowedStrategies":["s0","s1","s2","s3","s4","s5","s6","s7"]}}})";
// It has the same role and strategy as the first template under another id, so a file exported
// from one can be imported into a device of the other.
constexpr const char* kOtherTemplate = R"({"id":"tpl_other","name":"Other probe","category":"SENSOR",
    "roles":{"ph":{"allowedStrategies":["multi_point"]}}})";

// The fraction is optional, has at most nine digits and may not end in zero: "12:00:00.25+03:00"
// matches, "12:00:00.250+03:00" does not. The zone is Z or a numeric offset.
const std::regex kLocalTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))");
// Whole seconds in UTC only, with neither a fraction nor an offset.
const std::regex kUtcSeconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// The tests put devices of the two templates into the database, run one handler and compare the
// answer with the stored row. Calibrations can lie in two places: the device's calibrations
// column, keyed "role:strategy", and an older map inside the configuration, keyed by strategy
// alone. Many tests fill one or both by hand to see which one a handler reads, writes or clears.
class CalibrationApiTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // Both files have to be on disk before LoadCustomDeviceTemplates reads them.
    testsupport::WriteFile(dir_ / "custom_templates" / "devices" / "sensors" / "tpl_cal.json", kCalTemplate);
    testsupport::WriteFile(dir_ / "custom_templates" / "devices" / "sensors" / "tpl_other.json", kOtherTemplate);
    templates_->LoadCustomDeviceTemplates();
    // A template that fails to load stops the test here; otherwise it would surface later as a
    // misleading "Template not found" answer.
    ASSERT_NE(templates_->GetDeviceTemplate("tpl_cal"), nullptr);
    ASSERT_NE(templates_->GetDeviceTemplate("tpl_other"), nullptr);
    api_ = std::make_unique<DeviceCalibrationApi>(DeviceCalibrationApi{*db_, *templates_, *service_});
  }

  using Fn = http::Response (*)(DeviceCalibrationApi&, http::Request&);
  // The strategy is a path parameter for the delete handler only; save and import read it from the
  // body, so their calls leave it out.
  http::Response Call(Fn fn, const std::string& id, const std::string& body = "", const std::string& strategy = "") {
    http::Request req;
    req.params["id"] = id;
    if (!strategy.empty()) req.params["strategyId"] = strategy;
    req.body = body;
    return fn(*api_, req);
  }
  static json::Value Body(const http::Response& r) { return json::Parse(r.body); }
  static std::string Fail(const std::string& error) { return json::Dump(http::Fail(error)); }

  // A device of tpl_cal with the given configuration members (driverId added).
  std::string Probe(const std::string& id, const std::string& config, const std::string& extra = "") {
    // A driverId in the given configuration is kept, which lets a test choose the other template
    // or one that does not exist.
    json::Value cfg = json::Parse(config);
    if (!cfg.contains("driverId")) cfg["driverId"] = "tpl_cal";
    // The extra text is pasted in raw behind the configuration, so it has to start with a comma,
    // as in ,"resourceRole":"ec". The id is pasted unescaped as well and must not hold quotes.
    MustCreate(R"({"id":")" + id + R"(","name":"probe )" + id + R"(","type":"SENSOR","config":)" + json::Dump(cfg) +
               extra + "}");
    return id;
  }
  // Reads the row again, so a test sees what was stored and not what the handler answered.
  json::Value StoredCalibrations(const std::string& id) { return Load(id).Calibrations; }

  std::unique_ptr<DeviceCalibrationApi> api_;
};

TEST_F(CalibrationApiTest, SaveRefusalsFromTheTable) {
  Probe("ph1", R"({"activeRole":"ph"})");
  Probe("ec1", R"({"activeRole":"ec"})");
  Probe("t1", R"({"activeRole":"temp"})");
  Probe("flat1", R"({"activeRole":"flat"})");
  Probe("none1", R"({"activeRole":"nosuch"})");
  Probe("orphan", R"({"activeRole":"ph","driverId":"no_such_template"})");
  // The rows follow the order of the checks: body, data, device, template, strategy. In role temp
  // the number 5 in the list does not match the strategy "5", and a missing strategyId is treated
  // as an empty one. Role flat is a string and not an object, so it allows nothing, and a role the
  // template lacks gets the same refusal.
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"ph1", "", 400, "EOF"},
      {"ph1", R"({"strategyId":5,"data":{}})", 400,
       "json: cannot unmarshal number 5 into field CalibrationRequest.strategyId of type string"},
      {"ph1", "[1]", 400, "json: cannot unmarshal array into value of type CalibrationRequest"},
      // The data is checked before the device is read, so an unknown id answers the same.
      {"ph1", R"({"strategyId":"multi_point"})", 400, "Calibration data must be a JSON object"},
      {"ph1", R"({"strategyId":"multi_point","data":null})", 400, "Calibration data must be a JSON object"},
      {"ph1", R"({"strategyId":"multi_point","data":[{"raw":1,"value":2}]})", 400,
       "Calibration data must be a JSON object"},
      {"ghost", R"({"strategyId":"multi_point","data":"points"})", 400, "Calibration data must be a JSON object"},
      {"ghost", R"({"strategyId":"multi_point","data":{}})", 404, "Device not found"},
      {"orphan", R"({"strategyId":"multi_point","data":{}})", 500, "Template not found for device"},
      // With both lists only allowedStrategies counts.
      {"ph1", R"({"strategyId":"linear","data":{}})", 400, "Strategy 'linear' is not allowed for role 'ph'"},
      {"ec1", R"({"strategyId":"multi_point","data":{}})", 400, "Strategy 'multi_point' is not allowed for role 'ec'"},
      {"t1", R"({"strategyId":"5","data":{}})", 400, "Strategy '5' is not allowed for role 'temp'"},
      {"t1", R"({"data":{}})", 400, "Strategy '' is not allowed for role 'temp'"},
      {"flat1", R"({"strategyId":"multi_point","data":{}})", 400,
       "Strategy 'multi_point' is not allowed for role 'flat'"},
      {"none1", R"({"strategyId":"multi_point","data":{}})", 400,
       "Strategy 'multi_point' is not allowed for role 'nosuch'"},
  };
  for (const auto& c : cases) {
    auto r = Call(SaveCalibration, c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(r.body, Fail(c.error)) << c.id << " " << c.body;
  }
  // The ghost id is left out because it has no row to look at.
  for (const char* id : {"ph1", "ec1", "t1", "flat1", "none1", "orphan"}) {
    EXPECT_EQ(Column(id, "calibrations"), "") << id;  // nothing written by a refusal
    // A save also switches the configured strategy, so a refusal must leave that untouched too.
    EXPECT_EQ(Load(id).Config.ConversionStrategy, "") << id;
  }
}

TEST_F(CalibrationApiTest, SaveStoresTheEntryUnderRoleAndStrategyAndSwitchesTheStrategy) {
  // The device starts with an entry in the older map, so that its removal by the save can be seen.
  Probe("ph1", R"({"activeRole":"ph","calibrations":{"multi_point":{"points":[]}}})");
  auto r = Call(SaveCalibration, "ph1", R"({"strategyId":"multi_point","data":{"points":[{"raw":1.5,"value":4}]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value answered = Body(r)["data"];
  EXPECT_EQ(answered["id"], "ph1");
  EXPECT_EQ(answered["config"]["conversionStrategy"], "multi_point");
  EXPECT_FALSE(answered["config"].contains("calibrations")) << r.body;  // the older store is dropped
  const json::Value& entry = answered["calibrations"]["ph:multi_point"];
  EXPECT_EQ(entry["points"], json::Parse(R"([{"raw":1.5,"value":4}])"));
  // The request carried no lastCalibrated; the handler adds it to the entry. The text is copied
  // here because the second save replaces the entry it came from.
  const std::string first = entry["lastCalibrated"];
  EXPECT_TRUE(std::regex_match(first, kLocalTime)) << first;
  ASSERT_TRUE(db::ParseJsonTime(first).ok()) << first;

  // The answer is what is stored.
  db::Device stored = Load("ph1");
  EXPECT_EQ(stored.Calibrations, answered["calibrations"]);
  EXPECT_EQ(stored.Config.ConversionStrategy, "multi_point");
  EXPECT_TRUE(stored.Config.Calibrations.is_null());
  // The answer must equal the reloaded device byte for byte, including the new stamp.
  EXPECT_EQ(r.body, json::Dump(http::Ok(stored.ToJson())));

  // A second save under the same key replaces the entry; the other roles' entries stay.
  Exec(R"(UPDATE devices SET calibrations = json_set(calibrations, '$."ec:linear"', json('{"offset":1}'))
          WHERE id = 'ph1')");
  // The first entry had one point and no note. Finding the note and an empty list shows that the
  // entry was replaced and not merged.
  r = Call(SaveCalibration, "ph1", R"({"strategyId":"multi_point","data":{"points":[],"note":"again"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value cal = StoredCalibrations("ph1");
  // Two entries: the one written by SQL for role ec and the replaced one for role ph.
  ASSERT_EQ(cal.size(), 2u) << json::Dump(cal);
  EXPECT_EQ(cal["ec:linear"], json::Parse(R"({"offset":1})"));
  EXPECT_EQ(cal["ph:multi_point"]["note"], "again");
  EXPECT_EQ(cal["ph:multi_point"]["points"], json::Value::array());
  // The times are parsed before comparing, because the texts do not sort by time: "05.5Z" comes
  // before "05Z" as text although it is later.
  EXPECT_LT(*db::ParseJsonTime(first), *db::ParseJsonTime(cal["ph:multi_point"]["lastCalibrated"].get<std::string>()));
}

TEST_F(CalibrationApiTest, SaveListsAndRolesTheWayTheTemplateGivesThem) {
  // Only "strategies": that list counts; "allowedStrategies" that is no list counts as absent.
  Probe("ec1", R"({"activeRole":"ec"})");
  Probe("odd1", R"({"activeRole":"odd"})");
  // Role ec has no allowedStrategies at all, and in odd it is a plain string, so both saves are
  // judged by "strategies".
  EXPECT_EQ(Call(SaveCalibration, "ec1", R"({"strategyId":"linear","data":{"slope":2}})").status, 200);
  EXPECT_EQ(Call(SaveCalibration, "odd1", R"({"strategyId":"offset","data":{"offset":-0.5}})").status, 200);
  EXPECT_TRUE(StoredCalibrations("ec1").contains("ec:linear"));
  EXPECT_TRUE(StoredCalibrations("odd1").contains("odd:offset"));

  // Without an active role the save files under the resource role, not the older "role".
  Probe("legacy", R"({"role":"ph"})", R"(,"resourceRole":"ec")");
  // Role ph allows only multi_point while ec lists offset, so the status alone already shows that
  // the resource role was used.
  auto r = Call(SaveCalibration, "legacy", R"({"strategyId":"offset","data":{"offset":1}})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value cal = StoredCalibrations("legacy");
  EXPECT_EQ(cal.size(), 1u);
  EXPECT_TRUE(cal.contains("ec:offset")) << json::Dump(cal);
  // The export takes the older "role" instead, and finds no entry there.
  r = Call(ExportCalibration, "legacy");
  // The export looks for "ph:offset", while the save stored "ec:offset".
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, Fail("No calibration data found for the active strategy"));
}

TEST_F(CalibrationApiTest, DeleteRemovesTheEntryOrTheOlderOneOrNothing) {
  EXPECT_EQ(Call(DeleteCalibration, "ghost", "", "multi_point").body, Fail("Device not found"));
  EXPECT_EQ(Call(DeleteCalibration, "ghost", "", "multi_point").status, 404);

  // An empty column answers so even when the configuration holds an older entry.
  Probe("empty", R"({"activeRole":"ph","calibrations":{"multi_point":{"points":[]}}})");
  // The raw column text is compared, so even a rewrite with the same meaning would be noticed.
  const std::string configBefore = Column("empty", "config");
  auto r = Call(DeleteCalibration, "empty", "", "multi_point");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json::Dump(http::OkMessage("No calibrations to delete")));
  EXPECT_EQ(Column("empty", "config"), configBefore);
  // Each value is pasted into the SQL as it stands, hence the inner quotes on all but null. SQL
  // null, a JSON array, broken JSON and a JSON string all count as no calibrations and must not
  // cause an error.
  for (const char* unreadable : {"null", "'[1]'", "'not json'", "'\"text\"'"}) {
    Exec(std::string("UPDATE devices SET calibrations = ") + unreadable + " WHERE id = 'empty'");
    EXPECT_EQ(Call(DeleteCalibration, "empty", "", "multi_point").body,
              json::Dump(http::OkMessage("No calibrations to delete")))
        << unreadable;
  }

  // The key of the save's role rule: the active role, else the resource role.
  Probe("both", R"({"calibrations":{"offset":{"offset":2},"linear":{"slope":1}}})", R"(,"resourceRole":"ec")");
  // Both roles hold the same strategy, so a delete that ignored the role would take the wrong
  // entry or both. The old time is set so that the change of updated_at can be seen below.
  Exec(R"(UPDATE devices SET calibrations = '{"ec:multi_point":{"points":[]},"ph:multi_point":{"points":[]}}',
          updated_at = '2026-01-01 00:00:00+00:00' WHERE id = 'both')");
  r = Call(DeleteCalibration, "both", "", "multi_point");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["calibrations"], json::Parse(R"({"ph:multi_point":{"points":[]}})"));
  EXPECT_EQ(StoredCalibrations("both"), json::Parse(R"({"ph:multi_point":{"points":[]}})"));
  EXPECT_NE(Column("both", "updated_at"), "2026-01-01 00:00:00+00:00");

  // Not in the column: the older entry of the configuration goes.
  r = Call(DeleteCalibration, "both", "", "offset");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Load("both").Config.Calibrations, json::Parse(R"({"linear":{"slope":1}})"));
  EXPECT_EQ(Body(r)["data"]["config"]["calibrations"], json::Parse(R"({"linear":{"slope":1}})"));
  // The fallback leaves the column as the previous delete left it.
  EXPECT_EQ(StoredCalibrations("both"), json::Parse(R"({"ph:multi_point":{"points":[]}})"));

  // In neither place: the device unchanged.
  Exec("UPDATE devices SET updated_at = '2026-01-01 00:00:00+00:00' WHERE id = 'both'");
  // The snapshot is taken after the time was set back, so it describes the row exactly as the next
  // call finds it.
  const std::string before = json::Dump(Load("both").ToJson());
  r = Call(DeleteCalibration, "both", "", "experimental_adaptive");
  ASSERT_EQ(r.status, 200) << r.body;
  // Nothing to remove is still a success and answers the device itself, unlike the plain message
  // given for an empty column.
  EXPECT_EQ(r.body, json::Dump(http::Ok(Load("both").ToJson())));
  EXPECT_EQ(json::Dump(Load("both").ToJson()), before);
}

TEST_F(CalibrationApiTest, ExportRefusalsFromTheTable) {
  // Role and strategy are both needed for an export: one probe lacks the role, the next the
  // strategy, and the strategy "none" counts as not configured.
  Probe("norole", R"({"conversionStrategy":"multi_point"})");
  Probe("nostrategy", R"({"activeRole":"ph"})");
  Probe("none", R"({"activeRole":"ph","conversionStrategy":"none"})");
  Probe("noentry", R"({"activeRole":"ph","conversionStrategy":"multi_point"})");
  Probe("nullentry", R"({"activeRole":"ph","conversionStrategy":"multi_point"})");
  Probe("numentry", R"({"activeRole":"ph","conversionStrategy":"multi_point"})");
  // These entries are put in by SQL, since a save accepts only objects as data. An entry under
  // another role or a null one counts as missing and answers 404; an array is present but unusable
  // and answers 500.
  Exec(R"(UPDATE devices SET calibrations = '{"ec:multi_point":{}}' WHERE id = 'noentry')");
  Exec(R"(UPDATE devices SET calibrations = '{"ph:multi_point":null}' WHERE id = 'nullentry')");
  Exec(R"(UPDATE devices SET calibrations = '{"ph:multi_point":[1,2]}' WHERE id = 'numentry')");
  const char* kUnconfigured = "Device has no active role or calibration strategy configured";
  struct Case {
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {"ghost", 404, "Device not found"},
      {"norole", 400, kUnconfigured},
      {"nostrategy", 400, kUnconfigured},
      {"none", 400, kUnconfigured},
      {"noentry", 404, "No calibration data found for the active strategy"},
      {"nullentry", 404, "No calibration data found for the active strategy"},
      {"numentry", 500, "Calibration data format error"},
  };
  for (const auto& c : cases) {
    auto r = Call(ExportCalibration, c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body, Fail(c.error)) << c.id;
  }
}

TEST_F(CalibrationApiTest, ExportDescribesTheEntryAndItsController) {
  // The adc_max value appears in the export unchanged as adcBits: 4095 in, 4095 out.
  AddController("c1", "online", kUnoType, R"({"adc_max":4095})");
  Probe("wired", R"({"activeRole":"ph"})", R"(,"analyticsLabel":"tank_ph","hardware":{"parentId":"c1"})");
  // The save also sets the conversion strategy, which the probe's configuration lacks and without
  // which the export would be refused.
  ASSERT_EQ(
      Call(SaveCalibration, "wired", R"({"strategyId":"multi_point","data":{"points":[{"raw":1,"value":7}]}})").status,
      200);
  auto r = Call(ExportCalibration, "wired");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value file = Body(r)["data"];
  EXPECT_EQ(file["schema"], "vorna_calibration_v1");
  // The export time has whole seconds in UTC, unlike the stamp of an entry, which may carry a
  // fraction and an offset.
  EXPECT_TRUE(std::regex_match(file["exportedAt"].get<std::string>(), kUtcSeconds)) << r.body;
  EXPECT_EQ(file["calibrationKey"], "ph:multi_point");
  EXPECT_EQ(file["source"], json::Parse(R"({"deviceName":"probe wired","analyticsLabel":"tank_ph",
      "driverId":"tpl_cal","role":"ph","strategyId":"multi_point","controllerModel":"Arduino_Uno_R4_WiFi",
      "adcBits":4095})"));
  EXPECT_EQ(file["data"], json::Parse(R"({"points":[{"raw":1,"value":7}]})"));  // no lastCalibrated
  // The file's members in the order a reader of the file expects them.
  const std::string body = r.body;
  // Each search starts where the previous key was found, so a key that comes too early in the text
  // is not found again and fails the test.
  size_t at = 0;
  for (const char* key :
       {"\"schema\"", "\"exportedAt\"", "\"calibrationKey\"", "\"source\"", "\"deviceName\"", "\"analyticsLabel\"",
        "\"driverId\"", "\"role\"", "\"strategyId\"", "\"controllerModel\"", "\"adcBits\"", "\"data\""}) {
    const size_t found = body.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << body;
    at = found;
  }

  // No controller named, or one that is gone: empty model and 0.
  Probe("loose", R"({"activeRole":"ph","conversionStrategy":"multi_point"})");
  Probe("stale", R"({"activeRole":"ph","conversionStrategy":"multi_point"})");
  Exec(R"(UPDATE devices SET calibrations = '{"ph:multi_point":{"points":[]}}' WHERE id IN ('loose', 'stale'))");
  // The device now names a controller that has no row. The export must still succeed, as the
  // controller only adds information about the origin.
  Exec(R"(UPDATE devices SET hardware = '{"parentId":"gone"}' WHERE id = 'stale')");
  for (const char* id : {"loose", "stale"}) {
    r = Call(ExportCalibration, id);
    ASSERT_EQ(r.status, 200) << id << " " << r.body;
    EXPECT_EQ(Body(r)["data"]["source"]["controllerModel"], "") << id;
    EXPECT_EQ(Body(r)["data"]["source"]["adcBits"], 0) << id;
  }
}

TEST_F(CalibrationApiTest, ImportRefusalsFromTheTableInTheirOrder) {
  Probe("ph1", R"({"activeRole":"ph","conversionStrategy":"multi_point"})");
  Probe("orphan", R"({"activeRole":"ph","driverId":"no_such_template","conversionStrategy":"multi_point"})");
  // Builds a file with only the members the import checks. The data text is pasted in raw, so "7"
  // or "null" becomes a JSON value and not a string.
  auto file = [](const std::string& schema, const std::string& role, const std::string& strategy,
                 const std::string& data = R"({"points":[]})") {
    return R"({"schema":")" + schema + R"(","source":{"role":")" + role + R"(","strategyId":")" + strategy +
           R"("},"data":)" + data + "}";
  };
  const std::string v1 = "vorna_calibration_v1";
  const char* kBody = "Invalid request body";
  const char* kSchema = "Invalid calibration file format (schema mismatch)";
  const char* kData = "Calibration data must be a JSON object";
  // Rows with two faults fix the order of the checks: the ghost id with a wrong schema and data 7
  // gets the schema message, with the right schema the data message, and only with good data a
  // 404. Likewise role "PH" with strategy "linear" reports the role. Schema and role are compared
  // exactly, so other case or a trailing blank is a mismatch, and a missing schema is a mismatch
  // and not a bad body.
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"ph1", "", 400, kBody},
      {"ph1", "{", 400, kBody},
      {"ph1", "[1]", 400, kBody},
      {"ph1", R"({"schema":1})", 400, kBody},
      {"ph1", R"({"schema":"vorna_calibration_v1","source":"ph"})", 400, kBody},
      {"ph1", R"({"schema":"vorna_calibration_v1","source":{"role":["ph"]}})", 400, kBody},
      {"ph1", R"({"schema":"vorna_calibration_v1","source":{"adcBits":10.5}})", 400, kBody},
      // The schema before the device: an unknown id answers the same.
      {"ghost", file("vorna_calibration_v2", "ph", "multi_point"), 400, kSchema},
      {"ph1", file("vorna_calibration_v2", "ph", "multi_point"), 400, kSchema},
      {"ph1", file("VORNA_CALIBRATION_V1", "ph", "multi_point"), 400, kSchema},
      {"ph1", file("vorna_calibration_v1 ", "ph", "multi_point"), 400, kSchema},
      {"ph1", R"({"source":{"role":"ph","strategyId":"multi_point"},"data":{}})", 400, kSchema},
      {"ghost", file("vorna_calibration_v2", "ph", "multi_point", "7"), 400, kSchema},
      // Then the data, still before the device.
      {"ghost", file(v1, "ph", "multi_point", "7"), 400, kData},
      {"ph1", file(v1, "ph", "multi_point", "null"), 400, kData},
      {"ph1", file(v1, "ph", "multi_point", "[]"), 400, kData},
      {"ph1", R"({"schema":"vorna_calibration_v1","source":{"role":"ph","strategyId":"multi_point"}})", 400, kData},
      {"ghost", file(v1, "ph", "multi_point"), 404, "Device not found"},
      {"ph1", file(v1, "PH", "linear"), 400, "Role mismatch: file is for 'PH', device is configured for 'ph'"},
      {"ph1", file(v1, "", "multi_point"), 400, "Role mismatch: file is for '', device is configured for 'ph'"},
      {"orphan", file(v1, "ph", "multi_point"), 500, "Template not found for device"},
      {"ph1", file(v1, "ph", "linear"), 400, "Strategy 'linear' is not allowed for role 'ph'"},
  };
  for (const auto& c : cases) {
    auto r = Call(ImportCalibration, c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(r.body, Fail(c.error)) << c.id << " " << c.body;
  }
  // A refused import writes nothing.
  EXPECT_EQ(Column("ph1", "calibrations"), "");
  EXPECT_EQ(Column("orphan", "calibrations"), "");
}

TEST_F(CalibrationApiTest, ImportOfAnotherTemplatesFileStoresItsDataUnderTheFilesStrategy) {
  Probe("src", R"({"activeRole":"ph","driverId":"tpl_other"})");
  // The file comes from a real export, so this also checks that import accepts what export
  // produces.
  ASSERT_EQ(
      Call(SaveCalibration, "src", R"({"strategyId":"multi_point","data":{"points":[{"raw":2,"value":4}]}})").status,
      200);
  auto exported = Call(ExportCalibration, "src");
  ASSERT_EQ(exported.status, 200) << exported.body;
  json::Value file = Body(exported)["data"];
  // What the file says of its origin plays no part.
  file["calibrationKey"] = "nonsense";
  // Only the descriptive members are changed. Role and strategyId stay as exported, because the
  // import does check those.
  file["exportedAt"] = "yesterday";
  file["source"]["driverId"] = "someone_else";
  file["source"]["controllerModel"] = "ESP32";
  file["source"]["adcBits"] = 1023;

  // The target is set up the older way: "role" in place of activeRole, calibrationStrategy for the
  // strategy, and an entry in the configuration's own map. The import has to cope with all three.
  Probe("dst", R"({"role":"ph","calibrationStrategy":"linear","calibrations":{"linear":{"slope":1}}})");
  Exec(R"(UPDATE devices SET calibrations = '{"ph:linear":{"slope":1}}' WHERE id = 'dst')");
  auto r = Call(ImportCalibration, "dst", json::Dump(file));
  ASSERT_EQ(r.status, 200) << r.body;
  db::Device dst = Load("dst");
  EXPECT_EQ(dst.Config.ConversionStrategy, "multi_point");
  // The older strategy member started as "linear" and has to follow the import, so that the two
  // members do not disagree.
  EXPECT_EQ(dst.Config.LegacyStrategy, "multi_point");
  EXPECT_TRUE(dst.Config.Calibrations.is_null());
  // The import adds its entry beside the one already in the column, which belongs to another
  // strategy of the same role.
  EXPECT_EQ(dst.Calibrations["ph:linear"], json::Parse(R"({"slope":1})"));
  json::Value entry = dst.Calibrations["ph:multi_point"];
  const std::string stamp = entry["lastCalibrated"];
  EXPECT_TRUE(std::regex_match(stamp, kLocalTime)) << stamp;
  // The target gets a stamp of its own at import time; the export had left the source's stamp out
  // of the file.
  EXPECT_NE(stamp, Load("src").Calibrations["ph:multi_point"]["lastCalibrated"].get<std::string>());
  // The added stamp is taken out of this copy so that the rest can be compared with the file's
  // data as a whole.
  entry.erase("lastCalibrated");
  EXPECT_EQ(entry, file["data"]);
  EXPECT_EQ(r.body, json::Dump(http::Ok(dst.ToJson())));
}

TEST_F(CalibrationApiTest, ImportAcceptsTheDevicesCurrentStrategyThatTheRoleDoesNotList) {
  // Role ph allows only multi_point, so this strategy passes for no other reason than that the
  // device already uses it.
  Probe("ph1", R"({"activeRole":"ph","conversionStrategy":"experimental_adaptive"})");
  const std::string file = R"({"schema":"vorna_calibration_v1",
      "source":{"role":"ph","strategyId":"experimental_adaptive"},"data":{"alpha":0.3}})";
  auto r = Call(ImportCalibration, "ph1", file);
  ASSERT_EQ(r.status, 200) << r.body;
  // The data of such a strategy is stored like any other, under role and strategy.
  EXPECT_EQ(StoredCalibrations("ph1")["ph:experimental_adaptive"]["alpha"], 0.3);
  // The same file on a device whose strategy is another one is refused.
  Probe("ph2", R"({"activeRole":"ph","conversionStrategy":"multi_point"})");
  r = Call(ImportCalibration, "ph2", file);
  EXPECT_EQ(r.body, Fail("Strategy 'experimental_adaptive' is not allowed for role 'ph'"));
}

// An update holds the write lock from its read to its commit; a save that arrives meanwhile waits
// for it and builds on what it wrote.
TEST_F(CalibrationApiTest, AnUpdateInFlightIsNotOverwrittenByASave) {
  Probe("ph1", R"({"activeRole":"ph"})");
  // Written by the save thread and read only after the join, so it needs no lock.
  http::Response saved;
  {
    // The lock is taken before the thread starts, so the save cannot get in ahead of the update.
    std::unique_lock update(service_->WriteLock());
    std::thread save(
        [&] { saved = Call(SaveCalibration, "ph1", R"({"strategyId":"multi_point","data":{"points":[]}})"); });
    // The update's own write, as it lands while it holds the lock.
    db::DeviceConfig cfg = Load("ph1").Config;
    cfg.PollInterval = 42;
    cfg.Compensation = json::Parse(R"({"type":"slope_ph"})");
    // This writes the whole configuration. A save that had read the configuration earlier would
    // put its old copy back and lose the interval and the compensation.
    ASSERT_TRUE(db::SetDeviceConfig(*db_, "ph1", cfg).ok());
    // The lock has to be released before the join; otherwise the save would wait for the lock
    // while this thread waits for the save.
    update.unlock();
    save.join();
  }
  ASSERT_EQ(saved.status, 200) << saved.body;
  db::Device d = Load("ph1");
  // The first two values come from the update and the rest from the save; finding all of them
  // shows that the save read the row after it got the lock.
  EXPECT_EQ(d.Config.PollInterval, 42);
  EXPECT_EQ(d.Config.Compensation, json::Parse(R"({"type":"slope_ph"})"));
  EXPECT_EQ(d.Config.ConversionStrategy, "multi_point");
  EXPECT_TRUE(d.Calibrations.contains("ph:multi_point"));
}

// Saves of different strategies and updates of the configuration, all at once: none is lost.
TEST_F(CalibrationApiTest, ConcurrentSavesAndUpdatesAllSurvive) {
  Probe("m1", R"({"activeRole":"multi"})");
  // Role multi allows s0 to s7, so this may not exceed eight without a longer list in the
  // template.
  constexpr int kEach = 8;
  // The result vectors get their full size up front. Each thread writes only its own element, so
  // no lock is needed for them.
  std::vector<http::Response> saves(kEach);
  std::vector<Status> updates(kEach);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  // Holds the threads back until all of them exist, so that they compete for the row. The
  // condition is tested under the mutex, so a thread that arrives after the notify goes straight
  // through.
  auto start = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
  };
  for (int i = 0; i < kEach; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      start();
      saves[i] = Call(SaveCalibration, "m1",
                      R"({"strategyId":"s)" + std::to_string(i) + R"(","data":{"n":)" + std::to_string(i) + "}}");
    });
    threads.emplace_back([&, i] {
      start();
      // Every update adds one key of its own, for example {"k3":3}, to the same compensation
      // object. They can all survive only if each patch is merged into the latest stored
      // configuration.
      json::Value patch =
          json::Map({{"config", json::Map({{"compensation", json::Map({{"k" + std::to_string(i), i}})}})}});
      auto r = service_->UpdateDevice("m1", patch);
      updates[i] = r.ok() ? Status::Ok() : Status(r.error());
    });
  }
  {
    // The flag is set under the mutex that the waiting threads use, so none can miss it between
    // its test and its wait. The block ends before the notify, which lets woken threads take the
    // mutex at once.
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  // The results and the row are read only after all threads have finished.
  for (auto& t : threads) t.join();

  db::Device d = Load("m1");
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(saves[i].status, 200) << saves[i].body;
    EXPECT_TRUE(updates[i].ok()) << updates[i].error().Message();
    // For index 3 the column must hold "multi:s3" with n equal to 3, and the compensation must
    // hold k3 equal to 3. A missing key means that one writer overwrote another's work.
    const std::string key = "multi:s" + std::to_string(i);
    ASSERT_TRUE(d.Calibrations.contains(key)) << key << " in " << json::Dump(d.Calibrations);
    EXPECT_EQ(d.Calibrations[key]["n"], i);
    EXPECT_EQ(d.Config.Compensation["k" + std::to_string(i)], i) << json::Dump(d.Config.Compensation);
  }
}

}  // namespace
}  // namespace vm::inventory
