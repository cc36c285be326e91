// The CSV file of the sensor lab and the bad input of its handlers and of the light integral's.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "analytics/sensor_lab_api.h"
#include "analytics_fixture.h"

namespace vm::analytics {
namespace {

// Builds a response whose points are not in time order across the sensors, so the CSV has to merge
// them. The name of the first sensor is left to the caller to try out quoting.
SensorLabResponse TwoSensors(std::string firstName) {
  SensorLabResponse lab;
  lab.sensors = std::vector<SensorMeta>{{"a", std::move(firstName), "ph", "pH", "#3b82f6"},
                                        {"b", "Water", "water_temp", "°C", "#ef4444"}};
  // "gone" has points but no entry among the sensors, as its metadata is missing. Its time still
  // makes a line of the file, but there is no column for its value.
  lab.datasets = {{"a", std::vector<DataPoint>{{"2026-05-10T10:00:00Z", 7}, {"2026-05-10T10:05:00Z", 6.456}}},
                  {"b", std::vector<DataPoint>{{"2026-05-10T10:02:00Z", 21.5}}},
                  {"gone", std::vector<DataPoint>{{"2026-05-10T10:07:00Z", 1}}}};
  return lab;
}

TEST(SensorLabCsv, OneLinePerTimeWithTwoDecimalsAndEmptyCells) {
  // The lines follow the time and not the dataset: 10:02 of the second sensor comes between 10:00
  // and 10:05 of the first. 6.456 is rounded to 6.46, and the 10:07 line has both cells empty.
  EXPECT_EQ(BuildSensorCsv(TwoSensors("Tank")),
            "Timestamp,Tank (pH),Water (°C)\n"
            "2026-05-10T10:00:00Z,7.00,\n"
            "2026-05-10T10:02:00Z,,21.50\n"
            "2026-05-10T10:05:00Z,6.46,\n"
            "2026-05-10T10:07:00Z,,\n");
  // A name with a comma or quotes is one quoted cell.
  const std::string csv = BuildSensorCsv(TwoSensors("Tank, \"A\""));
  // The unit is part of the same cell, so the closing quote comes after it, and each quote inside
  // the name is doubled.
  EXPECT_EQ(csv.substr(0, csv.find('\n')), R"csv(Timestamp,"Tank, ""A"" (pH)",Water (°C))csv");
  // The line feed stays inside the quoted cell, so the header can't be cut at the first line feed
  // as above; only its beginning is compared.
  EXPECT_TRUE(BuildSensorCsv(TwoSensors("line\nfeed")).starts_with("Timestamp,\"line\nfeed (pH)\",Water"));
  SensorLabResponse empty;
  // A dataset without data adds no lines, and without sensors the header is the time column alone.
  empty.datasets = {{"a", std::nullopt}};
  EXPECT_EQ(BuildSensorCsv(empty), "Timestamp\n");
}

class SensorLabApi : public AnalyticsFixture {
 protected:
  // Each call builds a new handler and service over the fixture's database, time and clock, so no
  // state passes from one request to the next. The handler must not outlive the fixture, whose
  // clock it points to.
  SensorLabHandler Handler() const {
    return SensorLabHandler(std::make_shared<const AnalyticsSensorService>(
        AnalyticsSensorService::Options{.db = *db_, .time = time_.get(), .clock = &clock_}));
  }
  static http::Request Post(std::string body) {
    http::Request r;
    r.method = "POST";
    r.body = std::move(body);
    return r;
  }
  // The error of a reply that holds exactly "success" false and "error".
  static std::string FailureOf(const http::Response& r) {
    const json::Value v = json::Parse(r.body);
    // The size is checked too, so that an extra key such as "details" counts as a mismatch. The
    // text returned then contains the whole body, which the failed comparison prints.
    if (v.size() != 2 || v["success"] != false) return "not a plain failure: " + r.body;
    return v["error"];
  }
  // The query is passed as it would stand in the URL, so splitting and percent decoding are left
  // to the handler under test.
  static http::Request Get(std::string query) {
    http::Request r;
    r.method = "GET";
    r.rawQuery = std::move(query);
    return r;
  }
};

TEST_F(SensorLabApi, BadInputIsAnsweredInOrder) {
  // Each case passes the checks before its own: a readable body, then both dates, then at least
  // one sensor. Whether a date can be parsed shows only when the data is fetched, so "soon" gives
  // 500 and not 400.
  const struct {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"", 400, "Invalid request body"},
      {"[1]", 400, "Invalid request body"},
      {R"({"sensors": "a"})", 400, "Invalid request body"},
      {R"({"startDate": "2026-05-10T00:00:00Z", "sensors": ["a"]})", 400,
       "Missing required fields: startDate, endDate"},
      {R"({"startDate": "2026-05-10T00:00:00Z", "endDate": "2026-05-10T01:00:00Z", "sensors": []})", 400,
       "At least one sensor must be selected"},
      {R"({"startDate": "soon", "endDate": "2026-05-10T01:00:00Z", "sensors": ["a"]})", 500,
       "Failed to fetch sensor data"},
  };
  for (const auto& c : cases) {
    http::Request req = Post(c.body);
    const http::Response r = Handler().GetSensorLab(req);
    EXPECT_EQ(r.status, c.status) << c.body;
    const json::Value v = json::Parse(r.body);
    EXPECT_EQ(v["success"], false) << c.body;
    EXPECT_EQ(v["error"], c.error) << c.body;
    // Only a body that can't be read and a failed fetch carry "details"; the answers about missing
    // fields or sensors do not.
    EXPECT_EQ(v.contains("details"), c.status == 500 || std::string(c.error) == "Invalid request body") << c.body;
  }
  http::Request req = Post(R"({"startDate": "soon", "endDate": "2026-05-10T01:00:00Z", "sensors": ["a"]})");
  EXPECT_TRUE(
      json::Parse(Handler().GetSensorLab(req).body)["details"].get<std::string>().starts_with("invalid start date: "));

  // One query lacks everything, the others lack the sensors, the end date and the start date in
  // turn. A single message names all three parameters whichever is missing.
  for (const char* query : {"", "startDate=2026-05-10T00:00:00Z&endDate=2026-05-10T01:00:00Z",
                            "startDate=2026-05-10T00:00:00Z&sensors=a", "endDate=x&sensors=a&sensors="}) {
    http::Request get = Get(query);
    const http::Response r = Handler().ExportSensorData(get);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(FailureOf(r), "Missing required parameters: startDate, endDate, sensors") << query;
  }
  // An empty deviceId is treated like an absent one.
  for (const char* query : {"", "deviceId="}) {
    http::Request get = Get(query);
    const http::Response r = Handler().GetParDLI(get);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(FailureOf(r), "Missing required parameter: deviceId");
  }
}

TEST_F(SensorLabApi, TheExportIsACsvDownloadOfTheLab) {
  AddDevice("a", "", "ph", "Tank", "pH");
  AddDevice("b", "", "water_temp", "Water", "C");
  AddReading("a", 7, LabNoon() - 2h);
  AddReading("b", 21.25, LabNoon() - 1h);
  // The start date has its colons percent-encoded and the end date has them plain; both forms must
  // be read alike. Several sensors are given by repeating the parameter.
  http::Request get = Get("startDate=2026-05-10T09%3A00%3A00Z&endDate=2026-05-10T12:00:00Z&sensors=a&sensors=b");
  const http::Response r = Handler().ExportSensorData(get);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.GetHeader("Content-Type"), "text/csv");
  EXPECT_EQ(r.GetHeader("Content-Disposition"), "attachment; filename=\"sensor_data.csv\"");
  // The devices come in the order the database lists them.
  EXPECT_TRUE(r.body == "Timestamp,Tank (pH),Water (C)\n2026-05-10T10:00:00Z,7.00,\n2026-05-10T11:00:00Z,,21.25\n" ||
              r.body == "Timestamp,Water (C),Tank (pH)\n2026-05-10T10:00:00Z,,7.00\n2026-05-10T11:00:00Z,21.25,\n")
      << r.body;

  // With the dates left out, the default range must still take in the reading two hours before
  // noon. The reading of the other device is not counted.
  get = Get("deviceId=a");
  const http::Response dli = Handler().GetParDLI(get);
  ASSERT_EQ(dli.status, 200) << dli.body;
  EXPECT_EQ(json::Parse(dli.body)["data"]["readingsCount"], 1);
}

}  // namespace
}  // namespace vm::analytics
