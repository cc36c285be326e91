// The relay board service against a real database file, the built-in catalogs and the port
// orchestrator: creation checks, the device re-sync of updates, detaching and deletion.
#include "inventory/relay_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/relay_store.h"
#include "device_fixture.h"

namespace vm::inventory {
namespace {

// Runs a RelayService on the database, port orchestrator and write lock that DeviceFixture sets
// up. Boards are created through the service, while the devices wired to them go in as raw rows,
// so a test decides exactly which hardware text the service finds. The lock is the device
// service's own, which is why two tests can hold it to keep relay work waiting.
class RelayServiceTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // The lock is borrowed from the device service instead of being a new one: relay and device
    // updates both write the hardware column of devices, so they have to exclude each other.
    relays_ = std::make_unique<RelayService>(*db_, *ports_, service_->WriteLock());
    AddController("c1", "online");
    AddController("c2", "online");
  }
  void TearDown() override {
    // The service was built on objects that belong to the base fixture, so it has to go before the
    // base teardown can release them.
    relays_.reset();
    DeviceFixture::TearDown();
  }

  // A body that does not decode is a non-fatal failure and yields an empty record, because the
  // ASSERT macros cannot be used in a function that returns a value.
  db::Relay Decode(const std::string& body) {
    auto r = db::Relay::FromJson(json::Parse(body));
    EXPECT_TRUE(r.ok()) << body;
    return r.ok() ? *r : db::Relay{};
  }
  // CreateRelay completes the record it is given in place, so the one returned here carries the
  // id, status and times the service filled in. A refused creation is reported but does not stop
  // the test.
  db::Relay MustCreateRelay(const std::string& body) {
    db::Relay r = Decode(body);
    Status st = relays_->CreateRelay(r);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Message());
    return r;
  }
  // A device row wired as the web UI wires it; `hardware` is its hardware JSON as stored.
  void AddDevice(const std::string& id, const std::string& hardware) {
    // Written by SQL instead of through the device service, so the hardware text is stored as
    // given, even when it is not JSON or names a board that does not exist. A failed insert ends
    // this helper but not the calling test, since ASSERT returns from the function it stands in.
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) {
                     SQLite::Statement q(c,
                                         "INSERT INTO devices (id, name, type, hardware, config, created_at, "
                                         "updated_at) VALUES (?, ?, 'ACTUATOR', ?, '{}', ?, ?)");
                     q.bind(1, id);
                     q.bind(2, "dev-" + id);
                     q.bind(3, hardware);
                     db::BindTime(q, 4, db::Now());
                     db::BindTime(q, 5, db::Now());
                     q.exec();
                   })
                    .ok());
  }
  // Parsed wiring, for checks on single keys or on content. Tests that must show the stored text
  // itself is unchanged compare Column directly.
  json::Value HardwareOf(const std::string& id) { return json::Parse(Column(id, "hardware")); }

  std::unique_ptr<RelayService> relays_;
};

// A "direct" board on c1 with channel 1 on D4 and channel 2 on D5, and two devices on it.
constexpr const char* kDirectBoard =
    R"({"id":"r1","name":"Pumps","controllerId":"c1","connectionStrategy":"direct",)"
    R"("channels":[{"channelIndex":1,"controllerPortId":"D4"},{"channelIndex":2,"controllerPortId":"D5"}]})";

TEST_F(RelayServiceTest, CreationCompletesTheRecordAndStoresIt) {
  db::Relay r = MustCreateRelay(R"({"name":"Board","controllerId":"c1","connectionStrategy":"modbus",)"
                                R"("type":"modbus_4ch_relay","config":{"slaveId":2}})");
  // No id was given, so one is generated; 36 characters is the length of a UUID in its usual text
  // form, 32 hex digits and 4 hyphens.
  EXPECT_EQ(r.ID.size(), 36u);
  EXPECT_EQ(r.Status, "unknown");
  EXPECT_FALSE(db::IsZeroTime(r.CreatedAt));
  EXPECT_FALSE(db::IsZeroTime(r.UpdatedAt));
  auto stored = relays_->GetRelay(r.ID);
  ASSERT_TRUE(stored.ok());
  // Comparing the two JSON dumps covers whatever ToJson writes in one step, so the completed
  // record in the caller's hands must match the row read back.
  EXPECT_EQ(json::Dump(stored->ToJson()), json::Dump(r.ToJson()));

  // An id and a status that are given are kept; the defaults fill gaps only. A board also needs
  // neither a controller nor a connection strategy to be accepted.
  db::Relay given = MustCreateRelay(R"({"id":"mine","name":"Other","status":"online"})");
  EXPECT_EQ(given.ID, "mine");
  EXPECT_EQ(given.Status, "online");
}

TEST_F(RelayServiceTest, CreationRefusals) {
  MustCreate(R"({"id":"on-d2","name":"on d2","hardware":{"parentId":"c1","port":"D2"}})");
  MustCreateRelay(R"({"id":"r0","name":"Taken"})");
  struct Case {
    const char* body;
    const char* error;
  };
  // The first two cases collide on one of name and id while the other is free, so either is enough
  // to refuse. The fourth leaves the connection strategy out and is still checked like a direct
  // board. In the last one the unknown controller is what fails, with the store's own text.
  const Case cases[] = {
      {R"({"name":"Taken"})", "relay with this name or ID already exists"},
      {R"({"id":"r0","name":"Fresh"})", "relay with this name or ID already exists"},
      {R"({"name":"A","controllerId":"c1","connectionStrategy":"direct",)"
       R"("channels":[{"channelIndex":1,"controllerPortId":"D2"}]})",
       "port D2 is already occupied by on d2 (on-d2)"},
      {R"({"name":"A","controllerId":"c1","channels":[{"channelIndex":1,"controllerPortId":"D2"}]})",
       "port D2 is already occupied by on d2 (on-d2)"},
      {R"({"name":"A","controllerId":"ghost","channels":[{"channelIndex":1,"controllerPortId":"D2"}]})",
       "record not found"},
  };
  for (const auto& c : cases) {
    // Decoded afresh for each case, because CreateRelay may write into the record it receives.
    db::Relay r = Decode(c.body);
    Status st = relays_->CreateRelay(r);
    // Fatal, because the next line asks the status for its error, which makes sense only after a
    // refusal.
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_EQ(st.error().Message(), c.error) << c.body;
  }
  // The one board left is r0 from the setup, so a refusal leaves no partial row behind.
  EXPECT_EQ(relays_->GetRelays(false)->size(), 1u);  // nothing more was stored
}

TEST_F(RelayServiceTest, OnlyADirectBoardHasItsPortsChecked) {
  MustCreate(R"({"id":"on-d2","name":"on d2","hardware":{"parentId":"c1","port":"D2"}})");
  // D2 is held by a device, yet the modbus board naming it is accepted: its channel ports are not
  // compared with the occupied ones.
  MustCreateRelay(R"({"name":"Bus","controllerId":"c1","connectionStrategy":"modbus",)"
                  R"("channels":[{"channelIndex":1,"controllerPortId":"D2"}]})");
  // Checked against what is stored: two channels of one new board may share a free port.
  MustCreateRelay(
      R"({"name":"Twin","controllerId":"c1","connectionStrategy":"direct",)"
      R"("channels":[{"channelIndex":1,"controllerPortId":"D7"},{"channelIndex":2,"controllerPortId":"D7"}]})");
  // A board on a port is what the next board's check sees.
  db::Relay r =
      Decode(R"({"name":"Late","controllerId":"c1","channels":[{"channelIndex":1,"controllerPortId":"D7"}]})");
  Status st = relays_->CreateRelay(r);
  ASSERT_FALSE(st.ok());
  // Only part of the message is compared: the full text ends with the occupant's name and id, and
  // the id of the board Twin was generated.
  EXPECT_NE(st.error().Message().find("port D7 is already occupied"), std::string::npos) << st.error().Message();
}

// Eight threads ask for the same name without an id, so the name is the sole thing they can
// collide on. The lookup for a taken name and the insert must act as one step; if they were
// separate, two threads could both find the name free and both store a board.
TEST_F(RelayServiceTest, ConcurrentCreationsOfOneNameStoreOneBoard) {
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      db::Relay r;
      r.Name = "Same";
      if (relays_->CreateRelay(r).ok()) ++stored;
    });
  // Joined before the counter is read, and also because the threads use the fixture and this local
  // counter by reference.
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(relays_->GetRelays(false)->size(), 1u);
}

TEST_F(RelayServiceTest, ListingsEmbedTheControllerOnlyInTheFullList) {
  MustCreateRelay(kDirectBoard);
  MustCreateRelay(R"({"id":"r2","name":"Loose"})");
  auto all = relays_->GetRelays(false);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // The index relies on r1 coming first in the listing. It has a controllerId, so the full list
  // carries the controller record along with it.
  ASSERT_TRUE((*all)[0].Controller.has_value());
  EXPECT_EQ((*all)[0].Controller->ID, "c1");
  // The same board read singly still has its controllerId but no embedded controller, so callers
  // of GetRelay must look the controller up themselves.
  EXPECT_FALSE(relays_->GetRelay("r1")->Controller.has_value());
  auto orphans = relays_->GetOrphanRelays();
  ASSERT_TRUE(orphans.ok());
  ASSERT_EQ(orphans->size(), 1u);
  EXPECT_EQ((*orphans)[0].ID, "r2");
  // The argument selects boards whose deleted_at is set; neither board is marked, so that list is
  // empty.
  EXPECT_TRUE(relays_->GetRelays(true)->empty());
}

TEST_F(RelayServiceTest, TheSameControllerWithoutChannelsTouchesNoDevice) {
  MustCreateRelay(kDirectBoard);
  // The wiring is deliberately out of line with the board: port X where channel 1 has D4, and no
  // parentId. A re-sync would have changed both, so an untouched row shows that none took place.
  AddDevice("d1", R"({"relayId":"r1","channel":1,"pins":[{"portId":"X","gpio":0,"role":"relay"}]})");
  const std::string before = Column("d1", "updated_at");
  // Naming the controller the board already has is no change, and without a channels key there is
  // nothing else to carry over to devices.
  auto r = relays_->UpdateRelay("r1", json::Parse(R"({"controllerId":"c1"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Column("d1", "hardware"),
            R"({"relayId":"r1","channel":1,"pins":[{"portId":"X","gpio":0,"role":"relay"}]})");
  EXPECT_EQ(Column("d1", "updated_at"), before);
}

// Five devices cover the cases of a re-sync: pins and a known channel, a channel without pins,
// pins without a usable channel, another board's device, and a row whose hardware cannot be
// parsed.
TEST_F(RelayServiceTest, ANewControllerMovesTheWiredDevicesWithTheStoredChannels) {
  MustCreateRelay(kDirectBoard);
  AddDevice("d1", R"({"relayId":"r1","channel":1,"parentId":"c1","pins":[{"portId":"old","gpio":4,"role":"relay"}],)"
                  R"("unknownKey":true})");
  AddDevice("d2", R"({"relayId":"r1","channel":2,"parentId":"c1"})");
  AddDevice("d3", R"({"relayId":"r1","channel":0,"pins":[{"portId":"old","gpio":4,"role":"relay"}]})");
  AddDevice("other", R"({"relayId":"r9","channel":1,"parentId":"c1"})");
  AddDevice("broken", "{not json");

  // The update carries no channels, so the ports come from the stored ones: d1 on channel 1 goes
  // from port old to D4.
  auto r = relays_->UpdateRelay("r1", json::Parse(R"({"controllerId":"c2"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ControllerId(), "c2");
  EXPECT_FALSE(r->Controller.has_value());

  // Rewritten from the typed wiring: keys it does not know are dropped, expanderChannel is kept.
  EXPECT_EQ(HardwareOf("d1"),
            json::Parse(R"({"pins":[{"portId":"D4","gpio":4,"role":"relay"}],"parentId":"c2","relayId":"r1",)"
                        R"("channel":1,"expanderChannel":0})"));
  // Without pins there is no port to rewrite, so d2 gets the new parent and no pins are invented
  // for it.
  EXPECT_EQ(HardwareOf("d2")["parentId"], "c2");
  EXPECT_FALSE(HardwareOf("d2").contains("pins"));
  EXPECT_EQ(HardwareOf("d3")["parentId"], "c2");
  EXPECT_EQ(HardwareOf("d3")["pins"][0]["portId"], "old");  // no channel, no port
  EXPECT_EQ(HardwareOf("other")["parentId"], "c1");
  // One unreadable row neither fails the update nor gets overwritten. It is compared as raw text,
  // since there is no JSON to parse.
  EXPECT_EQ(Column("broken", "hardware"), "{not json");
}

TEST_F(RelayServiceTest, GivenChannelsMoveThePortOfDevicesWithPins) {
  MustCreateRelay(kDirectBoard);
  AddDevice("d1", R"({"relayId":"r1","channel":2,"parentId":"c1","pins":[{"portId":"D5","gpio":5,"role":"relay"}]})");
  AddDevice("d2", R"({"relayId":"r1","channel":2})");
  // No controllerId key is given, so the board stays on c1 and the given channels decide the
  // ports. Channel 2 is listed twice on purpose, with D8 before D9.
  auto r = relays_->UpdateRelay(
      "r1", json::Parse(R"({"channels":[{"channelIndex":1,"controllerPortId":"D4"},)"
                        R"({"channelIndex":2,"controllerPortId":"D8"},{"channelIndex":2,"controllerPortId":"D9"}]})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Channels.has_value());
  // The repeated channel is stored as given; picking one of the two happens when the devices are
  // aligned, not when the board is saved.
  EXPECT_EQ(r->Channels->size(), 3u);
  EXPECT_EQ(HardwareOf("d1")["pins"][0]["portId"], "D8");  // the first channel of that number
  EXPECT_EQ(HardwareOf("d1")["parentId"], "c1");
  EXPECT_EQ(HardwareOf("d2")["parentId"], "c1");  // aligned with the stored controller
  EXPECT_FALSE(HardwareOf("d2").contains("pins"));
}

TEST_F(RelayServiceTest, ANullControllerWithChannelsTakesTheDevicesParentAway) {
  MustCreateRelay(kDirectBoard);
  AddDevice("d1", R"({"relayId":"r1","channel":1,"parentId":"c1","pins":[{"portId":"D4","gpio":4,"role":"relay"}]})");
  // An explicit null differs from a missing key: null clears the controller, while leaving the key
  // out keeps the stored one, as the test above shows for d2.
  auto r = relays_->UpdateRelay(
      "r1", json::Parse(R"({"controllerId":null,"channels":[{"channelIndex":1,"controllerPortId":"D4"}]})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->ControllerID.has_value());
  // The key is removed altogether, not stored as null, and the device keeps its link to the board.
  EXPECT_FALSE(HardwareOf("d1").contains("parentId"));
  EXPECT_EQ(HardwareOf("d1")["relayId"], "r1");
}

TEST_F(RelayServiceTest, AKeyNamingNoColumnFailsAfterTheEarlierWrites) {
  MustCreateRelay(kDirectBoard);
  // The keys fall into two groups: config and connectionStrategy are written ahead of the rest,
  // while nosuch and name share the later statement. A failed update can therefore have stored
  // part of its changes.
  auto r = relays_->UpdateRelay(
      "r1", json::Parse(R"({"config":{"triggerLogic":"HIGH"},"connectionStrategy":"modbus","nosuch":1,"name":"N"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no such column: nosuch");
  auto stored = relays_->GetRelay("r1");
  EXPECT_EQ(stored->Config, json::Parse(R"({"triggerLogic":"HIGH"})"));
  EXPECT_EQ(stored->ConnectionStrategy, "modbus");
  EXPECT_EQ(stored->Name, "Pumps");  // the leftover keys go in one statement, which never ran
}

TEST_F(RelayServiceTest, LeftoverKeysWriteTheColumnsTheyName) {
  // This board is here to occupy the name Pumps, which a creation would then refuse.
  MustCreateRelay(kDirectBoard);
  MustCreateRelay(R"({"id":"r2","name":"Second"})");
  // Renaming to a taken name is no update's concern.
  auto r = relays_->UpdateRelay("r2", json::Parse(R"({"name":"Pumps","status":"online","type":"t",)"
                                                  R"("createdAt":"2026-01-02T03:04:05Z"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Name, "Pumps");
  EXPECT_EQ(r->Status, "online");
  EXPECT_EQ(r->Type, "t");
  // Both sides pass through the same formatter, so the instants are compared without depending on
  // how the literal was spelled.
  EXPECT_EQ(db::FormatJsonTime(r->CreatedAt), db::FormatJsonTime(*db::ParseJsonTime("2026-01-02T03:04:05Z")));
}

TEST_F(RelayServiceTest, DetachLeavesAnOfflineOrphanAndDevicesWithoutParent) {
  MustCreateRelay(kDirectBoard);
  AddDevice("d1", R"({"relayId":"r1","channel":1,"parentId":"c1","pins":[{"portId":"D4","gpio":4,"role":"relay"}]})");
  ASSERT_TRUE(relays_->DetachRelay("r1").ok());
  auto r = relays_->GetRelay("r1");
  EXPECT_FALSE(r->ControllerID.has_value());
  EXPECT_EQ(r->Status, "offline");
  // The pins stay, so the device still records D4. The result has no expanderChannel either,
  // unlike the wiring rewritten after a change of controller, so detaching takes parentId out and
  // leaves the other keys as they were.
  EXPECT_EQ(HardwareOf("d1"),
            json::Parse(R"({"relayId":"r1","channel":1,"pins":[{"portId":"D4","gpio":4,"role":"relay"}]})"));
  ASSERT_EQ(relays_->GetOrphanRelays()->size(), 1u);
}

TEST_F(RelayServiceTest, DeletionWaitsUntilNoLiveDeviceNamesTheBoard) {
  MustCreateRelay(kDirectBoard);
  AddDevice("d1", R"({"relayId":"r1","channel":1})");
  // The reference lives in the device's hardware JSON, as relayId, so the refusal depends on
  // reading that and not on a column of the relays table.
  Status st = relays_->DeleteRelay("r1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "cannot delete relay: it is being used by one or more active devices");
  EXPECT_TRUE(relays_->GetRelay("r1").ok());
  Exec("DELETE FROM devices WHERE id = 'd1'");
  ASSERT_TRUE(relays_->DeleteRelay("r1").ok());
  EXPECT_FALSE(db::FindRelayAnyState(*db_, "r1").ok());
  // Deleting a board that is already gone succeeds, so a repeated request does no harm, whereas
  // get, update, detach and restore fail on an unknown id.
  EXPECT_TRUE(relays_->DeleteRelay("r1").ok());
}

TEST_F(RelayServiceTest, HardDeleteIgnoresTheDevices) {
  MustCreateRelay(kDirectBoard);
  AddDevice("d1", R"({"relayId":"r1","channel":1})");
  ASSERT_TRUE(relays_->HardDeleteRelay("r1").ok());
  EXPECT_FALSE(db::FindRelayAnyState(*db_, "r1").ok());
  // The device row is left naming a board that no longer exists, so readers of relayId must expect
  // a lookup to fail.
  EXPECT_EQ(HardwareOf("d1")["relayId"], "r1");
  EXPECT_TRUE(relays_->HardDeleteRelay("r1").ok());
}

TEST_F(RelayServiceTest, RestoreRenamesAndClearsTheMarker) {
  MustCreateRelay(kDirectBoard);
  MustCreateRelay(R"({"id":"r2","name":"Second"})");
  // The marker is set by SQL because the deletion shown above removes the row instead of marking
  // it.
  Exec("UPDATE relays SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = 'r2'");
  ASSERT_EQ(relays_->GetRelays(true)->size(), 1u);
  ASSERT_TRUE(relays_->RestoreRelay("r2", "Pumps").ok());  // no uniqueness check
  auto r = relays_->GetRelay("r2");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Name, "Pumps");
  EXPECT_TRUE(relays_->GetRelays(true)->empty());
  // This second restore meets a board that is already live and still succeeds; an empty name means
  // keep the present one.
  ASSERT_TRUE(relays_->RestoreRelay("r2", "").ok());
  EXPECT_EQ(relays_->GetRelay("r2")->Name, "Pumps");
}

// The stored cells hold things a typed relay record could lose: a fractional index, a bare string
// among the channels, an extra key, and a number as config. Restoring must therefore write just
// the marker and the name, not load the record and save it whole.
TEST_F(RelayServiceTest, RestoreKeepsWhatTheRecordCannotCarryBack) {
  MustCreateRelay(kDirectBoard);
  const std::string channels =
      R"([{"channelIndex":1.5},"loose",{"channelIndex":2,"controllerPortId":"D5","wire":"red"}])";
  Exec("UPDATE relays SET channels = '" + channels +
       "', config = '7', deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = 'r1'");
  // Reads a cell as stored, past the typed record. A null, a missing row and a failed query each
  // give their own marker text, so a failing comparison tells which one it was.
  auto cell = [&](const std::string& column) {
    auto r = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT coalesce(" + column + ", '<null>') FROM relays WHERE id = 'r1'");
      return q.executeStep() ? db::ReadText(q.getColumn(0)) : std::string("<no row>");
    });
    return r.ok() ? *r : "<error>";
  };
  ASSERT_TRUE(relays_->RestoreRelay("r1", "").ok());
  EXPECT_EQ(cell("deleted_at"), "<null>");
  EXPECT_EQ(cell("name"), "Pumps");
  EXPECT_EQ(cell("channels"), channels);
  EXPECT_EQ(cell("config"), "7");
  // Giving a name must not widen the write either: the channels text has to come through unchanged
  // again.
  ASSERT_TRUE(relays_->RestoreRelay("r1", "Renamed").ok());
  EXPECT_EQ(cell("name"), "Renamed");
  EXPECT_EQ(cell("channels"), channels);
}

TEST_F(RelayServiceTest, TheReSyncWritesOnlyTheDevicesThatChange) {
  MustCreateRelay(kDirectBoard);
  AddDevice("moved",
            R"({"relayId":"r1","channel":1,"parentId":"c1","pins":[{"portId":"D4","gpio":4,"role":"relay"}]})");
  // Channel 2 is on D5 under c1 both before and after the update, so nothing needs to change here.
  // The note key is the telltale: a rewrite from the typed wiring would drop it.
  const std::string inLine =
      R"({"relayId":"r1","channel":2,"parentId":"c1","pins":[{"portId":"D5","gpio":5,"role":"relay"}],"note":"kept"})";
  AddDevice("in-line", inLine);
  AddDevice("elsewhere", R"({"relayId":"r9","channel":1,"parentId":"c1"})");
  const std::string before = Column("in-line", "updated_at");
  // Channel 1 moves from D4 to D6 and channel 2 is repeated with its old port, so of the two
  // devices on the board just one differs from the result.
  auto r = relays_->UpdateRelay("r1", json::Parse(R"({"channels":[{"channelIndex":1,"controllerPortId":"D6"},)"
                                                  R"({"channelIndex":2,"controllerPortId":"D5"}]})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(HardwareOf("moved")["pins"][0]["portId"], "D6");
  EXPECT_EQ(HardwareOf("moved")["parentId"], "c1");
  EXPECT_EQ(Column("in-line", "hardware"), inLine);
  EXPECT_EQ(Column("in-line", "updated_at"), before);
  EXPECT_EQ(HardwareOf("elsewhere"), json::Parse(R"({"relayId":"r9","channel":1,"parentId":"c1"})"));
}

TEST_F(RelayServiceTest, DetachRemovesParentIdUnderTheDeviceLock) {
  MustCreateRelay(kDirectBoard);
  AddDevice("d1", R"({"relayId":"r1","channel":1})");
  // Declared outside the block so that it can be joined after the guard has gone; joining while
  // the lock is held would wait forever.
  std::thread detach;
  {
    // A device update in flight holds the lock while it writes parentId; the detach comes after it.
    std::lock_guard held(service_->WriteLock());
    // Whether this thread starts before or after the write below does not matter: its device step
    // cannot get the lock until the block ends, so it finds the parentId and removes it. Without
    // the lock it could run first and the parentId would survive.
    detach = std::thread([&] { EXPECT_TRUE(relays_->DetachRelay("r1").ok()); });
    Exec(R"(UPDATE devices SET hardware = '{"relayId":"r1","channel":1,"parentId":"c1"}' WHERE id = 'd1')");
  }
  detach.join();
  EXPECT_EQ(HardwareOf("d1"), json::Parse(R"({"relayId":"r1","channel":1})"));
  EXPECT_EQ(relays_->GetRelays(false)->front().Status, "offline");
}

TEST_F(RelayServiceTest, UnknownIdsFailWithTheStoresText) {
  // Get and update return a value or an error, detach and restore a plain Status; dropping the
  // value lets all four share one table.
  auto status = [](const auto& r) { return r.ok() ? Status() : Status(r.error()); };
  struct Case {
    const char* what;
    Status st;
  };
  // The calls run while the table is being built and the loop just looks at the results. The two
  // deletions are absent because they succeed on an unknown id.
  const Case cases[] = {
      {"get", status(relays_->GetRelay("nope"))},
      {"update", status(relays_->UpdateRelay("nope", json::Parse(R"({"name":"x"})")))},
      {"detach", relays_->DetachRelay("nope")},
      {"restore", relays_->RestoreRelay("nope", "x")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.ok()) << c.what;
    EXPECT_EQ(c.st.error().Message(), "record not found") << c.what;
  }
}

TEST_F(RelayServiceTest, TheReSyncRereadsEachDeviceUnderTheDeviceLock) {
  MustCreateRelay(kDirectBoard);
  AddDevice("d1", R"({"relayId":"r1","channel":1,"parentId":"c1","pins":[{"portId":"D4","gpio":4,"role":"relay"}]})");
  std::thread update;
  {
    // A device update holds the lock; whatever it writes meanwhile is what the re-sync builds on.
    std::lock_guard held(service_->WriteLock());
    // The update may read what it likes before the lock is free, but the device must be read again
    // once it holds it. Wiring remembered from earlier would lack boardType and write it away.
    update =
        std::thread([&] { EXPECT_TRUE(relays_->UpdateRelay("r1", json::Parse(R"({"controllerId":"c2"})")).ok()); });
    Exec(
        "UPDATE devices SET name = 'renamed', "
        "hardware = '{\"relayId\":\"r1\",\"channel\":1,\"parentId\":\"c1\",\"boardType\":\"esp\","
        "\"pins\":[{\"portId\":\"D4\",\"gpio\":4,\"role\":\"relay\"}]}' WHERE id = 'd1'");
  }
  update.join();
  // The re-sync leaves the name column alone, so a rename made meanwhile survives.
  EXPECT_EQ(Column("d1", "name"), "renamed");
  EXPECT_EQ(HardwareOf("d1")["boardType"], "esp");
  // The parent has moved to c2, so the row really was rewritten, and boardType came through that
  // rewrite because it is among the keys the typed wiring knows.
  EXPECT_EQ(HardwareOf("d1")["parentId"], "c2");
}

}  // namespace
}  // namespace vm::inventory
