#pragma once
// The run telemetry hub: takes every run event from the engines, stamps it with its session and
// flow, and hands it to the live stream (the browser) and the store stream (the bus), on one
// task of its own, in the order the events came in.
//
//   auto live = std::make_shared<TelemetryQueue>(1000);
//   auto store = std::make_shared<TelemetryQueue>(1000);
//   auto hub = std::make_shared<Hub>(live, store);
//   hub->Ingest(std::move(raw));
//
// Critical events (IsCriticalEventType, or of an "ACTUATOR_SET" node) wait for room at the
// input; the rest is dropped when the input is full. The live stream also waits for the events of
// "LOG" and "SENSOR_READ" nodes and for the session policy's white list, and drops the rest when
// full. The store stream never drops: a stalled store consumer stalls the hub, then the runs.
// The hub's task ends when the hub is closed or destroyed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "automation/telemetry.h"
#include "core/bounded_queue.h"

namespace vm::automation {

using TelemetryQueue = BoundedQueue<TelemetryEvent>;

class Hub : public TelemetryHub {
 public:
  static constexpr std::size_t kInputCapacity = 1000;
  // Policies kept; setting one more forgets the one set longest ago.
  static constexpr std::size_t kMaxPolicies = 1000;

  // Either queue may be null: its events go nowhere.
  Hub(std::shared_ptr<TelemetryQueue> live, std::shared_ptr<TelemetryQueue> store,
      std::size_t inputCapacity = kInputCapacity);
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Status Close() override;
  // For the process's stop: takes no more events, passes on every event already taken in (a
  // full queue still holds it up as ever), then ends the hub's task.
  void Finish();
  void Ingest(RawEvent event) override;
  // One lock and at most one wake-up of the hub's task for the whole batch.
  void IngestBatch(std::vector<RawEvent>& events) override;
  void SetPolicy(const std::string& sessionId, AggregationPolicy policy) override;

  const std::shared_ptr<TelemetryQueue>& LiveChan() const { return live_; }
  // How many events the hub has taken in; each goes on to both streams in that order, so the
  // first Taken() events of the store stream are exactly the ones taken before the call.
  std::uint64_t Taken() const { return input_.Pushed(); }
  std::size_t PolicyCount() const;

 private:
  struct PolicyEntry {
    std::shared_ptr<const AggregationPolicy> Policy;
    std::list<std::string>::iterator Age;  // its place in setOrder_
  };

  void Loop(std::stop_token stop);
  // Stamps one raw event with its session and flow and decides its priority.
  TelemetryEvent Process(RawEvent&& raw);
  std::shared_ptr<const AggregationPolicy> FindPolicy(const std::string& sessionId) const;

  std::shared_ptr<TelemetryQueue> live_;
  std::shared_ptr<TelemetryQueue> store_;
  BoundedQueue<RawEvent> input_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PolicyEntry> policies_;
  std::list<std::string> setOrder_;  // session ids, the one set longest ago first

  // The hub's task's look-up cache: the events of one run share one meta map, so its session id
  // and policy are looked up once per run, again only after a SetPolicy.
  ContextMetaPtr cachedMeta_;
  std::uint64_t cachedVersion_ = 0;
  std::string cachedSession_;
  std::shared_ptr<const AggregationPolicy> cachedPolicy_;
  std::atomic<std::uint64_t> policyVersion_{1};

  std::jthread task_;  // last: stopped and joined before the rest goes
};

}  // namespace vm::automation
