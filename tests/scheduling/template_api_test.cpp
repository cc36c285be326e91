// /api/templates over a real database file, through the router.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/json.h"
#include "db/db_fixture.h"
#include "db/time_text.h"
#include "http/router.h"
#include "scheduling/route_call.h"
#include "scheduling/template_api.h"
#include "scheduling/template_service.h"

namespace vm::scheduling {
namespace {

class TemplateApiTest : public db::MigratedDbTest {
 protected:
  // The base set-up comes first because registering the routes dereferences db_.
  void SetUp() override {
    MigratedDbTest::SetUp();
    RegisterTemplateRoutes(router_.Prefix("/api/templates"), *db_);
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return CallRoute(router_, method, target, body);
  }

  // Creates a template and answers its id.
  std::string Create(const std::string& body) {
    // An ASSERT would not compile here, since it returns without a value and so works just in void
    // functions. After a failed creation the helper therefore carries on, and the printed body
    // tells why.
    Reply r = Call("POST", "/api/templates", body);
    EXPECT_EQ(r.status, 201) << json::Dump(r.body);
    return r.body["data"].value("id", "");
  }

  // Answers a copy of the template, so a test can keep it as a snapshot and compare it with a
  // later read.
  json::Value Read(const std::string& id) {
    Reply r = Call("GET", "/api/templates/" + id);
    EXPECT_EQ(r.status, 200) << json::Dump(r.body);
    return r.body["data"];
  }

  // Writes a run straight into the history table, with the times given as raw text, so that tests
  // can store forms of a start time that differ: a null pointer becomes SQL NULL, while an empty
  // string stays an empty string. The ASSERT at the end leaves just this helper, not the calling
  // test.
  void AddRun(const std::string& id, const std::string& templateId, const char* startedAt, const char* createdAt,
              int64_t seconds) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO program_run_histories (id, template_id, template_name, status, started_at, "
                          "run_duration_seconds, created_at) VALUES (?, ?, 'plan', 'STOPPED', ?, ?, ?)");
      q.bind(1, id);
      q.bind(2, templateId);
      if (startedAt != nullptr) {
        q.bind(3, startedAt);
      } else {
        // Binding an index without a value stores NULL.
        q.bind(3);
      }
      q.bind(4, seconds);
      q.bind(5, createdAt);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  http::Router router_;
};

// The windows refer to each other on purpose: w1 has a fallback condition on t3, which lives in
// w2, and w2 falls back to t1, which lives in w1. Trigger t1 holds its conditions in a group and
// t2 holds them directly, so both forms are covered. The interval of 120 differs from the column
// default of 60, which keeps the two apart in the assertions.
constexpr const char* kTwoWindows = R"({
  "name": "Tomatoes", "description": "summer", "minCycleInterval": 120,
  "timeSlots": [
    {"id": "w1", "name": "Morning", "startTime": "06:00", "endTime": "09:00", "checkInterval": 5,
     "dataSource": "live", "fallbackTriggerId": "t1", "fallbackFlowIds": ["f-fb"],
     "fallbackConditions": [{"triggerId": "t1", "operator": "<", "targetCount": 1},
                            {"triggerId": "t3", "operator": "=", "targetCount": 0}],
     "triggers": [
       {"id": "t1", "name": "Dry", "conditionEnabled": true,
        "conditionGroups": [{"id": "g1", "logicalOperator": "AND",
                             "conditions": [{"sensorId": "s1", "operator": "<", "value": 30}]}],
        "actions": [{"flowId": "f1", "order": 0}]},
       {"id": "t2", "name": "Legacy", "conditionEnabled": true,
        "conditions": [{"sensorId": "s2", "operator": ">", "value": 5}],
        "actions": [{"flowId": "f2", "order": 0}]}]},
    {"id": "w2", "name": "Evening", "startTime": "18:00", "endTime": "20:00",
     "fallbackTriggerId": "t1",
     "triggers": [{"id": "t3", "name": "Late", "actions": [{"flowId": "f3", "order": 0}]}]}
  ]})";

// Answers the window ids in stored order, and an empty list when timeSlots is null, as it is for a
// template created without windows.
std::vector<std::string> WindowIds(const json::Value& t) {
  std::vector<std::string> ids;
  if (t["timeSlots"].is_array())
    for (const auto& w : t["timeSlots"]) ids.push_back(w["id"]);
  return ids;
}

// The interval lives in two places that may differ. Sending 0 gives 60 in the template's own
// field, but the packed configuration keeps the 0 that was sent.
TEST_F(TemplateApiTest, CreationStoresTheColumnDefaultButPacksTheIntervalSent) {
  Reply r = Call("POST", "/api/templates", R"({"name":"Basil","minCycleInterval":0})");
  ASSERT_EQ(r.status, 201) << json::Dump(r.body);
  EXPECT_EQ(r.body["success"], true);
  const json::Value& t = r.body["data"];
  EXPECT_EQ(t["minCycleInterval"], 60);
  ASSERT_TRUE(t["configuration"].is_object());
  EXPECT_EQ(t["configuration"]["settings"]["minCycleInterval"], 0);
  // No id was sent, so one is generated; 36 characters is the length of a UUID in its usual text
  // form.
  EXPECT_EQ(t["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(t["deletedAt"].is_null());
  EXPECT_EQ(t["executionCount"], 0);
  EXPECT_FALSE(t.contains("firstExecutedAt"));

  // Reading the template again shows that both values were stored and not just echoed by the
  // creation.
  const json::Value read = Read(t["id"]);
  EXPECT_EQ(read["minCycleInterval"], 60);
  EXPECT_EQ(read["configuration"]["settings"]["minCycleInterval"], 0);
  EXPECT_TRUE(read["timeSlots"].is_null());
}

TEST_F(TemplateApiTest, CreationRefusesALiveNameOrIdAndBadBodies) {
  const std::string id = Create(R"({"id":"tpl-1","name":"Basil"})");
  EXPECT_EQ(id, "tpl-1");
  // The first body repeats the name without an id, the second repeats the id under a new name.
  // Both get the same message, so a client cannot tell which of the two clashed.
  for (const char* body : {R"({"name":"Basil"})", R"({"id":"tpl-1","name":"Other"})"}) {
    Reply r = Call("POST", "/api/templates", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::Dump(r.body), R"({"error":"template with this name or ID already exists","success":false})");
  }
  Reply bad = Call("POST", "/api/templates", R"({"name":"X","minCycleInterval":"soon"})");
  EXPECT_EQ(bad.status, 400);
  // The message names the JSON type found, the field and the type wanted, and is compared in full
  // because it reaches the client as it is.
  EXPECT_EQ(bad.body["error"], "json: cannot unmarshal string into field Template.minCycleInterval of type int");
  EXPECT_EQ(Call("POST", "/api/templates", "").status, 400);

  // An id held by a deleted template fails at the insert with the database's text.
  ASSERT_EQ(Call("DELETE", "/api/templates/tpl-1").status, 200);
  // The name is new, so the id alone clashes. The look-up for live templates passes over the
  // deleted row, and the table's own uniqueness rule stops the insert, hence the different error
  // text.
  Reply taken = Call("POST", "/api/templates", R"({"id":"tpl-1","name":"Fresh"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_NE(taken.body["error"].get<std::string>().find("UNIQUE"), std::string::npos) << json::Dump(taken.body);
}

TEST_F(TemplateApiTest, SoftDeleteRenamesHidesAndRestoreBringsBack) {
  const std::string id = Create(R"({"name":"Tomatoes"})");
  Reply del = Call("DELETE", "/api/templates/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(json::Dump(del.body), R"({"message":"Template deleted","success":true})");

  Reply gone = Call("GET", "/api/templates/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::Dump(gone.body), R"({"error":"Template not found","success":false})");
  EXPECT_EQ(Call("GET", "/api/templates").body["data"].size(), 0u);
  // A deleted template is out of reach for updates too, but the answer is 500 where the read gives
  // 404.
  EXPECT_EQ(Call("PUT", "/api/templates/" + id, R"({"name":"X"})").status, 500);

  Reply deleted = Call("GET", "/api/templates?deleted=true");
  ASSERT_EQ(deleted.status, 200);
  ASSERT_EQ(deleted.body["data"].size(), 1u);
  const std::string name = deleted.body["data"][0]["name"];
  // Deleting adds "_del_" and six digits to the name, which is what frees "Tomatoes" for a new
  // template. The digits vary, so the test matches the pattern over the whole name.
  EXPECT_TRUE(std::regex_match(name, std::regex("Tomatoes_del_[0-9]{6}"))) << name;
  EXPECT_FALSE(deleted.body["data"][0]["deletedAt"].is_null());

  // The name is free again; restoring without a new name keeps the deletion name.
  Create(R"({"name":"Tomatoes"})");
  // The restore body is optional: text that is not JSON counts as no new name and does not fail
  // the request.
  Reply restored = Call("POST", "/api/templates/" + id + "/restore", "not json");
  EXPECT_EQ(json::Dump(restored.body), R"({"message":"Template restored","success":true})");
  EXPECT_EQ(Read(id)["name"], name);
  EXPECT_TRUE(Read(id)["deletedAt"].is_null());

  // Restoring under a live template's name is allowed.
  ASSERT_EQ(Call("DELETE", "/api/templates/" + id).status, 200);
  // Restoring does not check for a clash, so two live templates end up named "Tomatoes", and the
  // list of two below confirms it. Creation would have refused the same name.
  ASSERT_EQ(Call("POST", "/api/templates/" + id + "/restore", R"({"name":"Tomatoes"})").status, 200);
  EXPECT_EQ(Read(id)["name"], "Tomatoes");
  EXPECT_EQ(Call("GET", "/api/templates").body["data"].size(), 2u);
}

// Both deletions report success for an id that does not exist, so repeating one is harmless.
// Restore and update need a row and answer 500 with the store's text, and the read answers 404.
TEST_F(TemplateApiTest, UnknownIdsAnswerAsEachOperationSays) {
  EXPECT_EQ(Call("DELETE", "/api/templates/nope").status, 200);
  Reply restore = Call("POST", "/api/templates/nope/restore");
  EXPECT_EQ(restore.status, 500);
  EXPECT_EQ(restore.body["error"], "record not found");
  Reply hard = Call("DELETE", "/api/templates/nope/hard");
  EXPECT_EQ(json::Dump(hard.body), R"({"message":"Template permanently deleted","success":true})");
  Reply put = Call("PUT", "/api/templates/nope", R"({"name":"X"})");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body["error"], "record not found");
  EXPECT_EQ(Call("GET", "/api/templates/nope").status, 404);
}

TEST_F(TemplateApiTest, HardDeleteRemovesDeletedTemplatesToo) {
  const std::string id = Create(R"({"name":"Mint"})");
  ASSERT_EQ(Call("DELETE", "/api/templates/" + id).status, 200);
  // The row is already marked deleted here, so the hard delete has to find rows that the normal
  // list hides.
  ASSERT_EQ(Call("DELETE", "/api/templates/" + id + "/hard").status, 200);
  EXPECT_EQ(Call("GET", "/api/templates?deleted=true").body["data"].size(), 0u);
  // With the row gone there is nothing left to restore, and the call fails as it does for an
  // unknown id.
  EXPECT_EQ(Call("POST", "/api/templates/" + id + "/restore").status, 500);
}

TEST_F(TemplateApiTest, UpdateWithAnUnknownKeyFailsWholeAndChangesNothing) {
  const std::string id = Create(kTwoWindows);
  const json::Value before = Read(id);
  // The name is a valid key, but it must not be written when another key in the same body fails.
  Reply r = Call("PUT", "/api/templates/" + id, R"({"name":"X","bogus":1})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::Dump(r.body), R"({"error":"no such column: bogus","success":false})");
  // Comparing the full dumps catches a change to any field, not just to the name that was sent.
  EXPECT_EQ(json::Dump(Read(id)), json::Dump(before));

  // The count appears in every template answer but is worked out from the run history, so it is no
  // column that an update could set.
  Reply stat = Call("PUT", "/api/templates/" + id, R"({"executionCount":3})");
  EXPECT_EQ(stat.status, 500);
  EXPECT_EQ(stat.body["error"], "no such column: executionCount");
  // JSON that breaks off is the client's mistake and gets 400, while a well-formed body with an
  // unknown key gets 500.
  EXPECT_EQ(Call("PUT", "/api/templates/" + id, "[1").status, 400);
}

TEST_F(TemplateApiTest, UpdateRefusesWindowsThatDoNotDecode) {
  const std::string id = Create(kTwoWindows);
  const json::Value before = Read(id);
  // The first body sends an object where a list belongs. The second has a proper list whose window
  // holds text for a number, next to a valid name that must stay unwritten as well.
  for (const char* body : {R"({"timeSlots":{"a":1}})", R"({"name":"X","timeSlots":[{"checkInterval":"x"}]})"}) {
    Reply r = Call("PUT", "/api/templates/" + id, body);
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(r.body["success"], false);
    EXPECT_TRUE(r.body["error"].get<std::string>().starts_with("json: cannot unmarshal")) << json::Dump(r.body);
    EXPECT_EQ(json::Dump(Read(id)), json::Dump(before)) << body;
  }
}

TEST_F(TemplateApiTest, UpdateTakesEveryKeyFormAndPacksWithTheStoredInterval) {
  const std::string id = Create(kTwoWindows);
  // Three spellings of keys are mixed in one body: lower case, a leading capital, and snake case.
  // The camel case form follows in the second update.
  Reply r = Call("PUT", "/api/templates/" + id,
                 R"({"name":"Peppers","Description":"hot","min_cycle_interval":300,
                     "timeSlots":[{"id":"n1","startTime":"07:00","endTime":"08:00"}]})");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  const json::Value& t = r.body["data"];
  EXPECT_EQ(t["name"], "Peppers");
  EXPECT_EQ(t["description"], "hot");
  EXPECT_EQ(t["minCycleInterval"], 300);
  // The windows are packed with the interval stored before this update. The template's own field
  // moves from 120 to 300 while the packed copy still says 120, so the two differ after such a
  // request.
  EXPECT_EQ(t["configuration"]["settings"]["minCycleInterval"], 120);
  EXPECT_EQ(WindowIds(t), std::vector<std::string>{"n1"});

  Reply camel = Call("PUT", "/api/templates/" + id, R"({"minCycleInterval":30})");
  ASSERT_EQ(camel.status, 200);
  EXPECT_EQ(camel.body["data"]["minCycleInterval"], 30);
}

TEST_F(TemplateApiTest, UpdateWithEmptyOrNullWindowsKeepsThemAndRewritesTheDocument) {
  const std::string id = Create(kTwoWindows);
  // Moving the stored interval from 120 to 200 first makes the repacking visible: a document left
  // as it was at creation would still show 120.
  ASSERT_EQ(Call("PUT", "/api/templates/" + id, R"({"minCycleInterval":200})").status, 200);
  for (const char* body : {R"({"timeSlots":[]})", R"({"timeSlots":null})"}) {
    Reply r = Call("PUT", "/api/templates/" + id, body);
    ASSERT_EQ(r.status, 200) << body;
    // An empty list or null does not clear the windows. The update keeps the old ones and packs
    // them again with the stored interval.
    EXPECT_EQ(WindowIds(r.body["data"]), (std::vector<std::string>{"w1", "w2"})) << body;
    EXPECT_EQ(r.body["data"]["configuration"]["settings"]["minCycleInterval"], 200) << body;
  }
}

TEST_F(TemplateApiTest, DuplicateNeedsANameAndAFreeOne) {
  const std::string id = Create(kTwoWindows);
  // No body, broken JSON, a missing name, an empty name and a name of the wrong type all get the
  // same answer, unlike a restore, which ignores a body it cannot read.
  for (const char* body : {"", "{", R"({})", R"({"name":""})", R"({"name":5})"}) {
    Reply r = Call("POST", "/api/templates/" + id + "/duplicate", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::Dump(r.body), R"({"error":"Invalid request body or missing name","success":false})") << body;
  }
  // The source itself is live and holds this name, so a copy can never share the name of its
  // original.
  Reply taken = Call("POST", "/api/templates/" + id + "/duplicate", R"({"name":"Tomatoes"})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body["error"], "template with this name already exists");
  // An unknown source gives 400 here, not the 404 of a plain read.
  Reply missing = Call("POST", "/api/templates/nope/duplicate", R"({"name":"Copy"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["error"], "source template not found");

  // A name that only a deleted template holds is free.
  const std::string old = Create(R"({"name":"Old"})");
  ASSERT_EQ(Call("DELETE", "/api/templates/" + old).status, 200);
  // Deleting renamed the row to "Old_del_" and digits, so it no longer holds a name worth asking
  // for. Setting the name by SQL leaves a deleted row that is really called "Spare", which the
  // duplicate must pass over.
  auto st = db_->Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE templates SET name = 'Spare' WHERE id = ?");
    q.bind(1, old);
    q.exec();
  });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(Call("POST", "/api/templates/" + id + "/duplicate", R"({"name":"Spare"})").status, 201);
}

TEST_F(TemplateApiTest, DuplicateGivesNewIdsAndRemapsFallbacksWithinEachWindow) {
  const std::string id = Create(kTwoWindows);
  Reply r = Call("POST", "/api/templates/" + id + "/duplicate", R"({"name":"Tomatoes copy"})");
  ASSERT_EQ(r.status, 201) << json::Dump(r.body);
  const json::Value copy = r.body["data"];
  EXPECT_NE(copy["id"], id);
  EXPECT_EQ(copy["name"], "Tomatoes copy");
  EXPECT_EQ(copy["minCycleInterval"], 120);

  const json::Value read = Read(copy["id"]);
  // The ids in the answer must be the ones that were stored; generating them a second time while
  // saving would show here.
  EXPECT_EQ(json::Dump(read["timeSlots"]), json::Dump(copy["timeSlots"]));
  ASSERT_EQ(read["timeSlots"].size(), 2u);
  const json::Value& w1 = read["timeSlots"][0];
  const json::Value& w2 = read["timeSlots"][1];

  // The ids go into a set, so two equal ones collapse and the count below falls short of six.
  std::set<std::string> ids;
  for (const auto& w : read["timeSlots"]) {
    ids.insert(w["id"]);
    for (const auto& t : w["triggers"]) {
      ids.insert(t["id"]);
      // Just t1 has a group in the source, so the key may be absent on the other triggers.
      if (t.contains("conditionGroups"))
        for (const auto& g : t["conditionGroups"]) ids.insert(g["id"]);
    }
  }
  EXPECT_EQ(ids.size(), 6u);  // two windows, three triggers, one group: all new and distinct
  for (const char* old : {"w1", "w2", "t1", "t2", "t3", "g1"}) EXPECT_EQ(ids.count(old), 0u) << old;

  // Positions are kept by the copy, so the new ids can be looked up by index: the first trigger of
  // the first window was t1, and that of the second was t3.
  const std::string newT1 = w1["triggers"][0]["id"];
  const std::string newT3 = w2["triggers"][0]["id"];
  EXPECT_EQ(w1["fallbackTriggerId"], newT1);
  EXPECT_EQ(w1["fallbackConditions"][0]["triggerId"], newT1);
  // Another window's trigger is not this window's to follow.
  EXPECT_EQ(w1["fallbackConditions"][1]["triggerId"], "t3");
  // This proves that t3 did get a new id in its own window, so the "t3" left in w1's condition is
  // the old id and was not mapped.
  EXPECT_NE(newT3, "t3");
  // The same rule in the other direction: t1 belongs to w1, so w2's fallback keeps the old id
  // although the copy of t1 has a new one.
  EXPECT_EQ(w2["fallbackTriggerId"], "t1");

  // Same flows, same conditions.
  EXPECT_EQ(w1["fallbackFlowIds"], json::Parse(R"(["f-fb"])"));
  // Flows and sensors are not part of the template, so the copy must go on naming the same ones.
  EXPECT_EQ(w1["triggers"][0]["actions"][0]["flowId"], "f1");
  EXPECT_EQ(w1["triggers"][0]["conditionGroups"][0]["conditions"][0]["sensorId"], "s1");
  EXPECT_EQ(w1["triggers"][1]["conditions"][0]["sensorId"], "s2");
  EXPECT_EQ(w2["triggers"][0]["actions"][0]["flowId"], "f3");

  // The source is untouched.
  EXPECT_EQ(WindowIds(Read(id)), (std::vector<std::string>{"w1", "w2"}));
}

TEST_F(TemplateApiTest, StatisticsComeFromTheRunHistory) {
  const std::string id = Create(R"({"name":"Lettuce"})");
  const std::string idle = Create(R"({"name":"Idle"})");
  // A run without a usable start counts by its creation time. That applies to r2, r3 and r4, while
  // r1 counts by its start at 08:00 and not by its creation at 09:00.
  AddRun("r1", id, "2026-05-02 08:00:00+00:00", "2026-05-02 09:00:00+00:00", 100);
  AddRun("r2", id, "", "2026-05-01 07:00:00+00:00", 50);                           // empty start
  AddRun("r3", id, "0001-01-01 00:00:00+00:00", "2026-05-03 07:00:00+00:00", 25);  // unset start
  AddRun("r4", id, nullptr, "2026-04-30 07:00:00Z", 0);                            // no start
  AddRun("r5", "", "2026-01-01 00:00:00", "2026-01-01 00:00:00", 999);             // no template

  const json::Value t = Read(id);
  EXPECT_EQ(t["executionCount"], 4);
  // The sum is 100 + 50 + 25 + 0. The 999 seconds of r5 belong to no template and must not appear.
  EXPECT_EQ(t["totalRuntimeSeconds"], 175);
  // The earliest moment is the creation of r4, on 30 April. If the unset start of r3 were taken at
  // its word, year 1 would win here.
  EXPECT_EQ(t["firstExecutedAt"], db::FormatJsonTime(*parseSQLiteTime("2026-04-30 07:00:00Z")));
  // The latest is the creation of r3, on 3 May, a day after r1 began.
  EXPECT_EQ(t["lastExecutedAt"], db::FormatJsonTime(*parseSQLiteTime("2026-05-03 07:00:00+00:00")));

  Reply list = Call("GET", "/api/templates");
  ASSERT_EQ(list.body["data"].size(), 2u);
  for (const auto& item : list.body["data"]) {
    // The items are told apart by id, so the test does not depend on the order of the list.
    if (item["id"] == id) {
      EXPECT_EQ(item["executionCount"], 4);
      EXPECT_EQ(item["totalRuntimeSeconds"], 175);
    } else {
      EXPECT_EQ(item["id"], idle);
      EXPECT_EQ(item["executionCount"], 0);
      // A template that never ran has a count of 0 but no time fields at all, rather than null
      // ones.
      EXPECT_FALSE(item.contains("lastExecutedAt"));
    }
  }
}

}  // namespace
}  // namespace vm::scheduling
