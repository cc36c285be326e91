/*
 * Calls the settings handlers as plain functions on a migrated database, with no server in
 * between. A test passes a method and a body through Call, checks the status and JSON of the
 * reply, then reads the row back through the repository functions, so reply and stored state are
 * proved separately. Expected counts and positions rest on the rows the migrated database already
 * holds, so a change to those rows has to be followed here. Calls within one test share db_, and
 * later steps often build on what earlier ones saved.
 */
#include "db/settings_api.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include "db_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

#include "db/init_db.h"
#include "db/settings_repo.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;

class SettingsApiTest : public MigratedDbTest {
 protected:
  using HandlerFn = http::Response (*)(Database&, http::Request&);
  // Sets only the method and the body; everything else in the request keeps its default. Taking
  // the handler as a function pointer lets a case table hold different handlers.
  http::Response Call(HandlerFn h, const std::string& method, const std::string& body = "") {
    http::Request req;
    req.method = method;
    req.body = body;
    return h(*db_, req);
  }
  static json::Value Body(const http::Response& r) { return json::Parse(r.body); }
  // Used to show that an object has exactly the expected keys, which looking up a single key could
  // not prove.
  static std::vector<std::string> Keys(const json::Value& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) out.push_back(k);
    return out;
  }
  // ASSERT macros need a void function, so a failed lookup is recorded with EXPECT and a default
  // record is returned. The test then goes on, and its later field checks may fail as well; the
  // streamed category tells which lookup was the cause.
  MeasurementStandard Stored(const std::string& category) {
    auto s = FindMeasurementStandard(*db_, category);
    EXPECT_TRUE(s.ok() && s->has_value()) << category;
    return s.ok() && s->has_value() ? **s : MeasurementStandard{};
  }
  SystemSetting StoredSetting(const std::string& key) {
    auto s = FindSystemSetting(*db_, key);
    EXPECT_TRUE(s.ok() && s->has_value()) << key;
    return s.ok() && s->has_value() ? **s : SystemSetting{};
  }
};

TEST_F(SettingsApiTest, ListsStandardsInStoredOrder) {
  auto r = Call(GetMeasurementStandards, "GET");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.GetHeader("Content-Type"), "application/json; charset=utf-8");
  auto body = Body(r);
  EXPECT_EQ(body["success"], true);
  // ASSERT, because index 14 is read below and exists only if there are 15 entries.
  ASSERT_EQ(body["data"].size(), 15u);
  // The record's own field order, with its capitalised time key; the raw text keeps integer and flag kinds.
  EXPECT_NE(r.body.find(R"({"category":"Volume","baseUnit":"ml","displayUnit":"L","isAuto":false,"precision":2,)"
                        R"("UpdatedAt":")"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(body["data"][14]["category"], "Voltage");
  // The time itself varies from run to run, so only its format is checked, by parsing it back.
  EXPECT_TRUE(ParseJsonTime(body["data"][0]["UpdatedAt"].get<std::string>()).ok());
}

// The row starts with isAuto true and precision 3. The body names neither, and both end at false
// and 0, so an update does not merge with the stored row.
TEST_F(SettingsApiTest, ChangingAStandardResetsWhatTheBodyOmits) {
  ASSERT_TRUE(SaveMeasurementStandard(*db_, {"Volume", "ml", "L", true, 3, Now()}).ok());
  // Read after the setup row was stamped, so the update must bring a time at least this late.
  // Equality passes because two clock reads can give the same value.
  Time before = Now();
  auto r = Call(UpdateMeasurementStandard, "PUT", R"({"category":"Volume","displayUnit":"ml","baseUnit":"gal"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = Body(r)["data"];
  EXPECT_EQ(data["displayUnit"], "ml");
  EXPECT_EQ(data["precision"], 0);
  EXPECT_EQ(data["isAuto"], false);
  EXPECT_EQ(data["baseUnit"], "ml");  // never changed here

  auto stored = Stored("Volume");
  EXPECT_EQ(stored.DisplayUnit, "ml");
  EXPECT_EQ(stored.Precision, 0);
  EXPECT_FALSE(stored.IsAuto);
  EXPECT_EQ(stored.BaseUnit, "ml");
  EXPECT_GE(stored.UpdatedAt, before);

  // The counterpart: with all three fields in the body, each is stored as sent.
  r = Call(UpdateMeasurementStandard, "PUT", R"({"category":"Time","displayUnit":"min","isAuto":true,"precision":1})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Stored("Time").DisplayUnit, "min");
  EXPECT_TRUE(Stored("Time").IsAuto);
  EXPECT_EQ(Stored("Time").Precision, 1);
}

// The update handler never inserts: the reply is 404 and the count stays at 15.
TEST_F(SettingsApiTest, UnknownStandardIsNotCreated) {
  auto r = Call(UpdateMeasurementStandard, "PUT", R"({"category":"Radiation","baseUnit":"Sv"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Standard category not found"})");
  EXPECT_EQ(ListMeasurementStandards(*db_)->size(), 15u);
}

TEST_F(SettingsApiTest, BodiesThatDoNotDecodeAreRefused) {
  // Covers empty and broken text, a wrong top-level type and wrong field types. Numbers are not
  // coerced: 1.5 is refused for precision and 1 is refused for isAuto.
  const char* bodies[] = {"",
                          "{",
                          "not json",
                          R"({"category":"Volume","precision":"x"})",
                          R"({"category":"Volume","precision":1.5})",
                          R"({"category":"Volume","isAuto":1})",
                          R"({"category":7})",
                          R"({"category":"Volume","UpdatedAt":"yesterday"})",
                          "[1]"};
  for (const char* body : bodies) {
    auto r = Call(UpdateMeasurementStandard, "PUT", body);
    EXPECT_EQ(r.status, 400) << body;
    auto parsed = Body(r);
    EXPECT_EQ(Keys(parsed), std::vector<std::string>{"error"}) << body;
    EXPECT_FALSE(parsed["error"].get<std::string>().empty()) << body;
  }
  // Only the empty body has its exact message pinned; for the others any non-empty text will do.
  EXPECT_EQ(Body(Call(UpdateMeasurementStandard, "PUT", ""))["error"], "EOF");
  // Several refused bodies name Volume without a usable precision. Had one been applied, the
  // omitted field would have dropped to 0, so the 2 shows that decoding fails before anything is
  // written.
  EXPECT_EQ(Stored("Volume").Precision, 2);

  for (const char* body : {"{", R"({"key":"a","value":1})", R"({"key":["a"]})"})
    EXPECT_EQ(Call(UpdateSystemSetting, "PUT", body).status, 400) << body;
}

TEST_F(SettingsApiTest, SettingsListLeavesOutTheAiConfiguration) {
  ASSERT_TRUE(SaveSystemSetting(*db_, {kAiConfigKey, R"({"providers":[]})", "AI", "json", "", Now()}).ok());
  ASSERT_TRUE(SaveSystemSetting(*db_, {"system.timezone", "Europe/Berlin", "Time", "string", "", Now()}).ok());
  auto r = Call(GetSystemSettings, "GET");
  ASSERT_EQ(r.status, 200);
  auto data = Body(r)["data"];
  // Two rows were saved but only one is listed: the timezone row comes last, at index 13, behind
  // thirteen others. With the AI row included the size would be 15.
  ASSERT_EQ(data.size(), 14u);
  for (const auto& row : data) EXPECT_NE(row["key"], kAiConfigKey);
  EXPECT_EQ(data[0]["key"], "ui.show_welcome");
  EXPECT_EQ(data[13]["key"], "system.timezone");
  EXPECT_NE(r.body.find(R"({"key":"ui.show_welcome","value":"true","category":"UI","dataType":"bool",)"
                        R"("description":"Show the Welcome onboarding modal on system startup.","updatedAt":")"),
            std::string::npos)
      << r.body;
}

// Unlike the standards, a setting with an unknown key is created. Fields the body leaves out are
// stored as empty strings.
TEST_F(SettingsApiTest, AnyKeyCanBeCreated) {
  auto r = Call(UpdateSystemSetting, "PUT", R"({"key":"grow.lights_on","value":"06:00"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = Body(r)["data"];
  EXPECT_EQ(data["key"], "grow.lights_on");
  EXPECT_EQ(data["value"], "06:00");
  EXPECT_EQ(data["category"], "");
  auto stored = StoredSetting("grow.lights_on");
  EXPECT_EQ(stored.Value, "06:00");
  EXPECT_EQ(stored.DataType, "");
  // The body carries no time, so a non-zero one must have been set while handling the update.
  EXPECT_FALSE(IsZeroTime(stored.UpdatedAt));
}

TEST_F(SettingsApiTest, PartialBodyKeepsTheDescriptiveFields) {
  struct Case {
    const char* body;
    const char* value;
    const char* category;
    const char* dataType;
  };
  // The order matters, as all cases update the same row: the second sets the category to "Plans"
  // and the third expects to find it still there. An empty dataType counts as omitted and leaves
  // "int", whereas value is overwritten every time.
  const Case cases[] = {
      {R"({"key":"system.max_pause_minutes","value":"90"})", "90", "Time", "int"},
      {R"({"key":"system.max_pause_minutes","value":"45","category":"Plans","dataType":""})", "45", "Plans", "int"},
      {R"({"key":"system.max_pause_minutes"})", "", "Plans", "int"},  // a missing value stores ""
  };
  for (const auto& c : cases) {
    auto r = Call(UpdateSystemSetting, "PUT", c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    auto s = StoredSetting("system.max_pause_minutes");
    EXPECT_EQ(s.Value, c.value) << c.body;
    EXPECT_EQ(s.Category, c.category) << c.body;
    EXPECT_EQ(s.DataType, c.dataType) << c.body;
    // No case sends a description, so the text present at the start must survive all three
    // updates.
    EXPECT_EQ(s.Description,
              "Maximum time in minutes an Active Plan can be paused before triggering fail-safe action.");
    EXPECT_EQ(Body(r)["data"]["value"], c.value);
  }
}

// A missing key is not an error but means the key "". Both calls reach the same row, so the list
// grows by one entry, not two.
TEST_F(SettingsApiTest, BodyWithoutKeyWorksOnTheEmptyKey) {
  ASSERT_EQ(Call(UpdateSystemSetting, "PUT", R"({"value":"v1"})").status, 200);
  ASSERT_EQ(Call(UpdateSystemSetting, "PUT", R"({"value":"v2","category":"C"})").status, 200);
  auto s = StoredSetting("");
  EXPECT_EQ(s.Value, "v2");
  EXPECT_EQ(s.Category, "C");
  EXPECT_EQ(ListSystemSettings(*db_)->size(), 14u);
}

// With both tables gone every query fails. The standards update answers 404 even then, the same
// reply as for an unknown category, while the settings update reports a 500 of its own.
TEST_F(SettingsApiTest, StorageFailuresHaveTheirOwnAnswers) {
  ASSERT_TRUE(db_->Exec("DROP TABLE system_settings").ok());
  ASSERT_TRUE(db_->Exec("DROP TABLE measurement_standards").ok());
  struct Case {
    HandlerFn handler;
    const char* method;
    const char* body;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {GetMeasurementStandards, "GET", "", 500, R"({"error":"Failed to fetch standards"})"},
      {UpdateMeasurementStandard, "PUT", R"({"category":"Volume"})", 404, R"({"error":"Standard category not found"})"},
      {GetSystemSettings, "GET", "", 500, R"({"error":"Failed to fetch system settings"})"},
      {UpdateSystemSetting, "PUT", R"({"key":"a"})", 500, R"({"error":"Failed to fetch or create setting"})"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.handler, c.method, c.body);
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.body, c.reply);
  }
}

}  // namespace
}  // namespace vm::db
