// The resource records through their service and their routes, over a real SQLite file.
#include <gtest/gtest.h>

#include <string>

#include "db/resource_profile_store.h"
#include "resource_fixture.h"

namespace vm::analytics {
namespace {

using namespace std::chrono_literals;

// A valid profile to start from. SortOrder is left at its default, which lets the service choose
// the place, and DeviceFilters is JSON text held in a string, not a list.
db::ResourceProfile ProfileNamed(const std::string& name) {
  db::ResourceProfile p;
  p.Name = name;
  p.Unit = "ml";
  p.DeviceFilters = R"(["pump-a"])";
  return p;
}

// The id and the inactive flag in the body are ignored, and the new id has the 36 characters of a
// UUID's text form. A sort order of 0 counts as not given, so A gets 0 and B gets 1, while the
// explicit 5 of C is kept.
TEST_F(ResourceTest, CreationSetsANewIdActiveAndTheNextSortOrder) {
  auto body = json::Parse(R"({"id":"mine","name":"A","isActive":false,"sortOrder":0,"deviceFilters":"[\"x\"]"})");
  auto given = db::ResourceProfile::FromJson(body);
  ASSERT_TRUE(given.ok()) << given.error().Message();
  auto first = profiles_->CreateProfile(*given);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_NE(first->ID, "mine");
  EXPECT_EQ(first->ID.size(), 36u);
  EXPECT_TRUE(first->IsActive);
  EXPECT_EQ(first->SortOrder, 0);
  auto second = profiles_->CreateProfile(ProfileNamed("B"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->SortOrder, 1);
  auto fifth = ProfileNamed("C");
  fifth.SortOrder = 5;
  EXPECT_EQ(profiles_->CreateProfile(fifth)->SortOrder, 5);
  // Stock profiles count their own table.
  db::ResourceStockProfile tank;
  tank.Name = "Tank";
  // The profiles table already holds a sort order of 5 here, so starting again at 0 shows that the
  // two tables are numbered apart.
  EXPECT_EQ(profiles_->CreateStockProfile(tank)->SortOrder, 0);
  EXPECT_EQ(profiles_->CreateStockProfile(tank)->SortOrder, 1);

  auto list = profiles_->ListProfiles();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "A");
  EXPECT_EQ((*list)[2].Name, "C");
  // Both times come out equal at creation, so a later difference between them means that the
  // record was updated.
  auto stored = Rows("SELECT is_active, created_at, updated_at FROM resource_profiles WHERE name = 'A'");
  EXPECT_EQ(stored[0]["is_active"], "1");
  EXPECT_EQ(stored[0]["created_at"], stored[0]["updated_at"]);
}

// Compares the full row before and after, column by column, so a column that the update rewrites
// by accident fails by name.
TEST_F(ResourceTest, AnUpdateChangesOnlyTheGivenMembersAndUpdatedAt) {
  auto p = profiles_->CreateProfile(ProfileNamed("A"));
  ASSERT_TRUE(p.ok());
  const auto before = Rows("SELECT * FROM resource_profiles")[0];
  // The service takes its time from this clock. Without the step, updated_at would be written with
  // the same value and the check that it changed would fail.
  clock_.Advance(90s);
  auto updated = profiles_->UpdateProfile(p->ID, {{"deviceFilters", R"(["pump-b"])"}});
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(updated->DeviceFilters, R"(["pump-b"])");
  // The labels are parsed from the filter text, so they follow the update without being stored
  // themselves.
  EXPECT_EQ(updated->Labels(), std::vector<std::string>{"pump-b"});
  const auto after = Rows("SELECT * FROM resource_profiles")[0];
  for (const auto& [column, value] : before) {
    if (column == "device_filters" || column == "updated_at") {
      EXPECT_NE(after.at(column), value) << column;
    } else {
      EXPECT_EQ(after.at(column), value) << column;
    }
  }
  // The column name works as well as the JSON key.
  EXPECT_EQ(profiles_->UpdateProfile(p->ID, {{"sort_order", 7}})->SortOrder, 7);
}

// Members are checked before anything is written. A refused update names the column or the JSON
// type at fault, and numbers are not rounded to fit: 1.5 is an error for an integer column.
TEST_F(ResourceTest, AnUpdateThatCannotBeStoredChangesNothing) {
  auto p = profiles_->CreateProfile(ProfileNamed("A"));
  ASSERT_TRUE(p.ok());
  const auto before = Rows("SELECT * FROM resource_profiles");
  struct Case {
    MemberValues members;
    std::string error;
  };
  // The first case pairs a valid name with an unknown column, which shows that one bad member
  // refuses the whole update. Null is refused for deviceFilters, a plain string, whereas
  // stockSourceId accepts it as a way to unlink.
  const Case cases[] = {
      {{{"name", "B"}, {"colour", "red"}}, "no such column: colour"},
      {{{"id", "other"}}, "the column id cannot be changed"},
      {{{"createdAt", "2025-01-01T00:00:00Z"}}, "the column created_at cannot be changed"},
      {{{"deviceFilters", json::Parse(R"(["a"])")}},
       "json: cannot unmarshal array into field ResourceProfile.deviceFilters of type string"},
      {{{"deviceFilters", nullptr}},
       "json: cannot unmarshal null into field ResourceProfile.deviceFilters of type string"},
      {{{"sortOrder", 1.5}}, "json: cannot unmarshal number 1.5 into field ResourceProfile.sortOrder of type int"},
      {{{"isActive", "no"}}, "json: cannot unmarshal string into field ResourceProfile.isActive of type bool"},
      {{{"updatedAt", "yesterday"}},
       "json: cannot unmarshal string into field ResourceProfile.updatedAt of type time.Time"},
  };
  for (const auto& c : cases) {
    auto r = profiles_->UpdateProfile(p->ID, c.members);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Had the first case stored its valid half, the name would now be B.
  EXPECT_EQ(Rows("SELECT * FROM resource_profiles"), before);
}

// The link is optional: null in the update becomes NULL in the column, and the member then
// disappears from the JSON.
TEST_F(ResourceTest, ANullStockLinkUnlinksAndADeactivatedProfileIsGoneForUpdates) {
  auto p = ProfileNamed("A");
  p.StockSourceID = "tank-1";
  auto stored = profiles_->CreateProfile(p);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->ToJson()["stockSourceId"], "tank-1");
  auto unlinked = profiles_->UpdateProfile(stored->ID, {{"stockSourceId", nullptr}});
  ASSERT_TRUE(unlinked.ok());
  EXPECT_FALSE(unlinked->ToJson().contains("stockSourceId"));
  EXPECT_EQ(Rows("SELECT stock_source_id FROM resource_profiles")[0]["stock_source_id"], "<null>");

  // Deactivating is itself an ordinary update and succeeds, but it is the last one: afterwards the
  // service answers as it does for an id that does not exist, so this call cannot bring the
  // profile back.
  ASSERT_TRUE(profiles_->UpdateProfile(stored->ID, {{"isActive", false}}).ok());
  EXPECT_TRUE(profiles_->ListProfiles()->empty());
  auto again = profiles_->UpdateProfile(stored->ID, {{"name", "B"}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "record not found");
  EXPECT_EQ(profiles_->UpdateProfile("nobody", {{"name", "B"}}).error().Message(), "record not found");
}

// Adding to a stock first looks for an active stock profile, and an inactive one and a deleted one
// give the same error.
TEST_F(ResourceTest, RefillsAndCheckpointsNeedAnActiveStock) {
  db::ResourceStockProfile tank;
  tank.Name = "Tank";
  auto stock = profiles_->CreateStockProfile(tank);
  ASSERT_TRUE(stock.ok());
  db::ResourceRefill refill;
  refill.Amount = 5;
  refill.RefillDate = "2025-03-01";
  // The stock given as an argument wins over the one named in the record, so a refill cannot end
  // up under another stock.
  refill.StockProfileID = "elsewhere";
  auto first = profiles_->AddRefill(stock->ID, refill);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->StockProfileID, stock->ID);
  EXPECT_GT(first->ID, 0);
  // Both refills have the date 2025-03-01. Moving the clock gives them different creation times,
  // which is what decides their order in the list.
  clock_.Advance(1s);
  refill.Amount = 7;
  ASSERT_TRUE(profiles_->AddRefill(stock->ID, refill).ok());
  // Equal dates: the newest written first.
  auto list = profiles_->ListRefills(stock->ID);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Amount, 7);
  EXPECT_EQ((*list)[1].Amount, 5);

  // An empty note counts as none and is left out of the JSON. The checkpoint is stamped with the
  // service's clock, not with a time from the caller.
  auto cp = profiles_->AddStockCheckpoint(stock->ID, "", 12.5);
  ASSERT_TRUE(cp.ok());
  EXPECT_EQ(cp->CheckpointTime, clock_.Now());
  EXPECT_FALSE(cp->ToJson().contains("note"));
  EXPECT_EQ(profiles_->ListStockCheckpoints(stock->ID)->size(), 1u);

  ASSERT_TRUE(profiles_->UpdateStockProfile(stock->ID, {{"isActive", false}}).ok());
  EXPECT_EQ(profiles_->AddRefill(stock->ID, refill).error().Message(), "stock profile not found or inactive");
  EXPECT_EQ(profiles_->AddStockCheckpoint(stock->ID, "n", 1).error().Message(), "stock profile not found or inactive");
  // Deletes through the store, since the refusal has to hold for a missing row as well as for one
  // marked inactive.
  ASSERT_TRUE(db::DeleteStockProfile(*db_, stock->ID).ok());
  EXPECT_EQ(profiles_->AddRefill(stock->ID, refill).error().Message(), "stock profile not found or inactive");
  // What was added before stays listed.
  EXPECT_EQ(profiles_->ListRefills(stock->ID)->size(), 2u);
  // Still the two from before: the refused calls wrote nothing, and deleting the stock did not
  // take its refills along.
  EXPECT_EQ(Count("resource_refills"), 2);
}

// Active entries come from the devices table and need the exact type ACTUATOR, a label and no
// deletion mark. Historical ones come from the compact tier, where the type may be in either case.
// Within each group the labels are in alphabetical order.
TEST_F(ResourceTest, AvailableDevicesListActiveLabelsBeforeHistoricalOnes) {
  Exec(
      "INSERT INTO devices (id, name, type, analytics_label, resource_role) VALUES "
      "('d1', 'Pump B', 'ACTUATOR', 'pump-b', 'water'), ('d2', 'Pump Z', 'ACTUATOR', 'pump-z', 'acid'), "
      "('d3', 'Lower', 'actuator', 'pump-lower', 'water'), ('d4', 'Probe', 'SENSOR', 'ph', 'ph'), "
      "('d5', 'Unlabelled', 'ACTUATOR', NULL, ''), ('d6', 'Gone', 'ACTUATOR', 'pump-gone', 'water')");
  // Marked as deleted with the row left in place, so pump-gone drops out of the active group and
  // appears through its history.
  Exec("UPDATE devices SET deleted_at = '2025-01-01 00:00:00' WHERE id = 'd6'");
  // These rows cover the merging: pump-b is already active, so its older name is not listed again;
  // the two buckets of pump-a give one entry; ph belongs to a sensor and is left out. The device
  // behind pump-lower still exists, but its lower-case type makes it historical.
  Exec(
      "INSERT INTO sensor_readings_compact (device_id, device_name, analytics_label, resource_role, device_type, "
      "bucket_start, bucket_end) VALUES "
      "('d1', 'Old pump B', 'pump-b', 'water', 'ACTUATOR', '2024-01-01 00:00:00', '2024-01-01 00:30:00'), "
      "('d7', 'Retired', 'pump-a', 'water', 'actuator', '2024-01-01 00:00:00', '2024-01-01 00:30:00'), "
      "('d7', 'Retired', 'pump-a', 'water', 'actuator', '2024-01-01 00:30:00', '2024-01-01 01:00:00'), "
      "('d3', 'Lower', 'pump-lower', 'water', 'actuator', '2024-01-01 00:00:00', '2024-01-01 00:30:00'), "
      "('d4', 'Probe', 'ph', 'ph', 'SENSOR', '2024-01-01 00:00:00', '2024-01-01 00:30:00'), "
      "('d6', 'Gone', 'pump-gone', 'water', 'ACTUATOR', '2024-01-01 00:00:00', '2024-01-01 00:30:00')");
  auto list = profiles_->GetAvailableDevices();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> got;
  for (const auto& d : *list) got.push_back(d.Status + " " + d.AnalyticsLabel + " " + d.DeviceName);
  EXPECT_EQ(got, (std::vector<std::string>{"active pump-b Pump B", "active pump-z Pump Z", "historical pump-a Retired",
                                           "historical pump-gone Gone", "historical pump-lower Lower"}));
}

// The routes: binding failures answer 400 before any write, record failures 500 with the text.
TEST_F(ResourceTest, TheRoutesBindBeforeTheyWriteAndAnswerTheEnvelope) {
  // The filters have to arrive as a string holding JSON; a real array fails to bind, and the count
  // of 0 shows that nothing was written.
  ResourceReply r = Call("POST", "/profiles", R"({"name":"A","deviceFilters":["pump-a"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["success"], false);
  EXPECT_EQ(Count("resource_profiles"), 0);
  EXPECT_EQ(Call("POST", "/profiles", "not json").status, 400);

  r = Call("POST", "/profiles", R"({"name":"A","deviceFilters":"[\"pump-a\"]"})");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  const std::string id = r.body["data"]["id"];
  // Valid JSON, but an update needs an object of members, so it already fails at binding. An
  // unknown member does bind and is refused later by the service, hence the 500 further down.
  EXPECT_EQ(Call("PUT", "/profiles/" + id, "[1]").status, 400);
  r = Call("PUT", "/profiles/" + id, R"({"nope":1})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json::Parse(R"({"success":false,"error":"no such column: nope"})"));
  EXPECT_EQ(Call("PUT", "/profiles/" + id, R"({"isActive":false})").status, 200);
  r = Call("PUT", "/profiles/" + id, R"({"name":"B"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "record not found");
  // The profile list is an empty array when nothing is active, unlike the null lists of the
  // dashboard.
  EXPECT_EQ(Call("GET", "/profiles").body["data"], json::Value::array());

  // Deleting what is not there counts as success, so a client may repeat the request.
  r = Call("DELETE", "/profiles/unknown");
  EXPECT_EQ(r.body, json::Parse(R"({"success":true,"message":"Profile deleted"})"));

  r = Call("POST", "/stock", R"({"name":"Tank","unit":"l"})");
  ASSERT_EQ(r.status, 200);
  const std::string stock = r.body["data"]["id"];
  // The body names another stock, and the id in the path replaces it.
  r = Call("POST", "/stock/" + stock + "/refills",
           R"({"stockProfileId":"other","amount":2,"refillDate":"2025-03-01"})");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body["data"]["stockProfileId"], stock);
  EXPECT_FALSE(r.body["data"].contains("price"));
  // A required amount of 0 is treated like a missing one, so a stock cannot be reconciled to empty
  // with a plain 0 through this route.
  EXPECT_EQ(Call("POST", "/stock/" + stock + "/reconcile", R"({"actualAmount":0})").status, 400);
  EXPECT_EQ(Call("POST", "/stock/" + stock + "/reconcile", R"({"note":"x"})").status, 400);
  EXPECT_EQ(Count("resource_stock_checkpoints"), 0);
  r = Call("POST", "/stock/missing/reconcile", R"({"actualAmount":3})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "stock profile not found or inactive");
  r = Call("POST", "/stock/" + stock + "/reconcile", R"({"actualAmount":12.5})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"]["actualAmount"], 12.5);
  EXPECT_FALSE(r.body["data"].contains("note"));
  EXPECT_EQ(Call("GET", "/stock/" + stock + "/checkpoints").body["data"].size(), 1u);

  // Ids that are not numbers are answered with success and delete nothing: the one refill is still
  // counted after the loop.
  for (const char* bad : {"abc", "1x", ""}) {
    r = Call("DELETE", std::string("/refills/") + bad);
    if (std::string(bad).empty()) continue;  // no such route
    EXPECT_EQ(r.body, json::Parse(R"({"success":true,"message":"Refill deleted"})")) << bad;
  }
  EXPECT_EQ(Count("resource_refills"), 1);
  // Refill ids are integers in the JSON, unlike the text ids of profiles and stocks, so the id is
  // turned into text for the path.
  const std::string refillId =
      std::to_string(Call("GET", "/stock/" + stock + "/refills").body["data"][0]["id"].get<int64_t>());
  EXPECT_EQ(Call("DELETE", "/refills/" + refillId).status, 200);
  EXPECT_EQ(Count("resource_refills"), 0);
  EXPECT_EQ(Call("DELETE", "/checkpoints/x").body["message"], "Checkpoint deleted");
  EXPECT_EQ(Call("DELETE", "/stock/" + stock).body["message"], "Stock profile deleted");
  // The stock's row is really removed, in contrast to an isActive of false, which hides a record
  // and keeps its row.
  EXPECT_EQ(Count("resource_stock_profiles"), 0);
}

}  // namespace
}  // namespace vm::analytics
