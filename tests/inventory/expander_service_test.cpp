/*
 * Tests the service that stores expanders and works out which device holds which channel. Devices
 * are inserted with plain SQL, and their hardware JSON names an expander and a channel; the
 * service derives occupancy from that when it reads. Tests go through the service and then look at
 * the raw columns with Cell, which separates computed values from stored ones. The fixture shares
 * one mutex with the service, standing for the lock that device writes take, and detaching has to
 * respect it.
 */
#include "inventory/expander_service.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/db_fixture.h"
#include "db/expander_store.h"
#include "support/error_is.h"

namespace vm::inventory {
namespace {

// Drops the value and keeps the outcome, so calls with different result types fit into one table
// of functions returning Status.
template <typename T>
Status StatusOf(const Result<T>& r) {
  return r.ok() ? Status::Ok() : Status(r.error());
}

class ExpanderServiceTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    // The base class must run first: it provides db_, which the service is built on.
    MigratedDbTest::SetUp();
    svc_ = std::make_unique<ExpanderService>(*db_, deviceWrites_);
  }
  void TearDown() override {
    // The reverse order of SetUp, so the service is gone before its database is.
    svc_.reset();
    MigratedDbTest::TearDown();
  }

  // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
  // recorded.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }

  // The hardware text is stored as given, which lets a test leave out the channel or name an
  // expander that does not exist. The order argument fills controller_order, which decides who
  // wins a shared channel.
  void AddDevice(const std::string& id, const std::string& hardware, int order = 0) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO devices (id, name, hardware, controller_order, created_at) "
                          "VALUES (?, ?, ?, ?, datetime('now'))");
      q.bind(1, id);
      q.bind(2, "dev-" + id);
      q.bind(3, hardware);
      q.bind(4, order);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Reads one column as text, so the number 72 comes back as "72". A null yields "<null>" and a
  // missing row "<no row>", which keeps a cleared column apart from a deleted record.
  std::string Cell(const std::string& table, const std::string& column, const std::string& id) {
    return db_->With([&](SQLite::Database& c) {
      // Table and column are joined into the text because SQL cannot bind identifiers; the id is
      // bound.
      SQLite::Statement q(c, "SELECT coalesce(" + column + ", '<null>') FROM " + table + " WHERE id = ?");
      q.bind(1, id);
      return q.executeStep() ? q.getColumn(0).getString() : std::string("<no row>");
    });
  }

  // A stored four-channel expander; "isOccupied" of channel 1 is stored true.
  std::string Create(const std::string& name, const std::string& controllerId = "") {
    // Channel 3 has no isOccupied key and reads as free. Channel 1 is stored as occupied with no
    // device behind it, so a stored flag and a computed one give different answers.
    auto e = db::Expander::FromJson(json::Parse(R"({"definitionId":"modbus_4ch_relay","type":"relay_expander",
        "channels":[{"channelIndex":0,"name":"R0","isOccupied":false},{"channelIndex":1,"name":"R1","isOccupied":true},
                    {"channelIndex":2,"name":"R2","isOccupied":false},{"channelIndex":3,"name":"R3"}]})"));
    EXPECT_TRUE(e.ok());
    e->Name = name;
    // The controller does not have to exist: several tests pass an id for which no row was added.
    if (!controllerId.empty()) e->ControllerID = controllerId;
    // EXPECT is used because ASSERT does not compile in a function that returns a value.
    Status st = svc_->CreateExpander(*e);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return e->ID;
  }

  // "index:occupied[:device id]" per channel.
  static std::vector<std::string> Occupancy(const db::Expander& e) {
    // A channel marked busy with no known holder gives "1:busy", one held by a device
    // "2:busy:pump". An expander without channels gives an empty list.
    std::vector<std::string> out;
    if (!e.Channels) return out;
    for (const auto& ch : *e.Channels) {
      std::string s = std::to_string(ch.ChannelIndex) + (ch.IsOccupied ? ":busy" : ":free");
      if (!ch.OccupiedBy.is_null()) s += ":" + ch.OccupiedBy["id"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }

  std::mutex deviceWrites_;  // stands in for the device service's write lock
  std::unique_ptr<ExpanderService> svc_;
};

TEST_F(ExpanderServiceTest, CreationFillsIdStatusAndTimesAndRefusesTakenNamesAndIds) {
  db::Expander e;
  e.Name = "ADC";
  // The expander is passed by reference, and the service writes the generated id, status and times
  // back into it.
  ASSERT_TRUE(svc_->CreateExpander(e).ok());
  EXPECT_EQ(e.ID.size(), 36u);
  EXPECT_EQ(e.Status, "unknown");
  EXPECT_FALSE(db::IsZeroTime(e.CreatedAt));
  EXPECT_EQ(e.CreatedAt, e.UpdatedAt);
  EXPECT_EQ(Cell("expanders", "status", e.ID), "unknown");

  db::Expander given;
  given.ID = "own-id";
  given.Name = "Other";
  given.Status = "online";
  ASSERT_TRUE(svc_->CreateExpander(given).ok());
  EXPECT_EQ(given.ID, "own-id");
  EXPECT_EQ(given.Status, "online");

  db::Expander sameName;
  sameName.Name = "ADC";
  db::Expander sameId;
  sameId.ID = "own-id";
  sameId.Name = "new";
  // A match on either field is enough: the first has a taken name and no id, the second a taken id
  // and a new name.
  EXPECT_TRUE(test::ErrorIs(svc_->CreateExpander(sameName), "expander with this name or ID already exists"));
  EXPECT_TRUE(test::ErrorIs(svc_->CreateExpander(sameId), "expander with this name or ID already exists"));

  // Renaming through an update is not checked.
  EXPECT_TRUE(svc_->UpdateExpander("own-id", json::Parse(R"({"name":"ADC"})")).ok());
  // Two rows now share the name, so the table has no unique constraint on it. The rule rests on
  // the check made at creation.
  EXPECT_EQ(Cell("expanders", "name", "own-id"), "ADC");
}

// Since the table does not enforce unique names, looking for the name and inserting the row must
// happen as one step. Otherwise several threads could find the name free and all insert it.
TEST_F(ExpanderServiceTest, ConcurrentCreationsOfOneNameStoreOne) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own slot without a lock and the vector
  // never moves.
  std::vector<Status> outcomes(kThreads);
  {
    // The jthreads join when this block ends, so all outcomes are written before they are counted.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([this, i, &outcomes] {
        db::Expander e;
        e.Name = "twin";
        outcomes[i] = svc_->CreateExpander(e);
      });
    }
  }
  int stored = 0;
  for (const auto& st : outcomes) {
    if (st.ok()) {
      ++stored;
    } else {
      EXPECT_EQ(st.error().Message(), "expander with this name or ID already exists");
    }
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(*db::CountExpandersByNameOrId(*db_, "twin", ""), 1);
}

TEST_F(ExpanderServiceTest, OccupancyComesFromTheDevicesOnEveryRead) {
  const std::string id = Create("relays");
  AddDevice("pump", R"({"expanderId":")" + id + R"(","expanderChannel":2})");
  // No channel is given, which counts as channel 0.
  AddDevice("fan", R"({"expanderId":")" + id + R"("})");
  AddDevice("elsewhere", R"({"expanderId":"other","expanderChannel":3})");

  auto e = svc_->GetExpander(id);
  ASSERT_TRUE(e.ok());
  // Channel 1 is free although its stored flag is true, because no device names it. The device on
  // the other expander leaves channel 3 alone.
  EXPECT_EQ(Occupancy(*e), (std::vector<std::string>{"0:busy:fan", "1:free", "2:busy:pump", "3:free"}));
  const json::Value ch2 = e->ToJson()["channels"][2];
  // Compared as text, which also fixes the key order of a channel and of its holder.
  EXPECT_EQ(
      json::Dump(ch2),
      R"({"channelIndex":2,"name":"R2","isOccupied":true,"occupiedBy":{"type":"device","id":"pump","name":"dev-pump"}})");
  EXPECT_FALSE(e->ToJson()["channels"][1].contains("occupiedBy"));

  // The listings compute the same; nothing was written.
  auto all = svc_->GetExpanders(false);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(Occupancy((*all)[0]), Occupancy(*e));
  EXPECT_NE(Cell("expanders", "channels", id).find(R"("isOccupied":true)"), std::string::npos);

  // No expander is touched here: with the device row gone, the next read finds channel 2 free.
  Exec("DELETE FROM devices WHERE id = 'pump'");
  EXPECT_EQ(Occupancy(*svc_->GetExpander(id)), (std::vector<std::string>{"0:busy:fan", "1:free", "2:free", "3:free"}));
}

TEST_F(ExpanderServiceTest, OfSeveralDevicesOnOneChannelTheLastReadHoldsIt) {
  const std::string id = Create("relays");
  // Inserted in the opposite order to controller_order. Devices are read by that column, so
  // "second" with 2 comes after "first" with 1 and takes the channel; by insertion order "first"
  // would hold it.
  AddDevice("second", R"({"expanderId":")" + id + R"(","expanderChannel":3})", 2);
  AddDevice("first", R"({"expanderId":")" + id + R"(","expanderChannel":3})", 1);
  EXPECT_EQ(Occupancy(*svc_->GetExpander(id))[3], "3:busy:second");
}

TEST_F(ExpanderServiceTest, ControllerListingHasNoControllerAndComputesOccupancy) {
  AddNetworkController("c1", 9000);
  const std::string a = Create("a", "c1");
  // No controller c2 exists, yet this expander still counts in the full listing below.
  Create("b", "c2");
  AddDevice("d", R"({"expanderId":")" + a + R"(","expanderChannel":0})");
  auto list = svc_->GetExpandersByController("c1");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The listing by controller leaves the pointer empty, while GetExpanders fills it in. Code that
  // follows Controller must know which of the two it was given.
  EXPECT_EQ((*list)[0].Controller, nullptr);
  EXPECT_EQ(Occupancy((*list)[0])[0], "0:busy:d");
  auto all = svc_->GetExpanders(false);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  ASSERT_NE((*all)[0].Controller, nullptr);
  EXPECT_EQ((*all)[0].Controller->ID, "c1");
}

TEST_F(ExpanderServiceTest, UpdateWritesRenamedAndCamelKeysToTheirColumns) {
  AddNetworkController("c1", 9000);
  const std::string id = Create("relays");
  // This device would make channel 2 busy if the update's answer computed occupancy, which it does
  // not.
  AddDevice("pump", R"({"expanderId":")" + id + R"(","expanderChannel":2})");
  // Camel-case keys become snake-case columns, such as busPortId to bus_port_id, and controller_id
  // is accepted as already written. i2cAddress is the odd one: its column is i2_c_address.
  auto e = svc_->UpdateExpander(id, json::Parse(R"({"i2cAddress":72,"busPortId":"I2C_BUS_1","controllerOrder":3,
      "definitionId":"xl9535","providedPinType":"DIGITAL_OUT","status":"online","controller_id":"c1"})"));
  ASSERT_TRUE(e.ok()) << e.error().Message();
  for (const auto& [column, want] :
       std::vector<std::pair<std::string, std::string>>{{"i2_c_address", "72"},
                                                        {"bus_port_id", "I2C_BUS_1"},
                                                        {"controller_order", "3"},
                                                        {"definition_id", "xl9535"},
                                                        {"provided_pin_type", "DIGITAL_OUT"},
                                                        {"status", "online"},
                                                        {"controller_id", "c1"}})
    EXPECT_EQ(Cell("expanders", column, id), want) << column;
  EXPECT_EQ(e->I2CAddress, 72);
  ASSERT_NE(e->Controller, nullptr);  // read again with its controller
  // The answer carries the stored flags: channel 1 stored true, channel 2 stored false.
  EXPECT_EQ(Occupancy(*e), (std::vector<std::string>{"0:free", "1:busy", "2:free", "3:free"}));
}

TEST_F(ExpanderServiceTest, KeyNamingNoColumnFailsAfterTheEarlierWrites) {
  struct Case {
    std::string key;
    std::string error;
  };
  // Keys must come out as real column names. i2c_address fails because the column is i2_c_address,
  // and CreatedAt with its leading capital is not converted to created_at. The last key contains
  // quotes, and the error repeats it whole: it is treated as one name and does not set name or
  // status.
  const std::vector<Case> cases = {
      {"nosuch", "no such column: nosuch"},
      {"i2c_address", "no such column: i2c_address"},
      {"CreatedAt", "no such column: CreatedAt"},
      {"controller", "no such column: controller"},
      {"name\" = 'x', \"status", "no such column: name\" = 'x', \"status"},
  };
  for (const auto& c : cases) {
    // Creation refuses a taken name, so the case's index makes it unique. The subtraction works
    // because c is a reference into the vector.
    const std::string id = Create("e-" + std::to_string(&c - cases.data()));
    // channels, config and controllerId are written before the remaining keys. name shares the
    // final statement with the bad key and is lost with it, so a failed update can leave the row
    // partly changed.
    json::Value body = json::Parse(R"({"channels":[{"channelIndex":5,"name":"only"}],"config":{"baudRate":4800},
                                       "controllerId":"c9","name":"renamed"})");
    body[c.key] = 1;
    auto e = svc_->UpdateExpander(id, body);
    EXPECT_TRUE(test::ErrorIs(e, c.error)) << c.key;
    EXPECT_EQ(json::Parse(Cell("expanders", "channels", id)), json::Parse(R"([{"channelIndex":5,"name":"only"}])"));
    EXPECT_EQ(json::Parse(Cell("expanders", "config", id)), json::Parse(R"({"baudRate":4800})"));
    EXPECT_EQ(Cell("expanders", "controller_id", id), "c9");
    EXPECT_NE(Cell("expanders", "name", id), "renamed") << c.key;  // the leftover statement did not run
  }
}

TEST_F(ExpanderServiceTest, ControllerIdNullClearsIt) {
  const std::string id = Create("a", "c1");
  // An explicit null clears the column, after which the record carries no controller id at all.
  ASSERT_TRUE(svc_->UpdateExpander(id, json::Parse(R"({"controllerId":null})")).ok());
  EXPECT_EQ(Cell("expanders", "controller_id", id), "<null>");
  EXPECT_FALSE(db::FindLiveExpander(*db_, id)->ControllerID.has_value());
}

TEST_F(ExpanderServiceTest, DetachUnbindsTheDevicesAltogether) {
  AddNetworkController("c1", 9000);
  const std::string id = Create("relays", "c1");
  AddDevice("pump", R"({"expanderId":")" + id + R"(","expanderChannel":2,"parentId":"c1","boardType":"x"})");
  AddDevice("other", R"({"parentId":"c1","port":"D2"})");
  ASSERT_TRUE(svc_->DetachExpander(id).ok());
  EXPECT_EQ(Cell("expanders", "controller_id", id), "<null>");
  EXPECT_EQ(Cell("expanders", "status", id), "offline");
  // expanderId, expanderChannel and parentId are removed and the other keys stay. The second
  // device hangs on the same controller without the expander, so it keeps its parentId.
  EXPECT_EQ(json::Parse(Cell("devices", "hardware", "pump")), json::Parse(R"({"boardType":"x"})"));
  EXPECT_EQ(json::Parse(Cell("devices", "hardware", "other")), json::Parse(R"({"parentId":"c1","port":"D2"})"));
  EXPECT_EQ(Occupancy(*svc_->GetExpander(id)), (std::vector<std::string>{"0:free", "1:free", "2:free", "3:free"}));
}

TEST_F(ExpanderServiceTest, DetachUnbindsTheDevicesUnderTheDeviceLock) {
  const std::string id = Create("relays", "c1");
  AddDevice("pump", R"({"expanderId":")" + id + R"(","expanderChannel":2})");
  // Declared outside the block so it can be joined after the lock is released. Joining while the
  // lock is held would wait forever.
  std::thread detach;
  {
    // A device update in flight holds the lock while it writes the keys; the detach comes after it.
    std::lock_guard held(deviceWrites_);
    detach = std::thread([&] { EXPECT_TRUE(svc_->DetachExpander(id).ok()); });
    Exec("UPDATE devices SET hardware = '{\"expanderId\":\"" + id +
         "\",\"expanderChannel\":2,\"parentId\":\"c1\",\"port\":\"D2\"}' WHERE id = 'pump'");
  }
  detach.join();
  // The port written under the lock survives and the binding keys are gone. A detach that had read
  // the row before taking the lock would write back old contents and lose the port.
  EXPECT_EQ(json::Parse(Cell("devices", "hardware", "pump")), json::Parse(R"({"port":"D2"})"));
}

TEST_F(ExpanderServiceTest, DeletionRefusedWhileDevicesUseIt) {
  const std::string id = Create("relays");
  AddDevice("pump", R"({"expanderId":")" + id + R"(","expanderChannel":2})");
  EXPECT_TRUE(test::ErrorIs(svc_->DeleteExpander(id),
                            "cannot delete expander: it is being used by one or more active devices"));
  EXPECT_EQ(Cell("expanders", "id", id), id);
  // The hard delete skips the check for devices and removes the row even while one is bound to it.
  ASSERT_TRUE(svc_->HardDeleteExpander(id).ok());
  EXPECT_EQ(Cell("expanders", "id", id), "<no row>");
  EXPECT_NE(Cell("devices", "hardware", "pump").find(id), std::string::npos);  // left naming nothing

  const std::string free = Create("free");
  ASSERT_TRUE(svc_->DeleteExpander(free).ok());
  // The ordinary delete removes the row too and does not merely set deleted_at.
  EXPECT_EQ(Cell("expanders", "id", free), "<no row>");
  // Deleting an unknown id succeeds, unlike the calls in FailuresOfUnknownIds.
  EXPECT_TRUE(svc_->DeleteExpander("nosuch").ok());
  EXPECT_TRUE(svc_->HardDeleteExpander("nosuch").ok());
}

TEST_F(ExpanderServiceTest, FailuresOfUnknownIds) {
  struct Case {
    std::string what;
    std::function<Status()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"get", [&] { return StatusOf(svc_->GetExpander("nosuch")); }, "record not found"},
      {"update", [&] { return StatusOf(svc_->UpdateExpander("nosuch", json::Value::object())); }, "record not found"},
      {"detach", [&] { return svc_->DetachExpander("nosuch"); }, "record not found"},
      {"restore", [&] { return svc_->RestoreExpander("nosuch", "x"); }, "record not found"},
  };
  for (const auto& c : cases) EXPECT_TRUE(test::ErrorIs(c.call(), c.error)) << c.what;
}

TEST_F(ExpanderServiceTest, RestoreRenamesAndClearsDeletedAt) {
  const std::string id = Create("old");
  // Set by hand, because DeleteExpander removes the row and would leave nothing to restore.
  Exec("UPDATE expanders SET deleted_at = '2024-01-01 00:00:00' WHERE id = '" + id + "'");
  auto deleted = svc_->GetExpanders(true);
  ASSERT_TRUE(deleted.ok());
  ASSERT_EQ(deleted->size(), 1u);
  // An empty new name means the old one is kept.
  ASSERT_TRUE(svc_->RestoreExpander(id, "").ok());
  EXPECT_EQ(Cell("expanders", "deleted_at", id), "<null>");
  EXPECT_EQ(Cell("expanders", "name", id), "old");
  // The expander is live again by now, so restoring also works on a record that is not deleted and
  // simply renames it.
  ASSERT_TRUE(svc_->RestoreExpander(id, "new").ok());
  EXPECT_EQ(Cell("expanders", "name", id), "new");
  EXPECT_TRUE(svc_->GetExpanders(true)->empty());
}

TEST_F(ExpanderServiceTest, RestoreKeepsWhatTheRecordCannotCarryBack) {
  const std::string id = Create("old");
  // Values that would not survive a trip through db::Expander: an entry without an index, a bare
  // string, an extra key, and below a config that is an array.
  const std::string channels = R"([{"name":"no index"},"loose",{"channelIndex":1,"name":"R1","wire":"red"}])";
  Exec("UPDATE expanders SET channels = '" + channels +
       "', config = '[1]', deleted_at = '2024-01-01 00:00:00' WHERE id = '" + id + "'");
  ASSERT_TRUE(svc_->RestoreExpander(id, "").ok());
  EXPECT_EQ(Cell("expanders", "deleted_at", id), "<null>");
  // Compared as text and not parsed, so even a rewrite with equal meaning would fail. Restoring
  // must update its own columns and not save the whole record again.
  EXPECT_EQ(Cell("expanders", "channels", id), channels);
  EXPECT_EQ(Cell("expanders", "config", id), "[1]");
  ASSERT_TRUE(svc_->RestoreExpander(id, "new").ok());
  EXPECT_EQ(Cell("expanders", "name", id), "new");
  EXPECT_EQ(Cell("expanders", "channels", id), channels);
}

}  // namespace
}  // namespace vm::inventory
