// The device REST answers over a SQLite file of 102 devices on 6 controllers, beside the bare work:
// SQLite itself building a comparable joined JSON of the same rows in process
// (json_group_array(json_object(...)) over the devices joined to their controllers).
//
// The installation mixes what the list answer has to carry: devices with a catalog template,
// Modbus parents with children (whose template is a per-answer copy carrying the parent's slave
// id), devices on relay boards (no controller), one with a template that is not loaded, last
// readings, tags and display units. Counters p50_us / p99_us are over every iteration of the run;
// bytes is the answer's size.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Statement.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "core/http_message.h"
#include "core/json.h"
#include "core/log.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/init_db.h"
#include "db/sql_values.h"
#include "hardware/port_orchestrator.h"
#include "hardware/template_manager.h"
#include "inventory/device_api.h"
#include "inventory/device_service.h"

namespace {

namespace fs = std::filesystem;
using vm::bench::Must;
using vm::bench::Percentile;
using vm::json::Value;

constexpr int kRestControllers = 6;
constexpr int kDevicesPerController = 17;  // 102 in all

const char* const kControllerTypes[] = {"ESP32_WROOM_32", "Arduino_Uno_R4_WiFi", "Arduino_Mega_2560"};
const char* const kSensorTemplates[] = {
    "dht22_temp", "ph_v2_dfrobot",     "ec_v2_dfrobot", "capacitive_soil_moisture", "ds18b20_waterproof_temp_sensor",
    "hc_sr04",    "water_flow_sensor", "tds_v1_dfrobot"};

class RestRig {
 public:
  RestRig() {
    vm::log::Init(vm::log::Options{.level = "WARN", .file = "", .toStdout = true});
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vm_rest_bench_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    fs::create_directories(dir_);
    auto db = vm::db::OpenAndMigrate((dir_ / "vm.db").string(), false);
    if (!db.ok()) throw std::runtime_error("database: " + db.error().Message());
    db_ = std::move(*db);
    templates_ = std::make_unique<vm::hardware::TemplateManager>(dir_ / "custom_templates");
    templates_->InitTemplatesEmbedded(vm::EmbeddedFS::Get());
    ports_ = std::make_unique<vm::hardware::PortOrchestrator>(*db_, *templates_);
    service_ = std::make_unique<vm::inventory::DeviceService>(*db_, bus_, *templates_, *ports_);
    api_ = std::make_unique<vm::inventory::DeviceApi>(vm::inventory::DeviceApi{*service_, *db_});
    Fill();
  }
  ~RestRig() {
    api_.reset();
    service_.reset();
    ports_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  vm::inventory::DeviceApi& Api() { return *api_; }
  vm::db::Database& DB() { return *db_; }
  // A child of a Modbus parent (parent read, template copy, controller) and a plain sensor.
  static std::string ChildId() { return "dev-0-01"; }
  static std::string PlainId() { return "dev-0-05"; }

 private:
  static std::string DeviceId(int c, int k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "dev-%d-%02d", c, k);
    return buf;
  }

  void AddController(int c) {
    const std::string type = kControllerTypes[c % 3];
    Value ports = vm::json::Map();
    if (auto tpl = templates_->GetControllerTemplate(type)) {
      for (const auto& entry : tpl->at("ports")) {
        if (!entry.is_object() || !entry.contains("id")) continue;
        Value port = entry;
        vm::json::MapSet(port, "isOccupied", false);
        vm::json::MapSet(ports, entry["id"].get<std::string>(), std::move(port));
      }
    }
    Must(db_->Try([&](SQLite::Database& conn) {
      SQLite::Statement q(conn,
                          "INSERT INTO controllers (id, name, type, status, is_active, ports, capabilities, "
                          "features, conn_type, conn_ip, conn_port, conn_mqtt_auth, electrical_specs, "
                          "created_at, updated_at, operation_mode, sleep_interval, wifi_retries, "
                          "wifi_retry_delay) VALUES (?, ?, ?, 'online', 1, ?, '[\"PING\",\"READ\"]', "
                          "'[\"ota\"]', 'network', '127.0.0.1', 4210, 'grower:secret', '{\"adc_max\":0}', "
                          "'2026-01-02 03:04:05+00:00', '2026-01-02 03:04:05+00:00', 'always_on', 1800, 3, 5)");
      q.bind(1, "ctl-" + std::to_string(c));
      q.bind(2, "Controller " + std::to_string(c));
      q.bind(3, type);
      q.bind(4, vm::json::Dump(ports));
      q.exec();
      SQLite::Statement r(conn,
                          "INSERT INTO relays (id, name, status, controller_id, channels) VALUES (?, ?, "
                          "'online', ?, '[{\"channelIndex\":0},{\"channelIndex\":1}]')");
      r.bind(1, "relay-" + std::to_string(c));
      r.bind(2, "Relay " + std::to_string(c));
      r.bind(3, "ctl-" + std::to_string(c));
      r.exec();
    }),
         "controller");
  }

  void AddDevice(int c, int k) {
    const std::string ctl = "ctl-" + std::to_string(c);
    Value d = Value::object();
    d["id"] = DeviceId(c, k);
    d["name"] = "Device " + std::to_string(c) + "." + std::to_string(k);
    d["type"] = k >= 14 ? "ACTUATOR" : "SENSOR";
    d["isEnabled"] = true;
    d["status"] = k % 5 == 0 ? "offline" : "online";
    d["controllerOrder"] = k;
    d["dashboardOrder"] = c * kDevicesPerController + k;
    d["created_at"] = "2026-01-02T03:04:" + std::to_string(10 + k) + "Z";
    d["updated_at"] = "2026-01-02T05:00:00Z";
    Value config = Value::object();
    Value hardware = Value::object();
    if (k == 0) {  // a Modbus parent
      config["driverId"] = "ec_rs485_aliexpress";
      config["slaveId"] = 3 + c;
      config["baudRate"] = 9600;
      hardware["parentId"] = ctl;
      hardware["port"] = "D16";
    } else if (k <= 2) {  // its children reach the board through it
      d["parentDeviceId"] = DeviceId(c, 0);
      config["driverId"] = k == 1 ? "ec_rs485_aliexpress_temp" : "ec_rs485_aliexpress";
    } else if (k >= 14) {  // actuators on the relay board, or straight on a port
      config["driverId"] = k == 16 ? "valve_motorized_generic" : "pump_generic";
      if (k == 16) {
        hardware["parentId"] = ctl;
        hardware["port"] = "D4";
      } else {
        hardware["relayId"] = "relay-" + std::to_string(c);
        hardware["channel"] = k - 14;
      }
    } else if (k == 13) {
      config["driverId"] = "no_such_template";
    } else {
      config["driverId"] = kSensorTemplates[(c + k) % std::size(kSensorTemplates)];
      config["activeRole"] = "primary";
      config["sampling"] = Value::object({{"count", 3}, {"delayMs", 100}});
      hardware["parentId"] = ctl;
      hardware["port"] = "D" + std::to_string(k + 10);
      hardware["pin"] = k + 10;
      d["tags"] = Value::array({"zone-" + std::to_string(c), "bench"});
      d["displayUnits"] = vm::json::Map({{"temperature", "C"}});
      d["lastReading"] =
          Value::object({{"value", 20.5 + k}, {"raw", 512}, {"unit", "C"}, {"timestamp", "2026-01-02T05:00:00Z"}});
      d["metadata"] = Value::object({{"note", "bench row"}});
    }
    d["config"] = std::move(config);
    d["hardware"] = std::move(hardware);
    auto device = vm::db::Device::FromJson(d);
    if (!device.ok()) throw std::runtime_error("device: " + device.error().Message());
    Must(vm::db::InsertDevice(*db_, *device), "insert device");
  }

  void Fill() {
    for (int c = 0; c < kRestControllers; ++c) {
      AddController(c);
      for (int k = 0; k < kDevicesPerController; ++k) AddDevice(c, k);
    }
  }

  fs::path dir_;
  std::unique_ptr<vm::db::Database> db_;
  vm::bus::EventBus bus_;
  std::unique_ptr<vm::hardware::TemplateManager> templates_;
  std::unique_ptr<vm::hardware::PortOrchestrator> ports_;
  std::unique_ptr<vm::inventory::DeviceService> service_;
  std::unique_ptr<vm::inventory::DeviceApi> api_;
};

RestRig& SharedRestRig() {
  static RestRig rig;
  return rig;
}

// The calling thread's CPU time in microseconds: on a shared machine the wall clock also counts the
// time other processes had the core.
double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Runs `once` per iteration (answering the answer's size, 0 on failure) and reports percentiles of
// the wall time (p50_us, p99_us) and of the thread's CPU time (cpu_p50_us).
template <typename F>
void MeasureWithCpu(benchmark::State& state, F once) {
  std::vector<double> micros;
  std::vector<double> cpu;
  micros.reserve(1 << 16);
  cpu.reserve(1 << 16);
  size_t bytes = 0;
  for (auto _ : state) {
    const double c0 = ThreadCpuMicros();
    const auto t0 = std::chrono::steady_clock::now();
    bytes = once();
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = ThreadCpuMicros();
    if (bytes == 0) {
      state.SkipWithError("no answer");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    cpu.push_back(c1 - c0);
  }
  std::sort(micros.begin(), micros.end());
  std::sort(cpu.begin(), cpu.end());
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["cpu_p50_us"] = Percentile(cpu, 0.50);
  state.counters["bytes"] = static_cast<double>(bytes);
}

size_t AnswerSize(vm::http::Response (*handler)(vm::inventory::DeviceApi&, vm::http::Request&), const std::string& id) {
  vm::http::Request req;
  req.method = "GET";
  if (!id.empty()) req.params["id"] = id;
  vm::http::Response res = handler(SharedRestRig().Api(), req);
  benchmark::DoNotOptimize(res.body.data());
  return res.status == 200 ? res.body.size() : 0;
}

// GET /api/hardware/devices through the real handler.
void BM_RestDeviceList(benchmark::State& state) {
  MeasureWithCpu(state, [] { return AnswerSize(vm::inventory::GetDevices, ""); });
  // The process's resident memory after the list's load (run it alone for a figure of its own).
  state.counters["rss_mb"] = vm::bench::ResidentMB();
}
BENCHMARK(BM_RestDeviceList)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The bare work: SQLite reads the same rows, joins each to its controller (its own, or its parent
// device's) and builds the JSON array itself. No templates: SQLite has none.
void BM_SqliteDeviceListJson(benchmark::State& state) {
  static const char* const kSql =
      "SELECT json_group_array(json(row)) FROM (SELECT json_object("
      "'id', d.id, 'name', d.name, 'model', d.model, 'analyticsLabel', d.analytics_label, 'type', d.type, "
      "'isEnabled', json(CASE WHEN d.is_enabled THEN 'true' ELSE 'false' END), 'status', d.status, "
      "'subStatus', d.sub_status, 'lastConnectionCheck', d.last_connection_check, 'tags', json(d.tags), "
      "'group', d.`group`, 'hardware', json(d.hardware), 'config', json(d.config), 'metadata', json(d.metadata), "
      "'dashboardPinned', json(CASE WHEN d.dashboard_pinned THEN 'true' ELSE 'false' END), "
      "'dashboardOrder', d.dashboard_order, 'controllerOrder', d.controller_order, 'baseUnit', d.base_unit, "
      "'displayUnit', d.display_unit, 'displayUnits', json(d.display_units), 'calibrations', json(d.calibrations), "
      "'lastReading', json(d.last_reading), 'resourceRole', d.resource_role, 'parentDeviceId', d.parent_device_id, "
      "'parentController', CASE WHEN c.id IS NULL THEN NULL ELSE json_object("
      "'id', c.id, 'name', c.name, 'description', c.description, 'macAddress', c.mac_address, 'type', c.type, "
      "'status', c.status, 'lastConnectionCheck', c.last_connection_check, "
      "'isActive', json(CASE WHEN c.is_active THEN 'true' ELSE 'false' END), 'ports', json(c.ports), "
      "'capabilities', json(c.capabilities), 'features', json(c.features), 'connection', json_object("
      "'type', c.conn_type, 'serialPort', c.conn_serial_port, 'baudRate', c.conn_baud_rate, 'ip', c.conn_ip, "
      "'port', c.conn_port, 'mqttId', c.conn_mqtt_id, 'mqttAuth', c.conn_mqtt_auth, 'mqttUrl', c.conn_mqtt_url), "
      "'electrical_specs', json(c.electrical_specs), 'CreatedAt', c.created_at, 'UpdatedAt', c.updated_at, "
      "'DeletedAt', c.deleted_at, 'operationMode', c.operation_mode, 'sleepInterval', c.sleep_interval, "
      "'wifiRetries', c.wifi_retries, 'wifiRetryDelay', c.wifi_retry_delay) END, "
      "'created_at', d.created_at, 'updated_at', d.updated_at, 'deleted_at', d.deleted_at) AS row "
      "FROM devices d LEFT JOIN devices p ON p.id = d.parent_device_id AND p.deleted_at IS NULL "
      "LEFT JOIN controllers c ON c.deleted_at IS NULL AND c.id = COALESCE(NULLIF(json_extract(d.hardware, "
      "'$.parentId'), ''), json_extract(p.hardware, '$.parentId')) "
      "WHERE d.deleted_at IS NULL ORDER BY d.controller_order ASC, d.created_at ASC)";
  MeasureWithCpu(state, [] {
    auto text = SharedRestRig().DB().Try([](SQLite::Database& c) {
      SQLite::Statement q(c, kSql);
      q.executeStep();
      return q.getColumn(0).getString();
    });
    if (!text.ok()) return size_t{0};
    benchmark::DoNotOptimize(text->data());
    return text->size();
  });
}
BENCHMARK(BM_SqliteDeviceListJson)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// GET /api/hardware/devices/:id of a child device (its parent, a template copy and a controller)
// and of a plain sensor wired straight to a controller port.
void BM_RestDeviceOne(benchmark::State& state) {
  const std::string id = state.range(0) == 0 ? RestRig::ChildId() : RestRig::PlainId();
  state.SetLabel(state.range(0) == 0 ? "child" : "plain");
  MeasureWithCpu(state, [&] { return AnswerSize(vm::inventory::GetDevice, id); });
}
BENCHMARK(BM_RestDeviceOne)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
