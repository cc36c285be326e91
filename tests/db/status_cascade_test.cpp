/*
 * Runs the controller and device cascades on a small tree in a real database file and checks the
 * changed rows, the published event and the log. A controller cascade updates the controller and
 * its devices before the relays, and publishes one event once all of that has succeeded. Events
 * reach the fixture through handlers on the bus's executor, so Events and ClearEvents wait for it
 * to go idle before touching the shared list. Rows start with an old fixed time stamp, which tells
 * written rows from untouched ones.
 */
#include "db/status_cascade.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "db/init_db.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;

// Must stay the same text as the updated_at literals in the inserts below: a row that still
// carries it counts as not written.
constexpr const char* kOld = "2020-01-01 00:00:00";

// A migrated database with the inventory's tables reduced to the columns the cascade uses, and a
// small device tree:
//
//   controller c1 "Greenhouse A" (online)            controller c2 (online)
//     d1  wired to c1, online                          d8  wired to c2, online
//       d2  child of d1, online                      relay r3 of c2, online
//         d3  child of d2, online, not enabled
//     d4  wired to c1, disabled, not enabled
//     d4e wired to c1, disabled, enabled
//     d5  names c1 as its parent device, online
//     d6  wired to c1, online, deleted
//     d9  wired to c1, error
//     d10 hardware that is not JSON, online
//   relays of c1: r1 online, r2 disabled, r4 online but deleted
class CascadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vm_db_cascade_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = OpenAndMigrate((dir_ / "vm.db").string(), false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    // The rows also vary how a missing link is stored: parent_device_id is NULL or, for d4, an
    // empty string, and hardware is NULL for d3, an object without parentId for d2 and d5, and
    // cut-off JSON for d10. Controller c3 has an empty name, for the test in which the id takes
    // its place.
    Exec(R"sql(
      INSERT INTO controllers (id, name, status, updated_at, deleted_at) VALUES
                                     ('c1', 'Greenhouse A', 'online', '2020-01-01 00:00:00', NULL),
                                     ('c2', 'Tent', 'online', '2020-01-01 00:00:00', NULL),
                                     ('c3', '', 'online', '2020-01-01 00:00:00', NULL);
      INSERT INTO devices (id, status, updated_at, deleted_at, is_enabled, parent_device_id, hardware) VALUES
        ('d1', 'online', '2020-01-01 00:00:00', NULL, 1, NULL, '{"parentId":"c1","port":"D1"}'),
        ('d2', 'online', '2020-01-01 00:00:00', NULL, 1, 'd1', '{}'),
        ('d3', 'online', '2020-01-01 00:00:00', NULL, 0, 'd2', NULL),
        ('d4', 'disabled', '2020-01-01 00:00:00', NULL, 0, '', '{"parentId":"c1"}'),
        ('d4e', 'disabled', '2020-01-01 00:00:00', NULL, 1, NULL, '{"parentId":"c1"}'),
        ('d5', 'online', '2020-01-01 00:00:00', NULL, 1, 'c1', '{}'),
        ('d6', 'online', '2020-01-01 00:00:00', '2024-05-01 00:00:00', 1, NULL, '{"parentId":"c1"}'),
        ('d8', 'online', '2020-01-01 00:00:00', NULL, 1, NULL, '{"parentId":"c2"}'),
        ('d9', 'error', '2020-01-01 00:00:00', NULL, 1, NULL, '{"parentId":"c1"}'),
        ('d10', 'online', '2020-01-01 00:00:00', NULL, 1, NULL, '{"parentId":');
      INSERT INTO relays (id, controller_id, status, updated_at, deleted_at) VALUES
                                ('r1', 'c1', 'online', '2020-01-01 00:00:00', NULL),
                                ('r2', 'c1', 'disabled', '2020-01-01 00:00:00', NULL),
                                ('r3', 'c2', 'online', '2020-01-01 00:00:00', NULL),
                                ('r4', 'c1', 'online', '2020-01-01 00:00:00', '2024-05-01 00:00:00');
    )sql");
    // Only these topics are recorded. A status that publishes under another one would look as if
    // it sent nothing, so a new topic must be added here.
    for (const char* topic : {"DEVICE_OFFLINE", "DEVICE_ONLINE", "DEVICE_DISABLED", "DEVICE_SLEEPING",
                              "DEVICE_UPDATING", "DEVICE_ERROR", "DEVICE_MAINTENANCE"}) {
      bus_.Subscribe(topic, [this](const bus::EventPayload& p) {
        // Handlers run on the bus's executor while the test thread may be reading the list.
        std::lock_guard lk(mu_);
        events_.push_back(p);
      });
    }
  }
  void TearDown() override {
    // The handlers use mu_ and events_, which are declared after bus_ and therefore destroyed
    // before it. Pending handlers must finish while both still exist.
    bus_.Executor().WaitIdle();
    db_.reset();
    fs::remove_all(dir_);
  }

  // A failed ASSERT returns from this helper only, so the test continues after a statement that
  // did not run.
  void Exec(const std::string& sql) {
    Status st = db_->Exec(sql);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // Binds one argument and returns the first column of the first row. No row and a NULL value both
  // give nullopt.
  std::optional<std::string> Scalar(const std::string& sql, const std::string& arg) {
    return db_->With([&](SQLite::Database& c) -> std::optional<std::string> {
      SQLite::Statement q(c, sql);
      q.bind(1, arg);
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
      return q.getColumn(0).getString();
    });
  }
  // Dereferences without checking, so the id must name an existing row with a status. Soft-deleted
  // rows are found too, which lets tests prove that they were left alone.
  std::string DeviceStatus(const std::string& id) { return *Scalar("SELECT status FROM devices WHERE id = ?", id); }
  std::string RelayStatus(const std::string& id) { return *Scalar("SELECT status FROM relays WHERE id = ?", id); }
  // A table name cannot be a bound parameter, so it is joined into the text; the id is bound.
  std::string Updated(const std::string& table, const std::string& id) {
    return *Scalar("SELECT updated_at FROM " + table + " WHERE id = ?", id);
  }
  std::vector<bus::EventPayload> Events() {
    // The wait comes before the lock. The other way round, a handler would block on mu_ while this
    // thread waited for it to finish.
    bus_.Executor().WaitIdle();
    std::lock_guard lk(mu_);
    return events_;
  }
  void ClearEvents() {
    // Without the wait, a late event of an earlier step could arrive after the clear and be
    // counted for the next one.
    bus_.Executor().WaitIdle();
    std::lock_guard lk(mu_);
    events_.clear();
  }
  Status Cascade(const std::string& id, const std::string& status) {
    return CascadeControllerStatus(*db_, bus_, id, status);
  }

  fs::path dir_;
  std::unique_ptr<Database> db_;
  bus::EventBus bus_;
  std::mutex mu_;
  std::vector<bus::EventPayload> events_;
};

// Both directions run on the same rows, so the second half starts from what the first left behind.
// Going offline changes only rows that are online. Coming back changes only rows that are offline
// or disabled, and there is_enabled decides a device's result.
TEST_F(CascadeTest, OfflineThenOnlineCarriesTheControllerStatusThroughTheTree) {
  struct Row {
    const char* id;
    const char* afterOffline;
    const char* afterOnline;
  };
  // The way back does not restore the starting state. d3 goes from online to offline, but being
  // not enabled it ends as disabled; d4e starts as disabled and ends online because it is enabled.
  const Row devices[] = {
      {"d1", "offline", "online"},     // wired by hardware
      {"d2", "offline", "online"},     // child
      {"d3", "offline", "disabled"},   // grandchild, not enabled
      {"d4", "disabled", "disabled"},  // disabled stays disabled
      {"d4e", "disabled", "online"},   // disabled but enabled comes back online
      {"d5", "offline", "online"},     // names the controller as its parent
      {"d6", "online", "online"},      // deleted: never touched
      {"d8", "online", "online"},      // other controller
      {"d9", "error", "error"},        // neither online nor restorable
      {"d10", "online", "online"},     // unreadable hardware names no controller
  };
  // Relays are restored without an enabled check: r2 starts as disabled, like d4, yet comes back
  // online.
  const Row relays[] = {
      {"r1", "offline", "online"},
      {"r2", "disabled", "online"},
      {"r3", "online", "online"},
      {"r4", "online", "online"},
  };

  ASSERT_TRUE(Cascade("c1", "offline").ok());
  EXPECT_EQ(*Scalar("SELECT status FROM controllers WHERE id = ?", "c1"), "offline");
  EXPECT_NE(Updated("controllers", "c1"), kOld);
  for (const auto& r : devices) EXPECT_EQ(DeviceStatus(r.id), r.afterOffline) << r.id;
  for (const auto& r : relays) EXPECT_EQ(RelayStatus(r.id), r.afterOffline) << r.id;
  // Only changed rows are stamped.
  EXPECT_NE(Updated("devices", "d3"), kOld);
  // Untouched for different reasons: d4 and r2 were already disabled, which offline does not
  // override, and d6 is deleted.
  EXPECT_EQ(Updated("devices", "d4"), kOld);
  EXPECT_EQ(Updated("devices", "d6"), kOld);
  EXPECT_EQ(Updated("relays", "r2"), kOld);

  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "DEVICE_OFFLINE");
  // A time in seconds would be around 1.7 billion and fail this bound, so the check tells
  // milliseconds from seconds.
  EXPECT_GT(events[0].Timestamp, 1'000'000'000'000);  // Unix milliseconds
  // Comparing the dumped text pins the complete set of keys as well as their values, so an extra
  // field would fail too.
  EXPECT_EQ(json::Dump(events[0].DataOrNull()),
            R"j({"id":"c1","msg":"Controller Greenhouse A lost connection (all linked devices set offline)",)j"
            R"j("name":"Greenhouse A","status":"offline"})j");
  EXPECT_TRUE(events[0].SessionID.empty());
  EXPECT_TRUE(events[0].NodeID.empty());
  EXPECT_EQ(events[0].Meta, nullptr);

  // Drops the offline event, so that the count of one below covers the return alone.
  ClearEvents();
  ASSERT_TRUE(Cascade("c1", "online").ok());
  for (const auto& r : devices) EXPECT_EQ(DeviceStatus(r.id), r.afterOnline) << r.id;
  for (const auto& r : relays) EXPECT_EQ(RelayStatus(r.id), r.afterOnline) << r.id;
  events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "DEVICE_ONLINE");
  EXPECT_EQ(events[0].DataOrNull()["msg"], "Controller Greenhouse A reconnected (devices synced)");
}

TEST_F(CascadeTest, TheSameStatusAgainWritesAndPublishesNothing) {
  ASSERT_TRUE(Cascade("c1", "offline").ok());
  ClearEvents();
  // Plants two differences that a second run would remove: the controller gets the old stamp and
  // d1 is set back to online under an offline controller. Both are still there afterwards, so the
  // cascade ends as soon as the controller already has the status.
  Exec(
      "UPDATE controllers SET updated_at = '2020-01-01 00:00:00'; UPDATE devices SET status = 'online' WHERE id = "
      "'d1'");

  ASSERT_TRUE(Cascade("c1", "offline").ok());
  EXPECT_EQ(Updated("controllers", "c1"), kOld);
  EXPECT_EQ(DeviceStatus("d1"), "online");
  EXPECT_TRUE(Events().empty());
}

// A status other than online or offline is not selective: it also overwrites disabled (d4, r2) and
// error (d9). Deleted rows, rows of another controller and d10 with its unreadable hardware stay
// as they were.
TEST_F(CascadeTest, OtherStatusesReachEveryRowAndSurviveTheReturnOnline) {
  ASSERT_TRUE(Cascade("c1", "sleeping").ok());
  for (const char* id : {"d1", "d2", "d3", "d4", "d4e", "d5", "d9"}) EXPECT_EQ(DeviceStatus(id), "sleeping") << id;
  for (const char* id : {"d6", "d8", "d10"}) EXPECT_EQ(DeviceStatus(id), "online") << id;
  EXPECT_EQ(RelayStatus("r1"), "sleeping");
  EXPECT_EQ(RelayStatus("r2"), "sleeping");
  EXPECT_EQ(RelayStatus("r3"), "online");
  EXPECT_EQ(RelayStatus("r4"), "online");
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "DEVICE_SLEEPING");
  EXPECT_EQ(events[0].DataOrNull()["msg"], "Controller Greenhouse A is now SLEEPING");
  EXPECT_EQ(events[0].DataOrNull()["status"], "sleeping");

  // Only "offline" and "disabled" are restored.
  ASSERT_TRUE(Cascade("c1", "online").ok());
  // The controller itself is online again, but its sleeping rows remain asleep until something
  // else changes them.
  EXPECT_EQ(DeviceStatus("d1"), "sleeping");
  EXPECT_EQ(RelayStatus("r1"), "sleeping");
}

// Calls the message function directly, without database or bus. A status with no wording of its
// own falls back to "is now" and the status in capitals, so "Maintenance" becomes MAINTENANCE.
// "ONLINE" takes that path too, because the match is case-sensitive.
TEST_F(CascadeTest, MessagesFollowTheStatus) {
  struct Case {
    const char* status;
    const char* msg;
  };
  const Case cases[] = {
      {"offline", "Controller Tent lost connection (all linked devices set offline)"},
      {"disabled", "Controller Tent was manually deactivated (system paused)"},
      {"online", "Controller Tent reconnected (devices synced)"},
      {"updating", "Controller Tent is updating firmware (DO NOT DISCONNECT)"},
      {"error", "Controller Tent is in ERROR state"},
      {"sleeping", "Controller Tent is now SLEEPING"},
      {"Maintenance", "Controller Tent is now MAINTENANCE"},
      {"ONLINE", "Controller Tent is now ONLINE"},  // exact text only
  };
  for (const auto& c : cases) EXPECT_EQ(ControllerStatusMessage("Tent", c.status), c.msg) << c.status;
}

// The name in the event falls back to the id in two situations: c3 has a row with an empty name,
// and c2 has no row at all.
TEST_F(CascadeTest, AMissingNameOrControllerIsNamedByItsId) {
  ASSERT_TRUE(Cascade("c3", "disabled").ok());
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "DEVICE_DISABLED");
  EXPECT_EQ(events[0].DataOrNull()["name"], "c3");
  EXPECT_EQ(events[0].DataOrNull()["msg"], "Controller c3 was manually deactivated (system paused)");

  // No controller row: the devices and relays that refer to the id still follow.
  ClearEvents();
  // Removes the row itself instead of marking it deleted, so d8 and r3 can only be found through
  // the id they hold.
  Exec("DELETE FROM controllers WHERE id = 'c2'");
  ASSERT_TRUE(Cascade("c2", "maintenance").ok());
  EXPECT_EQ(DeviceStatus("d8"), "maintenance");
  EXPECT_EQ(RelayStatus("r3"), "maintenance");
  events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "DEVICE_MAINTENANCE");
  EXPECT_EQ(json::Dump(events[0].DataOrNull()),
            R"({"id":"c2","msg":"Controller c2 is now MAINTENANCE","name":"c2","status":"maintenance"})");
}

// The row still says "Tent", but the event names c2: a soft-deleted controller is treated as
// missing when its name is looked up, and its status is left alone. The missing update does not
// stop the cascade to its devices.
TEST_F(CascadeTest, ADeletedControllerIsNotChangedButItsRowsAre) {
  Exec("UPDATE controllers SET deleted_at = '2024-05-01 00:00:00' WHERE id = 'c2'");
  ASSERT_TRUE(Cascade("c2", "offline").ok());
  EXPECT_EQ(*Scalar("SELECT status FROM controllers WHERE id = ?", "c2"), "online");
  EXPECT_EQ(DeviceStatus("d8"), "offline");
  EXPECT_EQ(Events().at(0).DataOrNull()["name"], "c2");
}

// The counts are rows changed, not rows linked. d4, d4e, d9 and relay r2 also belong to c1 but
// keep their status when it goes offline, so they are not part of the 4 and 1.
TEST_F(CascadeTest, TheLogCountsWhatChanged) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Cascade("c1", "offline").ok());
  // Pushes out pending log lines before the capture is read; without it they could be missing from
  // the text.
  log::Flush();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🔄 [Cascade] Triggering status update"), std::string::npos) << out;
  // d1, d2, d3, d5 and relay r1.
  EXPECT_NE(out.find(R"(🔄 Cascaded state change recorded	{"id":"c1","status":"offline","devs":4,"relays":1})"),
            std::string::npos)
      << out;
}

// The steps are not undone together: with the relays table gone the call returns an error, but the
// controller and d1 are already offline. No event goes out, so subscribers do not hear of the
// partial change.
TEST_F(CascadeTest, AFailingStepStopsTheCascadeAndKeepsWhatWasDone) {
  Exec("DROP TABLE relays");
  Status st = Cascade("c1", "offline");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("relays"), std::string::npos) << st.error().Message();
  EXPECT_EQ(*Scalar("SELECT status FROM controllers WHERE id = ?", "c1"), "offline");
  EXPECT_EQ(DeviceStatus("d1"), "offline");
  EXPECT_TRUE(Events().empty());
}

TEST_F(CascadeTest, DeviceStatusCoversThePhysicalGroup) {
  // A three-level group next to a lone device q. p.b is in error and not enabled, and p.gone is
  // deleted, to show which of these the update passes over.
  Exec(R"sql(
    INSERT INTO devices (id, status, updated_at, deleted_at, is_enabled, parent_device_id, hardware) VALUES ('p', 'online', '2020-01-01 00:00:00', NULL, 1, NULL, '{}'),
                               ('p.a', 'online', '2020-01-01 00:00:00', NULL, 1, 'p', '{}'),
                               ('p.b', 'error', '2020-01-01 00:00:00', NULL, 0, 'p', '{}'),
                               ('p.b.x', 'online', '2020-01-01 00:00:00', NULL, 1, 'p.b', '{}'),
                               ('p.gone', 'online', '2020-01-01 00:00:00', '2024-05-01 00:00:00', 1, 'p', '{}'),
                               ('q', 'online', '2020-01-01 00:00:00', NULL, 1, NULL, '{}');
  )sql");
  struct Case {
    const char* start;
    const char* status;
  };
  // From a child and from the top.
  const Case cases[] = {{"p.a", "maintenance"}, {"p", "offline"}};
  // The group is the same from either start: from p.a the update climbs to p and reaches the
  // sibling p.b and its child p.b.x. p.b changes despite its error state, so only deletion exempts
  // a row. The second status differs from the first, so leftovers of the first case cannot satisfy
  // it.
  for (const auto& c : cases) {
    ASSERT_TRUE(CascadeDeviceStatus(*db_, c.start, c.status).ok()) << c.start;
    for (const char* id : {"p", "p.a", "p.b", "p.b.x"}) EXPECT_EQ(DeviceStatus(id), c.status) << c.start << " " << id;
    EXPECT_EQ(DeviceStatus("p.gone"), "online");
    EXPECT_EQ(DeviceStatus("q"), "online");
  }
  // A device without parent or children is a group of one; p keeps the "offline" from the last
  // case.
  ASSERT_TRUE(CascadeDeviceStatus(*db_, "q", "error").ok());
  EXPECT_EQ(DeviceStatus("q"), "error");
  EXPECT_EQ(DeviceStatus("p"), "offline");
  // CascadeDeviceStatus is not given the bus, so changing a group of devices publishes nothing
  // here.
  EXPECT_TRUE(Events().empty());
}

TEST_F(CascadeTest, DeviceStatusOfAMissingOrDeletedDeviceFails) {
  // d6 has a row but is marked deleted, and it gives the same error as an id that does not exist.
  for (const char* id : {"nope", "d6"}) {
    Status st = CascadeDeviceStatus(*db_, id, "offline");
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error().Message(), "record not found");
  }
  EXPECT_EQ(DeviceStatus("d6"), "online");
}

}  // namespace
}  // namespace vm::db
