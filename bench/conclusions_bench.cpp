// The day analysis of the conclusions over the hot tier: a conclusion with three sensor inputs over
// a whole day of readings every 10 s (8,640 a sensor) and every second (86,400), among as many rows
// of the shared generator (bench/trace_rows_gen.h); against the three bare range statements the
// analysis runs. And a day across 20 configured conclusions (sensors read once a minute) against
// the sum of their own analyses. The tables stay below a gigabyte on disk.
//
//   vm_bench --benchmark_filter='Conclusion'
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/time_text.h"
#include "hardware/port_orchestrator.h"
#include "hardware/template_manager.h"
#include "indices/conclusions_service.h"
#include "indices/indices_service.h"
#include "inventory/device_service.h"
#include "trace_rows_gen.h"

// Named: the benchmarks are compiled as one unit, and other files have a day of their own.
namespace conclusions_bench {

using namespace vm;
using namespace std::chrono_literals;

// 2026-05-10, UTC.
const Time kDayStart = std::chrono::sys_days{std::chrono::year{2026} / 5 / 10};
constexpr const char* kDay = "2026-05-10";
constexpr const char* kThreeType = "bench_root_zone";
const std::vector<std::string> kThreeDevices = {"c-temp", "c-moisture", "c-ec"};

// The built-in catalog with one more type that reads three sensors, written where the service
// reads its catalog from disk.
void WriteCatalog(const std::filesystem::path& file) {
  json::Value catalog = json::Parse(EmbeddedFS::Get().Read(indices::kConclusionsCatalogPath).value_or("{}"));
  json::Value rule = json::Parse(R"({"conditions": [{"input": "substrate_temp", "op": ">", "value": 24},
      {"input": "soil_moisture", "op": ">", "value": 85}, {"input": "ec", "op": ">", "value": 2800}],
      "status": "error", "label": "Hot, wet and salty"})");
  json::Value warn = json::Parse(R"({"conditions": [{"input": "soil_moisture", "op": ">", "value": 80}],
      "status": "warning", "label": "Wet"})");
  json::Value entry = json::Value::object();
  entry["conclusionType"] = kThreeType;
  entry["name"] = "Bench root zone";
  entry["group"] = "root_zone";
  entry["requiredInputs"] = json::Value::array();
  for (const char* role : {"substrate_temp", "soil_moisture", "ec"})
    entry["requiredInputs"].push_back(json::Value{{"role", role}, {"type", "sensor"}, {"label", role}});
  entry["rules"] = json::Value::array({rule, warn});
  entry["minWindowMinutes"] = 30;
  entry["recommendations"] = json::Value{{"error", "Act."}, {"warning", "Watch."}};
  catalog["conclusions"].push_back(entry);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << json::Dump(catalog);
}

// One day of readings every `interval` seconds for each device in `devices`, each device 200 ms
// after the one before it, among as many rows of the shared generator over that day;
// the services over it.
struct ConclusionsBench {
  ConclusionsBench(int interval, const std::vector<std::string>& devices)
      : scratch("vm_conclusions_bench"), clock(kDayStart + 24h) {
    if (scratch.db == nullptr) throw std::runtime_error(scratch.error);
    db::Database& db = *scratch.db;
    templates = std::make_unique<hardware::TemplateManager>(scratch.dir + "/custom_templates");
    templates->InitTemplatesEmbedded(EmbeddedFS::Get());
    ports = std::make_unique<hardware::PortOrchestrator>(db, *templates);
    deviceService = std::make_unique<inventory::DeviceService>(db, bus, *templates, *ports);
    time = std::make_unique<TimeService>(nullptr, clock);
    indices = std::make_unique<indices::IndicesService>(
        indices::IndicesService::Options{.db = db, .devices = *deviceService, .files = &EmbeddedFS::Get()});
    const std::filesystem::path catalog = std::filesystem::path(scratch.dir) / "config" / "conclusions_catalog.json";
    WriteCatalog(catalog);
    service = indices::InitConclusionsService(
        {.db = db, .indices = *indices, .time = time.get(), .files = nullptr, .fallbackCatalog = catalog});
    FillTraces(interval, devices);
  }

  void FillTraces(int interval, const std::vector<std::string>& devices) {
    std::vector<std::chrono::milliseconds> offsets;
    for (size_t d = 0; d < devices.size(); ++d) offsets.push_back(std::chrono::milliseconds(200 * d));
    bench::Must(scratch.db->Try([&](SQLite::Database& c) {
      bench::InsertCadenceReadings(c, devices, offsets, {kDayStart}, interval, 1, [](size_t d, int s) {
        const double phase = 2 * M_PI * s / 86'400.0 + static_cast<double>(d);
        return d % 3 == 0   ? 22 + 4 * std::sin(phase)
               : d % 3 == 1 ? 72 + 18 * std::sin(3 * phase)
                            : 1800 + 1200 * std::sin(2 * phase);
      });
    }),
                "traces");
    rowsPerSensor = 86'400 / interval;
  }

  std::string Add(const std::string& name, const std::string& type,
                  std::map<std::string, db::ConclusionInputRef> mappings) {
    db::ComputedConclusion c;
    c.Name = name;
    c.ConclusionType = type;
    c.Config.InputMappings = std::move(mappings);
    bench::Must(service->CreateConclusion(c), "conclusion");
    clock.Advance(1s);
    return c.ID;
  }

  bench::TempDatabase scratch;
  bus::EventBus bus;
  std::unique_ptr<hardware::TemplateManager> templates;
  std::unique_ptr<hardware::PortOrchestrator> ports;
  std::unique_ptr<inventory::DeviceService> deviceService;
  ManualClock clock;
  std::unique_ptr<TimeService> time;
  std::unique_ptr<indices::IndicesService> indices;
  std::unique_ptr<indices::ConclusionsService> service;
  int64_t rowsPerSensor = 0;
};

// The three-sensor conclusion's table at one cadence, built on first use and kept for the run.
struct ThreeInputs {
  std::unique_ptr<ConclusionsBench> bench;
  std::string id;
};
ThreeInputs& Three(int interval) {
  static std::map<int, ThreeInputs> built;
  ThreeInputs& slot = built[interval];
  if (!slot.bench) {
    slot.bench = std::make_unique<ConclusionsBench>(interval, kThreeDevices);
    slot.id = slot.bench->Add("Root zone", kThreeType,
                              {{"substrate_temp", {"sensor", kThreeDevices[0]}},
                               {"soil_moisture", {"sensor", kThreeDevices[1]}},
                               {"ec", {"sensor", kThreeDevices[2]}}});
  }
  return slot;
}

// The three range statements of the analysis, bare: prepared each time, the day's rows of each
// sensor stepped and their two columns read, nothing decoded.
Result<int64_t> BareFetches(ConclusionsBench& b) {
  const indices::TimeRange day = indices::ConclusionsService::DayBounds(kDay, TimeZone::Utc());
  return b.scratch.db->Try([&](SQLite::Database& c) {
    int64_t rows = 0;
    for (const std::string& device : kThreeDevices) {
      SQLite::Statement q(c,
                          "SELECT timestamp, sensor_val FROM execution_traces WHERE device_id = ? AND timestamp >= ? "
                          "AND timestamp <= ? AND sensor_val IS NOT NULL AND event_type = 'BLOCK_END' "
                          "ORDER BY timestamp ASC");
      q.bind(1, device);
      q.bind(2, day.From);
      q.bind(3, day.To);
      while (q.executeStep()) {
        benchmark::DoNotOptimize(q.getColumn(0).getText());
        benchmark::DoNotOptimize(q.getColumn(1).getDouble());
        ++rows;
      }
    }
    return rows;
  });
}

void Analyze(benchmark::State& state, ConclusionsBench& b, const std::string& id) {
  auto day = b.service->AnalyzeConclusion(id, kDay, "");
  if (!day) state.SkipWithError(day.error().Message().c_str());
  benchmark::DoNotOptimize(day);
}

void BM_ConclusionDay(benchmark::State& state) {
  ThreeInputs& t = Three(static_cast<int>(state.range(0)));
  for (auto _ : state) Analyze(state, *t.bench, t.id);
  auto day = t.bench->service->AnalyzeConclusion(t.id, kDay, "");
  state.counters["rows/sensor"] = static_cast<double>(t.bench->rowsPerSensor);
  state.counters["periods"] = day ? static_cast<double>(day->Periods.size()) : 0;
}
BENCHMARK(BM_ConclusionDay)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ConclusionBareFetches(benchmark::State& state) {
  ThreeInputs& t = Three(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (!BareFetches(*t.bench)) state.SkipWithError("range statements failed");
}
BENCHMARK(BM_ConclusionBareFetches)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

// The analyses and the bare statements at both cadences in turn, so that the ratios compare runs
// under the same load: "day/bare" at each cadence, "x10 day" and "x10 bare" (1 s over 10 s).
void BM_ConclusionDaySideBySide(benchmark::State& state) {
  ThreeInputs& tens = Three(10);
  ThreeInputs& ones = Three(1);
  std::map<std::string, std::vector<double>> ms;
  const std::vector<std::function<void()>> reads = {
      [&] { ms["day10"].push_back(bench::ThreadMillis([&] { Analyze(state, *tens.bench, tens.id); })); },
      [&] { ms["bare10"].push_back(bench::ThreadMillis([&] { (void)BareFetches(*tens.bench); })); },
      [&] { ms["day1"].push_back(bench::ThreadMillis([&] { Analyze(state, *ones.bench, ones.id); })); },
      [&] { ms["bare1"].push_back(bench::ThreadMillis([&] { (void)BareFetches(*ones.bench); })); }};
  size_t first = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < reads.size(); ++k) reads[(first + k) % reads.size()]();
    ++first;
  }
  std::map<std::string, double> m;
  for (const auto& [name, v] : ms) m[name] = bench::Median(v);
  for (const auto& [name, v] : m) state.counters[name + " ms"] = v;
  state.counters["day/bare 10"] = m["day10"] / m["bare10"];
  state.counters["day/bare 1"] = m["day1"] / m["bare1"];
  state.counters["x10 day"] = m["day1"] / m["day10"];
  state.counters["x10 bare"] = m["bare1"] / m["bare10"];
}
BENCHMARK(BM_ConclusionDaySideBySide)->Iterations(8)->Unit(benchmark::kMillisecond);

// Twenty substrate-moisture conclusions over twenty sensors read once a minute, and one limiting
// factor across them.
struct Twenty {
  std::unique_ptr<ConclusionsBench> bench;
  std::vector<std::string> ids;
  std::string derived;
};
Twenty& TwentyConclusions() {
  static Twenty t = [] {
    Twenty out;
    std::vector<std::string> devices;
    for (int i = 0; i < 20; ++i) devices.push_back("m-" + std::to_string(i) + "-moisture");
    out.bench = std::make_unique<ConclusionsBench>(60, devices);
    for (const auto& d : devices)
      out.ids.push_back(out.bench->Add(d, "substrate_moisture", {{"soil_moisture", {"sensor", d}}}));
    out.derived = out.bench->Add("Limiting", "limiting_factor", {});
    return out;
  }();
  return t;
}

// The derived day and the twenty analyses one by one, in turn: "derived/sum".
void BM_ConclusionDerivedOfTwenty(benchmark::State& state) {
  Twenty& t = TwentyConclusions();
  std::vector<double> derived, sum;
  for (auto _ : state) {
    derived.push_back(bench::ThreadMillis([&] { Analyze(state, *t.bench, t.derived); }));
    sum.push_back(bench::ThreadMillis([&] {
      for (const auto& id : t.ids) Analyze(state, *t.bench, id);
    }));
  }
  const double d = bench::Median(derived), s = bench::Median(sum);
  state.counters["derived ms"] = d;
  state.counters["sum of 20 ms"] = s;
  state.counters["derived/sum"] = d / s;
}
BENCHMARK(BM_ConclusionDerivedOfTwenty)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace conclusions_bench
