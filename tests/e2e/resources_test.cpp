// The resource analytics' records over the running server, as the resource pages keep them.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

// Two tests, each with its own server process, send requests to the analytics API and compare the
// JSON replies. The first carries the ids returned for a profile and a stock through linking,
// refilling, reconciling and deactivating, so its steps depend on their order. The second writes
// one execution trace straight into the SQLite file and checks that the dashboard and the profile
// detail report the same amount, unit and day from it.
TEST(ResourcesE2E, ProfilesStockRefillsAndCheckpointsThroughTheApi) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::string base = srv.Url("/api/analytics/resources");

  // A body that does not bind stores nothing.
  HttpReply r = Http("POST", base + "/profiles", R"({"name":"Nutrient A","deviceFilters":["pump-a"]})", kJson);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Data(Http("GET", base + "/profiles")), json::Value::array());

  // deviceFilters travels as a string that itself holds a JSON array, hence the escaped quotes.
  // The plain array in the request above is what fails to bind.
  r = Http("POST", base + "/profiles", R"({"name":"Nutrient A","unit":"ml","deviceFilters":"[\"pump-a\"]"})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string profile = Data(r)["id"];
  EXPECT_EQ(Data(r)["isActive"], true);

  r = Http("POST", base + "/stock", R"({"name":"Tank A","unit":"l"})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string stock = Data(r)["id"];
  r = Http("PUT", base + "/profiles/" + profile, R"({"stockSourceId":")" + stock + R"("})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["stockSourceId"], stock);

  // The body names another stock, but the id in the path wins: the refill is stored under this
  // stock and shows up in its list.
  r = Http("POST", base + "/stock/" + stock + "/refills",
           R"({"stockProfileId":"another","amount":20,"price":9.5,"currency":"EUR","refillDate":"2025-03-01"})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["stockProfileId"], stock);
  const json::Value refills = Data(Http("GET", base + "/stock/" + stock + "/refills"));
  ASSERT_EQ(refills.size(), 1u);
  EXPECT_EQ(refills[0]["price"], 9.5);

  // A zero amount is refused and leaves no checkpoint, so the count below is 1, from the 12.5
  // alone.
  EXPECT_EQ(Http("POST", base + "/stock/" + stock + "/reconcile", R"({"actualAmount":0})", kJson).status, 400);
  r = Http("POST", base + "/stock/" + stock + "/reconcile", R"({"actualAmount":12.5})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  // A note that was not sent is absent from the reply, not null.
  EXPECT_FALSE(Data(r).contains("note"));
  EXPECT_EQ(Data(Http("GET", base + "/stock/" + stock + "/checkpoints")).size(), 1u);

  // Deactivated: gone from the list, and further updates are refused.
  ASSERT_EQ(Http("PUT", base + "/profiles/" + profile, R"({"isActive":false})", kJson).status, 200);
  EXPECT_EQ(Data(Http("GET", base + "/profiles")), json::Value::array());
  r = Http("PUT", base + "/profiles/" + profile, R"({"name":"B"})", kJson);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), json::Parse(R"({"success":false,"error":"record not found"})"));

  // Deleting an id that does not exist still reports success. The refill count that follows shows
  // that the stored refill was not touched.
  EXPECT_EQ(Body(Http("DELETE", base + "/profiles/unknown")),
            json::Parse(R"({"success":true,"message":"Profile deleted"})"));
  EXPECT_EQ(Body(Http("DELETE", base + "/refills/abc")), json::Parse(R"({"success":true,"message":"Refill deleted"})"));
  EXPECT_EQ(Data(Http("GET", base + "/stock/" + stock + "/refills")).size(), 1u);
  EXPECT_EQ(Data(Http("GET", base + "/devices")), json::Value::array());

  // The runtime detail reads 30 days unless told otherwise.
  r = Http("GET", base + "/runtime/detail");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), Body(Http("GET", base + "/runtime/detail?period=30d")));
  EXPECT_EQ(Data(r), json::Parse(R"({"summary":{"totalSeconds":0,"devices":[]},"chartData":[]})"));
}

// Yesterday noon by the UTC calendar, in the stored form of a trace written in the default zone.
std::string YesterdayNoon() {
  // The system clock counts in UTC, and floor drops the time of day before one day is taken off.
  // Noon of that day lies 12 to 36 hours back at whatever hour the test runs, so it is in the past
  // and well inside the 30-day period.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                                      std::chrono::days(1)};
  char text[40];
  // The layout is fixed, as in 2025-03-01 12:00:00+00:00, because the test below cuts it by
  // position: the first 10 characters are the day, the first 19 the day and time without the
  // offset.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u 12:00:00+00:00", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return text;
}

TEST(ResourcesE2E, DashboardAndProfileDetailShowWhatAPumpDosed) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::string base = srv.Url("/api/analytics/resources");

  // Before any profile: no cards, and no period means 30 days.
  HttpReply r = Http("GET", base + "/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  // With no profiles this field is null, while the profile list route answers an empty array.
  EXPECT_TRUE(Data(r)["profiles"].is_null()) << r.body;
  EXPECT_EQ(Data(r)["stockInfos"], json::Value::object());

  // The profile counts in litres and the trace below in millilitres, so the expected 2,500 / 1,000
  // = 2.5 proves the conversion.
  r = Http("POST", base + "/profiles", R"({"name":"Nutrient A","unit":"L","deviceFilters":"[\"pump-a\"]"})", kJson);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string profile = Data(r)["id"];

  // The pump's dose as the automation records it: one final block end of 2,500 ml.
  const std::string at = YesterdayNoon();
  {
    // The server has this database open as well, so the busy timeout lets the insert wait up to
    // ten seconds for a lock. The block closes the connection before the next request.
    SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    SQLite::Statement q(db,
                        "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, data_json) "
                        "VALUES ('run-1', 'flow-1', ?, 'BLOCK_END', ?)");
    q.bind(1, at);
    // The profile's filter, pump-a, equals the analyticsLabel and neither the deviceId nor the
    // deviceName, so the trace is matched through its label.
    q.bind(2, json::Dump(json::Value{{"inputs",
                                      {{"deviceId", "dev-a"},
                                       {"deviceName", "Pump A"},
                                       {"deviceType", "ACTUATOR"},
                                       {"analyticsLabel", "pump-a"},
                                       {"action", "DOSE"}}},
                                     {"outputs", {{"targetMl", 2500}, {"witness_status", "final"}}}}));
    q.exec();
  }

  r = Http("GET", base + "/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), Body(Http("GET", base + "/dashboard?period=30d")));
  const json::Value cards = Data(r)["profiles"];
  ASSERT_EQ(cards.size(), 1u) << r.body;
  EXPECT_EQ(cards[0]["profileId"], profile);
  EXPECT_EQ(cards[0]["unit"], "L");
  EXPECT_DOUBLE_EQ(cards[0]["totalValue"].get<double>(), 2.5) << r.body;
  // The only point is the day of the dose: days without one are left out, not filled with zeros.
  EXPECT_EQ(cards[0]["sparkline"], json::Parse(R"([{"val":2.5,"time":")" + at.substr(0, 10) + R"("}])"));
  // This profile was never linked to a stock source.
  EXPECT_TRUE(cards[0]["stock"].is_null());

  r = Http("GET", base + "/profiles/" + profile + "/detail");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value detail = Data(r);
  EXPECT_EQ(detail["unit"], "L");
  EXPECT_DOUBLE_EQ(detail["summary"]["total"].get<double>(), 2.5) << r.body;
  EXPECT_EQ(detail["summary"]["peakDay"], at.substr(0, 10));
  ASSERT_EQ(detail["breakdown"].size(), 1u) << r.body;
  EXPECT_EQ(detail["breakdown"][0]["device_name"], "Pump A");
  EXPECT_DOUBLE_EQ(detail["breakdown"][0]["amount"].get<double>(), 2.5);
  EXPECT_EQ(detail["breakdown"][0]["date"], at.substr(0, 19));

  r = Http("GET", base + "/profiles/unknown/detail");
  EXPECT_EQ(r.status, 500);
  // This route puts its own text in error and the cause in details, whereas the profile update in
  // the first test gives the cause as error.
  EXPECT_EQ(Body(r), json::Parse(R"({"success":false,"error":"Failed to fetch profile detail data",)"
                                 R"("details":"record not found"})"));
}

}  // namespace
}  // namespace vm::e2e
