#pragma once
// The REST route table: every route under /api, grouped by the subsystem owning the handlers.
#include <string>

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
class TemplateManager;
class Service;
class HardwareService;
class PortOrchestrator;
class DeviceCommandService;
class SensorReader;
}
namespace inventory {
class ControllerService;
class DeviceService;
class ControllerBusContext;
}
}  // namespace vm

namespace vm::http {

class Router;

// The process-wide objects the handlers reach. They must outlive the router. A handler whose
// object was not given answers 500 (a wiring fault), so tests may leave out what they do not call.
struct RouteDeps {
  db::Database* db = nullptr;
  const FileTree* configFiles = nullptr;  // the compiled-in catalogs; its root holds the folder config
  const ModuleService* modules = nullptr;
  LifecycleService* lifecycle = nullptr;
  platform::BrowserManager* browser = nullptr;
  TimeService* time = nullptr;
  hardware::TemplateManager* templates = nullptr;
  hardware::HardwareService* hardware = nullptr;
  hardware::PortOrchestrator* ports = nullptr;
  inventory::ControllerService* controllers = nullptr;
  inventory::DeviceService* devices = nullptr;
  inventory::ControllerBusContext* busTools = nullptr;
  hardware::DeviceCommandService* commands = nullptr;
  hardware::SensorReader* reader = nullptr;
  const hardware::Service* units = nullptr;
  std::string port;  // server.port, for links back to this server
};

// Registers the route table on `router`. Runs once, before the server listens.
void RegisterRoutes(Router& router, const RouteDeps& deps);

}  // namespace vm::http
