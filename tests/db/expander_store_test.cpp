/*
 * Runs the expander store against a migrated database, writing rows through the store or raw SQL
 * and reading them back as records, as JSON or as bare column text. The bare text, fetched by
 * Cell, shows what a column holds even where the record decoder would pass over it. The device
 * tests plant hardware text of many shapes and check the statements that look inside it to count,
 * detach and list devices. Steps within a test build on each other, so a later expectation often
 * depends on an earlier write.
 */
#include "db/expander_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/db_fixture.h"
#include "support/error_is.h"

namespace vm::db {
namespace {

class ExpanderStoreTest : public MigratedDbTest {
 protected:
  // ASSERT_TRUE inside a void helper returns from the helper alone. The calling test records the
  // failure but carries on with its next line.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }

  // A live device with this stored hardware text.
  void AddDevice(const std::string& id, const std::string& hardware, int order = 0, bool deleted = false) {
    auto st = db_->Try([&](SQLite::Database& c) {
      // Values are bound, so hardware text with quotes or broken JSON reaches the column exactly
      // as the test wrote it.
      SQLite::Statement q(c,
                          "INSERT INTO devices (id, name, hardware, controller_order, created_at, deleted_at) "
                          "VALUES (?, ?, ?, ?, datetime('now'), ?)");
      q.bind(1, id);
      q.bind(2, "dev-" + id);
      q.bind(3, hardware);
      q.bind(4, order);
      if (deleted) {
        q.bind(5, "2024-01-01 00:00:00");
      } else {
        // bind with an index and no value binds NULL, which marks the row as live.
        q.bind(5);
      }
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Keeps two kinds of nothing apart: a NULL cell reads "<null>", a missing row reads "<no row>".
  // Numbers come back as text, so an order of 3 compares with "3". Table and column are pasted
  // into the SQL because names cannot be bound, so pass literals there.
  std::string Cell(const std::string& table, const std::string& column, const std::string& id) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT coalesce(" + column + ", '<null>') FROM " + table + " WHERE id = ?");
      q.bind(1, id);
      return q.executeStep() ? q.getColumn(0).getString() : std::string("<no row>");
    });
  }

  // Builds a record with every stored field set except, by default, the controller. An empty
  // controllerId leaves the optional unset instead of holding an empty id, which is what lets the
  // JSON show null.
  Expander Sample(const std::string& id, const std::string& controllerId = "") {
    Expander e;
    e.ID = id;
    e.Name = "exp-" + id;
    e.DefinitionID = "ads1115";
    e.Type = "adc_expander";
    e.ProvidedPinType = "ANALOG_IN";
    e.Status = "unknown";
    if (!controllerId.empty()) e.ControllerID = controllerId;
    e.BusPortID = "I2C_BUS_0";
    e.I2CAddress = 72;
    e.Channels = std::vector<ExpanderChannel>{{0, "AIN0", false, {}}, {1, "AIN1", true, {}}};
    e.Config = json::Parse(R"({"gain":2})");
    e.ControllerOrder = 4;
    // A fixed past time gives the JSON test an exact text to compare, and lets a later write of
    // updated_at stand out from created_at.
    e.CreatedAt = *ParseJsonTime("2024-05-01T10:00:00Z");
    e.UpdatedAt = e.CreatedAt;
    return e;
  }
};

TEST_F(ExpanderStoreTest, JsonFormKeepsFieldOrderAndCapitalisedTimes) {
  ASSERT_TRUE(InsertExpander(*db_, Sample("e1")).ok());
  auto e = FindLiveExpander(*db_, "e1");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  const json::Value v = e->ToJson();
  // Collecting the keys into a list makes the check depend on their order, which single lookups
  // would not. No "controller" key is expected here, because FindLiveExpander does not load the
  // controller.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "definitionId", "type", "providedPinType", "status",
                                            "controllerId", "busPortId", "i2cAddress", "channels", "config",
                                            "controllerOrder", "CreatedAt", "UpdatedAt", "DeletedAt"}));
  EXPECT_TRUE(v["controllerId"].is_null());
  EXPECT_EQ(v["i2cAddress"], 72);
  // Comparing the dumped text also fixes the key order inside a channel, and shows that the empty
  // last member of ChannelInfo-like entries adds no key.
  EXPECT_EQ(
      json::Dump(v["channels"]),
      R"([{"channelIndex":0,"name":"AIN0","isOccupied":false},{"channelIndex":1,"name":"AIN1","isOccupied":true}])");
  EXPECT_EQ(json::Dump(v["config"]), R"({"gain":2})");
  EXPECT_EQ(v["CreatedAt"], "2024-05-01T10:00:00Z");
  EXPECT_TRUE(v["DeletedAt"].is_null());
}

TEST_F(ExpanderStoreTest, ReadsEmbedTheLiveControllerOnlyWhereAsked) {
  AddNetworkController("c1", 9000);
  AddNetworkController("c2", 9001);
  // The c2 row stays in the table and is merely marked deleted, so e2 can still name it while
  // reads must not embed it.
  Exec("UPDATE controllers SET deleted_at = '2024-01-01 00:00:00' WHERE id = 'c2'");
  ASSERT_TRUE(InsertExpander(*db_, Sample("e1", "c1")).ok());
  ASSERT_TRUE(InsertExpander(*db_, Sample("e2", "c2")).ok());
  ASSERT_TRUE(InsertExpander(*db_, Sample("e3", "c1")).ok());

  // The checks below go by position and expect e1, e2, e3. The three samples share controller
  // order 4, so that field cannot decide between them.
  auto all = ListExpanders(*db_, false);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  ASSERT_NE((*all)[0].Controller, nullptr);
  EXPECT_EQ((*all)[0].Controller->ID, "c1");
  EXPECT_EQ((*all)[0].Controller, (*all)[2].Controller);  // one record shared by its expanders
  EXPECT_EQ((*all)[1].Controller, nullptr);               // its controller is deleted
  EXPECT_EQ((*all)[0].ToJson()["controller"]["name"], "ctl-c1");
  // A controller that was not loaded drops the "controller" key altogether, unlike "controllerId",
  // which stays and shows null when unset.
  EXPECT_FALSE((*all)[1].ToJson().contains("controller"));

  auto one = FindLiveExpanderWithController(*db_, "e3");
  ASSERT_TRUE(one.ok());
  ASSERT_NE(one->Controller, nullptr);
  // The same row read by the plain finder has no controller, so code that needs one has to call
  // the variant that loads it.
  EXPECT_EQ(FindLiveExpander(*db_, "e3")->Controller, nullptr);

  auto ofC1 = ListControllerExpanders(*db_, "c1");
  ASSERT_TRUE(ofC1.ok());
  ASSERT_EQ(ofC1->size(), 2u);
  EXPECT_EQ((*ofC1)[0].ID, "e1");
  EXPECT_EQ((*ofC1)[1].ID, "e3");
  EXPECT_EQ((*ofC1)[0].Controller, nullptr);
}

TEST_F(ExpanderStoreTest, DeletedRowsAreSeenOnlyByTheDeletedListingAndAnyStateRead) {
  ASSERT_TRUE(InsertExpander(*db_, Sample("e1")).ok());
  ASSERT_TRUE(InsertExpander(*db_, Sample("e2")).ok());
  Exec("UPDATE expanders SET deleted_at = '2024-01-01 00:00:00' WHERE id = 'e2'");
  // A deleted id and an unknown id give the same error, so a caller cannot tell them apart from
  // this finder.
  EXPECT_TRUE(test::ErrorIs(FindLiveExpander(*db_, "e2"), "record not found"));
  EXPECT_TRUE(test::ErrorIs(FindLiveExpander(*db_, "nosuch"), "record not found"));
  // Passing true swaps the live rows for the deleted ones and does not add to them: e1 is live and
  // is missing from the result.
  auto deleted = ListExpanders(*db_, true);
  ASSERT_TRUE(deleted.ok());
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].ID, "e2");
  ASSERT_TRUE((*deleted)[0].DeletedAt.has_value());
  // The count matches on name or id, among live rows. "exp-e2" gives 0 because e2 is deleted,
  // which leaves its name free; in the third call the name matches nothing and the id e1 alone
  // gives 1.
  EXPECT_EQ(*CountExpandersByNameOrId(*db_, "exp-e2", "x"), 0);
  EXPECT_EQ(*CountExpandersByNameOrId(*db_, "exp-e1", "x"), 1);
  EXPECT_EQ(*CountExpandersByNameOrId(*db_, "other", "e1"), 1);

  // Reviving a row by hand takes this read, since the live finder would refuse e2. Clearing
  // DeletedAt before SaveExpander is what brings it back.
  auto any = FindExpanderAnyState(*db_, "e2");
  ASSERT_TRUE(any.ok());
  any->DeletedAt.reset();
  any->Name = "back";
  ASSERT_TRUE(SaveExpander(*db_, *any).ok());
  EXPECT_EQ(FindLiveExpander(*db_, "e2")->Name, "back");

  // This removes the row itself, not just marks it, as the "<no row>" below shows. The second call
  // finds nothing to remove and still succeeds.
  ASSERT_TRUE(DeleteExpanderRow(*db_, "e2").ok());
  EXPECT_TRUE(DeleteExpanderRow(*db_, "e2").ok());
  EXPECT_EQ(Cell("expanders", "id", "e2"), "<no row>");
}

TEST_F(ExpanderStoreTest, RestoreWritesOnlyTheMarkerTheNameAndTheTime) {
  ASSERT_TRUE(InsertExpander(*db_, Sample("e1", "c1")).ok());
  // Stored text the record would not carry back: channel elements it passes over, unknown keys,
  // and a config that is no object.
  const std::string channels = R"([{"name":"no index"},{"channelIndex":1.5},7,{"channelIndex":0,"extra":1}])";
  // The channel text is pasted between single quotes, which works because it contains none itself.
  Exec("UPDATE expanders SET channels = '" + channels +
       "', config = '\"raw\"', updated_at = '2020-01-01 00:00:00', deleted_at = '2024-01-01 00:00:00' "
       "WHERE id = 'e1'");
  // An empty name means keep the stored one, so the row comes back as "exp-e1".
  ASSERT_TRUE(RestoreExpanderRow(*db_, "e1", "").ok());
  EXPECT_EQ(Cell("expanders", "deleted_at", "e1"), "<null>");
  EXPECT_EQ(Cell("expanders", "name", "e1"), "exp-e1");
  // Equality of the raw text shows that the restore does not read the record and write it back,
  // which would lose the elements with index 1.5 or no index.
  EXPECT_EQ(Cell("expanders", "channels", "e1"), channels);
  EXPECT_EQ(Cell("expanders", "config", "e1"), R"("raw")");
  EXPECT_EQ(Cell("expanders", "controller_id", "e1"), "c1");
  EXPECT_NE(Cell("expanders", "updated_at", "e1"), "2020-01-01 00:00:00");

  ASSERT_TRUE(RestoreExpanderRow(*db_, "e1", "back").ok());  // a live row too
  EXPECT_EQ(Cell("expanders", "name", "e1"), "back");
  EXPECT_EQ(Cell("expanders", "channels", "e1"), channels);
  // An id without a row is no error, so success does not prove that something was restored.
  EXPECT_TRUE(RestoreExpanderRow(*db_, "nosuch", "x").ok());
}

TEST_F(ExpanderStoreTest, ColumnWritesTakeOnlyKnownColumns) {
  ASSERT_TRUE(InsertExpander(*db_, Sample("e1")).ok());
  // Column names cannot be bound like values, so an unknown one is refused and quoted whole in the
  // error. The valid "name" pair comes first on purpose: its value must not be written either.
  EXPECT_TRUE(test::ErrorIs(UpdateExpanderColumns(*db_, "e1", {{"name", "x"}, {"name = 'y', status", "z"}}),
                            "no such column: name = 'y', status"));
  EXPECT_EQ(Cell("expanders", "name", "e1"), "exp-e1");  // refused before anything ran

  ASSERT_TRUE(UpdateExpanderColumns(*db_, "e1", {{"bus_port_id", "I2C_BUS_1"}, {"controller_order", 3}}).ok());
  EXPECT_EQ(Cell("expanders", "bus_port_id", "e1"), "I2C_BUS_1");
  EXPECT_EQ(Cell("expanders", "controller_order", "e1"), "3");
  // The update names no time column, yet updated_at has moved away from created_at, so the store
  // sets it itself.
  EXPECT_NE(Cell("expanders", "updated_at", "e1"), Cell("expanders", "created_at", "e1"));

  ASSERT_TRUE(SetExpanderI2CAddress(*db_, "e1", 5).ok());
  EXPECT_EQ(FindLiveExpander(*db_, "e1")->I2CAddress, 5);
  ASSERT_TRUE(SetExpanderConfig(*db_, "e1", json::Parse(R"({"baudRate":9600})")).ok());
  EXPECT_EQ(Cell("expanders", "config", "e1"), R"({"baudRate":9600})");
  EXPECT_EQ(FindLiveExpander(*db_, "e1")->Config["baudRate"], 9600);
  EXPECT_TRUE(SetExpanderConfig(*db_, "nosuch", json::Value::object()).ok());  // no row: no error

  Exec("UPDATE expanders SET deleted_at = '2024-01-01 00:00:00' WHERE id = 'e1'");
  // The call succeeds although it changes nothing. The cell keeps the 5 written earlier, not the 9
  // sent here.
  ASSERT_TRUE(SetExpanderI2CAddress(*db_, "e1", 9).ok());
  EXPECT_EQ(Cell("expanders", "i2_c_address", "e1"), "5");  // deleted rows are not written
}

TEST_F(ExpanderStoreTest, UnreadableStoredCellsDoNotHideTheRow) {
  ASSERT_TRUE(InsertExpander(*db_, Sample("e1")).ok());
  // hasChannels is separate from channelCount because an unset list and an empty list are
  // different results, both with no elements to count.
  struct Case {
    std::string channels, config;
    bool hasChannels;
    size_t channelCount;
    bool configNull;
  };
  // In the third row one of four channel elements survives: index 1 is kept despite its numeric
  // name, while the missing index, the bare 5 and the index 2.5 are dropped. A channel object in
  // place of an array leaves the list unset. Config reads as null for an array and also for an
  // empty object, as "{}" shows.
  const std::vector<Case> cases = {
      {"not json", "not json", false, 0, true},
      {R"({"channelIndex":0})", "[1,2]", false, 0, true},
      {R"([{"channelIndex":1,"name":7},{"name":"no index"},5,{"channelIndex":2.5}])", "{}", true, 1, true},
      {"[]", R"({"a":1})", true, 0, false},
  };
  for (const auto& c : cases) {
    // Raw SQL is needed because SetExpanderConfig takes a parsed value and could not store text
    // such as "not json".
    auto st = db_->Try([&](SQLite::Database& conn) {
      SQLite::Statement q(conn, "UPDATE expanders SET channels = ?, config = ? WHERE id = 'e1'");
      q.bind(1, c.channels);
      q.bind(2, c.config);
      q.exec();
    });
    ASSERT_TRUE(st.ok());
    auto e = FindLiveExpander(*db_, "e1");
    ASSERT_TRUE(e.ok()) << c.channels;
    EXPECT_EQ(e->Channels.has_value(), c.hasChannels) << c.channels;
    // The guard keeps an unset optional from being dereferenced in the rows that expect no list.
    if (e->Channels) {
      EXPECT_EQ(e->Channels->size(), c.channelCount) << c.channels;
    }
    EXPECT_EQ(e->Config.is_null(), c.configNull) << c.config;
  }
}

TEST_F(ExpanderStoreTest, DecoderNamesTheFirstWrongMember) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Decoding a body is strict where reading a stored cell is lenient: a bare number among the
  // channels is an error here but is skipped on a read. Messages quote the value for numbers and
  // give just the kind for strings, bools and arrays. A channel's member is named by its path,
  // without the element's position.
  const std::vector<Case> cases = {
      {R"({"name":"a","nosuch":[1],"controller":{"id":"c9"}})", ""},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field Expander.name of type string"},
      {R"({"i2cAddress":7.5})", "json: cannot unmarshal number 7.5 into field Expander.i2cAddress of type int64"},
      {R"({"controllerId":1})", "json: cannot unmarshal number 1 into field Expander.controllerId of type string"},
      {R"({"channels":"x"})", "json: cannot unmarshal string into field Expander.channels of type []ExpanderChannel"},
      {R"({"channels":[3]})", "json: cannot unmarshal number 3 into field Expander.channels of type ExpanderChannel"},
      {R"({"channels":[{"channelIndex":"a"}]})",
       "json: cannot unmarshal string into field Expander.channels.channelIndex of type int64"},
      {R"({"config":[1]})", "json: cannot unmarshal array into field Expander.config of type map"},
      {R"({"controllerOrder":true})", "json: cannot unmarshal bool into field Expander.controllerOrder of type int64"},
      {"[1]", "json: cannot unmarshal array into value of type Expander"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(test::ErrorIs(Expander::FromJson(json::Parse(c.body)), c.error)) << c.body;
  }
  // "ID" and "NAME" show that keys match whatever their case, and an explicit null leaves
  // controllerId unset instead of failing as a wrong type.
  auto e = Expander::FromJson(json::Parse(
      R"({"ID":"x1","NAME":"n","controllerId":null,"channels":[{"channelIndex":2,"name":"R2","isOccupied":true}],
          "config":{"slaveId":3},"i2cAddress":32})"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ID, "x1");
  EXPECT_EQ(e->Name, "n");
  EXPECT_FALSE(e->ControllerID.has_value());
  ASSERT_TRUE(e->Channels.has_value());
  EXPECT_EQ((*e->Channels)[0].ChannelIndex, 2);
  EXPECT_TRUE((*e->Channels)[0].IsOccupied);
  EXPECT_EQ(e->Config["slaveId"], 3);
  EXPECT_EQ(e->Controller, nullptr);
}

TEST_F(ExpanderStoreTest, DeviceStatementsMatchTheBoundIdInValidHardwareOnly) {
  // d1 has the three keys a detach removes plus one it must keep. d4 contains the text e1 but is
  // not JSON, so it must neither match nor make the statement fail.
  AddDevice("d1", R"({"expanderId":"e1","expanderChannel":2,"parentId":"c1","port":"A0"})");
  AddDevice("d2", R"({"expanderId":"e1"})");
  AddDevice("d3", R"({"expanderId":"e2","expanderChannel":1,"parentId":"c1"})");
  AddDevice("d4", "not json {expanderId: e1}");
  AddDevice("d5", R"({"expanderId":"e1","expanderChannel":1})", 0, true);  // deleted
  AddDevice("d6", R"({"expanderId":"e1' OR '1'='1"})");

  // d1 and d2 match. d3 names another expander, d4 is unreadable, d5 is deleted and d6 has a
  // longer id that merely starts with e1.
  EXPECT_EQ(*CountExpanderDevices(*db_, "e1"), 2);
  // The id is compared as a value: this one finds d6 and nothing else. Read as SQL, its OR part
  // would be true for other rows too.
  EXPECT_EQ(*CountExpanderDevices(*db_, "e1' OR '1'='1"), 1);
  EXPECT_EQ(*CountExpanderDevices(*db_, "none"), 0);

  ASSERT_TRUE(DetachExpanderDevices(*db_, "e1").ok());
  // Detaching takes out expanderId, expanderChannel and parentId and leaves port alone. Comparing
  // parsed values keeps spacing from mattering.
  EXPECT_EQ(json::Parse(Cell("devices", "hardware", "d1")), json::Parse(R"({"port":"A0"})"));
  EXPECT_EQ(json::Parse(Cell("devices", "hardware", "d2")), json::Value::object());
  // d3 shares parent c1 with d1 but names e2, so it keeps its parentId: the expander id selects
  // the rows, not the parent.
  EXPECT_EQ(json::Parse(Cell("devices", "hardware", "d3")),
            json::Parse(R"({"expanderId":"e2","expanderChannel":1,"parentId":"c1"})"));
  EXPECT_EQ(Cell("devices", "hardware", "d4"), "not json {expanderId: e1}");
  EXPECT_EQ(json::Parse(Cell("devices", "hardware", "d5")), json::Parse(R"({"expanderId":"e1","expanderChannel":1})"));
  EXPECT_EQ(*CountExpanderDevices(*db_, "e1"), 0);
}

TEST_F(ExpanderStoreTest, OccupantsAreTheLiveDevicesNamingAnExpander) {
  // Inserted first with order 5 and expected last, so the listing must sort by controller order
  // and not by insertion.
  AddDevice("late", R"({"expanderId":"e1","expanderChannel":1})", 5);
  AddDevice("early", R"({"expanderId":"e1","expanderChannel":1})", 1);
  AddDevice("nochan", R"({"expanderId":"e1"})", 2);
  AddDevice("whole", R"({"expanderId":"e2","expanderChannel":3.0})", 2);
  AddDevice("textchan", R"({"expanderId":"e1","expanderChannel":"2"})", 2);
  AddDevice("empty", R"({"expanderId":""})", 2);
  AddDevice("numid", R"({"expanderId":7})", 2);
  AddDevice("broken", "{", 2);
  AddDevice("gone", R"({"expanderId":"e1","expanderChannel":4})", 2, true);

  auto list = ListExpanderOccupants(*db_);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  std::vector<std::string> seen;
  for (const auto& o : *list) seen.push_back(o.DeviceID + "@" + o.ExpanderID + ":" + std::to_string(o.Channel));
  // A missing channel counts as 0 and 3.0 as 3. A text channel, an empty or numeric expander id,
  // broken JSON and a deleted device each leave the row out. Two devices on e1 channel 1 are both
  // listed, since the listing does not merge duplicates.
  EXPECT_EQ(seen, (std::vector<std::string>{"early@e1:1", "nochan@e1:0", "whole@e2:3", "late@e1:1"}));
  EXPECT_EQ((*list)[0].DeviceName, "dev-early");
}

}  // namespace
}  // namespace vm::db
