// The device rows against a real migrated database file.
#include "db/device_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>

#include "db/db_fixture.h"
#include "db/sensor_average.h"
#include "db/sql_values.h"
#include "support/error_is.h"

namespace vm::db {
namespace {

using namespace std::chrono_literals;

// Names come out in the order the object iterates them, so comparing the result with a vector
// checks the order of the keys as well as which ones are there.
std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Fills the nested parts (hardware, pins, config, tags, units, last reading) as well as the plain
// fields, so a dump of the record exercises the JSON columns too. The controller "c1" it names is
// not inserted here; most tests store the device without such a row. DashboardOrder,
// ControllerOrder and DeletedAt keep their defaults, which some tests rely on.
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
  // The timestamp is stored as given, even when empty; the average test uses an empty one as a
  // mark to find its row again.
  void Trace(const std::string& eventType, const std::string& deviceId, const std::string& label, double value,
             const std::string& timestamp) {
    InsertSensorTrace(eventType, deviceId, label, value, timestamp);
  }
};

TEST(DeviceJsonTest, KeysInFieldOrderWithOptionalOnesLeftOut) {
  Device d = Sample("d1", "probe");
  json::Value v = d.ToJson();
  // The full list is compared, so a new, renamed or moved key fails here. parentDeviceId and
  // template are not in it because the sample sets neither.
  EXPECT_EQ(Keys(v), (std::vector<std::string>{"id",
                                               "name",
                                               "model",
                                               "analyticsLabel",
                                               "type",
                                               "isEnabled",
                                               "status",
                                               "subStatus",
                                               "lastConnectionCheck",
                                               "tags",
                                               "group",
                                               "hardware",
                                               "config",
                                               "metadata",
                                               "dashboardPinned",
                                               "dashboardOrder",
                                               "controllerOrder",
                                               "baseUnit",
                                               "displayUnit",
                                               "displayUnits",
                                               "calibrations",
                                               "lastReading",
                                               "resourceRole",
                                               "created_at",
                                               "updated_at",
                                               "deleted_at"}));
  // A live device still carries the key, with null as its value; it is not among the optional keys
  // that vanish when unset.
  EXPECT_TRUE(v["deleted_at"].is_null());
  EXPECT_EQ(Keys(v["lastReading"]), (std::vector<std::string>{"value", "raw", "unit", "rawUnit", "timestamp"}));

  // Once set, the two optional members appear: the parent as a plain string, the template as the
  // JSON value behind its shared pointer.
  d.ParentDeviceID = "p1";
  d.Template = std::make_shared<json::Value>(json::Value::object({{"id", "dht22_temp"}}));
  EXPECT_EQ(d.ToJson()["parentDeviceId"], "p1");
  EXPECT_EQ(d.ToJson()["template"]["id"], "dht22_temp");
}

TEST(DeviceJsonTest, HardwareLeavesOutEmptyKeysButAlwaysWritesTheExpanderChannel) {
  DeviceHardware empty;
  // With nothing set, a lone zero channel remains. Zero is a usable channel number, so it can't be
  // treated like an empty string and dropped.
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
  // ExpanderChannel was never assigned above, yet its key stands in its fixed place between
  // expanderId and expanderGain.
  EXPECT_EQ(Keys(h.ToJson()), (std::vector<std::string>{"boardType", "port", "pin", "pins", "parentId", "relayId",
                                                        "channel", "expanderId", "expanderChannel", "expanderGain"}));
  // Keys outside the record do not survive decoding.
  auto back = DeviceHardware::FromJson(json::Parse(R"({"port":"A0","bogus":1,"pins":[{"portId":"D4","gpio":4}]})"));
  ASSERT_TRUE(back.ok());
  // The rule for empty keys stops at the top level: a pin without a role is written back with
  // "role":"" where the input had no such key, while the absent boardType or parentId stay absent.
  EXPECT_EQ(json::Dump(back->ToJson()),
            R"({"port":"A0","pins":[{"portId":"D4","gpio":4,"role":""}],"expanderChannel":0})");
}

TEST(DeviceJsonTest, BodiesOfTheWrongShapeGiveTheDecoderText) {
  // The texts follow a pattern: a misplaced number is quoted with its value (5, 1.5, 3), while a
  // string or array is named by kind alone. A field inside a nested record is reported under that
  // record's own type, so a bad pin reads DeviceHardware.pin and not Device.hardware.pin. A
  // fraction counts as a misfit for an int64 field.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"([1])", "json: cannot unmarshal array into value of type Device"},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field Device.name of type string"},
      {R"({"hardware":{"pin":"two"}})", "json: cannot unmarshal string into field DeviceHardware.pin of type int64"},
      {R"({"config":{"slaveId":1.5}})",
       "json: cannot unmarshal number 1.5 into field DeviceConfig.slaveId of type int64"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Device.tags of type []string"},
      {R"({"parentDeviceId":3})", "json: cannot unmarshal number 3 into field Device.parentDeviceId of type string"},
  };
  for (const auto& c : cases) {
    auto d = Device::FromJson(json::Parse(c.body));
    // Must stop the test on success, since the next line reads the error of a result that would
    // then hold a device.
    ASSERT_FALSE(d.ok()) << c.body;
    EXPECT_EQ(d.error().Message(), c.error) << c.body;
  }
  // An explicit null for an optional string is accepted and leaves it unset, unlike the number 3
  // above, which is refused. A template object in the body does not make decoding fail either.
  auto ok = Device::FromJson(json::Parse(R"({"name":"n","parentDeviceId":null,"template":{"x":1}})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->ParentDeviceID.has_value());
}

TEST_F(DeviceStoreTest, InsertedRecordReadsBackWhole) {
  Device d = Sample("d1", "probe");
  ASSERT_TRUE(InsertDevice(*db_, d).ok());
  auto back = FindDevice(*db_, "d1");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Comparing the two dumps covers all the encoded fields at once, including the timestamps, which
  // have to come back from the database unchanged for the texts to match.
  EXPECT_EQ(json::Dump(back->ToJson()), json::Dump(d.ToJson()));
  EXPECT_EQ(FindDevice(*db_, "nope").error().Message(), "record not found");
}

TEST_F(DeviceStoreTest, MarkedRowsAreSeenOnlyWhereAsked) {
  // One marked row (d1, "probe") and one live row (d2, "other") are enough to tell the three kinds
  // of lookup apart.
  Device d = Sample("d1", "probe");
  d.DeletedAt = Now();
  ASSERT_TRUE(InsertDevice(*db_, d).ok());
  ASSERT_TRUE(InsertDevice(*db_, Sample("d2", "other")).ok());
  EXPECT_FALSE(FindDevice(*db_, "d1").ok());
  EXPECT_TRUE(FindDeviceAnyState(*db_, "d1").ok());
  // The flag selects one side and does not widen the search: true lists just the marked rows,
  // false just the live ones. Either call returns a single device here.
  ASSERT_EQ(ListDevices(*db_, true)->size(), 1u);
  EXPECT_EQ(ListDevices(*db_, true)->front().ID, "d1");
  EXPECT_EQ(ListDevices(*db_, false)->front().ID, "d2");
  // The name "probe" belongs to a marked row, so it counts as free. The next call finds the live
  // d2 by its id although the name does not match: either argument is enough.
  EXPECT_EQ(*CountDevicesByNameOrId(*db_, "probe", "x"), 0);
  EXPECT_EQ(*CountDevicesByNameOrId(*db_, "x", "d2"), 1);
}

TEST_F(DeviceStoreTest, RequestKeysNameColumnsByColumnFieldOrSnakeCase) {
  // Three spellings lead to one column: the column's own name, the record's field name, and a
  // camel-case key turned into snake case, as displayUnit becomes display_unit. ParentDeviceID and
  // parentDeviceId must both end at parent_device_id. The template is part of the JSON but has no
  // column, so it gives nullopt like the empty key does.
  struct Case {
    std::string key;
    std::optional<std::string> column;
  } cases[] = {
      {"display_unit", "display_unit"},
      {"DisplayUnit", "display_unit"},
      {"displayUnit", "display_unit"},
      {"analyticsLabel", "analytics_label"},
      {"ParentDeviceID", "parent_device_id"},
      {"parentDeviceId", "parent_device_id"},
      {"group", "group"},
      {"created_at", "created_at"},
      {"template", std::nullopt},
      {"name; DROP TABLE devices", std::nullopt},
      {"", std::nullopt},
  };
  // A column name can't be bound as a statement parameter, so a key has to resolve to a known name
  // before it may take part in SQL; text that resolves to nothing must come back as nullopt.
  for (const auto& c : cases) EXPECT_EQ(ResolveDeviceColumn(c.key), c.column) << c.key;
}

TEST_F(DeviceStoreTest, UnknownKeysAndMisfitValuesNeverReachTheRow) {
  ASSERT_TRUE(InsertDevice(*db_, Sample("d1", "probe")).ok());
  // Taken once for all cases, because none of them may change the row.
  const std::string before = json::Dump(FindDevice(*db_, "d1")->ToJson());
  // Each body pairs a valid rename with one bad entry. If the fields were stored one by one
  // without a check or a rollback, the new name would show up in the comparison below.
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
    // The wording for an unreadable time is left open; such a case has an empty error and just has
    // to fail.
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(json::Dump(FindDevice(*db_, "d1")->ToJson()), before) << c.fields;
  }
  // One request may mix spellings: a camel-case key and a field name each find their column.
  ASSERT_TRUE(UpdateDeviceFields(*db_, "d1", json::Parse(R"({"analyticsLabel":"tank","DisplayUnit":"F"})")).ok());
  auto d = FindDevice(*db_, "d1");
  EXPECT_EQ(d->AnalyticsLabel, "tank");
  EXPECT_EQ(d->DisplayUnit, "F");
}

TEST_F(DeviceStoreTest, ExpanderChannelOccupantCountsAMissingChannelAsZero) {
  Device a = Sample("a", "first");
  // Drops the sample's port, pins and controller, leaving the expander id as the one hardware
  // entry.
  a.Hardware = {};
  a.Hardware.ExpanderID = "e1";
  ASSERT_TRUE(InsertDevice(*db_, a).ok());
  // A row written by hand without expanderChannel is on channel 0 as well.
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) {
                   // Plain SQL is needed for this state, since the encoder writes expanderChannel
                   // even when it is zero.
                   c.exec("UPDATE devices SET hardware = '{\"expanderId\":\"e1\"}' WHERE id = 'a'");
                   // A row whose hardware is not JSON must not make the lookup fail for the other
                   // rows, so the searches below run with it in the table.
                   c.exec("INSERT INTO devices (id, name, hardware) VALUES ('broken', 'b', 'not json')");
                 })
                  .ok());
  // The outer star opens the result, the inner one the optional name. The last argument is the id
  // of the device asking for the channel: "new" is told that "first" holds it, while "a" itself
  // gets no occupant on the next line and so does not collide with its own entry.
  EXPECT_EQ(**FindExpanderChannelOccupant(*db_, "e1", 0, "new"), "first");
  EXPECT_FALSE(FindExpanderChannelOccupant(*db_, "e1", 0, "a")->has_value());
  // The same expander on another channel is free, so both the expander and the channel number have
  // to match.
  EXPECT_FALSE(FindExpanderChannelOccupant(*db_, "e1", 1, "new")->has_value());
  // An id that looks like a JSON fragment matches nothing.
  EXPECT_FALSE(FindExpanderChannelOccupant(*db_, "e1\",\"x", 0, "new")->has_value());
}

TEST_F(DeviceStoreTest, AverageOfBlockEndTracesInThePeriod) {
  using namespace std::chrono;
  const Time now = Now();
  // Sixty seconds old in a window of 3600: the one trace that counts for the id d1.
  Trace("BLOCK_END", "d1", "tank", 10, FormatDbTime(now - 60s));
  // The same instant written by SQLite itself (UTC, no offset) and in another offset.
  Trace("BLOCK_END", "other", "tank", 20, "");
  // Finds the row by its empty timestamp and gives it SQLite's own text form, two minutes back.
  // The window has to compare instants: a plain text comparison of differing formats could sort
  // this row wrongly.
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) {
                   c.exec(
                       "UPDATE execution_traces SET timestamp = strftime('%Y-%m-%d %H:%M:%S', 'now', '-120 seconds') "
                       "WHERE timestamp = ''");
                 })
                  .ok());
  // Two decoys with a value of 1000: the first has the wrong event type, the second is two hours
  // old. Letting in either one would lift the average for d1 from 10 to (10 + 1000) / 2 = 505.
  Trace("BLOCK_START", "d1", "tank", 1000, FormatDbTime(now - 60s));
  Trace("BLOCK_END", "d1", "tank", 1000, FormatDbTime(now - 7200s));

  // The archive root points at the test's own temporary folder, so the averages come from the rows
  // inserted above and not from archives elsewhere on the machine.
  const SensorAverageOptions noArchives{.archivesRoot = dir_};
  auto byId = CalculateSensorAverage(*db_, "d1", 3600, noArchives);
  ASSERT_TRUE(byId.ok()) << byId.error().Message();
  EXPECT_EQ(byId->Count, 1);
  EXPECT_DOUBLE_EQ(byId->Value, 10);
  // The same parameter takes a device id or an analytics label. The label spans both devices: (10
  // + 20) / 2 = 15 from two readings, where the id gave one.
  auto byLabel = CalculateSensorAverage(*db_, "tank", 3600, noArchives);
  ASSERT_TRUE(byLabel.ok());
  EXPECT_EQ(byLabel->Count, 2);
  EXPECT_DOUBLE_EQ(byLabel->Value, 15);

  // A period of zero is an error of its own, distinct from the second case, where the period is
  // fine but no reading falls inside it.
  EXPECT_EQ(CalculateSensorAverage(*db_, "d1", 0).error().Message(), "invalid period 0 seconds");
  EXPECT_EQ(CalculateSensorAverage(*db_, "nobody", 3600, noArchives).error().Message(),
            "no historical readings in window");
}

TEST_F(DeviceStoreTest, ReorderTouchesDevicesAndExpandersInOneTransaction) {
  ASSERT_TRUE(InsertDevice(*db_, Sample("a", "a")).ok());
  ASSERT_TRUE(InsertDevice(*db_, Sample("b", "b")).ok());
  ASSERT_TRUE(db_->Try([](SQLite::Database& c) {
                   c.exec("INSERT INTO expanders (id, name, controller_order) VALUES ('a', 'exp', 9)");
                   // Lets updates of a through and aborts those of b, which makes a reorder fail
                   // after its first entry.
                   c.exec(
                       "CREATE TRIGGER refuse_b BEFORE UPDATE ON devices WHEN NEW.id = 'b' BEGIN "
                       "SELECT RAISE(ABORT, 'refused'); END");
                 })
                  .ok());
  // An entry is an id, a dashboard order and a controller order. The first entry alone would be
  // accepted; the second runs into the trigger.
  Status st = ReorderDevices(*db_, {{"a", 4, 5}, {"b", 1, std::nullopt}});
  ASSERT_FALSE(st.ok());
  // Back at the default 0 and not 4: the failure of b also undid what was written for a.
  EXPECT_EQ(FindDevice(*db_, "a")->DashboardOrder, 0);
  // The trigger is still in place. The call succeeds because an entry with neither order set
  // writes nothing to b, and because an id that matches no row, like zzz, is not an error.
  ASSERT_TRUE(ReorderDevices(*db_, {{"a", 0, 5}, {"zzz", 1, 1}, {"b", std::nullopt, std::nullopt}}).ok());
  EXPECT_EQ(FindDevice(*db_, "a")->ControllerOrder, 5);
  // The expander shares the id "a" with the device, so the one entry has to move both rows: the
  // expander goes from 9 to 5.
  auto exp = db_->Try([](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT controller_order FROM expanders WHERE id = 'a'");
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
  EXPECT_EQ(*exp, 5);
}

TEST(DeviceJsonTest, WrittenTextIsTheDumpOfTheValue) {
  ControllerRow ctl;
  ctl.ID = "c1";
  ctl.Name = "Main <1>";
  ctl.Ports = json::Parse(R"({"D2":{"id":"D2","pin":2}})");
  ctl.Connection.MqttAuth = "grower:secret";
  ctl.ElectricalSpecs = json::Parse(R"({"adc_max":1e30})");  // held within the 64-bit range
  ctl.DeletedAt = *ParseDbTime("2026-05-01 10:00:00");

  std::vector<Device> devices;
  devices.push_back(Device{});
  // Covers the characters where two encoders are likely to differ: quotes, angle brackets and the
  // ampersand, the line separator U+2028, and the byte 0xff, which is not valid UTF-8.
  devices.push_back(Sample("d1", "probe \"A\" <&> \xE2\x80\xA8 \xff"));
  Device full = Sample("d2", "full");
  full.ParentDeviceID = "p1";
  // Numbers with an awkward text form: a fraction with no exact double, and values large or small
  // enough for exponent notation.
  full.Template = std::make_shared<json::Value>(json::Parse(R"({"id":"t","ratio":0.1,"big":1e21,"tiny":-1e-7})"));
  full.ParentController = std::make_shared<ControllerRow>(ctl);
  full.Metadata = json::Parse(R"({"deep":[[[{"x":null}]]],"n":-0.5})");
  full.Calibrations = json::Parse(R"({"ph:linear":{"points":[1,2.5]}})");
  // A reading with a raw value but no converted one, empty units and the zero time: the edge forms
  // of the last reading's members.
  full.LastReading = DeviceLastReading{std::nullopt, -3.25, "", "", kZeroTime};
  full.DeletedAt = *ParseDbTime("2026-05-02 10:00:00");
  // The two ends of the int64 range, where the writer must handle the sign and the full digit
  // count.
  full.DashboardOrder = INT64_MIN;
  full.ControllerOrder = INT64_MAX;
  devices.push_back(full);
  Device nullTemplate = Sample("d3", "null template");
  // The pointer is set but the value behind it is null, which is a different state from the empty
  // pointer of the first device.
  nullTemplate.Template = std::make_shared<json::Value>();
  devices.push_back(nullTemplate);

  json::Value list = json::Value::array();
  for (const auto& d : devices) {
    std::string plain, shared;
    d.WriteJson(plain);
    // A fresh store of shared parts for each device, so the first write fills it and the second
    // can reuse it.
    SharedJson parts;
    d.WriteJson(shared, &parts);
    d.WriteJson(shared, &parts);  // the second time from the shared parts
    EXPECT_EQ(plain, json::Dump(d.ToJson())) << d.ID;
    // WriteJson appends to the string it is given, so two calls leave the same text twice. A
    // difference between the freshly encoded and the reused parts would show up here.
    EXPECT_EQ(shared, plain + plain) << d.ID;
    list.push_back(d.ToJson());
  }
  devices.push_back(full);  // the same template and controller twice in one list
  list.push_back(full.ToJson());
  std::string written;
  // The list writer has to match the dump of the whole array, brackets and commas included, with
  // parts repeated between devices.
  WriteDeviceList(written, devices);
  EXPECT_EQ(written, json::Dump(list));
  std::string empty;
  WriteDeviceList(empty, {});
  EXPECT_EQ(empty, "[]");

  // NaN has no JSON form. Both ways of encoding must refuse it with the same exception type, or
  // callers would need to handle them differently.
  Device bad = Sample("d4", "bad");
  bad.LastReading->Value = std::nan("");
  std::string out;
  EXPECT_THROW(bad.WriteJson(out), json::EncodeError);
  EXPECT_THROW(json::Dump(bad.ToJson()), json::EncodeError);
}

TEST(DeviceJsonTest, StoreKeptColumnsAndNumbersTheirColumnCannotHoldAreNotWritable) {
  // Every spelling of id and of the three time columns is refused whatever the value, null
  // included, and the message repeats the key as it was sent. For the order columns the range
  // matters: 9223372036854775808 is 2^63, one above the largest int64, so it fails, while -9e18
  // lies above the lower bound of about -9.22e18 and passes.
  struct Case {
    const char* key;
    json::Value value;
    std::string error;  // empty: writable
  } cases[] = {
      {"id", "pwn", "field id cannot be updated"},
      {"ID", "pwn", "field ID cannot be updated"},
      {"Id", "pwn", "field Id cannot be updated"},
      {"created_at", "2026-01-01T00:00:00Z", "field created_at cannot be updated"},
      {"CreatedAt", "2026-01-01T00:00:00Z", "field CreatedAt cannot be updated"},
      {"createdAt", nullptr, "field createdAt cannot be updated"},
      {"updated_at", "2026-01-01T00:00:00Z", "field updated_at cannot be updated"},
      {"UpdatedAt", 5, "field UpdatedAt cannot be updated"},
      {"deleted_at", "pwn", "field deleted_at cannot be updated"},
      {"DeletedAt", nullptr, "field DeletedAt cannot be updated"},
      {"deletedAt", "pwn", "field deletedAt cannot be updated"},
      {"dashboardOrder", 1e30,
       "invalid value for field dashboardOrder: json: cannot unmarshal number 1e+30 into field Device.dashboardOrder "
       "of "
       "type int64"},
      {"controller_order", 9223372036854775808.0,
       "invalid value for field controller_order: json: cannot unmarshal number 9.223372036854776e+18 into field "
       "Device.controller_order of type int64"},
      {"ControllerOrder", -1e19,
       "invalid value for field ControllerOrder: json: cannot unmarshal number -1e+19 into field "
       "Device.ControllerOrder "
       "of type int64"},
      {"dashboardOrder", 1.5,
       "invalid value for field dashboardOrder: json: cannot unmarshal number 1.5 into field Device.dashboardOrder of "
       "type int64"},
      {"controllerOrder", -9e18, ""},
      {"dashboardOrder", "x", ""},  // the wrong kind is the column write's to refuse
      {"name", "renamed", ""},
      {"config", json::Value::object(), ""},
      {"bogusKey", 1e30, ""},  // names no column: the write reports it
  };
  for (const auto& c : cases) {
    // An empty expected text stands for success, so one check serves the accepted and the refused
    // cases alike.
    EXPECT_TRUE(test::ErrorIs(CheckDeviceFieldWritable(c.key, c.value), c.error)) << c.key;
  }
}

TEST_F(DeviceStoreTest, OrderColumnsTakeEveryWholeNumberTheyHoldAndNameTheFieldOtherwise) {
  ASSERT_TRUE(InsertDevice(*db_, Sample("d1", "probe")).ok());
  // The accepted bodies come first, so the refused ones run against a row that already holds large
  // values. A literal with more digits than int64 can hold is reported in its rounded double form,
  // 1.2345678901234568e+29.
  struct Case {
    std::string fields;
    std::string error;  // empty: stored
  } cases[] = {
      {R"({"controllerOrder":-9e18})", ""},
      {R"({"dashboardOrder":9007199254740993})", ""},
      {R"({"dashboardOrder":1e30})",
       "invalid value for field dashboardOrder: json: cannot unmarshal number 1e+30 into field Device.dashboardOrder "
       "of "
       "type int64"},
      {R"({"controllerOrder":123456789012345678901234567890})",
       "invalid value for field controllerOrder: json: cannot unmarshal number 1.2345678901234568e+29 into field "
       "Device.controllerOrder of type int64"},
      {R"({"controller_order":-1e300})",
       "invalid value for field controller_order: json: cannot unmarshal number -1e+300 into field "
       "Device.controller_order of type int64"},
  };
  for (const auto& c : cases) {
    // Read anew for each case, because the accepted ones change the row; a refused one has to
    // leave it as the case before did.
    const std::string before = json::Dump(FindDevice(*db_, "d1")->ToJson());
    EXPECT_TRUE(test::ErrorIs(UpdateDeviceFields(*db_, "d1", json::Parse(c.fields)), c.error)) << c.fields;
    if (!c.error.empty()) {
      EXPECT_EQ(json::Dump(FindDevice(*db_, "d1")->ToJson()), before) << c.fields;
    }
  }
  // Each column still holds what its accepted case stored, so the later refused writes neither
  // cleared nor clamped it.
  EXPECT_EQ(FindDevice(*db_, "d1")->ControllerOrder, -9000000000000000000);
  EXPECT_EQ(FindDevice(*db_, "d1")->DashboardOrder, 9007199254740992);  // the double the text reads as
}

TEST_F(DeviceStoreTest, AnUpdateIsWrittenWholeOrNotAtAll) {
  ASSERT_TRUE(InsertDevice(*db_, Sample("p", "parent")).ok());
  Device kid = Sample("k", "kid");
  kid.ParentDeviceID = "p";
  ASSERT_TRUE(InsertDevice(*db_, kid).ok());
  // Reads the device afresh at each call, giving a text that can be compared before and after an
  // update.
  auto row = [&](const std::string& id) { return json::Dump(FindDevice(*db_, id)->ToJson()); };
  const std::string parentBefore = row("p");
  const std::string kidBefore = row("k");

  DeviceConfig kidConfig = kid.Config;
  kidConfig.SlaveID = 9;
  DeviceUpdate update;
  update.Set("config", json::Dump(json::Parse(R"({"driverId":"x","slaveId":9})")));
  update.Set("metadata", json::Dump(json::Parse(R"({"note":"first"})")));
  // Setting a column a second time replaces its value instead of adding another entry, hence two
  // columns and not three below. The stored metadata is later checked to be the second note.
  update.Set("metadata", json::Dump(json::Parse(R"({"note":"second"})")));
  // The child's new config travels inside the parent's update under the child's id, so one call
  // handles both rows.
  update.ChildConfigs.emplace_back("k", kidConfig);
  ASSERT_EQ(update.Columns.size(), 2u);

  // The second column of the row fails: nothing of the update is stored, the child's part neither.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_meta BEFORE UPDATE OF metadata ON devices BEGIN "
                        "SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  // Config is accepted by the trigger and metadata is not, which puts the failure partway through
  // the row's columns.
  Status st = ApplyDeviceUpdate(*db_, "p", update);
  ASSERT_FALSE(st.ok());
  // The text raised by the trigger reaches the caller unchanged.
  EXPECT_EQ(st.error().Message(), "refused");
  EXPECT_EQ(row("p"), parentBefore);
  EXPECT_EQ(row("k"), kidBefore);

  // A child that refuses its part is passed over; the device's own columns are stored.
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse_meta").ok());
  // Refuses updates of the child alone, so this time the parent's columns go through.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_kid BEFORE UPDATE ON devices WHEN NEW.id = 'k' BEGIN "
                        "SELECT RAISE(ABORT, 'kid refused'); END")
                  .ok());
  ASSERT_TRUE(ApplyDeviceUpdate(*db_, "p", update).ok());
  EXPECT_EQ(FindDevice(*db_, "p")->Config.SlaveID, 9);
  EXPECT_EQ(json::Dump(FindDevice(*db_, "p")->Metadata), R"({"note":"second"})");
  EXPECT_EQ(row("k"), kidBefore);

  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse_kid").ok());
  // The same update object is applied once more. Applying does not use it up, and repeating the
  // parent's values does no harm; now the child takes its slaveId of 9 too.
  ASSERT_TRUE(ApplyDeviceUpdate(*db_, "p", update).ok());
  EXPECT_EQ(FindDevice(*db_, "k")->Config.SlaveID, 9);

  DeviceUpdate unknown;
  unknown.Set("name", "x");
  // Set takes any text as a column name; the check comes when the update is applied. This name
  // would close a quoted identifier and add an assignment if it were pasted into the statement.
  unknown.Set("name\" = 'pwned', \"model", "y");
  EXPECT_EQ(ApplyDeviceUpdate(*db_, "p", unknown).error().Message(), "unknown field: name\" = 'pwned', \"model");
  // The valid "name" entry ahead of the unknown one was not stored either.
  EXPECT_EQ(FindDevice(*db_, "p")->Name, "parent");
  // With no columns and no child configs there is nothing to write, and that counts as success.
  EXPECT_TRUE(ApplyDeviceUpdate(*db_, "p", DeviceUpdate{}).ok());
}

TEST_F(DeviceStoreTest, LiveDevicesAreFoundByIdManyAtATime) {
  // 1,200 rows, every tenth marked deleted: more ids than one statement takes.
  ASSERT_TRUE(db_->Exec("WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 1199) "
                        "INSERT INTO devices (id, name, hardware, config, deleted_at) SELECT 'd' || x, 'n' || x, "
                        "'{}', '{}', CASE WHEN x % 10 = 0 THEN '2026-01-01 00:00:00' END FROM n")
                  .ok());
  std::vector<std::string> ids;
  for (int x = 0; x < 1200; ++x) ids.push_back("d" + std::to_string(x));
  ids.push_back("d1");     // twice
  ids.push_back("ghost");  // none
  // The list holds 1202 ids, counting the repeated and the unknown one. Neither may make the call
  // fail; unknown ids are simply missing from the answer.
  auto found = FindLiveDevices(*db_, ids);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // A set of ids makes the count independent of the order of the rows and of how often the
  // repeated d1 is returned.
  std::set<std::string> got;
  for (const auto& d : *found) got.insert(d.ID);
  // Of 1200 rows, the 120 whose number divides by ten are marked deleted: 1200 - 120 = 1080. The
  // ids d0 and d1199 check the first and the last row, the latter beyond what a single statement
  // covers.
  EXPECT_EQ(got.size(), 1080u);
  EXPECT_EQ(got.count("d0"), 0u);
  EXPECT_EQ(got.count("d1199"), 1u);
  // No ids is a valid request with an empty answer, not an error.
  EXPECT_TRUE(FindLiveDevices(*db_, {})->empty());
}

// A command routes by the controller it reads with the device; it reads the same row, only without
// the port map, the lists and the electrical specs. The device and its parent read the same.
TEST_F(DeviceStoreTest, TheRoutingReadOfADeviceLeavesOnlyTheControllersDetailsOut) {
  ASSERT_TRUE(db_->Exec("INSERT INTO controllers (id, name, type, status, is_active, ports, capabilities, features, "
                        "conn_type, conn_ip, conn_port, electrical_specs, operation_mode) VALUES ('c1', 'Main', "
                        "'Arduino_Uno_R4_WiFi', 'online', 1, '{\"D2\":{\"isOccupied\":true}}', '[\"PING\"]', "
                        "'[\"ota\"]', 'network', '127.0.0.1', 4210, '{\"adc_max\":1023}', 'deep_sleep')")
                  .ok());
  Device parent = Sample("p1", "bus probe");
  ASSERT_TRUE(InsertDevice(*db_, parent).ok());
  Device child = Sample("d1", "child");
  // Without hardware the child names no controller of its own, so c1 can be found through its
  // parent p1 alone. The loop below therefore covers the direct route and the one through the
  // parent.
  child.Hardware = {};
  child.ParentDeviceID = "p1";
  ASSERT_TRUE(InsertDevice(*db_, child).ok());

  for (const std::string id : {"p1", "d1"}) {
    SCOPED_TRACE(id);
    auto whole = FindDeviceWithLinks(*db_, id);
    auto routing = FindDeviceWithLinks(*db_, id, ControllerRead::kRouting);
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    ASSERT_TRUE(routing.ok()) << routing.error().Message();
    ASSERT_TRUE(whole->Controller && routing->Controller);
    EXPECT_EQ(json::Dump(routing->Row.ToJson()), json::Dump(whole->Row.ToJson()));
    // The lighter read may not drop the parent either: d1 has one in both reads, and p1 in
    // neither.
    EXPECT_EQ(routing->Parent.has_value(), whole->Parent.has_value());

    const ControllerRow& full = *whole->Controller;
    // Shows that the full read does carry the details. Without this, the nulls expected from the
    // routing read could just mean that the row had none.
    EXPECT_EQ(json::Dump(full.Ports), R"({"D2":{"isOccupied":true}})");
    EXPECT_EQ(json::Dump(full.ElectricalSpecs), R"({"adc_max":1023})");
    const ControllerRow& lean = *routing->Controller;
    // The omitted members are null and not empty objects or lists, so a reader can tell them from
    // a controller whose lists are empty.
    EXPECT_TRUE(lean.Ports.is_null() && lean.Capabilities.is_null() && lean.Features.is_null() &&
                lean.ElectricalSpecs.is_null());
    EXPECT_EQ(lean.ID, "c1");
    EXPECT_EQ(lean.Type, full.Type);
    EXPECT_EQ(lean.Status, "online");
    EXPECT_EQ(lean.OperationMode, "deep_sleep");
    EXPECT_EQ(lean.Connection.IP, full.Connection.IP);
    EXPECT_EQ(lean.Connection.Port, 4210);
    // The time of the last change is kept in the routing read as well.
    EXPECT_EQ(lean.UpdatedAt, full.UpdatedAt);
  }
  // A missing device gives the same error whichever form of the controller is asked for.
  EXPECT_TRUE(test::ErrorIs(FindDeviceWithLinks(*db_, "ghost", ControllerRead::kRouting), "record not found"));
}

}  // namespace
}  // namespace vm::db
