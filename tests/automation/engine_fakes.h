#pragma once
// Peers of a real Engine for its tests: a hub that records every event, an adapter that records
// every command (and can hold one on its way until the test lets it land), a clock the test steps,
// and fake block types to build flows from JSON.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "automation/compiler.h"
#include "automation/engine.h"
#include "automation/hardware_adapter.h"
#include "automation/run_clock.h"
#include "automation/telemetry.h"

namespace vm::automation::testing {

// A raw event as a test reads it: its payload as a value, null for none.
struct RecordedEvent {
  std::string Type;
  std::chrono::system_clock::time_point Timestamp;
  json::Value Payload;
  std::string NodeID;
  std::string NodeLabel;
  std::string NodeType;
  std::string Handle;
  ContextMetaPtr Meta;
};

class RecordingHub : public TelemetryHub {
 public:
  Status Close() override { return {}; }
  void Ingest(RawEvent raw) override {
    RecordedEvent event{raw.Type,   raw.Timestamp, raw.Payload != nullptr ? raw.Payload->Json() : json::Value(),
                        raw.NodeID, raw.NodeLabel, raw.NodeType,
                        raw.Handle, raw.Meta};
    std::function<void(const RecordedEvent&)> hook;
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      hook = OnIngest;
    }
    cv_.notify_all();
    if (hook) hook(event);
  }
  void SetPolicy(const std::string&, AggregationPolicy) override {}

  std::vector<RecordedEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Types() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const RecordedEvent& e : events_) out.push_back(e.Type);
    return out;
  }
  // Waits until an event of this type has come in.
  void WaitFor(const std::string& type) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const RecordedEvent& e : events_) {
        if (e.Type == type) return true;
      }
      return false;
    });
  }

  std::function<void(const RecordedEvent&)> OnIngest;  // set before the run

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

struct AdapterCommand {
  std::string DeviceID;
  std::string Action;
  json::Value Params;
};

// Commands are recorded when they land, that is when SendCommand returns: a held command lands
// only after the test releases it.
class RecordingAdapter : public HardwareAdapter {
 public:
  Result<DurationEstimate> EstimateDuration(const std::string&, const std::string&, const json::Value&) override {
    return DurationEstimate{};
  }
  Result<json::Value> GetLastReading(const std::string&) override { return json::Map({{"value", 1.0}}); }
  Result<double> ReadSensor(const std::string&) override { return 1.0; }
  Result<json::Value> SendCommand(const std::string& deviceId, const std::string& action,
                                  const json::Value& params) override {
    std::unique_lock lock(mu_);
    if (failing_.count(deviceId + " " + action) != 0) return Error("no answer from " + deviceId);
    if (holdNext_ && action == holdAction_) {
      holdNext_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
    }
    commands_.push_back({deviceId, action, params});
    cv_.notify_all();
    return json::Map({{"ok", true}});
  }

  // Each device's OFF is recorded as the command "OFF"; one that fails is owed.
  void Settle(const std::string& owner, const std::vector<std::string>& devices, const std::string& reason,
              const json::Value& offParams) override {
    {
      std::lock_guard lock(mu_);
      settles_.push_back(owner + " " + reason);
    }
    for (const auto& id : devices) {
      if (Result<json::Value> reply = SendCommand(id, "OFF", offParams); !reply) {
        std::lock_guard lock(mu_);
        owed_.push_back(id);
      }
    }
  }
  void Release(const std::string& owner) override {
    std::lock_guard lock(mu_);
    releases_.push_back(owner);
  }
  // "<owner> <reason>" of every settle, and the owners released, in order.
  std::vector<std::string> Settles() const {
    std::lock_guard lock(mu_);
    return settles_;
  }
  std::vector<std::string> Releases() const {
    std::lock_guard lock(mu_);
    return releases_;
  }
  // Every command of this device and action fails ("no answer from <device>") and is not recorded.
  void Fail(const std::string& deviceId, const std::string& action) {
    std::lock_guard lock(mu_);
    failing_.insert(deviceId + " " + action);
  }
  // The devices whose OFF was owed, in order.
  std::vector<std::string> Owed() const {
    std::lock_guard lock(mu_);
    return owed_;
  }

  // The next command of this action waits inside SendCommand until Release.
  void HoldNext(std::string action) {
    std::lock_guard lock(mu_);
    holdNext_ = true;
    holdAction_ = std::move(action);
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void WaitForCommands(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return commands_.size() >= n; });
  }
  std::vector<AdapterCommand> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AdapterCommand> commands_;
  std::set<std::string> failing_;
  std::vector<std::string> owed_;
  std::vector<std::string> settles_;
  std::vector<std::string> releases_;
  bool holdNext_ = false;
  bool held_ = false;
  std::string holdAction_;
};

// Time moves only when the test advances it, or when the run waits: a wait moves the clock by
// its length at once, then calls OnWait (with the clock's new time), unless the run is stopped.
class SteppedClock : public RunClock {
 public:
  explicit SteppedClock(std::chrono::system_clock::time_point start =
                            std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000)))
      : now_(start) {}
  std::chrono::system_clock::time_point Now() override {
    std::chrono::system_clock::time_point t;
    {
      std::lock_guard lock(mu_);
      t = now_;
    }
    if (OnNow) OnNow();
    return t;
  }
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) override {
    if (stop.stop_requested()) return false;
    std::chrono::system_clock::time_point t;
    {
      std::lock_guard lock(mu_);
      if (d > std::chrono::nanoseconds::zero())
        now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      waits_.push_back(d);
      t = now_;
    }
    if (OnWait) OnWait(t);
    return !stop.stop_requested();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  std::function<void(std::chrono::system_clock::time_point)> OnWait;  // set before the run
  std::function<void()> OnNow;  // after each reading of the time; set before the run

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::nanoseconds> waits_;
};

// A block whose behaviour the test gives as a function.
class FuncBlock : public BlockExecutor {
 public:
  using Body = std::function<Result<BlockOutcome>(std::stop_token, EngineContext&)>;
  explicit FuncBlock(Body body) : body_(std::move(body)) {}
  Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) override { return body_(stop, ctx); }
  Status Validate() const override { return {}; }

 private:
  Body body_;
};

// "START" and "END" pass on; every other type is the test's to register.
inline void RegisterPassBlocks(BlockRegistry& registry) {
  for (const char* type : {"START", "END"}) {
    registry.Register(type, [](const Node&) -> Result<std::shared_ptr<BlockExecutor>> {
      return std::shared_ptr<BlockExecutor>(std::make_shared<FuncBlock>(
          [](std::stop_token, EngineContext&) -> Result<BlockOutcome> { return BlockOutcome{}; }));
    });
  }
}

inline void RegisterFunc(BlockRegistry& registry, const std::string& type, FuncBlock::Body body) {
  registry.Register(type, [body](const Node&) -> Result<std::shared_ptr<BlockExecutor>> {
    return std::shared_ptr<BlockExecutor>(std::make_shared<FuncBlock>(body));
  });
}

// The flow of the JSON nodes and edges, compiled; a failure of either step fails the result.
inline Result<std::shared_ptr<const ExecutableFlow>> CompileFlow(const BlockRegistry& registry, const char* nodes,
                                                                 const char* edges = "[]") {
  Result<FlowDefinition> def = DecodeFlowDefinition(json::Value{
      {"id", "flow-1"}, {"name", "Test flow"}, {"nodes", json::Parse(nodes)}, {"edges", json::Parse(edges)}});
  if (!def) return def.error();
  Result<ExecutableFlow> flow = Compiler(registry).Compile(&*def);
  if (!flow) return flow.error();
  return std::shared_ptr<const ExecutableFlow>(std::make_shared<ExecutableFlow>(std::move(*flow)));
}

// The edges of a flow START "s" -> "x" -> END "e".
inline constexpr const char* kThroughXEdges =
    R"([{"id": "1", "source": "s", "target": "x"}, {"id": "2", "source": "x", "target": "e"}])";

// An engine on a recording hub, an adapter and a clock the test steps, with a registry to compile
// its flows from; a test registers the block types it needs.
template <class Adapter = RecordingAdapter, class Clock = SteppedClock>
struct EngineRig {
  BlockRegistry registry;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<Adapter> adapter = std::make_shared<Adapter>();
  std::shared_ptr<Clock> clock = std::make_shared<Clock>();
  std::shared_ptr<Engine> engine = std::make_shared<Engine>(EngineOptions{adapter, hub, {}, clock});

  // The flow compiled; a failure fails the test and gives null.
  std::shared_ptr<const ExecutableFlow> Compile(const char* nodes, const char* edges = "[]") {
    auto flow = CompileFlow(registry, nodes, edges);
    EXPECT_TRUE(flow.ok()) << flow.error().Message();
    return flow.ok() ? *flow : nullptr;
  }
};

}  // namespace vm::automation::testing
