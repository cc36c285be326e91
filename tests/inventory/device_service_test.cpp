// The device service against a real database file, the built-in catalogs and the port orchestrator.
#include "inventory/device_service.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "inventory/device_fixture.h"

namespace vm::inventory {
namespace {

// Drives DeviceService through creation, update, deletion, restore, detaching, reading and
// healing, and checks stored rows, returned records, error texts and published events. Tests start
// from the same inventory: c1 online, c-off offline, c-bad of a type without a template, relay r1
// with channel 0 free and 1 taken, and expander e1 with two channels. They seed devices with
// MustCreate, or with Exec where the service would not produce the row, then compare the outcome
// with Load or Published. A statement counter checks how often reads go to the database, and a
// final table covers DeepMergeRawJSON.
class DeviceServiceTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    AddController("c1", "online");
    AddController("c-off", "offline");
    AddController("c-bad", "online", "NoSuchBoard");
    AddRelay("r1", "online", "c1", R"([{"channelIndex":0,"isOccupied":false},{"channelIndex":1,"isOccupied":true}])");
    AddExpander("e1", "online", R"([{"channelIndex":0},{"channelIndex":1}])");
  }
};

TEST_F(DeviceServiceTest, CreationRefusalsInTheOrderOfTheChecks) {
  // These four rows are what the cases collide with: a parent, its child, the holder of port D2
  // and the holder of expander channel 0. Their fixed ids and names appear in the expected
  // messages.
  MustCreate(R"({"id":"p","name":"parent","config":{"driverId":"x","slaveId":7,"baudRate":9600}})");
  MustCreate(R"({"id":"kid","name":"kid","parentDeviceId":"p"})");
  MustCreate(R"({"id":"on-d2","name":"on d2","hardware":{"parentId":"c1","port":"D2"}})");
  MustCreate(R"({"id":"on-e0","name":"on e0","hardware":{"expanderId":"e1","expanderChannel":0}})");

  // Rows break one rule at a time, so each message can be tied to its check. The first repeats
  // only a name and the second only an id. In the row with port D4 and a pin on D2, D4 is free,
  // which shows that the ports under pins are checked as well as the main one. The name "a" can be
  // reused because no row is stored.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"name":"parent"})", "device with this name or ID already exists"},
      {R"({"id":"p","name":"fresh"})", "device with this name or ID already exists"},
      {R"({"name":"a","parentDeviceId":"ghost"})", "parent device ghost not found"},
      {R"({"name":"a","parentDeviceId":"kid"})", "cannot set parent to a child device (max 1 level depth)"},
      {R"({"name":"a","hardware":{"parentId":"c1","port":"D2"}})", "port D2 is already occupied by on d2 (on-d2)"},
      {R"({"name":"a","hardware":{"parentId":"c1","port":"Z9"}})", "port Z9 not found on controller c1"},
      {R"({"name":"a","hardware":{"parentId":"c1","port":"D4","pins":[{"portId":"D2"}]}})",
       "port D2 is already occupied by on d2 (on-d2)"},
      {R"({"name":"a","hardware":{"relayId":"ghost"}})", "parent relay not found"},
      {R"({"name":"a","hardware":{"relayId":"r1","channel":5}})", "invalid relay channel"},
      {R"({"name":"a","hardware":{"relayId":"r1","channel":1}})", "relay channel already occupied"},
      {R"({"name":"a","hardware":{"expanderId":"ghost"}})", "parent expander not found"},
      {R"({"name":"a","hardware":{"expanderId":"e1","expanderChannel":7}})", "invalid expander channel index"},
      {R"({"name":"a","hardware":{"expanderId":"e1","expanderChannel":0}})",
       "expander channel 0 is already occupied by device 'on e0'"},
      {R"({"name":"a","hardware":{"parentId":"ghost"}})", "parent controller not found"},
      {R"({"name":"a","hardware":{"parentId":"c-bad"}})", "controller template not found for type: NoSuchBoard"},
  };
  // A refused creation must not leave a row behind, so the count has to be the same after all
  // cases.
  const auto before = db::ListDevices(*db_, false)->size();
  for (const auto& c : cases) {
    auto d = Create(c.body);
    ASSERT_FALSE(d.ok()) << c.body;
    EXPECT_EQ(d.error().Message(), c.error) << c.body;
  }
  EXPECT_EQ(db::ListDevices(*db_, false)->size(), before);
}

TEST_F(DeviceServiceTest, ControllerPortsBecomePinNumbers) {
  db::Device d =
      MustCreate(R"({"name":"probe","hardware":{"parentId":"c1","port":"D2","pins":[{"portId":"D3","gpio":0}]}})");
  // The body gives no id, so the service generates one, with the 36 characters of a UUID in text
  // form.
  EXPECT_EQ(d.ID.size(), 36u);
  db::Device stored = Load(d.ID);
  // The body gives no pin for D2 and a gpio of 0 for D3; the board template supplies 2 and 3.
  EXPECT_EQ(stored.Hardware.Pin, 2);
  ASSERT_EQ(stored.Hardware.Pins.size(), 1u);
  EXPECT_EQ(stored.Hardware.Pins[0].GPIO, 3);
  EXPECT_EQ(stored.Status, "online");  // its controller is online

  // A pin whose port the template does not list keeps its number (creation refuses such a port
  // earlier, through the port check).
  db::DeviceHardware hw;
  hw.ParentID = "c1";
  hw.Port = "A0";
  hw.Pins = {{"X1", 42, "ECHO"}, {"A1", 0, "TRIG"}};
  // Called directly on a hand-built struct, so neither the port check nor any database row is
  // involved.
  ASSERT_TRUE(service_->ResolveHardwarePins(hw).ok());
  // The template maps A0 to 14 and A1 to 15, so the 0 given for A1 is replaced.
  EXPECT_EQ(hw.Pin, 14);
  EXPECT_EQ(hw.Pins[0].GPIO, 42);
  EXPECT_EQ(hw.Pins[1].GPIO, 15);
}

TEST_F(DeviceServiceTest, InitialStatusFollowsTheNamedBinding) {
  // Without a binding a device starts offline. Otherwise it takes the status of the controller,
  // relay or expander it names. An explicit "disabled" is kept, although c1 is online.
  struct Case {
    std::string body;
    std::string status;
  } cases[] = {
      {R"({"name":"a"})", "offline"},
      {R"({"name":"b","hardware":{"parentId":"c-off","port":"D5"}})", "offline"},
      {R"({"name":"c","hardware":{"relayId":"r1","channel":0}})", "online"},
      {R"({"name":"d","hardware":{"expanderId":"e1","expanderChannel":1}})", "online"},
      {R"({"name":"e","status":"disabled","hardware":{"parentId":"c1","port":"D6"}})", "disabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustCreate(c.body).Status, c.status) << c.body;
}

TEST_F(DeviceServiceTest, ChildrenInheritBusSettingsAndSkipWiringChecks) {
  MustCreate(R"({"id":"p","name":"parent","config":{"slaveId":7,"baudRate":9600}})");
  MustCreate(R"({"id":"taken","name":"taken","hardware":{"parentId":"c1","port":"D2"}})");
  db::Device child =
      MustCreate(R"({"id":"k1","name":"k1","parentDeviceId":"p","hardware":{"parentId":"c1","port":"D2"}})");
  EXPECT_EQ(child.Config.SlaveID, 7);
  EXPECT_EQ(child.Config.BaudRate, 9600);
  // A resolved D2 would give 2.
  EXPECT_EQ(child.Hardware.Pin, 0);  // not resolved
  // The parent has no wiring and is offline, so this status comes from c1, which the child names
  // itself.
  EXPECT_EQ(child.Status, "online");
  // Inheritance fills only what the child leaves unset: its own 3 wins over the parent's 7.
  EXPECT_EQ(MustCreate(R"({"name":"k2","parentDeviceId":"p","config":{"slaveId":3}})").Config.SlaveID, 3);

  auto grandchild = Create(R"({"name":"g","parentDeviceId":"k1"})");
  ASSERT_FALSE(grandchild.ok());
  EXPECT_EQ(grandchild.error().Message(), "cannot set parent to a child device (max 1 level depth)");
}

TEST_F(DeviceServiceTest, TemplateDefaultsFillOnlyWhatIsEmpty) {
  db::Device ph = MustCreate(R"({"name":"ph","config":{"driverId":"ph_v2_dfrobot","activeRole":"ph"}})");
  // The body gives only the driver and the role. The strategy, the sampling numbers and the
  // validation block below all come from the template.
  EXPECT_EQ(ph.Config.ConversionStrategy, "multi_point");
  ASSERT_TRUE(ph.Config.Sampling && ph.Config.Validation && ph.Config.Validation->Range);
  EXPECT_EQ(ph.Config.Sampling->Count, 5);
  EXPECT_EQ(ph.Config.Sampling->DelayMs, 50);
  EXPECT_EQ(ph.Config.Validation->RetryCount, 3);
  EXPECT_EQ(ph.Config.Validation->FallbackAction, "error");
  EXPECT_EQ(ph.Config.Validation->Range->Min, 0);
  EXPECT_EQ(ph.Config.Validation->Range->Max, 4095);

  // Defaults are filled block by block, not field by field. This sampling block exists with count
  // 2, so its missing delay stays 0 and does not become the template's 50; the validation block
  // likewise gets no fallback action. The role "none" brings no strategy.
  db::Device own = MustCreate(
      R"({"name":"own","config":{"driverId":"ph_v2_dfrobot","activeRole":"none","sampling":{"count":2},"validation":{"retryCount":1}}})");
  EXPECT_EQ(own.Config.ConversionStrategy, "");
  EXPECT_EQ(own.Config.Sampling->Count, 2);
  EXPECT_EQ(own.Config.Sampling->DelayMs, 0);
  EXPECT_EQ(own.Config.Validation->FallbackAction, "");

  // An unknown driver is not refused; the config is stored as given, with nothing added.
  db::Device unknown = MustCreate(R"({"name":"unknown","config":{"driverId":"no_such_template"}})");
  EXPECT_EQ(json::Dump(unknown.Config.ToJson()), R"({"driverId":"no_such_template"})");
}

TEST_F(DeviceServiceTest, ConcurrentCreationsOfOneNameStoreOne) {
  // Eight threads race to create the same name on the same port. The check for duplicates and the
  // insert must act as one step, or two threads could both pass the check before either has stored
  // its row.
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (Create(R"({"name":"same","hardware":{"parentId":"c1","port":"D7"}})").ok()) ok++;
    });
  // Destroying a jthread joins it, so the counter and the table are read only after every creation
  // has finished.
  threads.clear();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(db::ListDevices(*db_, false)->size(), 1u);
}

TEST_F(DeviceServiceTest, ConfigPatchMergesAndPublishesTheChange) {
  db::Device d =
      MustCreate(R"({"id":"d1","name":"probe","config":{"driverId":"x","sampling":{"count":1,"delayMs":200}}})");
  // Taken before the update, to be compared with the "old" side of the event.
  const json::Value oldConfig = d.Config.ToJson();
  auto r = service_->UpdateDevice("d1", json::Parse(R"({"config":{"sampling":{"count":5}}})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Config.Sampling->Count, 5);
  // The patch names only the count, so the stored delay of 200 must survive the merge, both in the
  // answer and in the row.
  EXPECT_EQ(r->Config.Sampling->DelayMs, 200);
  EXPECT_EQ(Load("d1").Config.Sampling->DelayMs, 200);

  auto events = Published();
  // The creation above adds nothing to this log; the one event is the update.
  ASSERT_EQ(events.size(), 1u);
  const json::Value& data = events[0].second;
  EXPECT_EQ(data["deviceId"], "d1");
  EXPECT_EQ(data["deviceName"], "probe");
  EXPECT_EQ(data["msg"], "Device probe configuration updated manually");
  // The old side is the whole config before the change, not just the keys that differ.
  EXPECT_EQ(json::Dump(data["changes"]["config"]["old"]), json::Dump(oldConfig));
  EXPECT_EQ(data["changes"]["config"]["new"]["sampling"]["count"], 5);
  // Columns that did not change are left out of the event.
  EXPECT_EQ(data["changes"].size(), 1u);

  // The same values again change nothing and publish nothing.
  ASSERT_TRUE(service_->UpdateDevice("d1", json::Parse(R"({"config":{"sampling":{"count":5}}})")).ok());
  EXPECT_EQ(Published().size(), 1u);
}

TEST_F(DeviceServiceTest, RefusedUpdatesLeaveTheRowAndPublishNothing) {
  MustCreate(R"({"id":"p","name":"parent"})");
  MustCreate(R"({"id":"kid","name":"kid","parentDeviceId":"p"})");
  MustCreate(R"({"id":"d1","name":"probe","config":{"driverId":"x"}})");
  // Each body also carries a valid new name, so a column written before the refusal would show up.
  // The parent rows cover three ways to break the one-level rule: d1 under itself, d1 under a
  // device that is already a child, and p, which has a child, under another device.
  struct Case {
    std::string id;
    std::string body;
    std::string error;
  } cases[] = {
      {"d1", R"({"name":"renamed","bogusKey":1})", "unknown field: bogusKey"},
      {"d1", R"({"name":"renamed","config":{"sampling":{"count":"five"}}})",
       "invalid config: json: cannot unmarshal string into field SamplingConfig.count of type int64"},
      {"d1", R"({"name":"renamed","hardware":{"pins":[{"gpio":"x"}]}})",
       "invalid hardware: json: cannot unmarshal string into field HardwarePin.gpio of type int64"},
      {"d1", R"({"name":"renamed","parentDeviceId":"d1"})", "cannot set parent to a child device (max 1 level depth)"},
      {"d1", R"({"name":"renamed","parentDeviceId":"kid"})", "cannot set parent to a child device (max 1 level depth)"},
      {"p", R"({"name":"renamed","parentDeviceId":"d1"})", "cannot set parent to a child device (max 1 level depth)"},
      {"ghost", R"({"name":"renamed"})", "record not found"},
  };
  for (const auto& c : cases) {
    // For "ghost" each column reads as the missing-row marker, before and after alike.
    const std::string before = Column(c.id, "name") + Column(c.id, "config") + Column(c.id, "parent_device_id");
    auto r = service_->UpdateDevice(c.id, json::Parse(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message(), c.error) << c.body;
    EXPECT_EQ(Column(c.id, "name") + Column(c.id, "config") + Column(c.id, "parent_device_id"), before) << c.body;
  }
  EXPECT_TRUE(Published().empty());
}

TEST_F(DeviceServiceTest, WiringToAnOnlineControllerBringsTheGroupOnline) {
  MustCreate(R"({"id":"d1","name":"probe"})");
  MustCreate(R"({"id":"k1","name":"kid","parentDeviceId":"d1"})");
  auto r =
      service_->UpdateDevice("d1", json::Parse(R"({"hardware":{"parentId":"c1","port":"D4"},"status":"offline"})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, "online");
  EXPECT_EQ(r->Hardware.Pin, 4);
  EXPECT_EQ(Load("k1").Status, "online");
  // The answer carries the controller record, not just its id.
  ASSERT_TRUE(r->ParentController);
  EXPECT_EQ(r->ParentController->ElectricalSpecs["adc_max"], 16383);  // from the controller template

  // Moving onto a port someone else holds is refused; its own port is fine.
  MustCreate(R"({"id":"d2","name":"other","hardware":{"parentId":"c1","port":"D5"}})");
  // The patch gives only a port; the controller c1 stays from the stored hardware, which is why D5
  // collides with d2.
  auto taken = service_->UpdateDevice("d1", json::Parse(R"({"hardware":{"port":"D5"}})"));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), "port D5 is already occupied by other (d2)");
  // The occupancy check must leave out the device being updated, or saving an unchanged port would
  // fail.
  EXPECT_TRUE(service_->UpdateDevice("d1", json::Parse(R"({"hardware":{"port":"D4"}})")).ok());
}

TEST_F(DeviceServiceTest, ParentBusSettingsReachTheChildren) {
  MustCreate(R"({"id":"p","name":"parent","config":{"slaveId":5}})");
  MustCreate(R"({"id":"k1","name":"kid","parentDeviceId":"p","config":{"slaveId":2}})");
  // Only the baud rate is new, as the parent already had slave id 5, yet both values reach the
  // child and its own 2 is overwritten. This differs from creation, where a child's own value is
  // kept.
  ASSERT_TRUE(service_->UpdateDevice("p", json::Parse(R"({"config":{"slaveId":5,"baudRate":4800}})")).ok());
  EXPECT_EQ(Load("k1").Config.SlaveID, 5);
  EXPECT_EQ(Load("k1").Config.BaudRate, 4800);
}

TEST_F(DeviceServiceTest, RoleChangeAddsTheDefaultStrategyOnlyWhenNoneIsStored) {
  MustCreate(R"({"id":"d1","name":"t","config":{"driverId":"dht22_temp"}})");
  // No strategy is stored, so the change of role brings in the template's "offset".
  auto r = service_->UpdateDevice("d1", json::Parse(R"({"config":{"activeRole":"air_temp"}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Config.ConversionStrategy, "offset");
  // Stores an explicit strategy and moves to another role, so that going back to air_temp is a
  // real role change.
  ASSERT_TRUE(
      service_->UpdateDevice("d1", json::Parse(R"({"config":{"conversionStrategy":"linear","activeRole":"x"}})")).ok());
  r = service_->UpdateDevice("d1", json::Parse(R"({"config":{"activeRole":"air_temp"}})"));
  EXPECT_EQ(r->Config.ConversionStrategy, "linear");
  // Moves the role away again to set up the last step. There the null removes the stored "linear"
  // first, and the default for air_temp then fills the gap.
  r = service_->UpdateDevice("d1", json::Parse(R"({"config":{"activeRole":"y"}})"));
  r = service_->UpdateDevice("d1", json::Parse(R"({"config":{"activeRole":"air_temp","conversionStrategy":null}})"));
  EXPECT_EQ(r->Config.ConversionStrategy, "offset");
}

TEST_F(DeviceServiceTest, DisplayUnitsMergeKeyByKey) {
  MustCreate(R"({"id":"d1","name":"t","displayUnits":{"a":"C","b":"F"}})");
  // Key a is not in the patch and stays, b is replaced and c is added.
  auto r = service_->UpdateDevice("d1", json::Parse(R"({"displayUnits":{"b":"K","c":"pH"}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(json::Dump(r->DisplayUnits), R"({"a":"C","b":"K","c":"pH"})");
}

TEST_F(DeviceServiceTest, DeleteRemovesTheChildrenFirst) {
  MustCreate(R"({"id":"p","name":"parent"})");
  MustCreate(R"({"id":"k1","name":"k1","parentDeviceId":"p"})");
  MustCreate(R"({"id":"k2","name":"k2","parentDeviceId":"p"})");
  // A loop of parent links written by hand is walked once.
  Exec("UPDATE devices SET parent_device_id = 'k1' WHERE id = 'p'");
  // Following the links leads from p to k1 and back to p, so the walk has to remember the ids it
  // has seen or it would not end.
  ASSERT_TRUE(service_->DeleteDevice("p").ok());
  for (const char* id : {"p", "k1", "k2"}) EXPECT_FALSE(Exists(id)) << id;
  // Deleting an unknown id counts as success.
  EXPECT_TRUE(service_->DeleteDevice("never-was").ok());
  // Deletion removes the row itself and does not just mark it, so nothing is left to restore.
  EXPECT_EQ(service_->RestoreDevice("p", "").error().Message(), "record not found");

  MustCreate(R"({"id":"q","name":"q"})");
  MustCreate(R"({"id":"q1","name":"q1","parentDeviceId":"q"})");
  // Unlike DeleteDevice, this call removes the one row and leaves the child in place.
  ASSERT_TRUE(service_->HardDeleteDevice("q").ok());
  EXPECT_TRUE(Exists("q1"));
}

TEST_F(DeviceServiceTest, RestoreClearsTheMarkAndRenames) {
  MustCreate(R"({"id":"d1","name":"old"})");
  MustCreate(R"({"id":"d2","name":"taken"})");
  // The mark is written by hand, because DeleteDevice would remove the row.
  Exec("UPDATE devices SET deleted_at = '2026-01-01 00:00:00' WHERE id = 'd1'");
  EXPECT_EQ(service_->GetDevices(true)->size(), 1u);
  // The new name may match that of a live device: d2 already holds "taken" and the restore still
  // succeeds.
  ASSERT_TRUE(service_->RestoreDevice("d1", "taken").ok());
  EXPECT_EQ(Load("d1").Name, "taken");
  EXPECT_TRUE(service_->GetDevices(true)->empty());
}

TEST_F(DeviceServiceTest, DetachKeepsThePinAndGoesOffline) {
  MustCreate(R"({"id":"d1","name":"probe","hardware":{"parentId":"c1","port":"D2","pins":[{"portId":"D3"}]}})");
  ASSERT_EQ(Load("d1").Status, "online");
  // Detaching clears the controller, the port and the extra pins, but the resolved pin number 2
  // stays in the row.
  ASSERT_TRUE(service_->DetachDevice("d1").ok());
  db::Device d = Load("d1");
  EXPECT_EQ(d.Status, "offline");
  EXPECT_EQ(d.Hardware.ParentID, "");
  EXPECT_EQ(d.Hardware.Port, "");
  EXPECT_TRUE(d.Hardware.Pins.empty());
  EXPECT_EQ(d.Hardware.Pin, 2);
  auto events = Published();
  ASSERT_EQ(events.size(), 1u);
  // Wiring and status change together and are reported in a single event.
  EXPECT_TRUE(events[0].second["changes"].contains("hardware"));
  EXPECT_TRUE(events[0].second["changes"].contains("status"));
}

TEST_F(DeviceServiceTest, OrphansAreDevicesWiredToNothing) {
  // The empty controller id makes this a relay that is itself connected to nothing, unlike r1,
  // which belongs to c1.
  AddRelay("r-free", "online", "", "[]");
  MustCreate(R"({"id":"loose","name":"loose"})");
  MustCreate(R"({"id":"on-ctl","name":"on ctl","hardware":{"parentId":"c1","port":"D8"}})");
  MustCreate(R"({"id":"on-relay","name":"on relay","hardware":{"relayId":"r1","channel":0}})");
  MustCreate(R"({"id":"on-exp","name":"on exp","hardware":{"expanderId":"e1","expanderChannel":1}})");
  MustCreate(R"({"id":"kid","name":"kid","parentDeviceId":"loose"})");
  // This row and the next are inserted directly, so they pass none of the creation checks. The
  // second holds text that is not JSON, and the listing must cope with it without failing.
  Exec("INSERT INTO devices (id, name, hardware) VALUES ('free-relay', 'fr', '{\"relayId\":\"r-free\"}')");
  Exec("INSERT INTO devices (id, name, hardware) VALUES ('broken', 'br', 'not json')");
  std::set<std::string> ids;
  auto orphans = service_->GetOrphanDevices();
  ASSERT_TRUE(orphans.ok());
  for (const auto& d : *orphans) ids.insert(d.ID);
  // The device on r1 is left out because that relay has a controller, and "kid" because it has a
  // parent. The device on the expander is listed although it holds a channel, and unreadable
  // hardware counts as no wiring. A set is compared, so the order of the answer does not matter.
  EXPECT_EQ(ids, (std::set<std::string>{"loose", "on-exp", "free-relay", "broken"}));
}

TEST_F(DeviceServiceTest, ChildrenShowTheirParentsBusSettings) {
  MustCreate(R"({"id":"p","name":"parent","hardware":{"parentId":"c1","port":"D9"},"config":{"slaveId":4}})");
  MustCreate(
      R"({"id":"k1","name":"kid","parentDeviceId":"p","config":{"driverId":"ec_rs485_aliexpress","slaveId":9}})");
  // Removes the child's own slave id from the row, so the 4 seen below can only come from the
  // parent at read time.
  Exec("UPDATE devices SET config = '{\"driverId\":\"ec_rs485_aliexpress\"}' WHERE id = 'k1'");
  auto d = service_->GetDeviceFormatted("k1");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Config.SlaveID, 4);
  ASSERT_TRUE(d->Template);
  bool sawParams = false;
  // The slave id is also written into the parameters of the template's commands, in the copy that
  // goes with this answer.
  for (const auto& [name, cmd] : (*d->Template)["commands"].items())
    if (cmd.is_object() && cmd.contains("params") && cmd["params"].is_object()) {
      EXPECT_EQ(cmd["params"]["slaveId"], 4) << name;
      sawParams = true;
    }
  // Without this, the loop would pass even if no command had parameters.
  EXPECT_TRUE(sawParams);
  // The catalog entry itself is untouched.
  auto catalog = templates_->GetDeviceTemplate("ec_rs485_aliexpress");
  // The catalog is shared by all devices of this driver, so a slave id written into it would leak
  // into the answers for the others.
  for (const auto& [name, cmd] : catalog->at("commands").items()) {
    if (cmd.is_object() && cmd.contains("params") && cmd["params"].is_object() && cmd["params"].contains("slaveId")) {
      EXPECT_NE(cmd["params"]["slaveId"], 4) << name;
    }
  }
  // The child names no controller; this one is found through its parent.
  ASSERT_TRUE(d->ParentController);
  EXPECT_EQ(d->ParentController->ID, "c1");
  // The answer form never carries the MQTT password.
  Exec("UPDATE controllers SET conn_mqtt_auth = 'user:secret' WHERE id = 'c1'");
  // Only the part after the colon is hidden; the user name stays in the answer.
  const std::string answer = json::Dump(service_->GetDeviceFormatted("k1")->ToJson());
  EXPECT_EQ(answer.find("secret"), std::string::npos);
  EXPECT_NE(answer.find(R"("mqttAuth":"user:)"), std::string::npos);

  AddController("c-nospecs", "online", "NoSuchBoard");
  // Inserted directly, since creation refuses a controller type that has no template. With no
  // template to read from, adc_max falls back to 1023.
  Exec("INSERT INTO devices (id, name, hardware) VALUES ('x', 'x', '{\"parentId\":\"c-nospecs\"}')");
  EXPECT_EQ(service_->GetDeviceFormatted("x")->ParentController->ElectricalSpecs["adc_max"], 1023);
}

TEST_F(DeviceServiceTest, AutoHealGivesChildrenTheirParentsBusSettings) {
  MustCreate(R"({"id":"p","name":"parent","config":{"slaveId":3,"baudRate":9600}})");
  MustCreate(R"({"id":"k1","name":"k1","parentDeviceId":"p"})");
  MustCreate(R"({"id":"p0","name":"parent0"})");
  MustCreate(R"({"id":"k0","name":"k0","parentDeviceId":"p0","config":{"slaveId":6}})");
  // Gives the child bus settings that differ from its parent's, 1 and 4800 against 3 and 9600,
  // which the healing must bring back into line.
  Exec("UPDATE devices SET config = '{\"driverId\":\"\",\"slaveId\":1,\"baudRate\":4800}' WHERE id = 'k1'");
  // The parent of this row does not exist; the pass has to get past it and still heal the others.
  Exec("INSERT INTO devices (id, name, parent_device_id, config) VALUES ('orphan', 'o', 'gone', '{}')");
  service_->AutoHealChildDevices();
  EXPECT_EQ(Load("k1").Config.SlaveID, 3);
  EXPECT_EQ(Load("k1").Config.BaudRate, 9600);
  // The parent p0 has no bus settings, so there is nothing to pass on and the child's 6 must not
  // be cleared.
  EXPECT_EQ(Load("k0").Config.SlaveID, 6);
}

TEST_F(DeviceServiceTest, StoreKeptFieldsAreRefusedBeforeAnythingIsWritten) {
  MustCreate(R"({"id":"d1","name":"probe","hardware":{"parentId":"c1","port":"D2"}})");
  // Store-kept fields are refused under each spelling listed here, even when the value is null.
  // Several bodies put a valid change beside the refused field, so a partial write would show in
  // the row. In the last case 1e30 does not fit in an int64 and is refused, not cut down to fit.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"id":"pwn"})", "field id cannot be updated"},
      {R"({"name":"renamed","ID":"pwn"})", "field ID cannot be updated"},
      {R"({"created_at":"2020-01-01T00:00:00Z"})", "field created_at cannot be updated"},
      {R"({"config":{"slaveId":3},"CreatedAt":"2020-01-01T00:00:00Z"})", "field CreatedAt cannot be updated"},
      {R"({"updated_at":"2020-01-01T00:00:00Z"})", "field updated_at cannot be updated"},
      {R"({"UpdatedAt":"2020-01-01T00:00:00Z"})", "field UpdatedAt cannot be updated"},
      {R"({"deleted_at":"pwn"})", "field deleted_at cannot be updated"},
      {R"({"hardware":{"port":"D3"},"DeletedAt":"2020-01-01T00:00:00Z"})", "field DeletedAt cannot be updated"},
      {R"({"isEnabled":false,"deletedAt":null})", "field deletedAt cannot be updated"},
      {R"({"name":"renamed","dashboardOrder":1e30})",
       "invalid value for field dashboardOrder: json: cannot unmarshal number 1e+30 into field Device.dashboardOrder "
       "of "
       "type int64"},
  };
  const std::string before = json::Dump(Load("d1").ToJson());
  for (const auto& c : cases) {
    auto r = service_->UpdateDevice("d1", json::Parse(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message(), c.error) << c.body;
    // The whole record is compared after each case, so a change to any field in its JSON form,
    // updated or not, would be noticed.
    EXPECT_EQ(json::Dump(Load("d1").ToJson()), before) << c.body;
  }
  EXPECT_TRUE(Published().empty());
  // The refused id must not have produced a row of its own either.
  EXPECT_FALSE(Exists("pwn"));
}

TEST_F(DeviceServiceTest, AnUpdateWhoseSecondColumnFailsLeavesTheRowUnchanged) {
  MustCreate(R"({"id":"p","name":"parent","config":{"slaveId":2}})");
  MustCreate(R"({"id":"k1","name":"kid","parentDeviceId":"p"})");
  MustCreate(R"({"id":"d1","name":"probe","status":"offline","config":{"sampling":{"count":1}}})");
  // The three rows are joined into one text: an update of p can also change its child k1, so
  // looking at the updated row alone would not be enough.
  auto rows = [&] {
    return json::Dump(Load("p").ToJson()) + json::Dump(Load("k1").ToJson()) + json::Dump(Load("d1").ToJson());
  };
  const std::string before = rows();

  // The first columns are fine; the database refuses the metadata that comes after them.
  Exec("CREATE TRIGGER refuse_meta BEFORE UPDATE OF metadata ON devices BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Two cases fail in the trigger and two on a bad field behind valid ones. The one on p matters
  // most: its slave id and status would pass to k1, and those writes must be undone as well.
  struct Case {
    std::string id;
    std::string body;
    std::string error;
  } cases[] = {
      {"d1", R"({"config":{"sampling":{"count":9}},"hardware":{"parentId":"c1","port":"D4"},"metadata":{"a":1}})",
       "refused"},
      {"p", R"({"config":{"slaveId":5},"metadata":{"a":1},"status":"online"})", "refused"},
      {"d1", R"({"config":{"sampling":{"count":9}},"tags":["a"],"name":"renamed","controllerOrder":"first"})",
       "invalid value for field controllerOrder: json: cannot unmarshal string into field Device.controllerOrder of "
       "type int64"},
      {"d1", R"({"config":{"sampling":{"count":9}},"displayUnits":{"a":"C"},"bogus":1})", "unknown field: bogus"},
  };
  for (const auto& c : cases) {
    auto r = service_->UpdateDevice(c.id, json::Parse(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message(), c.error) << c.body;
    EXPECT_EQ(rows(), before) << c.body;  // the child's slave id and the status cascade included
  }
  EXPECT_TRUE(Published().empty());

  Exec("DROP TRIGGER refuse_meta");
  // The same patch as the second case now goes through, which shows that only the trigger stood in
  // its way. The child gets both values, yet a single event is published.
  auto ok =
      service_->UpdateDevice("p", json::Parse(R"({"config":{"slaveId":5},"metadata":{"a":1},"status":"online"})"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(Load("k1").Config.SlaveID, 5);
  EXPECT_EQ(Load("k1").Status, "online");
  EXPECT_EQ(Published().size(), 1u);
}

// Counts the SELECT statements of every SQLite connection opened while it lives.
class SelectCounter {
 public:
  // The registration holds for the whole process: connections opened from now on are traced,
  // whoever opens them, while those opened earlier are not. There is one active pointer, so only
  // one counter may live at a time.
  SelectCounter() {
    Active() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Entry));
  }
  // Connections opened meanwhile keep their trace hook after this, so Trace has to check the
  // pointer for null.
  ~SelectCounter() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Entry));
    Active() = nullptr;
  }
  // Reads and clears in one step, so each call gives the statements since the previous one.
  int Take() { return selects_.exchange(0); }

 private:
  // The SQLite callbacks are plain functions without an object, and this static pointer is how
  // they reach the counter.
  static SelectCounter*& Active() {
    static SelectCounter* active = nullptr;
    return active;
  }
  // SQLite calls this for each new connection; any result other than SQLITE_OK would make the
  // opening fail.
  static int Entry(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Trace, nullptr);
    return SQLITE_OK;
  }
  static int Trace(unsigned, void*, void*, void* sql) {
    if (SelectCounter* c = Active();
        c != nullptr && sql != nullptr && std::string_view(static_cast<const char*>(sql)).starts_with("SELECT"))
      ++c->selects_;
    return 0;
  }
  // Atomic because connections may run their statements on different threads.
  std::atomic<int> selects_{0};
};

TEST_F(DeviceServiceTest, AnswersReadEachParentAndControllerOnce) {
  AddController("c2", "online");
  // Builds 16 devices: parents p0 to p3 with slave ids 1 to 4 on ports D2 to D5, the even ones on
  // c1 and the odd ones on c2, each with three children that store no wiring or slave id.
  for (int p = 0; p < 4; ++p) {
    const std::string pid = "p" + std::to_string(p);
    MustCreate(R"({"id":")" + pid + R"(","name":")" + pid +
               R"(","config":{"driverId":"ec_rs485_aliexpress","slaveId":)" + std::to_string(p + 1) +
               R"(},"hardware":{"parentId":")" + (p % 2 == 0 ? "c1" : "c2") + R"(","port":"D)" + std::to_string(p + 2) +
               R"("}})");
    for (int k = 0; k < 3; ++k) {
      const std::string kid = pid + "-k" + std::to_string(k);
      MustCreate(R"({"id":")" + kid + R"(","name":")" + kid + R"(","parentDeviceId":")" + pid +
                 R"(","config":{"driverId":"ec_rs485_aliexpress_temp"}})");
    }
  }
  // Marks one child of each parent as deleted, which leaves 12 live devices and 4 deleted ones.
  Exec("UPDATE devices SET deleted_at = '2026-01-01 00:00:00' WHERE id LIKE '%-k2'");

  // Must exist before the pool is opened, because connections of the fixture's own database are
  // already open and stay uncounted.
  SelectCounter counter;
  auto pool = db::Database::Open(db_->Path());  // every connection of this pool is counted
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  // The bus, catalogs and orchestrator are the fixture's; only the database is the counted pool.
  // Statements run while opening it are dropped by the Take that follows.
  DeviceService counted(**pool, bus_, *templates_, *ports_);
  (void)counter.Take();

  auto live = counted.GetDevices(false);
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->size(), 12u);
  // The live parents are themselves in the list, so they need no query of their own. In the
  // deleted list there are only children, hence the third statement there.
  EXPECT_EQ(counter.Take(), 2);  // the devices, then their controllers
  auto deleted = counted.GetDevices(true);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted->size(), 4u);
  EXPECT_EQ(counter.Take(), 3);  // the devices, their live parents, the controllers
  auto one = counted.GetDeviceFormatted("p1-k0");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(counter.Take(), 1);  // the device, its parent and its controller in one statement
  ASSERT_TRUE(one->ParentController);
  EXPECT_EQ(one->ParentController->ID, "c2");
  // Parent p1 stores 1 + 1 = 2 and sits on c2, as its number is odd.
  EXPECT_EQ(one->Config.SlaveID, 2);

  // Children of one parent share one copy of the template with the parent's slave id, and
  // devices of one controller share its record.
  std::map<std::string, const db::Device*> byId;
  // The map points into the list, which must stay unchanged while the map is in use.
  for (const auto& d : *live) byId[d.ID] = &d;
  EXPECT_EQ(byId["p0-k0"]->Template, byId["p0-k1"]->Template);
  EXPECT_NE(byId["p0-k0"]->Template, byId["p1-k0"]->Template);
  // The first is wired to c1 itself and the second reaches it through its parent p2.
  EXPECT_EQ(byId["p0"]->ParentController, byId["p2-k1"]->ParentController);
  // A device without a parent gets the catalog's template as it is, even though p0 stores a slave
  // id.
  EXPECT_EQ(byId["p0"]->Template, templates_->GetDeviceTemplate("ec_rs485_aliexpress"));
  (*pool).reset();
}

TEST(DeepMergeTest, NullRemovesObjectsMergeOthersReplace) {
  // In the first row the null removes a, and b is merged, so c becomes 5 and d stays 2. Arrays are
  // replaced whole, even by an empty one, and an object takes the place of a number. Stored text
  // that does not parse, or that is null, counts as an empty object.
  struct Case {
    std::string raw, patch, want;
  } cases[] = {
      {R"({"a":1,"b":{"c":1,"d":2}})", R"({"a":null,"b":{"c":5}})", R"({"b":{"c":5,"d":2}})"},
      {R"({"a":[1,2]})", R"({"a":[]})", R"({"a":[]})"},
      {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {"not json", R"({"a":1})", R"({"a":1})"},
      {"null", R"({})", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Dump(DeepMergeRawJSON(c.raw, json::Parse(c.patch))), c.want) << c.raw;
}

}  // namespace
}  // namespace vm::inventory
