/*
 * Turns the inventory's REST routes into calls on plain handler functions. Small adapter lambdas
 * pair each handler with the service or API object it works on and yield the closure the router
 * stores, so a request runs from the route through that closure to the handler. API objects built
 * here are shared by the closures of their routes, while services are held by reference and must
 * stay alive as long as those closures. The body limit lookup stands beside the registration and
 * shares the upload path with it, so the route and its limit cannot drift apart.
 */
#include "inventory/inventory_routes.h"

#include <memory>
#include <string_view>

#include "hardware/catalog_api.h"
#include "inventory/controller_api.h"
#include "inventory/controller_bus_api.h"
#include "inventory/controller_refresh_api.h"
#include "inventory/device_api.h"
#include "inventory/device_calibration_api.h"
#include "inventory/device_command_api.h"
#include "inventory/device_read_api.h"
#include "inventory/device_template_api.h"
#include "inventory/expander_api.h"
#include "inventory/firmware_api.h"
#include "inventory/ota_api.h"
#include "inventory/relay_api.h"
#include "inventory/service_action_api.h"

namespace vm::inventory {
namespace {

// Registered and given its body limit from this one name.
constexpr std::string_view kOtaUploadPath = "/firmware/ota/upload";

}  // namespace

// Runs once while the routes are set up. No closure captures s itself, so the struct may be a
// temporary; only the services it points to have to live on.
void RegisterInventoryRoutes(const http::Routes::Group& hw, const InventoryRouteServices& s) {
  using http::Request;
  using http::Response;
  // These objects are created here and would die when the function returns. Every closure made
  // from them copies the shared_ptr, so an object is freed with the last route that uses it.
  auto templateApi = std::make_shared<DeviceController>(DeviceController{s.templates, s.configFiles});
  auto deviceApi = std::make_shared<DeviceApi>(DeviceApi{s.devices, s.db, s.time});
  auto readApi = std::make_shared<DeviceReadApi>(DeviceReadApi{s.reader, s.db});
  auto calibrationApi = std::make_shared<DeviceCalibrationApi>(DeviceCalibrationApi{s.db, s.templates, s.devices});
  // Works in two steps: dev(ListDeviceTemplates) runs now and stores the function pointer, and the
  // inner lambda runs per request as ListDeviceTemplates(*templateApi, req). The other adapters
  // follow the same pattern with their own first parameter, so a handler written for another
  // service does not compile.
  auto dev = [templateApi](Response (*h)(DeviceController&, Request&)) {
    return [templateApi, h](Request& req) { return h(*templateApi, req); };
  };
  auto rec = [deviceApi](Response (*h)(DeviceApi&, Request&)) {
    return [deviceApi, h](Request& req) { return h(*deviceApi, req); };
  };
  auto cal = [calibrationApi](Response (*h)(DeviceCalibrationApi&, Request&)) {
    return [calibrationApi, h](Request& req) { return h(*calibrationApi, req); };
  };
  auto read = [readApi](Response (*h)(DeviceReadApi&, Request&)) {
    return [readApi, h](Request& req) { return h(*readApi, req); };
  };
  // A named reference lets the lambdas capture the service itself. Capturing s instead would leave
  // them with a dangling reference once registration has returned.
  ControllerService& controllers = s.controllers;
  auto ctl = [&controllers](Response (*h)(ControllerService&, Request&)) {
    return [&controllers, h](Request& req) { return h(controllers, req); };
  };
  RelayService& relays = s.relays;
  auto rel = [&relays](Response (*h)(RelayService&, Request&)) {
    return [&relays, h](Request& req) { return h(relays, req); };
  };
  ExpanderService& expanders = s.expanders;
  auto exp = [&expanders](Response (*h)(ExpanderService&, Request&)) {
    return [&expanders, h](Request& req) { return h(expanders, req); };
  };
  hardware::ServiceActions& serviceActions = s.serviceActions;
  auto act = [&serviceActions](Response (*h)(hardware::ServiceActions&, Request&)) {
    return [&serviceActions, h](Request& req) { return h(serviceActions, req); };
  };
  ControllerBusContext& busTools = s.busTools;
  auto bus = [&busTools](Response (*h)(ControllerBusContext&, Request&)) {
    return [&busTools, h](Request& req) { return h(busTools, req); };
  };
  // These services have no adapter, as few routes use them; the lambdas in the table below capture
  // them directly.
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
  // GetOrphans is registered here and again for relays. The parameter type of the adapter,
  // DeviceApi here and RelayService there, picks the matching overload.
  hw.Get("/devices/orphans", rec(GetOrphans));
  hw.Get("/devices", rec(GetDevices));
  hw.Get("/devices/:id", rec(GetDevice));
  hw.Get("/devices/:id/average", rec(GetDeviceAverage));
  hw.Post("/devices", rec(CreateDevice));
  hw.Put("/devices/:id", rec(UpdateDevice));
  // No other POST route has the form /devices/ plus a single segment, so this one cannot be taken
  // by an ":id" route whatever its position.
  hw.Post("/devices/reorder", rec(ReorderDevices));
  hw.Delete("/devices/:id", rec(DeleteDevice));
  hw.Post("/devices/:id/restore", rec(RestoreDevice));
  hw.Delete("/devices/:id/hard", rec(HardDeleteDevice));
  hw.Post("/devices/:id/detach", rec(DetachDevice));
  // Refresh, reset and test go through the object built on the sensor reader, not the one around
  // the device service that serves the neighbouring routes.
  hw.Post("/devices/:id/refresh", read(RefreshDevice));
  hw.Post("/devices/:id/reset-frozen", read(ResetFrozen));
  hw.Post("/devices/:id/test", read(TestDevice));
  hw.Get("/devices/:id/available-units", rec(GetAvailableUnits));
  hw.Post("/devices/:id/calibration", cal(SaveCalibration));
  hw.Delete("/devices/:id/calibration/:strategyId", cal(DeleteCalibration));
  hw.Get("/devices/:id/calibration/export", cal(ExportCalibration));
  hw.Post("/devices/:id/calibration/import", cal(ImportCalibration));
  hw.Post("/devices/:id/service-command", act(PostDeviceServiceCommand));
  hw.Post("/command", [&commands](Request& req) { return PostHardwareCommand(commands, req); });
  // Needs no service, so the function is registered without an adapter.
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
  // Has to stay ahead of /relays/:id, which would otherwise receive "orphans" as an id.
  hw.Get("/relays/orphans", rel(GetOrphans));
  hw.Get("/relays", rel(GetRelays));
  hw.Get("/relays/:id", rel(GetRelay));
  hw.Post("/relays", rel(CreateRelay));
  hw.Put("/relays/:id", rel(UpdateRelay));
  hw.Delete("/relays/:id", rel(DeleteRelay));
  hw.Post("/relays/:id/detach", rel(DetachRelay));
  hw.Post("/relays/:id/restore", rel(RestoreRelay));
  hw.Delete("/relays/:id/hard", rel(HardDeleteRelay));
  hw.Get("/expander-definitions",
         [&templates](Request& req) { return hardware::ListExpanderDefinitions(templates, req); });
  hw.Get("/expanders", exp(GetExpanders));
  hw.Get("/expanders/:id", exp(GetExpander));
  hw.Post("/expanders", exp(CreateExpander));
  hw.Put("/expanders/:id", exp(UpdateExpander));
  hw.Delete("/expanders/:id", exp(DeleteExpander));
  hw.Post("/expanders/:id/detach", exp(DetachExpander));
  hw.Post("/expanders/:id/restore", exp(RestoreExpander));
  hw.Delete("/expanders/:id/hard", exp(HardDeleteExpander));
  hw.Post("/expanders/:id/service-actions/:actionId", act(PostExpanderServiceAction));
  hw.Post("/expanders/:id/channels/:channel/test", act(PostExpanderChannelTest));
  // Tested once, at registration: a generator set in the struct afterwards does not bring these
  // routes into being. Both routes share one handler object.
  if (s.firmware) {
    auto firmware = std::make_shared<FirmwareHandler>(*s.firmware);
    hw.Get("/firmware/manifests", [firmware](Request& req) { return firmware->ListManifests(req); });
    hw.Post("/firmware/generate", [firmware](Request& req) { return firmware->Generate(req); });
  }
  // Whatever became of the generator: an image built elsewhere can still be sent to a board.
  const OTAHandler ota{s.ota};
  // The handler is just a pointer, so each closure holds its own copy. A null pointer is still
  // registered and is answered per request by the handler.
  hw.Post(kOtaUploadPath, [ota](Request& req) { return ota.UploadFirmware(req); });
  hw.Post("/firmware/ota/trigger", [ota](Request& req) { return ota.TriggerUpdate(req); });
}

// Takes the path as it stands below the group, so "/firmware/ota/upload" matches and the same path
// with the group's prefix does not.
std::size_t InventoryBodyLimit(std::string_view method, std::string_view pathInGroup) {
  // Room for the largest image with the form around it.
  constexpr std::size_t kUploadLimit = 64 * 1024 * 1024;
  // Both method and path must match exactly; a GET on the upload path gets 0. The figure is
  // 67,108,864 bytes for the whole body, well above the handler's own image limit, so a moderately
  // oversized image still reaches the handler and gets its specific error text.
  if (method == "POST" && pathInGroup == kOtaUploadPath) return kUploadLimit;
  return 0;
}

}  // namespace vm::inventory
