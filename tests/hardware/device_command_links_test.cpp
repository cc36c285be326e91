// A device command over the links other than UDP: to a board on the embedded MQTT broker (the
// request goes out on the board's command topic, its reply on the reply topic settles it) and to
// a board on a serial line.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "board/driver_registry.h"
#include "board/mqtt_broker.h"
#include "board/net_test_util.h"
#include "board_sim.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "db/db_fixture.h"
#include "db/device_store.h"
#include "hardware/calibration.h"
#include "hardware/device_command.h"
#include "hardware/hardware_manager.h"
#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;

// Two simulated boards share one command service: C1 is reached through the broker and C2 through
// a pseudo-terminal. Which link a command takes follows from the connection type in the controller
// row, so a test picks the link by choosing the controller for its pump.
class DeviceCommandLinkTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    port_ = board::testutil::FreePort();
    // The order matters: the broker must be up before the service's own client connects, and that
    // client must be ready before the board joins and commands are sent.
    ASSERT_TRUE(mqtt_.InitBroker(port_, false, dir_ / "mqtt").ok());
    mqtt_.InitClient(port_);
    ASSERT_TRUE(mqtt_.WaitClientReady(10s));
    // This name has to match conn_mqtt_id of C1 below, which ties the row to the board.
    ASSERT_TRUE(board_.StartMqtt("127.0.0.1", port_, "tent1").ok());
    auto pty = serialBoard_.StartPty();
    ASSERT_TRUE(pty.ok()) << pty.error().Message();

    auto st = db_->Try([&](SQLite::Database& c) {
      c.exec(
          "INSERT INTO controllers (id, name, type, status, is_active, conn_type, conn_mqtt_id, operation_mode) "
          "VALUES ('C1', 'Tent', 'Arduino_Uno_R4_WiFi', 'online', 1, 'mqtt', 'tent1', 'always_on')");
      SQLite::Statement q(c,
                          "INSERT INTO controllers (id, name, type, status, is_active, conn_type, conn_serial_port, "
                          "conn_baud_rate, operation_mode) VALUES ('C2', 'Bench', 'Arduino_Uno_R4_WiFi', 'online', "
                          "1, 'serial', ?, 115200, 'always_on')");
      // The terminal's path is known only once it has been opened, so it is bound here instead of
      // standing in the SQL text.
      q.bind(1, *pty);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
    templates_ = std::make_unique<TemplateManager>(dir_ / "custom_templates");
    templates_->InitTemplatesEmbedded(EmbeddedFS::Get());
    board::InitDrivers(drivers_);
    conversions_ = std::make_unique<ConversionServices>(&EmbeddedFS::Get());
    directory_ = std::make_unique<DbControllerDirectory>(*db_, bus_);
    // The factory is given the MQTT service, which the link to C1 depends on.
    manager_ = std::make_unique<HardwareManager>(*directory_, DefaultTransportFactory(&mqtt_));
    // The callback takes a duration and returns true at once, so no test time is spent in it.
    commands_ = std::make_unique<DeviceCommandService>(*db_, bus_, *templates_, drivers_, *manager_, *conversions_,
                                                       nullptr, [](std::chrono::nanoseconds) { return true; });
  }
  void TearDown() override {
    // Taken down from the user to the used: the service, then the manager, then the directory. The
    // bus is drained while the database is still open, and the boards stop after nothing can send
    // to them.
    commands_.reset();
    manager_.reset();
    directory_.reset();
    bus_.Executor().WaitIdle();
    board_.Stop();
    serialBoard_.Stop();
    MigratedDbTest::TearDown();
  }

  int port_ = 0;
  // Declared ahead of manager_, whose transport factory holds a pointer to it, so it is also
  // destroyed later.
  board::MqttService mqtt_;
  sim::BoardSim board_;
  sim::BoardSim serialBoard_;
  bus::EventBus bus_;
  std::unique_ptr<TemplateManager> templates_;
  board::Registry drivers_;
  std::unique_ptr<ConversionServices> conversions_;
  std::unique_ptr<DbControllerDirectory> directory_;
  std::unique_ptr<HardwareManager> manager_;
  std::unique_ptr<DeviceCommandService> commands_;

  // A relay-switched pump on D7 of `controller`.
  void StorePump(const std::string& id, const std::string& controller) {
    db::Device d;
    d.ID = id;
    d.Name = "Pump " + id;
    d.Type = "ACTUATOR";
    d.IsEnabled = true;
    d.Status = "offline";
    d.Config.DriverID = "pump_generic";
    d.Config.VariantID = "relay";
    d.Hardware.ParentID = controller;
    d.Hardware.Port = "D7";
    // This number is the first argument of the DIGITAL_WRITE that the tests expect.
    d.Hardware.Pin = 7;
    ASSERT_TRUE(db::InsertDevice(*db_, d).ok());
  }
};

TEST_F(DeviceCommandLinkTest, OnTravelsOverTheBrokerAndIsStored) {
  StorePump("P1", "C1");
  // The call needs the board's reply to succeed, so an ok result already covers the way there and
  // back.
  auto r = commands_->SendCommand("P1", "ON");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(board_.WaitReceived(1, 5s));
  auto sent = json::Parse(board_.Received().back());
  EXPECT_EQ(sent.value("cmd", ""), "DIGITAL_WRITE");
  // Pin 7, then 1 for ON; the same 1 is stored as the last reading.
  EXPECT_EQ(sent["args"], json::Parse("[7,1]"));
  auto stored = db::FindDevice(*db_, "P1");
  ASSERT_TRUE(stored.ok() && stored->LastReading.has_value());
  EXPECT_EQ(stored->LastReading->Value, 1);
}

TEST_F(DeviceCommandLinkTest, OffTravelsOverASerialLine) {
  StorePump("P2", "C2");
  auto r = commands_->SendCommand("P2", "OFF");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(serialBoard_.WaitReceived(1, 5s));
  auto sent = json::Parse(serialBoard_.Received().back());
  EXPECT_EQ(sent.value("cmd", ""), "DIGITAL_WRITE");
  EXPECT_EQ(sent["args"], json::Parse("[7,0]"));
  auto stored = db::FindDevice(*db_, "P2");
  // The reading must exist before its value is compared, because the 0 that OFF stores must not be
  // mistaken for a missing reading.
  ASSERT_TRUE(stored.ok() && stored->LastReading.has_value());
  EXPECT_EQ(stored->LastReading->Value, 0);
}

}  // namespace
}  // namespace vm::hardware
