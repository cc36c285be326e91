#include "inventory/inventory_routes.h"

#include <memory>

#include "hardware/catalog_api.h"
#include "inventory/controller_api.h"
#include "inventory/controller_bus_api.h"
#include "inventory/controller_refresh_api.h"
#include "inventory/device_api.h"
#include "inventory/device_command_api.h"
#include "inventory/device_read_api.h"
#include "inventory/device_template_api.h"

namespace vm::inventory {

void RegisterInventoryRoutes(const http::Router::Group& hw, const InventoryRouteServices& s) {
  using http::Request;
  using http::Response;
  auto templateApi = std::make_shared<DeviceController>(DeviceController{s.templates, s.configFiles});
  auto deviceApi = std::make_shared<DeviceApi>(DeviceApi{s.devices, s.db});
  auto readApi = std::make_shared<DeviceReadApi>(DeviceReadApi{s.reader, s.db});
  auto dev = [templateApi](Response (*h)(DeviceController&, Request&)) {
    return [templateApi, h](Request& req) { return h(*templateApi, req); };
  };
  auto rec = [deviceApi](Response (*h)(DeviceApi&, Request&)) {
    return [deviceApi, h](Request& req) { return h(*deviceApi, req); };
  };
  auto read = [readApi](Response (*h)(DeviceReadApi&, Request&)) {
    return [readApi, h](Request& req) { return h(*readApi, req); };
  };
  ControllerService& controllers = s.controllers;
  auto ctl = [&controllers](Response (*h)(ControllerService&, Request&)) {
    return [&controllers, h](Request& req) { return h(controllers, req); };
  };
  ControllerBusContext& busTools = s.busTools;
  auto bus = [&busTools](Response (*h)(ControllerBusContext&, Request&)) {
    return [&busTools, h](Request& req) { return h(busTools, req); };
  };
  hardware::TemplateManager& templates = s.templates;
  hardware::HardwareService& hardwareService = s.hardware;
  hardware::PortOrchestrator& ports = s.ports;
  hardware::DeviceCommandService& commands = s.commands;

  // The fixed names come before ":id", which would otherwise take them.
  hw.Get("/device-templates", dev(ListDeviceTemplates));
  hw.Get("/device-templates/command-schema", dev(GetCommandSchema));
  hw.Get("/device-templates/roles-catalog", dev(GetRolesCatalog));
  hw.Get("/device-templates/:id", dev(GetDeviceTemplate));
  hw.Get("/template-units", dev(GetTemplateUnits));
  hw.Post("/device-templates/custom", dev(SaveCustomTemplate));
  hw.Delete("/device-templates/custom/:id", dev(DeleteCustomTemplate));
  hw.Get("/devices/orphans", rec(GetOrphans));
  hw.Get("/devices", rec(GetDevices));
  hw.Get("/devices/:id", rec(GetDevice));
  hw.Get("/devices/:id/average", rec(GetDeviceAverage));
  hw.Post("/devices", rec(CreateDevice));
  hw.Put("/devices/:id", rec(UpdateDevice));
  hw.Post("/devices/reorder", rec(ReorderDevices));
  hw.Delete("/devices/:id", rec(DeleteDevice));
  hw.Post("/devices/:id/restore", rec(RestoreDevice));
  hw.Delete("/devices/:id/hard", rec(HardDeleteDevice));
  hw.Post("/devices/:id/detach", rec(DetachDevice));
  hw.Post("/devices/:id/refresh", read(RefreshDevice));
  hw.Post("/devices/:id/reset-frozen", read(ResetFrozen));
  hw.Post("/devices/:id/test", read(TestDevice));
  hw.Get("/devices/:id/available-units", rec(GetAvailableUnits));
  hw.Post("/command", [&commands](Request& req) { return PostHardwareCommand(commands, req); });
  hw.Get("/serial-ports", GetSerialPorts);
  hw.Get("/templates", [&templates](Request& req) { return hardware::ListControllerTemplates(templates, req); });
  hw.Get("/controllers", ctl(GetControllers));
  hw.Get("/controllers/:id", ctl(GetController));
  hw.Get("/controllers/:id/ports", [&ports](Request& req) { return GetControllerPorts(ports, req); });
  hw.Post("/controllers", ctl(CreateController));
  hw.Put("/controllers/:id", ctl(UpdateController));
  hw.Delete("/controllers/:id", ctl(DeleteController));
  hw.Post("/controllers/:id/restore", ctl(RestoreController));
  hw.Delete("/controllers/:id/hard", ctl(HardDeleteController));
  hw.Post("/controllers/:id/refresh",
          [&hardwareService](Request& req) { return RefreshController(hardwareService, req); });
  hw.Post("/controllers/:id/command", bus(ExecuteCommand));
  hw.Post("/controllers/:id/scan-bus", bus(ScanBus));
  hw.Post("/controllers/:id/modbus-write", bus(WriteModbusRegister));
  hw.Get("/controllers/:id/bus-ids", ctl(GetBusOccupiedIds));
  hw.Get("/controllers/:id/i2c-occupied", ctl(GetI2COccupiedAddresses));
  hw.Post("/sync-status", [&hardwareService](Request& req) { return SyncStatus(hardwareService, req); });
  hw.Get("/expander-definitions",
         [&templates](Request& req) { return hardware::ListExpanderDefinitions(templates, req); });
}

}  // namespace vm::inventory
