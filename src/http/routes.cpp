/*
 * Binds the REST paths under /api to their handler functions. RegisterRoutes copies the dependency
 * pointers, builds a few shared controller objects, then registers routes group by group; small
 * adapter lambdas turn functions that take a controller or service into plain request handlers. A
 * missing dependency does not stop registration: its routes exist, and Need throws when one is
 * called. The objects behind the raw pointers have to outlive the router's use, since its handlers
 * keep those pointers.
 */
#include "http/routes.h"

#include <memory>
#include <stdexcept>

#include "core/config_api.h"
#include "core/time_api.h"
#include "db/dashboard_api.h"
#include "db/settings_api.h"
#include "hardware/calibration_api.h"
#include "hardware/catalog_api.h"
#include "hardware/template_manager.h"
#include "hardware/units_api.h"
#include "inventory/controller_api.h"
#include "inventory/controller_bus_api.h"
#include "inventory/controller_refresh_api.h"
#include "inventory/device_api.h"
#include "inventory/device_command_api.h"
#include "inventory/device_read_api.h"
#include "inventory/device_template_api.h"
#include "http/core_api.h"
#include "http/router.h"
#include "platform/lifecycle_api.h"

namespace vm::http {
namespace {

// A handler reached without the object it needs is a wiring fault; the recovery layer turns the
// exception into a 500.
template <typename T>
T& Need(T* p, const char* what) {
  if (!p) throw std::logic_error(std::string("route handler has no ") + what);
  return *p;
}

}  // namespace

// Call it once per router, before the server starts: a second call registers the same patterns
// again, and Router::Handle throws std::logic_error on the first repeat.
void RegisterRoutes(Router& router, const RouteDeps& deps) {
  // Handlers capture copies of the pointers, not `deps`, which may be a temporary.
  db::Database* db = deps.db;
  LifecycleService* lifecycle = deps.lifecycle;
  platform::BrowserManager* browser = deps.browser;
  TimeService* timeService = deps.time;
  hardware::TemplateManager* templates = deps.templates;
  hardware::HardwareService* hardwareService = deps.hardware;
  const hardware::Service* units = deps.units;
  hardware::PortOrchestrator* ports = deps.ports;
  inventory::ControllerService* controllers = deps.controllers;
  inventory::ControllerBusContext* busTools = deps.busTools;
  hardware::DeviceCommandService* commands = deps.commands;
  // Needs both the device service and the database; with either one null the pointer stays null
  // and the routes that use it fail through Need. The shared_ptr is copied into each handler, so
  // the object lives as long as the last route using it.
  std::shared_ptr<inventory::DeviceApi> deviceApi =
      deps.devices && db ? std::make_shared<inventory::DeviceApi>(inventory::DeviceApi{*deps.devices, *db}) : nullptr;
  std::shared_ptr<inventory::DeviceReadApi> readApi =
      deps.reader && db ? std::make_shared<inventory::DeviceReadApi>(inventory::DeviceReadApi{*deps.reader, *db})
                        : nullptr;
  // Built unconditionally from the config files, so its route dereferences it without Need.
  auto calibration = std::make_shared<hardware::CalibrationController>(hardware::CalibrationController{deps.configFiles});
  // Exists whenever the template manager does; configFiles is passed on as it is, without a check
  // here.
  std::shared_ptr<inventory::DeviceController> devices =
      templates ? std::make_shared<inventory::DeviceController>(inventory::DeviceController{*templates, deps.configFiles})
                : nullptr;
  // A copy of the string, because the browser route captures it by value and runs when deps may be
  // long gone.
  const std::string port = deps.port;
  // Null when deps.modules is null, which only the /system/modules route notices.
  std::shared_ptr<const ModuleHandler> moduleHandler =
      deps.modules ? std::make_shared<const ModuleHandler>(*deps.modules) : nullptr;

  // Each pattern below is relative to its group: /devices/:id under hw is
  // /api/hardware/devices/:id in the router.
  Router::Group api = router.Prefix("/api");

  // 1. /api
  api.Get("/ping", Ping);

  // 2. /api/hardware (device inventory: devices, controllers, relays, expanders),
  //    then /api/hardware/firmware with the firmware and over-the-air routes.
  {
    Router::Group hw = api.Sub("/hardware");
    // Wraps a function taking the controller into a handler. The inner lambda captures the
    // shared_ptr and the function pointer by value, since dev itself is gone when the block ends.
    auto dev = [devices](http::Response (*h)(inventory::DeviceController&, Request&)) {
      return [devices, h](Request& req) { return h(Need(devices.get(), "device controller"), req); };
    };
    // The fixed names come before ":id", which would otherwise take them.
    hw.Get("/device-templates", dev(inventory::ListDeviceTemplates));
    hw.Get("/device-templates/command-schema", dev(inventory::GetCommandSchema));
    hw.Get("/device-templates/roles-catalog", dev(inventory::GetRolesCatalog));
    // Takes a single non-empty segment that has no literal of its own under GET:
    // /device-templates/custom lands here with id custom, as the custom literal exists only in the
    // POST and DELETE trees.
    hw.Get("/device-templates/:id", dev(inventory::GetDeviceTemplate));
    hw.Get("/template-units", dev(inventory::GetTemplateUnits));
    hw.Post("/device-templates/custom", dev(inventory::SaveCustomTemplate));
    hw.Delete("/device-templates/custom/:id", dev(inventory::DeleteCustomTemplate));
    auto rec = [deviceApi](http::Response (*h)(inventory::DeviceApi&, Request&)) {
      return [deviceApi, h](Request& req) { return h(Need(deviceApi.get(), "device service"), req); };
    };
    // Literals win over :id whatever the order of registration, so GET /devices/orphans comes
    // here, while GET /devices/7 reaches GetDevice with id 7.
    hw.Get("/devices/orphans", rec(inventory::GetOrphans));
    hw.Get("/devices", rec(inventory::GetDevices));
    hw.Get("/devices/:id", rec(inventory::GetDevice));
    hw.Get("/devices/:id/average", rec(inventory::GetDeviceAverage));
    hw.Post("/devices", rec(inventory::CreateDevice));
    hw.Put("/devices/:id", rec(inventory::UpdateDevice));
    hw.Post("/devices/reorder", rec(inventory::ReorderDevices));
    hw.Delete("/devices/:id", rec(inventory::DeleteDevice));
    hw.Post("/devices/:id/restore", rec(inventory::RestoreDevice));
    // A path of its own below :id: DELETE /devices/7 runs DeleteDevice, and only the extra segment
    // hard selects HardDeleteDevice.
    hw.Delete("/devices/:id/hard", rec(inventory::HardDeleteDevice));
    hw.Post("/devices/:id/detach", rec(inventory::DetachDevice));
    // These routes need the sensor reader as well as the database, so they can fail while the rec
    // routes still work.
    auto read = [readApi](http::Response (*h)(inventory::DeviceReadApi&, Request&)) {
      return [readApi, h](Request& req) { return h(Need(readApi.get(), "sensor reader"), req); };
    };
    hw.Post("/devices/:id/refresh", read(inventory::RefreshDevice));
    hw.Post("/devices/:id/reset-frozen", read(inventory::ResetFrozen));
    hw.Post("/devices/:id/test", read(inventory::TestDevice));
    // Uses rec, not read, so it needs no sensor reader.
    hw.Get("/devices/:id/available-units", rec(inventory::GetAvailableUnits));
    // Calibrations and service commands: not yet built.
    hw.Post("/command", [commands](Request& req) {
      return inventory::PostHardwareCommand(Need(commands, "device command service"), req);
    });
    // Captures a raw pointer, unlike dev and rec: the service is not owned here and has to stay
    // alive while the router serves requests.
    auto ctl = [controllers](http::Response (*h)(inventory::ControllerService&, Request&)) {
      return [controllers, h](Request& req) { return h(Need(controllers, "controller service"), req); };
    };
    // Passed directly, as the function can serve as a handler itself and takes nothing from deps.
    hw.Get("/serial-ports", inventory::GetSerialPorts);
    hw.Get("/templates", [templates](Request& req) {
      return hardware::ListControllerTemplates(Need(templates, "template manager"), req);
    });
    hw.Get("/controllers", ctl(inventory::GetControllers));
    hw.Get("/controllers/:id", ctl(inventory::GetController));
    hw.Get("/controllers/:id/ports",
           [ports](Request& req) { return inventory::GetControllerPorts(Need(ports, "port orchestrator"), req); });
    hw.Post("/controllers", ctl(inventory::CreateController));
    hw.Put("/controllers/:id", ctl(inventory::UpdateController));
    hw.Delete("/controllers/:id", ctl(inventory::DeleteController));
    hw.Post("/controllers/:id/restore", ctl(inventory::RestoreController));
    hw.Delete("/controllers/:id/hard", ctl(inventory::HardDeleteController));
    hw.Post("/controllers/:id/refresh", [hardwareService](Request& req) {
      return inventory::RefreshController(Need(hardwareService, "hardware service"), req);
    });
    // For routes that need the bus tools; controller routes registered through ctl do not depend
    // on busTools.
    auto bus = [busTools](http::Response (*h)(inventory::ControllerBusContext&, Request&)) {
      return [busTools, h](Request& req) { return h(Need(busTools, "bus tools"), req); };
    };
    hw.Post("/controllers/:id/command", bus(inventory::ExecuteCommand));
    hw.Post("/controllers/:id/scan-bus", bus(inventory::ScanBus));
    hw.Post("/controllers/:id/modbus-write", bus(inventory::WriteModbusRegister));
    // Goes through ctl, so the occupied ids can be asked for without the bus tools.
    hw.Get("/controllers/:id/bus-ids", ctl(inventory::GetBusOccupiedIds));
    hw.Get("/controllers/:id/i2c-occupied", ctl(inventory::GetI2COccupiedAddresses));
    hw.Post("/sync-status", [hardwareService](Request& req) {
      return inventory::SyncStatus(Need(hardwareService, "hardware service"), req);
    });
    // Relays and expanders: not yet built.
    hw.Get("/expander-definitions", [templates](Request& req) {
      return hardware::ListExpanderDefinitions(Need(templates, "template manager"), req);
    });
  }
  // 3. GET /api/ota/download/:token.

  // 4. /api/time, /api/simulate, /api/system, /api/discovery, /api/calibration.
  {
    Router::Group time = api.Sub("/time");
    // The empty pattern is the group prefix itself, /api/time. A path /api/time/ does not match
    // it, because Split keeps the empty last segment.
    time.Get("", [timeService](Request& req) { return GetTimeStatus(Need(timeService, "time service"), req); });
    time.Post("/timezone", [timeService](Request& req) { return SetTimezone(Need(timeService, "time service"), req); });
  }
  //    /api/simulate: not yet built.
  {
    Router::Group system = api.Sub("/system");
    // status, info, info/check, network-interfaces: not yet built.
    system.Get("/config", config::GetConfig);
    // GET and PUT live in separate trees, so the same pattern under both is no duplicate.
    system.Put("/config", config::UpdateConfig);
    // vml/status, vml/config, vml/connect, vml/disconnect: not yet built.
    system.Get("/modules", [moduleHandler](Request& req) {
      return Need(moduleHandler.get(), "module service").GetActiveModules(req);
    });
    system.Get("/units-config",
               [units](Request& req) { return hardware::GetUnitsConfig(Need(units, "unit service"), req); });
    system.Get("/standards", [db](Request& req) { return db::GetMeasurementStandards(Need(db, "database"), req); });
    system.Put("/standards", [db](Request& req) { return db::UpdateMeasurementStandard(Need(db, "database"), req); });
    system.Get("/settings", [db](Request& req) { return db::GetSystemSettings(Need(db, "database"), req); });
    system.Put("/settings", [db](Request& req) { return db::UpdateSystemSetting(Need(db, "database"), req); });
    // roles, roles/:key, roles/sync: not yet built.
    system.Get("/dashboard/sections", [db](Request& req) { return db::GetSections(Need(db, "database"), req); });
    // The segment after sections arrives in req.params under key; a PUT without it matches no
    // route here.
    system.Put("/dashboard/sections/:key",
               [db](Request& req) { return db::UpdateSection(Need(db, "database"), req); });
    system.Post("/dashboard/sync-state", [db](Request& req) { return db::SyncState(Need(db, "database"), req); });
    // events, events/facets, DELETE events, data-stats, DELETE traces, trace-sessions: not yet built.
    system.Post("/lifecycle",
                [lifecycle](Request& req) { return PostLifecycle(Need(lifecycle, "lifecycle service"), req); });
    system.Get("/lifecycle/browser", [browser, port](Request& req) {
      return GetLifecycleBrowser(Need(browser, "browser manager"), port, req);
    });
  }
  //    /api/discovery (POST scan): not yet built.
  api.Get("/calibration/strategies", [calibration](Request& req) { return hardware::GetStrategies(*calibration, req); });

  // 5. /api/analytics with resources/profiles, resources/stock, indices, conclusions and
  //    POST dashboard/stats.
  // 6. /api/advisor.
  // 7. /api/fertilizer, mounted by the nutrient module.
  // 8. /api/flows, /api/history, /api/templates, /api/activeplan, /api/active-program,
  //    /api/automation, /api/backup, /api/notifications.
  // 9. /api/mcp when mcp.enabled; /api/v1/agent when agent.enabled.
  // 10. /api/ai, then /api/settings (GET and POST /api/settings/ai).
}

}  // namespace vm::http
