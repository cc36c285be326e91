#pragma once
// The REST route table: every route under /api, in the fixed order of the groups, each group
// registered by the subsystem that owns its handlers.
#include <string>

#include "http/router.h"

namespace vm {
class FileTree;
class LifecycleService;
class ModuleService;
class TimeService;
namespace db {
class Database;
}
namespace platform {
class BrowserManager;
}
namespace hardware {
class DeviceCommandService;
class HardwareService;
class PortOrchestrator;
class SensorReader;
class Service;
class TemplateManager;
}  // namespace hardware
namespace inventory {
class ControllerBusContext;
class ControllerService;
class DeviceService;
}  // namespace inventory
}  // namespace vm

namespace vm::app {

// The process-wide objects the handlers are bound to; they must outlive the router.
struct RouteServices {
  db::Database& db;
  const FileTree& configFiles;  // the compiled-in catalogs; its root holds the folder config
  const ModuleService& modules;
  LifecycleService& lifecycle;
  platform::BrowserManager& browser;
  TimeService& time;
  hardware::TemplateManager& templates;
  hardware::HardwareService& hardware;
  hardware::PortOrchestrator& ports;
  hardware::DeviceCommandService& commands;
  hardware::SensorReader& reader;
  const hardware::Service& units;
  inventory::ControllerService& controllers;
  inventory::DeviceService& devices;
  inventory::ControllerBusContext& busTools;
  std::string port;  // server.port, for links back to this server
};

// Registers the route table on `router`. Runs once, before the server listens.
void RegisterRouteTable(http::Router& router, const RouteServices& s);

}  // namespace vm::app
