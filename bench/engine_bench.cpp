// The flow engine: blocks per second through chains START -> N blocks -> END, with the run
// telemetry on (the real hub, its live queue drained as the browser bridge would, its store queue
// republished on a bus nobody listens to) and off (no hub); the hub alone; and decoding,
// compiling and holding a 1,000-block flow.
//
// The engine writes its console lines to standard output, so run it with the results on another
// stream, and pinned to one core for figures where the run, the hub and both drains share it:
//
//   taskset -c 0 vm_bench --benchmark_filter='Engine|Hub|Flow' --benchmark_out=/dev/stderr
//       --benchmark_out_format=console >/dev/null
//
// Times are wall-clock from the start of the run until both drains have taken its last event;
// "cpu_us/block" is the process's CPU time over every thread for the same span.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "automation/blocks/control_blocks.h"
#include "automation/blocks/device_blocks.h"
#include "automation/compiler.h"
#include "automation/engine.h"
#include "automation/hub.h"
#include "core/bus.h"
#include "core/json.h"
#include "flow_chain.h"
#include "heap_meter.h"

namespace {

using namespace vm;
using namespace vm::automation;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A board that answers at once.
class InstantAdapter : public HardwareAdapter {
 public:
  Result<DurationEstimate> EstimateDuration(const std::string&, const std::string&, const json::Value&) override {
    return DurationEstimate{};
  }
  Result<json::Value> GetLastReading(const std::string&) override { return reading_; }
  Result<double> ReadSensor(const std::string&) override { return 21.5; }
  void Settle(const std::string&, const std::vector<std::string>& devices, const std::string&,
              const json::Value& offParams) override {
    for (const auto& id : devices) (void)SendCommand(id, "OFF", offParams);
  }
  Result<json::Value> SendCommand(const std::string&, const std::string&, const json::Value&) override {
    return reply_;
  }

 private:
  const json::Value reading_ = json::Map({{"unit", "C"}, {"value", 21.5}});
  const json::Value reply_ = json::Map({{"status", "ok"}});
};

// The hub's two consumers: the live queue taken as the browser bridge takes it, the store queue
// turned into bus events and published on a bus without subscribers for them.
class Tracing {
 public:
  Tracing()
      : live_(std::make_shared<TelemetryQueue>(1000)),
        store_(std::make_shared<TelemetryQueue>(1000)),
        hub_(std::make_shared<Hub>(live_, store_)),
        liveTask_([this](std::stop_token st) { DrainLive(st); }),
        storeTask_([this](std::stop_token st) { DrainStore(st); }) {}

  ~Tracing() {
    hub_.reset();
    live_->Close();
    store_->Close();
  }

  const std::shared_ptr<Hub>& hub() const { return hub_; }
  std::int64_t Stored() const { return stored_.load(std::memory_order_acquire); }
  std::int64_t Streamed() const { return streamed_.load(std::memory_order_acquire); }

  // Waits until both consumers have taken `finishes` FLOW_FINISH events in all.
  void WaitForFinishes(std::int64_t finishes) {
    for (auto* counter : {&liveFinishes_, &storeFinishes_}) {
      for (std::int64_t v = counter->load(std::memory_order_acquire); v < finishes;
           v = counter->load(std::memory_order_acquire)) {
        counter->wait(v, std::memory_order_acquire);
      }
    }
  }
  // Waits until both consumers have taken `events` events in all.
  void WaitForEvents(std::int64_t events) {
    for (auto* counter : {&streamed_, &stored_}) {
      for (std::int64_t v = counter->load(std::memory_order_acquire); v < events;
           v = counter->load(std::memory_order_acquire)) {
        counter->wait(v, std::memory_order_acquire);
      }
    }
  }

 private:
  static void Published(std::atomic<std::int64_t>& events, std::int64_t n, std::atomic<std::int64_t>& finishes,
                        std::int64_t f) {
    events.fetch_add(n, std::memory_order_release);
    events.notify_all();
    if (f > 0) {
      finishes.fetch_add(f, std::memory_order_release);
      finishes.notify_all();
    }
  }

  void DrainLive(std::stop_token st) {
    std::vector<TelemetryEvent> batch;
    while (live_->PopBatch(batch, 256, st)) {
      std::int64_t f = 0;
      for (const TelemetryEvent& e : batch) f += e.Type == "FLOW_FINISH" ? 1 : 0;
      Published(streamed_, static_cast<std::int64_t>(batch.size()), liveFinishes_, f);
    }
  }

  void DrainStore(std::stop_token st) {
    std::vector<TelemetryEvent> batch;
    while (store_->PopBatch(batch, 256, st)) {
      std::int64_t f = 0;
      for (TelemetryEvent& e : batch) {
        f += e.Type == "FLOW_FINISH" ? 1 : 0;
        bus::EventPayload p = ToBusEvent(std::move(e));
        bus_.Publish(p.Type, p);
      }
      Published(stored_, static_cast<std::int64_t>(batch.size()), storeFinishes_, f);
    }
  }

  bus::EventBus bus_;
  std::shared_ptr<TelemetryQueue> live_;
  std::shared_ptr<TelemetryQueue> store_;
  std::shared_ptr<Hub> hub_;
  std::atomic<std::int64_t> streamed_{0};
  std::atomic<std::int64_t> stored_{0};
  std::atomic<std::int64_t> liveFinishes_{0};
  std::atomic<std::int64_t> storeFinishes_{0};
  std::jthread liveTask_;
  std::jthread storeTask_;
};

// Counts what the engine hands to the hub.
class CountingHub : public TelemetryHub {
 public:
  explicit CountingHub(std::shared_ptr<TelemetryHub> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  void Ingest(RawEvent event) override {
    ++emitted;
    inner_->Ingest(std::move(event));
  }
  void IngestBatch(std::vector<RawEvent>& events) override {
    emitted += static_cast<std::int64_t>(events.size());
    ++batches;
    inner_->IngestBatch(events);
  }
  void SetPolicy(const std::string& sessionId, AggregationPolicy policy) override {
    inner_->SetPolicy(sessionId, std::move(policy));
  }
  std::int64_t emitted = 0;
  std::int64_t batches = 0;

 private:
  std::shared_ptr<TelemetryHub> inner_;
};

using bench::Chain;
using bench::ChainText;

const BlockRegistry& Registry() {
  static const BlockRegistry* registry = [] {
    auto* r = new BlockRegistry();
    RegisterControlBlocks(*r);
    RegisterDeviceBlocks(*r);
    return r;
  }();
  return *registry;
}

std::shared_ptr<const ExecutableFlow> CompileText(const std::string& text) {
  Result<FlowDefinition> def = DecodeFlowDefinition(json::Parse(text));
  if (!def) return nullptr;
  Result<ExecutableFlow> flow = Compiler(Registry()).Compile(&*def);
  if (!flow) return nullptr;
  return std::make_shared<const ExecutableFlow>(std::move(*flow));
}

ContextMeta RunMeta() {
  return {{"flowId", "flow-bench"}, {"sessionId", "bench-session"}, {"source", "scheduler"}, {"windowId", "w-1"}};
}

void RunChain(benchmark::State& state, Chain chain, bool traced) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = ChainText(chain, n);
  auto adapter = std::make_shared<InstantAdapter>();
  std::unique_ptr<Tracing> tracing;
  std::shared_ptr<CountingHub> hub;
  if (traced) {
    tracing = std::make_unique<Tracing>();
    hub = std::make_shared<CountingHub>(tracing->hub());
    hub->SetPolicy("bench-session", AggregationPolicy{.FlowID = "flow-bench", .WhiteList = {}});
  }

  double wall = 0;
  double cpu = 0;
  std::int64_t runs = 0;
  std::int64_t failures = 0;
  const std::int64_t storedBefore = traced ? tracing->Stored() : 0;
  for (auto _ : state) {
    std::shared_ptr<const ExecutableFlow> flow = CompileText(text);
    if (flow == nullptr) {
      state.SkipWithError("the chain does not compile");
      return;
    }
    auto engine = std::make_shared<Engine>(EngineOptions{.Hardware = adapter, .Telemetry = hub, .Meta = RunMeta()});
    (void)engine->SetVariable("x", RunValue(json::Value(0.0)));
    std::stop_source stop;

    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCpuSeconds();
    if (!engine->Run(stop.get_token(), flow)) ++failures;
    ++runs;
    if (traced) tracing->WaitForFinishes(runs);
    const double c1 = ProcessCpuSeconds();
    const auto t1 = std::chrono::steady_clock::now();

    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    wall += seconds;
    cpu += c1 - c0;
  }
  if (failures > 0) state.SkipWithError("a run failed");
  const double blocks = static_cast<double>(n) * static_cast<double>(runs);
  state.counters["blocks/s"] = blocks / wall;
  state.counters["us/block"] = wall * 1e6 / blocks;
  state.counters["cpu_us/block"] = cpu * 1e6 / blocks;
  if (traced) {
    const auto perRun = [&](double v) { return v / static_cast<double>(runs); };
    state.counters["emitted/run"] = perRun(static_cast<double>(hub->emitted));
    state.counters["batches/run"] = perRun(static_cast<double>(hub->batches));
    state.counters["stored/run"] = perRun(static_cast<double>(tracing->Stored() - storedBefore));
  }
}

void BM_EngineMathTraced(benchmark::State& s) { RunChain(s, Chain::kMath, true); }
void BM_EngineMathUntraced(benchmark::State& s) { RunChain(s, Chain::kMath, false); }
void BM_EngineEndTraced(benchmark::State& s) { RunChain(s, Chain::kEnd, true); }
void BM_EngineEndUntraced(benchmark::State& s) { RunChain(s, Chain::kEnd, false); }
void BM_EngineDeviceTraced(benchmark::State& s) { RunChain(s, Chain::kDevice, true); }
void BM_EngineDeviceUntraced(benchmark::State& s) { RunChain(s, Chain::kDevice, false); }
BENCHMARK(BM_EngineMathTraced)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(BM_EngineMathUntraced)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(BM_EngineEndTraced)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(BM_EngineEndUntraced)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(BM_EngineDeviceTraced)->Arg(12)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(BM_EngineDeviceUntraced)->Arg(12)->Arg(100)->Arg(1000)->UseManualTime();

// Critical events from Ingest until both consumers have taken them; none may be dropped.
void BM_HubCriticalEvents(benchmark::State& state) {
  const auto batch = static_cast<std::int64_t>(state.range(0));
  Tracing tracing;
  tracing.hub()->SetPolicy("bench-session", AggregationPolicy{.FlowID = "flow-bench", .WhiteList = {}});
  auto meta = std::make_shared<const ContextMeta>(RunMeta());
  const json::Value payload = json::Map({{"level", "info"}, {"message", "tick"}, {"windowId", "w-1"}});
  const auto now = std::chrono::system_clock::now();

  std::int64_t sent = 0;
  double wall = 0;
  for (auto _ : state) {
    std::vector<RawEvent> events(static_cast<std::size_t>(batch));
    for (RawEvent& e : events) {
      e.Type = "LOG";
      e.Timestamp = now;
      e.Payload = MakeEventData(payload);  // each its own, freed by the drains
      e.NodeID = "b7";
      e.NodeLabel = "step 7";
      e.NodeType = "LOG";
      e.Meta = meta;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (RawEvent& e : events) tracing.hub()->Ingest(std::move(e));
    sent += batch;
    tracing.WaitForEvents(sent);
    const auto t1 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    wall += seconds;
  }
  state.counters["events/s"] = static_cast<double>(sent) / wall;
  state.counters["dropped"] = static_cast<double>(sent - tracing.Stored());
}
BENCHMARK(BM_HubCriticalEvents)->Arg(10000)->UseManualTime();

// A 1,000-block flow's text parsed, decoded and compiled.
void BM_FlowDecodeCompile(benchmark::State& state) {
  const std::string text = ChainText(Chain::kMath, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::shared_ptr<const ExecutableFlow> flow = CompileText(text);
    if (flow == nullptr) {
      state.SkipWithError("the chain does not compile");
      return;
    }
    benchmark::DoNotOptimize(flow.get());
  }
  state.counters["text_KiB"] = static_cast<double>(text.size()) / 1024.0;
}
BENCHMARK(BM_FlowDecodeCompile)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The heap of a 1,000-block flow: the most held while its text is parsed, decoded and compiled,
// what its compiled flow and engine hold through an untraced run, and the most held during it.
void BM_FlowHeap(benchmark::State& state) {
  if (!bench::HeapMeter::Available()) {
    state.SkipWithError("no heap meter in sanitizer builds");
    return;
  }
  const std::string text = ChainText(Chain::kMath, static_cast<int>(state.range(0)));
  auto adapter = std::make_shared<InstantAdapter>();
  std::int64_t compilePeak = 0;
  std::int64_t held = 0;
  std::int64_t runPeak = 0;
  for (auto _ : state) {
    bench::HeapMeter::Begin();
    std::shared_ptr<const ExecutableFlow> flow = CompileText(text);
    compilePeak = bench::HeapMeter::Peak();
    bench::HeapMeter::ResetPeak();
    auto engine = std::make_shared<Engine>(EngineOptions{.Hardware = adapter, .Meta = RunMeta()});
    (void)engine->SetVariable("x", RunValue(json::Value(0.0)));
    std::stop_source stop;
    (void)engine->Run(stop.get_token(), flow);
    held = bench::HeapMeter::Held();
    runPeak = bench::HeapMeter::Peak();
    bench::HeapMeter::End();
  }
  state.counters["compile_peak_KiB"] = static_cast<double>(compilePeak) / 1024.0;
  state.counters["held_KiB"] = static_cast<double>(held) / 1024.0;
  state.counters["run_peak_KiB"] = static_cast<double>(runPeak) / 1024.0;
}
BENCHMARK(BM_FlowHeap)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
