#pragma once
// The REST route table: every route under /api, in the fixed order of the groups, each group
// registered by the subsystem that owns its handlers.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/router.h"

namespace vm {
class FileTree;
namespace crypto {
class SecretBox;
}
class LifecycleService;
class ModuleService;
class TimeService;
class UpdateChecker;
namespace db {
class Database;
}
namespace platform {
class BrowserManager;
}
namespace board {
class DiscoveryService;
}
namespace hardware {
class DeviceCommandService;
class HardwareService;
class PortOrchestrator;
class SensorReader;
class Service;
class ServiceActions;
class TemplateManager;
}  // namespace hardware
namespace automation {
class AutomationService;
}
namespace scheduling {
class ActivePlanService;
class Scheduler;
}  // namespace scheduling
namespace indices {
class IndicesService;
class ConclusionsService;
}  // namespace indices
namespace notify {
class NotificationService;
}
namespace ai {
class Manager;
}
namespace gateway {
struct MCPServer;
}
namespace remote {
class LinkClientManager;
}
namespace analytics {
class ResourceProfileService;
class AdvisorService;
}  // namespace analytics
namespace inventory {
class ControllerBusContext;
class ControllerService;
class DeviceService;
class ExpanderService;
class FirmwareService;
class OTAService;
class RelayService;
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
  inventory::RelayService& relays;
  inventory::ExpanderService& expanders;
  hardware::ServiceActions& serviceActions;
  std::string port;  // server.port, for links back to this server
  const board::DiscoveryService& discovery;
  UpdateChecker& updates;
  std::chrono::steady_clock::time_point started;         // the process start, the base of the uptime
  const inventory::FirmwareService* firmware = nullptr;  // the sketch generator of /api/hardware/firmware
  inventory::OTAService* ota = nullptr;                  // the image uploads, triggers and downloads
  automation::AutomationService* automation = nullptr;   // the flow runs of /api/automation
  scheduling::ActivePlanService* activePlans = nullptr;  // the one active plan
  scheduling::Scheduler* scheduler = nullptr;            // manual flows and /api/simulate
  indices::IndicesService* indices = nullptr;            // the configured indices of /api/analytics/indices
  notify::NotificationService* notifications = nullptr;  // /api/notifications
  indices::ConclusionsService* conclusions = nullptr;    // the configured conclusions of /api/analytics/conclusions
  remote::LinkClientManager* remoteLink = nullptr;       // /api/system/vml; null: status from the configuration
  // The records of /api/analytics/resources.
  analytics::ResourceProfileService* resourceProfiles = nullptr;
  const analytics::AdvisorService* advisor = nullptr;  // the irrigation advisor of /api/advisor
  ai::Manager* ai = nullptr;                           // /api/ai and /api/settings/ai
  gateway::MCPServer* agentGateway = nullptr;          // /api/mcp and /api/v1/agent; null: not initialized
  const crypto::SecretBox* secrets = nullptr;          // seals the credentials of a restored backup
};

// The body limit of the upload routes (firmware images 64 MiB, backup files 256 MiB) for ServerOptions::bodyLimitFor;
// 0, the server's own limit, for every other request.
std::size_t UploadBodyLimit(std::string_view method, std::string_view path);

// Registers the route table on `router`. Runs once, before the server listens.
void RegisterRouteTable(http::Router& router, const RouteServices& s);

}  // namespace vm::app
