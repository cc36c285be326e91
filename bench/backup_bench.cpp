// The backup file of 10^4 and 10^5 flow rows: the export (read in one transaction, written as the
// compact file) beside the bare work of the same run, the same rows read with one SELECT and
// written as one JSON array with the JSON layer; the restore (the file decoded, the table emptied
// and refilled in one transaction) beside the same rows inserted as multi-row INSERTs of 100 in
// one transaction. Peak heap is reported per run, and for the restore the time it holds the write
// lock, which every other writer waits out.
#include <benchmark/benchmark.h>

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <string>
#include <vector>

#include "backup/backup_service.h"
#include "bench_util.h"
#include "core/json.h"
#include "heap_meter.h"

namespace vm::bench {
namespace {

// The flow rows of the file: a few nodes each, as a small grower's flow has.
json::Value BackupBenchFlows(int n) {
  json::Value rows = json::Value::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = "flow-" + std::to_string(i);
    json::Value nodes = json::Value::array();
    for (const char* type : {"START", "SENSOR_READ", "END"})
      nodes.push_back({{"id", std::string(type) + "-" + id}, {"type", type}, {"data", {{"label", type}}}});
    rows.push_back({{"id", id},
                    {"name", "Flow " + std::to_string(i)},
                    {"description", "benchmark flow"},
                    {"mode", "SIMPLE"},
                    {"nodes", std::move(nodes)},
                    {"edges", json::Value::array()},
                    {"variables", json::Value::array()},
                    {"isActive", true},
                    {"createdAt", "2026-12-15T08:00:00Z"},
                    {"updatedAt", "2026-12-15T08:00:00Z"}});
  }
  return rows;
}

std::string BackupBenchFile(int n) {
  json::Value file = {{"version", "5.5"}, {"entities", {"flows"}}, {"payload", {{"flows", BackupBenchFlows(n)}}}};
  return json::Dump(file);
}

struct BackupBenchDb {
  explicit BackupBenchDb(int n) : temp("vm_backup_bench") {
    if (!temp.db) return;
    auto file = backup::ReadBackupFile(BackupBenchFile(n));
    if (file) loaded = backup::BackupService(*temp.db, nullptr).Restore(*file).ok();
  }
  TempDatabase temp;
  bool loaded = false;
};

void ReportHeap(benchmark::State& state, std::int64_t peak) {
  if (HeapMeter::Available()) state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_BackupExport(benchmark::State& state) {
  BackupBenchDb db(static_cast<int>(state.range(0)));
  if (!db.loaded) return state.SkipWithError("no database");
  backup::BackupService service(*db.temp.db, nullptr);
  std::int64_t peak = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    HeapMeter::Begin();
    auto file = service.Export(std::vector<std::string>{"flows"}, "");
    if (!file) return state.SkipWithError(file.error().Message().c_str());
    const std::string text = json::Dump(std::move(*file).ToJson());
    bytes = text.size();
    peak = std::max(peak, HeapMeter::Peak());
    HeapMeter::End();
  }
  ReportHeap(state, peak);
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_BackupExport)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same rows with one SELECT, each an object of its columns (the JSON columns parsed), all
// written as one compact array.
void BM_BackupExportBare(benchmark::State& state) {
  BackupBenchDb db(static_cast<int>(state.range(0)));
  if (!db.loaded) return state.SkipWithError("no database");
  std::int64_t peak = 0;
  for (auto _ : state) {
    HeapMeter::Begin();
    const std::string text = db.temp.db->With([](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT * FROM flows WHERE deleted_at IS NULL");
      json::Value rows = json::Value::array();
      const int columns = q.getColumnCount();
      while (q.executeStep()) {
        json::Value row = json::Value::object();
        for (int i = 0; i < columns; ++i) {
          const SQLite::Column col = q.getColumn(i);
          const std::string name = q.getColumnName(i);
          if (col.isNull()) {
            row[name] = nullptr;
          } else if (name == "nodes" || name == "edges" || name == "variables" || name == "zones") {
            row[name] = json::Parse(col.getString());
          } else if (col.isInteger()) {
            row[name] = col.getInt64();
          } else {
            row[name] = col.getString();
          }
        }
        rows.push_back(std::move(row));
      }
      return json::Dump(rows);
    });
    benchmark::DoNotOptimize(text.data());
    peak = std::max(peak, HeapMeter::Peak());
    HeapMeter::End();
  }
  ReportHeap(state, peak);
}
BENCHMARK(BM_BackupExportBare)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BackupRestore(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BackupBenchDb db(n);
  if (!db.loaded) return state.SkipWithError("no database");
  const std::string text = BackupBenchFile(n);
  backup::BackupService service(*db.temp.db, nullptr);
  std::int64_t peak = 0;
  double lockMs = 0;
  for (auto _ : state) {
    HeapMeter::Begin();
    auto file = backup::ReadBackupFile(text);
    if (!file) return state.SkipWithError(file.error().Message().c_str());
    // The write lock is taken at the restore's BEGIN IMMEDIATE and let go at its commit.
    const auto start = std::chrono::steady_clock::now();
    if (Status st = service.Restore(std::move(*file)); !st) return state.SkipWithError(st.error().Message().c_str());
    lockMs =
        std::max(lockMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    peak = std::max(peak, HeapMeter::Peak());
    HeapMeter::End();
  }
  ReportHeap(state, peak);
  state.counters["lock_ms"] = lockMs;
}
BENCHMARK(BM_BackupRestore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same rows, their values already in hand, deleted and inserted 100 to a statement in one
// transaction.
void BM_BackupRestoreBare(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BackupBenchDb db(n);
  if (!db.loaded) return state.SkipWithError("no database");
  const char* cols =
      "id, name, description, mode, nodes, edges, variables, zones, validation_status, is_active, timeout_sec, "
      "on_timeout, created_at, updated_at, deleted_at";
  constexpr int kCols = 15;
  std::string one = "(?";
  for (int i = 1; i < kCols; ++i) one += ", ?";
  one += ")";
  std::string sql = std::string("INSERT INTO flows (") + cols + ") VALUES " + one;
  for (int r = 1; r < 100; ++r) sql += ", " + one;
  const json::Value rows = BackupBenchFlows(n);
  std::vector<std::string> nodes;
  for (const json::Value& row : rows) nodes.push_back(json::Dump(row["nodes"]));
  std::int64_t peak = 0;
  for (auto _ : state) {
    HeapMeter::Begin();
    Status st = db.temp.db->Transaction([&](SQLite::Database& c) {
      c.exec("DELETE FROM flows");
      SQLite::Statement q(c, sql);
      for (int base = 0; base < n; base += 100) {
        q.reset();
        q.clearBindings();
        int p = 1;
        for (int i = base; i < base + 100; ++i) {
          const json::Value& row = rows[static_cast<size_t>(i)];
          q.bind(p++, row["id"].get<std::string>());
          q.bind(p++, row["name"].get<std::string>());
          q.bind(p++, row["description"].get<std::string>());
          q.bind(p++, "SIMPLE");
          q.bind(p++, nodes[static_cast<size_t>(i)]);
          q.bind(p++, "[]");
          q.bind(p++, "[]");
          q.bind(p++);
          q.bind(p++, "VALID");
          q.bind(p++, 1);
          q.bind(p++, 0);
          q.bind(p++, "PAUSE");
          q.bind(p++, "2026-12-15 08:00:00+00:00");
          q.bind(p++, "2026-12-15 08:00:00+00:00");
          q.bind(p++);
        }
        q.exec();
      }
    });
    if (!st) return state.SkipWithError(st.error().Message().c_str());
    peak = std::max(peak, HeapMeter::Peak());
    HeapMeter::End();
  }
  ReportHeap(state, peak);
}
BENCHMARK(BM_BackupRestoreBare)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vm::bench
