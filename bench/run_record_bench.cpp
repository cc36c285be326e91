// A test run's events into rows: a flow LOOP (COUNT n) -> LOG -> back to the LOOP, started as a
// stored run context, walked by the engine, passed through the telemetry hub and the store drain
// onto the bus, and written by the flow history recorder into a real SQLite file. Timed from the
// start until the recorder has written the run's last event; rows per second of execution_traces
// and sessions.
//
//   vm_bench --benchmark_filter='RunToRows' --benchmark_out=/dev/stderr --benchmark_out_format=console >/dev/null
#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/hardware_adapter.h"
#include "automation_service/automation_service.h"
#include "bench_util.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/flow_context.h"
#include "db/flow_store.h"
#include "db/init_db.h"
#include "history/historian.h"

namespace {

using namespace vm;

class NoBoard : public automation::HardwareAdapter {
 public:
  Result<automation::DurationEstimate> EstimateDuration(const std::string&, const std::string&,
                                                        const json::Value&) override {
    return automation::DurationEstimate{};
  }
  Result<json::Value> GetLastReading(const std::string&) override { return Error("no board"); }
  Result<double> ReadSensor(const std::string&) override { return Error("no board"); }
  void Settle(const std::string&, const std::vector<std::string>& devices, const std::string&,
              const json::Value& offParams) override {
    for (const auto& id : devices) (void)SendCommand(id, "OFF", offParams);
  }
  Result<json::Value> SendCommand(const std::string&, const std::string&, const json::Value&) override {
    return Error("no board");
  }
};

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

  TimeService time(nullptr);
  bus::EventBus bus;
  history::HistorianService recorder(*database, time);
  if (!recorder.Subscribe(bus).ok()) state.SkipWithError("subscribe failed");
  // The completion step's FLOW_END is a run's last event: once the bus has it, so has the
  // recorder's intake.
  std::atomic<std::int64_t> ended{0};
  bus.Subscribe("FLOW_END", [&ended](const bus::EventPayload& e) {
    if (e.Handle != "stopped") return;
    ended.fetch_add(1);
    ended.notify_all();
  });
  automation::AutomationService automation(
      {.db = *database, .bus = bus, .hardware = std::make_shared<NoBoard>(), .clock = nullptr});

  // The browser's live view, taken as the bridge takes it: a priority event waits for room there.
  std::jthread browser([live = automation.LiveQueue()](std::stop_token st) {
    std::vector<automation::TelemetryEvent> batch;
    while (live->PopBatch(batch, 256, st)) {
    }
  });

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
    for (std::int64_t v = ended.load(); v < run; v = ended.load()) ended.wait(v);
    recorder.WaitIdle();
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    seconds += std::chrono::duration<double>(t1 - t0).count();
    stored += rows() - before;
  }
  automation.Shutdown();
  recorder.Stop();
  state.counters["rows/run"] = static_cast<double>(stored) / static_cast<double>(run);
  state.counters["rows/s"] = static_cast<double>(stored) / seconds;
}
BENCHMARK(BM_RunToRows)->Arg(1000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
