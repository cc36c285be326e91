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
// batch.
//
//   vm_bench --benchmark_filter='RestFlowRun' --benchmark_out=/dev/stderr --benchmark_out_format=console >/dev/null
#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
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

void BM_RestFlowRun(benchmark::State& state) {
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
  std::string failure;
  {
    bench::LoopbackConnection conn(server.Port());
    for (auto _ : state) {
      const std::int64_t sessionsBefore = count("SELECT COUNT(*) FROM sessions");
      const std::int64_t rowsBefore = count("SELECT COUNT(*) FROM execution_traces");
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
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["rss_mb"] = bench::ResidentMB();
  (void)server.Shutdown(5s);
  serving.join();
  rig.Finish();
}
BENCHMARK(BM_RestFlowRun)->Arg(200)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace rest_run_bench
