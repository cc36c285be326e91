// A grower's stop and a status read while a pause waits for slow boards: a run has switched three
// pumps on, the pause's OFFs take 1.5 s each at the board (one after the other, as one link
// answers them), and during them the stop and IsRunning are timed. The bare work beside it is
// the same read with no pause in progress.
//
//   vm_bench --benchmark_filter=PauseStop --benchmark_out=/dev/stderr --benchmark_out_format=console >/dev/null
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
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
#include "db/database.h"
#include "db/flow_store.h"

namespace {

using namespace vm;
using namespace std::chrono_literals;

// A board whose every OFF is answered after 1.5 s; ONs at once.
class SlowOffBoard : public automation::HardwareAdapter {
 public:
  Result<automation::DurationEstimate> EstimateDuration(const std::string&, const std::string&,
                                                        const json::Value&) override {
    return automation::DurationEstimate{};
  }
  Result<json::Value> GetLastReading(const std::string&) override { return json::Map({{"value", 0.0}}); }
  Result<double> ReadSensor(const std::string&) override { return 0.0; }
  Result<json::Value> SendCommand(const std::string&, const std::string& action, const json::Value&) override {
    // The count goes up before the sleep, so a thread polling `offs` learns that an OFF has
    // reached the board while its 1.5 s are still running.
    if (action == "OFF") {
      offs.fetch_add(1);
      std::this_thread::sleep_for(1500ms);
    } else {
      ons.fetch_add(1);
    }
    return json::Map({{"ok", true}});
  }
  // The OFFs go through SendCommand in turn on the caller's thread, so three devices hold the
  // caller for 3 x 1.5 = 4.5 s.
  void Settle(const std::string&, const std::vector<std::string>& devices, const std::string&,
              const json::Value& offParams) override {
    for (const auto& id : devices) (void)SendCommand(id, "OFF", offParams);
  }
  // Atomic because the benchmark thread polls and resets them while other threads send the
  // commands.
  std::atomic<int> ons{0};
  std::atomic<int> offs{0};
};

// A double count keeps the fraction: 250 microseconds come out as 0.25, where a whole-millisecond
// cast would give 0.
double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_PauseStop(benchmark::State& state) {
  bench::TempDatabase temp("vm_pause_bench");
  if (temp.db == nullptr) {
    state.SkipWithError(temp.error.c_str());
    return;
  }
  db::Database* database = temp.db.get();
  db::Flow flow;
  flow.ID = "three";
  flow.Name = "Three pumps";
  json::Value nodes = json::Value::array({json::Value{{"id", "s"}, {"type", "START"}}});
  json::Value edges = json::Value::array();
  // `last` holds the node added before, which chains the pumps: the edges are s to p1, p1 to p2
  // and p2 to p3, and it leaves the loop as p3, the source of the edge to the wait.
  std::string last = "s";
  for (const char* p : {"p1", "p2", "p3"}) {
    nodes.push_back(
        json::Value{{"id", p}, {"type", "ACTUATOR_SET"}, {"params", json::Value{{"deviceId", p}, {"action", "ON"}}}});
    edges.push_back(json::Value{{"id", last + p}, {"source", last}, {"target", p}});
    last = p;
  }
  // Without a wait behind the last pump the run could end before the pause gets to it.
  nodes.push_back(json::Value{{"id", "w"}, {"type", "WAIT"}, {"params", json::Value{{"duration", 600}}}});
  edges.push_back(json::Value{{"id", "pw"}, {"source", last}, {"target", "w"}});
  flow.NodesJSON = json::Dump(nodes);
  flow.EdgesJSON = json::Dump(edges);
  if (!db::InsertFlow(*database, flow).ok()) {
    state.SkipWithError("flow not stored");
    return;
  }

  bus::EventBus bus;
  auto board = std::make_shared<SlowOffBoard>();
  double stopMs = 0, runningMs = 0, idleRunningMs = 0, pauseMs = 0;
  int rounds = 0;
  for (auto _ : state) {
    automation::AutomationService automation({.db = *database, .bus = bus, .hardware = board, .clock = nullptr});
    // Empties the live queue so that its events do not pile up. Being declared after the service,
    // the thread is stopped and joined before the service is destroyed, on the early `break` too.
    std::jthread browser([live = automation.LiveQueue()](std::stop_token st) {
      std::vector<automation::TelemetryEvent> batch;
      while (live->PopBatch(batch, 256, st)) {
      }
    });
    // The board outlives the round: counts left from the last one would let both polling loops
    // through at once.
    board->ons = 0;
    board->offs = 0;
    if (!automation.StartFlow("three", automation::ContextMeta{{"sessionID", "bench"}}).ok()) {
      state.SkipWithError("run not started");
      break;
    }
    while (board->ons.load() < 3) std::this_thread::sleep_for(1ms);
    auto t = std::chrono::steady_clock::now();
    (void)automation.IsRunning();
    idleRunningMs += Ms(std::chrono::steady_clock::now() - t);

    // Taken before the thread is made, so `pause_ms` includes its start.
    const auto pauseStarted = std::chrono::steady_clock::now();
    // On a thread of its own, so that this one is free to time its calls while the OFFs are being
    // answered.
    std::thread pause([&] { (void)automation.Pause("bench"); });
    while (board->offs.load() < 1) std::this_thread::sleep_for(1ms);  // the first OFF is at the board
    // Read before the stop, which would change the state being asked about.
    t = std::chrono::steady_clock::now();
    (void)automation.IsRunning();
    runningMs += Ms(std::chrono::steady_clock::now() - t);
    t = std::chrono::steady_clock::now();
    automation.Stop("bench");
    stopMs += Ms(std::chrono::steady_clock::now() - t);
    // Joined before Shutdown, since the thread uses `automation` by reference. Should Stop return
    // later than Pause, the time below runs to the end of Stop instead.
    pause.join();
    pauseMs += Ms(std::chrono::steady_clock::now() - pauseStarted);
    automation.Shutdown();
    ++rounds;
    // Manual timing needs a value every iteration; this constant second makes the time column a
    // fixed 1000 ms, and the results are the counters below.
    state.SetIterationTime(1);
  }
  state.counters["stop_ms"] = stopMs / rounds;
  state.counters["isrunning_ms"] = runningMs / rounds;
  state.counters["isrunning_idle_ms"] = idleRunningMs / rounds;
  state.counters["pause_ms"] = pauseMs / rounds;
  bus.Shutdown();
}
// The count is fixed because the library would otherwise derive it from the constant iteration
// time, and each round really takes seconds.
BENCHMARK(BM_PauseStop)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
