// The spine of the process: every service comes up here, once, in one fixed order on the main
// thread, each from one builder that takes what it needs by reference and answers the service
// with the steps that stop it (app/start_list.h). `Main` is the start-up list; the stop is derived
// from it when the lifecycle asks for it.
#include "app/startup.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "ai/manager.h"
#include "analytics/irrigation_advisor.h"
#include "analytics/resource_profile_service.h"
#include "app/banner.h"
#include "app/route_table.h"
#include "app/start_list.h"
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
#include "core/text.h"
#include "core/time_service.h"
#include "core/update_checker.h"
#include "core/version.h"
#include "core/web_fetch.h"
#include "db/database.h"
#include "db/init_db.h"
#include "db/settings_store.h"
#include "gateway/mcp_server.h"
#include "gateway/tools.h"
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
#include "history/backfill.h"
#include "history/compaction.h"
#include "history/historian.h"
#include "history/journal_aggregator.h"
#include "history/record_barrier.h"
#include "history/system_event_recorder.h"
#include "http/app.h"
#include "http/push_channel.h"
#include "http/router.h"
#include "http/server.h"
#include "indices/calculators.h"
#include "indices/conclusions_service.h"
#include "indices/indices_service.h"
#include "indices/scheduler_indices.h"
#include "inventory/controller_bus_api.h"
#include "inventory/controller_service.h"
#include "inventory/device_service.h"
#include "inventory/expander_service.h"
#include "inventory/firmware_service.h"
#include "inventory/ota_service.h"
#include "inventory/relay_service.h"
#include "notify/notification_service.h"
#include "platform/desktop.h"
#include "platform/lifecycle.h"
#include "platform/network_interfaces.h"
#include "platform/tray.h"
#include "remote/link_client.h"
#include "remote/snapshot.h"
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

// A step whose service is released at it: its destruction is its stop. `before` runs first.
StopStep Releasing(StopStage stage, std::string what, std::function<void()> before = {}) {
  return {stage, std::move(what), std::move(before), true};
}

bool HasDebugArg(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (strcasecmp(argv[i], "--debug") == 0) return true;
  return false;
}

// --- 4. The logger and the database ---

// Creates or migrates the schema and seeds it; its failures end the process. The pool lives as
// long as the process.
db::Database& OpenDatabase(const config::Config& cfg) {
  db::InitDB(cfg.Database.Path, cfg.Server.Mode == "debug");
  return db::DB();
}

// The event bus exists before the first service publishes; being first in the list, it is
// drained last of the services, once every publisher is gone. Its subscribers stop after it.
Service<bus::EventBus> TheEventBus() {
  bus::EventBus& bus = bus::GetBus();
  return {std::shared_ptr<bus::EventBus>(&bus, [](bus::EventBus*) {}),
          {{StopStage::kServices, "draining and closing the event bus", [&bus] { bus.Shutdown(); }}}};
}

// --- 5. The custom-template folders and the hardware service ---

void CreateCustomTemplateFolders() {
  for (const char* dir : {"data/custom_templates/devices/sensors", "data/custom_templates/devices/actuators",
                          "data/custom_templates/controllers"})
    MakeFolders(dir);  // a folder that cannot be made shows when a template is saved there
}

// The hardware service as its step builds it. Released in the reverse order of the members.
struct HardwareFloor {
  std::unique_ptr<crypto::SecretBox> secrets;  // opens the sealed MQTT logins of controllers
  std::unique_ptr<hardware::DbControllerDirectory> controllerDirectory;
  std::unique_ptr<hardware::ConversionServices> conversion;
  std::unique_ptr<hardware::TemplateManager> templates;
  std::unique_ptr<hardware::PortOrchestrator> ports;
  std::unique_ptr<hardware::HardwareManager> manager;           // one link and one raw-command queue per controller
  std::unique_ptr<hardware::ExpanderInitializer> expanderInit;  // reached by the manager's board-started callback
  std::unique_ptr<hardware::HardwareService> service;           // liveness and the watchdog
  // The MQTT links' client, handed in by the broker's own step: the links open on first use.
  std::atomic<board::MqttService*> broker{nullptr};
};

// One link and one raw-command queue per controller, the conversion services and the catalogs
// every device command is built from, and the liveness watchdog. A build whose files lack the
// controller catalog reads the catalogs from the working folder, so they can be edited without
// rebuilding.
Service<HardwareFloor> StartHardwareService(db::Database& db, const FileTree& files, const WaitOverrides& waits) {
  auto hw = std::make_shared<HardwareFloor>();
  HardwareFloor* f = hw.get();
  auto secrets = crypto::SecretBox::FromKeyFile(crypto::kDefaultLocalKeyPath);
  if (!secrets) log::Fatal("❌ Failed to load the local key", {{"error", secrets.error()}});
  f->secrets = std::make_unique<crypto::SecretBox>(std::move(*secrets));
  f->controllerDirectory = std::make_unique<hardware::DbControllerDirectory>(db, bus::GetBus(), f->secrets.get());
  f->manager = std::make_unique<hardware::HardwareManager>(
      *f->controllerDirectory,
      [f, links = waits.links](const std::string& type) {
        return hardware::DefaultTransportFactory(f->broker.load(), links)(type);
      },
      // A board that connects or announces a restart has lost its expanders' settings.
      [f](const std::string& id) {
        if (f->expanderInit) f->expanderInit->InitializeExpandersForController(id);
      });
  const bool embedded = files.IsDir("config/controllers");
  if (embedded) {
    log::Info("Running in production mode - using embedded templates");
  } else {
    log::Info("Running in development mode - using filesystem templates");
  }
  f->conversion = std::make_unique<hardware::ConversionServices>(embedded ? &files : nullptr);
  const hardware::Service* units = &f->conversion->units;
  f->templates = std::make_unique<hardware::TemplateManager>(
      std::filesystem::path(hardware::kDefaultCustomTemplatesRoot), [units] {
        std::vector<std::string> names;
        for (const auto& [name, unit] : units->GetAllUnits()) names.push_back(name);
        return names;
      });
  if (embedded) {
    f->templates->InitTemplatesEmbedded(files);
  } else {
    f->templates->InitTemplatesFromDisk("config");
  }
  f->ports = std::make_unique<hardware::PortOrchestrator>(db, *f->templates);
  f->expanderInit = std::make_unique<hardware::ExpanderInitializer>(db, *f->templates, *f->manager);
  f->service =
      std::make_unique<hardware::HardwareService>(db, bus::GetBus(), *f->manager, NowFunction{}, waits.liveness);
  f->service->StartWatchdog();
  return {hw,
          {{StopStage::kServices, "stopping the watchdog", [f] { f->service.reset(); }},
           {StopStage::kServices, "draining the controller queues and closing the board links", [f] {
              if (!f->manager->Drain(kQueueDrainLimit))
                log::Warn("Stop: commands still queued for a board were dropped",
                          {{"limit", std::to_string(kQueueDrainLimit.count()) + " ms"}});
              f->manager.reset();
              f->expanderInit.reset();
            }}}};
}

// --- 6. The time service, MQTT, the inventory's services, the drivers, the indices, the command road ---

// The grower's clock over the settings: the zone of "system.timezone" (UTC until loaded) and the
// simulation offset.
Service<TimeService> StartTimeService(db::Database& db) {
  struct Parts {
    explicit Parts(db::Database& db) : settings(db), time(&settings) {}
    db::SqliteSettingsStore settings;
    TimeService time;
  };
  auto parts = std::make_shared<Parts>(db);
  parts->time.LoadSettings();
  return {std::shared_ptr<TimeService>(parts, &parts->time)};
}

// The embedded broker the boards with Wi-Fi talk to, and the internal client on it, which the
// hardware's MQTT links use: it stops after them. A broker that cannot listen ends start-up:
// boards configured for MQTT would otherwise never be reached.
Service<board::MqttService> StartMqttBrokerAndClient(const config::Config& cfg, HardwareFloor& hw) {
  auto mqtt = std::make_shared<board::MqttService>();
  Status st = mqtt->InitBroker(cfg.MQTT.Port, cfg.Server.Mode == "debug", "data/mqtt");
  if (!st.ok()) log::Fatal("❌ [MQTT] Failed to add listener", {{"error", st.error()}});
  mqtt->InitClient(cfg.MQTT.Port);
  hw.broker = mqtt.get();
  return {mqtt, {Releasing(StopStage::kServices, "closing the MQTT client and the broker")}, &hw};
}

// Child devices take their bus settings from their parent; rows written before that rule are
// brought in line once.
Service<inventory::DeviceService> RepairChildDevices(db::Database& db, HardwareFloor& hw) {
  auto devices = std::make_shared<inventory::DeviceService>(db, bus::GetBus(), *hw.templates, *hw.ports);
  devices->AutoHealChildDevices();
  return {devices};
}

// Controllers' records and links; an activated controller is refreshed on a task of its own.
Service<inventory::ControllerService> StartControllerService(db::Database& db, HardwareFloor& hw) {
  return {std::make_shared<inventory::ControllerService>(db, bus::GetBus(), *hw.templates, *hw.service, *hw.manager,
                                                         *hw.secrets),
          {Releasing(StopStage::kServices, "waiting for the controllers' refreshes")}};
}

// Firmware images for the Wi-Fi boards, each kept ten minutes under its token. Images an earlier
// run left behind are removed: their tokens died with it.
Service<inventory::OTAService> StartOTAService(db::Database& db, HardwareFloor& hw, const config::Config& cfg) {
  auto ota = std::make_shared<inventory::OTAService>(db, bus::GetBus(), *hw.manager,
                                                     inventory::OTAService::Options{.port = cfg.Server.Port});
  ota->Start();
  return {ota, {Releasing(StopStage::kServices, "stopping the over-the-air images' clean-up")}};
}

// The records of the boards devices hang on, and the maintenance actions and channel tests run on
// them.
struct BoardRecords {
  std::unique_ptr<inventory::RelayService> relays;  // holds the device service's write lock
  std::unique_ptr<inventory::ExpanderService> expanders;
  std::unique_ptr<hardware::ServiceActions> serviceActions;  // holds both write locks; owns the pulse tasks
};

Service<BoardRecords> StartRelayExpanderTemplateServices(db::Database& db, HardwareFloor& hw,
                                                         inventory::DeviceService& devices) {
  auto boards = std::make_shared<BoardRecords>();
  BoardRecords* b = boards.get();
  b->relays = std::make_unique<inventory::RelayService>(db, *hw.ports, devices.WriteLock());
  b->expanders = std::make_unique<inventory::ExpanderService>(db, devices.WriteLock());
  b->serviceActions = std::make_unique<hardware::ServiceActions>(db, *hw.templates, *hw.manager, devices.WriteLock(),
                                                                 b->expanders->WriteLock());
  return {boards, {{StopStage::kServices, "stopping the channel tests", [b] { b->serviceActions.reset(); }}}};
}

// Raw controller commands and the bus tools (scans, Modbus).
Service<inventory::ControllerBusContext> StartBusTools(db::Database& db, HardwareFloor& hw) {
  return {
      std::make_shared<inventory::ControllerBusContext>(db, bus::GetBus(), *hw.templates, *hw.manager, *hw.service)};
}

// The drivers devices are driven by, found by the driverId of their configuration.
Service<board::Registry> FillDriverRegistry() {
  auto drivers = std::make_shared<board::Registry>();
  board::InitDrivers(*drivers);
  return {drivers};
}

// The AI assistant's configuration, read from its setting with the keys opened by the local key,
// and the providers it builds on first use. Nothing runs: each chat's task is its request's.
Service<ai::Manager> StartAIManager(db::Database& db, HardwareFloor& hw) {
  return {std::shared_ptr<ai::Manager>(ai::InitManager(db, *hw.secrets, ai::VendorEndpoints::FromSettings()))};
}

// The agronomic indices: the calculators register once, over one reader of the hot tier, then the
// service over the device inventory and the compiled-in catalog, and its face to the scheduler's
// trigger matcher; the scheduler, started later, is released before it. Nothing runs.
struct Indices {
  std::unique_ptr<indices::IndicesService> service;
  std::unique_ptr<indices::SchedulerIndices> matcherView;
};

Service<Indices> StartIndices(db::Database& db, TimeService& time, inventory::DeviceService& devices,
                              const FileTree& files) {
  auto ix = std::make_shared<Indices>();
  auto history = std::make_shared<indices::TraceHistory>(indices::TraceHistory::Options{.db = &db, .time = &time});
  indices::RegisterCalculators(indices::GetRegistry(), std::move(history));
  ix->service = indices::InitIndicesService({.db = db, .devices = devices, .files = &files});
  ix->matcherView = std::make_unique<indices::SchedulerIndices>(*ix->service);
  return {ix};
}

// The daily conclusions over the recorded series, beside the indices whose configured VPD and leaf
// differences they read; the Bulgarian texts are built with it. Nothing runs.
Service<indices::ConclusionsService> StartConclusions(db::Database& db, TimeService& time, Indices& ix,
                                                      const FileTree& files) {
  std::shared_ptr<indices::ConclusionsService> conclusions =
      indices::InitConclusionsService({.db = db, .indices = *ix.service, .time = &time, .files = &files});
  return {conclusions};
}

// The resource analytics' records (profiles, stock, refills, checkpoints): one instance over the
// shared database for the route table. No tasks.
Service<analytics::ResourceProfileService> StartResourceProfiles(db::Database& db) {
  return {std::make_shared<analytics::ResourceProfileService>(db)};
}

// The irrigation advisor: stateless over the shared database and the per-sensor archive files.
Service<analytics::AdvisorService> StartAdvisor(db::Database& db) {
  return {std::make_shared<analytics::AdvisorService>(analytics::AdvisorService::Options{.db = &db})};
}

// The command road with its ledger of owed OFFs, which the channel tests' pulses owe their
// switch-offs to as well (a channel a crash left on in the middle of a timed test gets its owed
// switch-off now). The ledger starts sending once crash recovery has added what the cut runs owe
// (`StartAutoOff`). At the stop it switches off what the server promised to switch off, and a
// relay in a pulse now rather than at the pulse's end: the ledger sends nothing more once its
// shutdown flush has run.
Service<hardware::DeviceCommandService> StartCommandService(db::Database& db, HardwareFloor& hw,
                                                            board::Registry& drivers, inventory::DeviceService& devices,
                                                            BoardRecords& boards) {
  auto commands = std::make_shared<hardware::DeviceCommandService>(db, bus::GetBus(), *hw.templates, drivers,
                                                                   *hw.manager, *hw.conversion);
  hardware::DeviceCommandService* road = commands.get();
  // Any message of a board: the OFFs of its devices waiting out a back-off go at once.
  hw.manager->SetContactListener([road](const std::string& controllerId) { road->Answered(controllerId); });
  boards.serviceActions->UseLedger(&road->Ledger());
  boards.serviceActions->RecoverPulses();
  devices.SetCommandService(road);
  return {commands,
          {{StopStage::kOutputs, "switching off the channel-test pulses and the timed outputs",
            [road, &boards] {
              boards.serviceActions->SwitchOffPulses();
              road->SwitchOffForShutdown(kShutdownSwitchOffLimit);
            }},
           Releasing(StopStage::kServices, "stopping the command road and its ledger", [&hw, &devices, &boards] {
             devices.SetCommandService(nullptr);
             hw.manager->SetContactListener({});
             boards.serviceActions->UseLedger(nullptr);
           })}};
}

// The read pipeline; it shows the commands' auto-offs.
Service<hardware::SensorReader> StartSensorReader(db::Database& db, HardwareFloor& hw, board::Registry& drivers,
                                                  hardware::DeviceCommandService& commands) {
  return {std::make_shared<hardware::SensorReader>(db, bus::GetBus(), *hw.templates, drivers, *hw.manager,
                                                   *hw.conversion, *hw.service, &commands),
          {Releasing(StopStage::kServices, "stopping the read pipeline")}};
}

// The sketch generator; it reads the board sketches only. Grower-made boards go in the custom
// folder, which the generator creates when it is missing.
Service<inventory::FirmwareService> StartFirmwareService(const FileTree& files) {
  return {std::make_shared<inventory::FirmwareService>(files, "config/firmware", "data/custom_templates/firmware")};
}

// --- 7. In the background: pre-connection and the deep-sleep receiver ---

// A serial board can take seconds to print READY, and start-up must not wait.
Service<std::jthread> StartPreconnect(db::Database& db, HardwareFloor& hw) {
  return {std::make_shared<std::jthread>(
              [&db, &hw] { auto tasks = hardware::PreconnectActiveControllers(db, *hw.manager); }),
          {Releasing(StopStage::kServices, "waiting for the controllers' pre-connection")}};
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

struct DeepSleepReceiver {
  std::unique_ptr<hardware::PushedReadings> pushed;       // the receiver's way into the reader
  std::unique_ptr<hardware::DeepSleepCheckIns> checkIns;  // what the receiver's check-ins write
  std::unique_ptr<board::TelemetryReceiver> receiver;
};

Service<DeepSleepReceiver> StartDeepSleepReceiver(db::Database& db, HardwareFloor& hw, hardware::SensorReader& reader) {
  auto parts = std::make_shared<DeepSleepReceiver>();
  DeepSleepReceiver* d = parts.get();
  d->pushed = std::make_unique<hardware::PushedReadings>(db, *hw.templates, reader);
  d->checkIns = std::make_unique<hardware::DeepSleepCheckIns>(db, bus::GetBus(), *d->pushed);
  d->receiver = std::make_unique<board::TelemetryReceiver>(*d->checkIns);
  (void)d->receiver->Start(DeepSleepPort());
  return {parts, {Releasing(StopStage::kServices, "stopping the deep-sleep receiver", [d] { d->receiver->Stop(); })}};
}

// --- 8. The automation service, the recorders, the active plan ---

// Flow runs over the command road and the read pipeline; its telemetry hub and store drain start
// with it. It produces outputs: the stop cuts its run at once, then waits for it and switches the
// run's devices off through the command road.
Service<automation::AutomationService> StartAutomationService(db::Database& db, HardwareFloor& hw,
                                                              hardware::DeviceCommandService& commands,
                                                              hardware::SensorReader& reader) {
  auto automation = std::make_shared<automation::AutomationService>(automation::AutomationService::Options{
      .db = db,
      .bus = bus::GetBus(),
      .hardware = std::make_shared<automation::HardwareBridge>(db, hw.conversion->units, commands, reader),
      .clock = nullptr});
  automation::AutomationService* a = automation.get();
  // A run cut so is left as a kill leaves it: the scheduler records nothing of it and its session
  // stays "RUNNING", so the next start's crash recovery pauses the plan with a report.
  return {automation,
          {{StopStage::kHaltProducers, "cutting the flow run", [a] { a->BeginShutdown(); }},
           {StopStage::kProducers, "stopping the flow run and switching its devices off", [a] { a->Shutdown(); }}}};
}

// The two recorders, each with its intake and writer task; the bus's stop closes their intakes,
// and each then writes what it still holds. A recorder that cannot start is logged and the
// process goes on without that history.
struct Recorders {
  std::unique_ptr<history::HistorianService> history;
  std::unique_ptr<history::SystemEventRecorder> systemEvents;
};

Service<Recorders> StartRecorders(db::Database& db, TimeService& time) {
  auto recorders = std::make_shared<Recorders>();
  Recorders* r = recorders.get();
  r->history = std::make_unique<history::HistorianService>(db, time);
  if (Status st = r->history->Subscribe(bus::GetBus()); !st)
    log::Error("Flow history recorder not started", {{"error", st.error()}});
  r->systemEvents = std::make_unique<history::SystemEventRecorder>(db);
  if (Status st = r->systemEvents->Subscribe(bus::GetBus()); !st)
    log::Error("System event recorder not started", {{"error", st.error()}});
  return {recorders, {Releasing(StopStage::kBusReaders, "writing the last history and system events", [r] {
            r->systemEvents->Stop();
            r->history->Stop();
          })}};
}

// The nightly compaction of the old traces into buckets and yearly archives, on its own task. Its
// stop ends a wait at once and a pass between two batches.
Service<history::CompactionWorker> StartCompactionWorker(db::Database& db, TimeService& time) {
  auto worker = std::make_shared<history::CompactionWorker>(db, time);
  if (Status st = worker->Start(); !st) log::Error("Compaction Worker not started", {{"error", st.error()}});
  history::CompactionWorker* w = worker.get();
  return {worker, {{StopStage::kServices, "stopping the nightly compaction", [w] { w->Stop(); }}}};
}

// The one-time backfill of the journal's snapshots and the buckets, on a task of its own while its
// marker is absent. Its stop ends it between two batches; the next start resumes it.
struct Backfill {
  Backfill(db::Database& db, TimeService& time)
      : journal(db, time), compaction(db, time), worker(db, journal, compaction, time) {}
  history::JournalAggregator journal;
  history::CompactionWorker compaction;
  history::BackfillWorker worker;
  std::jthread task;
};
Service<Backfill> StartBackfill(db::Database& db, TimeService& time) {
  auto b = std::make_shared<Backfill>(db, time);
  if (b->worker.NeedsRun()) {
    log::Info("🔄 Running initial data backfill (one-time operation)...");
    b->task = std::jthread([w = &b->worker](std::stop_token stop) {
      auto outcome = w->Run(stop);
      if (!outcome)
        log::Error("Backfill failed", {{"error", outcome.error()}});
      else if (*outcome == history::BackfillOutcome::Completed)
        log::Info("✅ Backfill completed successfully");
      else
        log::Info("Backfill stopped before its end; the next start resumes it");
    });
  }
  Backfill* p = b.get();
  return {b, {{StopStage::kServices, "stopping the one-time backfill", [p] {
                 p->task.request_stop();
                 if (p->task.joinable()) p->task.join();
                 p->journal.Stop();
               }}}};
}

// The active plan over the database, the flow runs and the grower's calendar; it reacts to flow
// time-outs from here on. Its unload reads the events the recorder has written, so it waits for
// the recorder to catch up first. Its pause and crash timers must not resume the plan while the
// runs stop.
Service<scheduling::ActivePlanService> StartActivePlanService(db::Database& db, TimeService& time,
                                                              automation::AutomationService& automation,
                                                              Recorders& recorders) {
  struct Parts {
    std::unique_ptr<bridges::AutomationEngineStatus> engineStatus;  // the plan's view of the runs
    std::unique_ptr<scheduling::ActivePlanService> plans;           // owns the pause timer's task
  };
  auto parts = std::make_shared<Parts>();
  parts->engineStatus = std::make_unique<bridges::AutomationEngineStatus>(automation);
  parts->plans = std::make_unique<scheduling::ActivePlanService>(
      scheduling::ActivePlanService::Options{.db = db,
                                             .bus = bus::GetBus(),
                                             .engine = parts->engineStatus.get(),
                                             .calendar = &time,
                                             .waitForEventRecords = [&recorders] {
                                               if (recorders.systemEvents) (void)recorders.systemEvents->WaitIdle();
                                             }});
  parts->plans->InitService();
  scheduling::ActivePlanService* plans = parts->plans.get();
  return {std::shared_ptr<scheduling::ActivePlanService>(parts, plans),
          {{StopStage::kHaltProducers, "stopping the active plan's pause and crash timers",
            [plans] { plans->Shutdown(); }}}};
}

// This machine's stable identifier for the remote link: /etc/machine-id, or "" (the link then
// names the node after the host).
std::string MachineId() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  return std::string(TrimSpace(id));
}

// The optional link to a remote hub; its snapshots read the devices, the active plan and the live
// index values. It publishes, so it stops before the bus is drained: its loop and ping tasks are
// joined there.
struct RemoteLink {
  std::unique_ptr<remote::SnapshotProvider> snapshot;
  std::unique_ptr<remote::LinkClientManager> link;
};
Service<remote::LinkClientManager> StartRemoteLink(db::Database& db, TimeService& time, Indices& ix) {
  auto parts = std::make_shared<RemoteLink>();
  parts->snapshot = std::make_unique<remote::SnapshotProvider>(
      remote::SnapshotProvider::Options{.db = db, .indices = ix.matcherView.get(), .time = &time});
  parts->link = std::make_unique<remote::LinkClientManager>(
      remote::LinkClientManager::Options{.snapshot = parts->snapshot.get()});
  remote::SetHardwareIDProvider(MachineId);
  (void)parts->link->Start();
  remote::LinkClientManager* link = parts->link.get();
  return {std::shared_ptr<remote::LinkClientManager>(parts, link),
          {{StopStage::kServices, "stopping the remote link", [link] { link->Stop(); }}}};
}

// --- 9. The scheduler and the flow guards ---

struct SchedulerParts {
  explicit SchedulerParts(scheduling::ActivePlanService& p) : plans(p) {}
  // The plan holds the scheduler as its control; it lets go of it first.
  ~SchedulerParts() { plans.SetScheduler(nullptr); }
  scheduling::ActivePlanService& plans;
  std::unique_ptr<bridges::HardwareUnits> thresholdUnits;  // the trigger matcher's units
  std::shared_ptr<scheduling::Scheduler> scheduler;        // the plan's windows, on its loop task
  std::shared_ptr<history::JournalAggregator> journal;     // freezes each window that ends
  std::unique_ptr<history::RunRecordRoad> records;         // what the journal waits for at a window end
};

// The scheduler over the plan, the flow runs and the devices, handed to the plan as its
// scheduler; a second flow guard serves the plan's start audit. It produces outputs: the stop
// lets it start no run any more (the plan row stays as it is, for the next start), then waits for
// its loop and its runs' tasks, which end with the run the engine's stop cuts.
Service<scheduling::Scheduler> BuildSchedulerAndFlowGuard(db::Database& db, TimeService& time,
                                                          scheduling::ActivePlanService& plans,
                                                          automation::AutomationService& automation, HardwareFloor& hw,
                                                          hardware::SensorReader& reader, Indices& ix,
                                                          Recorders& recorders) {
  auto parts = std::make_shared<SchedulerParts>(plans);
  parts->thresholdUnits = std::make_unique<bridges::HardwareUnits>(hw.conversion->units);
  parts->records = std::make_unique<history::RunRecordRoad>(automation, *recorders.history);
  parts->journal = std::make_shared<history::JournalAggregator>(
      db, time, history::JournalAggregator::Options{.records = parts->records.get()});
  parts->scheduler = scheduling::NewScheduler(scheduling::Scheduler::Options{
      .db = db,
      .bus = bus::GetBus(),
      .plans = plans,
      .time = time,
      .engine = std::make_shared<bridges::AutomationFlowStarter>(automation),
      .sensors = std::make_shared<bridges::HardwareSensors>(reader, db, db::SensorAverageOptions{.time = &time}),
      .guard = bridges::MakeHardwareFlowGuard(db, *hw.service),
      .units = parts->thresholdUnits.get(),
      .journal = parts->journal});
  parts->scheduler->Matcher().SetIndices(ix.matcherView.get());
  plans.SetScheduler(parts->scheduler);
  plans.SetFlowGuard(bridges::MakeHardwareFlowGuard(db, *hw.service));
  scheduling::Scheduler* s = parts->scheduler.get();
  return {std::shared_ptr<scheduling::Scheduler>(parts, s),
          {{StopStage::kHaltProducers, "the scheduler starts no run any more", [s] { s->BeginShutdown(); }},
           {StopStage::kProducers, "stopping the scheduler's loop", [s] { s->Shutdown(); }},
           {StopStage::kServices, "saving the last window snapshots", [j = parts->journal.get()] { j->Stop(); }}}};
}

// The key of the providers' secrets and the bots of the enabled Telegram providers, started one
// after another here, each waiting for its token check; before "SYSTEM_STARTUP", which the
// notifications hear. A bot's "/stop" stops the plan and publishes, so the bots stop (their polls,
// menu calls and requests in flight ended, their tasks joined) before the bus is drained.
Service<notify::NotificationFloor> StartNotificationService(db::Database& db, const config::Config& cfg,
                                                            scheduling::ActivePlanService& plans) {
  std::shared_ptr<notify::NotificationFloor> floor =
      notify::InitService({.db = db, .plans = plans, .config = cfg.Notifications});
  log::Info("🔔 Notification Service initialized");
  notify::NotificationFloor* f = floor.get();
  return {floor, {{StopStage::kServices, "stopping the Telegram bots", [f] { f->Stop(); }}}};
}

void PublishStartup(const config::Config& cfg) {
  bus::GetBus().Publish("SYSTEM_STARTUP",
                        bus::MakeEvent("SYSTEM_STARTUP", json::Map({{"version", Version()}, {"mode", cfg.Server.Mode}}),
                                       bus::NowUnixSeconds()));
}

// Whether a newer version exists: asked once now in the background, so start-up does not wait for
// the vendor's server, and then at each local midnight of the operating system's zone. A manual
// check ends its exchange only when asked to, and the server's stop waits for its handlers: the
// checker stops with the server's listener.
Service<UpdateChecker> StartUpdateChecker() {
  auto updates = std::make_shared<UpdateChecker>(
      UpdateChecker::Options{.changelogUrl = ChangelogUrl(UpdateBaseUrl()), .currentVersion = Version()});
  updates->CheckAsync();
  updates->StartPeriodic();
  UpdateChecker* u = updates.get();
  return {updates, {{StopStage::kRequests, "stopping the update checker", [u] { u->Stop(); }}}};
}

// --- 10. Crash recovery, then the scheduler ---

// First what the end of the last process cut off, plan or none: the devices of every run still
// recorded as running are owed an OFF in the ledger of owed OFFs (sent by its tasks, retried until
// the board confirms it, across restarts) and the runs are marked aborted; a plan whose
// run was cut is paused with a crash report that the grower (or its time-out) resolves. Then a
// plan row in any status means the scheduler takes it up again; it idles unless the plan is
// running. Without one the scheduler waits for a plan start.
Service<scheduling::EmergencyOff> RecoverActivePlan(scheduling::ActivePlanService& plans,
                                                    scheduling::Scheduler& scheduler,
                                                    hardware::DeviceCommandService& commands) {
  auto emergencyOff = std::make_shared<scheduling::EmergencyOff>(scheduling::EmergencyOff::Options{
      .owe = [&commands](const std::string& deviceId) { return commands.Owe(deviceId, "crash-recovery"); }});
  auto plan = plans.GetActivePlan();
  if (plan) log::Info("🔄 Checking for unclean shutdown / crash recovery...", {{"plan", plan->Name}});
  auto crashed = plans.RecoverFromCrash(*emergencyOff);
  if (!plan) return {emergencyOff};
  if (!crashed) {
    // The cut run is neither paused nor settled: a scheduler started now could run its trigger
    // from the beginning again (a second dose).
    log::Error("Failed to start scheduler: the run a crash cut off could not be recorded",
               {{"error", crashed.error()}});
    return {emergencyOff};
  }
  if (*crashed) log::Warn("⚠️ Crash detected and recovered. ActivePlan is paused until resolved.");
  if (Status st = scheduler.Start({}); !st) {
    log::Error("Failed to start scheduler", {{"error", st.error()}});
    return {emergencyOff};
  }
  log::Info("✅ Scheduler started successfully");
  return {emergencyOff};
}

// --- 11. The WebSocket channel ---

// The hub loop and the bridge of bus events to the browser, with the automation's live queue
// attached; GET /ws joins it once the server exists. A bus subscriber: it closes after the bus.
Service<http::PushChannel> StartPushChannel(automation::AutomationService& automation) {
  struct Parts {
    std::unique_ptr<http::PushChannel> push;
    std::jthread observerLine;
  };
  auto parts = std::make_shared<Parts>();
  parts->push = std::make_unique<http::PushChannel>(bus::GetBus());
  parts->push->Start();
  automation.AttachToWebSocket(*parts->push);
  parts->observerLine = std::jthread([] {
    std::printf("\n--- 👁️ AUTOMATION OBSERVER ACTIVE 👁️ ---\n");
    std::fflush(stdout);
  });
  return {std::shared_ptr<http::PushChannel>(parts, parts->push.get()),
          {Releasing(StopStage::kBusReaders, "closing the WebSocket channel")}};
}

Service<ModuleService> StartModuleService() { return {std::make_shared<ModuleService>("modules")}; }

// The tool gateway: the eleven tools over the services they read and command through, and the
// gateway object the two REST families use. None when mcp.enabled is false, or when the tools
// could not be registered (logged; start-up goes on without it). The server stops before it in the
// same stage, so the audit entries of the last queries are written before the services go.
struct AgentGateway {
  std::shared_ptr<gateway::MCPServer> server;
};
Service<AgentGateway> StartAgentGateway(const gateway::ToolServices& services) {
  auto g = std::make_shared<AgentGateway>();
  auto server = gateway::InitServer(services.db, gateway::MakeTools(services), Version());
  if (server.ok()) {
    g->server = std::move(*server);
  } else {
    log::Error("Failed to initialize MCP server", {{"error", server.error()}});
  }
  gateway::MCPServer* s = g->server.get();
  return {g, {{StopStage::kServices, "writing the agent audit log's last entries", [s] {
                 if (s != nullptr) s->audit.Shutdown();
               }}}};
}

// The journal's scan for past windows without a snapshot, 5 s after start-up on a task of its own.
// Its stop ends the wait, or the scan after its current window.
Service<history::JournalAggregator> StartJournalRecovery(db::Database& db, TimeService& time) {
  auto journal = std::make_shared<history::JournalAggregator>(db, time);
  journal->RecoverMissingSnapshots();
  history::JournalAggregator* j = journal.get();
  return {journal, {{StopStage::kServices, "stopping the journal's recovery scan", [j] { j->Stop(); }}}};
}

// Board discovery by broadcast probe; it reads the controller templates.
Service<board::DiscoveryService> StartDiscovery(HardwareFloor& hw) {
  return {std::make_shared<board::DiscoveryService>(hardware::DiscoveryTemplateLookup(*hw.templates))};
}

// --- 12. The HTTP server and the stop path ---

// The one stop path, whatever asked for it. The lifecycle runs the stop's first half through its
// hooks, in its order: the list's stages up to the server's listener, "SYSTEM_SHUTDOWN", the
// stages up to the outputs, its pause, then the server's own stop; `Main` then runs the rest.
struct Lifecycle {
  std::unique_ptr<LifecycleService> service;
  // The server, handed in by its own step: it is built after the routes, which need the lifecycle.
  std::atomic<http::Server*> server{nullptr};
};

std::unique_ptr<Lifecycle> StartLifecycle(StartList& start, platform::BrowserManager& browser,
                                          const config::Config& cfg, int argc, char** argv) {
  auto lifecycle = std::make_unique<Lifecycle>();
  Lifecycle* l = lifecycle.get();
  l->service = std::make_unique<LifecycleService>(
      LifecycleService::Hooks{
          .stopServer = [l](std::chrono::milliseconds limit) -> std::string {
            http::Server* server = l->server.load();
            if (server == nullptr) return {};
            auto st = server->Shutdown(limit);
            return st.ok() ? std::string() : st.error().Message();
          },
          .closeWindows = [&browser] { browser.Close(); },
          .announce =
              [&cfg](bool restart) {
                bus::GetBus().Publish(
                    "SYSTEM_SHUTDOWN",
                    bus::MakeEvent("SYSTEM_SHUTDOWN",
                                   json::Map({{"version", Version()}, {"mode", cfg.Server.Mode}, {"restart", restart}}),
                                   bus::NowUnixSeconds()));
              },
          // A pump in a timed run or with an armed auto-off must not outlive the process; an
          // output simply switched on stays as it is.
          .switchOffOutputs = [&start] { start.StopThrough(StopStage::kOutputs); },
          .stopAccepting = [&start] { start.StopThrough(StopStage::kRequests); }},
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  return lifecycle;
}

// The UI window, once the port answers.
Service<std::jthread> StartBrowserOpener(platform::BrowserManager& browser, const std::string& port) {
  return {std::make_shared<std::jthread>([&browser, port] {
            std::string url = std::string("http://") + platform::kLoopbackHost + ":" + port;
            if (WaitUntilReady(port, std::chrono::seconds(5))) {
              browser.Start(url);
            } else {
              log::Warn("Server took too long to start, skipping auto-browser open", {{"url", url}});
            }
          }),
          {Releasing(StopStage::kServices, "waiting for the browser window's opener")}};
}

// Listens on all interfaces, on its own task; a port that cannot be served ends the process.
// GET /ws goes to the push channel, and the lifecycle's signal watcher starts with it.
Service<http::Server> StartServer(const std::string& port, http::Handler handler, http::PushChannel& push,
                                  Lifecycle& lifecycle) {
  struct Parts {
    std::unique_ptr<http::Server> server;
    std::jthread serving;
  };
  auto parts = std::make_shared<Parts>();
  log::Info("Server listening...", {{"address", ":" + port}});
  http::ServerOptions serverOptions;
  serverOptions.bodyLimitFor = UploadBodyLimit;  // firmware images are larger than other bodies
  parts->server = std::make_unique<http::Server>(std::move(handler), std::move(serverOptions));
  http::Server* server = parts->server.get();
  push.AttachTo(*server);
  lifecycle.server = server;
  lifecycle.service->WatchSignals();
  parts->serving = std::jthread([server, port] {
    Status st = server->Listen(port);
    if (st.ok()) st = server->Serve();
    if (!st.ok()) {
      platform::FatalAlert("VornaMarks Startup Error", "Server failed to start: " + st.error().Message() +
                                                           "\nPlease check if port " + port +
                                                           " is already in use by another application.");
      log::Fatal("Server failed to start", {{"error", st.error()}});
    }
  });
  // Its destruction waits for the handlers still running.
  return {std::shared_ptr<http::Server>(parts, server),
          {{StopStage::kRequests, "no new connections", [server] { server->StopAccepting(); }},
           Releasing(StopStage::kServices, "closing the server", [&lifecycle] { lifecycle.server = nullptr; })}};
}

}  // namespace

int Main(int argc, char** argv) {
  // The base of the uptime that GET /api/system/status reports.
  const auto started = std::chrono::steady_clock::now();
  LifecycleService::BlockStopSignals();
  const FileTree& files = EmbeddedFS::Get();

  // 1. Name resolution for outgoing connections, and the version.
  dns::InitDNSResolver();
  InitVersion(files);

  // 2. The configuration, and the debug console.
  config::LoadConfig();
  const config::Config& cfg = config::Get();
  const bool debugMode = cfg.Server.Mode == "debug";
  if (HasDebugArg(argc, argv) || debugMode) platform::ShowConsole();

  // 3. One instance per machine.
  platform::CheckAndLock(cfg.Server.Port);

  // 4. The logger, the waits a test may shorten, the database and the bus.
  log::InitLogger(debugMode ? "DEBUG" : "INFO");
  log::Debug("Configuration loaded",
             {{"mode", cfg.Server.Mode}, {"port", cfg.Server.Port}, {"database", cfg.Database.Path}});
  const WaitOverrides waits = ReadWaitOverrides();
  // The trust and the base addresses of every outgoing exchange, read once; what is wrong is logged.
  web::InitOutgoing();
  db::Database& db = OpenDatabase(cfg);
  StartList start;
  start.Add(TheEventBus());

  // 5. The custom-template folders and the hardware service.
  CreateCustomTemplateFolders();
  HardwareFloor& hw = start.Add(StartHardwareService(db, files, waits));

  // 6. The time service, MQTT, the inventory's services, the drivers, the indices, the command
  // road, the read pipeline and the firmware service.
  TimeService& time = start.Add(StartTimeService(db));
  start.Add(StartMqttBrokerAndClient(cfg, hw));
  inventory::DeviceService& devices = start.Add(RepairChildDevices(db, hw));
  inventory::ControllerService& controllers = start.Add(StartControllerService(db, hw));
  inventory::OTAService& ota = start.Add(StartOTAService(db, hw, cfg));
  BoardRecords& boards = start.Add(StartRelayExpanderTemplateServices(db, hw, devices));
  inventory::ControllerBusContext& busTools = start.Add(StartBusTools(db, hw));
  board::Registry& drivers = start.Add(FillDriverRegistry());
  ai::Manager& assistant = start.Add(StartAIManager(db, hw));
  Indices& ix = start.Add(StartIndices(db, time, devices, files));
  indices::ConclusionsService& conclusions = start.Add(StartConclusions(db, time, ix, files));
  analytics::ResourceProfileService& resourceProfiles = start.Add(StartResourceProfiles(db));
  const analytics::AdvisorService& advisor = start.Add(StartAdvisor(db));
  hardware::DeviceCommandService& commands = start.Add(StartCommandService(db, hw, drivers, devices, boards));
  hardware::SensorReader& reader = start.Add(StartSensorReader(db, hw, drivers, commands));
  inventory::FirmwareService& firmware = start.Add(StartFirmwareService(files));

  // 7. In the background: the pre-connection of the controllers and the deep-sleep receiver.
  start.Add(StartPreconnect(db, hw));
  start.Add(StartDeepSleepReceiver(db, hw, reader));

  // 8. The automation service, the recorders and the active plan.
  automation::AutomationService& automation = start.Add(StartAutomationService(db, hw, commands, reader));
  Recorders& recorders = start.Add(StartRecorders(db, time));
  start.Add(StartCompactionWorker(db, time));
  start.Add(StartBackfill(db, time));
  scheduling::ActivePlanService& plans = start.Add(StartActivePlanService(db, time, automation, recorders));
  // The remote link, once the plan its snapshots read is there.
  remote::LinkClientManager& remoteLink = start.Add(StartRemoteLink(db, time, ix));

  // 9. The scheduler and the flow guards; the notifications (which the bots' "/stop" reaches the
  // plan from); "SYSTEM_STARTUP", once every subscriber that must see it is subscribed; the
  // update checker.
  scheduling::Scheduler& scheduler =
      start.Add(BuildSchedulerAndFlowGuard(db, time, plans, automation, hw, reader, ix, recorders));
  notify::NotificationFloor& notifications = start.Add(StartNotificationService(db, cfg, plans));
  PublishStartup(cfg);
  UpdateChecker& updates = start.Add(StartUpdateChecker());

  // 10. Crash recovery, then the scheduler; then the OFFs owed from before a restart or a crash,
  // and those crash recovery just added, each once: the due and held ones now, the rest at their
  // time.
  start.Add(RecoverActivePlan(plans, scheduler, commands));
  commands.StartAutoOff();

  // 11. The WebSocket channel.
  http::PushChannel& push = start.Add(StartPushChannel(automation));
  ModuleService& modules = start.Add(StartModuleService());
  AgentGateway& agentGateway = start.Add(StartAgentGateway({.db = db,
                                                            .time = time,
                                                            .plans = plans,
                                                            .devices = devices,
                                                            .reader = reader,
                                                            .commands = commands,
                                                            .units = hw.conversion->units,
                                                            .notifications = notifications.service.get()}));
  start.Add(StartJournalRecovery(db, time));
  board::DiscoveryService& discovery = start.Add(StartDiscovery(hw));

  // 12. The HTTP server: the middleware, the web UI, the route table, /health and /ws; the
  // browser window; the one stop path. The UI window manager lives to the very end: the stop
  // path closes the windows through it.
  platform::BrowserManager browser;
  std::unique_ptr<Lifecycle> lifecycle = StartLifecycle(start, browser, cfg, argc, argv);
  const RouteServices routes{.db = db,
                             .configFiles = files,
                             .modules = modules,
                             .lifecycle = *lifecycle->service,
                             .browser = browser,
                             .time = time,
                             .templates = *hw.templates,
                             .hardware = *hw.service,
                             .ports = *hw.ports,
                             .commands = commands,
                             .reader = reader,
                             .units = hw.conversion->units,
                             .controllers = controllers,
                             .devices = devices,
                             .busTools = busTools,
                             .relays = *boards.relays,
                             .expanders = *boards.expanders,
                             .serviceActions = *boards.serviceActions,
                             .port = cfg.Server.Port,
                             .discovery = discovery,
                             .updates = updates,
                             .started = started,
                             .firmware = &firmware,
                             .ota = &ota,
                             .automation = &automation,
                             .activePlans = &plans,
                             .scheduler = &scheduler,
                             .indices = ix.service.get(),
                             .notifications = notifications.service.get(),
                             .conclusions = &conclusions,
                             .remoteLink = &remoteLink,
                             .resourceProfiles = &resourceProfiles,
                             .advisor = &advisor,
                             .ai = &assistant,
                             .agentGateway = agentGateway.server.get(),
                             .secrets = hw.secrets.get()};
  auto handler = http::BuildApp(
      cfg, [&routes](http::Router& router) { RegisterRouteTable(router, routes); }, files);
  if (!handler.ok()) log::Fatal(handler.error().Message(), {{"error", handler.error().Root().Message()}});
  PrintWelcomeMessage(cfg.Server.Port, platform::GetNetworkInterfaces());
  if (cfg.Server.OpenBrowser) start.Add(StartBrowserOpener(browser, cfg.Server.Port));
  start.Add(StartServer(cfg.Server.Port, std::move(*handler), push, *lifecycle));

  // 13. The tray's loop on the main thread, with the stop path waiting beside it; when the tray
  // loop ends on its own the process ends at once, without the stop path.
  std::stop_source trayStop;
  std::optional<bool> restart;
  std::jthread shutdown([&] {
    restart = lifecycle->service->WaitShutdown();
    trayStop.request_stop();
  });
  // The tray's port is server.port, set just before its loop starts.
  platform::Tray tray(browser, *lifecycle->service, cfg.Server.Port);
  platform::RunTrayLoop(tray, trayStop.get_token());
  if (!trayStop.stop_requested()) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  shutdown.join();
  start.Stop();
  lifecycle->service->Finish(restart.value_or(false));
}

}  // namespace vm::app
