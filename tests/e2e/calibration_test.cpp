// A device's calibrations through the REST API of the running server, as the web UI's calibration
// wizards use it: saving an entry, exporting it as a calibration file and importing that file into
// another device.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

// Starts a server process for each test and talks to it over HTTP: SetUp waits until it is
// healthy, and TearDown requires it to exit with 0, even after a failed ASSERT. The tests create
// sensors with MakeSensor, post calibrations through Call and judge the outcome by reading the
// device back with Device. One test follows a calibration from save to export to import on a
// second sensor. The other sends eight saves at once and checks that none overwrote its neighbour.
class CalibrationE2E : public ::testing::Test {
 protected:
  void SetUp() override { srv_.StartHealthy(); }
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url("/api/hardware" + path), body, kJson);
  }
  // Creates a sensor of the built-in template with the given role; answers its id.
  std::string MakeSensor(const std::string& name, const std::string& driverId, const std::string& role) {
    // The role becomes the first half of a calibration's key: role "ph" with strategy
    // "multi_point" is stored as "ph:multi_point".
    auto r = Call("POST", "/devices",
                  json::Dump(json::Value{
                      {"name", name}, {"type", "SENSOR"}, {"config", {{"driverId", driverId}, {"activeRole", role}}}}));
    // An ASSERT cannot be used in a function that returns a value, so a reply without an id gives
    // an empty string for the caller to check.
    EXPECT_EQ(r.status, 201) << r.body;
    return Data(r).value("id", std::string());
  }
  json::Value Device(const std::string& id) {
    auto r = Call("GET", "/devices/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return Data(r);
  }

  ServerProcess srv_;
};

TEST_F(CalibrationE2E, APhCalibrationTravelsFromOneProbeToAnother) {
  const std::string first = MakeSensor("pH tank A", "ph_v2_dfrobot", "ph");
  const std::string second = MakeSensor("pH tank B", "ph_v2_dfrobot", "ph");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  // Strategies are allowed per role: "linear" is refused for "ph" here, while the soil moisture
  // sensors below accept it.
  auto r = Call("POST", "/devices/" + first + "/calibration", R"({"strategyId":"linear","data":{"slope":1}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "Strategy 'linear' is not allowed for role 'ph'");
  EXPECT_FALSE(Device(first)["calibrations"].contains("ph:linear"));

  const json::Value points =
      json::Parse(R"([{"raw":410,"value":4.01},{"raw":620,"value":6.86},{"raw":820,"value":9.18}])");
  r = Call("POST", "/devices/" + first + "/calibration",
           json::Dump(json::Value{{"strategyId", "multi_point"}, {"data", {{"points", points}}}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // This copy must stay alive as long as entry, which refers into it.
  json::Value stored = Device(first);
  EXPECT_EQ(stored["config"]["conversionStrategy"], "multi_point");
  const json::Value& entry = stored["calibrations"]["ph:multi_point"];
  EXPECT_EQ(entry["points"], points);
  ASSERT_TRUE(entry.contains("lastCalibrated")) << json::Dump(stored);
  const std::string firstStamp = entry["lastCalibrated"];
  // A fraction is optional but may not end in zero: "10:00:05.12Z" matches, "10:00:05.120Z" does
  // not.
  EXPECT_TRUE(
      std::regex_match(firstStamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))")))
      << firstStamp;

  r = Call("GET", "/devices/" + first + "/calibration/export");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value file = Data(r);
  EXPECT_EQ(file["schema"], "vorna_calibration_v1");
  EXPECT_EQ(file["calibrationKey"], "ph:multi_point");
  EXPECT_EQ(file["source"]["role"], "ph");
  EXPECT_EQ(file["source"]["strategyId"], "multi_point");
  EXPECT_EQ(file["source"]["deviceName"], "pH tank A");
  // The sensor was created without a controller, so the export gives an empty model and 0 bits.
  EXPECT_EQ(file["source"]["controllerModel"], "");
  EXPECT_EQ(file["source"]["adcBits"], 0);
  EXPECT_TRUE(std::regex_match(file["exportedAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << r.body;
  // The stamp belongs to the device, not to the file, so the import has to set its own.
  EXPECT_FALSE(file["data"].contains("lastCalibrated")) << r.body;
  EXPECT_EQ(file["data"]["points"], points);

  r = Call("POST", "/devices/" + second + "/calibration/import", json::Dump(file));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value imported = Device(second);
  json::Value copy = imported["calibrations"]["ph:multi_point"];
  ASSERT_TRUE(copy.contains("lastCalibrated")) << json::Dump(imported);
  EXPECT_NE(copy["lastCalibrated"], firstStamp);
  // The stamp is the one expected difference from the exported data; without it the two must be
  // equal.
  copy.erase("lastCalibrated");
  EXPECT_EQ(copy, file["data"]);
  EXPECT_EQ(imported["config"]["conversionStrategy"], "multi_point");
  EXPECT_EQ(imported["config"]["calibrationStrategy"], "multi_point");

  // A later format is refused before any device is looked at.
  file["schema"] = "vorna_calibration_v2";
  // Both elements must be std::string for the braced list to have one type. The unknown id must
  // get the same schema error as the real one.
  for (const std::string& id : {second, std::string("no-such-device")}) {
    r = Call("POST", "/devices/" + id + "/calibration/import", json::Dump(file));
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(Body(r)["error"], "Invalid calibration file format (schema mismatch)") << id;
  }
}

TEST_F(CalibrationE2E, SavesOfDifferentStrategiesSentAtOnceBothSurvive) {
  // A few devices, two saves each, all in flight together.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(MakeSensor("Soil " + std::to_string(i), "capacitive_soil_moisture", "soil_moisture"));
  std::vector<std::future<HttpReply>> saves;
  for (const auto& id : ids) {
    for (const char* body : {R"({"strategyId":"linear","data":{"slope":1.1,"offset":-3}})",
                             R"({"strategyId":"multi_point","data":{"points":[{"raw":300,"value":0}]}})"}) {
      // std::launch::async forces a thread per save; the default policy could defer them to get(),
      // one after another. The id is copied, and body points to a literal that outlives the
      // thread.
      saves.push_back(std::async(std::launch::async,
                                 [this, id, body] { return Call("POST", "/devices/" + id + "/calibration", body); }));
    }
  }
  // Every save is answered before any device is read back.
  for (auto& s : saves) {
    HttpReply r = s.get();
    EXPECT_EQ(r.status, 200) << r.body;
  }
  for (const auto& id : ids) {
    // If two saves each rewrote the whole calibrations object from an old copy, one of these keys
    // would be lost.
    json::Value cal = Device(id)["calibrations"];
    EXPECT_EQ(cal["soil_moisture:linear"]["slope"], 1.1) << id << " " << json::Dump(cal);
    EXPECT_EQ(cal["soil_moisture:multi_point"]["points"], json::Parse(R"([{"raw":300,"value":0}])"))
        << id << " " << json::Dump(cal);
  }
}

}  // namespace
}  // namespace vm::e2e
