// The indices over the hot tier: what a VPD index trigger's evaluation costs when its window is a
// whole day of readings, every 10 s (8,640 rows a sensor) and every second (86,400), in a trace
// table that holds other devices, other events and the day before as well (five times the two
// sensors' rows: 172,800 rows at 10 s, 1,728,000 at 1 s); against the two bare
// range statements the evaluation runs (one a sensor, the rows stepped and their columns read).
// And a live value (the index row, the catalog, the two mapped devices) against its statements.
// And the degree days of a season over both tiers (a year of compact buckets, 180 days of raw
// readings once a minute in a 5 M-row table) against the two statements they run.
// And today's running light integral over a day of one reading a second (86,400 rows) and ten a
// second (864,000), and the dryback search over 48 h of readings every 10 s, against the range
// statement each runs.
//
//   vm_bench --benchmark_filter='Index'
//
// The clock is put at the end of the day, so "today" and "the last 1,440 minutes" are that day.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/compact_store.h"
#include "db/computed_index_store.h"
#include "db/device_store.h"
#include "db/prepared.h"
#include "db/time_text.h"
#include "hardware/port_orchestrator.h"
#include "hardware/template_manager.h"
#include "indices/calculator.h"
#include "indices/calculators.h"
#include "indices/catalog.h"
#include "indices/dli.h"
#include "indices/dryback.h"
#include "indices/gdd.h"
#include "indices/index_rules.h"
#include "indices/indices_service.h"
#include "indices/trace_history.h"
#include "inventory/device_service.h"
#include "trace_rows_gen.h"

// Named: the benchmarks are compiled as one unit, and other files have a day of their own.
namespace indices_bench {

using namespace vm;
using namespace std::chrono_literals;

// 2026-05-10, UTC; the clock one second before its end.
const Time kDayStart = std::chrono::sys_days{std::chrono::year{2026} / 5 / 10};
const Time kEndOfDay = kDayStart + 24h - 1s;
constexpr const char* kTemp = "bench-temp";
constexpr const char* kHumidity = "bench-humidity";

// A day of readings every `interval` seconds for the two mapped sensors, and the day before, among
// four times as many rows of the shared generator (bench/trace_rows_gen.h: 50 sensors, 50
// actuators, logs and block starts) over the same two days; the two sensors live, an index of
// type vpd on them, the services over it all.
struct IndicesBench {
  explicit IndicesBench(int interval) : scratch("vm_indices_bench"), clock(kEndOfDay) {
    if (scratch.db == nullptr) throw std::runtime_error(scratch.error);
    db::Database& db = *scratch.db;
    templates = std::make_unique<hardware::TemplateManager>(scratch.dir + "/custom_templates");
    templates->InitTemplatesEmbedded(EmbeddedFS::Get());
    ports = std::make_unique<hardware::PortOrchestrator>(db, *templates);
    devices = std::make_unique<inventory::DeviceService>(db, bus, *templates, *ports);
    time = std::make_unique<TimeService>(nullptr, clock);
    bench::Must(time->SetTimezone("UTC"), "zone");
    history = std::make_shared<indices::TraceHistory>(
        indices::TraceHistory::Options{.db = &db, .time = time.get(), .now = [this] { return clock.Now(); }});
    indices::RegisterCalculators(registry, history);
    service = std::make_unique<indices::IndicesService>(indices::IndicesService::Options{
        .db = db, .devices = *devices, .files = &EmbeddedFS::Get(), .registry = &registry, .now = [this] {
          return clock.Now();
        }});

    AddSensor(kTemp, 24.0);
    AddSensor(kHumidity, 55.0);
    db::ComputedIndex idx;
    idx.Name = "Tent VPD";
    idx.IndexType = "vpd";
    idx.Config.SensorMappings = {{"air_temp", kTemp}, {"air_humidity", kHumidity}};
    bench::Must(service->CreateIndex(idx), "index");
    indexId = idx.ID;
    FillTraces(interval);
  }

  void AddSensor(const std::string& id, double value) {
    db::Device d;
    d.ID = id;
    d.Name = id;
    d.Type = "SENSOR";
    d.IsEnabled = true;
    d.Status = "online";
    db::DeviceLastReading r;
    r.Value = value;
    r.Timestamp = kEndOfDay;
    d.LastReading = r;
    d.CreatedAt = kEndOfDay;
    d.UpdatedAt = kEndOfDay;
    bench::Must(db::InsertDevice(*scratch.db, d), "sensor " + id);
  }

  void FillTraces(int interval) {
    int64_t mine = 0;
    // The humidity sensor is read half a step after the temperature.
    bench::Must(scratch.db->Try([&](SQLite::Database& c) {
      mine = bench::InsertCadenceReadings(c, {kTemp, kHumidity}, {0ms, std::chrono::seconds(interval / 2)},
                                          {kDayStart - 24h, kDayStart}, interval, 4, [](size_t d, int s) {
                                            const double phase = 2 * M_PI * s / 86'400.0;
                                            return d == 0 ? 24 + 5 * std::sin(phase) : 60 - 15 * std::sin(phase);
                                          });
    }),
                "traces");
    rowsPerSensor = 86'400 / interval;
    tableRows = 5 * mine;
  }

  bench::TempDatabase scratch;
  bus::EventBus bus;
  std::unique_ptr<hardware::TemplateManager> templates;
  std::unique_ptr<hardware::PortOrchestrator> ports;
  std::unique_ptr<inventory::DeviceService> devices;
  ManualClock clock;
  std::unique_ptr<TimeService> time;
  std::shared_ptr<indices::TraceHistory> history;
  indices::Registry registry;
  std::unique_ptr<indices::IndicesService> service;
  std::string indexId;
  int64_t rowsPerSensor = 0;
  int64_t tableRows = 0;
};

// One table a cadence, built on first use and kept for the run.
IndicesBench& Bench(int interval) {
  static std::map<int, std::unique_ptr<IndicesBench>> built;
  auto& slot = built[interval];
  if (!slot) slot = std::make_unique<IndicesBench>(interval);
  return *slot;
}

db::TriggerCondition Condition(const std::string& id, std::string_view strategy, double value, double max) {
  db::TriggerCondition c;
  c.SensorID = std::string(indices::kIndexPrefix) + id;
  c.Operator = ">";
  c.Value = value;
  c.ValueMax = max;
  c.Strategy = std::string(strategy);
  return c;
}

// One evaluation of the condition on the bench's index; its value, or the error's text.
indices::TriggerEvaluation EvaluateOnce(IndicesBench& b, const db::TriggerCondition& condition) {
  return b.service->EvaluateIndexTrigger(b.indexId, 0, condition);
}

// The two range statements the evaluations run, bare: prepared each time, the day's rows of each
// sensor stepped and their two columns read, nothing parsed or paired. The rows stepped.
Result<int64_t> BareRangeStatements(IndicesBench& b) {
  const std::string from = db::FormatDbTimeAt(kDayStart, 0s).substr(0, 19);
  const std::string to = db::FormatDbTimeAt(kEndOfDay, 0s).substr(0, 19);
  return b.scratch.db->Try([&](SQLite::Database& c) {
    int64_t rows = 0;
    for (const char* device : {kTemp, kHumidity}) {
      SQLite::Statement q(c,
                          "SELECT timestamp, sensor_val FROM execution_traces WHERE device_id = ? AND timestamp >= ? "
                          "AND timestamp <= ? AND sensor_val IS NOT NULL AND event_type = 'BLOCK_END' "
                          "ORDER BY timestamp ASC");
      q.bind(1, device);
      q.bind(2, from);
      q.bind(3, to);
      while (q.executeStep()) {
        benchmark::DoNotOptimize(q.getColumn(0).getText());
        benchmark::DoNotOptimize(q.getColumn(1).getDouble());
        ++rows;
      }
    }
    return rows;
  });
}

// A moving average over the last 1,440 minutes (the window in the condition's valueMax).
db::TriggerCondition MovingAverageDay(const IndicesBench& b) {
  return Condition(b.indexId, indices::kMovingAverage, 0.5, 1440);
}
// Today's minutes above 1.2 kPa.
db::TriggerCondition StressDurationDay(const IndicesBench& b) {
  return Condition(b.indexId, indices::kStressDuration, 60, 1.2);
}

void Evaluate(benchmark::State& state, db::TriggerCondition (*conditionOf)(const IndicesBench&)) {
  IndicesBench& b = Bench(static_cast<int>(state.range(0)));
  const db::TriggerCondition condition = conditionOf(b);
  double result = 0;
  for (auto _ : state) {
    indices::TriggerEvaluation t = EvaluateOnce(b, condition);
    if (t.Err) state.SkipWithError(t.Err->Message().c_str());
    result = t.Value;
    benchmark::DoNotOptimize(t);
  }
  state.counters["rows/sensor"] = static_cast<double>(b.rowsPerSensor);
  state.counters["table rows"] = static_cast<double>(b.tableRows);
  state.counters["result"] = result;
}

void BM_IndexMovingAverageDay(benchmark::State& state) { Evaluate(state, MovingAverageDay); }
BENCHMARK(BM_IndexMovingAverageDay)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IndexStressDurationDay(benchmark::State& state) { Evaluate(state, StressDurationDay); }
BENCHMARK(BM_IndexStressDurationDay)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_IndexBareRangeStatements(benchmark::State& state) {
  IndicesBench& b = Bench(static_cast<int>(state.range(0)));
  int64_t rows = 0;
  for (auto _ : state) {
    auto n = BareRangeStatements(b);
    if (!n) state.SkipWithError(n.error().Message().c_str());
    rows = n ? *n : 0;
  }
  state.counters["rows/sensor"] = static_cast<double>(rows / 2);
}
BENCHMARK(BM_IndexBareRangeStatements)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

using bench::Median;
using bench::ThreadMillis;

// Named reads run once each per iteration, each iteration starting one read later, so that no
// read always comes first after the same other one and the ratios compare runs made under the
// same load (a shared machine's). Answers each read's median thread time in milliseconds.
using NamedRead = std::pair<std::string, std::function<void()>>;
std::map<std::string, double> RotatedMedians(benchmark::State& state, const std::vector<NamedRead>& reads) {
  std::map<std::string, std::vector<double>> ms;
  size_t first = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < reads.size(); ++k) {
      const auto& [name, read] = reads[(first + k) % reads.size()];
      ms[name].push_back(ThreadMillis(read));
    }
    ++first;
  }
  std::map<std::string, double> m;
  for (const auto& [name, v] : ms) {
    m[name] = Median(v);
    state.counters[name + " ms"] = m[name];
  }
  return m;
}

// Counters of the medians' ratios: {counter, numerator's read, denominator's read}.
void Ratios(benchmark::State& state, std::map<std::string, double>& m,
            const std::vector<std::tuple<std::string, std::string, std::string>>& ratios) {
  for (const auto& [counter, over, under] : ratios) state.counters[counter] = m[over] / m[under];
}

// The six day reads side by side in each iteration (both evaluations and the bare statements, at
// both cadences), so that the ratios compare runs made under the same load (a shared machine's): the median thread
// times and "ma/bare", "sd/bare" (each cadence) and "x10 ma", "x10 sd", "x10 bare" (1 s over 10 s).
void BM_IndexDaySideBySide(benchmark::State& state) {
  IndicesBench& tens = Bench(10);
  IndicesBench& ones = Bench(1);
  auto evaluation = [&](IndicesBench& b, const db::TriggerCondition& c) {
    return [&state, &b, c] {
      indices::TriggerEvaluation t = EvaluateOnce(b, c);
      if (t.Err) state.SkipWithError(t.Err->Message().c_str());
    };
  };
  auto bare = [&](IndicesBench& b) {
    return [&state, &b] {
      if (!BareRangeStatements(b)) state.SkipWithError("range statements failed");
    };
  };
  std::map<std::string, double> m = RotatedMedians(state, {{"ma10", evaluation(tens, MovingAverageDay(tens))},
                                                           {"sd10", evaluation(tens, StressDurationDay(tens))},
                                                           {"bare10", bare(tens)},
                                                           {"ma1", evaluation(ones, MovingAverageDay(ones))},
                                                           {"sd1", evaluation(ones, StressDurationDay(ones))},
                                                           {"bare1", bare(ones)}});
  Ratios(state, m,
         {{"ma/bare 10", "ma10", "bare10"},
          {"sd/bare 10", "sd10", "bare10"},
          {"ma/bare 1", "ma1", "bare1"},
          {"sd/bare 1", "sd1", "bare1"},
          {"x10 ma", "ma1", "ma10"},
          {"x10 sd", "sd1", "sd10"},
          {"x10 bare", "bare1", "bare10"}});
}
BENCHMARK(BM_IndexDaySideBySide)->Iterations(12)->Unit(benchmark::kMillisecond);

// The live value of the index: its row, the catalog (read on each call; parsed again only when its
// text changed), the two mapped devices with their parent and controller, staleness, the formula
// and the risk zone.
void BM_IndexComputeValue(benchmark::State& state) {
  IndicesBench& b = Bench(10);
  for (auto _ : state) {
    auto v = b.service->ComputeIndexValue(b.indexId, "", json::Value());
    if (!v || !v->Value) state.SkipWithError("no value");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_IndexComputeValue)->Unit(benchmark::kMicrosecond);

// What a live value reads, bare: the index row's statement and the two device statements (the
// device with its parent and controller), kept with the connection as the stores keep theirs, and
// their rows stepped.
Status ComputeValueStatements(IndicesBench& b) {
  static const std::string indexSql =
      "SELECT id, name, index_type, config, created_at, updated_at FROM computed_indices WHERE id = ? LIMIT 1";
  static const std::string deviceSql =
      "SELECT d.*, p.id, p.hardware, p.config, c.* FROM devices d LEFT JOIN devices p ON "
      "p.id = d.parent_device_id AND d.parent_device_id <> '' AND p.deleted_at IS NULL "
      "LEFT JOIN controllers c ON c.deleted_at IS NULL AND c.id = COALESCE(NULLIF(CASE WHEN "
      "json_valid(d.hardware) THEN d.hardware ->> '$.parentId' END, ''), CASE WHEN "
      "json_valid(p.hardware) THEN p.hardware ->> '$.parentId' END) WHERE d.id = ? AND "
      "d.deleted_at IS NULL LIMIT 1";
  return b.scratch.db->Try([&](SQLite::Database& c) {
    {
      db::Prepared idx(c, indexSql);
      idx->bind(1, b.indexId);
      if (idx->executeStep()) benchmark::DoNotOptimize(idx->getColumn(3).getText());
    }
    for (const char* device : {kTemp, kHumidity}) {
      db::Prepared q(c, deviceSql);
      q->bind(1, device);
      if (q->executeStep()) benchmark::DoNotOptimize(q->getColumn("last_reading").getText());
    }
  });
}

void BM_IndexComputeValueBareStatements(benchmark::State& state) {
  IndicesBench& b = Bench(10);
  for (auto _ : state) {
    Status st = ComputeValueStatements(b);
    if (!st.ok()) state.SkipWithError(st.error().Message().c_str());
  }
}
BENCHMARK(BM_IndexComputeValueBareStatements)->Unit(benchmark::kMicrosecond);

// A live value, its bare statements and a parse of the catalog's text in turn, so that the ratios
// compare runs made under the same load: the median thread times, "value/bare", and
// "value+parse/bare", what a live value would cost were the catalog parsed on every call.
void BM_IndexComputeValueSideBySide(benchmark::State& state) {
  IndicesBench& b = Bench(10);
  const std::string text = EmbeddedFS::Get().Read(indices::kIndicesCatalogPath).value_or("");
  std::vector<double> value, bare, parse;
  for (auto _ : state) {
    value.push_back(ThreadMillis([&] {
      auto v = b.service->ComputeIndexValue(b.indexId, "", json::Value());
      if (!v || !v->Value) state.SkipWithError("no value");
    }));
    bare.push_back(ThreadMillis([&] {
      if (!ComputeValueStatements(b).ok()) state.SkipWithError("statements failed");
    }));
    parse.push_back(ThreadMillis([&] {
      auto catalog = indices::ParseIndicesCatalog(text);
      if (!catalog) state.SkipWithError("no catalog");
      benchmark::DoNotOptimize(catalog);
    }));
  }
  const double v = Median(value), s = Median(bare), p = Median(parse);
  state.counters["value us"] = v * 1e3;
  state.counters["bare us"] = s * 1e3;
  state.counters["parse us"] = p * 1e3;
  state.counters["value/bare"] = v / s;
  state.counters["value+parse/bare"] = (v + p) / s;
}
BENCHMARK(BM_IndexComputeValueSideBySide)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The same reads through the stores (rows decoded into records), no catalog.
void BM_IndexComputeValueStoreReads(benchmark::State& state) {
  IndicesBench& b = Bench(10);
  for (auto _ : state) {
    auto idx = db::FindComputedIndex(*b.scratch.db, b.indexId);
    if (!idx) state.SkipWithError(idx.error().Message().c_str());
    for (const char* device : {kTemp, kHumidity}) {
      auto d = db::FindDeviceWithLinks(*b.scratch.db, device);
      if (!d) state.SkipWithError(d.error().Message().c_str());
      benchmark::DoNotOptimize(d);
    }
    benchmark::DoNotOptimize(idx);
  }
}
BENCHMARK(BM_IndexComputeValueStoreReads)->Unit(benchmark::kMicrosecond);

// The catalog as each live value asks for it: the embedded file read, its text compared with the
// last one parsed, the kept catalog copied out.
void BM_IndexCatalog(benchmark::State& state) {
  IndicesBench& b = Bench(10);
  for (auto _ : state) {
    auto catalog = b.service->GetCatalog();
    if (!catalog) state.SkipWithError(catalog.error().Message().c_str());
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_IndexCatalog)->Unit(benchmark::kMicrosecond);

// What a changed catalog text costs once: the file parsed into its records.
void BM_IndexCatalogParse(benchmark::State& state) {
  const std::optional<std::string> text = EmbeddedFS::Get().Read(indices::kIndicesCatalogPath);
  if (!text) state.SkipWithError("no catalog");
  for (auto _ : state) {
    auto catalog = indices::ParseIndicesCatalog(text.value_or(""));
    if (!catalog) state.SkipWithError(catalog.error().Message().c_str());
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_IndexCatalogParse)->Unit(benchmark::kMicrosecond);

// --- degree days over a season ---

// A season for the degree days of sensor 0 of bench/trace_rows_gen.h (its label joining the rows
// of the probe it replaced): a year of its 30-minute buckets in the compact tier (17,520, beside
// those of nine other sensors), then 180 days of its raw readings once a minute (259,200) among
// the generator's other rows, 5 M in all. The clock stands at the end of the hot span; the index
// starts with the first bucket.
// A scratch database, a manual clock standing at `now`, the time service (UTC) over that clock and
// the history the calculators read, whose "now" is the clock's too.
struct ClockedHistory {
  ClockedHistory(const std::string& prefix, Time now) : scratch(prefix), clock(now) {
    if (scratch.db == nullptr) throw std::runtime_error(scratch.error);
    time = std::make_unique<TimeService>(nullptr, clock);
    bench::Must(time->SetTimezone("UTC"), "zone");
    history = std::make_shared<indices::TraceHistory>(indices::TraceHistory::Options{
        .db = scratch.db.get(), .time = time.get(), .now = [this] { return clock.Now(); }});
  }

  bench::TempDatabase scratch;
  ManualClock clock;
  std::unique_ptr<TimeService> time;
  std::shared_ptr<indices::TraceHistory> history;
};

struct GddSeason : ClockedHistory {
  static constexpr int64_t kRows = 5'000'000;
  static constexpr int kOtherBucketDevices = 9;

  GddSeason() : ClockedHistory("vm_gdd_bench", kSeasonNow) {
    const Time hotFrom = kSeasonNow - std::chrono::days(180);
    const Time compactFrom = hotFrom - std::chrono::days(365);
    bench::Must(scratch.db->Try([&](SQLite::Database& c) {
      bench::InsertTraceRows(c, {.rows = kRows, .from = hotFrom, .to = kSeasonNow, .labelledYear = true});
      c.exec(std::string("INSERT INTO devices (id, name, type, analytics_label) VALUES ('") + bench::kYearDeviceId +
             "', 'Tent air', 'SENSOR', '" + bench::kYearDeviceLabel + "')");
      SQLite::Transaction tx(c);
      SQLite::Statement q(c,
                          "INSERT INTO sensor_readings_compact (device_id, analytics_label, device_type, bucket_start, "
                          "bucket_end, sensor_avg, sensor_min, sensor_max, sensor_count) VALUES (?, ?, 'SENSOR', ?, ?, "
                          "?, ?, ?, 30)");
      for (int d = 0; d <= kOtherBucketDevices; ++d) {
        const std::string device = d == 0 ? bench::kYearDeviceId : "s-" + std::to_string(d);
        const std::string label = d == 0 ? bench::kYearDeviceLabel : "soil_" + std::to_string(d);
        for (Time at = compactFrom; at < hotFrom; at += db::kCompactBucketLength) {
          const double phase = 2 * M_PI * static_cast<double>((at - compactFrom) / 1h % 24) / 24;
          const double mid = 20 + 6 * std::sin(phase);
          q.bind(1, device);
          q.bind(2, label);
          q.bind(3, db::FormatDbTimeAt(at, 0s));
          q.bind(4, db::FormatDbTimeAt(at + db::kCompactBucketLength, 0s));
          q.bind(5, mid);
          q.bind(6, mid - 1.5);
          q.bind(7, mid + 1.5);
          q.exec();
          q.reset();
          buckets += d == 0;
        }
      }
      tx.commit();
      c.exec("ANALYZE");
    }),
                "season");
    index.ID = "season";
    index.IndexType = "gdd";
    index.Config.SensorMappings = {{"air_temp", bench::kYearDeviceId}};
    startDate = db::FormatDbTimeAt(compactFrom, 0s).substr(0, 10);
    settings = json::Map({{"startDate", startDate}, {"baseTemp", 0}});
    range = {startDate + " 00:00:00", db::FormatDbTimeAt(kSeasonNow, 0s).substr(0, 10) + " 23:59:59"};
  }

  indices::ComputeResult Compute() const {
    const indices::ComputeContext ctx{
        .IndexItem = &index, .Readings = {{"air_temp", 21.5}}, .ConfigSettings = settings};
    auto r = indices::GDDCalculator(history).Compute(ctx);
    return r ? *r : indices::ComputeResult{};
  }

  // The two statements Compute runs, bare: the compact tier's grouped days and the raw rows of the
  // label group, prepared each time, stepped and their columns read. The rows stepped.
  Result<int64_t> BareStatements() const {
    return scratch.db->Try([&](SQLite::Database& c) {
      int64_t rows = 0;
      SQLite::Statement days(c,
                             "SELECT SUBSTR(bucket_start, 1, 10) AS day, MIN(sensor_min) AS min_val, MAX(sensor_max) "
                             "AS max_val FROM sensor_readings_compact WHERE bucket_start >= ? AND bucket_start <= ? "
                             "AND sensor_min IS NOT NULL AND sensor_max IS NOT NULL AND (device_id = ? OR "
                             "(analytics_label = ? AND analytics_label != '')) GROUP BY SUBSTR(bucket_start, 1, 10) "
                             "ORDER BY day ASC");
      days.bind(1, range.From);
      days.bind(2, range.To);
      days.bind(3, bench::kYearDeviceId);
      days.bind(4, bench::kYearDeviceLabel);
      while (days.executeStep()) {
        benchmark::DoNotOptimize(days.getColumn(0).getText());
        benchmark::DoNotOptimize(days.getColumn(1).getDouble());
        benchmark::DoNotOptimize(days.getColumn(2).getDouble());
        ++rows;
      }
      SQLite::Statement raw(c,
                            "SELECT timestamp, sensor_val FROM execution_traces WHERE (device_id = ? OR "
                            "(analytics_label = ? AND analytics_label != '')) AND timestamp >= ? AND timestamp <= ? "
                            "AND sensor_val IS NOT NULL AND event_type = 'BLOCK_END' ORDER BY timestamp ASC");
      raw.bind(1, bench::kYearDeviceId);
      raw.bind(2, bench::kYearDeviceLabel);
      raw.bind(3, range.From);
      raw.bind(4, range.To);
      while (raw.executeStep()) {
        benchmark::DoNotOptimize(raw.getColumn(0).getText());
        benchmark::DoNotOptimize(raw.getColumn(1).getDouble());
        ++rows;
      }
      return rows;
    });
  }

  static inline const Time kSeasonNow = kDayStart + 12h;

  db::ComputedIndex index;
  std::string startDate;
  json::Value settings;
  indices::TimeRange range;
  int64_t buckets = 0;
};

GddSeason& Season() {
  static GddSeason season;
  return season;
}

// The season's total and its two statements bare, in turn, so that the ratio compares runs made
// under the same load: the median thread times and "gdd/bare".
void BM_IndexGddSeasonSideBySide(benchmark::State& state) {
  GddSeason& s = Season();
  std::vector<double> gdd, bare;
  std::string message;
  int64_t rows = 0;
  for (auto _ : state) {
    gdd.push_back(ThreadMillis([&] {
      indices::ComputeResult r = s.Compute();
      if (!r.Value) state.SkipWithError(r.StatusMsg.c_str());
      message = r.StatusMsg;
    }));
    bare.push_back(ThreadMillis([&] {
      auto n = s.BareStatements();
      if (!n) state.SkipWithError(n.error().Message().c_str());
      rows = n ? *n : 0;
    }));
  }
  const double g = Median(gdd), b = Median(bare);
  state.counters["gdd ms"] = g;
  state.counters["bare ms"] = b;
  state.counters["gdd/bare"] = g / b;
  state.counters["rows stepped"] = static_cast<double>(rows);
  state.counters["buckets"] = static_cast<double>(s.buckets);
  state.SetLabel(message.substr(0, message.find(',')));
}
BENCHMARK(BM_IndexGddSeasonSideBySide)->Iterations(10)->Unit(benchmark::kMillisecond);

// --- the running light integral and the substrate's dryback ---

// Two light sensors of a tent, each with a label of its own (so the integral reads its label
// group), one read every second and one ten times a second, over today and the day before (86,400
// and 864,000 rows a day); a substrate probe read every 10 s over three days, watered at 06:00 each
// day (a rise of 8 points in one step, then a slow fall); a million rows of the shared generator
// over the same days. The clock one second before the end of today.
struct LightAndSubstrate : ClockedHistory {
  static constexpr const char* kPar = "bench-par";
  static constexpr const char* kDensePar = "bench-par-dense";
  static constexpr const char* kSubstrate = "bench-substrate";
  static constexpr int64_t kOtherRows = 1'000'000;

  LightAndSubstrate() : ClockedHistory("vm_light_bench", kEndOfDay) {
    bench::Must(scratch.db->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, flow_id, node_id, timestamp, event_type, "
                          "data_json) VALUES ('run', 'flow', 'read', ?, 'BLOCK_END', ?)");
      auto insert = [&](const std::string& id, const std::string& label, Time at, double value) {
        q.bind(1, db::FormatDbTimeAt(at, 0s));
        q.bind(2, bench::ReadingJson(id, label, value));
        q.exec();
        q.reset();
      };
      // Daylight from 06:00 to 18:00, up to 1,200 µmol/m²/s at noon.
      auto light = [](std::chrono::milliseconds sinceMidnight) {
        const double h = std::chrono::duration<double, std::ratio<3600>>(sinceMidnight).count();
        return h < 6 || h > 18 ? 0.0 : 1200 * std::sin(M_PI * (h - 6) / 12);
      };
      c.exec("BEGIN");
      for (Time day : {kDayStart - 24h, kDayStart}) {
        for (std::chrono::milliseconds t{0}; t < 24h; t += 100ms) {
          if (t % 1s == 0ms) insert(kPar, "tent_par", day + t, light(t));
          insert(kDensePar, "tent_par_dense", day + t, light(t));
        }
      }
      // Watered at 06:00 to 52 %, then 0.5 points an hour lost until the next watering.
      for (Time at = kDayStart - 48h; at <= kEndOfDay; at += 10s) {
        const double h = std::chrono::duration<double, std::ratio<3600>>((at - kDayStart + 66h) % 24h).count();
        insert(kSubstrate, "tent_substrate", at, 52 - 0.5 * h);
      }
      c.exec("COMMIT");
      bench::InsertTraceRows(c, {.rows = kOtherRows, .from = kDayStart - 48h, .to = kDayStart + 24h});
      for (auto [id, label] : {std::pair{kPar, "tent_par"}, std::pair{kDensePar, "tent_par_dense"}}) {
        c.exec(std::string("INSERT INTO devices (id, name, type, analytics_label) VALUES ('") + id + "', '" + id +
               "', 'SENSOR', '" + label + "')");
      }
      c.exec("ANALYZE");
    }),
                "light and substrate");
    dryback = std::make_unique<indices::DrybackCalculator>(history);
  }

  // The running integral's statement bare: the label group's block-end readings of today.
  Result<int64_t> BareLightStatement(const std::string& device, const std::string& label) const {
    const indices::TimeRange today = history->Today();
    return StepBare(
        "SELECT timestamp, sensor_val FROM execution_traces WHERE (device_id = ? OR (analytics_label = ? "
        "AND analytics_label != '')) AND timestamp >= ? AND timestamp <= ? AND sensor_val IS NOT NULL AND "
        "event_type = 'BLOCK_END' ORDER BY timestamp ASC",
        {device, label, today.From, today.To});
  }

  // The dryback search's range statement bare: the probe's rows of the last 48 h (any event type).
  Result<int64_t> BareSubstrateStatement() const {
    return StepBare(
        "SELECT timestamp, sensor_val FROM execution_traces WHERE device_id = ? AND timestamp >= ? AND "
        "timestamp <= ? AND sensor_val IS NOT NULL ORDER BY timestamp ASC",
        {kSubstrate, indices::TraceHistory::BoundText(ZonedTime{kEndOfDay - 48h, TimeZone::Utc()}),
         "9999-12-31 23:59:59"});
  }

  // A statement run bare: prepared, the texts bound in order, every row stepped and its stamp's
  // text and value read, nothing parsed. The rows stepped.
  Result<int64_t> StepBare(const std::string& sql, const std::vector<std::string>& values) const {
    return scratch.db->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      for (size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i + 1), values[i]);
      int64_t rows = 0;
      while (q.executeStep()) {
        benchmark::DoNotOptimize(q.getColumn(0).getText());
        benchmark::DoNotOptimize(q.getColumn(1).getDouble());
        ++rows;
      }
      return rows;
    });
  }

  std::unique_ptr<indices::DrybackCalculator> dryback;
};

LightAndSubstrate& Light() {
  static LightAndSubstrate light;
  return light;
}

// The two running integrals, the dryback search and the three bare statements in each iteration,
// each iteration starting one read later, so that the ratios compare runs made under the same
// load: the median thread times, "dli/bare 1 s", "dli/bare 0.1 s", "x10 dli" and "x10 bare" (ten
// readings a second over one), "dryback/bare".
void BM_IndexLightAndDrybackSideBySide(benchmark::State& state) {
  LightAndSubstrate& l = Light();
  std::map<std::string, double> counts;
  auto fail = [&](const Error& e) { state.SkipWithError(e.Message().c_str()); };
  auto dli = [&](const std::string& name, const char* device) {
    return [&, name, device] {
      auto r = indices::CalculateRunningTodayDLI(*l.history, device);
      if (!r) return fail(r.error());
      counts[name + " rows"] = static_cast<double>(r->Rows);
      counts[name + " mol"] = r->Integral;
    };
  };
  auto bare = [&](const std::string& name, std::function<Result<int64_t>()> statement) {
    return [&, name, statement] {
      auto n = statement();
      if (!n) return fail(n.error());
      counts[name + " rows"] = static_cast<double>(*n);
    };
  };
  std::map<std::string, double> m = RotatedMedians(
      state,
      {{"dli1", dli("dli1", LightAndSubstrate::kPar)},
       {"bare1", bare("bare1", [&] { return l.BareLightStatement(LightAndSubstrate::kPar, "tent_par"); })},
       {"dli10", dli("dli10", LightAndSubstrate::kDensePar)},
       {"bare10", bare("bare10", [&] { return l.BareLightStatement(LightAndSubstrate::kDensePar, "tent_par_dense"); })},
       {"dryback",
        [&] {
          const indices::DrybackSearch s =
              l.dryback->calculateCurrentDryback(LightAndSubstrate::kSubstrate, "", 20, 44);
          if (!s.Irrigation) state.SkipWithError("no irrigation found");
          counts["dryback %"] = s.Dryback;
        }},
       {"bare dryback", bare("bare dryback", [&] { return l.BareSubstrateStatement(); })}});
  for (const auto& [name, v] : counts) state.counters[name] = v;
  Ratios(state, m,
         {{"dli/bare 1 s", "dli1", "bare1"},
          {"dli/bare 0.1 s", "dli10", "bare10"},
          {"x10 dli", "dli10", "dli1"},
          {"x10 bare", "bare10", "bare1"},
          {"dryback/bare", "dryback", "bare dryback"}});
}
BENCHMARK(BM_IndexLightAndDrybackSideBySide)->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace indices_bench
