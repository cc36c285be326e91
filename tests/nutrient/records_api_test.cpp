// Raw materials, recipes, water profiles and mixes through the router, over a real database file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/time_text.h"
#include "nutrient/nutrient_fixture.h"

namespace vm::nutrient {
namespace {

using RecordsApiTest = NutrientApiTest;

// Lists the keys in the order the value holds them. To check the order a reply was written in,
// pass a value from OrderedData; one taken from the parsed body comes back sorted.
std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Separates three things a create does: it fills in absent fields, echoes the figures it was sent,
// and leaves those figures out of what later reads compute.
TEST_F(RecordsApiTest, ACreateAppliesTheDefaultsAndAnswersTheBodysFigures) {
  json::Value made = Create("/raw-materials", R"({"id":"abc","name":"x","currentStock":5,"totalSpent":7})");
  EXPECT_EQ(made["id"], "abc");
  EXPECT_EQ(made["eligibleForMix"], true);
  EXPECT_EQ(made["category"], "nutrient");
  EXPECT_EQ(made["metadata"], "{}");
  EXPECT_EQ(made["currentStock"], 5);  // as sent: a create computes nothing
  EXPECT_EQ(made["totalSpent"], 7);
  EXPECT_EQ(made["created_at"], db::FormatJsonTime(clock_.Now()));
  EXPECT_EQ(made["updated_at"], db::FormatJsonTime(clock_.Now()));

  json::Value read = Get("/raw-materials/abc");
  EXPECT_EQ(read["currentStock"], 0);  // computed, never stored
  EXPECT_EQ(read["totalSpent"], 0);
  EXPECT_EQ(read["eligibleForMix"], true);

  // A create with a taken id is refused by the table's unique constraint and does not overwrite
  // the row; the database's own text reaches the caller.
  NutrientReply again = Call("POST", "/raw-materials", R"({"id":"abc","name":"y"})");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body, json::Parse(R"({"success":false,"error":"UNIQUE constraint failed: fertilizers.id"})"));

  // The values differ from the defaults on purpose. An explicit false must survive, which requires
  // telling it apart from an absent field.
  json::Value kept =
      Create("/raw-materials", R"({"name":"z","eligibleForMix":false,"category":"acid","metadata":"m"})");
  EXPECT_EQ(kept["id"].get<std::string>().size(), 36u);  // a new UUID
  EXPECT_EQ(kept["eligibleForMix"], false);
  EXPECT_EQ(kept["category"], "acid");
  EXPECT_EQ(kept["metadata"], "m");
  // On create, null counts as absent and takes the default. On update the same null is stored, as
  // AnUpdateReplacesWhatTheBodyNamesAndKeepsThePathsId shows.
  EXPECT_EQ(Create("/raw-materials", R"({"name":"n","eligibleForMix":null})")["eligibleForMix"], true);
}

TEST_F(RecordsApiTest, RecordsKeepTheirFieldOrderAndStoreTimesAsUtcText) {
  // Stands in for Create where order matters, since Create answers data whose keys are already
  // sorted.
  auto created = [this](const std::string& path, const std::string& body) {
    NutrientReply r = Call("POST", path, body);
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.OrderedData();
  };
  // Just the id is sent, so the list also shows that empty fields are written out and not dropped.
  json::Value f = created("/raw-materials", R"({"id":"f1"})");
  EXPECT_EQ(Keys(f), (std::vector<std::string>{"id",
                                               "name",
                                               "description",
                                               "brand",
                                               "eligibleForMix",
                                               "defaultLeadElement",
                                               "defaultTank",
                                               "pricePerKg",
                                               "isLiquid",
                                               "physicalForm",
                                               "compositionUnit",
                                               "manualConcentration",
                                               "category",
                                               "metadata",
                                               "density",
                                               "groupTag",
                                               "n_no3",
                                               "n_nh4",
                                               "n_total",
                                               "p",
                                               "k",
                                               "ca",
                                               "mg",
                                               "s",
                                               "b",
                                               "cu",
                                               "fe",
                                               "mn",
                                               "mo",
                                               "zn",
                                               "created_at",
                                               "updated_at",
                                               "unitMapping",
                                               "currentStock",
                                               "stockUnit",
                                               "totalSpent",
                                               "totalPurchased"}));
  // An unset lead element is present as null, not as an empty text.
  EXPECT_EQ(f["defaultLeadElement"], nullptr);
  json::Value r = created("/recipes", R"({"id":"r1"})");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"id", "name", "description", "crop",     "icon",       "stage",
                                               "n",  "no3",  "nh4",         "p",        "k",          "ca",
                                               "mg", "s",    "b",           "cu",       "fe",         "mn",
                                               "mo", "zn",   "targetEc",    "targetPh", "created_at", "updated_at"}));
  json::Value w = created("/water-profiles", R"({"id":"w1"})");
  EXPECT_EQ(Keys(w),
            (std::vector<std::string>{"id", "name", "n", "p",  "k",  "ca", "mg", "s",  "fe",         "mn",
                                      "zn", "cu",   "b", "mo", "na", "cl", "ec", "ph", "created_at", "updated_at"}));
  // The item is sent as tank, amount, fertilizerId and comes back in the fixed order with the two
  // missing fields added. The mix has no waterProfileId, and its key is absent from the list.
  json::Value m = created("/mixes", R"({"id":"m1","items":[{"tank":"A","amount":2,"fertilizerId":"f1"}]})");
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"id", "name", "recipeId", "waterVolumeLiter", "waterVolumeUnit",
                                               "concentration", "items", "stockWaterA", "stockWaterB", "totalCost",
                                               "estimatedEc", "crop", "created_at", "updated_at"}));
  EXPECT_EQ(Keys(m["items"][0]),
            (std::vector<std::string>{"fertilizerId", "leadElement", "leadPpm", "amount", "tank"}));
  // The key appears once the field has a value.
  EXPECT_EQ(Create("/mixes", R"({"waterProfileId":"w1"})")["waterProfileId"], "w1");

  // 14:07 on 5 March 2025, whatever the process's zone.
  EXPECT_EQ(Column("SELECT created_at FROM recipes WHERE id = 'r1'"), "2025-03-05 14:07:00+00:00");
  // The column holds the items as compact JSON text in the same field order, with defaults filled
  // in: no lead element and 0 ppm.
  EXPECT_EQ(Column("SELECT items FROM solution_mixes WHERE id = 'm1'"),
            R"([{"fertilizerId":"f1","leadElement":"","leadPpm":0,"amount":2,"tank":"A"}])");
}

// Covers wrong types at the top level, in a field and inside a nested item, as well as broken
// JSON. The texts are compared whole, so their wording is part of what the API promises here.
TEST_F(RecordsApiTest, ABodyThatDoesNotDecodeAnswers400AndChangesNothing) {
  // Gives the two PUT cases an existing row, so their 400 comes from the body and not from a
  // missing recipe.
  Create("/recipes", R"({"id":"r1","k":100})");
  struct Bad {
    const char* method;
    const char* path;
    const char* body;
    const char* error;
  };
  // A mismatched number is quoted in the text, as in "number 5", while a string is named by its
  // type alone. A nested field is reported by its path without the element's index, as in
  // items.amount.
  for (const Bad& b : {
           Bad{"POST", "/raw-materials", "", "EOF"},
           Bad{"POST", "/raw-materials", "[1]", "json: cannot unmarshal array into value of type Fertilizer"},
           Bad{"POST", "/raw-materials", R"({"name":5})",
               "json: cannot unmarshal number 5 into field Fertilizer.name of type string"},
           Bad{"POST", "/raw-materials", R"({"eligibleForMix":"yes"})",
               "json: cannot unmarshal string into field Fertilizer.eligibleForMix of type bool"},
           Bad{"POST", "/water-profiles", R"({"ph":"7"})",
               "json: cannot unmarshal string into field WaterProfile.ph of type float64"},
           Bad{"POST", "/mixes", R"({"items":5})",
               "json: cannot unmarshal number 5 into field SolutionMix.items of type []MixItem"},
           Bad{"POST", "/mixes", R"({"items":[{"amount":"x"}]})",
               "json: cannot unmarshal string into field SolutionMix.items.amount of type float64"},
           Bad{"PUT", "/recipes/r1", R"({"k":"lots"})",
               "json: cannot unmarshal string into field Recipe.k of type float64"},
           Bad{"PUT", "/recipes/r1", "{",
               "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
               "expected string literal"},
           Bad{"POST", "/auto-balance", R"({"fertilizerIds":"cn"})",
               "json: cannot unmarshal string into field AutoBalanceRequest.fertilizerIds of type []string"},
       }) {
    SCOPED_TRACE(std::string(b.method) + " " + b.path + " " + b.body);
    NutrientReply r = Call(b.method, b.path, b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["success"], false);
    EXPECT_EQ(r.body["error"], b.error);
  }
  // No POST may have left a row behind. Recipes are checked by value instead, since r1 is there
  // from the start and must still have its k of 100.
  EXPECT_EQ(Count("fertilizers"), 0);
  EXPECT_EQ(Count("water_profiles"), 0);
  EXPECT_EQ(Count("solution_mixes"), 0);
  EXPECT_EQ(Get("/recipes/r1")["k"], 100);
}

// Runs the same steps over the four record families, which differ in their wording. Read and
// update texts are kept apart because water profiles spell "Profile" differently in the two.
TEST_F(RecordsApiTest, EachFamilyAnswersItsOwnTexts) {
  struct Family {
    const char* path;
    const char* readText;
    const char* updateText;
    const char* deleted;
  };
  for (const Family& f :
       {Family{"/raw-materials", "Fertilizer not found", "Fertilizer not found", "Fertilizer deleted"},
        Family{"/recipes", "Recipe not found", "Recipe not found", "Recipe deleted"},
        Family{"/water-profiles", "Water Profile not found", "Water profile not found", "Water profile deleted"},
        Family{"/mixes", "Solution Mix not found", "Solution Mix not found", "Mix deleted"}}) {
    SCOPED_TRACE(f.path);
    const std::string path = std::string(f.path) + "/x";
    NutrientReply read = Call("GET", path);
    EXPECT_EQ(read.status, 404);
    EXPECT_EQ(read.body, json::Map({{"success", false}, {"error", f.readText}}));
    // An empty object decodes without error, so the 404 can be put down to the missing row.
    NutrientReply update = Call("PUT", path, "{}");
    EXPECT_EQ(update.status, 404);
    EXPECT_EQ(update.body["error"], f.updateText);
    // A delete does not look first: an id that never was still succeeds.
    NutrientReply gone = Call("DELETE", std::string(f.path) + "/never-was");
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, json::Map({{"success", true}, {"message", f.deleted}}));
    // With no rows the list is an empty array and not null.
    EXPECT_EQ(Get(f.path), json::Value::array());
  }
}

// An update merges: fields named in the body change, the others keep their stored values, and the
// row is chosen by the path alone.
TEST_F(RecordsApiTest, AnUpdateReplacesWhatTheBodyNamesAndKeepsThePathsId) {
  Create("/recipes", R"({"id":"r1","name":"Tomato","n":160,"k":200})");
  // Moves the clock from 14:07 to 14:12, so updated_at can be told apart from created_at.
  clock_.Advance(std::chrono::minutes(5));
  NutrientReply r = Call("PUT", "/recipes/r1", R"({"k":250,"id":"other"})");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  json::Value saved = Get("/recipes/r1");
  // The reply must match what a fresh read finds, not merely repeat the request.
  EXPECT_EQ(saved, r.body["data"]);
  EXPECT_EQ(saved["id"], "r1");
  EXPECT_EQ(saved["k"], 250);
  EXPECT_EQ(saved["n"], 160);
  EXPECT_EQ(saved["name"], "Tomato");
  EXPECT_EQ(saved["updated_at"], db::FormatJsonTime(clock_.Now()));
  EXPECT_NE(saved["created_at"], saved["updated_at"]);
  // The id in the body neither renamed the recipe nor created a second one.
  EXPECT_EQ(Call("GET", "/recipes/other").status, 404);

  // A created_at in the body is saved as sent.
  ASSERT_EQ(Call("PUT", "/recipes/r1", R"({"created_at":"2020-01-02T03:04:05Z"})").status, 200);
  // The time sent with T and Z is stored with a space and +00:00, the same form the server uses
  // for its own times.
  EXPECT_EQ(Column("SELECT created_at FROM recipes WHERE id = 'r1'"), "2020-01-02 03:04:05+00:00");

  // Null clears a field that may be null and leaves any other as it was.
  Create("/raw-materials", R"({"id":"f1","name":"Salt","defaultLeadElement":"ca","eligibleForMix":false})");
  // Two of the three fields may be null and one may not, so one request shows both outcomes.
  ASSERT_EQ(Call("PUT", "/raw-materials/f1", R"({"defaultLeadElement":null,"eligibleForMix":null,"name":null})").status,
            200);
  json::Value f = Get("/raw-materials/f1");
  EXPECT_EQ(f["defaultLeadElement"], nullptr);
  // Stays null after the update; the create default of true is not applied again.
  EXPECT_EQ(f["eligibleForMix"], nullptr);
  EXPECT_EQ(f["name"], "Salt");
}

// Takes one mix through the states of its items: none given, an empty list, two items kept by an
// unrelated update, and a full replacement.
TEST_F(RecordsApiTest, AMixKeepsItsItemsUnlessTheBodyNamesThem) {
  json::Value bare = Create("/mixes", R"({"id":"m1","name":"A"})");
  EXPECT_EQ(bare["items"], nullptr);
  EXPECT_FALSE(bare.contains("waterProfileId"));
  // This is the JSON text null. An SQL NULL would make Column answer "<NULL>" instead.
  EXPECT_EQ(Column("SELECT items FROM solution_mixes WHERE id = 'm1'"), "null");

  ASSERT_EQ(Call("PUT", "/mixes/m1", R"({"items":[]})").status, 200);
  // An empty list is kept apart from null, so a caller can tell "no items" from "not given".
  EXPECT_EQ(Get("/mixes/m1")["items"], json::Value::array());
  ASSERT_EQ(Call("PUT", "/mixes/m1", R"({"items":[{"fertilizerId":"f","amount":3},{"fertilizerId":"g"}]})").status,
            200);
  // Names other fields but not the items; both items from the update before must still be there.
  ASSERT_EQ(Call("PUT", "/mixes/m1", R"({"name":"B","waterProfileId":"w"})").status, 200);
  json::Value m = Get("/mixes/m1");
  ASSERT_EQ(m["items"].size(), 2u);
  EXPECT_EQ(m["items"][0]["amount"], 3);
  EXPECT_EQ(m["waterProfileId"], "w");
  // Replaced whole, not element by element.
  ASSERT_EQ(Call("PUT", "/mixes/m1", R"({"items":[{"tank":"B"}],"waterProfileId":null})").status, 200);
  m = Get("/mixes/m1");
  ASSERT_EQ(m["items"].size(), 1u);
  // The first old item had fertilizerId "f" and amount 3. Neither may show through in the new
  // first item, whose unnamed fields fall back to empty text and 0.
  EXPECT_EQ(m["items"][0], json::Parse(R"({"fertilizerId":"","leadElement":"","leadPpm":0,"amount":0,"tank":"B"})"));
  // Null clears the profile, and a cleared profile is left out of the reply instead of being
  // written as null.
  EXPECT_FALSE(m.contains("waterProfileId"));
}

// The ids are created in an order that is neither ascending nor descending, so sorting by id in
// either direction would fail the test.
TEST_F(RecordsApiTest, ListsFollowStorageOrder) {
  for (const char* id : {"zeta", "alpha", "mid"}) Create("/water-profiles", std::string(R"({"id":")") + id + "\"}");
  json::Value list = Get("/water-profiles");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "zeta");
  EXPECT_EQ(list[1]["id"], "alpha");
  EXPECT_EQ(list[2]["id"], "mid");
}

// Uses a trigger to make the database refuse the delete, then checks the reply, the log line and
// the surviving row.
TEST_F(RecordsApiTest, AFailedDeleteLogsItsLineAndLeavesTheRow) {
  Create("/recipes", R"({"id":"r1"})");
  // RAISE(ABORT) undoes the statement and hands its text to the caller, which is where the
  // "refused" below comes from.
  Exec("CREATE TRIGGER keep_recipes BEFORE DELETE ON recipes BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Capture is limited to the one call. It must end before the log text can be examined.
  testing::internal::CaptureStderr();
  NutrientReply r = Call("DELETE", "/recipes/r1");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "refused");
  // Looks for the line anywhere in the output, so other messages on stderr do not break the test.
  EXPECT_NE(err.find("[Fertilizer] Cannot delete recipe r1: refused\n"), std::string::npos) << err;
  EXPECT_EQ(Count("recipes"), 1);
}

// Writes values that are no list of items straight into the column, past the API's decoding. One
// such row fails the whole list as well as its own read.
TEST_F(RecordsApiTest, AnUnreadableItemsColumnFailsTheReadWithItsText) {
  Create("/mixes", R"({"id":"m1","items":[]})");
  struct Stored {
    const char* value;
    const char* error;  // the text's start
  };
  // A stored number is appended to the message directly, as in "value:5", whereas for text a space
  // follows the colon. The rest of the message for text is left unchecked.
  for (const Stored& s :
       {Stored{"5", "Failed to unmarshal JSONB value:5"}, Stored{"1.5", "Failed to unmarshal JSONB value:1.5"},
        Stored{"'not json'", "Failed to unmarshal JSONB value: "},
        Stored{"'{\"a\":1}'", "Failed to unmarshal JSONB value: "}}) {
    SCOPED_TRACE(s.value);
    // Needs no WHERE, because the table holds a single mix.
    Exec(std::string("UPDATE solution_mixes SET items = ") + s.value);
    NutrientReply list = Call("GET", "/mixes");
    EXPECT_EQ(list.status, 500);
    // rfind with position 0 matches at the start or not at all, so a result of 0 means the text
    // begins with the expected words.
    EXPECT_EQ(list.body["error"].get<std::string>().rfind(s.error, 0), 0u) << json::Dump(list.body);
    EXPECT_EQ(Call("GET", "/mixes/m1").status, 500);
  }
  // A row restored without the field reads as a mix saved without items.
  Exec("UPDATE solution_mixes SET items = NULL");
  // An SQL NULL and the JSON text null thus look the same to a reader.
  EXPECT_EQ(Get("/mixes/m1")["items"], nullptr);
}

// Inserts with SQL, bypassing the API, so whatever is filled in comes from the table declarations
// and not from the create route.
TEST_F(RecordsApiTest, TheTablesDeclareTheirDefaultsAndIndexes) {
  // A row that lacks the fields (as a restore may write it) takes the declared defaults.
  Exec("INSERT INTO fertilizers (id) VALUES ('bare')");
  Exec("INSERT INTO recipes (id) VALUES ('bare')");
  Exec("INSERT INTO diary_objects (id) VALUES ('bare')");
  json::Value f = Get("/raw-materials/bare");
  EXPECT_EQ(f["eligibleForMix"], true);
  EXPECT_EQ(f["category"], "nutrient");
  EXPECT_EQ(f["metadata"], "{}");
  // Joins the storage types of five columns into one text: the first four have a numeric default
  // and read as real, while k has none and stays null.
  EXPECT_EQ(Column("SELECT typeof(n) || typeof(no3) || typeof(nh4) || typeof(p) || typeof(k) FROM recipes"),
            "realrealrealrealnull");
  EXPECT_EQ(Column("SELECT is_archived FROM diary_objects"), "0");
  for (const char* index :
       {"idx_fertilizers_group_tag", "idx_fertilizer_transactions_fertilizer_id", "idx_diary_logs_object_id"})
    EXPECT_EQ(Column(std::string("SELECT name FROM sqlite_master WHERE type = 'index' AND name = '") + index + "'"),
              index);
  // SQLite gives a column declared JSON numeric affinity, which is why a bare number can sit in
  // items as a number and not as text.
  EXPECT_EQ(Column("SELECT type FROM pragma_table_info('solution_mixes') WHERE name = 'items'"), "JSON");
  // pk is a column's position within the primary key, counted from 1; it would be 0 if id were an
  // ordinary column.
  EXPECT_EQ(Column("SELECT pk FROM pragma_table_info('diary_logs') WHERE name = 'id'"), "1");
}

}  // namespace
}  // namespace vm::nutrient
