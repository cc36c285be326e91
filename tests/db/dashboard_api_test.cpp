/*
 * Calls the dashboard handlers GetSections, UpdateSection and SyncState directly with hand-built
 * requests, and checks the answers against the rows left in the database. The default sections
 * come into being on a read, so tests that change one call List() first. Answers are compared as
 * raw text where field order or exact wording matters, and as parsed JSON elsewhere. Stored()
 * reads a section back without going through the handlers, which separates what was answered from
 * what was saved. Failures are provoked in the database itself, by dropping a table or adding a
 * trigger.
 */
#include "db/dashboard_api.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include "db_fixture.h"

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "db/dashboard.h"
#include "db/init_db.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;

// No server or routing is involved: each helper fills in the request fields its handler needs and
// returns the response as it stands. The database handle db_ comes from the base fixture.
class DashboardApiTest : public MigratedDbTest {
 protected:
  // A failed assertion leaves this helper but not the calling test, which runs on with the failure
  // recorded.
  void Exec(const std::string& sql) {
    Status st = db_->Exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  http::Response List() {
    http::Request req;
    req.method = "GET";
    return GetSections(*db_, req);
  }
  // The key goes in as a route parameter, the way a router would hand it over, so it needs no URL
  // escaping.
  http::Response Put(const std::string& key, const std::string& body) {
    http::Request req;
    req.method = "PUT";
    req.params["key"] = key;
    req.body = body;
    return UpdateSection(*db_, req);
  }
  http::Response Sync(const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.body = body;
    return SyncState(*db_, req);
  }
  static json::Value Body(const http::Response& r) { return json::Parse(r.body); }
  // Keeps the order of the answer, so comparing the result with a list checks the sorting as well
  // as the contents.
  static std::vector<std::string> Keys(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["sectionKey"].get<std::string>());
    return out;
  }
  // A missing row or a failed query is recorded as a failure and yields a default section, so the
  // caller's later checks run without dereferencing an empty optional.
  UIDashboardSection Stored(const std::string& key) {
    auto s = FindDashboardSection(*db_, key);
    EXPECT_TRUE(s.ok() && s->has_value()) << key;
    return s.ok() && s->has_value() ? **s : UIDashboardSection{};
  }
};

TEST_F(DashboardApiTest, TheFirstReadCreatesTheDefaults) {
  auto r = List();
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = Body(r);
  EXPECT_EQ(body["success"], true);
  const auto& data = body["data"];
  // Fatal on mismatch, because the checks below index data[0] and data[1].
  ASSERT_EQ(Keys(data), (std::vector<std::string>{"sensors_main", "actuators_main"}));

  // Field order of the record, configuration as a JSON value.
  EXPECT_NE(r.body.find(R"("sectionKey":"sensors_main","title":"Sensors",)"
                        R"("configJson":{"deviceIds":[],"trendPeriodHours":24,"viewMode":"grid"},)"
                        R"("sortOrder":0,"isEnabled":true,"createdAt":")"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("sectionKey":"actuators_main","title":"Actuators",)"
                        R"("configJson":{"deviceIds":[],"viewMode":"grid"},"sortOrder":1,"isEnabled":true,)"),
            std::string::npos)
      << r.body;
  // Version 4 UUID in lower case: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex uuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& s : data) {
    EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), uuidV4)) << s["id"];
    // A fresh row carries one timestamp in both fields; reading the clock twice could make them
    // differ.
    EXPECT_EQ(s["createdAt"], s["updatedAt"]);
    EXPECT_TRUE(ParseJsonTime(s["createdAt"].get<std::string>()).ok());
  }
  EXPECT_NE(data[0]["id"], data[1]["id"]);

  // Stored, and not created again.
  auto again = Body(List())["data"];
  ASSERT_EQ(again.size(), 2u);
  // Equal ids show that the second read found the stored rows, since recreated ones would get new
  // random ids.
  EXPECT_EQ(again[0]["id"], data[0]["id"]);
  EXPECT_EQ(again[1]["id"], data[1]["id"]);
  EXPECT_EQ(json::Dump(Stored("actuators_main").ConfigJSON), R"({"deviceIds":[],"viewMode":"grid"})");
}

// The custom section is inserted before any read, so the first List() finds one stored row and has
// to create both defaults itself.
TEST_F(DashboardApiTest, StoredSectionsComeFirstAndNewDefaultsAfterThem) {
  UIDashboardSection custom;
  custom.ID = "custom-id";
  custom.SectionKey = "custom_x";
  custom.Title = "Custom";
  custom.ConfigJSON = json::Parse(R"({"a":1})");
  custom.SortOrder = 5;
  custom.CreatedAt = custom.UpdatedAt = Now();
  ASSERT_TRUE(InsertDashboardSection(*db_, custom).ok());

  auto data = Body(List())["data"];
  // custom_x leads despite its sort order of 5, because defaults created during a read are
  // appended to the rows already loaded.
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"custom_x", "sensors_main", "actuators_main"}));
  // Later reads order by sort order.
  data = Body(List())["data"];
  // Now all three come from the table, with sort orders 0, 1 and 5.
  EXPECT_EQ(Keys(data), (std::vector<std::string>{"sensors_main", "actuators_main", "custom_x"}));
}

TEST_F(DashboardApiTest, ADisabledDefaultComesBackOnTheNextRead) {
  // Creates the default rows; without them the change below would answer 404.
  List();
  auto r = Put("actuators_main", R"({"isEnabled": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["isEnabled"], false);
  EXPECT_FALSE(Stored("actuators_main").IsEnabled);

  // This read switches the section back on in its answer and, as the check on Stored() shows, in
  // the table too.
  auto data = Body(List())["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1]["isEnabled"], true);
  EXPECT_TRUE(Stored("actuators_main").IsEnabled);

  // Other sections stay hidden.
  UIDashboardSection custom;
  custom.ID = NewRecordId();
  custom.SectionKey = "custom_x";
  custom.IsEnabled = false;
  // Inserted directly as a disabled row whose key is not one of the defaults, so the read that
  // follows must leave its flag alone.
  ASSERT_TRUE(InsertDashboardSection(*db_, custom).ok());
  List();
  EXPECT_FALSE(Stored("custom_x").IsEnabled);
}

TEST_F(DashboardApiTest, AChangeAppliesWhatTheBodyCarries) {
  List();
  // Kept for the fields no change may touch, the id and the creation time.
  const UIDashboardSection before = Stored("sensors_main");
  struct Case {
    const char* body;
    const char* title;
    const char* config;
    int64_t sortOrder;
    bool enabled;
  };
  // Each case starts from the previous one's result.
  const Case cases[] = {
      {R"({"title":"Climate","sortOrder":7})", "Climate", R"({"deviceIds":[],"trendPeriodHours":24,"viewMode":"grid"})",
       7, true},
      {R"({"title":"","sortOrder":0})", "Climate", R"({"deviceIds":[],"trendPeriodHours":24,"viewMode":"grid"})", 0,
       true},
      {R"({"configJson":{"viewMode":"list","deviceIds":["d1"]},"isEnabled":false})", "Climate",
       R"({"deviceIds":["d1"],"viewMode":"list"})", 0, false},
      {R"({"title":null,"sortOrder":null,"isEnabled":null})", "Climate", R"({"deviceIds":["d1"],"viewMode":"list"})", 0,
       false},
      {R"({"configJson":[1,"two"]})", "Climate", R"([1,"two"])", 0, false},
      {R"({"configJson":null})", "Climate", "null", 0, false},
      {R"({})", "Climate", "null", 0, false},
  };
  // An absent or null field leaves the stored value alone, and so does an empty title, while zero
  // and false are real values. After the first case the title is Climate and the order 7; the
  // second sends an empty title and 0, which gives Climate and 0. configJson differs: an explicit
  // null is stored as JSON null, and the empty body after it keeps that null.
  for (const auto& c : cases) {
    auto r = Put("sensors_main", c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    auto data = Body(r)["data"];
    // A new configuration replaces the old one whole: trendPeriodHours is gone once the third case
    // is applied. Dump writes keys in sorted order, so deviceIds comes first although the body
    // sent viewMode first.
    EXPECT_EQ(json::Dump(data["configJson"]), c.config) << c.body;
    auto stored = Stored("sensors_main");
    EXPECT_EQ(stored.Title, c.title) << c.body;
    EXPECT_EQ(json::Dump(stored.ConfigJSON), c.config) << c.body;
    EXPECT_EQ(stored.SortOrder, c.sortOrder) << c.body;
    EXPECT_EQ(stored.IsEnabled, c.enabled) << c.body;
    EXPECT_EQ(stored.ID, before.ID);
    EXPECT_EQ(stored.CreatedAt, before.CreatedAt);
    // Not strictly greater, because two writes can fall within the same clock tick.
    EXPECT_GE(stored.UpdatedAt, before.UpdatedAt);
    EXPECT_EQ(data["title"], c.title);
    EXPECT_EQ(data["sortOrder"], c.sortOrder);
  }
}

TEST_F(DashboardApiTest, ChangesThatCannotApply) {
  List();
  struct Case {
    const char* key;
    const char* body;
    int status;
    const char* answer;
  };
  // A null answer means the error text comes from the decoder and is not pinned down; the loop
  // then asks for a single non-empty error string.
  const Case cases[] = {
      {"custom_x", R"({"isEnabled":false})", 404, R"({"error":"Section not found"})"},
      {"sensors_main", "", 400, R"({"error":"EOF"})"},
      // The body is decoded before the section is looked up.
      {"custom_x", R"({"sortOrder":"x"})", 400, nullptr},
      {"sensors_main", R"({"sortOrder":1.5})", 400, nullptr},
      {"sensors_main", R"({"isEnabled":1})", 400, nullptr},
      {"sensors_main", R"({"title":7})", 400, nullptr},
      {"sensors_main", "[1]", 400, nullptr},
      {"sensors_main", "{", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Put(c.key, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.answer != nullptr) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    } else {
      auto body = Body(r);
      ASSERT_TRUE(body["error"].is_string()) << r.body;
      EXPECT_FALSE(body["error"].get<std::string>().empty());
      EXPECT_EQ(body.size(), 1u);
    }
  }
  // The rejected bodies aimed at this section tried to alter its order, flag and title; the order
  // and flag still have their default values.
  EXPECT_EQ(Stored("sensors_main").SortOrder, 0);
  EXPECT_TRUE(Stored("sensors_main").IsEnabled);
}

TEST_F(DashboardApiTest, AListThatCannotBeReadIsAServerError) {
  Exec("DROP TABLE ui_dashboard_sections");
  // Stdout is captured around the call alone and released before the checks, so that their own
  // output is not swallowed.
  testing::internal::CaptureStdout();
  auto r = List();
  std::string logs = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 500);
  // The client gets a fixed message, not the text of the database error.
  EXPECT_EQ(r.body, R"({"error":"Failed to fetch dashboard sections"})");
  EXPECT_NE(logs.find("Failed to fetch dashboard sections"), std::string::npos) << logs;
}

TEST_F(DashboardApiTest, ADefaultThatCannotBeCreatedIsLeftOut) {
  // As when a simultaneous first read inserted it a moment earlier: the insert is refused.
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON ui_dashboard_sections WHEN NEW.section_key = 'sensors_main' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  testing::internal::CaptureStdout();
  auto r = List();
  std::string logs = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 200);
  // One refused insert does not fail the request: the other default is still created and returned
  // with status 200.
  EXPECT_EQ(Keys(Body(r)["data"]), (std::vector<std::string>{"actuators_main"}));
  EXPECT_NE(logs.find("Failed to create section"), std::string::npos) << logs;
  // The trigger's own text must reach the log, since the answer gives no hint that a section is
  // missing.
  EXPECT_NE(logs.find("refused"), std::string::npos) << logs;
}

TEST_F(DashboardApiTest, SectionKeysAreUnique) {
  List();
  UIDashboardSection twin;
  // A fresh id leaves the section key as the one value that can collide with the stored row.
  twin.ID = NewRecordId();
  twin.SectionKey = "sensors_main";
  Status st = InsertDashboardSection(*db_, twin);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("UNIQUE"), std::string::npos) << st.error().Message();
}

// --- sync-state ---

class SyncStateTest : public DashboardApiTest {
 protected:
  // Three rows for three situations: d1 has its JSON columns filled, d2 has a parent and NULL in
  // the optional columns, and d3 is marked as deleted. The pollInterval of 0 in d1 is there to
  // show that a zero is dropped from the answer.
  void CreateInventory() {
    Exec(R"sql(
      INSERT INTO devices (id, name, type, is_enabled, status, parent_device_id, hardware, config, last_reading,
                           created_at, updated_at, deleted_at) VALUES
        ('d1', 'pH probe', 'SENSOR', 1, 'online', NULL, '{"parentId":"c1","pin":4}',
         '{"driverId":"SENSOR_ANALOG","role":"ph","pollInterval":0}', '{"value":6.1,"unit":"pH"}',
         '2026-01-02 03:04:05+00:00', '2026-01-02 03:04:05+00:00', NULL),
        ('d2', 'Pump', 'ACTUATOR', 0, 'offline', 'd1', NULL, NULL, NULL, NULL, NULL, NULL),
        ('d3', 'Old pump', 'ACTUATOR', 1, 'online', NULL, NULL, NULL, NULL, NULL, NULL, '2026-01-01 00:00:00');
    )sql");
  }
};

TEST_F(SyncStateTest, WithoutDevicesOrPlanNothingIsClaimed) {
  // An empty object and a bare null count as an empty id list. The last body names a device that
  // does not exist, which is no error either.
  for (const char* body : {R"({"deviceIds":[]})", R"({})", "null", R"({"deviceIds":["d1"]})"}) {
    auto r = Sync(body);
    ASSERT_EQ(r.status, 200) << body << " " << r.body;
    EXPECT_EQ(r.body, R"({"data":{"devices":{},"isBusy":false},"success":true})") << body;
  }
}

TEST_F(SyncStateTest, AnswersTheRequestedDevicesThatExist) {
  CreateInventory();
  // Five ids go in and two devices come out: d3 is deleted, nope is unknown, and the repeated d1
  // collapses into one key.
  auto r = Sync(R"({"deviceIds":["d2","d1","d3","nope","d1"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto devices = Body(r)["data"]["devices"];
  ASSERT_EQ(devices.size(), 2u) << r.body;  // deleted and unknown ids are absent
  // Keyed by id, each the device record in its field order.
  EXPECT_NE(r.body.find(R"({"devices":{"d1":{"id":"d1","name":"pH probe","model":"","analyticsLabel":"",)"
                        R"("type":"SENSOR","isEnabled":true,"status":"online",)"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(devices["d1"]["hardware"]["parentId"], "c1");
  EXPECT_EQ(devices["d1"]["config"], json::Parse(R"({"driverId":"SENSOR_ANALOG","role":"ph"})"));
  EXPECT_EQ(devices["d1"]["lastReading"]["value"], 6.1);
  EXPECT_FALSE(devices["d1"].contains("parentDeviceId"));  // null is left out
  EXPECT_EQ(devices["d2"]["isEnabled"], false);
  EXPECT_EQ(devices["d2"]["parentDeviceId"], "d1");
  EXPECT_TRUE(devices["d2"]["lastReading"].is_null());
  // Compared as points in time, because the JSON form and the database form of a timestamp may be
  // written differently.
  EXPECT_EQ(*ParseJsonTime(devices["d1"]["created_at"].get<std::string>()), *ParseDbTime("2026-01-02 03:04:05+00:00"));
}

TEST_F(SyncStateTest, BusyOnlyWhileTheActivePlanRuns) {
  struct Case {
    const char* rows;
    bool busy;
  };
  // The status must match exactly, so a capitalised Running does not count as busy.
  const Case cases[] = {
      {"", false},
      {"('p1', 'running', '', '', '')", true},
      {"('p1', 'paused', '', '', '')", false},
      {"('p1', 'Running', '', '', '')", false},
      {"('p1', 'paused', '', '', ''), ('p2', 'running', '', '', '')", false},  // the first row counts
  };
  for (const auto& c : cases) {
    // The cases reuse the id p1, so the rows of the previous case have to go first.
    Exec("DELETE FROM active_plans");
    // An empty string stands for no plan at all; an INSERT without values would be a syntax error.
    if (*c.rows != '\0')
      Exec(std::string("INSERT INTO active_plans (id, status, source_template_id, name, definition_snapshot) "
                       "VALUES ") +
           c.rows);
    auto r = Sync(R"({"deviceIds":[]})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Body(r)["data"]["isBusy"], c.busy) << c.rows;
  }
}

TEST_F(SyncStateTest, BodiesAndFailures) {
  struct Case {
    const char* body;
    int status;
  };
  // Both malformed JSON and well-formed JSON of the wrong type give 400, including a single id
  // that is not a string.
  const Case bodies[] = {
      {"", 400}, {"{", 400}, {R"({"deviceIds":"d1"})", 400}, {R"({"deviceIds":[1]})", 400}, {"[1]", 400}};
  for (const auto& c : bodies) {
    auto r = Sync(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(Body(r)["error"].is_string()) << r.body;
  }
  EXPECT_EQ(Sync("").body, R"({"error":"EOF"})");

  // A devices table that cannot be read.
  Exec("DROP TABLE devices");
  // SQLite accepts a view over a missing table and fails when it is queried, so the error arises
  // while the handler reads the devices.
  Exec("CREATE VIEW devices AS SELECT id FROM gone");
  auto r = Sync(R"({"deviceIds":["d1"]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Failed to fetch device states"})");
  // No ids: nothing to read.
  EXPECT_EQ(Sync(R"({"deviceIds":[]})").status, 200);
}

}  // namespace
}  // namespace vm::db
