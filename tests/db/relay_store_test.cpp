// The relay board store against a real migrated database file: the JSON form, the request
// decoder, the listings and the device statements that follow a board.
#include "db/relay_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/column_keys.h"
#include "db/sql_values.h"
#include "db_fixture.h"

namespace vm::db {
namespace {

// Puts rows in place with SQL of its own, beside the store's functions, so that a test can set up
// states such as deleted rows or cells that are not JSON and then see what the store makes of
// them.
class RelayStoreTest : public MigratedDbTest {
 protected:
  // ASSERT leaves only this helper, not the test that called it, so after a failed statement the
  // test runs on and may report further failures. The SQL text in the message points to the first
  // cause.
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) { c.exec(sql); }).ok()) << sql;
  }
  // The hardware text is stored as given, without a parse, which lets a test save a broken
  // document. A deleted device differs from a live one only in having a time in deleted_at.
  void AddDevice(const std::string& id, const std::string& hardware, bool deleted = false) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "INSERT INTO devices (id, name, hardware, deleted_at) VALUES (?, ?, ?, ?)");
      q.bind(1, id);
      q.bind(2, "dev-" + id);
      q.bind(3, hardware);
      if (deleted) {
        q.bind(4, "2026-01-01 00:00:00+00:00");
      } else {
        // Binding an index without a value binds NULL, which marks the row as live.
        q.bind(4);
      }
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // Reads the column with no filter on deleted_at, so deleted devices can be inspected too. A
  // missing row and a failed query give marker texts that differ from the hardware these tests
  // store, so neither can pass for a match.
  std::string Hardware(const std::string& id) {
    auto r = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT hardware FROM devices WHERE id = ?");
      q.bind(1, id);
      return q.executeStep() ? ReadText(q.getColumn(0)) : std::string("<no row>");
    });
    return r.ok() ? *r : "<error>";
  }
  // The controller id is optional because NULL and an empty string are different stored values,
  // and the orphan listing has to be tried with both. Both times come from one call and are
  // therefore equal.
  Relay MakeRelay(const std::string& id, const std::string& name, std::optional<std::string> controllerId) {
    Relay r;
    r.ID = id;
    r.Name = name;
    r.Type = "modbus_4ch_relay";
    r.Status = "unknown";
    r.ControllerID = std::move(controllerId);
    r.ConnectionStrategy = "modbus";
    r.CreatedAt = r.UpdatedAt = Now();
    return r;
  }
};

TEST(RelayJsonTest, KeysComeInFieldOrderWithCapitalisedTimes) {
  Relay r;
  r.ID = "r1";
  r.Name = "Pumps";
  r.Type = "modbus_4ch_relay";
  r.Status = "online";
  r.ControllerID = "c1";
  RelayChannel ch;
  ch.ChannelIndex = 2;
  ch.ControllerPortID = "D2";
  ch.IsOccupied = true;
  ch.OccupiedBy = RelayOccupant{"device", "d1", "Pump"};
  // This channel sets only its index. In the expected text its port is written as an empty string
  // and its occupied flag as false, but occupiedBy is left out and not written as null.
  RelayChannel free;
  free.ChannelIndex = 3;
  r.Channels = std::vector<RelayChannel>{ch, free};
  r.ConnectionStrategy = "direct";
  r.Config = json::Parse(R"({"triggerLogic":"LOW"})");
  const Time t = *ParseJsonTime("2026-03-01T10:00:00Z");
  r.CreatedAt = r.UpdatedAt = t;
  // The expected text takes its time from the same formatter, so this test pins where the times
  // stand and how their keys are spelled, not how a time is formatted.
  const std::string when = FormatJsonTime(t);
  EXPECT_EQ(json::Dump(r.ToJson()),
            R"({"id":"r1","name":"Pumps","type":"modbus_4ch_relay","status":"online","controllerId":"c1",)"
            R"("channels":[{"channelIndex":2,"controllerPortId":"D2","isOccupied":true,)"
            R"("occupiedBy":{"type":"device","id":"d1","name":"Pump"}},)"
            R"({"channelIndex":3,"controllerPortId":"","isOccupied":false}],)"
            R"("connectionStrategy":"direct","config":{"triggerLogic":"LOW"},"CreatedAt":")" +
                when + R"(","UpdatedAt":")" + when + R"(","DeletedAt":null})");
}

TEST(RelayJsonTest, AnEmptyConfigObjectIsNull) {
  Relay r;
  // An object without members must encode like a config that was never set; a single member is
  // enough to keep it.
  r.Config = json::Value::object();
  EXPECT_TRUE(r.ToJson()["config"].is_null());
  r.Config = json::Parse(R"({"slaveId":1})");
  EXPECT_EQ(r.ToJson()["config"], json::Parse(R"({"slaveId":1})"));
}

TEST(RelayJsonTest, EmptyPartsAreNullAndTheControllerAppearsOnlyWhenFilled) {
  Relay r;
  json::Value v = r.ToJson();
  EXPECT_TRUE(v["controllerId"].is_null());
  EXPECT_TRUE(v["channels"].is_null());
  EXPECT_TRUE(v["config"].is_null());
  EXPECT_FALSE(v.contains("controller"));

  r.Controller = ControllerRow{};
  r.Controller->ID = "c9";
  // The user part stays readable and the part after the colon is masked, so a listing that carries
  // the controller does not give out its password.
  r.Controller->Connection.MqttAuth = "user:secret";
  v = r.ToJson();
  ASSERT_TRUE(v.contains("controller"));
  EXPECT_EQ(v["controller"]["id"], "c9");
  EXPECT_EQ(v["controller"]["connection"]["mqttAuth"], "user:***MASKED***");
  // Right after "controllerId", as the field order has it.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The keys id, name, type, status and controllerId take positions 0 to 4, which puts the
  // controller at 5 when it is present.
  EXPECT_EQ(keys[5], "controller");
}

TEST(RelayJsonTest, DecodesARequestBodyIgnoringUnknownKeys) {
  // "ID" fills the id, so letter case does not matter for keys. The controller object is accepted
  // but not taken over: a request names its controller by controllerId alone.
  auto r = Relay::FromJson(json::Parse(
      R"({"ID":"r7","name":"Board","controllerId":"c1","channels":[{"channelIndex":1,"controllerPortId":"D4",)"
      R"("occupiedBy":{"type":"device","id":"d","name":"n"}}],"connectionStrategy":"direct",)"
      R"("config":{"slaveId":3},"controller":{"id":"ignored"},"extra":[1,2],"CreatedAt":"2026-03-01T10:00:00Z"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ID, "r7");
  EXPECT_EQ(r->ControllerID, std::optional<std::string>("c1"));
  ASSERT_TRUE(r->Channels.has_value());
  ASSERT_EQ(r->Channels->size(), 1u);
  EXPECT_EQ((*r->Channels)[0].ControllerPortID, "D4");
  ASSERT_TRUE((*r->Channels)[0].OccupiedBy.has_value());
  EXPECT_EQ((*r->Channels)[0].OccupiedBy->Name, "n");
  EXPECT_EQ(r->Config, json::Parse(R"({"slaveId":3})"));
  EXPECT_FALSE(r->Controller.has_value());
  EXPECT_EQ(FormatJsonTime(r->CreatedAt), FormatJsonTime(*ParseJsonTime("2026-03-01T10:00:00Z")));

  // Null leaves both members unset, as if they were absent. It becomes neither an empty string nor
  // an empty list.
  auto empty = Relay::FromJson(json::Parse(R"({"controllerId":null,"channels":null})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->ControllerID.has_value());
  EXPECT_FALSE(empty->Channels.has_value());
}

TEST(RelayJsonTest, TheFirstMemberOfTheWrongKindIsTheError) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Each message gives the path to the member without the array index, as in
  // Relay.channels.channelIndex. Strictness covers members whose content is otherwise ignored:
  // controller must not be a string although a valid object is dropped. Where two members are
  // wrong, name is reported before status because the record's field order decides.
  const Case cases[] = {
      {R"([1])", "json: cannot unmarshal array into value of type Relay"},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field Relay.name of type string"},
      {R"({"status":true,"name":5})",  // field order, not body order
       "json: cannot unmarshal number 5 into field Relay.name of type string"},
      {R"({"controllerId":7})", "json: cannot unmarshal number 7 into field Relay.controllerId of type string"},
      {R"({"controller":"c1"})", "json: cannot unmarshal string into field Relay.controller of type Controller"},
      {R"({"channels":{}})", "json: cannot unmarshal object into field Relay.channels of type []RelayChannel"},
      {R"({"channels":[{"channelIndex":"2"}]})",
       "json: cannot unmarshal string into field Relay.channels.channelIndex of type int64"},
      {R"({"channels":[{"channelIndex":1.5}]})",
       "json: cannot unmarshal number 1.5 into field Relay.channels.channelIndex of type int64"},
      {R"({"channels":[{"isOccupied":"yes"}]})",
       "json: cannot unmarshal string into field Relay.channels.isOccupied of type bool"},
      {R"({"channels":[{"occupiedBy":[]}]})",
       "json: cannot unmarshal array into field Relay.channels.occupiedBy of type RelayOccupant"},
      {R"({"channels":[3]})", "json: cannot unmarshal number 3 into field Relay.channels of type RelayChannel"},
      {R"({"connectionStrategy":1})",
       "json: cannot unmarshal number 1 into field Relay.connectionStrategy of type string"},
      {R"({"config":[1]})", "json: cannot unmarshal array into field Relay.config of type map"},
      {R"({"name":"x","config":"on"})", "json: cannot unmarshal string into field Relay.config of type map"},
  };
  for (const auto& c : cases) {
    auto r = Relay::FromJson(json::Parse(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message(), c.error) << c.body;
  }
}

TEST(RelayJsonTest, StoredChannelsReadAsFarAsTheyRead) {
  // Reading stored channels is lenient where the request decoder is strict. A member of the wrong
  // kind takes its default while its neighbours are still read, so the second occupant keeps the
  // name "x" and loses the id 3. An element that is no object still holds its place, which makes
  // the size 4. The fraction 2.5 reads as 0 and is not cut to 2.
  auto channels = ReadRelayChannels(
      json::Parse(R"([{"channelIndex":1,"controllerPortId":"D2","isOccupied":true},)"
                  R"({"channelIndex":"2","controllerPortId":7,"isOccupied":"no","occupiedBy":{"name":"x","id":3}},)"
                  R"("junk",{"channelIndex":2.5}])"));
  ASSERT_TRUE(channels.has_value());
  ASSERT_EQ(channels->size(), 4u);
  EXPECT_EQ((*channels)[0].ChannelIndex, 1);
  EXPECT_EQ((*channels)[0].ControllerPortID, "D2");
  EXPECT_TRUE((*channels)[0].IsOccupied);
  EXPECT_EQ((*channels)[1].ChannelIndex, 0);
  EXPECT_EQ((*channels)[1].ControllerPortID, "");
  EXPECT_FALSE((*channels)[1].IsOccupied);
  ASSERT_TRUE((*channels)[1].OccupiedBy.has_value());
  EXPECT_EQ((*channels)[1].OccupiedBy->Name, "x");
  EXPECT_EQ((*channels)[1].OccupiedBy->ID, "");
  EXPECT_EQ((*channels)[3].ChannelIndex, 0);
  // Leniency ends at the outer value: anything but an array, here a lone object, gives no list at
  // all.
  EXPECT_FALSE(ReadRelayChannels(json::Parse(R"({"channelIndex":1})")).has_value());
}

TEST(ColumnKeysTest, KeysResolveByColumnNameOrLowerCamelForm) {
  struct Case {
    const char* key;
    std::optional<std::string> column;
  };
  // A key yields a listed column name or nothing, so text such as the one with DROP TABLE is not
  // passed through as a column. ControllerId differs from an accepted key only in its first letter
  // and is still refused.
  const Case cases[] = {
      {"name", "name"},
      {"controller_id", "controller_id"},
      {"controllerId", "controller_id"},
      {"connectionStrategy", "connection_strategy"},
      {"createdAt", "created_at"},
      {"deletedAt", "deleted_at"},
      {"ControllerId", std::nullopt},  // only a lower-camel key is converted
      {"CreatedAt", std::nullopt},
      {"nosuch", std::nullopt},
      {"", std::nullopt},
      {"name; DROP TABLE relays", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveColumnKey(c.key, RelayColumns()), c.column) << c.key;
}

TEST(ColumnKeysTest, SnakeCaseKeepsRunsOfCapitalsTogether) {
  struct Case {
    const char* key;
    const char* snake;
  };
  // A run of capitals is one word, so connMqttID ends in mqtt_id. In HTTPServer the break falls
  // before the S, the last capital of the run, because a small letter follows it. A digit starts
  // no new word: i2c stays whole.
  const Case cases[] = {
      {"name", "name"},
      {"lastConnectionCheck", "last_connection_check"},
      {"connMqttID", "conn_mqtt_id"},
      {"parentDeviceID", "parent_device_id"},
      {"i2cAddress", "i2c_address"},
      {"HTTPServer", "http_server"},
      {"already_snake", "already_snake"},
  };
  for (const auto& c : cases) EXPECT_EQ(SnakeCase(c.key), c.snake) << c.key;
}

TEST_F(RelayStoreTest, InsertedBoardsReadBackAndListWithTheirLiveController) {
  AddNetworkController("c1", 1);
  AddNetworkController("c2", 2);
  Exec("UPDATE controllers SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = 'c2'");
  // The four boards cover the possible links: r1 has a live controller, r2 a deleted one, r3 has
  // NULL and r4 an empty id.
  Relay a = MakeRelay("r1", "A", std::string("c1"));
  a.Channels = std::vector<RelayChannel>{RelayChannel{1, "UART_BUS_1", false, std::nullopt}};
  a.Config = json::Parse(R"({"slaveId":2,"baudRate":9600})");
  ASSERT_TRUE(InsertRelay(*db_, a).ok());
  ASSERT_TRUE(InsertRelay(*db_, MakeRelay("r2", "B", std::string("c2"))).ok());
  ASSERT_TRUE(InsertRelay(*db_, MakeRelay("r3", "C", std::nullopt)).ok());
  ASSERT_TRUE(InsertRelay(*db_, MakeRelay("r4", "D", std::string(""))).ok());

  auto found = FindLiveRelay(*db_, "r1");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // Comparing the encoded forms checks the written members in one step, times included. ConfigText
  // is not part of the JSON and needs its own check.
  EXPECT_EQ(json::Dump(found->ToJson()), json::Dump(a.ToJson()));
  EXPECT_EQ(found->ConfigText, json::Dump(a.Config));

  auto list = ListRelays(*db_, false);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  // The checks go by position, so they also rely on the listing giving the boards in the order in
  // which they were inserted.
  ASSERT_TRUE((*list)[0].Controller.has_value());
  EXPECT_EQ((*list)[0].Controller->ID, "c1");
  EXPECT_FALSE((*list)[1].Controller.has_value());  // its controller is deleted
  EXPECT_FALSE((*list)[2].Controller.has_value());

  auto orphans = ListOrphanRelays(*db_);
  ASSERT_TRUE(orphans.ok());
  // An orphan is a board whose own controller id is NULL or empty. The board r2 still names a
  // controller, though a deleted one, and so is not among them.
  ASSERT_EQ(orphans->size(), 2u);
  EXPECT_EQ((*orphans)[0].ID, "r3");
  EXPECT_EQ((*orphans)[1].ID, "r4");

  // Either match is enough. The first call finds r1 by its name; in the second "a" matches no name
  // and r2 is found by its id.
  EXPECT_EQ(CountRelaysByNameOrId(*db_, "A", "zzz").value(), 1);
  EXPECT_EQ(CountRelaysByNameOrId(*db_, "a", "r2").value(), 1);
  EXPECT_EQ(CountRelaysByNameOrId(*db_, "a", "zzz").value(), 0);  // names compare exactly
}

TEST_F(RelayStoreTest, DeletedRowsAreSeenOnlyByTheDeletedListingAndTheAnyStateRead) {
  ASSERT_TRUE(InsertRelay(*db_, MakeRelay("r1", "A", std::nullopt)).ok());
  Exec("UPDATE relays SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = 'r1'");
  EXPECT_EQ(FindLiveRelay(*db_, "r1").error().Message(), "record not found");
  EXPECT_TRUE(FindRelayAnyState(*db_, "r1").ok());
  EXPECT_TRUE(ListRelays(*db_, false)->empty());
  // The flag set to true brings in the deleted row that the call before it left out.
  EXPECT_EQ(ListRelays(*db_, true)->size(), 1u);
  EXPECT_TRUE(ListOrphanRelays(*db_)->empty());
  // Both the name and the id match this row, yet the count is 0, because deleted boards do not
  // take part.
  EXPECT_EQ(CountRelaysByNameOrId(*db_, "A", "r1").value(), 0);
}

TEST_F(RelayStoreTest, AnUnreadableConfigKeepsItsTextBesideANullObject) {
  ASSERT_TRUE(InsertRelay(*db_, MakeRelay("r1", "A", std::nullopt)).ok());
  // Both cells are broken at once, and the read must still succeed. One bad cell should not make
  // the board impossible to load.
  Exec("UPDATE relays SET config = '{not json', channels = 'nope' WHERE id = 'r1'");
  auto r = FindLiveRelay(*db_, "r1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ConfigText, "{not json");
  EXPECT_TRUE(r->Config.is_null());
  EXPECT_FALSE(r->Channels.has_value());
}

TEST_F(RelayStoreTest, ColumnWritesTakeOnlyListedColumns) {
  ASSERT_TRUE(InsertRelay(*db_, MakeRelay("r1", "A", std::nullopt)).ok());
  // The valid column comes first on purpose: a writer that handled the pairs one at a time would
  // have renamed the board before it met the unknown column.
  Status st = UpdateRelayColumns(*db_, "r1", {{"name", "B"}, {"nosuch", 1}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "no such column: nosuch");
  EXPECT_EQ(FindLiveRelay(*db_, "r1")->Name, "A");  // refused before any SQL ran

  // Objects and arrays are passed as JSON values and must come back through the normal read of the
  // record; nullptr stands for SQL NULL.
  ASSERT_TRUE(UpdateRelayColumns(*db_, "r1",
                                 {{"name", "B"},
                                  {"config", json::Parse(R"({"triggerLogic":"HIGH"})")},
                                  {"channels", json::Parse(R"([{"channelIndex":1}])")},
                                  {"controller_id", nullptr}})
                  .ok());
  auto r = FindLiveRelay(*db_, "r1");
  EXPECT_EQ(r->Name, "B");
  EXPECT_EQ(r->Config, json::Parse(R"({"triggerLogic":"HIGH"})"));
  ASSERT_TRUE(r->Channels.has_value());
  EXPECT_EQ(r->Channels->size(), 1u);
  EXPECT_FALSE(r->ControllerID.has_value());
}

TEST_F(RelayStoreTest, DeviceStatementsCompareTheBoundIdAndPassOverHardwareThatIsNotJson) {
  AddDevice("d1", R"({"relayId":"r1","channel":1,"parentId":"c1","pins":[{"portId":"D2","gpio":2,"role":"x"}]})");
  AddDevice("d2", R"({"relayId":"r1","channel":2,"parentId":"c1"})");
  AddDevice("d3", R"({"relayId":"r2","channel":1,"parentId":"c1"})");
  AddDevice("d4", "{not json");
  AddDevice("d5", R"({"relayId":"r1","parentId":"c1"})", true);  // deleted
  // This id begins with r1 but is a different string. A prefix or substring comparison would count
  // the device, and a whole comparison does not.
  AddDevice("d6", R"({"relayId":"r1' OR '1'='1"})");

  // Only d1 and d2 count: d3 is on another board, d4 cannot be parsed, d5 is deleted and d6 has
  // another id. The unparsable row must be passed over without making the query fail.
  EXPECT_EQ(CountRelayDevices(*db_, "r1").value(), 2);
  EXPECT_EQ(CountRelayDevices(*db_, "r9").value(), 0);
  EXPECT_EQ(ListRelayDeviceIds(*db_, "r1").value(), (std::vector<std::string>{"d1", "d2"}));

  ASSERT_TRUE(DetachRelayDevices(*db_, "r1").ok());
  // Detaching removes parentId and keeps relayId, the channel and the pins, so the device still
  // knows its board. Parsed values are compared because a rewrite may change spacing or key order.
  EXPECT_EQ(json::Parse(Hardware("d1")),
            json::Parse(R"({"relayId":"r1","channel":1,"pins":[{"portId":"D2","gpio":2,"role":"x"}]})"));
  EXPECT_EQ(json::Parse(Hardware("d2")), json::Parse(R"({"relayId":"r1","channel":2})"));
  EXPECT_EQ(json::Parse(Hardware("d3")), json::Parse(R"({"relayId":"r2","channel":1,"parentId":"c1"})"));
  // This one is compared as raw text, since it cannot be parsed and must not have been touched.
  EXPECT_EQ(Hardware("d4"), "{not json");
  // The deleted device keeps its parentId: detaching applies to live devices only.
  EXPECT_EQ(json::Parse(Hardware("d5")), json::Parse(R"({"relayId":"r1","parentId":"c1"})"));
}

TEST_F(RelayStoreTest, RestoreWritesOnlyTheMarkerTheNameAndTheTime) {
  ASSERT_TRUE(InsertRelay(*db_, MakeRelay("r1", "A", std::string("c1"))).ok());
  // Stored text the record would not carry back: odd channel elements and a config that is no object.
  const std::string channels = R"([1,{"channelIndex":"x"},{"channelIndex":2,"controllerPortId":"D2","wire":"red"}])";
  Exec("UPDATE relays SET channels = '" + channels +
       "', config = '[\"on\"]', updated_at = '2020-01-01 00:00:00+00:00', "
       "deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = 'r1'");
  // Reads one raw cell, past the record's own parsing, because going through Relay would hide the
  // very changes looked for. The column name is joined into the SQL since a name cannot be bound,
  // and coalesce makes a NULL visible as text.
  auto cell = [&](const std::string& column) {
    auto r = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT coalesce(" + column + ", '<null>') FROM relays WHERE id = 'r1'");
      return q.executeStep() ? ReadText(q.getColumn(0)) : std::string("<no row>");
    });
    return r.ok() ? *r : "<error>";
  };
  // An empty name means that the stored one is kept, so the board comes back as "A".
  ASSERT_TRUE(RestoreRelayRow(*db_, "r1", "").ok());
  EXPECT_EQ(cell("deleted_at"), "<null>");
  EXPECT_EQ(cell("name"), "A");
  EXPECT_EQ(cell("channels"), channels);
  EXPECT_EQ(cell("config"), R"(["on"])");
  EXPECT_EQ(cell("controller_id"), "c1");
  // The new time is the moment of the call and cannot be predicted, so the test asks only that the
  // old one is gone.
  EXPECT_NE(cell("updated_at"), "2020-01-01 00:00:00+00:00");

  ASSERT_TRUE(RestoreRelayRow(*db_, "r1", "B").ok());  // a live row too
  EXPECT_EQ(cell("name"), "B");
  EXPECT_EQ(cell("channels"), channels);
  // An id that matches no row is a success, so this status does not tell a caller whether anything
  // was restored.
  EXPECT_TRUE(RestoreRelayRow(*db_, "nope", "x").ok());
}

TEST_F(RelayStoreTest, SaveWritesTheWholeRowAndDeleteRemovesIt) {
  ASSERT_TRUE(InsertRelay(*db_, MakeRelay("r1", "A", std::nullopt)).ok());
  Exec("UPDATE relays SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = 'r1'");
  // The live lookup would not find this row. The save writes the whole record, so clearing
  // DeletedAt in it is what makes the board live again.
  auto r = FindRelayAnyState(*db_, "r1");
  ASSERT_TRUE(r.ok());
  r->Name = "Renamed";
  r->DeletedAt.reset();
  ASSERT_TRUE(SaveRelay(*db_, *r).ok());
  EXPECT_EQ(FindLiveRelay(*db_, "r1")->Name, "Renamed");
  ASSERT_TRUE(DeleteRelayRow(*db_, "r1").ok());
  // Not even the read that ignores the deleted marker finds the row, so this delete removes it and
  // does not just mark it. Repeating the call is no error.
  EXPECT_FALSE(FindRelayAnyState(*db_, "r1").ok());
  EXPECT_TRUE(DeleteRelayRow(*db_, "r1").ok());
}

}  // namespace
}  // namespace vm::db
