#include "app/route_table.h"

#include <string>

#include "ai/ai_routes.h"
#include "analytics/advisor_api.h"
#include "analytics/dashboard_stats.h"
#include "analytics/insight_api.h"
#include "analytics/resource_api.h"
#include "analytics/sensor_lab_api.h"
#include "automation_service/automation_api.h"
#include "backup/backup_routes.h"
#include "board/discovery_api.h"
#include "db/database.h"
#include "db/db_routes.h"
#include "gateway/gateway_api.h"
#include "hardware/hardware_routes.h"
#include "history/history_routes.h"
#include "history/journal_api.h"
#include "http/core_api.h"
#include "indices/conclusions_routes.h"
#include "indices/indices_routes.h"
#include "inventory/inventory_routes.h"
#include "inventory/ota_api.h"
#include "inventory/resource_definition_api.h"
#include "notify/notification_api.h"
#include "nutrient/nutrient_api.h"
#include "platform/lifecycle_routes.h"
#include "platform/network_interfaces_api.h"
#include "remote/remote_api.h"
#include "scheduling/active_plan_api.h"
#include "scheduling/flow_api.h"
#include "scheduling/scheduler.h"
#include "scheduling/template_api.h"

namespace vm::app {
namespace {

// The group prefixes, shared by the registration and the body limits of the groups' routes.
constexpr std::string_view kApiPrefix = "/api";
constexpr std::string_view kHardwarePrefix = "/hardware";
constexpr std::string_view kBackupPrefix = "/backup";

}  // namespace

std::size_t UploadBodyLimit(std::string_view method, std::string_view path) {
  // The limits are declared where the routes are registered; here the prefix is taken off.
  if (!path.starts_with(kApiPrefix)) return 0;
  path.remove_prefix(kApiPrefix.size());
  if (path.starts_with(kBackupPrefix)) return backup::BackupBodyLimit(method, path.substr(kBackupPrefix.size()));
  if (!path.starts_with(kHardwarePrefix)) return 0;
  path.remove_prefix(kHardwarePrefix.size());
  return inventory::InventoryBodyLimit(method, path);
}

void RegisterRouteTable(http::Router& router, const RouteServices& s) {
  const http::Router::Group api = router.Prefix(std::string(kApiPrefix));
  http::RegisterPingRoute(api);

  // /api/hardware: the device inventory (devices, controllers, relays, expanders); the firmware
  // and over-the-air routes join it under /api/hardware/firmware.
  inventory::InventoryRouteServices inventoryServices{
      s.db,      &s.configFiles, s.templates, s.hardware, s.ports,     s.commands,      s.reader,
      s.devices, s.controllers,  s.busTools,  s.relays,   s.expanders, s.serviceActions};
  inventoryServices.firmware = s.firmware;
  inventoryServices.ota = s.ota;
  inventoryServices.time = &s.time;  // averages follow the grower's (possibly simulated) clock
  inventory::RegisterInventoryRoutes(api.Sub(kHardwarePrefix), inventoryServices);
  // The boards fetch their images here, outside /api/hardware.
  api.Get("/ota/download/:token",
          [ota = inventory::OTAHandler{s.ota}](http::Request& req) { return ota.DownloadFirmware(req); });

  // /api/time, /api/simulate, /api/system, /api/discovery, /api/calibration.
  http::RegisterTimeRoutes(api.Sub("/time"), s.time);
  if (s.scheduler != nullptr) scheduling::RegisterSimulationRoutes(api.Sub("/simulate"), *s.scheduler, s.time);
  {
    const http::Router::Group system = api.Sub("/system");
    http::RegisterSystemInfoRoutes(system, SystemStatusSource{[&db = s.db] { return db.Ping().ok(); }, s.started, {}},
                                   s.updates);
    platform::RegisterNetworkInterfaceRoutes(system);
    http::RegisterConfigRoutes(system);
    remote::RegisterRemoteLinkRoutes(system, s.remoteLink);
    http::RegisterModuleRoutes(system, s.modules);
    hardware::RegisterUnitsRoutes(system, s.units);
    db::RegisterSettingsRoutes(system, s.db);
    inventory::RegisterResourceRoleRoutes(system, s.db, s.templates);
    db::RegisterDashboardRoutes(system, s.db);
    history::RegisterSystemEventRoutes(system, history::HistoryServices{s.db, s.time});
    platform::RegisterLifecycleRoutes(system, s.lifecycle, s.browser, s.port);
  }
  board::RegisterDiscoveryRoutes(api.Sub("/discovery"), s.discovery);
  hardware::RegisterCalibrationRoutes(api, &s.configFiles);

  // /api/analytics: the journal of the plan's windows, the configured indices and conclusions, the
  // resource records, the sensor lab, the insights over the frozen windows and the dashboard's
  // statistics.
  {
    const http::Router::Group analytics = api.Sub("/analytics");
    history::RegisterJournalRoutes(analytics, history::JournalServices{s.db, s.time});
    if (s.indices != nullptr) indices::RegisterIndicesRoutes(analytics.Sub("/indices"), *s.indices);
    if (s.conclusions != nullptr) indices::RegisterConclusionsRoutes(analytics.Sub("/conclusions"), *s.conclusions);
    if (s.resourceProfiles != nullptr)
      analytics::RegisterResourceRoutes(analytics, {s.db, s.time, *s.resourceProfiles, s.units});
    // The sensor lab with its CSV export, and the light integral of PAR sensors.
    analytics::RegisterSensorLabRoutes(analytics, s.db, s.time);
    analytics::RegisterInsightRoutes(analytics, s.db);
    // The dashboard's tile statistics, last in the group.
    analytics::RegisterDashboardStatsRoutes(analytics, analytics::DashboardStatsServices{s.db, s.time});
  }

  // /api/advisor: the irrigation advisor's presets, sensors, profiles and calibration runs.
  if (s.advisor != nullptr) analytics::RegisterAdvisorRoutes(api.Sub("/advisor"), *s.advisor);

  // /api/fertilizer: the nutrient module's records, stock ledger, auto-balance and grow diary.
  nutrient::RegisterNutrientRoutes(api, s.db);

  // /api/flows: the flows, their runs at once and their history.
  if (s.automation != nullptr) scheduling::RegisterFlowRoutes(api.Sub("/flows"), s.db, *s.automation);

  // /api/history: the flow runs, their traces and a device's recorded values.
  history::RegisterHistoryRoutes(api.Sub("/history"), history::HistoryServices{s.db, s.time});

  // /api/templates: the program templates.
  scheduling::RegisterTemplateRoutes(api.Sub("/templates"), s.db);

  // /api/activeplan and its alias /api/active-program: the one active plan.
  if (s.activePlans != nullptr) {
    scheduling::RegisterActivePlanRoutes(api.Sub("/activeplan"), *s.activePlans, s.db, s.scheduler);
    scheduling::RegisterActiveProgramRoutes(api.Sub("/active-program"), *s.activePlans, s.db, s.scheduler);
  }

  // /api/automation: test runs, stop, pause, resume and the running flow.
  if (s.automation != nullptr) automation::RegisterAutomationRoutes(api.Sub("/automation"), *s.automation, s.db);

  // /api/backup: the backup file, then the per-sensor archives (/api/backup/devices).
  backup::RegisterBackupRoutes(api.Sub(kBackupPrefix), {s.db, {}, s.secrets});

  // /api/notifications: the service's status, providers, channels and rules.
  if (s.notifications != nullptr) notify::RegisterNotificationRoutes(api.Sub("/notifications"), *s.notifications);

  // /api/mcp and /api/v1/agent: the tool gateway's two families; each registers itself only when
  // its settings enable it and the gateway was initialized, and logs why not otherwise.
  gateway::RegisterMCPRoutes(api.Sub("/mcp"), s.agentGateway);
  gateway::RegisterAgentRoutes(api.Sub("/v1"), s.agentGateway);

  // /api/ai: the assistant's chat and its sessions; then /api/settings: its configuration.
  if (s.ai != nullptr) {
    ai::RegisterAIRoutes(api.Sub("/ai"), *s.ai, s.db);
    ai::RegisterAISettingsRoutes(api.Sub("/settings"), *s.ai);
  }

  // Then, as their subsystems arrive: the rest of /api/analytics/resources (the dashboard, the
  // profile detail and the stock figures, in the resources' group), before /api/fertilizer;
  // /api/flows, /api/templates, /api/activeplan, /api/active-program (before /api/automation), the
  // backup file's routes in /api/backup (before /api/notifications).
}

}  // namespace vm::app
