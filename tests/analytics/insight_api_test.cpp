// The insight handlers: the question's checks, the saved queries and the catalogue of labels.
#include "analytics/insight_api.h"
#include "db/resource_definition_store.h"
#include "db/trace_store.h"
#include "insight_fixture.h"

namespace vm::analytics {
namespace {

// Drives the insight handlers directly with hand-made requests and checks status, error texts and
// JSON, without a running server. Call builds a handler on the fixture's database for each
// request, so whatever must last between two calls has to be in the tables. Saved reads the stored
// queries back through the service, which lets a test compare what a handler answered with what
// was really kept. AddTrace supplies the block-end rows from which the catalogue of labels is
// built, while windows and devices come from the base fixture.
class InsightApiTest : public InsightTest {
 protected:
  // Takes the handler as a member pointer, so one table of cases can mix several handlers. An
  // empty id leaves the path parameter out altogether, which is how the missing-id cases are made.
  http::Response Call(http::Response (InsightHandler::*method)(http::Request&) const, const std::string& body,
                      const std::string& id = "") {
    http::Request req;
    req.body = body;
    if (!id.empty()) req.params["id"] = id;
    return (InsightHandler(*db_).*method)(req);
  }
  static json::Value Body(const http::Response& r) { return json::Parse(r.body); }

  // On a failed read the test is marked failed and an empty list comes back, so callers that index
  // into the result must assert its size first.
  std::vector<db::SavedQuery> Saved() {
    auto list = Service().ListSavedQueries();
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<db::SavedQuery>{};
  }

  // A block's end as the flow history stores it.
  void AddTrace(const std::string& label, const std::string& role, json::Value inputs, json::Value outputs) {
    // These three keys are set last and replace any the caller put into inputs. The device id
    // follows from the label, so two traces with one label belong to one device.
    inputs["deviceId"] = "dev-" + label;
    inputs["analyticsLabel"] = label;
    inputs["resourceRole"] = role;
    db::ExecutionTrace row;
    row.SessionID = "run-1";
    row.FlowID = "flow-1";
    row.Timestamp = clock_.Now();
    row.EventType = "BLOCK_END";
    row.NodeID = "n1";
    row.DataJSON = json::Dump(json::Value::object({{"inputs", inputs}, {"outputs", outputs}}));
    auto id = db::InsertTrace(*db_, row, time_.GetTimezone().OffsetAt(row.Timestamp));
    ASSERT_TRUE(id.ok()) << id.error().Message();
  }
};

TEST_F(InsightApiTest, TheQuestionChecksItsBodyAndListsAndAnswersTheEnginesFailuresAs500) {
  AddWindow("w1", "2025-03-01", "08:00", {{"ec", 1.5, 1.6, 1.7}}, {{"dose", 10, 1, 5}});
  struct Case {
    std::string body;
    int status;
    std::string error, details;
  };
  // The order of the checks shows here: the body must decode, then criteria must be present, then
  // targets; with both lists empty the criteria are named. The label e'c passes all of these and
  // fails in the engine, hence 500 instead of 400. In the last field "*" accepts any text and an
  // empty string demands that "details" is absent.
  const std::vector<Case> cases = {
      {"{", 400, "Invalid request body", "*"},
      {"", 400, "Invalid request body", "EOF"},
      {R"({"criteria": "ec"})", 400, "Invalid request body", "*"},
      {R"({"target_resources": [{"analytics_label": "dose", "metric_key": "ml"}]})", 400,
       "At least one criterion must be defined", ""},
      {R"({"criteria": [], "target_resources": []})", 400, "At least one criterion must be defined", ""},
      {R"({"criteria": [{"analytics_label": "ec", "value": 1.5, "tolerance": 0.1}]})", 400,
       "At least one target resource must be selected", ""},
      {R"({"criteria": [{"analytics_label": "e'c", "value": 1.5}], "target_resources": [{"analytics_label": "dose"}]})",
       500, "Failed to fetch insights", "invalid analytics label: e'c"},
  };
  for (const Case& c : cases) {
    const http::Response r = Call(&InsightHandler::GetInsights, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    const json::Value v = Body(r);
    EXPECT_EQ(v["success"], false) << c.body;
    EXPECT_EQ(v["error"], c.error) << c.body;
    if (c.details.empty()) {
      EXPECT_FALSE(v.contains("details")) << c.body;
    } else if (c.details != "*") {
      EXPECT_EQ(v["details"], c.details) << c.body;
    } else {
      EXPECT_TRUE(v["details"].is_string()) << c.body;
    }
  }
  const http::Response ok = Call(&InsightHandler::GetInsights,
                                 R"({"criteria": [{"analytics_label": "ec", "value": 1.5, "tolerance": 0.1}],
                                     "target_resources": [{"analytics_label": "dose", "metric_key": "ml"}]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The window's start of 1.5 lies in 1.4 to 1.6, so it matches, and its dose of 10 appears under
  // the label and metric joined by "|".
  EXPECT_EQ(Body(ok)["data"]["summary"]["match_count"], 1);
  EXPECT_EQ(Body(ok)["data"]["cycles"][0]["target_values"]["dose|ml"], 10);
}

TEST_F(InsightApiTest, SavedQueriesAreStoredAsGivenAndListedNewestFirst) {
  // An empty name stores nothing.
  http::Response r = Call(&InsightHandler::SaveQuery, R"({"name": "", "query": {"criteria": []}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "Query name is required");
  EXPECT_TRUE(Saved().empty());
  // A name of the wrong type fails while decoding, so the answer speaks of the body and not of a
  // required name.
  r = Call(&InsightHandler::SaveQuery, R"({"name": 5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "Invalid request body");

  // Without "query" both lists are null; a query is stored unchanged, invalid labels included.
  r = Call(&InsightHandler::SaveQuery, R"({"name": "first"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["message"], "Query saved successfully");
  clock_.Advance(std::chrono::seconds(1));
  // Labels and tolerances are not checked on saving: a'b would be refused by the engine when
  // asked, yet it is stored.
  r = Call(&InsightHandler::SaveQuery,
           R"({"name": "second", "query": {"criteria": [{"analytics_label": "a'b", "value": 1.5, "tolerance": -2,
               "order_index": 3, "metric_key": "start"}], "target_resources": []}})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<db::SavedQuery> list = Saved();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "second");
  EXPECT_EQ(
      list[0].QueryJSON,
      R"({"criteria":[{"analytics_label":"a'b","value":1.5,"tolerance":-2,"order_index":3,"metric_key":"start"}],)"
      R"("target_resources":[]})");
  // A list that was not sent is kept as null, while one sent empty stays [], as the second query
  // shows. Code that reads stored queries has to accept both.
  EXPECT_EQ(list[1].QueryJSON, R"({"criteria":null,"target_resources":null})");
  EXPECT_EQ(list[1].ID.size(), 36u);

  // An update keeps the id and the creation time, so the order stays.
  const db::SavedQuery first = list[1];
  r = Call(&InsightHandler::UpdateQuery, R"({"name": "first again", "query": {"target_resources": []}})", first.ID);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["message"], "Query updated successfully");
  // Overwrites the vector; `first` is a copy, so it still holds the id and creation time from
  // before the update.
  list = Saved();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].ID, first.ID);
  EXPECT_EQ(list[1].Name, "first again");
  EXPECT_EQ(list[1].QueryJSON, R"({"criteria":null,"target_resources":[]})");
  EXPECT_EQ(list[1].CreatedAt, first.CreatedAt);

  r = Call(&InsightHandler::ListSavedQueries, "");
  ASSERT_EQ(r.status, 200);
  const json::Value listed = Body(r)["data"];
  ASSERT_EQ(listed.size(), 2u);
  // The query travels as text inside the JSON answer, so a client has to parse it a second time.
  EXPECT_EQ(listed[1]["query_json"], R"({"criteria":null,"target_resources":[]})");
  EXPECT_TRUE(db::ParseJsonTime(listed[1]["created_at"].get<std::string>()).ok());

  r = Call(&InsightHandler::DeleteQuery, "", first.ID);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Saved().size(), 1u);
}

TEST_F(InsightApiTest, UnknownAndMissingIds) {
  struct Case {
    http::Response (InsightHandler::*method)(http::Request&) const;
    std::string id, body;
    int status;
    std::string text, details;
  };
  // Body and name are checked before the id is looked up: the unknown id "nope" gives 404 only
  // with a valid body and a name. Deleting an unknown id succeeds, so a repeated delete is
  // harmless to the caller.
  const std::vector<Case> cases = {
      {&InsightHandler::UpdateQuery, "nope", R"({"name": "x"})", 404, "Failed to update query", "query not found"},
      {&InsightHandler::UpdateQuery, "nope", R"({"name": ""})", 400, "Query name is required", ""},
      {&InsightHandler::UpdateQuery, "nope", "[1]", 400, "Invalid request body",
       "json: cannot unmarshal array into value of type SaveQueryRequest"},
      {&InsightHandler::UpdateQuery, "", R"({"name": "x"})", 400, "Missing required parameter: id", ""},
      {&InsightHandler::DeleteQuery, "", "", 400, "Missing required parameter: id", ""},
      {&InsightHandler::DeleteQuery, "nope", "", 200, "", ""},
  };
  for (const Case& c : cases) {
    const http::Response r = Call(c.method, c.body, c.id);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    const json::Value v = Body(r);
    // A success has no "error" key to compare, so the loop leaves the case here.
    if (c.status == 200) {
      EXPECT_EQ(v["data"]["message"], "Query deleted successfully");
      continue;
    }
    EXPECT_EQ(v["error"], c.text) << c.body;
    // Empty details mean "not checked" in this table, unlike in the table for the question, where
    // they mean the key must be absent.
    if (!c.details.empty()) EXPECT_EQ(v["details"], c.details) << c.body;
  }
}

TEST_F(InsightApiTest, TheCatalogueListsEachLabelWithTheMetricsItsTracesCarry) {
  AddTrace("ec_main", "ec", json::Value::object(),
           json::Value::object({{"reading_standard", {{"val", 1.4}, {"unit", "mS/cm"}}}}));
  // A second trace of the same label with other outputs. The catalogue merges both into one entry,
  // whose metrics are the three of the reading plus the duration.
  AddTrace("ec_main", "ec", json::Value::object(), json::Value::object({{"duration", 12}}));
  AddTrace("pump", "nutrient_a",
           json::Value::object({{"sensor_capture", {{"unit", "L"}, {"start_val", 10}}}, {"params", {{"unit", "ml"}}}}),
           json::Value::object({{"targetUnit", "ml"}}));
  // Unlike the pump's capture, this one has no start_val, so the answer lists the delta for the
  // valve but no start or end level.
  AddTrace("valve", "water", json::Value::object({{"sensor_capture", {{"unit", "L"}}}}), json::Value::object());
  AddTrace("", "ph", json::Value::object(), json::Value::object({{"duration", 1}}));  // no label: left out
  db::ResourceDefinition nutrient;
  nutrient.Key = "nutrient_a";
  nutrient.DisplayName = "Nutrient A";
  ASSERT_TRUE(db::SaveResourceDefinition(*db_, nutrient).ok());
  db::ResourceDefinition water;
  water.Key = "water";
  // With an empty display name the answer falls back to the key, "water". The role "ec", which
  // gets no definition in this test, is likewise shown by its key.
  ASSERT_TRUE(db::SaveResourceDefinition(*db_, water).ok());  // an empty display name

  const http::Response r = Call(&InsightHandler::GetAnalyticsMetadata, "");
  ASSERT_EQ(r.status, 200) << r.body;
  // The raw answer: the records keep their field order.
  EXPECT_EQ(
      r.body,
      R"j({"data":[{"resource_role":"ec","resource_display_name":"ec","analytics_label":"ec_main","metrics":[)j"
      R"j({"key":"start","label":"Start (mS/cm)","unit":"mS/cm"},)j"
      R"j({"key":"peak","label":"Peak (mS/cm)","unit":"mS/cm"},)j"
      R"j({"key":"end","label":"End (mS/cm)","unit":"mS/cm"},)j"
      R"j({"key":"duration","label":"Duration (sec)","unit":"s"}]},)j"
      R"j({"resource_role":"nutrient_a","resource_display_name":"Nutrient A","analytics_label":"pump","metrics":[)j"
      R"j({"key":"dose_amount","label":"Dosed Amount (ml)","unit":"ml"},)j"
      R"j({"key":"witness_delta","label":"Effect/Delta (L)","unit":"L"},)j"
      R"j({"key":"witness_start","label":"Start Level (L)","unit":"L"},)j"
      R"j({"key":"witness_end","label":"End Level (L)","unit":"L"},)j"
      R"j({"key":"manual_amount","label":"Manual/Input (ml)","unit":"ml"}]},)j"
      R"j({"resource_role":"water","resource_display_name":"water","analytics_label":"valve","metrics":[)j"
      R"j({"key":"witness_delta","label":"Effect/Delta (L)","unit":"L"}]}],"success":true})j");
}

TEST_F(InsightApiTest, ACatalogueWithoutLabelsIsAnEmptyList) {
  const http::Response r = Call(&InsightHandler::GetAnalyticsMetadata, "");
  ASSERT_EQ(r.status, 200);
  // Dumping the value tells an empty list from null, which a client looping over the data could
  // not handle alike.
  EXPECT_EQ(json::Dump(Body(r)["data"]), "[]");
}

TEST_F(InsightApiTest, TheLabelsDevicesAreReadAsOneBoundListOfLiveDevices) {
  AddDevice("d1", "EC_Main", "ec", "mS/cm");
  AddDevice("d2", "a'b", "ph", "pH");
  AddDevice("d3", "tank", "volume", "L", /*deleted=*/true);
  AddDevice("d4", "other", "ec", "");
  // Labels are gathered from criteria and targets together. EC_Main is asked in both and must give
  // one entry, and the deleted device's label "tank" gives none, so three distinct labels yield
  // two entries.
  const LabelMetadata m = Service().GetLabelsMetadata({Crit("EC_Main", 1, 1), Crit("tank", 1, 1)},
                                                      {Target("a'b", "ml"), Target("EC_Main", "ml")});
  ASSERT_EQ(m.size(), 2u);
  // The map is keyed by the lower-case label, so a lookup with "EC_Main" as the device spells it
  // would find nothing.
  EXPECT_EQ(m.at("ec_main").ID, "d1");
  EXPECT_EQ(m.at("a'b").ID, "d2");  // the label is a bound value, whatever it holds
}

}  // namespace
}  // namespace vm::analytics
