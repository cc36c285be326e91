// The manual command endpoint over the real command path: decoding refusals, command failures
// and a command that reaches a controller without a board.
#include "inventory/device_command_api.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/driver_registry.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "hardware/calibration.h"
#include "hardware/device_command.h"
#include "hardware/hardware_manager.h"
#include "inventory/controller_test_support.h"

namespace vm::inventory {
namespace {

// Sends request bodies through PostHardwareCommand into a DeviceCommandService built over a
// migrated database, the built-in catalogs and a hardware manager. SetUp stores one online MOCK
// controller and one actuator wired to its port D7, then builds the services in dependency order,
// since the later ones take the earlier ones by reference. The test runs a table of bodies, from
// undecodable to accepted, and compares status and answer. It then reads the device row back to
// find the value the accepted command left there.
class DeviceCommandApiTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    ASSERT_TRUE(db_->Exec("INSERT INTO controllers (id, name, type, status, is_active) "
                          "VALUES ('M1', 'mock', 'MOCK', 'online', 1)")
                    .ok());
    db::Device d;
    d.ID = "P1";
    d.Name = "pump";
    d.Type = "ACTUATOR";
    d.Config.DriverID = "pump_generic";
    d.Hardware.ParentID = "M1";
    d.Hardware.Port = "D7";
    ASSERT_TRUE(db::InsertDevice(*db_, d).ok());

    board::InitDrivers(drivers_);
    conversions_ = std::make_unique<hardware::ConversionServices>(&EmbeddedFS::Get());
    directory_ = std::make_unique<hardware::DbControllerDirectory>(*db_, bus_);
    manager_ = std::make_unique<hardware::HardwareManager>(*directory_, hardware::DefaultTransportFactory(nullptr));
    commands_ = std::make_unique<hardware::DeviceCommandService>(*db_, bus_, testing::BuiltInTemplates(), drivers_,
                                                                 *manager_, *conversions_);
  }
  void TearDown() override {
    // The services go in reverse order of construction, because the command service was built over
    // the manager and the manager over the directory. Draining the executor then keeps queued bus
    // work from running into the base fixture's teardown.
    commands_.reset();
    manager_.reset();
    directory_.reset();
    bus_.Executor().WaitIdle();
    MigratedDbTest::TearDown();
  }

  // Calls the handler function directly, without a server, so routing is not exercised here.
  http::Response Post(const std::string& body) {
    http::Request req;
    req.method = "POST";
    req.path = "/api/hardware/command";
    req.body = body;
    return PostHardwareCommand(*commands_, req);
  }

  bus::EventBus bus_;
  board::Registry drivers_;
  std::unique_ptr<hardware::ConversionServices> conversions_;
  std::unique_ptr<hardware::DbControllerDirectory> directory_;
  std::unique_ptr<hardware::HardwareManager> manager_;
  std::unique_ptr<hardware::DeviceCommandService> commands_;
};

TEST_F(DeviceCommandApiTest, Answers) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The 400 rows fail while the body is decoded. The 500 rows decode well and fail in the command
  // itself: P9 has no row, and DOSE has an amount but no unit.
  const Case cases[] = {
      {"", 400, R"({"success":false,"error":"EOF"})"},
      {R"({"deviceId":5})", 400,
       R"({"success":false,"error":"json: cannot unmarshal number 5 into field CommandRequest.deviceId of type string"})"},
      {R"({"deviceId":"P1","command":"SET","params":"x"})", 400,
       R"({"success":false,"error":"json: cannot unmarshal string into field CommandRequest.params of type map"})"},
      {R"({"deviceId":"P9","command":"ON"})", 500,
       R"({"success":false,"error":"device P9 not found: record not found"})"},
      {R"({"deviceId":"P1","command":"DOSE","params":{"amount":1}})", 500,
       R"({"success":false,"error":"CRITICAL: Missing 'unit' parameter for DOSE command on device P1. Cannot execute safely."})"},
      {R"({"deviceId":"P1","command":"SET","params":{"state":1,"value":1}})", 200,
       R"({"success":true,"data":{"success":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response r = Post(c.body);
    EXPECT_EQ(r.status, c.status);
    // Both sides are parsed, so values are compared rather than text layout.
    EXPECT_EQ(json::Parse(r.body), json::Parse(c.answer)) << r.body;
  }
  // Only the last case was accepted, and its 1 must now be the stored reading.
  auto stored = db::FindDevice(*db_, "P1");
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->LastReading.has_value());
  EXPECT_EQ(stored->LastReading->Value, 1.0);
}

}  // namespace
}  // namespace vm::inventory
