// The configured conclusions in the running server, over /api/analytics/conclusions: the catalog,
// the records with their updates, and the analysis of a recorded day of substrate moisture, in
// English and Bulgarian, with a day across all conclusions and the answers to bad requests.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

// Yesterday by the calendar of UTC (the server's zone while none is set).
std::string Yesterday() {
  // Runs one server through a single long test whose steps depend on their order. Yesterday
  // supplies the date under which readings are written straight into the server's database file,
  // and the analysis requests ask for that same date. The first record is analysed, patched and
  // analysed again, and its 40 minutes of stress then feed the analysis across conclusions. Two
  // more records are added on the way, so the list holds three at the end and two after the
  // delete.
  const auto d = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                                             std::chrono::days(1)};
  // The day is subtracted before the date is split into fields, so 1 March 2024 gives
  // "2024-02-29". The zero padding matters because the text is joined into timestamps and compared
  // with the server's answers.
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return day;
}

TEST(ConclusionsE2E, ARecordedDayIsRatedAndTheRecordsAreManaged) {
  ServerProcess srv;
  srv.StartHealthy();
  auto post = [&](const std::string& body) { return Http("POST", srv.Url("/api/analytics/conclusions"), body, kJson); };

  HttpReply r = Http("GET", srv.Url("/api/analytics/conclusions/catalog"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["error"], nullptr);
  std::vector<std::string> types;
  // The loop below walks a member of this value, so it needs a name to stay alive until the loop
  // ends.
  const json::Value catalog = Data(r);
  for (const auto& e : catalog["conclusions"]) types.push_back(e["conclusionType"]);
  // Comparing whole vectors checks the order and the number of types as well as their names.
  EXPECT_EQ(types, (std::vector<std::string>{"climate_stress", "mold_risk", "dif_analysis", "root_temp_stress",
                                             "substrate_moisture", "root_rot_risk", "ec_stability", "ph_stability",
                                             "light_profile", "peak_stress_period", "daily_recommendation",
                                             "limiting_factor"}));

  // The id "probe" links the record to the readings below, which carry it as their deviceId. No
  // such device is created.
  r = post(R"({"name": "Moisture", "conclusionType": "substrate_moisture",
               "config": {"inputMappings": {"soil_moisture": {"type": "sensor", "id": "probe"}}}})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = Data(r)["id"];
  EXPECT_EQ(id.size(), 36u);

  // The probe's readings of yesterday, as the flows recorded them.
  const std::string day = Yesterday();
  {
    // The server has the same file in use, so the busy timeout waits up to ten seconds for a lock
    // instead of failing at once. The block closes this connection before the next request.
    SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    // With the limit of 80, the readings 82 and 84 open a high period at 10:10 that lasts until 60
    // arrives at 10:50. That makes three periods, the middle one 40 minutes long.
    const std::vector<std::pair<std::string, int>> readings = {
        {"10:00:00", 50}, {"10:10:00", 82}, {"10:20:00", 84}, {"10:50:00", 60}, {"11:00:00", 60}};
    for (const auto& [at, value] : readings) {
      SQLite::Statement q(db,
                          "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                          "VALUES ('moisture', ?, 'BLOCK_END', ?)");
      q.bind(1, day + " " + at + "+00:00");
      q.bind(2, json::Dump(json::Value{{"inputs", {{"deviceId", "probe"}}},
                                       {"outputs", {{"reading_standard", {{"val", value}}}}}}));
      q.exec();
    }
  }

  // The language changes the recommendation, but the period labels stay English even with lang=bg.
  r = Http("GET", srv.Url("/api/analytics/conclusions/" + id + "/analyze?date=" + day + "&lang=bg"));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value result = Data(r);
  EXPECT_EQ(result["date"], day);
  ASSERT_EQ(result["periods"].size(), 3u) << r.body;
  EXPECT_EQ(result["periods"][1]["start"], day + "T10:10:00Z");
  EXPECT_EQ(result["periods"][1]["label"], "High Moisture — Reduce Irrigation");
  EXPECT_EQ(result["periods"][1]["metrics"]["soil_moisture"]["limit"], 80);
  EXPECT_EQ(result["peakPeriod"]["durationMin"], 40);
  EXPECT_EQ(result["totalStressMin"], 40);
  EXPECT_EQ(result["totalCriticalMin"], 0);
  EXPECT_EQ(result["dominantStatus"], "warning");
  EXPECT_EQ(result["recommendation"], "Влажността на субстрата наближава границите. Прегледайте графика на поливане.");
  EXPECT_EQ(result["inputStatus"], json::Map({{"soil_moisture", "ok"}}));

  // February 2024 has 29 days. The date is well formed but does not exist, and it is answered as a
  // day without data, neither refused nor moved to 1 March.
  r = Http("GET", srv.Url("/api/analytics/conclusions/" + id + "/analyze?date=2024-02-30"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["date"], "2024-02-30");
  EXPECT_EQ(Data(r)["periods"], json::Value::array());
  EXPECT_EQ(Data(r)["inputStatus"], json::Map({{"soil_moisture", "no_data"}}));

  // Updates: a body that is no object, a null config, an empty rule list (the catalog's rules).
  r = Http("PATCH", srv.Url("/api/analytics/conclusions/" + id), "[1, 2]", kJson);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Body(r)["success"], false);
  // Read before the patches, to show that a null config leaves the stored one as it was.
  const json::Value config = Data(Http("GET", srv.Url("/api/analytics/conclusions/" + id)))["config"];
  r = Http("PATCH", srv.Url("/api/analytics/conclusions/" + id), R"({"config": null})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["config"], config);
  r = Http("PATCH", srv.Url("/api/analytics/conclusions/" + id), R"({"config": {"settings": {"rules": []}}})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["config"]["settings"]["rules"], json::Value::array());
  // The patch named only settings, so the input mappings survive: a config is merged, not
  // replaced.
  EXPECT_EQ(Data(r)["config"]["inputMappings"], config["inputMappings"]);
  // The stored rule list is now empty, yet a recommendation still comes back, in English because
  // no lang is given.
  r = Http("GET", srv.Url("/api/analytics/conclusions/" + id + "/analyze?date=" + day));
  EXPECT_EQ(Data(r)["recommendation"], "Moisture approaching limits. Review irrigation timing and duration.");
  r = Http("PATCH", srv.Url("/api/analytics/conclusions/" + id), R"({"id": "other"})", kJson);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "field id cannot be updated");
  r = Http("PATCH", srv.Url("/api/analytics/conclusions/missing"), R"({"name": "x"})", kJson);
  EXPECT_EQ(r.status, 500);

  // A day across the conclusions, and a type the catalog does not know.
  r = post(R"({"name": "Limiting", "conclusionType": "limiting_factor"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string limiting = Data(r)["id"];
  // An unknown type is accepted when the record is created and fails only when it is analysed.
  r = post(R"({"id": "odd", "name": "Odd", "conclusionType": "x"})");
  ASSERT_EQ(r.status, 201) << r.body;
  // This record has no inputs of its own; its text names the "Moisture" record and its 40 minutes.
  // The record "odd" is already stored, and its unknown type does not spoil the result.
  r = Http("GET", srv.Url("/api/analytics/conclusions/" + limiting + "/analyze?date=" + day));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["recommendation"],
            "The main limiting factor for the day is 'Moisture' with a total of 40 minutes of registered stress.");
  r = Http("GET", srv.Url("/api/analytics/conclusions/odd/analyze"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r),
            json::Map({{"success", false}, {"data", nullptr}, {"error", "conclusion type 'x' not found in catalog"}}));
  // An id already in use is refused, and the count of three below shows that nothing was added.
  r = post(R"({"id": "odd", "name": "Again"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Body(r)["success"], false);

  r = Http("GET", srv.Url("/api/analytics/conclusions"));
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(Data(r).size(), 3u);
  EXPECT_EQ(Data(r)[0]["id"], id);
  r = Http("GET", srv.Url("/api/analytics/conclusions/missing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "record not found");
  // Deleting a missing record succeeds, while reading one gives 404 and patching one gives 500.
  r = Http("DELETE", srv.Url("/api/analytics/conclusions/missing"));
  EXPECT_EQ(Body(r), json::Map({{"success", true}, {"data", true}, {"error", nullptr}}));
  r = Http("DELETE", srv.Url("/api/analytics/conclusions/odd"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/analytics/conclusions"))).size(), 2u);
  // Left by the failed analysis of "odd"; polled, so the line may reach the log later than the
  // reply.
  EXPECT_TRUE(WaitFor([&] { return Contains(srv.Log(), "Failed to analyze conclusion"); }));
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
