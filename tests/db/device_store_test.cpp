// The device rows against a real migrated database file.
#include "db/device_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "db/db_fixture.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

Device Sample(const std::string& id, const std::string& name) {
  Device d;
  d.ID = id;
  d.Name = name;
  d.Type = "SENSOR";
  d.IsEnabled = true;
  d.Status = "offline";
  d.Hardware.ParentID = "c1";
  d.Hardware.Port = "D2";
  d.Hardware.Pin = 2;
  d.Hardware.Pins = {{"D3", 3, "ECHO"}};
  d.Config.DriverID = "dht22_temp";
  d.Config.SlaveID = 7;
  d.Tags = json::Value::array({"a", "b"});
  d.DisplayUnits = json::Map({{"air_temp", "F"}});
  d.LastReading = DeviceLastReading{21.5, 1000, "C", "adc", Now()};
  d.CreatedAt = d.UpdatedAt = Now();
  return d;
}

class DeviceStoreTest : public MigratedDbTest {
 protected:
  void Trace(const std::string& eventType, const std::string& deviceId, const std::string& label, double value,
             const std::string& timestamp) {
    json::Value data = json::Value::object();
    data["inputs"] = json::Value::object({{"deviceId", deviceId}, {"analyticsLabel", label}});
    data["outputs"] = json::Value::object({{"reading_standard", json::Value::object({{"val", value}})}});
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) {
                     SQLite::Statement q(c,
                                         "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                                         "VALUES ('s', ?, ?, ?)");
                     q.bind(1, timestamp);
                     q.bind(2, eventType);
                     q.bind(3, json::Dump(data));
                     q.exec();
                   }).ok());
  }
};

TEST(DeviceJsonTest, KeysInFieldOrderWithOptionalOnesLeftOut) {
  Device d = Sample("d1", "probe");
  json::Value v = d.ToJson();
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"id", "name", "model", "analyticsLabel", "type", "isEnabled", "status",
                                               "subStatus", "lastConnectionCheck", "tags", "group", "hardware",
                                               "config", "metadata", "dashboardPinned", "dashboardOrder",
                                               "controllerOrder", "baseUnit", "displayUnit", "displayUnits",
                                               "calibrations", "lastReading", "resourceRole", "created_at",
                                               "updated_at", "deleted_at"}));
  EXPECT_TRUE(v["deleted_at"].is_null());
  EXPECT_EQ(Keys(v["lastReading"]), (std::vector<std::string>{"value", "raw", "unit", "rawUnit", "timestamp"}));

  d.ParentDeviceID = "p1";
  d.Template = std::make_shared<json::Value>(json::Value::object({{"id", "dht22_temp"}}));
  EXPECT_EQ(d.ToJson()["parentDeviceId"], "p1");
  EXPECT_EQ(d.ToJson()["template"]["id"], "dht22_temp");
}

TEST(DeviceJsonTest, HardwareLeavesOutEmptyKeysButAlwaysWritesTheExpanderChannel) {
  DeviceHardware empty;
  EXPECT_EQ(json::Dump(empty.ToJson()), R"({"expanderChannel":0})");
  DeviceHardware h;
  h.BoardType = "x";
  h.Port = "D2";
  h.Pin = 2;
  h.Pins = {{"D3", 3, "ECHO"}};
  h.ParentID = "c";
  h.RelayID = "r";
  h.Channel = 1;
  h.ExpanderID = "e";
  h.ExpanderGain = 2;
  EXPECT_EQ(Keys(h.ToJson()), (std::vector<std::string>{"boardType", "port", "pin", "pins", "parentId", "relayId",
                                                        "channel", "expanderId", "expanderChannel", "expanderGain"}));
  // Keys outside the record do not survive decoding.
  auto back = DeviceHardware::FromJson(json::Parse(R"({"port":"A0","bogus":1,"pins":[{"portId":"D4","gpio":4}]})"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::Dump(back->ToJson()), R"({"port":"A0","pins":[{"portId":"D4","gpio":4,"role":""}],"expanderChannel":0})");
}

TEST(DeviceJsonTest, BodiesOfTheWrongShapeGiveTheDecoderText) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"([1])", "json: cannot unmarshal array into value of type Device"},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field Device.name of type string"},
      {R"({"hardware":{"pin":"two"}})", "json: cannot unmarshal string into field DeviceHardware.pin of type int64"},
      {R"({"config":{"slaveId":1.5}})", "json: cannot unmarshal number 1.5 into field DeviceConfig.slaveId of type int64"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Device.tags of type []string"},
      {R"({"parentDeviceId":3})", "json: cannot unmarshal number 3 into field Device.parentDeviceId of type string"},
  };
  for (const auto& c : cases) {
    auto d = Device::FromJson(json::Parse(c.body));
    ASSERT_FALSE(d.ok()) << c.body;
    EXPECT_EQ(d.error().Message(), c.error) << c.body;
  }
  auto ok = Device::FromJson(json::Parse(R"({"name":"n","parentDeviceId":null,"template":{"x":1}})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->ParentDeviceID.has_value());
}

TEST_F(DeviceStoreTest, InsertedRecordReadsBackWhole) {
  Device d = Sample("d1", "probe");
  ASSERT_TRUE(InsertDevice(*db_, d).ok());
  auto back = FindDevice(*db_, "d1");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(json::Dump(back->ToJson()), json::Dump(d.ToJson()));
  EXPECT_EQ(FindDevice(*db_, "nope").error().Message(), "record not found");
}

TEST_F(DeviceStoreTest, MarkedRowsAreSeenOnlyWhereAsked) {
  Device d = Sample("d1", "probe");
  d.DeletedAt = Now();
  ASSERT_TRUE(InsertDevice(*db_, d).ok());
  ASSERT_TRUE(InsertDevice(*db_, Sample("d2", "other")).ok());
  EXPECT_FALSE(FindDevice(*db_, "d1").ok());
  EXPECT_TRUE(FindDeviceAnyState(*db_, "d1").ok());
  ASSERT_EQ(ListDevices(*db_, true)->size(), 1u);
  EXPECT_EQ(ListDevices(*db_, true)->front().ID, "d1");
  EXPECT_EQ(ListDevices(*db_, false)->front().ID, "d2");
  EXPECT_EQ(*CountDevicesByNameOrId(*db_, "probe", "x"), 0);
  EXPECT_EQ(*CountDevicesByNameOrId(*db_, "x", "d2"), 1);
}

TEST_F(DeviceStoreTest, RequestKeysNameColumnsByColumnFieldOrSnakeCase) {
  struct Case {
    std::string key;
    std::optional<std::string> column;
  } cases[] = {
      {"display_unit", "display_unit"}, {"DisplayUnit", "display_unit"}, {"displayUnit", "display_unit"},
      {"analyticsLabel", "analytics_label"}, {"ParentDeviceID", "parent_device_id"},
      {"parentDeviceId", "parent_device_id"}, {"group", "group"}, {"created_at", "created_at"},
      {"template", std::nullopt}, {"name; DROP TABLE devices", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveDeviceColumn(c.key), c.column) << c.key;
}

TEST_F(DeviceStoreTest, UnknownKeysAndMisfitValuesNeverReachTheRow) {
  ASSERT_TRUE(InsertDevice(*db_, Sample("d1", "probe")).ok());
  const std::string before = json::Dump(FindDevice(*db_, "d1")->ToJson());
  struct Case {
    std::string fields;
    std::string error;
  } cases[] = {
      {R"({"name":"renamed","bogusKey":1})", "unknown field: bogusKey"},
      {R"({"name":"renamed","isEnabled":"yes"})",
       "invalid value for field isEnabled: json: cannot unmarshal string into field Device.isEnabled of type bool"},
      {R"({"name":"renamed","config":{"sampling":{"count":"x"}}})",
       "invalid value for field config: json: cannot unmarshal string into field SamplingConfig.count of type int64"},
      {R"({"name":"renamed","lastConnectionCheck":"yesterday"})", ""},
  };
  for (const auto& c : cases) {
    Status st = UpdateDeviceFields(*db_, "d1", json::Parse(c.fields));
    ASSERT_FALSE(st.ok()) << c.fields;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(json::Dump(FindDevice(*db_, "d1")->ToJson()), before) << c.fields;
  }
  ASSERT_TRUE(UpdateDeviceFields(*db_, "d1", json::Parse(R"({"analyticsLabel":"tank","DisplayUnit":"F"})")).ok());
  auto d = FindDevice(*db_, "d1");
  EXPECT_EQ(d->AnalyticsLabel, "tank");
  EXPECT_EQ(d->DisplayUnit, "F");
}

TEST_F(DeviceStoreTest, ExpanderChannelOccupantCountsAMissingChannelAsZero) {
  Device a = Sample("a", "first");
  a.Hardware = {};
  a.Hardware.ExpanderID = "e1";
  ASSERT_TRUE(InsertDevice(*db_, a).ok());
  // A row written by hand without expanderChannel is on channel 0 as well.
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) {
                   c.exec("UPDATE devices SET hardware = '{\"expanderId\":\"e1\"}' WHERE id = 'a'");
                   c.exec("INSERT INTO devices (id, name, hardware) VALUES ('broken', 'b', 'not json')");
                 }).ok());
  EXPECT_EQ(**FindExpanderChannelOccupant(*db_, "e1", 0, "new"), "first");
  EXPECT_FALSE(FindExpanderChannelOccupant(*db_, "e1", 0, "a")->has_value());
  EXPECT_FALSE(FindExpanderChannelOccupant(*db_, "e1", 1, "new")->has_value());
  // An id that looks like a JSON fragment matches nothing.
  EXPECT_FALSE(FindExpanderChannelOccupant(*db_, "e1\",\"x", 0, "new")->has_value());
}

TEST_F(DeviceStoreTest, AverageOfBlockEndTracesInThePeriod) {
  using namespace std::chrono;
  const Time now = Now();
  Trace("BLOCK_END", "d1", "tank", 10, FormatDbTime(now - 60s));
  // The same instant written by SQLite itself (UTC, no offset) and in another offset.
  Trace("BLOCK_END", "other", "tank", 20, "");
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) {
                   c.exec("UPDATE execution_traces SET timestamp = strftime('%Y-%m-%d %H:%M:%S', 'now', '-120 seconds') "
                          "WHERE timestamp = ''");
                 }).ok());
  Trace("BLOCK_START", "d1", "tank", 1000, FormatDbTime(now - 60s));
  Trace("BLOCK_END", "d1", "tank", 1000, FormatDbTime(now - 7200s));

  auto byId = CalculateSensorAverage(*db_, "d1", 3600);
  ASSERT_TRUE(byId.ok()) << byId.error().Message();
  EXPECT_EQ(byId->Count, 1);
  EXPECT_DOUBLE_EQ(byId->Value, 10);
  auto byLabel = CalculateSensorAverage(*db_, "tank", 3600);
  ASSERT_TRUE(byLabel.ok());
  EXPECT_EQ(byLabel->Count, 2);
  EXPECT_DOUBLE_EQ(byLabel->Value, 15);

  EXPECT_EQ(CalculateSensorAverage(*db_, "d1", 0).error().Message(), "invalid period 0 seconds");
  EXPECT_EQ(CalculateSensorAverage(*db_, "nobody", 3600).error().Message(), "no historical readings in window");
}

TEST_F(DeviceStoreTest, ReorderTouchesDevicesAndExpandersInOneTransaction) {
  ASSERT_TRUE(InsertDevice(*db_, Sample("a", "a")).ok());
  ASSERT_TRUE(InsertDevice(*db_, Sample("b", "b")).ok());
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) {
                   c.exec("INSERT INTO expanders (id, name, controller_order) VALUES ('a', 'exp', 9)");
                   c.exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON devices WHEN NEW.id = 'b' BEGIN "
                          "SELECT RAISE(ABORT, 'refused'); END");
                 }).ok());
  Status st = ReorderDevices(*db_, {{"a", 4, 5}, {"b", 1, std::nullopt}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(FindDevice(*db_, "a")->DashboardOrder, 0);
  ASSERT_TRUE(ReorderDevices(*db_, {{"a", 0, 5}, {"zzz", 1, 1}, {"b", std::nullopt, std::nullopt}}).ok());
  EXPECT_EQ(FindDevice(*db_, "a")->ControllerOrder, 5);
  auto exp = db_->Try([](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT controller_order FROM expanders WHERE id = 'a'");
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
  EXPECT_EQ(*exp, 5);
}

}  // namespace
}  // namespace vm::db
