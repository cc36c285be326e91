/*
 * Builds the services the gateway tools need on top of the database, bus and board that
 * SimulatedBoardTest sets up, then stores one pump and one sensor for them to find. Services()
 * bundles those objects for MakeTools, and Run() picks a tool by name and calls its handler
 * directly, with no server or permission check in between. SetUp has to create liveness_,
 * commands_, ports_ and time_ before the services that take them, and TearDown releases in reverse
 * before the base drops what they were built on.
 */
#pragma once
// The tools over the real services: a migrated SQLite file, one simulated board on UDP behind
// the real command road, the device service, the read pipeline, the active plan, the time service
// and the notification service, with a pump on D7 ("P1") and a sensor that was never read ("S1").
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/device_store.h"
#include "gateway/tools.h"
#include "hardware/board_rig.h"
#include "hardware/device_command.h"
#include "hardware/hardware_service.h"
#include "hardware/port_orchestrator.h"
#include "hardware/sensor_reader.h"
#include "inventory/device_service.h"
#include "notify/notification_service.h"
#include "scheduling/active_plan_service.h"

namespace vm::gateway {

class GatewayFixture : public hardware::SimulatedBoardTest {
 protected:
  void SetUp() override {
    SimulatedBoardTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // lines below would go on to dereference pointers that may still be empty.
    if (HasFatalFailure()) return;
    liveness_ = std::make_unique<hardware::HardwareService>(*db_, bus_, *manager_);
    commands_ =
        std::make_unique<hardware::DeviceCommandService>(*db_, bus_, *templates_, drivers_, *manager_, *conversions_);
    reader_ = std::make_unique<hardware::SensorReader>(*db_, bus_, *templates_, drivers_, *manager_, *conversions_,
                                                       *liveness_, commands_.get());
    ports_ = std::make_unique<hardware::PortOrchestrator>(*db_, *templates_);
    devices_ = std::make_unique<inventory::DeviceService>(*db_, bus_, *templates_, *ports_);
    time_ = std::make_unique<TimeService>(nullptr);
    plans_ = std::make_unique<scheduling::ActivePlanService>(
        scheduling::ActivePlanService::Options{.db = *db_, .bus = bus_, .calendar = time_.get()});
    notifications_ = std::make_unique<notify::NotificationService>(*db_, "", false, nullptr);
    ASSERT_TRUE(db::InsertDevice(*db_, Pump()).ok());
    ASSERT_TRUE(db::InsertDevice(*db_, Sensor()).ok());
  }
  // time_ is not reset here: it was built from nullptr, and it outlives plans_, which was given
  // its address.
  void TearDown() override {
    notifications_.reset();
    plans_.reset();
    devices_.reset();
    ports_.reset();
    reader_.reset();
    commands_.reset();
    liveness_.reset();
    SimulatedBoardTest::TearDown();
  }

  ToolServices Services() {
    return {.db = *db_,
            .time = *time_,
            .plans = *plans_,
            .devices = *devices_,
            .reader = *reader_,
            .commands = *commands_,
            .units = conversions_->units,
            .notifications = notifications_.get()};
  }
  // The named tool's run with `args` (a JSON text; "" for none).
  Result<json::Value> Run(const std::string& tool, const std::string& args = "") {
    // Empty `args` become a JSON null, not an empty object, so tests that pass none also cover
    // handlers called without an argument object.
    for (auto& t : MakeTools(Services()))
      if (t.name == tool) return t.handler(args.empty() ? json::Value() : json::Parse(args));
    // Marks the test failed even when the caller expects an error, so a misspelt tool name can't
    // pass as a refusal.
    ADD_FAILURE() << "no tool " << tool;
    return Error("no tool");
  }

  static db::Device Pump() {
    db::Device d;
    d.ID = "P1";
    d.Name = "pump";
    d.Type = "ACTUATOR";
    d.IsEnabled = true;
    d.Status = "online";
    d.Config.DriverID = "pump_generic";
    d.Config.VariantID = "relay";
    d.Hardware.ParentID = "C1";
    d.Hardware.Port = "D7";
    // Shows up on the wire: switching P1 on is expected to write [7,1].
    d.Hardware.Pin = 7;
    return d;
  }
  static db::Device Sensor() {
    db::Device d;
    d.ID = "S1";
    d.Name = "ph probe";
    d.Type = "SENSOR";
    d.IsEnabled = true;
    d.Status = "online";
    d.Hardware.ParentID = "C1";
    d.Hardware.Port = "A0";
    return d;
  }

  std::unique_ptr<hardware::HardwareService> liveness_;
  std::unique_ptr<hardware::DeviceCommandService> commands_;
  std::unique_ptr<hardware::SensorReader> reader_;
  std::unique_ptr<hardware::PortOrchestrator> ports_;
  std::unique_ptr<inventory::DeviceService> devices_;
  std::unique_ptr<TimeService> time_;
  std::unique_ptr<scheduling::ActivePlanService> plans_;
  std::unique_ptr<notify::NotificationService> notifications_;
};

}  // namespace vm::gateway
