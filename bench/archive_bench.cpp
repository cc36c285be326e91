// The per-sensor archive export of 10^5 and 10^6 trace rows against the bare copy of the same rows
// (the label's ids read once, then one INSERT OR IGNORE ... SELECT from the attached main database
// per 1000 of them, each in its own transaction, into an empty archive of the same schema), and a
// 50,000-point read against its SELECT run bare.
// The main table also holds 50,000 rows of another label at both sizes.
//
//   vm_bench --benchmark_filter='Archive'
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_file.h"
#include "backup/sensor_archive_service.h"
#include "bench_util.h"

namespace {

using namespace vm;

// `n` readings of `label`, one a second, made by one statement per 100,000 of them, each its own
// transaction, so the write-ahead log stays small.
void AddArchiveBenchReadings(db::Database& db, const std::string& label, int64_t n) {
  constexpr int64_t kChunk = 100000;
  for (int64_t from = 0; from < n; from += kChunk) {
    bench::Must(db.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                          "WITH RECURSIVE n(i) AS (SELECT ?3 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
                          "SELECT 'bench', strftime('%Y-%m-%d %H:%M:%S', '2025-01-01', '+' || i || ' seconds') || "
                          "'+02:00', 'BLOCK_END', json_object('status', 'success', 'inputs', json_object('deviceId', "
                          "'dev-' || ?2, 'analyticsLabel', ?2, 'deviceType', 'SENSOR', 'deviceName', 'Probe'), "
                          "'outputs', json_object('reading_standard', json_object('val', i % 700 / 100.0, 'unit', "
                          "'pH'), 'reading_raw', json_object('val', i % 1024, 'unit', 'adc')))"
                          " FROM n");
      q.bind(1, std::min(n, from + kChunk));
      q.bind(2, label);
      q.bind(3, from);
      q.exec();
    }),
                "trace rows");
  }
}

// The other label's rows, the same for every size: a source query that scans the whole table
// instead of reading the label's rows from its index costs them at every size.
constexpr int64_t kOtherLabelRows = 50000;

// One main database per size; the benchmarks of one size run one after the other, and the main
// database of the size before is removed when the next is built, so that the run's files stay
// under a gigabyte.
struct ArchiveBenchMain {
  explicit ArchiveBenchMain(int64_t rows) : main("vm_archive_bench") {
    if (!main.db) throw std::runtime_error(main.error);
    AddArchiveBenchReadings(*main.db, "ph1", rows);
    AddArchiveBenchReadings(*main.db, "ec1", kOtherLabelRows);
    bench::Must(main.db->Try([](SQLite::Database& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }), "checkpoint");
    root = std::filesystem::path(main.dir) / "archives";
  }
  bench::TempDatabase main;
  std::filesystem::path root;
  backup::ArchiveGuard guard;
};

ArchiveBenchMain& MainOf(int64_t rows) {
  static int64_t builtRows = 0;
  static std::unique_ptr<ArchiveBenchMain> built;
  if (!built || builtRows != rows) {
    built.reset();
    built = std::make_unique<ArchiveBenchMain>(rows);
    builtRows = rows;
  }
  return *built;
}

void BM_ArchiveExport(benchmark::State& state) {
  ArchiveBenchMain& m = MainOf(state.range(0));
  backup::SensorArchiveService archives(*m.main.db, m.guard, {.root = m.root, .now = {}});
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(m.root / "ph1.db");
    state.ResumeTiming();
    auto r = archives.ExportDevice("ph1");
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove(m.root / "ph1.db");
}

void BM_ArchiveBareCopy(benchmark::State& state) {
  ArchiveBenchMain& m = MainOf(state.range(0));
  std::filesystem::create_directories(m.root);
  const std::filesystem::path file = m.root / "bare.db";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(file);
    auto a = backup::OpenArchiveForWriting(file.string());
    if (!a.ok()) state.SkipWithError(a.error().Message().c_str());
    a->exec("ATTACH DATABASE '" + m.main.path + "' AS src");
    SQLite::Statement copy(*a,
                           "INSERT OR IGNORE INTO raw_traces (id, timestamp, event_type, sensor_val, raw_val, "
                           "raw_unit, actuator_ml, actuator_duration, actuator_doses, captured_start, captured_end, "
                           "captured_flow, status, error_msg, extra_json) "
                           "SELECT id, timestamp, event_type, sensor_val, "
                           "json_extract(data_json, '$.outputs.reading_raw.val'), "
                           "json_extract(data_json, '$.outputs.reading_raw.unit'), actuator_ml, actuator_duration, "
                           "actuator_doses, captured_start, captured_end, captured_flow, "
                           "COALESCE(json_extract(data_json, '$.status'), 'success'), "
                           "json_extract(data_json, '$.error'), NULL FROM src.execution_traces "
                           "WHERE id BETWEEN ?2 AND ?3 AND (+analytics_label = ?1 OR +device_id = ?1)");
    SQLite::Statement ids(*a,
                          "SELECT id FROM src.execution_traces WHERE analytics_label = ?1 OR device_id = ?1 "
                          "ORDER BY id");
    state.ResumeTiming();
    // The label's ids, read once, cut into batches of 1000 by id range (the unary + keeps each
    // batch on its id range instead of the label's whole index).
    std::vector<int64_t> all;
    ids.bind(1, "ph1");
    while (ids.executeStep()) all.push_back(ids.getColumn(0).getInt64());
    copy.bind(1, "ph1");
    for (size_t i = 0; i < all.size(); i += 1000) {
      a->exec("BEGIN");
      copy.bind(2, all[i]);
      copy.bind(3, all[std::min(all.size(), i + 1000) - 1]);
      copy.exec();
      copy.reset();
      a->exec("COMMIT");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  std::filesystem::remove(file);
}

void BM_ArchivePointsRead(benchmark::State& state) {
  ArchiveBenchMain& m = MainOf(100000);
  backup::SensorArchiveService archives(*m.main.db, m.guard, {.root = m.root, .now = {}});
  if (!std::filesystem::exists(m.root / "ph1.db"))
    bench::Must(archives.ExportDevice("ph1").ok() ? vm::Status::Ok() : vm::Status(vm::Error("export")), "export");
  for (auto _ : state) {
    auto r = archives.GetDeviceArchivePoints("ph1", backup::kMaxArchivePoints, "", "");
    if (!r.ok() || r->Points.size() != 50000) state.SkipWithError("points");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 50000);
}

void BM_ArchivePointsBareSelect(benchmark::State& state) {
  ArchiveBenchMain& m = MainOf(100000);
  backup::SensorArchiveService archives(*m.main.db, m.guard, {.root = m.root, .now = {}});
  if (!std::filesystem::exists(m.root / "ph1.db"))
    bench::Must(archives.ExportDevice("ph1").ok() ? vm::Status::Ok() : vm::Status(vm::Error("export")), "export");
  for (auto _ : state) {
    SQLite::Database a((m.root / "ph1.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(a,
                        "SELECT id, timestamp, sensor_val, raw_val, raw_unit, actuator_ml, actuator_duration, "
                        "captured_flow, status, error_msg FROM raw_traces ORDER BY timestamp ASC LIMIT 50000");
    // Every column the read answers, each read once as the read does: ids and numbers as
    // numbers where they are not NULL, texts in place.
    int64_t rows = 0;
    double sum = 0;
    std::size_t bytes = 0;
    while (q.executeStep()) {
      sum += static_cast<double>(q.getColumn(0).getInt64());
      for (int c : {2, 3, 5, 6, 7}) {
        const SQLite::Column v = q.getColumn(c);
        if (!v.isNull()) sum += v.getDouble();
      }
      for (int c : {1, 4, 8, 9}) {
        const SQLite::Column v = q.getColumn(c);
        benchmark::DoNotOptimize(v.getText());
        bytes += static_cast<std::size_t>(v.getBytes());
      }
      ++rows;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(bytes);
    if (rows != 50000) state.SkipWithError("rows");
  }
  state.SetItemsProcessed(state.iterations() * 50000);
}

// By size, so that one main database is built at a time.
BENCHMARK(BM_ArchiveExport)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchiveBareCopy)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchivePointsRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ArchivePointsBareSelect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ArchiveExport)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ArchiveBareCopy)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
