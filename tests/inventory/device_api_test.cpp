// The device REST handlers, called directly with request objects over a real database file.
#include "inventory/device_api.h"

#include <gtest/gtest.h>

#include "inventory/device_fixture.h"

namespace vm::inventory {
namespace {

// Each test calls a handler as a plain function, so a request holds just the members that Call
// fills in and no routing takes place. Rows are seeded with MustCreate or with raw SQL through
// Exec. Results are checked in the answer and, where a write matters, again by loading the row.
class DeviceApiTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // The base SetUp has to run first, because service_ and db_ are dereferenced here.
    api_ = std::make_unique<DeviceApi>(DeviceApi{*service_, *db_});
    AddController("c1", "online");
  }

  using Fn = http::Response (*)(DeviceApi&, http::Request&);
  // An empty id leaves the path parameter out altogether, as for the create, list and reorder
  // handlers, which are called without one. The query is passed raw, so its parsing is part of
  // what is tested.
  http::Response Call(Fn fn, const std::string& id = "", const std::string& body = "", const std::string& query = "") {
    http::Request req;
    if (!id.empty()) req.params["id"] = id;
    req.body = body;
    req.rawQuery = query;
    return fn(*api_, req);
  }
  static json::Value Body(const http::Response& r) { return json::Parse(r.body); }
  // Expected refusals are built with http::Fail and dumped to text, so the tests compare whole
  // bodies and not just the message.
  static std::string Fail(const std::string& error) { return json::Dump(http::Fail(error)); }

  std::unique_ptr<DeviceApi> api_;
};

TEST_F(DeviceApiTest, CreateAnswers201OrTheRefusalWith400) {
  auto created = Call(CreateDevice, "", R"({"name":"probe","hardware":{"parentId":"c1","port":"D2"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The body gave only the port; the pin is derived from it, so D2 answers 2.
  EXPECT_EQ(Body(created)["data"]["hardware"]["pin"], 2);

  // The last two cases depend on the probe created above: one repeats its name, the other its port
  // under a new name. Its id was not in the request, so the expected port message takes it from
  // the answer.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field Device.name of type string"},
      {R"({"name":"probe"})", "device with this name or ID already exists"},
      {R"({"name":"other","hardware":{"parentId":"c1","port":"D2"}})",
       "port D2 is already occupied by probe (" + json::GetString(Body(created)["data"], "id") + ")"},
  };
  for (const auto& c : cases) {
    auto r = Call(CreateDevice, "", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, Fail(c.error)) << c.body;
  }
}

TEST_F(DeviceApiTest, UpdateAnswersRefusalsWith500AndBadBodiesWith400) {
  MustCreate(R"({"id":"p","name":"parent"})");
  MustCreate(R"({"id":"kid","name":"kid","parentDeviceId":"p"})");
  MustCreate(R"({"id":"d1","name":"probe"})");
  // Parent p already has kid below it, so hanging d1 under kid would make a third level. An empty
  // error means that only the status is compared.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{", 400, ""},
      {"[1]", 400, "json: cannot unmarshal array into value of type map"},
      {R"({"nameX":"a"})", 500, "unknown field: nameX"},
      {R"({"parentDeviceId":"kid"})", 500, "cannot set parent to a child device (max 1 level depth)"},
  };
  for (const auto& c : cases) {
    auto r = Call(UpdateDevice, "d1", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, Fail(c.error)) << c.body;
    }
  }
  auto ok = Call(UpdateDevice, "d1", R"({"name":"renamed","analyticsLabel":"tank"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["data"]["name"], "renamed");
  EXPECT_EQ(Body(ok)["data"]["analyticsLabel"], "tank");
  // A valid patch for an unknown id gets the store's own message.
  EXPECT_EQ(Call(UpdateDevice, "ghost", R"({"name":"x"})").body, Fail("record not found"));
}

TEST_F(DeviceApiTest, UpdateRefusesStoreKeptFieldsAndOversizedNumbersWith400) {
  MustCreate(R"({"id":"d1","name":"probe","hardware":{"parentId":"c1","port":"D2"}})");
  // The whole device is kept as text, so a patch applied in part shows up. The case with both name
  // and CreatedAt needs this: the name alone would be valid, yet it must not be stored.
  const std::string before = json::Dump(Load("d1").ToJson());
  // Both numbers exceed int64, which ends near 9.22e18. The message prints them as doubles, so the
  // thirty digits come back as 1.2345678901234568e+29.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"id":"pwn"})", "field id cannot be updated"},
      {R"({"name":"x","CreatedAt":"2020-01-01T00:00:00Z"})", "field CreatedAt cannot be updated"},
      {R"({"deleted_at":"pwn"})", "field deleted_at cannot be updated"},
      {R"({"UpdatedAt":"2020-01-01T00:00:00Z"})", "field UpdatedAt cannot be updated"},
      {R"({"dashboardOrder":1e30})",
       "invalid value for field dashboardOrder: json: cannot unmarshal number 1e+30 into field Device.dashboardOrder "
       "of "
       "type int64"},
      {R"({"controllerOrder":123456789012345678901234567890})",
       "invalid value for field controllerOrder: json: cannot unmarshal number 1.2345678901234568e+29 into field "
       "Device.controllerOrder of type int64"},
  };
  for (const auto& c : cases) {
    auto r = Call(UpdateDevice, "d1", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, Fail(c.error)) << c.body;
    EXPECT_EQ(json::Dump(Load("d1").ToJson()), before) << c.body;
  }
  EXPECT_TRUE(Exists("d1"));
  // The refused id patch must not have moved the row to the new id either.
  EXPECT_FALSE(Exists("pwn"));

  // A whole number the column holds is stored, however large.
  auto ok = Call(UpdateDevice, "d1", R"({"controllerOrder":-9e18})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The text is searched because the number has to be written out as an integer; -9e18 lies within
  // int64, whose lower end is near -9.22e18.
  EXPECT_NE(ok.body.find(R"("controllerOrder":-9000000000000000000)"), std::string::npos) << ok.body;
  EXPECT_EQ(Load("d1").ControllerOrder, -9000000000000000000);
}

TEST_F(DeviceApiTest, ReadsListsAndTheDeletedFlag) {
  MustCreate(R"({"id":"d1","name":"a"})");
  MustCreate(R"({"id":"d2","name":"b"})");
  // Setting the column by SQL keeps the delete handler out of this test.
  Exec("UPDATE devices SET deleted_at = '2026-01-01 00:00:00' WHERE id = 'd2'");
  struct Case {
    std::string query;
    std::string id;
  } cases[] = {{"", "d1"}, {"deleted=TRUE", "d1"}, {"deleted=1", "d1"}, {"deleted=true", "d2"}};
  // Only the exact text "true" selects the deleted rows; "TRUE" and "1" get the live list, just
  // like no query at all.
  for (const auto& c : cases) {
    auto body = Body(Call(GetDevices, "", "", c.query));
    ASSERT_EQ(body["data"].size(), 1u) << c.query;
    EXPECT_EQ(body["data"][0]["id"], c.id) << c.query;
  }
  EXPECT_EQ(Call(GetDevice, "d1").status, 200);
  auto missing = Call(GetDevice, "d2");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Fail("Device not found"));
  // Neither device names a controller, so a count of one means that the deleted d2 is not listed
  // beside d1.
  EXPECT_EQ(Body(Call(GetOrphans))["data"].size(), 1u);
}

TEST_F(DeviceApiTest, ReorderIsAllOrNothing) {
  MustCreate(R"({"id":"a","name":"a"})");
  MustCreate(R"({"id":"b","name":"b"})");
  MustCreate(R"({"id":"c","name":"c"})");
  // The trigger makes the update of c fail. As c stands last in the body, the new orders of a and
  // b have to be rolled back to 0.
  Exec("CREATE TRIGGER refuse_c BEFORE UPDATE ON devices WHEN NEW.id = 'c' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = Call(ReorderDevices, "",
                     R"([{"id":"a","dashboardOrder":3},{"id":"b","controllerOrder":2},{"id":"c","dashboardOrder":1}])");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, Fail("refused"));
  EXPECT_EQ(Load("a").DashboardOrder, 0);
  EXPECT_EQ(Load("b").ControllerOrder, 0);

  Exec("DROP TRIGGER refuse_c");
  // Zero is also the value of a fresh row, so b is set to 7 first; only then does reading 0 prove
  // that an explicit zero is written.
  Exec("UPDATE devices SET dashboard_order = 7 WHERE id = 'b'");
  auto ok = Call(ReorderDevices, "",
                 R"([{"id":"a","dashboardOrder":3,"controllerOrder":1},{"id":"b","dashboardOrder":0},{"id":"c"}])");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, json::Dump(http::OkMessage("Device order updated successfully")));
  EXPECT_EQ(Load("a").DashboardOrder, 3);
  EXPECT_EQ(Load("a").ControllerOrder, 1);
  EXPECT_EQ(Load("b").DashboardOrder, 0);
  // An empty list is a valid request that changes nothing, while an object in place of the list
  // and a fractional order are bad bodies.
  EXPECT_EQ(Call(ReorderDevices, "", "[]").status, 200);
  EXPECT_EQ(Call(ReorderDevices, "", "{}").status, 400);
  EXPECT_EQ(Call(ReorderDevices, "", R"([{"id":"a","dashboardOrder":1.5}])").status, 400);
}

TEST_F(DeviceApiTest, AverageFallsBackAndNeverFails) {
  MustCreate(
      R"({"id":"d1","name":"t","analyticsLabel":"tank","lastReading":{"value":21.5,"raw":3,"unit":"C","timestamp":"2026-01-01T00:00:00Z"}})");
  MustCreate(R"({"id":"d2","name":"u","displayUnit":"F"})");
  // With no traces stored, the last reading counts as one sample; without a reading the value is
  // null with zero samples. "tank" finds d1 by its analytics label. A period that is missing,
  // empty, not a number, zero or negative becomes 1800, and an unknown id still answers 200.
  struct Case {
    std::string id;
    std::string query;
    std::string want;
  } cases[] = {
      {"d1", "", R"({"value":21.5,"samplesCount":1,"periodSeconds":1800,"unit":"C"})"},
      {"tank", "periodSeconds=60", R"({"value":21.5,"samplesCount":1,"periodSeconds":60,"unit":"C"})"},
      {"d2", "periodSeconds=abc", R"({"value":null,"samplesCount":0,"periodSeconds":1800,"unit":"F"})"},
      {"ghost", "periodSeconds=", R"({"value":null,"samplesCount":0,"periodSeconds":1800,"unit":""})"},
      {"ghost", "periodSeconds=0", R"({"value":null,"samplesCount":0,"periodSeconds":1800,"unit":""})"},
      {"ghost", "periodSeconds=-60", R"({"value":null,"samplesCount":0,"periodSeconds":1800,"unit":""})"},
  };
  for (const auto& c : cases) {
    auto r = Call(GetDeviceAverage, c.id, "", c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"data":)" + c.want + R"(,"success":true})") << c.id << " " << c.query;
  }

  // A finished block with a value for d1 now takes precedence over the last reading: the answer is
  // 30 and no longer 21.5, with the unit still C.
  json::Value data = json::Value::object();
  data["inputs"] = json::Value::object({{"deviceId", "d1"}});
  data["outputs"] = json::Value::object({{"reading_standard", json::Value::object({{"val", 30}})}});
  Exec("INSERT INTO execution_traces (session_id, event_type, data_json) VALUES ('s', 'BLOCK_END', '" +
       json::Dump(data) + "')");
  auto r = Call(GetDeviceAverage, "d1");
  EXPECT_EQ(r.body, R"({"data":{"value":30,"samplesCount":1,"periodSeconds":1800,"unit":"C"},"success":true})");
}

TEST_F(DeviceApiTest, LifecycleMessages) {
  MustCreate(R"({"id":"d1","name":"a","hardware":{"parentId":"c1","port":"D2"}})");
  EXPECT_EQ(Call(DetachDevice, "d1").body, json::Dump(http::OkMessage("Device detached successfully")));
  // An unreadable body does not stop a restore; a readable one can rename the device, as the next
  // call shows.
  EXPECT_EQ(Call(RestoreDevice, "d1", "not json").body, json::Dump(http::OkMessage("Device restored")));
  EXPECT_EQ(Call(RestoreDevice, "d1", R"({"name":"b"})").status, 200);
  EXPECT_EQ(Load("d1").Name, "b");
  EXPECT_EQ(Call(RestoreDevice, "ghost").status, 500);
  EXPECT_EQ(Call(DeleteDevice, "d1").body, json::Dump(http::OkMessage("Device deleted")));
  EXPECT_EQ(Call(HardDeleteDevice, "d1").body, json::Dump(http::OkMessage("Device permanently deleted")));
  // The permanent delete took the row away, so detaching the same id now finds nothing.
  EXPECT_EQ(Call(DetachDevice, "d1").body, Fail("record not found"));
}

TEST_F(DeviceApiTest, AvailableUnitsOfTheDevicesRole) {
  MustCreate(R"({"id":"ec","name":"ec","config":{"driverId":"ec_rs485_aliexpress"}})");
  MustCreate(R"({"id":"none","name":"none","config":{"driverId":"no_such_template"}})");
  MustCreate(R"({"id":"odd","name":"odd","config":{"driverId":"ec_rs485_aliexpress","activeRole":"nope"}})");
  EXPECT_EQ(json::Dump(Body(Call(GetAvailableUnits, "ec"))["data"]), R"(["uS/cm","mS/cm","ppm500","ppm640","ppm700"])");
  // An unknown template and a role that the template lacks both give an empty list; only an
  // unknown device is an error.
  EXPECT_EQ(json::Dump(Body(Call(GetAvailableUnits, "none"))["data"]), "[]");
  EXPECT_EQ(json::Dump(Body(Call(GetAvailableUnits, "odd"))["data"]), "[]");
  EXPECT_EQ(Call(GetAvailableUnits, "ghost").status, 404);
}

}  // namespace
}  // namespace vm::inventory
