// The grow diary through the router: objects with their newest log, logs and their observed status.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/diary_store.h"
#include "db/time_text.h"
#include "nutrient/diary.h"
#include "nutrient/nutrient_fixture.h"

namespace vm::nutrient {
namespace {

using namespace std::chrono;

// The process's zone for the length of a test: the titles are written in it.
class LocalZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // tzset call makes the C library take up the new zone.
  explicit LocalZone(const char* zone) {
    if (const char* before = getenv("TZ")) saved_ = before;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the earlier value, or removes the variable if there was none, then has the C library
  // read it again so that later tests see the zone they started with.
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string.
  std::optional<std::string> saved_;
};

// Runs the diary requests with a stepped clock and a fixed local zone. Time stands still unless a
// test moves it, so a test that compares timestamps or relies on newest-first order must advance
// the clock between its requests.
class DiaryTest : public NutrientApiTest {
 protected:
  void SetUp() override {
    NutrientApiTest::SetUp();
    // 13:07 UTC is 14:07 in Berlin on 5 March 2025.
    clock_.Set(sys_days{year{2025} / 3 / 5} + hours(13) + minutes(7));
  }

  std::string Logs(const std::string& object) { return "/diary/objects/" + object + "/logs"; }

  // Looks the object up in the list reply, because the tests are after what the list shows. An
  // object that is not listed comes back as JSON null, so comparing the result with nullptr tests
  // for absence, and the query decides whether archived objects can be found.
  json::Value Entry(const std::string& id, const std::string& query = "") {
    for (const json::Value& e : Get("/diary/objects" + query))
      if (e["id"] == id) return e;
    return nullptr;
  }

  // As a member it is set before SetUp runs and undone when the fixture is destroyed, also after a
  // failed assertion.
  LocalZone zone_{"Europe/Berlin"};
};

// The measurement comes first and carries a status of its own, red. Getting yellow from this log
// therefore shows that the block's type decides, not its position.
constexpr const char* kObservation = R"({"title":"Week 3","blocks":[
  {"type":"measurement","order":1,"data":{"status":"red","ph":5.8}},
  {"type":"observation","order":2,"data":{"status":"yellow","problems":["leaf_curl","pest"],
   "description":"lower leaves curl","growthStage":"flowering"}}]})";

TEST_F(DiaryTest, TheObjectListShowsTheNewestLogsStatus) {
  json::Value plant = Create("/diary/objects", R"({"id":"tomato","name":"Tomato","growthStage":"seedling"})");
  EXPECT_EQ(plant["settings"], nullptr);
  EXPECT_EQ(plant["isArchived"], false);
  Create("/diary/objects", R"({"id":"tank","name":"Tank","growthStage":"none"})");

  // Without this step the log and the object would carry the same time, and the later check that
  // updatedAt did not change could not fail.
  clock_.Advance(minutes(1));
  json::Value log = Create(Logs("tomato"), kObservation);
  EXPECT_EQ(log["lastStatusColor"], "yellow");
  EXPECT_EQ(log["lastStatusProblems"], "leaf_curl,pest");
  EXPECT_EQ(log["lastStatusNote"], "lower leaves curl");
  EXPECT_EQ(log["lastGrowthStage"], "flowering");
  EXPECT_EQ(log["blocks"][0]["data"]["ph"], 5.8);  // other blocks stored as sent

  NutrientReply list = Call("GET", "/diary/objects");
  ASSERT_EQ(list.status, 200);
  const json::Value entries = list.OrderedData();
  ASSERT_EQ(entries.size(), 2u);
  // Comparing the keys as a vector pins their order in the reply as well as the set, so an added
  // or moved field fails here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "type", "growthStage", "isArchived",
                                            "settings", "createdAt", "updatedAt", "logCount", "lastLogDate",
                                            "lastStatusColor", "lastStatusProblems", "lastStatusNote"}));
  // The list shows the stage of the newest log, flowering, in place of the object's own seedling.
  json::Value tomato = Entry("tomato");
  EXPECT_EQ(tomato["growthStage"], "flowering");
  EXPECT_EQ(tomato["logCount"], 1);
  EXPECT_EQ(tomato["lastLogDate"], log["recordedAt"]);
  EXPECT_EQ(tomato["lastStatusColor"], "yellow");
  EXPECT_EQ(tomato["lastStatusProblems"], "leaf_curl,pest");
  EXPECT_EQ(tomato["lastStatusNote"], "lower leaves curl");
  // With no logs the object's own stage shows, the log date is null and the status texts are
  // empty.
  json::Value tank = Entry("tank");
  EXPECT_EQ(tank["growthStage"], "none");
  EXPECT_EQ(tank["logCount"], 0);
  EXPECT_EQ(tank["lastLogDate"], nullptr);
  EXPECT_EQ(tank["lastStatusColor"], "");

  // A log never changes its object.
  EXPECT_EQ(Column("SELECT growth_stage FROM diary_objects WHERE id = 'tomato'"), "seedling");
  EXPECT_EQ(tomato["updatedAt"], plant["updatedAt"]);

  // A newer log without an observation: its empty stage and status texts show.
  clock_.Advance(minutes(1));
  Create(Logs("tomato"), R"({"blocks":[{"type":"note","data":{"text":"watered"}}]})");
  tomato = Entry("tomato");
  EXPECT_EQ(tomato["logCount"], 2);
  EXPECT_EQ(tomato["growthStage"], "");
  EXPECT_EQ(tomato["lastStatusColor"], "");
  EXPECT_EQ(tomato["lastStatusProblems"], "");
}

TEST(FillLastStatusInfo, WalksTheObservationBlocksInOrder) {
  struct Case {
    const char* name;
    const char* blocks;
    const char* color;
    const char* problems;
    const char* stage;
  };
  // A later block overrides only the fields it holds as the expected kind, so growthStage 5
  // changes nothing, and the type must match in case. Entries of problems that are not text are
  // skipped, and a comma precedes each text whose index is not zero: ["a",2,"b"] gives "a,b",
  // while [1,"pest"] gives ",pest". An empty list clears the field, but a plain text leaves it
  // alone.
  for (const Case& c : {
           Case{"a number before a text", R"([{"type":"observation","data":{"problems":[1,"pest"]}}])", "kept", ",pest",
                "kept"},
           Case{"texts between others", R"([{"type":"observation","data":{"problems":["a",2,"b"]}}])", "kept", "a,b",
                "kept"},
           Case{"an empty list", R"([{"type":"observation","data":{"problems":[]}}])", "kept", "", "kept"},
           Case{"a text, not a list", R"([{"type":"observation","data":{"problems":"pest"}}])", "kept", "kept", "kept"},
           Case{"a later block without status", R"([{"type":"observation","data":{"status":"green"}},
                {"type":"observation","data":{"growthStage":"veg"}}])",
                "green", "kept", "veg"},
           Case{"a later block overrides", R"([{"type":"observation","data":{"status":"green"}},
                {"type":"observation","data":{"status":"red","growthStage":5}}])",
                "red", "kept", "kept"},
           Case{"not an observation", R"([{"type":"Observation","data":{"status":"red"}},
                {"type":"note","data":{"status":"red"}}])",
                "kept", "kept", "kept"},
           Case{"no data", R"([{"type":"observation"}])", "kept", "kept", "kept"},
       }) {
    SCOPED_TRACE(c.name);
    db::DiaryLog log;
    ASSERT_TRUE(log.Decode(json::Parse(std::string(R"({"blocks":)") + c.blocks + "}")).ok());
    // The marker tells a field that was left alone from one that was set to empty text.
    log.LastStatusColor = log.LastStatusProblems = log.LastGrowthStage = "kept";
    FillLastStatusInfo(log);
    EXPECT_EQ(log.LastStatusColor, c.color);
    EXPECT_EQ(log.LastStatusProblems, c.problems);
    EXPECT_EQ(log.LastGrowthStage, c.stage);
  }
}

TEST_F(DiaryTest, AnEmptyTitleIsTheRecordedTimeInTheLocalZone) {
  Create("/diary/objects", R"({"id":"o"})");
  // On creation the id, objectId and recordedAt in the body are ignored: the id is generated, the
  // object comes from the path and the time from the clock.
  json::Value log = Create(Logs("o"), R"({"id":"mine","objectId":"other","recordedAt":"2020-01-01T00:00:00Z"})");
  EXPECT_EQ(log["title"], "05.03.2025 14:07");
  EXPECT_NE(log["id"], "mine");
  EXPECT_EQ(log["objectId"], "o");
  EXPECT_EQ(log["recordedAt"], db::FormatJsonTime(clock_.Now()));
  EXPECT_EQ(log["eventAt"], nullptr);
  EXPECT_EQ(log["blocks"], nullptr);
  EXPECT_EQ(Create(Logs("o"), R"({"title":"Mine"})")["title"], "Mine");

  // Emptied later, the title comes back from the log's recorded time, not from the time of the PUT.
  clock_.Advance(hours(30));
  const std::string path = Logs("o") + "/" + log["id"].get<std::string>();
  // The clock now stands at 19:07 UTC on 6 March, so a title taken from the time of this PUT would
  // read 06.03.2025 20:07. The objectId in the body must not move the log to another object.
  NutrientReply r = Call("PUT", path, R"({"title":"","eventAt":"2025-03-04T08:00:00+01:00","objectId":"x"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["data"]["title"], "05.03.2025 14:07");
  EXPECT_EQ(r.body["data"]["objectId"], "o");
  // 08:00 at +01:00 is 07:00 UTC, and the reply gives the time in that form.
  EXPECT_EQ(Get(path)["eventAt"], db::FormatJsonTime(sys_days{year{2025} / 3 / 4} + hours(7)));
  // A recordedAt changed through the body names the new title.
  r = Call("PUT", path, R"({"title":"","recordedAt":"2025-12-24T18:30:00Z","eventAt":null})");
  ASSERT_EQ(r.status, 200);
  // Berlin is one hour ahead of UTC in December, so 18:30 becomes 19:30. Unlike creation, an
  // update does accept recordedAt.
  EXPECT_EQ(r.body["data"]["title"], "24.12.2025 19:30");
  // An explicit null clears the event time that the previous PUT had set.
  EXPECT_EQ(r.body["data"]["eventAt"], nullptr);
}

TEST_F(DiaryTest, LogsAreFilteredByWholeUtcDays) {
  Create("/diary/objects", R"({"id":"o"})");
  std::vector<std::string> ids;
  // The four times sit on and just outside the limits used below: one second before 1 March, its
  // midnight, the midnight of 6 March, and one second after that.
  const std::vector<db::Time> recorded = {sys_days{year{2025} / 2 / 28} + hours(23) + minutes(59) + seconds(59),
                                          sys_days{year{2025} / 3 / 1}, sys_days{year{2025} / 3 / 6},
                                          sys_days{year{2025} / 3 / 6} + seconds(1)};
  // The recorded time is taken from the clock, so the clock is set for each log instead of sending
  // a time in the body.
  for (const db::Time t : recorded) {
    clock_.Set(t);
    ids.push_back(Create(Logs("o"), "{}")["id"]);
  }
  // The range runs from 1 March 00:00 to the end of 5 March, with the midnight of 6 March still
  // included. That keeps the two middle logs and drops the first and last by one second each.
  json::Value kept = Get(Logs("o") + "?from=2025-03-01&to=2025-03-05");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["id"], ids[2]);  // newest first
  EXPECT_EQ(kept[1]["id"], ids[1]);
  EXPECT_EQ(Get(Logs("o") + "?from=03/01/2025&to=2025-3-5").size(), 4u);  // not dates: ignored
  EXPECT_EQ(Get(Logs("o") + "?to=2025-02-28").size(), 2u);                // up to 1 March 00:00 inclusive
  EXPECT_EQ(Get(Logs("o") + "?from=2025-02-30").size(), 4u);              // no such day

  // A missing object is an error of its own, not an empty list.
  NutrientReply none = Call("GET", Logs("nope"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body["error"], "Object not found");
}

TEST_F(DiaryTest, ArchivingTogglesAndTheListHidesArchivedObjects) {
  Create("/diary/objects", R"({"id":"a"})");
  Create("/diary/objects", R"({"id":"b"})");
  // The call has no body and flips the flag, so sending it twice undoes it; a client must not
  // simply repeat it.
  NutrientReply r = Call("PUT", "/diary/objects/a/archive");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["isArchived"], true);
  // Only the exact text "true" brings archived objects in; other spellings behave as if the
  // parameter were absent.
  for (const char* query : {"", "?archived=false", "?archived=TRUE", "?archived=1"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(Entry("a", query), nullptr);
    EXPECT_NE(Entry("b", query), nullptr);
  }
  // The parameter adds archived objects to the list and does not filter the others out.
  EXPECT_NE(Entry("a", "?archived=true"), nullptr);
  EXPECT_NE(Entry("b", "?archived=true"), nullptr);

  // Moves time on so that the second toggle gives "a" a later update than "b", which the order
  // check below depends on.
  clock_.Advance(minutes(1));
  ASSERT_EQ(Call("PUT", "/diary/objects/a/archive").status, 200);
  json::Value back = Entry("a");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back["isArchived"], false);
  EXPECT_EQ(back["updatedAt"], db::FormatJsonTime(clock_.Now()));
  // Newest update first.
  EXPECT_EQ(Get("/diary/objects")[0]["id"], "a");
  EXPECT_EQ(Call("PUT", "/diary/objects/none/archive").body["error"], "Object not found");
}

TEST_F(DiaryTest, AnUpdateMergesTheSettingsKeyByKey) {
  Create("/diary/objects", R"({"id":"o","name":"A","settings":{"a":1,"b":{"x":1}}})");
  // The merge goes one level deep: "a" stays, "c" is added, and "b" is replaced as a whole, so its
  // "x" is gone. Fields the body omits, like the name, keep their value, and the id in the body is
  // ignored.
  NutrientReply r = Call("PUT", "/diary/objects/o", R"({"id":"z","settings":{"b":{"y":2},"c":3},"type":"crop"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  json::Value o = Entry("o");
  EXPECT_EQ(o["settings"], json::Parse(R"({"a":1,"b":{"y":2},"c":3})"));
  EXPECT_EQ(o["name"], "A");
  EXPECT_EQ(o["type"], "crop");
  EXPECT_EQ(Entry("z"), nullptr);
  EXPECT_EQ(Call("PUT", "/diary/objects/none", "{}").body["error"], "Object not found");
  // Settings must be an object; an array is refused while the body is decoded, hence 400.
  NutrientReply bad = Call("PUT", "/diary/objects/o", R"({"settings":[1]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"],
            "json: cannot unmarshal array into field DiaryObject.settings of type DiaryObjectSettings");
}

TEST_F(DiaryTest, ALogIsReachedOnlyUnderItsOwnObject) {
  Create("/diary/objects", R"({"id":"a"})");
  Create("/diary/objects", R"({"id":"b"})");
  const std::string id = Create(Logs("a"), R"({"title":"t"})")["id"];
  EXPECT_EQ(Get(Logs("a") + "/" + id)["title"], "t");
  // Under another object the log is reported as not found, for reading and for changing, although
  // its id exists.
  for (const char* method : {"GET", "PUT"}) {
    NutrientReply r = Call(method, Logs("b") + "/" + id, "{}");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, json::Map({{"success", false}, {"error", "Log not found"}}));
  }
  // A delete under the wrong object reports success like any other, so the row count is what shows
  // that the log is still there.
  NutrientReply del = Call("DELETE", Logs("b") + "/" + id);
  EXPECT_EQ(del.body, json::Map({{"success", true}, {"message", "Log deleted"}}));
  EXPECT_EQ(Count("diary_logs"), 1);
  ASSERT_EQ(Call("DELETE", Logs("a") + "/" + id).status, 200);
  EXPECT_EQ(Count("diary_logs"), 0);
  EXPECT_EQ(Call("POST", Logs("none"), "{}").body["error"], "Object not found");
}

TEST_F(DiaryTest, DeletingAnObjectTakesItsLogsOrNothing) {
  Create("/diary/objects", R"({"id":"a"})");
  Create("/diary/objects", R"({"id":"b"})");
  Create(Logs("a"), "{}");
  Create(Logs("a"), "{}");
  Create(Logs("b"), "{}");

  // The trigger makes SQLite refuse to delete an object row, and its message becomes the error
  // text of the reply. It forces a failure in the middle of the work.
  Exec("CREATE TRIGGER keep_objects BEFORE DELETE ON diary_objects BEGIN SELECT RAISE(ABORT, 'refused'); END");
  NutrientReply refused = Call("DELETE", "/diary/objects/a");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["error"], "refused");
  // Both counts are unchanged, so the logs of "a" are not lost when its object cannot be deleted.
  EXPECT_EQ(Count("diary_objects"), 2);
  EXPECT_EQ(Count("diary_logs"), 3);

  Exec("DROP TRIGGER keep_objects");
  NutrientReply done = Call("DELETE", "/diary/objects/a");
  EXPECT_EQ(done.body, json::Map({{"success", true}, {"message", "Object deleted"}}));
  // One object and one log remain, those of "b".
  EXPECT_EQ(Count("diary_objects"), 1);
  EXPECT_EQ(Count("diary_logs"), 1);
  // Deleting an object that never existed succeeds too.
  EXPECT_EQ(Call("DELETE", "/diary/objects/never-was").status, 200);
}

TEST_F(DiaryTest, StoredJsonColumnsReadByTheirKind) {
  Create("/diary/objects", R"({"id":"o"})");
  const std::string id = Create(Logs("o"), R"({"blocks":[]})")["id"];
  // An object created without settings stores the JSON text null, not an SQL NULL. The two read
  // differently: the text gives null, while the SQL NULL set further down gives an empty object.
  EXPECT_EQ(Column("SELECT settings FROM diary_objects"), "null");

  // A restored row without blocks reads as a log saved without them, and its object still lists.
  Exec("UPDATE diary_logs SET blocks = NULL");
  EXPECT_EQ(Get(Logs("o") + "/" + id)["blocks"], nullptr);
  EXPECT_EQ(Get(Logs("o")).size(), 1u);
  // The text columns hold text (SQLite turns a number into its text), which must decode.
  Exec("UPDATE diary_logs SET blocks = 7");
  // The list and the single read both decode the column, so one bad row fails the whole list with
  // a 500.
  for (const std::string& path : {Logs("o"), Logs("o") + "/" + id}) {
    NutrientReply r = Call("GET", path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["error"], "json: cannot unmarshal number 7 into field DiaryLog.blocks of type DiaryBlocks");
  }

  Exec("UPDATE diary_objects SET settings = NULL");
  EXPECT_EQ(Entry("o")["settings"], json::Value::object());
  // Valid JSON of the wrong kind is an error too, and it fails the listing of all objects, not
  // just this one.
  Exec("UPDATE diary_objects SET settings = '[2]'");
  EXPECT_EQ(Call("GET", "/diary/objects").body["error"],
            "json: cannot unmarshal array into value of type DiaryObjectSettings");
}

}  // namespace
}  // namespace vm::nutrient
