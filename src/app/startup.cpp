// The spine of the process: every service comes up here, once, in one fixed order on the main
// thread. Steps whose subsystem is not part of this build yet are named seams that do nothing, so
// each subsystem fills its own step in place when it lands.
#include "app/startup.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/banner.h"
#include "board/driver_registry.h"
#include "board/mqtt_broker.h"
#include "board/telemetry_receiver.h"
#include "core/bus.h"
#include "core/config.h"
#include "core/dns.h"
#include "core/embedded_fs.h"
#include "core/local_key.h"
#include "core/log.h"
#include "core/module_service.h"
#include "core/time_service.h"
#include "core/version.h"
#include "db/database.h"
#include "db/init_db.h"
#include "db/settings_store.h"
#include "hardware/calibration.h"
#include "hardware/device_command.h"
#include "hardware/expander_init.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "hardware/port_orchestrator.h"
#include "hardware/preconnect.h"
#include "hardware/pushed_readings.h"
#include "hardware/sensor_reader.h"
#include "hardware/template_manager.h"
#include "http/app.h"
#include "http/push_channel.h"
#include "http/server.h"
#include "inventory/controller_bus_api.h"
#include "inventory/controller_service.h"
#include "inventory/device_service.h"
#include "platform/desktop.h"
#include "platform/lifecycle.h"

namespace vm::app {
namespace {

// How long the stop may spend switching off timed runs and due auto-offs: one serial time-out
// plus a little.
constexpr auto kShutdownSwitchOffLimit = std::chrono::seconds(4);

// The process-wide objects start-up builds and hands to whoever needs them. They live until the
// process ends: the shutdown path and the tray loop end it with _Exit, so no destructor here runs,
// and what must happen at a stop (switching off timed outputs, closing the broker) is done by the
// lifecycle's hooks. Members are listed in the order they are built.
struct Services {
  const FileTree* files = nullptr;
  db::Database* db = nullptr;
  std::unique_ptr<db::SqliteSettingsStore> settingsStore;
  std::unique_ptr<TimeService> time;
  std::unique_ptr<board::MqttService> mqtt;
  std::unique_ptr<board::Registry> drivers;
  std::unique_ptr<hardware::ConversionServices> conversion;
  std::unique_ptr<hardware::TemplateManager> templates;
  std::unique_ptr<crypto::SecretBox> secrets;  // opens the sealed MQTT logins of controllers
  std::unique_ptr<hardware::PortOrchestrator> ports;
  std::unique_ptr<hardware::DbControllerDirectory> controllerDirectory;
  std::unique_ptr<hardware::ExpanderInitializer> expanderInit;  // reached by the manager's board-started callback
  std::unique_ptr<hardware::HardwareManager> hardwareManager;
  std::unique_ptr<hardware::HardwareService> hardwareService;
  std::unique_ptr<inventory::ControllerService> controllers;
  std::unique_ptr<inventory::DeviceService> devices;
  std::unique_ptr<inventory::ControllerBusContext> busTools;  // raw commands and Modbus tools
  std::unique_ptr<hardware::DeviceCommandService> commands;  // with the persistent auto-offs
  std::unique_ptr<hardware::SensorReader> reader;            // shows the commands' auto-offs
  std::unique_ptr<hardware::PushedReadings> pushed;          // the receiver's way into the reader
  std::unique_ptr<board::TelemetryReceiver> receiver;
  std::unique_ptr<ModuleService> modules;
  std::unique_ptr<platform::BrowserManager> browser;
  std::unique_ptr<http::PushChannel> push;  // the server hands it the /ws connections
  std::unique_ptr<http::Server> server;
  std::unique_ptr<LifecycleService> lifecycle;
};

bool HasDebugArg(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (strcasecmp(argv[i], "--debug") == 0) return true;
  return false;
}

void CreateCustomTemplateFolders() {
  std::error_code ec;
  for (const char* dir : {"data/custom_templates/devices/sensors", "data/custom_templates/devices/actuators",
                          "data/custom_templates/controllers"}) {
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
}

// --- Seams of subsystems that are not part of this build yet ------------------------------
// The unit conversion and calibration services and the catalogs every device command is built
// from. A build whose files lack the controller catalog reads the catalogs from the working folder,
// so they can be edited without rebuilding. (Manager, orchestrator and watchdog join here.)
void StartHardwareService(Services& s) {
  // One link and one raw-command queue per controller. The broker comes up a few steps later;
  // MQTT links are only opened on first use, by when it exists.
  auto secrets = crypto::SecretBox::FromKeyFile(crypto::kDefaultLocalKeyPath);
  if (!secrets) log::Fatal("❌ Failed to load the local key", {{"error", secrets.error()}});
  s.secrets = std::make_unique<crypto::SecretBox>(std::move(*secrets));
  s.controllerDirectory = std::make_unique<hardware::DbControllerDirectory>(*s.db, bus::GetBus(), s.secrets.get());
  s.hardwareManager = std::make_unique<hardware::HardwareManager>(
      *s.controllerDirectory,
      [&s](const std::string& type) { return hardware::DefaultTransportFactory(s.mqtt.get())(type); },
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
  s.hardwareService = std::make_unique<hardware::HardwareService>(*s.db, bus::GetBus(), *s.hardwareManager);
  s.hardwareService->StartWatchdog();
}
// The grower's clock: the zone of "system.timezone" (UTC until loaded) and the simulation offset.
void StartTimeService(Services& s) {
  s.settingsStore = std::make_unique<db::SqliteSettingsStore>(*s.db);
  s.time = std::make_unique<TimeService>(s.settingsStore.get());
  s.time->LoadSettings();
}
// The embedded broker the boards with Wi-Fi talk to, and the internal client on it. A broker that
// cannot listen ends start-up: boards configured for MQTT would otherwise never be reached.
void StartMqttBrokerAndClient(Services& s, const config::Config& cfg) {
  s.mqtt = std::make_unique<board::MqttService>();
  Status st = s.mqtt->InitBroker(cfg.MQTT.Port, cfg.Server.Mode == "debug", "data/mqtt");
  if (!st.ok()) log::Fatal("❌ [MQTT] Failed to add listener", {{"error", st.error()}});
  s.mqtt->InitClient(cfg.MQTT.Port);
}
// Child devices take their bus settings from their parent; rows written before that rule are
// brought in line once.
void RepairChildDevices(Services& s) {
  s.devices = std::make_unique<inventory::DeviceService>(*s.db, bus::GetBus(), *s.templates, *s.ports);
  s.devices->AutoHealChildDevices();
}
// The controller records (OTA tokens join here).
void StartControllerAndOtaServices(Services& s) {
  s.controllers = std::make_unique<inventory::ControllerService>(*s.db, bus::GetBus(), *s.templates,
                                                                 *s.hardwareService, *s.hardwareManager, *s.secrets);
  s.busTools = std::make_unique<inventory::ControllerBusContext>(*s.db, bus::GetBus(), *s.templates,
                                                                 *s.hardwareManager, *s.hardwareService);
}
void StartRelayExpanderTemplateServices(Services&) {}
// The drivers devices are driven by, found by the driverId of their configuration.
void FillDriverRegistry(Services& s) {
  s.drivers = std::make_unique<board::Registry>();
  board::InitDrivers(*s.drivers);
  s.commands = std::make_unique<hardware::DeviceCommandService>(*s.db, bus::GetBus(), *s.templates, *s.drivers,
                                                                *s.hardwareManager, *s.conversion);
  // Auto-offs owed from before a restart or a crash: due ones are sent now, the rest re-armed.
  s.commands->StartAutoOff();
  if (s.devices) s.devices->SetCommandService(s.commands.get());
  s.reader = std::make_unique<hardware::SensorReader>(*s.db, bus::GetBus(), *s.templates, *s.drivers,
                                                      *s.hardwareManager, *s.conversion, *s.hardwareService,
                                                      s.commands.get());
}
void StartAiManager(Services&) {}
void StartIndicesAndConclusions(Services&) {}
void StartFirmwareService(Services&) {}
// In the background: a serial board can take seconds to print READY, and start-up must not wait.
void PreconnectControllers(Services& s) {
  std::thread([&s] { auto tasks = hardware::PreconnectActiveControllers(*s.db, *s.hardwareManager); }).detach();
}
// Battery boards check in over UDP 9999 (VM_DEEP_SLEEP_PORT moves it, e.g. for a second instance
// on one machine). A port that cannot be bound is logged and the server runs without it.
void StartDeepSleepReceiver(Services& s) {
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
  s.pushed = std::make_unique<hardware::PushedReadings>(*s.db, *s.templates, *s.reader);
  s.receiver = std::make_unique<board::TelemetryReceiver>(*s.db, bus::GetBus(), *s.pushed);
  (void)s.receiver->Start(port);
}
void StartAutomationService(Services&) {}
void SubscribeRecorders(Services&) {}               // history recorder, system-event recorder
void StartRemoteLink(Services&) {}
void StartCompactionWorker(Services&) {}
void RunBackfillIfDue(Services&) {}
void StartNotificationService(Services&) {}
void StartActivePlanService(Services&) {}
void BuildSchedulerAndFlowGuard(Services&) {}
void StartUpdateChecker(Services&) {}
void RecoverActivePlan(Services&) {}                // crash recovery, scheduler start
// The hub loop and the bridge of bus events to the browser; GET /ws joins it once the server exists.
void StartWebSocketHub(Services& s) {
  s.push = std::make_unique<http::PushChannel>(bus::GetBus());
  s.push->Start();
}
void InitToolServer(Services&) {}
void ScanMissingJournalSnapshots(Services&) {}
// -------------------------------------------------------------------------------------------

void PublishStartup(const config::Config& cfg) {
  bus::GetBus().Publish("SYSTEM_STARTUP",
                        bus::MakeEvent("SYSTEM_STARTUP", json::Map({{"version", Version()}, {"mode", cfg.Server.Mode}}),
                                       bus::NowUnixSeconds()));
}

}  // namespace

int Main(int argc, char** argv) {
  LifecycleService::BlockStopSignals();
  Services s;
  s.files = &EmbeddedFS::Get();

  // 1. Name resolution and version.
  dns::InitDNSResolver();
  InitVersion(*s.files);

  // 2. Configuration.
  config::LoadConfig();
  const config::Config& cfg = config::Get();
  const bool debugMode = cfg.Server.Mode == "debug";

  // 3. Debug console.
  if (HasDebugArg(argc, argv) || debugMode) platform::ShowConsole();

  // 4. Single instance.
  platform::CheckAndLock(cfg.Server.Port);

  // 5. Logger.
  log::InitLogger(debugMode ? "DEBUG" : "INFO");
  log::Debug("Configuration loaded", {{"mode", cfg.Server.Mode}, {"port", cfg.Server.Port}, {"database", cfg.Database.Path}});

  // 6. Database: creates or migrates the schema and seeds it; its failures end the process.
  db::InitDB(cfg.Database.Path, debugMode);
  s.db = &db::DB();

  // 7. Custom template folders.
  CreateCustomTemplateFolders();

  // 8-17. Services over the catalogs and the database.
  StartHardwareService(s);
  StartTimeService(s);
  StartMqttBrokerAndClient(s, cfg);
  RepairChildDevices(s);
  StartControllerAndOtaServices(s);
  StartRelayExpanderTemplateServices(s);
  FillDriverRegistry(s);
  StartAiManager(s);
  StartIndicesAndConclusions(s);
  StartFirmwareService(s);

  // 18-19. Background: pre-connection and the deep-sleep receiver.
  PreconnectControllers(s);
  StartDeepSleepReceiver(s);

  // 20-27.
  StartAutomationService(s);
  SubscribeRecorders(s);
  StartRemoteLink(s);
  StartCompactionWorker(s);
  RunBackfillIfDue(s);
  StartNotificationService(s);
  log::Info("🔔 Notification Service initialized");
  StartActivePlanService(s);
  BuildSchedulerAndFlowGuard(s);

  // 28. Every subscriber that must see it is subscribed by now.
  PublishStartup(cfg);

  // 29-30.
  StartUpdateChecker(s);
  RecoverActivePlan(s);

  // 31-32.
  StartWebSocketHub(s);
  std::thread([] {
    std::printf("\n--- 👁️ AUTOMATION OBSERVER ACTIVE 👁️ ---\n");
    std::fflush(stdout);
  }).detach();

  // 33.
  s.modules = std::make_unique<ModuleService>("modules");
  InitToolServer(s);
  ScanMissingJournalSnapshots(s);

  // 34. The HTTP server.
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
            if (s.commands) s.commands->SwitchOffForShutdown(kShutdownSwitchOffLimit);
          },
          // The new process of a restart listens on the broker's port itself.
          [&s] {
            if (s.mqtt) s.mqtt->Broker().Stop();
          }},
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  http::RouteDeps deps;
  deps.db = s.db;
  deps.configFiles = s.files;
  deps.modules = s.modules.get();
  deps.lifecycle = s.lifecycle.get();
  deps.browser = s.browser.get();
  deps.time = s.time.get();
  deps.templates = s.templates.get();
  deps.hardware = s.hardwareService.get();
  deps.ports = s.ports.get();
  deps.controllers = s.controllers.get();
  deps.devices = s.devices.get();
  deps.busTools = s.busTools.get();
  deps.commands = s.commands.get();
  deps.reader = s.reader.get();
  deps.units = &s.conversion->units;
  deps.port = cfg.Server.Port;
  auto handler = http::BuildApp(cfg, deps, *s.files);
  if (!handler.ok()) log::Fatal(handler.error().Message(), {{"error", handler.error().Root().Message()}});

  // 35. Banner.
  PrintWelcomeMessage(cfg.Server.Port);

  // 36. The UI window, once the port answers.
  if (cfg.Server.OpenBrowser) {
    std::thread([&s, port = cfg.Server.Port] {
      std::string url = std::string("http://") + platform::kLoopbackHost + ":" + port;
      if (WaitUntilReady(port, std::chrono::seconds(5))) {
        s.browser->Start(url);
      } else {
        log::Warn("Server took too long to start, skipping auto-browser open", {{"url", url}});
      }
    }).detach();
  }

  // 37. Listen on all interfaces.
  log::Info("Server listening...", {{"address", ":" + cfg.Server.Port}});
  s.server = std::make_unique<http::Server>(std::move(*handler));
  s.push->AttachTo(*s.server);
  s.lifecycle->WatchSignals();

  // 38. Serve in the background; a port that cannot be served ends the process.
  std::thread([&s, port = cfg.Server.Port] {
    Status st = s.server->Listen(port);
    if (st.ok()) st = s.server->Serve();
    if (!st.ok()) {
      platform::FatalAlert("VornaMarks Startup Error",
                           "Server failed to start: " + st.error().Message() + "\nPlease check if port " + port +
                               " is already in use by another application.");
      log::Fatal("Server failed to start", {{"error", st.error()}});
    }
  }).detach();

  // 39. The one shutdown path.
  std::thread([&s] { s.lifecycle->WaitShutdown(); }).detach();

  // 40. The tray loop on the main thread; when it returns the process ends at once.
  platform::RunTrayLoop(cfg.Server.Port);
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace vm::app
