// The device command path in two halves. Building: the universal driver turning a device's
// configuration map into the firmware request, per kind of command of the built-in catalog, over a
// link that answers at once; and the wiring step (InjectIOArguments) that completes that map from
// the database. Round trip: DeviceCommandService::SendCommand switching a pump on a simulated board
// over real UDP on loopback, with a real SQLite file, with its latency percentiles; and a sensor
// read through the whole read pipeline (SensorReader::ReadSensorValue) over the same kind of link;
// and a device service action (ServiceActions::ExecuteDeviceServiceAction) beside the command.
#include <SQLiteCpp/Statement.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "board/driver_registry.h"
#include "board/transport.h"
#include "board/universal_driver.h"
#include "board_sim.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/init_db.h"
#include "hardware/calibration.h"
#include "hardware/command_building.h"
#include "hardware/device_command.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "hardware/sensor_reader.h"
#include "hardware/service_actions.h"
#include "hardware/template_manager.h"

namespace {

using namespace std::chrono_literals;
namespace json = vm::json;
using vm::bench::Percentile;

constexpr const char* kUnoR4 = "Arduino_Uno_R4_WiFi";  // D7 is GPIO 7
constexpr const char* kS3 = "esp32_s3_n16r8";          // UART_BUS_1 rx 18 / tx 17, I2C_BUS_1 on 8 / 9

// The UDP link and the driver log every request at INFO; formatting those lines would be most of
// what is measured, so only warnings and errors are kept.
void QuietLogs() { vm::log::Init(vm::log::Options{.level = "WARN", .file = "", .toStdout = true}); }

void ReportLatencies(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["max_us"] = micros.empty() ? 0 : micros.back();
}

// A link that keeps the last request it was handed and answers one canned reply at once, so that
// a driver call over it costs only the building of the request.
class CannedLink final : public vm::board::IHardwareTransport {
 public:
  explicit CannedLink(json::Value reply) : reply_(std::move(reply)) {}

  vm::Status Connect(const std::string&, const json::Value&) override { return {}; }
  vm::Status Disconnect() override { return {}; }
  bool IsConnected() const override { return true; }
  void OnClose(vm::board::CloseHandler) override {}
  void OnError(vm::board::ErrorHandler) override {}
  void OnMessage(vm::board::MessageHandler) override {}
  vm::Result<std::string> Send(const vm::board::HardwarePacket&) override { return std::string(); }
  vm::Result<json::Value> SendJSON(json::Value& payload) override {
    ++sent_;
    last_.swap(payload);  // recorded without a copy; the driver drops what it gets back
    return reply_;
  }

  int64_t Sent() const { return sent_; }
  const json::Value& Last() const { return last_; }

 private:
  json::Value reply_;
  json::Value last_;
  int64_t sent_ = 0;
};

// A freshly migrated database file in a temporary folder of its own, removed with the object.
class TempDb {
 public:
  // `traceStatements`: every statement is logged at DEBUG ("SQL"), for counting them.
  explicit TempDb(bool traceStatements = false) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vm_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    auto db = vm::db::OpenAndMigrate((dir_ / "vm.db").string(), traceStatements);
    if (!db.ok()) throw std::runtime_error("database: " + db.error().Message());
    db_ = std::move(*db);
  }
  ~TempDb() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  vm::db::Database& Db() { return *db_; }
  const std::filesystem::path& Dir() const { return dir_; }

  void AddController(const std::string& id, const std::string& type, int port = 0) {
    Exec([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO controllers (id, name, type, status, is_active, conn_type, conn_ip, conn_port, "
                          "operation_mode) VALUES (?, ?, ?, 'online', 1, 'network', '127.0.0.1', ?, 'always_on')");
      q.bind(1, id);
      q.bind(2, "ctl-" + id);
      q.bind(3, type);
      q.bind(4, port);
      q.exec();
    });
  }
  void AddExpander(const std::string& id, const std::string& definition, const std::string& controller,
                   const std::string& busPort, int64_t addr, const std::string& config) {
    Exec([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO expanders (id, name, definition_id, status, controller_id, bus_port_id, "
                          "i2_c_address, config) VALUES (?, ?, ?, 'online', ?, ?, ?, ?)");
      q.bind(1, id);
      q.bind(2, "exp-" + id);
      q.bind(3, definition);
      q.bind(4, controller);
      q.bind(5, busPort);
      q.bind(6, addr);
      q.bind(7, config);
      q.exec();
    });
  }
  void Store(const vm::db::Device& d) {
    auto st = vm::db::InsertDevice(*db_, d);
    if (!st.ok()) throw std::runtime_error("device " + d.ID + ": " + st.error().Message());
  }

 private:
  template <typename F>
  void Exec(F&& f) {
    auto st = db_->Try(std::forward<F>(f));
    if (!st.ok()) throw std::runtime_error("sql: " + st.error().Message());
  }

  std::filesystem::path dir_;
  std::unique_ptr<vm::db::Database> db_;
};

vm::db::Device Device(const std::string& id, const std::string& templateId, const std::string& type) {
  vm::db::Device d;
  d.ID = id;
  d.Name = "dev-" + id;
  d.Type = type;
  d.IsEnabled = true;
  d.Status = "offline";
  d.Config.DriverID = templateId;
  return d;
}

// A generic pump switched through a relay module on D7 of `controller`.
vm::db::Device Pump(const std::string& id, const std::string& controller) {
  vm::db::Device d = Device(id, "pump_generic", "ACTUATOR");
  d.Config.VariantID = "relay";
  d.Hardware.ParentID = controller;
  d.Hardware.Port = "D7";
  d.Hardware.Pin = 7;
  return d;
}

// The devices whose requests are built, each on the wiring its kind of command needs, in one
// database with the built-in catalogs.
class BuildRig {
 public:
  BuildRig() : templates_(db_.Dir() / "custom_templates") {
    QuietLogs();
    templates_.InitTemplatesEmbedded(vm::EmbeddedFS::Get());
    db_.AddController("UNO", kUnoR4);
    db_.AddController("S3", kS3);
    db_.AddExpander("ADS", "ads1115", "S3", "I2C_BUS_1", 72, R"({"gain":0,"defaultGain":1})");

    pump_ = Pump("PUMP", "UNO");

    ph_ = Device("PH", "ph_v2_dfrobot", "SENSOR");  // analog probe behind the ADS1115, input 2
    ph_.Hardware.ExpanderID = "ADS";
    ph_.Hardware.ExpanderChannel = 2;

    distance_ = Device("DIST", "ultrasonic_sensor_urm09", "SENSOR");  // I2C sequence of its own
    distance_.Hardware.ParentID = "S3";
    distance_.Hardware.Port = "I2C_BUS_1";

    modbus_ = Device("MB", "cwt_ph", "SENSOR");  // RS485 probe on the UART
    modbus_.Hardware.ParentID = "S3";
    modbus_.Hardware.Port = "UART_BUS_1";

    for (const auto* d : {&pump_, &ph_, &distance_, &modbus_}) db_.Store(*d);
  }

  // The configuration map before the wiring step: ConfigMap, the template's commands and
  // hardware, and the inversion.
  json::Value BaseMap(const vm::db::Device& d) const {
    json::Value map = d.Config.ConfigMap();
    auto tmpl = templates_.GetDeviceTemplate(d.Config.DriverID);
    if (tmpl == nullptr) throw std::runtime_error("no template " + d.Config.DriverID);
    for (const char* key : {"commands", "hardware"})
      if (tmpl->contains(key) && (*tmpl)[key].is_object()) json::MapSet(map, key, (*tmpl)[key]);
    auto inverted = vm::hardware::ResolveEffectiveInversion(db_.Db(), d);
    if (!inverted.ok()) throw std::runtime_error("inversion: " + inverted.error().Message());
    json::MapSet(map, "invertedLogic", *inverted);
    return map;
  }
  // The map the driver is handed.
  json::Value FullMap(const vm::db::Device& d) {
    json::Value map = BaseMap(d);
    Inject(d, map);
    return map;
  }
  void Inject(const vm::db::Device& d, json::Value& map) {
    vm::hardware::InjectIOArguments(db_.Db(), templates_, d, map);
  }

  const vm::db::Device& PumpDevice() const { return pump_; }
  const vm::db::Device& PhDevice() const { return ph_; }
  const vm::db::Device& DistanceDevice() const { return distance_; }
  const vm::db::Device& ModbusDevice() const { return modbus_; }

 private:
  mutable TempDb db_;
  vm::hardware::TemplateManager templates_;
  vm::db::Device pump_, ph_, distance_, modbus_;
};

// --- request building ---

struct BuildCase {
  const vm::db::Device& (BuildRig::*device)() const;
  const char* command;
  const char* params;
  const char* expectedCmd;  // the firmware command the request must carry
  const char* reply;        // what the link answers
};

void RunBuild(benchmark::State& state, const BuildCase& c) {
  BuildRig rig;
  const json::Value config = rig.FullMap((rig.*c.device)());
  const json::Value params = json::Parse(c.params);
  CannedLink link(json::Parse(c.reply));
  vm::board::UniversalDriver driver;

  // One call first: the request must be the one this case is about.
  auto first = driver.Execute(link, config, c.command, params);
  if (!first.ok()) {
    state.SkipWithError(("first call: " + first.error().Message()).c_str());
    return;
  }
  if (json::GetString(link.Last(), "cmd") != c.expectedCmd) {
    state.SkipWithError(("built " + json::Dump(link.Last())).c_str());
    return;
  }
  state.SetLabel(c.expectedCmd);

  for (auto _ : state) {
    auto r = driver.Execute(link, config, c.command, params);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*r);
  }
  state.counters["request_bytes"] = static_cast<double>(json::Dump(link.Last()).size());
}

// "ON" of the generic pump: DIGITAL_WRITE [7, 1].
void BM_BuildPumpOn(benchmark::State& state) {
  RunBuild(state, {&BuildRig::PumpDevice, "ON", "{}", "DIGITAL_WRITE", R"({"ok":1})"});
}
// "SET_SPEED" of the same pump: PWM_WRITE [7, duty].
void BM_BuildPumpSetSpeed(benchmark::State& state) {
  RunBuild(state, {&BuildRig::PumpDevice, "SET_SPEED", R"({"value":128})", "PWM_WRITE", R"({"ok":1})"});
}
// "READ" of an analog probe behind an ADS1115: the expander's I2C sequence, its config byte an
// expression over channel and gain.
void BM_BuildAds1115Read(benchmark::State& state) {
  RunBuild(state, {&BuildRig::PhDevice, "READ", "{}", "I2C_SEQUENCE", R"({"ok":1,"data":[25,100]})"});
}
// "READ" of an I2C distance sensor: fixed steps with responseProcessing, hex address.
void BM_BuildI2cSequenceRead(benchmark::State& state) {
  RunBuild(state, {&BuildRig::DistanceDevice, "READ", "{}", "I2C_SEQUENCE", R"({"ok":1,"data":[0,120]})"});
}
// "READ" of an RS485 probe: MODBUS_RTU with slave, function, register and UART pins.
void BM_BuildModbusRead(benchmark::State& state) {
  RunBuild(state, {&BuildRig::ModbusDevice, "READ", "{}", "MODBUS_RTU", R"({"ok":1,"data":[1,3,2,2,188,0,0]})"});
}

BENCHMARK(BM_BuildPumpOn);
BENCHMARK(BM_BuildPumpSetSpeed);
BENCHMARK(BM_BuildAds1115Read);
BENCHMARK(BM_BuildI2cSequenceRead);
BENCHMARK(BM_BuildModbusRead);

// The wiring step alone (it reads the controller, expander and catalog rows afresh each call). The
// map copy it starts from is left out of the measured time.
void RunInject(benchmark::State& state, const vm::db::Device& (BuildRig::*device)() const) {
  BuildRig rig;
  const vm::db::Device& d = (rig.*device)();
  const json::Value base = rig.BaseMap(d);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    json::Value map = base;
    const auto t0 = std::chrono::steady_clock::now();
    rig.Inject(d, map);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(map);
    const std::chrono::duration<double> took = t1 - t0;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  ReportLatencies(state, micros);
}

// A pump on a direct GPIO port of the controller.
void BM_InjectDirectGpio(benchmark::State& state) { RunInject(state, &BuildRig::PumpDevice); }
// For comparison: a probe behind an expander, which swaps in the expander's commands.
void BM_InjectAds1115Channel(benchmark::State& state) { RunInject(state, &BuildRig::PhDevice); }

BENCHMARK(BM_InjectDirectGpio)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InjectAds1115Channel)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- round trips ---

// One simulated board on UDP as controller "C1" and the hardware services over it, as the
// application builds them.
class BoardRig {
 public:
  explicit BoardRig(vm::sim::Script script = {}, bool traceStatements = false) : db_(traceStatements) {
    QuietLogs();
    board_.SetScript(std::move(script));
    auto port = board_.StartUdp(0);
    if (!port.ok()) throw std::runtime_error("board simulator: " + port.error().Message());
    db_.AddController("C1", kUnoR4, *port);
    templates_ = std::make_unique<vm::hardware::TemplateManager>(db_.Dir() / "custom_templates");
    templates_->InitTemplatesEmbedded(vm::EmbeddedFS::Get());
    vm::board::InitDrivers(drivers_);
    conversions_ = std::make_unique<vm::hardware::ConversionServices>(&vm::EmbeddedFS::Get());
    directory_ = std::make_unique<vm::hardware::DbControllerDirectory>(db_.Db(), bus_);
    manager_ =
        std::make_unique<vm::hardware::HardwareManager>(*directory_, vm::hardware::DefaultTransportFactory(nullptr));
  }
  // The services built on top must be gone by now.
  ~BoardRig() {
    manager_.reset();  // before the board it talks to
    directory_.reset();
    bus_.Executor().WaitIdle();
  }
  BoardRig(const BoardRig&) = delete;
  BoardRig& operator=(const BoardRig&) = delete;

  size_t Received() const { return board_.Received().size(); }

 protected:
  TempDb db_;
  vm::sim::BoardSim board_;
  vm::bus::EventBus bus_;
  std::unique_ptr<vm::hardware::TemplateManager> templates_;
  vm::board::Registry drivers_;
  std::unique_ptr<vm::hardware::ConversionServices> conversions_;
  std::unique_ptr<vm::hardware::DbControllerDirectory> directory_;
  std::unique_ptr<vm::hardware::HardwareManager> manager_;
};

// The command service over the board, driving a pump on D7.
class CommandRig : public BoardRig {
 public:
  explicit CommandRig(bool traceStatements = false) : BoardRig({}, traceStatements) {
    db_.Store(Pump("P1", "C1"));
    commands_ = std::make_unique<vm::hardware::DeviceCommandService>(db_.Db(), bus_, *templates_, drivers_, *manager_,
                                                                     *conversions_);
    // The link is opened here, not in the first timed iteration.
    auto r = commands_->SendCommand("P1", "OFF");
    if (!r.ok()) throw std::runtime_error("warm-up OFF: " + r.error().Message());
  }
  ~CommandRig() { commands_.reset(); }

  vm::Result<json::Value> Send(const std::string& command, json::Value params = json::Value::object()) {
    return commands_->SendCommand("P1", command, std::move(params));
  }
  const std::filesystem::path& Dir() const { return db_.Dir(); }

 private:
  std::unique_ptr<vm::hardware::DeviceCommandService> commands_;
};

// One device command from SendCommand until its answer: device and controller rows, the
// configuration map, the request, the UDP round trip and the stored state. Arg 0 sends "ON" every
// time, 1 "OFF", 2 alternates them (what a switch does).
void BM_DeviceCommandRoundTrip(benchmark::State& state) {
  CommandRig rig;
  const int mode = static_cast<int>(state.range(0));
  const size_t before = rig.Received();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  int64_t failures = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const char* command = mode == 0 ? "ON" : mode == 1 ? "OFF" : (n % 2 == 0 ? "ON" : "OFF");
    ++n;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rig.Send(command);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) ++failures;
    const std::chrono::duration<double> took = t1 - t0;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  ReportLatencies(state, micros);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["board_received"] = static_cast<double>(rig.Received() - before);
  state.SetLabel(mode == 0 ? "ON" : mode == 1 ? "OFF" : "ON/OFF");
  if (failures > 0) state.SkipWithError("some commands failed");
}
BENCHMARK(BM_DeviceCommandRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// The bare work beside the command round trip: one datagram of a board ON request's size sent over
// loopback to a socket that sends it straight back, until the echo is in (two plain blocking
// sockets, the echo on a thread of its own).
void BM_RawUdpEcho(benchmark::State& state) {
  const std::string request = R"({"args":[7,1],"cmd":"DIGITAL_WRITE","id":1234567890,"ttl":0})";
  const auto open = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp socket");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::pair<int, sockaddr_in>(fd, a);
  };
  const auto [client, clientAddr] = open();
  const auto [echo, echoAddr] = open();
  std::thread echoer([fd = echo] {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || (n == 4 && std::string_view(buf, 4) == "stop")) return;
      ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  std::vector<double> micros;
  micros.reserve(1 << 16);
  char buf[2048];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ::sendto(client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&echoAddr), sizeof echoAddr);
    (void)::recv(client, buf, sizeof buf, 0);
    const auto t1 = std::chrono::steady_clock::now();
    const std::chrono::duration<double> took = t1 - t0;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  ::sendto(client, "stop", 4, 0, reinterpret_cast<const sockaddr*>(&echoAddr), sizeof echoAddr);
  echoer.join();
  ::close(client);
  ::close(echo);
  ReportLatencies(state, micros);
  state.counters["bytes"] = static_cast<double>(request.size());
}
BENCHMARK(BM_RawUdpEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// What one command costs the database: the statements it runs, counted from the pool's statement
// trace (written to a log file at DEBUG for the one counted call). Arg 0: "ON"; arg 1: a 1 ms
// emulated "RUN_FOR" (an ON, the wait, an OFF). Reports SELECTs and writes per call.
void BM_CommandStatements(benchmark::State& state) {
  CommandRig rig(/*traceStatements=*/true);
  const bool run = state.range(0) == 1;
  const std::string logFile = (rig.Dir() / "statements.log").string();
  int64_t selects = 0;
  int64_t writes = 0;
  for (auto _ : state) {
    vm::log::Init(vm::log::Options{.level = "DEBUG", .file = logFile, .toStdout = false});
    auto r = run ? rig.Send("RUN_FOR", json::Value{{"duration", 0.001}}) : rig.Send("ON");
    vm::log::Flush();
    QuietLogs();
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    std::ifstream in(logFile);
    std::string line;
    selects = writes = 0;
    while (std::getline(in, line)) {
      const auto at = line.find("{\"sql\":\"");
      if (at == std::string::npos) continue;
      const std::string sql = line.substr(at + 8, 6);
      if (sql == "SELECT") {
        ++selects;
      } else {
        ++writes;
      }
    }
    std::filesystem::remove(logFile);
  }
  state.counters["selects"] = static_cast<double>(selects);
  state.counters["writes"] = static_cast<double>(writes);
  state.SetLabel(run ? "RUN_FOR" : "ON");
}
BENCHMARK(BM_CommandStatements)->Arg(0)->Arg(1)->Iterations(1);

// A board whose every ANALOG read answers `value` at once.
vm::sim::Script AnalogAnswers(double value) {
  vm::sim::Rule analog;
  analog.cmd = "ANALOG";
  analog.reply = json::Value{{"ok", 1}, {"value", value}};
  vm::sim::Script script;
  script.rules.push_back(analog);
  return script;
}

// The read pipeline over the board: a soil-moisture probe on A0. The pauses between samples are
// skipped, so what is measured is the pipeline itself and its round trips.
class ReadRig : public BoardRig {
 public:
  explicit ReadRig(int64_t samples) : BoardRig(AnalogAnswers(1234)) {
    vm::db::Device probe = Device("S1", "capacitive_soil_moisture", "SENSOR");
    probe.Hardware.ParentID = "C1";
    probe.Hardware.Port = "A0";
    probe.Hardware.Pin = 14;
    probe.Config.Sampling = vm::db::SamplingConfig{samples, 0};
    db_.Store(probe);
    liveness_ = std::make_unique<vm::hardware::HardwareService>(db_.Db(), bus_, *manager_);
    reader_ = std::make_unique<vm::hardware::SensorReader>(db_.Db(), bus_, *templates_, drivers_, *manager_,
                                                           *conversions_, *liveness_, nullptr, nullptr,
                                                           [](std::chrono::nanoseconds) { return true; });
    // The link is opened here, not in the first timed iteration.
    auto r = reader_->ReadSensorValue("S1");
    if (!r.ok()) throw std::runtime_error("warm-up read: " + r.error().Message());
  }
  ~ReadRig() {
    reader_.reset();
    liveness_.reset();
  }

  vm::Result<double> Read() { return reader_->ReadSensorValue("S1"); }

 private:
  std::unique_ptr<vm::hardware::HardwareService> liveness_;
  std::unique_ptr<vm::hardware::SensorReader> reader_;
};

// One sensor refresh from ReadSensorValue until its value: device and controller rows, the
// configuration map, arg 0 samples over UDP, the trimmed mean, units, calibration, and the stored
// last reading with its event.
void BM_SensorReadRoundTrip(benchmark::State& state) {
  ReadRig rig(state.range(0));
  std::vector<double> micros;
  micros.reserve(1 << 16);
  int64_t failures = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rig.Read();
    const auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) ++failures;
    const std::chrono::duration<double> took = t1 - t0;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  ReportLatencies(state, micros);
  state.counters["failures"] = static_cast<double>(failures);
  if (failures > 0) state.SkipWithError("some reads failed");
}
BENCHMARK(BM_SensorReadRoundTrip)->Arg(1)->Arg(5)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The service actions over the same board: a soil probe on the UART bus of C1, as the maintenance
// dialog of the web UI runs them.
class ServiceActionRig : public BoardRig {
 public:
  ServiceActionRig() {
    vm::db::Device probe = Device("S1", "cwt_soil_EC", "SENSOR");
    probe.Hardware.ParentID = "C1";
    probe.Hardware.Port = "UART_BUS_1";
    db_.Store(probe);
    actions_ = std::make_unique<vm::hardware::ServiceActions>(db_.Db(), *templates_, *manager_, deviceWrites_,
                                                              expanderWrites_);
    // The link is opened here, not in the first timed iteration.
    auto r = Run("set_temp_offset", json::Value(0));
    if (!r.ok()) throw std::runtime_error("warm-up action: " + r.error().Message());
  }
  ~ServiceActionRig() { actions_.reset(); }

  vm::Result<json::Value> Run(const std::string& action, const json::Value& value) {
    return actions_->ExecuteDeviceServiceAction("S1", action, value);
  }

 private:
  std::mutex deviceWrites_;
  std::mutex expanderWrites_;
  std::unique_ptr<vm::hardware::ServiceActions> actions_;
};

// One device service action from ExecuteDeviceServiceAction until its answer: the device row, the
// template entry, the controller rows, the configuration map with its wiring, the packet, the UDP
// round trip. Arg 0: "set_temp_offset" (nothing written back); arg 1: "set_slave_id" (the slave id
// written back to the device row under the device write lock). Compare with
// BM_DeviceCommandRoundTrip above.
void BM_DeviceServiceActionRoundTrip(benchmark::State& state) {
  ServiceActionRig rig;
  const bool writeBack = state.range(0) == 1;
  const size_t before = rig.Received();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  int64_t failures = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = writeBack ? rig.Run("set_slave_id", json::Value(1)) : rig.Run("set_temp_offset", json::Value(-15));
    const auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) ++failures;
    const std::chrono::duration<double> took = t1 - t0;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  ReportLatencies(state, micros);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["board_received"] = static_cast<double>(rig.Received() - before);
  state.SetLabel(writeBack ? "set_slave_id" : "set_temp_offset");
  if (failures > 0) state.SkipWithError("some actions failed");
}
BENCHMARK(BM_DeviceServiceActionRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
