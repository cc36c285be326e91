/*
 * Checks that the time service's zone is kept in the settings table, using SqliteSettingsStore on
 * a real database file. SetTimezone changes the running service and saves through the store, and
 * LoadSettings on a newly built service reads the "Time" category back. Saving finishes separately
 * from the call, so WaitForSaves has to come before a test reads the row or reopens the database.
 * The manual clock stands at kStart, which lets times be compared exactly.
 */
#include "db/settings_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/time_api.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/init_db.h"
#include "db/settings_repo.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// 10:00:00.123456789 UTC on a winter day. The odd nanoseconds reveal any rounding in formatting or
// storage, and January keeps Sofia at +02:00, without summer time.
const vm::Time kStart =
    vm::Time(duration_cast<vm::Time::duration>(sys_days(2026y / January / 15).time_since_epoch() + 10h + 123456789ns));

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string; the result is a
    // fresh directory for each test.
    std::string tmpl = (fs::temp_directory_path() / "vm_db_time_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Reopen();
  }
  void TearDown() override {
    // The pool is closed before its files are deleted.
    db_.reset();
    fs::remove_all(dir_);
  }
  // A new pool on the same file, as a restart of the process sees it.
  void Reopen() {
    // The old pool goes first, so nothing it holds in memory can answer for the file. If opening
    // fails, db_ stays null.
    db_.reset();
    auto db = OpenAndMigrate((dir_ / "vm.db").string(), false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }
  // Writes a row without going through the service, for values or categories that SetTimezone
  // would not produce. A failed ASSERT leaves only this helper; the calling test carries on.
  void Store(const std::string& key, const std::string& value, const std::string& category) {
    SystemSetting s;
    s.Key = key;
    s.Value = value;
    s.Category = category;
    s.DataType = "string";
    ASSERT_TRUE(SaveSystemSetting(*db_, s).ok());
  }
  // A started service on the current pool, as start-up builds it.
  std::string LoadedZone() {
    // Store and service are built anew on each call, so the zone can only come from the database
    // or the default.
    SqliteSettingsStore store(*db_);
    TimeService time(&store, clock_);
    time.LoadSettings();
    return time.TimezoneName();
  }

  fs::path dir_;
  std::unique_ptr<Database> db_;
  ManualClock clock_{kStart};
};

TEST_F(SettingsStoreTest, FreshDatabaseStartsOnUtc) {
  SqliteSettingsStore store(*db_);
  TimeService time(&store, clock_);
  time.LoadSettings();
  http::Request req;
  http::Response r = GetTimeStatus(time, req);
  ASSERT_EQ(r.status, 200);
  json::Value data = json::Parse(r.body)["data"];
  EXPECT_EQ(data["timezone"], "UTC");
  EXPECT_EQ(data["isSimulating"], false);
  EXPECT_EQ(data["simulationOffset"], "0s");
  EXPECT_EQ(data["localNow"], "2026-01-15T10:00:00.123456789Z");
  // "now" is the process's own zone, written as every record writes its times.
  EXPECT_EQ(data["now"], FormatJsonTime(kStart));
}

TEST_F(SettingsStoreTest, ZoneSetThroughTheEndpointSurvivesARestart) {
  {
    // The block ends the service and its store before Reopen destroys the pool they were built on.
    SqliteSettingsStore store(*db_);
    TimeService time(&store, clock_);
    time.LoadSettings();
    http::Request req;
    req.method = "POST";
    req.body = R"({"timezone":"Europe/Sofia"})";
    http::Response r = SetTimezone(time, req);
    ASSERT_EQ(r.status, 200) << r.body;
    // 10:00 UTC plus two hours gives 12:00 with the offset +02:00; the fraction stays intact.
    EXPECT_EQ(json::Parse(r.body)["data"]["localNow"], "2026-01-15T12:00:00.123456789+02:00");
    time.WaitForSaves();
  }
  Reopen();
  EXPECT_EQ(LoadedZone(), "Europe/Sofia");

  auto row = FindSystemSetting(*db_, "system.timezone");
  ASSERT_TRUE(row.ok()) << row.error().Message();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->Value, "Europe/Sofia");
  EXPECT_EQ((*row)->Category, "Time");
  EXPECT_EQ((*row)->DataType, "string");
  EXPECT_EQ((*row)->Description, "System time configuration");
  // Equality with kStart shows that the row is stamped from the service's clock, not the system's,
  // and that nanoseconds survive storage.
  EXPECT_EQ((*row)->UpdatedAt, kStart);
}

TEST_F(SettingsStoreTest, LaterSaveReplacesTheRow) {
  SqliteSettingsStore store(*db_);
  TimeService time(&store, clock_);
  ASSERT_TRUE(time.SetTimezone("Asia/Tokyo").ok());
  // Waiting after each change fixes the order of the two saves, so the second zone must be the one
  // that remains.
  time.WaitForSaves();
  ASSERT_TRUE(time.SetTimezone("America/New_York").ok());
  time.WaitForSaves();
  auto rows = store.ListCategory("Time");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // The seeded rows of the category come first, the zone row once after them.
  std::vector<std::string> keys, zones;
  for (const auto& r : *rows) {
    keys.push_back(r.key);
    if (r.key == "system.timezone") zones.push_back(r.value);
  }
  // A save that inserted instead of replacing would show up as a fourth key.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"system.max_pause_minutes", "system.pause_timeout_action", "system.timezone"}));
  EXPECT_EQ(zones, std::vector<std::string>{"America/New_York"});
  Reopen();
  EXPECT_EQ(LoadedZone(), "America/New_York");
}

TEST_F(SettingsStoreTest, StoredZoneThatDoesNotResolveFallsBackToUtc) {
  Store("system.timezone", "Nowhere/Town", "Time");
  EXPECT_EQ(LoadedZone(), "UTC");
}

// The key alone is not enough: the row exists and is listed under "General", but the service loads
// only "Time" and so stays on UTC.
TEST_F(SettingsStoreTest, ZoneRowOfAnotherCategoryIsNotRead) {
  Store("system.timezone", "Asia/Tokyo", "General");
  EXPECT_EQ(LoadedZone(), "UTC");
  SqliteSettingsStore store(*db_);
  auto general = store.ListCategory("General");
  ASSERT_TRUE(general.ok());
  ASSERT_EQ(general->size(), 1u);
  EXPECT_EQ((*general)[0].key, "system.timezone");
}

TEST_F(SettingsStoreTest, MissingTableFailsReadsAndSavesButNotTheService) {
  ASSERT_TRUE(db_->Exec("DROP TABLE system_settings").ok());
  SqliteSettingsStore store(*db_);
  auto rows = store.ListCategory("Time");
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().Message().find("system_settings"), std::string::npos) << rows.error().Message();

  TimeService time(&store, clock_);
  time.LoadSettings();
  EXPECT_EQ(time.TimezoneName(), "UTC");
  // Succeeds although the table is gone, since the zone changes in memory and the failed save is
  // not reported here. The direct SaveSetting call below does return the error.
  ASSERT_TRUE(time.SetTimezone("Europe/Sofia").ok());
  time.WaitForSaves();
  EXPECT_EQ(time.TimezoneName(), "Europe/Sofia");
  EXPECT_FALSE(time.SaveSetting("system.timezone", "Europe/Sofia", "string").ok());
}

}  // namespace
}  // namespace vm::db
