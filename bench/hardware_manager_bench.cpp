// Raw board commands through the hardware manager to simulated boards over real UDP on loopback:
// the round trip of one PING (with its latency percentiles), and how many commands per second
// the manager carries when several controllers are driven at once, each from its own thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "board/packet.h"
#include "board_sim.h"
#include "core/error.h"
#include "core/log.h"
#include "hardware/hardware_manager.h"

namespace {

using namespace std::chrono_literals;
using vm::bench::Percentile;
using vm::hardware::ControllerDirectory;
using vm::hardware::ControllerLink;
using vm::hardware::HardwareManager;

// Network controllers kept in memory; last-contact writes and offline marks are not of interest.
class MemoryDirectory final : public ControllerDirectory {
 public:
  void AddNetwork(const std::string& id, int port) {
    ControllerLink l;
    l.id = id;
    l.type = "network";
    l.ip = "127.0.0.1";
    l.port = port;
    std::lock_guard lock(mu_);
    links_[id] = std::move(l);
  }
  vm::Result<ControllerLink> Find(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = links_.find(id);
    if (it == links_.end()) return vm::Error("record not found");
    return it->second;
  }
  void TouchLastContact(const std::string&, std::chrono::system_clock::time_point) override {}
  void MarkOffline(const std::string&) override {}

 private:
  std::mutex mu_;
  std::map<std::string, ControllerLink> links_;
};

// `boards` simulated boards (default rule: {"ok":1} with the request's id), one controller
// "c<i>" each, and a manager over the real transports. Every link is opened (and checked with
// one PING) before any timing starts.
class Rig {
 public:
  explicit Rig(int boards) {
    // The UDP link logs every datagram it sends at INFO; writing those lines would be most of
    // what is measured, so only warnings and errors are kept.
    vm::log::Init(vm::log::Options{.level = "WARN", .file = "", .toStdout = true});
    for (int i = 0; i < boards; ++i) {
      auto sim = std::make_unique<vm::sim::BoardSim>();
      auto port = sim->StartUdp(0);
      if (!port.ok()) throw std::runtime_error("board simulator: " + port.error().Message());
      directory_.AddNetwork(Id(i), *port);
      sims_.push_back(std::move(sim));
    }
    manager_ = std::make_unique<HardwareManager>(directory_, vm::hardware::DefaultTransportFactory(nullptr));
    for (int i = 0; i < boards; ++i) {
      auto r = Ping(i, 0);
      if (!r.ok()) throw std::runtime_error("warm-up PING to " + Id(i) + ": " + r.error().Message());
    }
  }
  ~Rig() { manager_.reset(); }  // the manager goes before the boards it talks to

  static std::string Id(int i) { return "c" + std::to_string(i); }

  // One PING with a request id of its own, so no request ever replaces another.
  vm::Result<vm::json::Value> Ping(int controller, uint64_t seq) {
    vm::board::HardwarePacket p;
    p.Cmd = "PING";
    p.ID = "b" + std::to_string(controller) + "-" + std::to_string(seq);
    return manager_->EnqueueCommand(Id(controller), 5s, p);
  }

 private:
  std::vector<std::unique_ptr<vm::sim::BoardSim>> sims_;
  MemoryDirectory directory_;
  std::unique_ptr<HardwareManager> manager_;
};

// One PING from EnqueueCommand until its reply's payload is back, one command in flight.
// Counters p50_us / p99_us / max_us are over every iteration of the run.
void BM_HardwarePingRoundTrip(benchmark::State& state) {
  Rig rig(1);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  uint64_t seq = 1;
  int64_t failures = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rig.Ping(0, seq++);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) ++failures;
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["max_us"] = micros.empty() ? 0 : micros.back();
  state.counters["failures"] = static_cast<double>(failures);
  if (failures > 0) state.SkipWithError("some PINGs failed");
}
BENCHMARK(BM_HardwarePingRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// N controllers on N boards, each driven by its own thread issuing PINGs back to back (one in
// flight per controller, as a controller's queue runs one command at a time). One iteration is
// every thread sending `kPerThread` commands; commands_per_s is over the wall clock.
void BM_HardwareParallelControllers(benchmark::State& state) {
  constexpr int kPerThread = 500;
  const int n = static_cast<int>(state.range(0));
  Rig rig(n);
  uint64_t base = 1;
  int64_t failures = 0;
  std::mutex failMu;
  std::chrono::steady_clock::duration wall{};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> drivers;
      drivers.reserve(static_cast<size_t>(n));
      for (int c = 0; c < n; ++c) {
        drivers.emplace_back([&, c] {
          int64_t bad = 0;
          for (int k = 0; k < kPerThread; ++k)
            if (!rig.Ping(c, base + static_cast<uint64_t>(k)).ok()) ++bad;
          if (bad > 0) {
            std::lock_guard lock(failMu);
            failures += bad;
          }
        });
      }
    }  // joined here
    wall += std::chrono::steady_clock::now() - t0;
    base += kPerThread;
  }
  // Over the measured wall time itself: the benchmark's own CPU time is only the joining thread.
  const double commands = static_cast<double>(state.iterations()) * n * kPerThread;
  const double seconds = std::chrono::duration<double>(wall).count();
  state.counters["commands_per_s"] = seconds > 0 ? commands / seconds : 0;
  state.counters["failures"] = static_cast<double>(failures);
  if (failures > 0) state.SkipWithError("some PINGs failed");
}
BENCHMARK(BM_HardwareParallelControllers)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
