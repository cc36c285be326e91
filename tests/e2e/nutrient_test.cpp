// The nutrient module against the running server, as the web UI uses it: raw materials, recipes,
// water profiles, mixes, stock movements, the auto-balance and the grow diary under /api/fertilizer.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

// An instant as RFC 3339 text in UTC.
std::string UtcText(std::chrono::system_clock::time_point t) {
  // The whole-second time_t matches the layout written below, which has no fraction.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's tm in UTC whatever zone the test process runs in. The literal Z in
  // the format is true only because of that; local time here would shift every dated movement.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "2025-03-05T14:07:31.5+01:00" -> "05.03.2025 14:07": the wall-clock time the text itself carries.
std::string TitleOf(const std::string& rfc3339) {
  // Cuts by fixed position: day at 8, month at 5, year at 0, hour and minute at 11. The offset at
  // the end is never applied, so the result stays in the zone of the text. A text shorter than 11
  // characters makes substr throw.
  return rfc3339.substr(8, 2) + "." + rfc3339.substr(5, 2) + "." + rfc3339.substr(0, 4) + " " + rfc3339.substr(11, 5);
}

// The server is a member, and gtest builds a new fixture for each test, so each test starts and
// stops its own process. Checks that count objects, such as exactly one diary object, rely on
// starting without records from another test.
class NutrientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone away from UTC, so that the titles show which zone they are written in.
    srv_.SetEnv("TZ", "Europe/Berlin");
    // The zone has to be set before this call, because a process receives its environment when it
    // starts.
    srv_.StartHealthy();
  }
  // This also runs after an ASSERT has cut a test short, so a server that exits with a nonzero
  // code fails the test whatever else happened.
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  // Paths are given relative to /api/fertilizer, and a query string may be part of them.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url("/api/fertilizer" + path), body, kJson);
  }
  // Creates a record and returns its data. The check is an EXPECT because gtest's ASSERT macros
  // return without a value and do not compile in a function that returns one; after a wrong status
  // the test therefore carries on with whatever the reply held.
  json::Value Made(const std::string& path, const std::string& body) {
    HttpReply r = Call("POST", path, body);
    EXPECT_EQ(r.status, 201) << path << " " << r.body;
    return Data(r);
  }
  json::Value Read(const std::string& path) {
    HttpReply r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return Data(r);
  }
  // Looks the material up in the list rather than by its own route, so the stock and price checks
  // below run against the list reply. An id that is not there records a failure and yields null.
  json::Value RawMaterial(const std::string& id) {
    for (const json::Value& f : Read("/raw-materials"))
      if (f["id"] == id) return f;
    ADD_FAILURE() << "no raw material " << id;
    return nullptr;
  }

  ServerProcess srv_;
};

// Only the mounting is checked here. The placeholder ids x and y need not exist, so an error
// status is acceptable as long as the reply has the module's shape.
TEST_F(NutrientE2E, AllThirtyFiveRoutesAreMounted) {
  const char* routes[][2] = {
      {"GET", "/raw-materials"},
      {"GET", "/raw-materials/x"},
      {"POST", "/raw-materials"},
      {"PUT", "/raw-materials/x"},
      {"DELETE", "/raw-materials/x"},
      {"GET", "/recipes"},
      {"GET", "/recipes/x"},
      {"POST", "/recipes"},
      {"PUT", "/recipes/x"},
      {"DELETE", "/recipes/x"},
      {"POST", "/auto-balance"},
      {"GET", "/water-profiles"},
      {"GET", "/water-profiles/x"},
      {"POST", "/water-profiles"},
      {"PUT", "/water-profiles/x"},
      {"DELETE", "/water-profiles/x"},
      {"GET", "/mixes"},
      {"GET", "/mixes/x"},
      {"POST", "/mixes"},
      {"PUT", "/mixes/x"},
      {"DELETE", "/mixes/x"},
      {"POST", "/inventory/transactions"},
      {"GET", "/inventory/transactions/x"},
      {"DELETE", "/inventory/transactions/x"},
      {"GET", "/inventory/stats/x"},
      {"GET", "/diary/objects"},
      {"POST", "/diary/objects"},
      {"PUT", "/diary/objects/x"},
      {"PUT", "/diary/objects/x/archive"},
      {"DELETE", "/diary/objects/x"},
      {"GET", "/diary/objects/x/logs"},
      {"GET", "/diary/objects/x/logs/y"},
      {"POST", "/diary/objects/x/logs"},
      {"PUT", "/diary/objects/x/logs/y"},
      {"DELETE", "/diary/objects/x/logs/y"},
  };
  for (const auto& [method, path] : routes) {
    HttpReply r = Call(method, path, "{}");
    // A status of 0 is treated as no HTTP reply at all, which is why the transport error is
    // printed instead of a body.
    EXPECT_NE(r.status, 0) << r.error;
    // Each answers in the module's envelope; a route that did not exist would answer the fallback's
    // {"error":"Route not found"}.
    EXPECT_TRUE(Body(r).contains("success")) << method << " " << path << " " << r.body;
  }
  // The counter-check: an unknown path gets the fallback reply, which has no "success" key, so the
  // test in the loop really tells mounted routes from missing ones.
  EXPECT_EQ(Body(Call("GET", "/nothing-here")), json::Map({{"error", "Route not found"}}));
}

TEST_F(NutrientE2E, RecordFamiliesFollowTheUpdateRule) {
  HttpReply r = Call("POST", "/raw-materials", R"({"id":"abc","name":"x","currentStock":5})");
  ASSERT_EQ(r.status, 201) << r.body;
  // None of these three was sent, so they are the defaults given on creation. The metadata is a
  // string holding an empty object, not an object.
  EXPECT_EQ(Data(r)["eligibleForMix"], true);
  EXPECT_EQ(Data(r)["category"], "nutrient");
  EXPECT_EQ(Data(r)["metadata"], "{}");
  EXPECT_EQ(Data(r)["currentStock"], 5);
  // The creation reply echoes the 5 that was sent, but a later read gives 0: without any stock
  // movement there is no stock, whatever the client claimed.
  EXPECT_EQ(Read("/raw-materials/abc")["currentStock"], 0);
  r = Call("POST", "/raw-materials", R"({"id":"abc","name":"x","currentStock":5})");
  // A duplicate id is answered with 500 and the database's own constraint text, not with a
  // conflict status.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r), json::Map({{"success", false}, {"error", "UNIQUE constraint failed: fertilizers.id"}}));
  r = Call("POST", "/raw-materials", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "EOF");

  // The error texts are compared exactly: GET writes "Profile" with a capital, PUT with a small
  // letter.
  r = Call("GET", "/water-profiles/x");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "Water Profile not found");
  r = Call("PUT", "/water-profiles/x", "{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "Water profile not found");
  // Deleting an id that never existed still succeeds. The raw body is compared here, so the order
  // of the keys counts too.
  r = Call("DELETE", "/recipes/never-was");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Recipe deleted","success":true})");

  const json::Value recipe = Made("/recipes", R"({"name":"Tomato","n":160,"k":200})");
  const std::string rid = recipe["id"];
  // An update merges: k goes from 200 to 250, while n and name, absent from the body, keep their
  // values. The id in the path wins over the one in the body, so no record "other" appears.
  r = Call("PUT", "/recipes/" + rid, R"({"k":250,"id":"other"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value saved = Read("/recipes/" + rid);
  EXPECT_EQ(saved["id"], rid);
  EXPECT_EQ(saved["k"], 250);
  EXPECT_EQ(saved["n"], 160);
  EXPECT_EQ(saved["name"], "Tomato");
  EXPECT_EQ(Call("GET", "/recipes/other").status, 404);

  Made("/mixes", R"({"id":"m","items":[{"fertilizerId":"abc","amount":3}]})");
  // A missing list and an empty one differ: without "items" the one item stays, whereas an empty
  // array clears them and reads back as an array, not as null.
  ASSERT_EQ(Call("PUT", "/mixes/m", R"({"name":"renamed"})").status, 200);
  EXPECT_EQ(Read("/mixes/m")["items"].size(), 1u);
  ASSERT_EQ(Call("PUT", "/mixes/m", R"({"items":[]})").status, 200);
  EXPECT_EQ(Read("/mixes/m")["items"], json::Value::array());
  EXPECT_EQ(Read("/mixes/m")["name"], "renamed");
}

TEST_F(NutrientE2E, TheLedgerComputesStockAndPrice) {
  Made("/raw-materials", R"({"id":"salt"})");
  json::Value t = Made("/inventory/transactions",
                       R"({"fertilizerId":"salt","type":"PURCHASE","normalizedQty":1000,"totalPrice":25})");
  // 25 for 1000 units is 0.025 each; pricePerKg below is that figure times 1000.
  EXPECT_EQ(t["unitPrice"], 0.025);
  json::Value salt = RawMaterial("salt");
  EXPECT_EQ(salt["currentStock"], 1000);
  EXPECT_EQ(salt["totalSpent"], 25);
  EXPECT_EQ(salt["totalPurchased"], 1000);
  EXPECT_EQ(salt["pricePerKg"], 25);
  // PRODUCTION counts towards spending and quantity just as PURCHASE does: 25 + 10 = 35 over 1500
  // units, and 35 / 1500 * 1000 = 23.33.
  Made("/inventory/transactions", R"({"fertilizerId":"salt","type":"PRODUCTION","normalizedQty":500,"totalPrice":10})");
  salt = RawMaterial("salt");
  EXPECT_EQ(salt["totalSpent"], 35);
  EXPECT_EQ(salt["totalPurchased"], 1500);
  EXPECT_NEAR(salt["pricePerKg"].get<double>(), 23.33, 0.01);
  Made("/inventory/transactions", R"({"fertilizerId":"salt","type":"RETURN","normalizedQty":70,"totalPrice":3})");
  // The whole record is compared, so a RETURN may change neither the stock nor any of the price
  // figures.
  EXPECT_EQ(RawMaterial("salt"), salt);

  // Purchase 1000, consumption 300, adjustment 500, consumption 100.
  Made("/raw-materials", R"({"id":"acid"})");
  // Returns the id of the new movement, which is needed to delete the adjustment later.
  auto move = [&](const char* type, int qty, const char* date) {
    return Made("/inventory/transactions", std::string(R"({"fertilizerId":"acid","type":")") + type +
                                               R"(","normalizedQty":)" + std::to_string(qty) + R"(,"date":")" + date +
                                               "\"}")["id"]
        .get<std::string>();
  };
  move("PURCHASE", 1000, "2025-03-01T08:00:00Z");
  move("CONSUMPTION", 300, "2025-03-02T08:00:00Z");
  const std::string adjustment = move("ADJUSTMENT", 500, "2025-03-03T08:00:00Z");
  move("CONSUMPTION", 100, "2025-03-04T08:00:00Z");
  // An adjustment sets the stock and hides what came before it: 500 - 100 = 400, with the earlier
  // 1000 and 300 no longer counting.
  EXPECT_EQ(RawMaterial("acid")["currentStock"], 400);
  HttpReply del = Call("DELETE", "/inventory/transactions/" + adjustment);
  EXPECT_EQ(Body(del), json::Map({{"success", true}, {"message", "Transaction deleted and stock reverted"}}));
  // Without the adjustment the earlier movements count again: 1000 - 300 - 100 = 600. Merely
  // taking the 500 back out of 400 would give a wrong figure.
  EXPECT_EQ(RawMaterial("acid")["currentStock"], 600);
  del = Call("DELETE", "/inventory/transactions/" + adjustment);
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(Body(del)["error"], "record not found");

  // One date: the purchase counts only when it was inserted after the adjustment.
  Made("/raw-materials", R"({"id":"lime"})");
  auto limeMove = [&](const char* type, int qty) {
    Made("/inventory/transactions", std::string(R"({"fertilizerId":"lime","type":")") + type + R"(","normalizedQty":)" +
                                        std::to_string(qty) + R"(,"date":"2025-03-03T08:00:00Z"})");
  };
  limeMove("PURCHASE", 100);
  limeMove("ADJUSTMENT", 500);
  // The purchase of 100 went in first, so the adjustment replaces it. The 40 inserted afterwards
  // is added: 500 + 40 = 540.
  EXPECT_EQ(RawMaterial("lime")["currentStock"], 500);
  limeMove("PURCHASE", 40);
  EXPECT_EQ(RawMaterial("lime")["currentStock"], 540);

  // The statistics: the last 30 calendar days, oldest first.
  const auto now = std::chrono::system_clock::now();
  Made("/raw-materials", R"({"id":"peat"})");
  auto dated = [&](std::chrono::hours ago) {
    return Made("/inventory/transactions", R"({"fertilizerId":"peat","type":"PURCHASE","normalizedQty":1,"date":")" +
                                               UtcText(now - ago) + "\"}")["id"]
        .get<std::string>();
  };
  // Inserted out of date order on purpose, so that the order of the reply can only come from the
  // dates. Counting today, 29 days ago is the oldest of 30 days and 31 days ago falls outside.
  const std::string recent = dated(std::chrono::hours(24 * 1));
  dated(std::chrono::hours(24 * 31));
  const std::string older = dated(std::chrono::hours(24 * 29));
  json::Value stats = Read("/inventory/stats/peat");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["id"], older);
  EXPECT_EQ(stats[1]["id"], recent);
  // The plain transaction list has no such window and still holds all three.
  EXPECT_EQ(Read("/inventory/transactions/peat").size(), 3u);

  HttpReply bad = Call("POST", "/inventory/transactions", R"({"type":"PURCHASE"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["error"], "Fertilizer ID is required");
  bad = Call("POST", "/inventory/transactions", R"({"fertilizerId":"nope"})");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(Body(bad)["error"], "Fertilizer not found");
}

TEST_F(NutrientE2E, TheAutoBalanceReachesTheOptimum) {
  // Created in this order, with ids that sort the other way.
  Made("/raw-materials", R"({"id":"4-cn","name":"calcium nitrate","n_no3":14.4,"n_nh4":1.1,"n_total":15.5,"ca":19})");
  Made("/raw-materials", R"({"id":"3-kn","name":"potassium nitrate","n_no3":13,"n_total":13,"k":38})");
  Made("/raw-materials", R"({"id":"2-mkp","name":"monopotassium phosphate","p":22.7,"k":28.7})");
  Made("/raw-materials", R"({"id":"1-ms","name":"magnesium sulphate","mg":9.9,"s":13})");
  const std::string recipe =
      Made("/recipes", R"({"n":160,"no3":150,"nh4":10,"p":50,"k":250,"ca":180,"mg":50,"s":65})")["id"];
  const std::string water = Made("/water-profiles", R"({"n":20,"ca":40,"mg":10,"s":5})")["id"];
  // The ids are sent in the reverse of creation order. An empty waterId is sent as an empty
  // string, not left out.
  auto balance = [&](const std::string& waterId, const std::string& ids = R"("1-ms","2-mkp","3-kn","4-cn")") {
    HttpReply r = Call("POST", "/auto-balance",
                       R"({"recipeId":")" + recipe + R"(","volumeLiter":100,"fertilizerIds":[)" + ids +
                           R"(],"waterProfileId":")" + waterId + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Data(r);
  };
  // Rows are expected in creation order, which is neither the order of the request nor that of the
  // ids. The ASSERT leaves only this lambda; the test goes on after it.
  auto expect = [](const json::Value& rows, const std::vector<double>& amounts) {
    const char* order[] = {"4-cn", "3-kn", "2-mkp", "1-ms"};
    ASSERT_EQ(rows.size(), amounts.size());
    for (size_t j = 0; j < amounts.size(); ++j) {
      EXPECT_EQ(rows[j]["fertilizerId"], order[j]);
      EXPECT_NEAR(rows[j]["amount"].get<double>(), amounts[j], 0.01) << order[j];
    }
  };
  const json::Value plain = balance("");
  // No mix of the four salts meets every target, so these amounts are a compromise. Calcium
  // nitrate at 80.064 with 19 percent Ca gives about 152 mg per litre in 100 litres against a
  // target of 180.
  expect(plain, {80.064, 40.835, 28.802, 50.185});
  // With no purchase on record, a unit costs 1, so cost and amount are equal.
  for (const json::Value& row : plain) EXPECT_EQ(row["cost"], row["amount"]);
  // What the water already brings is taken off the targets, for example 40 of the 180 calcium, so
  // less calcium nitrate is needed.
  expect(balance(water), {62.400, 42.699, 27.284, 44.043});
  // "none" gives the same amounts as no water profile, and no error.
  expect(balance("none"), {80.064, 40.835, 28.802, 50.185});

  Made("/inventory/transactions",
       R"({"fertilizerId":"3-kn","type":"PURCHASE","normalizedQty":1000,"totalPrice":2000})");
  // 2000 for 1000 units makes a unit price of 2, and 40.835 * 2 = 81.67. Row 1 is potassium
  // nitrate.
  EXPECT_NEAR(balance("none")[1]["cost"].get<double>(), 81.67, 0.02);

  // One material for one target, and one with nothing in it.
  Made("/raw-materials", R"({"id":"ca","ca":20})");
  Made("/raw-materials", R"({"id":"empty"})");
  const std::string calcium = Made("/recipes", R"({"ca":200})")["id"];
  HttpReply r = Call("POST", "/auto-balance",
                     R"({"recipeId":")" + calcium + R"(","volumeLiter":100,"fertilizerIds":["ca","empty"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // 100 units at 20 percent hold 20 of calcium, which in 100 litres is 200 mg per litre, exactly
  // the target. The material without nutrients is left out of the reply rather than listed with
  // amount 0.
  ASSERT_EQ(Data(r).size(), 1u);
  EXPECT_EQ(Data(r)[0]["fertilizerId"], "ca");
  EXPECT_NEAR(Data(r)[0]["amount"].get<double>(), 100.0, 0.001);

  struct Bad {
    std::string body;
    long status;
    const char* error;
  };
  // A missing list and a missing volume are answered with 500, an unknown recipe with 404. Each
  // body lacks just one thing, so each error has a single cause.
  for (const Bad& b :
       {Bad{R"({"recipeId":")" + recipe + R"(","volumeLiter":100})", 500, "no fertilizers provided"},
        Bad{R"({"recipeId":")" + recipe + R"(","fertilizerIds":["ca"]})", 500, "invalid volume"},
        Bad{R"({"recipeId":"gone","volumeLiter":100,"fertilizerIds":["ca"]})", 404, "Recipe not found"}}) {
    r = Call("POST", "/auto-balance", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(Body(r), json::Map({{"success", false}, {"error", b.error}}));
  }
}

TEST_F(NutrientE2E, TheDiaryKeepsObjectsAndTheirObservedStatus) {
  Made("/diary/objects", R"({"id":"tomato","name":"Tomato","growthStage":"seedling"})");
  json::Value log = Made("/diary/objects/tomato/logs", R"({"blocks":[{"type":"observation","order":1,"data":{
      "status":"yellow","problems":["leaf_curl","pest"],"description":"curling","growthStage":"flowering"}}]})");
  // These fields are derived from the observation block; the client did not send them at the top
  // level. Several problems are joined with commas.
  EXPECT_EQ(log["lastStatusColor"], "yellow");
  EXPECT_EQ(log["lastStatusProblems"], "leaf_curl,pest");
  EXPECT_EQ(log["lastGrowthStage"], "flowering");
  // No title: the recorded time in the server's zone.
  const std::string recordedAt = log["recordedAt"];
  // The log is recorded at the current time, so the offset depends on whether summer time is in
  // force when the test runs.
  EXPECT_TRUE(Contains(recordedAt, "+01:00") || Contains(recordedAt, "+02:00")) << recordedAt;
  EXPECT_EQ(log["title"], TitleOf(recordedAt));

  json::Value objects = Read("/diary/objects");
  ASSERT_EQ(objects.size(), 1u);
  // The object was created as "seedling"; the stage observed in the log has replaced it.
  EXPECT_EQ(objects[0]["growthStage"], "flowering");
  EXPECT_EQ(objects[0]["logCount"], 1);
  EXPECT_EQ(objects[0]["lastStatusColor"], "yellow");
  EXPECT_EQ(objects[0]["lastLogDate"], recordedAt);

  const std::string logPath = "/diary/objects/tomato/logs/" + log["id"].get<std::string>();
  HttpReply r = Call("PUT", logPath, R"({"blocks":[{"type":"observation","data":{"problems":[1,"pest"]}}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // An entry that is not a string becomes empty but keeps its place, hence the leading comma.
  EXPECT_EQ(Data(r)["lastStatusProblems"], ",pest");
  r = Call("PUT", logPath, R"({"blocks":[{"type":"observation","data":{"problems":"pest"}}]})");
  // Problems that are not an array leave the stored value as it was.
  EXPECT_EQ(Data(r)["lastStatusProblems"], ",pest");
  // Emptied, the title comes back from the recorded time, which the body may change.
  r = Call("PUT", logPath, R"({"title":"","recordedAt":"2025-03-05T13:07:00Z"})");
  // Berlin is one hour ahead of UTC in early March, so 13:07Z becomes 14:07.
  EXPECT_EQ(Data(r)["title"], "05.03.2025 14:07");

  // Whole UTC days: from 1 March 00:00 up to and including 6 March 00:00.
  Made("/diary/objects", R"({"id":"tank"})");
  std::vector<std::string> ids;
  for (const char* at :
       {"2025-02-28T23:59:59Z", "2025-03-01T00:00:00Z", "2025-03-06T00:00:00Z", "2025-03-06T00:00:01Z"}) {
    // Each log is created empty and then given its time by an update; ids keeps the order of the
    // times above.
    const std::string id = Made("/diary/objects/tank/logs", "{}")["id"];
    ASSERT_EQ(Call("PUT", "/diary/objects/tank/logs/" + id, std::string(R"({"recordedAt":")") + at + "\"}").status,
              200);
    ids.push_back(id);
  }
  json::Value kept = Read("/diary/objects/tank/logs?from=2025-03-01&to=2025-03-05");
  ASSERT_EQ(kept.size(), 2u);
  // The newest comes first. The first and last logs miss the range by one second each.
  EXPECT_EQ(kept[0]["id"], ids[2]);
  EXPECT_EQ(kept[1]["id"], ids[1]);

  // A log is reached only under its own object.
  r = Call("GET", "/diary/objects/tank/logs/" + log["id"].get<std::string>());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "Log not found");

  // Archived objects are listed only for exactly ?archived=true; the route toggles.
  ASSERT_EQ(Call("PUT", "/diary/objects/tank/archive").status, 200);
  // One object is listed because tank is hidden; with the exact value, archived objects come in
  // addition to the others, not instead of them.
  EXPECT_EQ(Read("/diary/objects?archived=TRUE").size(), 1u);
  EXPECT_EQ(Read("/diary/objects?archived=true").size(), 2u);
  ASSERT_EQ(Call("PUT", "/diary/objects/tank/archive").status, 200);
  EXPECT_EQ(Read("/diary/objects").size(), 2u);

  r = Call("DELETE", "/diary/objects/tank");
  EXPECT_EQ(Body(r), json::Map({{"success", true}, {"message", "Object deleted"}}));
  // With the object gone, its log list answers 404 rather than an empty list, and tomato is
  // untouched.
  EXPECT_EQ(Call("GET", "/diary/objects/tank/logs").status, 404);
  EXPECT_EQ(Read("/diary/objects").size(), 1u);
}

}  // namespace
}  // namespace vm::e2e
