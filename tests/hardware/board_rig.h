#pragma once
// A migrated database with one simulated board on UDP as controller "C1", and the hardware pieces
// every device-level test needs over it: the built-in catalogs, the driver registry, the
// conversion services and the real hardware manager. Tests add their drivers and services in their
// own SetUp and remove the services in their TearDown before calling this one's.
#include <gtest/gtest.h>

#include <memory>

#include "board/driver_registry.h"
#include "board_sim.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "db/db_fixture.h"
#include "hardware/calibration.h"
#include "hardware/hardware_manager.h"
#include "hardware/template_manager.h"

namespace vm::hardware {

class SimulatedBoardTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    auto port = board_.StartUdp(0);
    ASSERT_TRUE(port.ok()) << port.error().Message();
    boardPort_ = *port;
    AddNetworkController("C1", boardPort_);

    templates_ = std::make_unique<TemplateManager>(dir_ / "custom_templates");
    templates_->InitTemplatesEmbedded(EmbeddedFS::Get());
    board::InitDrivers(drivers_);
    conversions_ = std::make_unique<ConversionServices>(&EmbeddedFS::Get());
    directory_ = std::make_unique<DbControllerDirectory>(*db_, bus_);
    manager_ = std::make_unique<HardwareManager>(*directory_, DefaultTransportFactory(nullptr));
  }
  void TearDown() override {
    manager_.reset();  // before the board it talks to
    directory_.reset();
    bus_.Executor().WaitIdle();
    MigratedDbTest::TearDown();
  }

  sim::BoardSim board_;
  int boardPort_ = 0;
  bus::EventBus bus_;
  std::unique_ptr<TemplateManager> templates_;
  board::Registry drivers_;
  std::unique_ptr<ConversionServices> conversions_;
  std::unique_ptr<DbControllerDirectory> directory_;
  std::unique_ptr<HardwareManager> manager_;
};

}  // namespace vm::hardware
