// The spine of the process: every service comes up here, once, in one fixed order on the main
// thread, and goes down here, in the reverse order, when the lifecycle asks for the stop.
#include "app/startup.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/banner.h"
#include "app/route_table.h"
#include "app/wait_overrides.h"
#include "automation_hardware/hardware_bridge.h"
#include "automation_service/automation_service.h"
#include "board/discovery.h"
#include "board/driver_registry.h"
#include "board/mqtt_broker.h"
#include "board/telemetry_receiver.h"
#include "bridges/automation_bridges.h"
#include "bridges/hardware_flow_guard.h"
#include "bridges/hardware_sensors.h"
#include "core/bus.h"
#include "core/config.h"
#include "core/dns.h"
#include "core/embedded_fs.h"
#include "core/executor.h"
#include "core/folders.h"
#include "core/local_key.h"
#include "core/log.h"
#include "core/module_service.h"
#include "core/time_service.h"
#include "core/update_checker.h"
#include "core/version.h"
#include "db/database.h"
#include "db/init_db.h"
#include "db/settings_store.h"
#include "hardware/calibration.h"
#include "hardware/deep_sleep_check_ins.h"
#include "hardware/device_command.h"
#include "hardware/discovery_templates.h"
#include "hardware/expander_init.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "hardware/port_orchestrator.h"
#include "hardware/preconnect.h"
#include "hardware/pushed_readings.h"
#include "hardware/sensor_reader.h"
#include "hardware/service_actions.h"
#include "hardware/template_manager.h"
#include "history/historian.h"
#include "history/system_event_recorder.h"
#include "http/app.h"
#include "http/push_channel.h"
#include "http/router.h"
#include "http/server.h"
#include "indices/calculators.h"
#include "indices/indices_service.h"
#include "indices/scheduler_indices.h"
#include "inventory/controller_bus_api.h"
#include "inventory/controller_service.h"
#include "inventory/device_service.h"
#include "inventory/expander_service.h"
#include "inventory/firmware_service.h"
#include "inventory/ota_service.h"
#include "inventory/relay_service.h"
#include "platform/desktop.h"
#include "platform/lifecycle.h"
#include "platform/network_interfaces.h"
#include "platform/tray.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/crash_recovery.h"
#include "scheduling/scheduler.h"

namespace vm::app {
namespace {

using namespace std::chrono_literals;

// How long the stop may spend switching off timed runs and due auto-offs: one serial time-out
// plus a little.
constexpr auto kShutdownSwitchOffLimit = 4s;
// How long the stop waits for commands already queued for a board to be sent and answered.
constexpr auto kQueueDrainLimit = std::chrono::milliseconds(2000);

// The process-wide objects, in the order start-up builds them; the stop destroys them in the
// reverse order. The tasks start-up itself runs are owned here too and joined at the stop.
struct Services {
  WaitOverrides waits;  // the services' waits, as the environment may have shortened them
  const FileTree* files = nullptr;
  db::Database* db = nullptr;
  std::unique_ptr<crypto::SecretBox> secrets;  // opens the sealed MQTT logins of controllers
  std::unique_ptr<hardware::DbControllerDirectory> controllerDirectory;
  std::unique_ptr<hardware::HardwareManager> hardwareManager;
  std::unique_ptr<hardware::ConversionServices> conversion;
  std::unique_ptr<hardware::TemplateManager> templates;
  std::unique_ptr<hardware::PortOrchestrator> ports;
  std::unique_ptr<hardware::ExpanderInitializer> expanderInit;  // reached by the manager's board-started callback
  std::unique_ptr<hardware::HardwareService> hardwareService;
  std::unique_ptr<db::SqliteSettingsStore> settingsStore;
  std::unique_ptr<TimeService> time;
  std::unique_ptr<board::MqttService> mqtt;
  std::unique_ptr<inventory::DeviceService> devices;
  std::unique_ptr<inventory::ControllerService> controllers;
  std::unique_ptr<inventory::OTAService> ota;       // uploaded images; owns its clean-up task
  std::unique_ptr<inventory::RelayService> relays;  // holds the device service's write lock
  std::unique_ptr<inventory::ExpanderService> expanders;
  std::unique_ptr<hardware::ServiceActions> serviceActions;   // holds both write locks; owns the pulse tasks
  std::unique_ptr<inventory::ControllerBusContext> busTools;  // raw commands and Modbus tools
  std::unique_ptr<board::Registry> drivers;
  // The configured indices, and the trigger matcher's view of them, which outlives the scheduler.
  std::unique_ptr<indices::IndicesService> indices;
  std::unique_ptr<indices::SchedulerIndices> schedulerIndices;
  std::unique_ptr<hardware::DeviceCommandService> commands;  // with the persistent auto-offs
  std::unique_ptr<hardware::SensorReader> reader;            // shows the commands' auto-offs
  std::unique_ptr<inventory::FirmwareService> firmware;      // reads the board sketches only
  std::jthread preconnect;
  std::unique_ptr<hardware::PushedReadings> pushed;       // the receiver's way into the reader
  std::unique_ptr<hardware::DeepSleepCheckIns> checkIns;  // what the receiver's check-ins write
  std::unique_ptr<board::TelemetryReceiver> receiver;
  std::unique_ptr<automation::AutomationService> automation;  // the one flow run at a time
  // The two recorders; each owns its intake and its writer task.
  std::unique_ptr<history::HistorianService> history;
  std::unique_ptr<history::SystemEventRecorder> systemEvents;
  std::unique_ptr<bridges::AutomationEngineStatus> engineStatus;  // the plan's view of the runs
  std::unique_ptr<bridges::HardwareUnits> thresholdUnits;         // the trigger matcher's units
  std::unique_ptr<scheduling::ActivePlanService> activePlans;     // owns the pause timer's task
  std::shared_ptr<scheduling::Scheduler> scheduler;               // the plan's windows, on its loop task
  std::unique_ptr<scheduling::EmergencyOff> emergencyOff;         // the OFFs owed by runs a crash cut off
  std::unique_ptr<UpdateChecker> updates;   // the start-up check and the daily one run on its tasks
  std::unique_ptr<http::PushChannel> push;  // the server hands it the /ws connections
  std::jthread observerLine;
  std::unique_ptr<ModuleService> modules;
  std::unique_ptr<board::DiscoveryService> discovery;  // reads the controller templates
  std::unique_ptr<platform::BrowserManager> browser;
  std::unique_ptr<LifecycleService> lifecycle;
  std::unique_ptr<http::Server> server;
  std::jthread browserOpener;
  std::jthread serving;
};

bool HasDebugArg(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (strcasecmp(argv[i], "--debug") == 0) return true;
  return false;
}

void CreateCustomTemplateFolders() {
  for (const char* dir : {"data/custom_templates/devices/sensors", "data/custom_templates/devices/actuators",
                          "data/custom_templates/controllers"})
    MakeFolders(dir);  // a folder that cannot be made shows when a template is saved there
}

// The hardware service: one link and one raw-command queue per controller, the conversion
// services and the catalogs every device command is built from, and the liveness watchdog. A
// build whose files lack the controller catalog reads the catalogs from the working folder, so
// they can be edited without rebuilding. MQTT links are opened on first use, by when the broker
// of a later step exists.
void StartHardwareService(Services& s) {
  auto secrets = crypto::SecretBox::FromKeyFile(crypto::kDefaultLocalKeyPath);
  if (!secrets) log::Fatal("❌ Failed to load the local key", {{"error", secrets.error()}});
  s.secrets = std::make_unique<crypto::SecretBox>(std::move(*secrets));
  s.controllerDirectory = std::make_unique<hardware::DbControllerDirectory>(*s.db, bus::GetBus(), s.secrets.get());
  s.hardwareManager = std::make_unique<hardware::HardwareManager>(
      *s.controllerDirectory,
      [&s](const std::string& type) { return hardware::DefaultTransportFactory(s.mqtt.get(), s.waits.links)(type); },
      // A board that connects or announces a restart has lost its expanders' settings.
      [&s](const std::string& id) {
        if (s.expanderInit) s.expanderInit->InitializeExpandersForController(id);
      });
  const bool embedded = s.files->IsDir("config/controllers");
  if (embedded) {
    log::Info("Running in production mode - using embedded templates");
  } else {
    log::Info("Running in development mode - using filesystem templates");
  }
  s.conversion = std::make_unique<hardware::ConversionServices>(embedded ? s.files : nullptr);
  const hardware::Service* units = &s.conversion->units;
  s.templates = std::make_unique<hardware::TemplateManager>(
      std::filesystem::path(hardware::kDefaultCustomTemplatesRoot), [units] {
        std::vector<std::string> names;
        for (const auto& [name, unit] : units->GetAllUnits()) names.push_back(name);
        return names;
      });
  if (embedded) {
    s.templates->InitTemplatesEmbedded(*s.files);
  } else {
    s.templates->InitTemplatesFromDisk("config");
  }
  s.ports = std::make_unique<hardware::PortOrchestrator>(*s.db, *s.templates);
  s.expanderInit = std::make_unique<hardware::ExpanderInitializer>(*s.db, *s.templates, *s.hardwareManager);
  s.hardwareService = std::make_unique<hardware::HardwareService>(*s.db, bus::GetBus(), *s.hardwareManager,
                                                                  NowFunction{}, s.waits.liveness);
  s.hardwareService->StartWatchdog();
}

// The grower's clock: the zone of "system.timezone" (UTC until loaded) and the simulation offset.
std::unique_ptr<TimeService> StartTimeService(db::SqliteSettingsStore& settings) {
  auto time = std::make_unique<TimeService>(&settings);
  time->LoadSettings();
  return time;
}

// The embedded broker the boards with Wi-Fi talk to, and the internal client on it. A broker that
// cannot listen ends start-up: boards configured for MQTT would otherwise never be reached.
std::unique_ptr<board::MqttService> StartMqttBrokerAndClient(const config::Config& cfg) {
  auto mqtt = std::make_unique<board::MqttService>();
  Status st = mqtt->InitBroker(cfg.MQTT.Port, cfg.Server.Mode == "debug", "data/mqtt");
  if (!st.ok()) log::Fatal("❌ [MQTT] Failed to add listener", {{"error", st.error()}});
  mqtt->InitClient(cfg.MQTT.Port);
  return mqtt;
}

// Child devices take their bus settings from their parent; rows written before that rule are
// brought in line once.
std::unique_ptr<inventory::DeviceService> RepairChildDevices(Services& s) {
  auto devices = std::make_unique<inventory::DeviceService>(*s.db, bus::GetBus(), *s.templates, *s.ports);
  devices->AutoHealChildDevices();
  return devices;
}

// Firmware images for the Wi-Fi boards, each kept ten minutes under its token. Images an earlier
// run left behind are removed: their tokens died with it.
std::unique_ptr<inventory::OTAService> StartOTAService(Services& s, const config::Config& cfg) {
  auto ota = std::make_unique<inventory::OTAService>(*s.db, bus::GetBus(), *s.hardwareManager,
                                                     inventory::OTAService::Options{.port = cfg.Server.Port});
  ota->Start();
  return ota;
}

// The drivers devices are driven by, found by the driverId of their configuration.
std::unique_ptr<board::Registry> FillDriverRegistry() {
  auto drivers = std::make_unique<board::Registry>();
  board::InitDrivers(*drivers);
  return drivers;
}

// The agronomic indices: the calculators register once, over one reader of the hot tier, then the
// service over the device inventory and the compiled-in catalog, and its face to the scheduler.
void InitIndices(Services& s) {
  indices::RegisterCalculators(
      indices::GetRegistry(),
      std::make_shared<indices::TraceHistory>(indices::TraceHistory::Options{.db = s.db, .time = s.time.get()}));
  s.indices = indices::InitIndicesService({.db = *s.db, .devices = *s.devices, .files = s.files});
  s.schedulerIndices = std::make_unique<indices::SchedulerIndices>(*s.indices);
}

// The records of the boards devices hang on, and the maintenance actions and channel tests run on
// them. A channel a crash left on in the middle of a timed test gets its owed switch-off now, on a
// task of its own.
void StartRelayExpanderTemplateServices(Services& s) {
  s.relays = std::make_unique<inventory::RelayService>(*s.db, *s.ports, s.devices->WriteLock());
  s.expanders = std::make_unique<inventory::ExpanderService>(*s.db, s.devices->WriteLock());
  s.serviceActions = std::make_unique<hardware::ServiceActions>(*s.db, *s.templates, *s.hardwareManager,
                                                                s.devices->WriteLock(), s.expanders->WriteLock());
}

// The command road with its ledger of owed OFFs; the ledger starts sending once crash recovery
// has added what the cut runs owe (`StartOwedOffs`).
std::unique_ptr<hardware::DeviceCommandService> StartCommandService(Services& s) {
  auto commands = std::make_unique<hardware::DeviceCommandService>(*s.db, bus::GetBus(), *s.templates, *s.drivers,
                                                                   *s.hardwareManager, *s.conversion);
  // Any message of a board: the OFFs of its devices waiting out a back-off go at once.
  hardware::DeviceCommandService* road = commands.get();
  s.hardwareManager->SetContactListener([road](const std::string& controllerId) { road->Answered(controllerId); });
  // The channel tests' pulses owe their switch-offs to the same ledger.
  s.serviceActions->UseLedger(&commands->Ledger());
  s.serviceActions->RecoverPulses();
  s.devices->SetCommandService(commands.get());
  return commands;
}

// Battery boards check in over UDP 9999 (VM_DEEP_SLEEP_PORT moves it, e.g. for a second instance
// on one machine). A port that cannot be bound is logged and the server runs without it.
uint16_t DeepSleepPort() {
  uint16_t port = 9999;
  if (const char* v = std::getenv("VM_DEEP_SLEEP_PORT"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != nullptr && *end == '\0' && n > 0 && n < 65536) {
      port = static_cast<uint16_t>(n);
    } else {
      log::Warn("Ignoring invalid VM_DEEP_SLEEP_PORT", {{"value", v}});
    }
  }
  return port;
}

void StartDeepSleepReceiver(Services& s) {
  s.pushed = std::make_unique<hardware::PushedReadings>(*s.db, *s.templates, *s.reader);
  s.checkIns = std::make_unique<hardware::DeepSleepCheckIns>(*s.db, bus::GetBus(), *s.pushed);
  s.receiver = std::make_unique<board::TelemetryReceiver>(*s.checkIns);
  (void)s.receiver->Start(DeepSleepPort());
}

// Whether a newer version exists: asked once now in the background, so start-up does not wait for
// the vendor's server, and then at each local midnight of the operating system's zone.
std::unique_ptr<UpdateChecker> StartUpdateChecker() {
  auto updates = std::make_unique<UpdateChecker>(
      UpdateChecker::Options{.changelogUrl = ChangelogUrl(UpdateBaseUrl()), .currentVersion = Version()});
  updates->CheckAsync();
  updates->StartPeriodic();
  return updates;
}

// The two recorders, each with its intake and writer task. A recorder that cannot start is logged
// and the process goes on without that history.
void StartRecorders(Services& s) {
  s.history = std::make_unique<history::HistorianService>(*s.db, *s.time);
  if (Status st = s.history->Subscribe(bus::GetBus()); !st)
    log::Error("Flow history recorder not started", {{"error", st.error()}});
  s.systemEvents = std::make_unique<history::SystemEventRecorder>(*s.db);
  if (Status st = s.systemEvents->Subscribe(bus::GetBus()); !st)
    log::Error("System event recorder not started", {{"error", st.error()}});
}

// The active plan over the database, the flow runs and the grower's calendar; it reacts to flow
// time-outs from here on. Its unload reads the events the recorder has written, so it waits for
// the recorder to catch up first.
void StartActivePlanService(Services& s) {
  s.engineStatus = std::make_unique<bridges::AutomationEngineStatus>(*s.automation);
  s.activePlans = std::make_unique<scheduling::ActivePlanService>(
      scheduling::ActivePlanService::Options{.db = *s.db,
                                             .bus = bus::GetBus(),
                                             .engine = s.engineStatus.get(),
                                             .calendar = s.time.get(),
                                             .waitForEventRecords = [&s] {
                                               if (s.systemEvents) (void)s.systemEvents->WaitIdle();
                                             }});
  s.activePlans->InitService();
}

// The scheduler over the plan, the flow runs and the devices, handed to the plan as its
// scheduler; a second flow guard serves the plan's start audit.
void BuildSchedulerAndFlowGuard(Services& s) {
  s.thresholdUnits = std::make_unique<bridges::HardwareUnits>(s.conversion->units);
  s.scheduler = scheduling::NewScheduler(scheduling::Scheduler::Options{
      .db = *s.db,
      .bus = bus::GetBus(),
      .plans = *s.activePlans,
      .time = *s.time,
      .engine = std::make_shared<bridges::AutomationFlowStarter>(*s.automation),
      .sensors =
          std::make_shared<bridges::HardwareSensors>(*s.reader, *s.db, db::SensorAverageOptions{.time = s.time.get()}),
      .guard = bridges::MakeHardwareFlowGuard(*s.db, *s.hardwareService),
      .units = s.thresholdUnits.get()});
  s.scheduler->Matcher().SetIndices(s.schedulerIndices.get());
  s.activePlans->SetScheduler(s.scheduler);
  s.activePlans->SetFlowGuard(bridges::MakeHardwareFlowGuard(*s.db, *s.hardwareService));
}

// First what the end of the last process cut off, plan or none: the devices of every run still
// recorded as running are owed an OFF in the ledger of owed OFFs (sent by its tasks, retried until
// the board confirms it, across restarts) and the runs are marked aborted; a plan whose
// run was cut is paused with a crash report that the grower (or its time-out) resolves. Then a
// plan row in any status means the scheduler takes it up again; it idles unless the plan is
// running. Without one the scheduler waits for a plan start.
void RecoverActivePlan(Services& s) {
  s.emergencyOff = std::make_unique<scheduling::EmergencyOff>(scheduling::EmergencyOff::Options{
      .owe = [&s](const std::string& deviceId) { return s.commands->Owe(deviceId, "crash-recovery"); }});

  auto plan = s.activePlans->GetActivePlan();
  if (plan) log::Info("🔄 Checking for unclean shutdown / crash recovery...", {{"plan", plan->Name}});
  auto crashed = s.activePlans->RecoverFromCrash(*s.emergencyOff);
  if (!plan) return;
  if (!crashed) {
    // The cut run is neither paused nor settled: a scheduler started now could run its trigger
    // from the beginning again (a second dose).
    log::Error("Failed to start scheduler: the run a crash cut off could not be recorded",
               {{"error", crashed.error()}});
    return;
  }
  if (*crashed) log::Warn("⚠️ Crash detected and recovered. ActivePlan is paused until resolved.");
  if (Status st = s.scheduler->Start({}); !st) {
    log::Error("Failed to start scheduler", {{"error", st.error()}});
    return;
  }
  log::Info("✅ Scheduler started successfully");
}

void PublishStartup(const config::Config& cfg) {
  bus::GetBus().Publish("SYSTEM_STARTUP",
                        bus::MakeEvent("SYSTEM_STARTUP", json::Map({{"version", Version()}, {"mode", cfg.Server.Mode}}),
                                       bus::NowUnixSeconds()));
}

// The second half of the stop, after the lifecycle has switched off the timed outputs and
// stopped the HTTP server: the tasks start-up ran, then every service in the reverse order of
// its start, each step logged. Publishers go before the bus is drained, and the bridge to the
// browser (a bus subscriber) after it.
void StopServices(Services& s) {
  auto step = [](const char* what) { log::Info("Stop: " + std::string(what)); };
  step("waiting for the server's and start-up's own tasks");
  if (s.serving.joinable()) s.serving.join();
  if (s.browserOpener.joinable()) s.browserOpener.join();
  if (s.observerLine.joinable()) s.observerLine.join();
  if (s.preconnect.joinable()) s.preconnect.join();

  // Before the server is destroyed: that waits for its handlers, and a manual check in one of
  // them ends its exchange only when asked to.
  step("stopping the update checker");
  if (s.updates) s.updates->Stop();
  s.server.reset();
  s.updates.reset();

  // Its pause timer must not resume the plan while the runs stop.
  step("stopping the active plan's pause and crash timers");
  if (s.activePlans) s.activePlans->Shutdown();

  // No scheduled run may start once the engine's stop has begun; the plan row stays as it is.
  step("stopping the scheduler's loop");
  if (s.scheduler) s.scheduler->BeginShutdown();

  // Before the command road: the run's devices are switched off through it.
  step("stopping the flow run and switching its devices off");
  if (s.automation) s.automation->Shutdown();
  if (s.scheduler) s.scheduler->Shutdown();

  step("stopping the deep-sleep receiver");
  if (s.receiver) s.receiver->Stop();
  s.receiver.reset();
  s.checkIns.reset();
  s.pushed.reset();

  step("stopping the command road, the read pipeline and the watchdog");
  s.reader.reset();
  if (s.devices) s.devices->SetCommandService(nullptr);
  if (s.hardwareManager) s.hardwareManager->SetContactListener({});
  if (s.serviceActions) s.serviceActions->UseLedger(nullptr);
  s.commands.reset();
  s.busTools.reset();
  s.serviceActions.reset();
  s.relays.reset();
  s.expanders.reset();
  s.ota.reset();  // its clean-up task ends here
  s.controllers.reset();
  s.devices.reset();
  s.hardwareService.reset();

  step("draining the controller queues and closing the board links");
  if (s.hardwareManager && !s.hardwareManager->Drain(kQueueDrainLimit))
    log::Warn("Stop: commands still queued for a board were dropped",
              {{"limit", std::to_string(kQueueDrainLimit.count()) + " ms"}});
  s.hardwareManager.reset();
  s.expanderInit.reset();

  step("closing the MQTT client and the broker");
  s.mqtt.reset();

  // Every publisher is gone by now; what they published still reaches its subscribers, and no
  // handler runs after this, so the subscribers below may go.
  step("draining and closing the event bus");
  bus::GetBus().Shutdown();

  // The bus's stop has closed their intakes: each writes what it still holds and ends.
  step("writing the last history and system events");
  if (s.systemEvents) s.systemEvents->Stop();
  if (s.history) s.history->Stop();
  s.systemEvents.reset();
  s.history.reset();

  step("closing the WebSocket channel and the remaining services");
  if (s.activePlans) s.activePlans->SetScheduler(nullptr);
  s.scheduler.reset();
  s.schedulerIndices.reset();
  s.indices.reset();
  s.emergencyOff.reset();
  s.activePlans.reset();
  s.engineStatus.reset();
  s.automation.reset();
  s.push.reset();
  s.discovery.reset();
  s.modules.reset();
  s.time.reset();
  s.settingsStore.reset();
  s.drivers.reset();
  s.ports.reset();
  s.templates.reset();
  s.conversion.reset();
  s.controllerDirectory.reset();
  s.secrets.reset();
  // The browser manager stays: the end of the shutdown path closes the UI windows through it.
}

}  // namespace

int Main(int argc, char** argv) {
  // The base of the uptime that GET /api/system/status reports.
  const auto started = std::chrono::steady_clock::now();
  LifecycleService::BlockStopSignals();
  Services s;
  s.files = &EmbeddedFS::Get();

  dns::InitDNSResolver();
  InitVersion(*s.files);

  config::LoadConfig();
  const config::Config& cfg = config::Get();
  const bool debugMode = cfg.Server.Mode == "debug";

  if (HasDebugArg(argc, argv) || debugMode) platform::ShowConsole();

  platform::CheckAndLock(cfg.Server.Port);

  log::InitLogger(debugMode ? "DEBUG" : "INFO");
  log::Debug("Configuration loaded",
             {{"mode", cfg.Server.Mode}, {"port", cfg.Server.Port}, {"database", cfg.Database.Path}});

  s.waits = ReadWaitOverrides();

  // Creates or migrates the schema and seeds it; its failures end the process.
  db::InitDB(cfg.Database.Path, debugMode);
  s.db = &db::DB();

  CreateCustomTemplateFolders();

  StartHardwareService(s);
  s.settingsStore = std::make_unique<db::SqliteSettingsStore>(*s.db);
  s.time = StartTimeService(*s.settingsStore);
  s.mqtt = StartMqttBrokerAndClient(cfg);
  s.devices = RepairChildDevices(s);
  s.controllers = std::make_unique<inventory::ControllerService>(*s.db, bus::GetBus(), *s.templates, *s.hardwareService,
                                                                 *s.hardwareManager, *s.secrets);
  s.ota = StartOTAService(s, cfg);
  StartRelayExpanderTemplateServices(s);
  s.busTools = std::make_unique<inventory::ControllerBusContext>(*s.db, bus::GetBus(), *s.templates, *s.hardwareManager,
                                                                 *s.hardwareService);
  s.drivers = FillDriverRegistry();
  InitIndices(s);
  s.commands = StartCommandService(s);
  s.reader =
      std::make_unique<hardware::SensorReader>(*s.db, bus::GetBus(), *s.templates, *s.drivers, *s.hardwareManager,
                                               *s.conversion, *s.hardwareService, s.commands.get());
  // Grower-made boards go in the custom folder, which the generator creates when it is missing.
  s.firmware =
      std::make_unique<inventory::FirmwareService>(*s.files, "config/firmware", "data/custom_templates/firmware");

  // In the background: a serial board can take seconds to print READY, and start-up must not wait.
  s.preconnect = std::jthread([&s] { auto tasks = hardware::PreconnectActiveControllers(*s.db, *s.hardwareManager); });
  StartDeepSleepReceiver(s);

  // Flow runs over the command road and the read pipeline; its telemetry hub and store drain
  // start with it.
  s.automation = std::make_unique<automation::AutomationService>(automation::AutomationService::Options{
      .db = *s.db,
      .bus = bus::GetBus(),
      .hardware = std::make_shared<automation::HardwareBridge>(*s.db, s.conversion->units, *s.commands, *s.reader),
      .clock = nullptr});
  StartRecorders(s);
  StartActivePlanService(s);
  BuildSchedulerAndFlowGuard(s);

  // Every subscriber that must see it is subscribed by now.
  PublishStartup(cfg);
  RecoverActivePlan(s);
  // The OFFs owed from before a restart or a crash, and those crash recovery just added, each once:
  // the due and held ones now, the rest at their time.
  s.commands->StartAutoOff();

  s.updates = StartUpdateChecker();

  // The hub loop and the bridge of bus events to the browser; GET /ws joins it once the server
  // exists.
  s.push = std::make_unique<http::PushChannel>(bus::GetBus());
  s.push->Start();
  s.automation->AttachToWebSocket(*s.push);
  s.observerLine = std::jthread([] {
    std::printf("\n--- 👁️ AUTOMATION OBSERVER ACTIVE 👁️ ---\n");
    std::fflush(stdout);
  });

  s.modules = std::make_unique<ModuleService>("modules");
  s.discovery = std::make_unique<board::DiscoveryService>(hardware::DiscoveryTemplateLookup(*s.templates));

  s.browser = std::make_unique<platform::BrowserManager>();
  s.lifecycle = std::make_unique<LifecycleService>(
      LifecycleService::Hooks{
          [&s](std::chrono::milliseconds limit) -> std::string {
            if (!s.server) return {};
            auto st = s.server->Shutdown(limit);
            return st.ok() ? std::string() : st.error().Message();
          },
          [&s] { s.browser->Close(); },
          [&cfg](bool restart) {
            bus::GetBus().Publish(
                "SYSTEM_SHUTDOWN",
                bus::MakeEvent("SYSTEM_SHUTDOWN",
                               json::Map({{"version", Version()}, {"mode", cfg.Server.Mode}, {"restart", restart}}),
                               bus::NowUnixSeconds()));
          },
          // A pump in a timed run or with an armed auto-off must not outlive the process; an
          // output simply switched on stays as it is.
          [&s] {
            // The producers of outputs stop first, at once: no scheduled run starts any more and
            // the current run is cut, so no ON goes out while the outputs are switched off.
            if (s.scheduler) s.scheduler->BeginShutdown();
            if (s.automation) s.automation->BeginShutdown();
            // Then a relay in a channel-test pulse, now rather than at the pulse's end: the
            // ledger sends nothing more once the command road's shutdown flush has run.
            if (s.serviceActions) s.serviceActions->SwitchOffPulses();
            if (s.commands) s.commands->SwitchOffForShutdown(kShutdownSwitchOffLimit);
          },
          [&s] {
            log::Info("Stop: no new connections");
            if (s.server) s.server->StopAccepting();
          }},
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  const RouteServices routes{*s.db,
                             *s.files,
                             *s.modules,
                             *s.lifecycle,
                             *s.browser,
                             *s.time,
                             *s.templates,
                             *s.hardwareService,
                             *s.ports,
                             *s.commands,
                             *s.reader,
                             s.conversion->units,
                             *s.controllers,
                             *s.devices,
                             *s.busTools,
                             *s.relays,
                             *s.expanders,
                             *s.serviceActions,
                             cfg.Server.Port,
                             *s.discovery,
                             *s.updates,
                             started,
                             s.firmware.get(),
                             s.ota.get(),
                             s.automation.get(),
                             s.activePlans.get(),
                             s.scheduler.get(),
                             s.indices.get()};
  auto handler = http::BuildApp(
      cfg, [&routes](http::Router& router) { RegisterRouteTable(router, routes); }, *s.files);
  if (!handler.ok()) log::Fatal(handler.error().Message(), {{"error", handler.error().Root().Message()}});

  PrintWelcomeMessage(cfg.Server.Port, platform::GetNetworkInterfaces());

  // The UI window, once the port answers.
  if (cfg.Server.OpenBrowser) {
    s.browserOpener = std::jthread([&s, port = cfg.Server.Port] {
      std::string url = std::string("http://") + platform::kLoopbackHost + ":" + port;
      if (WaitUntilReady(port, std::chrono::seconds(5))) {
        s.browser->Start(url);
      } else {
        log::Warn("Server took too long to start, skipping auto-browser open", {{"url", url}});
      }
    });
  }

  // Listen on all interfaces; a port that cannot be served ends the process.
  log::Info("Server listening...", {{"address", ":" + cfg.Server.Port}});
  http::ServerOptions serverOptions;
  serverOptions.bodyLimitFor = UploadBodyLimit;  // firmware images are larger than other bodies
  s.server = std::make_unique<http::Server>(std::move(*handler), std::move(serverOptions));
  s.push->AttachTo(*s.server);
  s.lifecycle->WatchSignals();
  s.serving = std::jthread([&s, port = cfg.Server.Port] {
    Status st = s.server->Listen(port);
    if (st.ok()) st = s.server->Serve();
    if (!st.ok()) {
      platform::FatalAlert("VornaMarks Startup Error", "Server failed to start: " + st.error().Message() +
                                                           "\nPlease check if port " + port +
                                                           " is already in use by another application.");
      log::Fatal("Server failed to start", {{"error", st.error()}});
    }
  });

  // The one shutdown path waits beside the tray loop, which runs on the main thread; when the
  // tray loop ends on its own the process ends at once, without the shutdown path.
  std::stop_source trayStop;
  std::optional<bool> restart;
  std::jthread shutdown([&] {
    restart = s.lifecycle->WaitShutdown();
    trayStop.request_stop();
  });
  // The tray's port is server.port, set just before its loop starts.
  platform::Tray tray(*s.browser, *s.lifecycle, cfg.Server.Port);
  platform::RunTrayLoop(tray, trayStop.get_token());
  if (!trayStop.stop_requested()) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  shutdown.join();
  StopServices(s);
  s.lifecycle->Finish(restart.value_or(false));
}

}  // namespace vm::app
