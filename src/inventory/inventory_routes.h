#pragma once
// The device inventory's REST routes under /api/hardware: device templates, devices and their
// reads and commands, controllers with their ports, refresh and bus tools, and the catalogs the
// web UI builds them from. Every service is bound by reference when the routes are registered.
#include <cstddef>
#include <string_view>

#include "core/http_routes.h"

namespace vm {
class FileTree;
class TimeService;
}  // namespace vm
namespace vm::db {
class Database;
}
namespace vm::hardware {
class DeviceCommandService;
class HardwareService;
class PortOrchestrator;
class SensorReader;
class ServiceActions;
class TemplateManager;
}  // namespace vm::hardware

namespace vm::inventory {

class ControllerBusContext;
class ControllerService;
class DeviceService;
class ExpanderService;
class FirmwareService;
class OTAService;
class RelayService;

struct InventoryRouteServices {
  db::Database& db;
  const FileTree* configFiles;  // the compiled-in catalogs; its root holds the folder config
  hardware::TemplateManager& templates;
  hardware::HardwareService& hardware;
  hardware::PortOrchestrator& ports;
  hardware::DeviceCommandService& commands;
  hardware::SensorReader& reader;
  DeviceService& devices;
  ControllerService& controllers;
  ControllerBusContext& busTools;
  RelayService& relays;
  ExpanderService& expanders;
  hardware::ServiceActions& serviceActions;  // service actions of devices and expanders, channel tests
  // Set apart from the others, after construction; without it the /firmware routes are left out.
  const FirmwareService* firmware = nullptr;
  // The over-the-air updates, registered beside the firmware routes with or without the
  // generator; null: they answer that it is missing.
  OTAService* ota = nullptr;
  // The clock of the device average endpoint, so it follows simulated time; null: the system clock.
  const TimeService* time = nullptr;
};

// Registers the routes on `hardware` (the /api/hardware group) in their fixed order. The
// services must outlive the router.
void RegisterInventoryRoutes(const http::Routes::Group& hardware, const InventoryRouteServices& s);

// The body limit of the routes registered here that take uploads (64 MiB, the OTA image upload),
// by method and path below the /api/hardware group; 0, the server's own limit, for the others.
std::size_t InventoryBodyLimit(std::string_view method, std::string_view pathInGroup);

}  // namespace vm::inventory
