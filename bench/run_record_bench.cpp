// A test run's events into rows: a flow LOOP (COUNT n) -> LOG -> back to the LOOP, started as a
// stored run context, walked by the engine, passed through the telemetry hub and the store drain
// onto the bus, and written by the flow history recorder into a real SQLite file. Timed from the
// start until the recorder has written the run's last event; rows per second of execution_traces
// and sessions.
//
//   vm_bench --benchmark_filter='RunToRows' --benchmark_out=/dev/stderr --benchmark_out_format=console >/dev/null
#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/json.h"
#include "db/database.h"
#include "db/flow_context.h"
#include "db/flow_store.h"
#include "db/init_db.h"
#include "history/historian.h"
#include "recorded_runs.h"

namespace {

using namespace vm;

void BM_RunToRows(benchmark::State& state) {
  const auto count = state.range(0);
  bench::TempDatabase temp("vm_run_bench");
  if (temp.db == nullptr) {
    state.SkipWithError(temp.error.c_str());
    return;
  }
  std::unique_ptr<db::Database>& database = temp.db;
  const std::string& dir = temp.dir;

  db::Flow flow;
  flow.ID = "loop";
  flow.Name = "Loop";
  flow.NodesJSON = json::Dump(json::Value::array(
      {json::Value{{"id", "s"}, {"type", "START"}},
       json::Value{{"id", "L"}, {"type", "LOOP"}, {"params", json::Value{{"label", "Loop"}, {"count", count}}}},
       json::Value{{"id", "g"}, {"type", "LOG"}, {"params", json::Value{{"label", "Say"}, {"message", "tick"}}}},
       json::Value{{"id", "e"}, {"type", "END"}}}));
  flow.EdgesJSON = json::Dump(
      json::Value::array({json::Value{{"id", "1"}, {"source", "s"}, {"target", "L"}},
                          json::Value{{"id", "2"}, {"source", "L"}, {"target", "g"}, {"sourceHandle", "body"}},
                          json::Value{{"id", "3"}, {"source", "g"}, {"target", "L"}},
                          json::Value{{"id", "4"}, {"source", "L"}, {"target", "e"}, {"sourceHandle", "exit"}}}));
  if (!db::InsertFlow(*database, flow).ok()) {
    state.SkipWithError("flow not stored");
    return;
  }

  bench::RecordedRuns rig(*database);
  automation::AutomationService& automation = rig.automation;
  history::HistorianService& recorder = rig.recorder;

  SQLite::Database reader(dir + "/vm.db", SQLite::OPEN_READONLY);
  reader.setBusyTimeout(5000);
  auto rows = [&] { return reader.execAndGet("SELECT COUNT(*) FROM execution_traces").getInt64(); };

  std::int64_t run = 0;
  std::int64_t stored = 0;
  double seconds = 0;
  for (auto _ : state) {
    const std::string context = "bench_" + std::to_string(run++);
    if (!db::SaveContext(*database, context, "loop", {}).ok()) {
      state.SkipWithError("context not stored");
      break;
    }
    const std::int64_t before = rows();
    const auto t0 = std::chrono::steady_clock::now();
    if (!automation.StartContextSync(context, {}).ok()) state.SkipWithError("run failed");
    rig.WaitEnded(run);
    recorder.WaitIdle();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    seconds += std::chrono::duration<double>(t1 - t0).count();
    stored += rows() - before;
  }
  rig.Finish();
  state.counters["rows/run"] = static_cast<double>(stored) / static_cast<double>(run);
  state.counters["rows/s"] = static_cast<double>(stored) / seconds;
}
BENCHMARK(BM_RunToRows)->Arg(1000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
