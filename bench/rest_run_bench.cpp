// Flow runs over REST: POST /api/flows/:id/run of a START -> 50 MATH_VARIABLE -> END flow, one
// run after the other over one keep-alive loopback connection to vm::http::Server, through the
// real flow and automation routes, the engine, the telemetry hub, the store drain, the bus and the
// flow history recorder writing into a real SQLite file.
//
// A run is timed from its request until the bus has its FLOW_END (p50_us, p99_us), and until its
// answer (answer_p50_us); runs/s is the batch's runs over the time from the first request until the
// recorder has written the last run's rows. sessions and rows/run are read back from the file:
// every run must be recorded. refused counts answers "busy" (the last run's end was on the bus
// before the service let it go: asked again). rss_mb is the process's resident memory after the
// batch. BM_RestFlowRunBare runs a batch the same way and adds bare_runs/s, the ceiling SQLite
// itself sets: the batch's trace rows inserted again, bare, into a fresh file (BareRunsPerSecond). cpu_us/run the
// process's CPU time (all threads) per run; sqlite_mb, heap_used_mb and heap_kept_mb say what it holds.
//
//   vm_bench --benchmark_filter='RestFlowRun' --benchmark_out=/dev/stderr --benchmark_out_format=console >/dev/null
#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "automation_service/automation_api.h"
#include "bench_util.h"
#include "core/json.h"
#include "core/log.h"
#include "db/flow_store.h"
#include "flow_chain.h"
#include "history/historian.h"
#include "http/router.h"
#include "http/server.h"
#include "loopback_client.h"
#include "recorded_runs.h"
#include "scheduling/flow_api.h"

// Named apart: the bench programs are compiled together in batches.
namespace rest_run_bench {

using namespace vm;
using namespace std::chrono_literals;

constexpr int kBlocks = 50;
const char* const kFlowId = "flow-rest-bench";

db::Flow ChainFlow() {
  const json::Value chain = json::Parse(bench::ChainText(bench::Chain::kMath, kBlocks));
  db::Flow flow;
  flow.ID = kFlowId;
  flow.Name = "REST bench chain";
  flow.NodesJSON = json::Dump(chain["nodes"]);
  flow.EdgesJSON = json::Dump(chain["edges"]);
  flow.VariablesJSON = json::Dump(json::Value::array(
      {json::Value{{"id", "x"}, {"name", "x"}, {"type", "number"}, {"value", 0}, {"scope", "flow"}}}));
  flow.IsActive = true;
  flow.ValidationStatus = db::kFlowValid;
  flow.OnTimeout = db::kFlowDefaultOnTimeout;
  return flow;
}

// User and system time of every thread of the process so far.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The bare work under the recorder: the batch's trace rows, read back from `recorded`, inserted
// again into a fresh file with one prepared statement in transactions of the recorder's batch size,
// texts made beforehand; answers the runs of `runs` rows each stored per second so.
double BareRunsPerSecond(SQLite::Database& recorded, int runs) {
  constexpr const char* kColumns =
      "session_id, flow_id, timestamp, event_type, node_id, node_label, handle, message, data_json";
  std::vector<std::array<std::string, 9>> rows;
  {
    SQLite::Statement q(recorded, fmt::format("SELECT {} FROM execution_traces ORDER BY id", kColumns));
    while (q.executeStep()) {
      std::array<std::string, 9>& row = rows.emplace_back();
      for (int i = 0; i < 9; ++i) row[static_cast<std::size_t>(i)] = q.getColumn(i).getString();
    }
  }
  bench::TempDatabase bare("vm_rest_run_bare");
  if (bare.db == nullptr) return 0;
  const std::size_t batch = history::IntakeOptions{}.batchSize;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t from = 0; from < rows.size(); from += batch) {
    (void)bare.db->Transaction([&](SQLite::Database& c) {
      SQLite::Statement q(
          c, fmt::format("INSERT INTO execution_traces ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", kColumns));
      for (std::size_t i = from; i < std::min(rows.size(), from + batch); ++i) {
        q.reset();
        for (int k = 0; k < 9; ++k) {
          const std::string& v = rows[i][static_cast<std::size_t>(k)];
          if (k == 8 && v.empty()) {
            q.bind(k + 1);
          } else {
            q.bind(k + 1, v);
          }
        }
        q.exec();
      }
    });
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return took > 0 ? runs / took : 0;
}

// `bare`: then also BareRunsPerSecond, whose rows and scratch file stay in the heap's keeping and
// would count in the next batch's rss_mb: run apart, after the others.
void RestFlowRun(benchmark::State& state, bool bare) {
  const int runs = static_cast<int>(state.range(0));
  log::Init(log::Options{.level = "WARN", .file = "", .toStdout = true});
  bench::TempDatabase temp("vm_rest_run_bench");
  if (temp.db == nullptr) {
    state.SkipWithError(temp.error.c_str());
    return;
  }
  db::Database& database = *temp.db;
  if (!db::InsertFlow(database, ChainFlow()).ok()) {
    state.SkipWithError("flow not stored");
    return;
  }

  bench::RecordedRuns rig(database);
  automation::AutomationService& automation = rig.automation;
  history::HistorianService& recorder = rig.recorder;

  http::Router router;
  const http::Router::Group api = router.Prefix("/api");
  scheduling::RegisterFlowRoutes(api.Sub("/flows"), database, automation);
  automation::RegisterAutomationRoutes(api.Sub("/automation"), automation, database);
  http::Server server([&router](http::Request& r) { return router.Dispatch(r); });
  if (!server.Listen("0").ok()) {
    state.SkipWithError("listen");
    return;
  }
  std::thread serving([&server] { (void)server.Serve(); });

  SQLite::Database reader(temp.path, SQLite::OPEN_READONLY);
  reader.setBusyTimeout(5000);
  auto count = [&](const char* sql) { return reader.execAndGet(sql).getInt64(); };

  const std::string request = fmt::format(
      "POST /api/flows/{}/run HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{{}}",
      kFlowId);
  std::vector<double> micros;
  std::vector<double> answered;
  std::int64_t started = 0;
  std::int64_t refused = 0;
  double seconds = 0;
  double cpu = 0;
  std::string failure;
  {
    bench::LoopbackConnection conn(server.Port());
    for (auto _ : state) {
      const std::int64_t sessionsBefore = count("SELECT COUNT(*) FROM sessions");
      const std::int64_t rowsBefore = count("SELECT COUNT(*) FROM execution_traces");
      const double cpu0 = ProcessCpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < runs && failure.empty(); ++i) {
        const auto r0 = std::chrono::steady_clock::now();
        for (;;) {
          const std::string& answer = conn.Exchange(request);
          if (answer.compare(0, 12, "HTTP/1.1 200") == 0) {
            answered.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - r0).count());
            break;
          }
          // The last run's end is on the bus before the service has let it go: asked again.
          if (answer.find("busy") == std::string::npos && answer.find("running") == std::string::npos) {
            failure = answer.empty() ? "no answer" : answer.substr(0, answer.find("\r\n"));
            break;
          }
          ++refused;
        }
        if (!failure.empty()) break;
        ++started;
        rig.WaitEnded(started);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - r0).count());
      }
      recorder.WaitIdle();
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.SetIterationTime(took);
      cpu += ProcessCpuSeconds() - cpu0;
      seconds += took;
      const std::int64_t sessions = count("SELECT COUNT(*) FROM sessions") - sessionsBefore;
      const std::int64_t rows = count("SELECT COUNT(*) FROM execution_traces") - rowsBefore;
      state.counters["sessions"] = static_cast<double>(sessions);
      state.counters["rows/run"] = static_cast<double>(rows) / runs;
      if (sessions != runs) failure = fmt::format("{} of {} runs recorded", sessions, runs);
      if (!failure.empty()) break;
    }
  }
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  std::sort(micros.begin(), micros.end());
  std::sort(answered.begin(), answered.end());
  state.counters["runs/s"] = static_cast<double>(started) / seconds;
  state.counters["p50_us"] = bench::Percentile(micros, 0.50);
  state.counters["p99_us"] = bench::Percentile(micros, 0.99);
  state.counters["answer_p50_us"] = bench::Percentile(answered, 0.50);
  state.counters["cpu_us/run"] = started > 0 ? cpu * 1e6 / static_cast<double>(started) : 0;
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["rss_mb"] = bench::ResidentMB();
  // What the resident memory holds: SQLite's own allocations (its page caches above all), and the
  // heap's bytes in use against what the allocator keeps from the system.
  const struct mallinfo2 heap = mallinfo2();
  state.counters["sqlite_mb"] = static_cast<double>(sqlite3_memory_used()) / (1024.0 * 1024.0);
  state.counters["heap_used_mb"] = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
  state.counters["heap_kept_mb"] = static_cast<double>(heap.arena + heap.hblkhd) / (1024.0 * 1024.0);
  (void)server.Shutdown(5s);
  serving.join();
  rig.Finish();
  if (bare && failure.empty()) state.counters["bare_runs/s"] = BareRunsPerSecond(reader, runs);
}

void BM_RestFlowRun(benchmark::State& state) { RestFlowRun(state, false); }
BENCHMARK(BM_RestFlowRun)->Arg(200)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RestFlowRunBare(benchmark::State& state) { RestFlowRun(state, true); }
BENCHMARK(BM_RestFlowRunBare)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace rest_run_bench
