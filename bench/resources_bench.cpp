// The resource analytics against their own statements run bare over the same rows, in one run:
// 50 actuator labels over a year, the compact tier holding 185 days of half-hour buckets before
// the hot cutoff and the hot tier 180 days of the shared trace rows (bench/trace_rows_gen.h, one
// in five rows an actuator's), at two sizes of the hot table so that the doubling shows.
//   - the batch usage totals and the batch daily series of all 50 labels over "1y";
//   - the runtime detail of "1y" (summary and series);
//   - GET /api/analytics/resources/dashboard (its default period, 30 days) through the resource
//     routes, with 5 stock profiles (a year of monthly refills and a level measured 10 days ago
//     each) and 20 or 80 resource profiles over the 50 labels, each drawing from one of the stocks:
//     the batch usage statements per tier, the first activity, each stock's refills, checkpoint
//     and use since it, and the runtime summary, whatever the number of cards.
// Each "Bare" case runs exactly the statements the operation ran (captured with their bound
// values expanded), one after the other, reading every row.
//
//   vm_bench --benchmark_filter='Resources'
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analysis_period.h"
#include "analytics/resource_api.h"
#include "analytics/resource_profile_service.h"
#include "analytics/resource_usage.h"
#include "bench_util.h"
#include "core/embedded_fs.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/time_text.h"
#include "hardware/units.h"
#include "history/tiers.h"
#include "http/router.h"
#include "trace_rows_gen.h"

namespace {

using namespace vm;
using namespace std::chrono;

// The statements of every connection while capturing is on, with their bound values written in.
struct ResourceStatementLog {
  std::mutex mu;
  std::atomic<bool> on{false};
  std::vector<std::string> statements;

  static ResourceStatementLog& Get() {
    static ResourceStatementLog log;
    return log;
  }
  static int Trace(unsigned, void*, void* stmt, void*) {
    ResourceStatementLog& log = Get();
    if (!log.on) return 0;
    std::lock_guard lock(log.mu);
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr) {
      const std::string text = sql;
      if (text.find("execution_traces") != std::string::npos ||
          text.find("sensor_readings_compact") != std::string::npos ||
          text.find("resource_refills") != std::string::npos ||
          text.find("resource_stock_checkpoints") != std::string::npos)
        log.statements.push_back(text);
      sqlite3_free(sql);
    }
    return 0;
  }
  static int Attach(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Trace, nullptr);
    return SQLITE_OK;
  }
};

std::vector<std::string> ResourceLabels() {
  std::vector<std::string> labels;
  for (int i = 0; i < bench::kGenActuators; ++i) labels.push_back("pump_" + std::to_string(i));
  return labels;
}

// The sizes of the hot table the suite runs at: 600,000 and 1,200,000 rows of the generator's
// layout (one block end in ten rows), or with VM_RESOURCE_BENCH_ROWS=N the sizes N/2 and N in
// the dosing layout, 9 block ends in 50 rows: N = 5,000,000 holds the 900,000 block ends of 50
// labels dosed 100 times a day over the hot tier's 180 days.
struct ResourceSizes {
  std::vector<int64_t> rows;
  bool dosing = false;
};
const ResourceSizes& Sizes() {
  static const ResourceSizes sizes = [] {
    const char* env = std::getenv("VM_RESOURCE_BENCH_ROWS");
    const int64_t n = env != nullptr ? std::atoll(env) : 0;
    if (n >= 2) return ResourceSizes{{n / 2, n}, true};
    return ResourceSizes{{600'000, 1'200'000}, false};
  }();
  return sizes;
}

// One database per size of the hot table, made on first use and kept for the run.
struct ResourceRig {
  explicit ResourceRig(int64_t hotRows) : scratch("vm_resources_bench") {
    if (!scratch.db) return;
    db::Database& db = *scratch.db;
    const history::HistoryTiers tiers(db);
    const Time cutoff = tiers.HotCutoff();
    db.With([&](SQLite::Database& c) {
      bench::TraceRowsShape shape{.rows = hotRows, .from = cutoff, .to = Time(system_clock::now())};
      if (Sizes().dosing) {
        shape.cycle = 50;
        shape.actuatorPairs = 9;
      }
      bench::InsertTraceRows(c, shape);
      // 185 days of buckets before the cutoff, every label every half hour.
      SQLite::Statement q(c,
                          "INSERT INTO sensor_readings_compact (device_id, device_name, analytics_label, "
                          "resource_role, device_type, bucket_start, bucket_end, sensor_count, actuator_ml_sum, "
                          "actuator_dur_sum, actuator_doses_sum, captured_flow_sum) "
                          "VALUES (?, ?, ?, 'irrigation', 'ACTUATOR', ?, ?, 0, 25, 5, 1, 0.5)");
      c.exec("BEGIN");
      const Time first = cutoff - hours(24 * 185);
      for (Time b = first; b < cutoff; b += minutes(30)) {
        const std::string start = db::FormatDbTimeAt(b, seconds(0));
        const std::string end = db::FormatDbTimeAt(b + minutes(30), seconds(0));
        for (int a = 0; a < bench::kGenActuators; ++a) {
          const std::string id = "a-" + std::to_string(a);
          q.reset();
          q.bind(1, id);
          q.bind(2, "Pump " + id);
          q.bind(3, "pump_" + std::to_string(a));
          q.bind(4, start);
          q.bind(5, end);
          q.exec();
        }
      }
      c.exec("COMMIT");
      c.exec("ANALYZE");
      // The writes went through the log in one transaction: hand its pages back.
      c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    });
    usage = std::make_unique<analytics::AnalyticsResourceService>(db, time, units);
  }

  // One rig at a time: the cases of one size run together, and the file of the other size is
  // removed before the next is written.
  static ResourceRig& For(int64_t hotRows) {
    static std::unique_ptr<ResourceRig> rig;
    static int64_t rows = -1;
    if (!rig || rows != hotRows) {
      rig.reset();
      rig = std::make_unique<ResourceRig>(hotRows);
      rows = hotRows;
    }
    return *rig;
  }

  // `count` resource profiles (three labels each, in turn over the 50) drawing from 5 stock
  // profiles; the stocks and their records are made once.
  void SetProfiles(int count) {
    if (!profiles) {
      profiles = std::make_unique<analytics::ResourceProfileService>(*scratch.db, [this] { return stamp; });
      router = std::make_unique<http::Router>();
      analytics::RegisterResourceRoutes(router->Prefix("/api/analytics"), {*scratch.db, time, *profiles, units});
      const Time now = system_clock::now();
      for (int s = 0; s < 5; ++s) {
        db::ResourceStockProfile stock;
        stock.Name = "Tank " + std::to_string(s);
        stock.Unit = "L";
        stocks.push_back(profiles->CreateStockProfile(stock)->ID);
        for (int m = 12; m >= 1; --m) {
          stamp = now - days(30 * m);
          db::ResourceRefill r;
          r.Amount = 20000;
          r.Price = 12.5;
          r.Currency = "EUR";
          r.RefillDate = db::FormatDbTime(stamp).substr(0, 10);
          (void)profiles->AddRefill(stocks.back(), r);
        }
        stamp = now - days(10);
        (void)profiles->AddStockCheckpoint(stocks.back(), "", 15000);
      }
    }
    if (count == profileCount) return;
    (void)scratch.db->Exec("DELETE FROM resource_profiles");
    for (int p = 0; p < count; ++p) {
      json::Value labels = json::Value::array();
      for (int k = 0; k < 3; ++k) labels.push_back("pump_" + std::to_string((3 * p + k) % bench::kGenActuators));
      db::ResourceProfile profile;
      profile.Name = "Resource " + std::to_string(p);
      profile.Unit = "L";
      profile.DeviceFilters = json::Dump(labels);
      profile.StockSourceID = stocks[p % stocks.size()];
      (void)profiles->CreateProfile(profile);
    }
    profileCount = count;
  }

  bench::TempDatabase scratch;
  TimeService time{nullptr};
  hardware::Service units = hardware::Service::Init(&EmbeddedFS::Get());
  std::unique_ptr<analytics::AnalyticsResourceService> usage;
  Time stamp = system_clock::now();  // what the record service stamps
  std::unique_ptr<analytics::ResourceProfileService> profiles;
  std::unique_ptr<http::Router> router;
  std::vector<std::string> stocks;
  int profileCount = -1;
};

enum class ResourceOp { BatchTotals, BatchDaily, RuntimeDetail, Dashboard };

void RunResourceOp(ResourceRig& rig, ResourceOp op, const analytics::AnalysisPeriod& p,
                   const std::vector<std::string>& labels) {
  switch (op) {
    case ResourceOp::BatchTotals:
      benchmark::DoNotOptimize(rig.usage->CalculateBatchUsageByLabels(labels, p.start, p.end));
      break;
    case ResourceOp::BatchDaily:
      benchmark::DoNotOptimize(rig.usage->GetDailyBatchBreakdownByLabels(labels, p.start, p.end));
      break;
    case ResourceOp::RuntimeDetail:
      benchmark::DoNotOptimize(rig.usage->GetRuntimeDetail("1y"));
      break;
    case ResourceOp::Dashboard: {
      http::Request req;
      req.method = "GET";
      http::SetTarget(req, "/api/analytics/resources/dashboard");
      http::Response res = rig.router->Dispatch(req);
      if (res.status != 200) std::abort();
      benchmark::DoNotOptimize(res.body);
      break;
    }
  }
}

void ResourceCase(benchmark::State& state, ResourceOp op, bool bare) {
  ResourceRig& rig = ResourceRig::For(state.range(0));
  if (!rig.usage) {
    state.SkipWithError("no database");
    return;
  }
  if (op == ResourceOp::Dashboard) rig.SetProfiles(static_cast<int>(state.range(1)));
  const std::vector<std::string> labels = ResourceLabels();
  const analytics::AnalysisPeriod p = analytics::ParsePeriod("1y", rig.time);
  if (!bare) {
    // One pass first, as the bare side has: the first case after a rig is made would otherwise
    // read a cold file.
    RunResourceOp(rig, op, p, labels);
    for (auto _ : state) RunResourceOp(rig, op, p, labels);
    return;
  }
  // The same statements, as the operation ran them once, with nothing around them.
  {
    ResourceStatementLog& log = ResourceStatementLog::Get();
    std::lock_guard lock(log.mu);
    log.statements.clear();
    log.on = true;
  }
  RunResourceOp(rig, op, p, labels);
  std::vector<std::string> statements;
  {
    ResourceStatementLog& log = ResourceStatementLog::Get();
    std::lock_guard lock(log.mu);
    log.on = false;
    statements = log.statements;
  }
  state.counters["statements"] = static_cast<double>(statements.size());
  // A connection tuned like the pool's, its cache warmed by one pass.
  SQLite::Database c(rig.scratch.path, SQLite::OPEN_READWRITE);
  c.exec("PRAGMA cache_size = -64000");
  auto runAll = [&] {
    for (const auto& sql : statements) {
      SQLite::Statement q(c, sql);
      int64_t rows = 0;
      while (q.executeStep()) ++rows;
      benchmark::DoNotOptimize(rows);
    }
  };
  // The warm pass, timed per statement: which tier the time goes to.
  for (size_t i = 0; i < statements.size(); ++i) {
    const auto began = steady_clock::now();
    SQLite::Statement q(c, statements[i]);
    while (q.executeStep()) {
    }
    const bool hot = statements[i].find("execution_traces") != std::string::npos;
    state.counters[(hot ? "hotMs" : "compactMs") + std::to_string(i)] =
        duration<double, std::milli>(steady_clock::now() - began).count();
  }
  for (auto _ : state) runAll();
}

[[maybe_unused]] const int kResourceTraceHooked = [] {
  return sqlite3_auto_extension(reinterpret_cast<void (*)()>(&ResourceStatementLog::Attach));
}();

void ResourcesBatchTotals(benchmark::State& s) { ResourceCase(s, ResourceOp::BatchTotals, false); }
void ResourcesBatchTotalsBare(benchmark::State& s) { ResourceCase(s, ResourceOp::BatchTotals, true); }
void ResourcesBatchDaily(benchmark::State& s) { ResourceCase(s, ResourceOp::BatchDaily, false); }
void ResourcesBatchDailyBare(benchmark::State& s) { ResourceCase(s, ResourceOp::BatchDaily, true); }
void ResourcesRuntimeDetail(benchmark::State& s) { ResourceCase(s, ResourceOp::RuntimeDetail, false); }
void ResourcesRuntimeDetailBare(benchmark::State& s) { ResourceCase(s, ResourceOp::RuntimeDetail, true); }
void ResourcesDashboard(benchmark::State& s) { ResourceCase(s, ResourceOp::Dashboard, false); }
void ResourcesDashboardBare(benchmark::State& s) { ResourceCase(s, ResourceOp::Dashboard, true); }

// Each size's cases together, so that one database file exists at a time (at the default sizes
// the larger under 1 GB).
[[maybe_unused]] const int kResourceCases = [] {
  for (const int64_t rows : Sizes().rows) {
    // A few seconds an iteration at 5 M rows: fewer of them there.
    const int iterations = Sizes().dosing ? 3 : 5;
    for (const int64_t cards : {20, 80}) {
      benchmark::RegisterBenchmark("ResourcesDashboard", ResourcesDashboard)
          ->Args({rows, cards})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
      benchmark::RegisterBenchmark("ResourcesDashboardBare", ResourcesDashboardBare)
          ->Args({rows, cards})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(iterations);
    }
    for (const auto& [name, fn] : {std::pair{"ResourcesBatchTotals", &ResourcesBatchTotals},
                                   std::pair{"ResourcesBatchTotalsBare", &ResourcesBatchTotalsBare},
                                   std::pair{"ResourcesBatchDaily", &ResourcesBatchDaily},
                                   std::pair{"ResourcesBatchDailyBare", &ResourcesBatchDailyBare},
                                   std::pair{"ResourcesRuntimeDetail", &ResourcesRuntimeDetail},
                                   std::pair{"ResourcesRuntimeDetailBare", &ResourcesRuntimeDetailBare}})
      benchmark::RegisterBenchmark(name, fn)->Arg(rows)->Unit(benchmark::kMillisecond)->Iterations(iterations);
  }
  return 0;
}();

}  // namespace
