// The expander records through the REST API of the running server: channel occupancy computed from
// the devices, partial updates down to the database file, detaching and the refusal to delete an
// expander in use.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

// Drives a server of the test's own through its REST API, with one controller and one
// three-channel expander stored before each test body runs. The tests act through Call and compare
// the answers with the rows Cell reads straight from the database file, so an answer that differs
// from what was stored is noticed. The stored channel flags are false, true, false although no
// device exists yet. Flags can therefore tell an answer computed from the devices from one that
// repeats the record.
class ExpanderE2E : public ::testing::Test {
 protected:
  // The controller comes first because the expander's record names its id. A failed ASSERT here
  // makes the framework skip the test body, so no test runs with an empty controller_ or
  // expander_; TearDown still runs.
  void SetUp() override {
    srv_.StartHealthy();
    auto r = Call("POST", "/controllers", R"({"name":"Main","type":"Arduino_Uno_R4_WiFi"})");
    ASSERT_EQ(r.status, 201) << r.body;
    controller_ = Data(r)["id"];
    // Channel 2 is stored as free, channel 1 as taken: neither counts on a read.
    r = Call("POST", "/expanders",
             json::Dump(json::Value{
                 {"name", "Relays"},
                 {"definitionId", "xl9535"},
                 {"type", "relay_expander"},
                 {"controllerId", controller_},
                 {"busPortId", "I2C_BUS_0"},
                 {"i2cAddress", 32},
                 {"channels", json::Parse(R"([{"channelIndex":0,"name":"K0","isOccupied":false},
                                                 {"channelIndex":1,"name":"K1","isOccupied":true},
                                                 {"channelIndex":2,"name":"K2","isOccupied":false}])")},
                 {"nosuch", 1},
             }));
    // The 201 also shows that creation passes over the unknown key "nosuch"; an update with the
    // same key fails.
    ASSERT_EQ(r.status, 201) << r.body;
    expander_ = Data(r)["id"];
  }
  // Runs after a failed test body too, so each test also checks that the server stops with 0.
  void TearDown() override { EXPECT_EQ(srv_.Stop(), 0); }

  // The path starts with a slash and may carry a query: "/expanders?deleted=true" becomes
  // "/api/hardware/expanders?deleted=true".
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url("/api/hardware" + path), body, kJson);
  }
  // Binds a new actuator to a channel of the fixture's expander and gives back its id. ASSERT
  // cannot be used in a function that returns a value, so a refused creation is recorded as a
  // failure and the test goes on.
  std::string MakeDevice(const std::string& name, int channel) {
    auto r = Call("POST", "/devices",
                  json::Dump(json::Value{{"name", name},
                                         {"type", "ACTUATOR"},
                                         {"hardware", {{"expanderId", expander_}, {"expanderChannel", channel}}}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return Data(r)["id"];
  }
  // The stored cell, read from the database file; "<null>" for NULL, "<no row>" when missing.
  std::string Cell(const std::string& table, const std::string& column, const std::string& id) {
    // Opened anew on each call, and read-only, while the server is still running: it sees what the
    // server has committed by then and cannot change it.
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
    // table and column: fixed names of this file.
    SQLite::Statement q(db, "SELECT coalesce(" + column + ", '<null>') FROM " + table + " WHERE id = ?");
    // The id can be bound as a parameter, which SQL does not allow for table and column names.
    // Values come back as text, so a stored 72 is compared with "72".
    q.bind(1, id);
    return q.executeStep() ? q.getColumn(0).getString() : std::string("<no row>");
  }
  // Gives the flags in array order, without looking at channelIndex. Every channel must carry
  // isOccupied as a boolean, since there is no default for a missing one.
  static std::vector<bool> Flags(const json::Value& expander) {
    std::vector<bool> out;
    for (const auto& ch : expander["channels"]) out.push_back(ch["isOccupied"].get<bool>());
    return out;
  }

  // The framework builds a new fixture object for each test, so the server and the two ids are not
  // shared between tests.
  ServerProcess srv_;
  std::string controller_;
  std::string expander_;
};

// Status was not part of the creation request, so "unknown" is the value the server fills in. The
// controller comes back as a nested object, although only its id was sent.
TEST_F(ExpanderE2E, CreationAnswersTheStoredRecordAndRefusesATakenName) {
  EXPECT_EQ(expander_.size(), 36u);
  auto r = Call("GET", "/expanders/" + expander_);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value e = Data(r);
  EXPECT_EQ(e["status"], "unknown");
  EXPECT_EQ(e["controller"]["id"], controller_);
  EXPECT_TRUE(e["CreatedAt"].is_string());
  EXPECT_TRUE(e["DeletedAt"].is_null());

  r = Call("POST", "/expanders", R"({"name":"Relays"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "expander with this name or ID already exists");
  // The name is a new one here, so the answer can only come from decoding the address, not from
  // the name check before it.
  r = Call("POST", "/expanders", R"({"name":"Other","i2cAddress":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "json: cannot unmarshal string into field Expander.i2cAddress of type int64");
  r = Call("GET", "/expanders/nosuch");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Body(r)["error"], "Expander not found");
}

// Follows one device from creation to deletion. With the pump on channel 2 the reads give false,
// false, true; the flag stored as true on channel 1 does not show in them.
TEST_F(ExpanderE2E, OccupancyIsComputedFromTheDevicesOnEveryRead) {
  const std::string pump = MakeDevice("Pump", 2);
  auto r = Call("GET", "/expanders/" + expander_);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value ch2 = Data(r)["channels"][2];
  EXPECT_EQ(ch2["isOccupied"], true);
  EXPECT_EQ(ch2["occupiedBy"]["type"], "device");
  EXPECT_EQ(ch2["occupiedBy"]["id"], pump);
  EXPECT_EQ(ch2["occupiedBy"]["name"], "Pump");
  // Together with the three checks above, this rules out further device fields in occupiedBy.
  EXPECT_EQ(ch2["occupiedBy"].size(), 3u);
  EXPECT_EQ(Flags(Data(r)), (std::vector<bool>{false, false, true}));

  // Every listing computes it too; the one of a controller carries no controller.
  r = Call("GET", "/expanders");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Data(r).size(), 1u);
  EXPECT_EQ(Flags(Data(r)[0]), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(Data(r)[0]["controller"]["id"], controller_);
  // Next to controllerId, deleted=true has no effect: the live expander is still listed. On its
  // own, as in the request further down, it gives an empty list.
  r = Call("GET", "/expanders?controllerId=" + controller_ + "&deleted=true");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(Data(r).size(), 1u);
  EXPECT_FALSE(Data(r)[0].contains("controller"));
  EXPECT_EQ(Flags(Data(r)[0]), (std::vector<bool>{false, false, true}));
  r = Call("GET", "/expanders?deleted=true");
  EXPECT_EQ(Data(r), json::Value::array());

  // A PUT answers the stored flags.
  r = Call("PUT", "/expanders/" + expander_, R"({"status":"online"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The pump still sits on channel 2, yet the creation flags come back. The reads before did not
  // write their computed flags into the record.
  EXPECT_EQ(Flags(Data(r)), (std::vector<bool>{false, true, false}));

  // A second device on a taken channel is refused by device creation.
  r = Call(
      "POST", "/devices",
      json::Dump(json::Value{
          {"name", "Valve"}, {"type", "ACTUATOR"}, {"hardware", {{"expanderId", expander_}, {"expanderChannel", 2}}}}));
  EXPECT_EQ(r.status, 400) << r.body;

  r = Call("DELETE", "/devices/" + pump);
  ASSERT_EQ(r.status, 200) << r.body;
  // Deleting the device is enough to free the channel, since no stored flag has to be reset.
  EXPECT_EQ(Flags(Data(Call("GET", "/expanders/" + expander_))), (std::vector<bool>{false, false, false}));
}

TEST_F(ExpanderE2E, UpdateWritesTheNamedColumns) {
  auto r = Call("PUT", "/expanders/" + expander_, R"({"i2cAddress":72,"busPortId":"I2C_BUS_1","controllerOrder":3})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["i2cAddress"], 72);
  EXPECT_EQ(Data(r)["controller"]["id"], controller_);
  // The key i2cAddress belongs to the column i2_c_address, with an underscore after the digit. SQL
  // that spells it i2c_address would miss it.
  EXPECT_EQ(Cell("expanders", "i2_c_address", expander_), "72");
  EXPECT_EQ(Cell("expanders", "bus_port_id", expander_), "I2C_BUS_1");
  EXPECT_EQ(Cell("expanders", "controller_order", expander_), "3");

  r = Call("PUT", "/expanders/" + expander_, "[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "json: cannot unmarshal array into value of type map");
  r = Call("PUT", "/expanders/nosuch", R"({"name":"x"})");
  // A missing expander answers 500 on an update, but 404 on a GET.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "record not found");
}

// Pins down that an update is not all or nothing. Channels, config and controllerId are already in
// the database when the unknown key fails the request, while the name sent with them stays
// "Relays".
TEST_F(ExpanderE2E, UnknownKeyFailsAfterChannelsConfigAndControllerWereWritten) {
  auto r = Call("POST", "/controllers", R"({"name":"Second","type":"Arduino_Uno_R4_WiFi"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string second = Data(r)["id"];
  r = Call("PUT", "/expanders/" + expander_,
           json::Dump(json::Value{{"channels", json::Parse(R"([{"channelIndex":7,"name":"only"}])")},
                                  {"config", {{"baudRate", 9600}}},
                                  {"controllerId", second},
                                  {"name", "Renamed"},
                                  {"nosuch", 1}}));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Body(r)["error"], "no such column: nosuch");
  // Parsed before comparing, so spacing and key order in the stored text do not matter. The new
  // array replaces all three old channels, and no isOccupied is added to its entry.
  EXPECT_EQ(json::Parse(Cell("expanders", "channels", expander_)),
            json::Parse(R"([{"channelIndex":7,"name":"only"}])"));
  EXPECT_EQ(json::Parse(Cell("expanders", "config", expander_)), json::Parse(R"({"baudRate":9600})"));
  EXPECT_EQ(Cell("expanders", "controller_id", expander_), second);
  EXPECT_EQ(Cell("expanders", "name", expander_), "Relays");
}

// The order matters: deletion is refused while the pump is bound, detaching removes that binding,
// and only then does the same DELETE succeed.
TEST_F(ExpanderE2E, DetachUnbindsItsDevicesAndDeletionWaitsForThem) {
  const std::string pump = MakeDevice("Pump", 2);
  auto r = Call("DELETE", "/expanders/" + expander_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "cannot delete expander: it is being used by one or more active devices");

  r = Call("POST", "/expanders/" + expander_ + "/detach");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Expander detached successfully");
  EXPECT_EQ(Cell("expanders", "controller_id", expander_), "<null>");
  EXPECT_EQ(Cell("expanders", "status", expander_), "offline");
  // The device's row outlives the detach; only the keys that bind it are gone from its hardware.
  const json::Value hardware = json::Parse(Cell("devices", "hardware", pump));
  for (const char* key : {"parentId", "expanderId", "expanderChannel"}) EXPECT_FALSE(hardware.contains(key)) << key;
  EXPECT_EQ(Flags(Data(Call("GET", "/expanders/" + expander_))), (std::vector<bool>{false, false, false}));

  r = Call("DELETE", "/expanders/" + expander_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Expander deleted");
  EXPECT_EQ(Cell("expanders", "id", expander_), "<no row>");
  r = Call("POST", "/expanders/" + expander_ + "/restore", R"({"name":"Back"})");
  // The deletion removed the row itself, so restore has nothing to bring back.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "record not found");
}

// Restore is called on an expander that was never deleted, where its visible effect is the new
// name. A body that is not JSON is accepted and leaves the name alone.
TEST_F(ExpanderE2E, RestoreRenamesAndHardDeleteIgnoresDevices) {
  auto r = Call("POST", "/expanders/" + expander_ + "/restore", R"({"name":"Renamed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Expander restored");
  EXPECT_EQ(Cell("expanders", "name", expander_), "Renamed");
  r = Call("POST", "/expanders/" + expander_ + "/restore", "not json");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Cell("expanders", "name", expander_), "Renamed");

  const std::string pump = MakeDevice("Pump", 1);
  r = Call("DELETE", "/expanders/" + expander_ + "/hard");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "Expander permanently deleted");
  EXPECT_EQ(Cell("expanders", "id", expander_), "<no row>");
  // Unlike the plain DELETE, the hard one goes through with a device bound, and the device keeps
  // the id of an expander that no longer exists.
  EXPECT_EQ(json::Parse(Cell("devices", "hardware", pump))["expanderId"], expander_);
}

}  // namespace
}  // namespace vm::e2e
