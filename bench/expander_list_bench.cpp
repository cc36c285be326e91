// GET /api/hardware/expanders over a SQLite file of 50 expanders on 5 controllers with 500 devices
// (400 of them on expander channels, 100 on controller ports), beside GET /api/hardware/devices of
// the same database, both through their real handlers. Every expander read computes the channels'
// occupancy from one read of the devices. Counters p50_us / p99_us are over every iteration of the
// run; bytes is the answer's size.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Statement.h>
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
#include "db/expander_store.h"
#include "db/init_db.h"
#include "hardware/port_orchestrator.h"
#include "hardware/template_manager.h"
#include "inventory/device_api.h"
#include "inventory/device_service.h"
#include "inventory/expander_api.h"
#include "inventory/expander_service.h"

namespace {

namespace fs = std::filesystem;
using vm::bench::Must;
using vm::bench::Percentile;
using vm::json::Value;

constexpr int kControllers = 5;
constexpr int kExpandersPerController = 10;  // 50 in all
// Equal to kDevicesPerExpander, so Fill puts exactly one device on every channel and each expander
// is fully occupied when it is read.
constexpr int kChannels = 8;
constexpr int kDevicesPerExpander = 8;         // 400 on expanders
// Each controller ends up with 10 * 8 = 80 devices behind its expanders and 20 on its own ports,
// 100 in all; times 5 controllers that gives the 500.
constexpr int kPortDevicesPerController = 20;  // 100 on ports: 500 devices

// Owns a temporary database and the services the handlers need, filled once in the constructor.
// The services are built from one another, so the order of construction matters: database and
// templates, then ports, then devices, then expanders. A step that fails in the constructor by
// throwing leaves no rig behind.
class ExpanderRig {
 public:
  ExpanderRig() {
    vm::log::Init(vm::log::Options{.level = "WARN", .file = "", .toStdout = true});
    std::random_device rd;
    // The process id together with a random number keeps two runs on one machine from opening the
    // same database file.
    dir_ = fs::temp_directory_path() / ("vm_expander_bench_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    fs::create_directories(dir_);
    auto db = vm::db::OpenAndMigrate((dir_ / "vm.db").string(), false);
    if (!db.ok()) throw std::runtime_error("database: " + db.error().Message());
    db_ = std::move(*db);
    templates_ = std::make_unique<vm::hardware::TemplateManager>(dir_ / "custom_templates");
    templates_->InitTemplatesEmbedded(vm::EmbeddedFS::Get());
    ports_ = std::make_unique<vm::hardware::PortOrchestrator>(*db_, *templates_);
    devices_ = std::make_unique<vm::inventory::DeviceService>(*db_, bus_, *templates_, *ports_);
    deviceApi_ = std::make_unique<vm::inventory::DeviceApi>(vm::inventory::DeviceApi{*devices_, *db_});
    // Takes the device service's write lock, so devices_ has to exist first and has to outlive
    // expanders_.
    expanders_ = std::make_unique<vm::inventory::ExpanderService>(*db_, devices_->WriteLock());
    Fill();
  }
  // Resets the services in reverse order of construction, users before what they use, and the
  // database last. This is done by hand because the directory is removed here in the body, before
  // the members would be destroyed on their own. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~ExpanderRig() {
    expanders_.reset();
    deviceApi_.reset();
    devices_.reset();
    ports_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  vm::inventory::DeviceApi& Devices() { return *deviceApi_; }
  vm::inventory::ExpanderService& Expanders() { return *expanders_; }

 private:
  // Writes the controller row directly in SQL. Its ports column is a JSON object keyed by port id,
  // made from the template's list with each port marked free. Without a template the object stays
  // empty and the row is inserted all the same.
  void AddController(int c) {
    const std::string type = "ESP32_WROOM_32";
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
                          "INSERT INTO controllers (id, name, type, status, is_active, ports, conn_type, conn_ip, "
                          "conn_port, electrical_specs, created_at, updated_at) VALUES (?, ?, ?, 'online', 1, ?, "
                          "'network', '127.0.0.1', 4210, '{\"adc_max\":4095}', '2026-01-02 03:04:05+00:00', "
                          "'2026-01-02 03:04:05+00:00')");
      q.bind(1, "ctl-" + std::to_string(c));
      q.bind(2, "Controller " + std::to_string(c));
      q.bind(3, type);
      q.bind(4, vm::json::Dump(ports));
      q.exec();
    }),
         "controller");
  }

  // Even k gives an ADC expander and odd k a relay one, five of each per controller. Controller 0
  // with k = 3 yields exp-0-3, an xl9535 at address 35. Addresses run from 32 to 41, distinct
  // within a controller but repeated across controllers.
  void AddExpander(int c, int k) {
    vm::db::Expander e;
    e.ID = "exp-" + std::to_string(c) + "-" + std::to_string(k);
    e.Name = "Expander " + std::to_string(c) + "." + std::to_string(k);
    e.DefinitionID = k % 2 == 0 ? "ads1115" : "xl9535";
    e.Type = k % 2 == 0 ? "adc_expander" : "relay_expander";
    e.ProvidedPinType = k % 2 == 0 ? "ANALOG_IN" : "DIGITAL_OUT";
    e.Status = "online";
    e.ControllerID = "ctl-" + std::to_string(c);
    e.BusPortID = "I2C_BUS_0";
    e.I2CAddress = 32 + k;
    std::vector<vm::db::ExpanderChannel> channels;
    for (int ch = 0; ch < kChannels; ++ch) channels.push_back({ch, "CH" + std::to_string(ch), false, {}});
    e.Channels = std::move(channels);
    e.Config = Value::object({{"gain", 1}});
    e.ControllerOrder = k;
    e.CreatedAt = vm::db::Now();
    e.UpdatedAt = e.CreatedAt;
    Must(vm::db::InsertExpander(*db_, e), "insert expander");
  }

  // Goes through Device::FromJson and straight to the store, not through DeviceService. The
  // hardware object alone decides where the device sits: expanderId with expanderChannel, or
  // parentId with port.
  void AddDevice(const std::string& id, int order, Value hardware) {
    Value d = Value::object();
    d["id"] = id;
    d["name"] = "Device " + id;
    d["type"] = "SENSOR";
    d["isEnabled"] = true;
    d["status"] = "online";
    d["controllerOrder"] = order;
    d["created_at"] = "2026-01-02T03:04:05Z";
    d["updated_at"] = "2026-01-02T05:00:00Z";
    d["config"] = Value::object({{"driverId", "dht22_temp"}});
    d["hardware"] = std::move(hardware);
    auto device = vm::db::Device::FromJson(d);
    if (!device.ok()) throw std::runtime_error("device: " + device.error().Message());
    Must(vm::db::InsertDevice(*db_, *device), "insert device");
  }

  // Inserts parents before children: a controller, then each expander followed by its devices,
  // then the devices on the controller's own ports.
  void Fill() {
    for (int c = 0; c < kControllers; ++c) {
      AddController(c);
      for (int k = 0; k < kExpandersPerController; ++k) {
        AddExpander(c, k);
        for (int n = 0; n < kDevicesPerExpander; ++n) {
          const std::string exp = "exp-" + std::to_string(c) + "-" + std::to_string(k);
          // The modulo keeps the channel in range if kDevicesPerExpander is raised above
          // kChannels; device 8 would then share channel 0 with device 0.
          AddDevice(exp + "-d" + std::to_string(n), n,
                    Value::object({{"expanderId", exp}, {"expanderChannel", n % kChannels}}));
        }
      }
      for (int n = 0; n < kPortDevicesPerController; ++n) {
        // Ports run from D2 to D21, so no two devices of a controller name the same one.
        AddDevice("ctl-" + std::to_string(c) + "-d" + std::to_string(n), n,
                  Value::object({{"parentId", "ctl-" + std::to_string(c)}, {"port", "D" + std::to_string(n + 2)}}));
      }
    }
  }

  fs::path dir_;
  std::unique_ptr<vm::db::Database> db_;
  vm::bus::EventBus bus_;
  std::unique_ptr<vm::hardware::TemplateManager> templates_;
  std::unique_ptr<vm::hardware::PortOrchestrator> ports_;
  std::unique_ptr<vm::inventory::DeviceService> devices_;
  std::unique_ptr<vm::inventory::DeviceApi> deviceApi_;
  std::unique_ptr<vm::inventory::ExpanderService> expanders_;
};

// Built on the first call and kept until the process exits, so both benchmarks read the same rows.
ExpanderRig& SharedExpanderRig() {
  static ExpanderRig rig;
  return rig;
}

// Calls once per iteration and times each call separately, since percentiles need single samples
// and not the library's average. A result of 0 bytes means failure: the benchmark is skipped and
// no counters are set.
template <typename F>
void Measure(benchmark::State& state, F once) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = once();
    const auto t1 = std::chrono::steady_clock::now();
    if (bytes == 0) {
      state.SkipWithError("no answer");
      return;
    }
    // Stored after the second clock reading, so the cost of growing the vector stays out of the
    // samples.
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["bytes"] = static_cast<double>(bytes);
  // The library divides the iteration count by the run's time, which also covers the clock
  // readings and the push_back that the percentiles leave out.
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Any status but 200 becomes 0, as does an empty body, and Measure takes both as no answer.
size_t Body(const vm::http::Response& res) {
  benchmark::DoNotOptimize(res.body.data());
  return res.status == 200 ? res.body.size() : 0;
}

// GET /api/hardware/expanders: 50 expanders, each with its controller and computed occupancy.
void BM_RestExpanderList(benchmark::State& state) {
  Measure(state, [] {
    vm::http::Request req;
    req.method = "GET";
    return Body(vm::inventory::GetExpanders(SharedExpanderRig().Expanders(), req));
  });
}
// Two seconds at least, because p99 rests on the slowest hundredth of the samples: with 1,000 of
// them, only about ten.
BENCHMARK(BM_RestExpanderList)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// GET /api/hardware/devices of the same database: 500 devices.
void BM_RestDeviceListBesideExpanders(benchmark::State& state) {
  Measure(state, [] {
    vm::http::Request req;
    req.method = "GET";
    return Body(vm::inventory::GetDevices(SharedExpanderRig().Devices(), req));
  });
}
BENCHMARK(BM_RestDeviceListBesideExpanders)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
