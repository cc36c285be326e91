// The event bus: what a publisher pays per Publish, and how long until every subscriber ran.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "core/bus.h"
#include "core/json.h"

namespace {

using vm::bus::EventBus;
using vm::bus::EventPayload;

struct Subscribed {
  EventBus bus;
  std::atomic<int64_t> delivered{0};
  EventPayload payload = vm::bus::MakeEvent(
      "TELEMETRY_UPDATE", vm::json::Map({{"deviceId", "dev-1"}, {"reading", vm::json::Map({{"value", 21.5}})}}), 1);

  explicit Subscribed(int64_t handlers) {
    for (int64_t i = 0; i < handlers; ++i)
      bus.Subscribe("TELEMETRY_UPDATE", [this](const EventPayload&) {
        delivered.fetch_add(1, std::memory_order_release);
        delivered.notify_all();
      });
  }
  void WaitFor(int64_t target) {
    for (int64_t v = delivered.load(std::memory_order_acquire); v < target;
         v = delivered.load(std::memory_order_acquire))
      delivered.wait(v);
  }
};

// The publisher's side only: the time inside Publish, with every worker of the pool idle and
// waiting (untimed) before each event.
void BM_BusPublish(benchmark::State& state) {
  const int64_t n = state.range(0);
  Subscribed s(n);
  int64_t target = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    s.bus.Publish("TELEMETRY_UPDATE", s.payload);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    target += n;
    s.WaitFor(target);
    s.bus.Executor().WaitIdle();
  }
  state.counters["workers"] = static_cast<double>(s.bus.Executor().Workers());
}
BENCHMARK(BM_BusPublish)->Arg(1)->Arg(10)->Arg(100)->UseManualTime();

// From Publish until the last of the N handlers has run, the pool idle before each event.
void BM_BusPublishToDelivery(benchmark::State& state) {
  const int64_t n = state.range(0);
  Subscribed s(n);
  int64_t target = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    s.bus.Publish("TELEMETRY_UPDATE", s.payload);
    target += n;
    s.WaitFor(target);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    s.bus.Executor().WaitIdle();
  }
  state.counters["workers"] = static_cast<double>(s.bus.Executor().Workers());
}
BENCHMARK(BM_BusPublishToDelivery)->Arg(1)->Arg(10)->Arg(100)->UseManualTime();

// Publish the next event as soon as the last handler of the previous one has run (a steady
// stream of events): a worker that has just run its handler but not yet gone back to waiting is
// not counted as idle, so the next delivery may start a thread.
void BM_BusBackToBack(benchmark::State& state) {
  const int64_t n = state.range(0);
  Subscribed s(n);
  int64_t target = 0;
  for (auto _ : state) {
    s.bus.Publish("TELEMETRY_UPDATE", s.payload);
    target += n;
    s.WaitFor(target);
  }
  s.bus.Executor().WaitIdle();
  state.counters["workers"] = static_cast<double>(s.bus.Executor().Workers());
}
BENCHMARK(BM_BusBackToBack)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// Bursts of 64 events published back to back, then waited for: every queued delivery that finds
// no idle worker starts a thread of its own.
void BM_BusPublishBurst(benchmark::State& state) {
  const int64_t n = state.range(0);
  constexpr int64_t kBurst = 64;
  Subscribed s(n);
  int64_t target = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kBurst; ++i) s.bus.Publish("TELEMETRY_UPDATE", s.payload);
    target += n * kBurst;
    s.WaitFor(target);
  }
  s.bus.Executor().WaitIdle();
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["workers"] = static_cast<double>(s.bus.Executor().Workers());
}
BENCHMARK(BM_BusPublishBurst)->Arg(1)->Arg(10)->UseRealTime();

}  // namespace
