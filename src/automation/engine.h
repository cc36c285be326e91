#pragma once
// Runs one compiled flow once: from its start node, each node's block through the node's runner,
// along the transition of the handle the block answered, every step reported to the telemetry
// hub. The engine is the blocks' EngineContext: it holds the run's variables, its pause state and
// the journal of the devices the run has switched on, and reaches the hardware only through its
// adapter.
//
//   auto engine = std::make_shared<Engine>(EngineOptions{.Hardware = adapter, .Telemetry = hub,
//                                                        .Meta = {{"sessionId", id}}});
//   engine->SetVariable("v1", json::Value(3));
//   std::stop_source stop;                          // a stop and a time-out both fire it
//   Status st = engine->Run(stop.get_token(), flow);  // on the caller's task
//   // from other tasks: engine->Pause(), engine->ResumeFromPause(), engine->Emit(...)
//   // after a stop: stop.request_stop(); engine->SwitchOffActiveDevices();
//
// One engine serves one run. Pause, ResumeFromPause, IsPaused, GetActiveDevices, Emit and
// SwitchOffActiveDevices may come from any task; everything else runs on the run's task.
//
// Safety: a paused or stopped run leaves no actuator on. A pause switches every journalled
// device off except those the grower marked atomic; after a stop, SwitchOffActiveDevices switches
// every journalled one off. No switching command of the run goes out once the run is stopped or
// while it is paused, and the switch-offs of a pause or a stop go out after any command of the
// run still on its way: every one of them goes out from the run's switch task (SwitchTask), in
// the order they were handed in, and no lock is held while a board answers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "automation/block.h"
#include "automation/compiler.h"
#include "automation/hardware_adapter.h"
#include "automation/run_clock.h"
#include "automation/switch_task.h"
#include "automation/telemetry.h"

namespace vm::automation {

// A device command still in effect.
struct DeviceJournalEntry {
  std::string Action;
  std::chrono::system_clock::time_point StartTime;  // moved forward by each pause's length
  std::int64_t OriginalTTL = 0;                     // run time in whole seconds; 0: untimed
  json::Value OriginalParams;                       // the command's parameters, as journalled
};

// How fast a run may record. Every event of a traced run may become a row of its history, and a
// flow whose edges loop without a wait would write tens of thousands a second until the disk is
// full. A run whose events reach `RowsPerSecond` before a second is over is held for the rest of
// that second, so its history grows by at most that many rows a second; a run held in `Seconds`
// seconds in a row is stopped as a runaway (RunawayError). Real flows wait on boards and WAIT
// blocks and stay far below. A `RowsPerSecond` of 0 leaves the run unbounded.
struct RecordBound {
  std::size_t RowsPerSecond = 0;
  std::int64_t Seconds = 0;
};

struct EngineOptions {
  std::shared_ptr<HardwareAdapter> Hardware{};  // null: every hardware call fails with "hw nil"
  std::shared_ptr<TelemetryHub> Telemetry{};    // null: events go nowhere
  ContextMeta Meta{};                           // the run context, attached to every event
  std::shared_ptr<RunClock> Clock{};            // null: the operating system's clock
  RecordBound Bound{};                          // measured on the steady clock, whatever `Clock` is
  ThreadStarter StartSwitchTask{};              // starts the switch task's thread; empty: StartThread
};

// What the run of a flow held `bound.Seconds` seconds in a row answers: "the flow recorded
// <RowsPerSecond> trace rows a second for <Seconds> s in a row and was stopped as a runaway".
Error RunawayError(const RecordBound& bound);

class Engine final : public EngineContext {
 public:
  explicit Engine(EngineOptions options);
  // Lets the switch task finish what it was handed (a pause's OFFs, a stop's sweep) first.
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Walks the flow. Fails with "nil flow" without one, with the cancellation error itself once
  // `stop` fires (before a node, while paused, during a retry, or from a block), with
  // "Node '<label>' failed: <error>" when a block fails for good under the policy "STOP", and
  // with RunawayError once the record bound stops it (an "ERROR" event says so first).
  // Call it once per engine.
  Status Run(std::stop_token stop, std::shared_ptr<const ExecutableFlow> flow);
  // The record bound has stopped the run; the caller switches its devices off as after a stop.
  bool RanAway() const { return ranAway_.load(std::memory_order_acquire); }
  // The walk has ended or is about to hand its end to the hub: true before any event saying the
  // run ended can reach a listener, so the owner of the run can tell a run that is winding up
  // from one still running.
  bool WalkEnded() const { return walkEnded_.load(std::memory_order_acquire); }

  // Holds the run before its next node and in the blocks that honour pauses; switches every
  // journalled device off with {"internal": true} except atomic ones. A second call does nothing.
  // Returns once the pause is taken: "ENGINE_PAUSED" and the OFFs follow on the switch task, after
  // any command of the run already handed to it and before any later one.
  void Pause();
  // Switches the journalled devices on again for the rest of their run time and lets the run go
  // on. Does nothing when not paused; once the run is stopped it switches nothing on. Returns once
  // the resume is taken: the ONs and "ENGINE_RESUMED" follow on the switch task, and the run stays
  // held until they have gone out.
  void ResumeFromPause();
  // The pause asked for last: true from Pause to ResumeFromPause, whatever the switch task has
  // still to send.
  bool IsPaused() const;
  // The same flag, for a reader that must not keep the engine alive.
  std::shared_ptr<const std::atomic<bool>> PausedFlag() const { return paused_; }
  // Waits until everything handed to the switch task so far has gone out (tests; callers that
  // must see a pause's OFFs owed before they go on).
  void WaitSwitched() { switch_.Drain(); }
  // For a stop or a time-out, after the run's stop has fired: after any switching command still on
  // its way, hands every journalled device (atomic ones too) and whatever the run holds on to the
  // hardware's settle (HardwareAdapter::Settle), which owes each OFF until the board confirms it.
  // Answers the journalled devices (device id to journalled action). A pause settles the same way.
  std::map<std::string, std::string> SwitchOffActiveDevices(const std::string& reason = "STOP");
  // Whom the hardware holds this run's outputs for: the run's session id, else an id of its own.
  const std::string& Owner() const { return owner_; }

  // The node being executed; empty before the run and after it ends without a node.
  std::string CurrentNodeID() const;
  const ContextMeta& Meta() const { return *meta_; }

  // EngineContext.
  Status CheckPause(std::stop_token stop) override;
  void Emit(const EventType& type, const std::string& handle, const json::Value& payload) override;
  void Emit(const EventType& type, const std::string& handle, json::Value&& payload) override;
  void EmitData(const EventType& type, const std::string& handle, std::shared_ptr<EventData> data) override;
  bool Traced() const override { return hub_ != nullptr; }
  bool DefersResults() const override { return true; }
  Result<DurationEstimate> EstimateDuration(const std::string& deviceId, const std::string& action,
                                            const json::Value& params) override;
  std::map<std::string, std::string> GetActiveDevices() override;
  Result<json::Value> GetLastReading(const std::string& deviceId) override;
  std::optional<RunValue> GetVariable(const std::string& id) override;
  Result<double> ReadSensor(const std::string& deviceId) override;
  void RegisterActiveDevice(const std::string& deviceId, const std::string& action, const json::Value& params) override;
  Result<json::Value> SendCommand(const std::string& deviceId, const std::string& action,
                                  const json::Value& params) override;
  Status SetVariable(const std::string& id, RunValue value) override;
  void UnregisterDevice(const std::string& deviceId) override;
  std::chrono::system_clock::time_point Now() override;
  Status Sleep(std::stop_token stop, std::chrono::nanoseconds d) override;
  Result<json::Value> SwitchDevice(std::stop_token stop, const std::string& deviceId, const std::string& action,
                                   const json::Value& params, Journal journal) override;

 private:
  // Events of the run's own task are handed to the hub in batches of this many, and whenever
  // the run may wait (a pause, a sleep, a hardware call) or ends; those of any other task at once.
  static constexpr std::size_t kEmitBatch = 256;

  // Emit with a payload the caller gives away.
  void EmitOwned(const char* type, const char* handle, json::Value payload);
  void EmitOwned(const std::string& type, const std::string& handle, json::Value payload);
  // Emit of a record whose window is set already (or of none: the window-only data).
  void EmitRecord(const std::string& type, const std::string& handle, std::shared_ptr<const EventData> data);
  // Queues one event for the hub; see kEmitBatch. Answers whether it came from the run's task.
  bool Enqueue(RawEvent&& ev);
  // Counts one event of the run's task against the record bound; holds the run for the rest of
  // the second once the bound is reached, and stops it as a runaway after too many such seconds.
  void Pace();
  // The walk itself; Run answers RunawayError in place of the cancellation it ends with.
  Status Walk(std::stop_token stop, const ExecutableFlow& f);
  // Hands every queued event to the hub.
  void FlushEvents();
  // A switching command of the run: what it leaves on the hardware holds for the run.
  Result<json::Value> SwitchOn(const std::string& deviceId, const std::string& action, const json::Value& params);
  // Waits until `stop` fires; the run after the handle "pause".
  void WaitForStop(std::stop_token stop);

  const std::shared_ptr<HardwareAdapter> hw_;
  const std::shared_ptr<TelemetryHub> hub_;
  const ContextMetaPtr meta_;
  const std::shared_ptr<RunClock> clock_;
  const std::string windowId_;  // the meta's "windowId", added to every event's data
  const std::string owner_;
  // {"windowId": windowId_}, the data of every event without its own; null without a window.
  const std::shared_ptr<const EventData> windowOnly_;

  std::mutex emitMu_;
  std::vector<RawEvent> pending_;  // the run task's events not yet with the hub
  std::thread::id runThread_;      // the task in Run; none before and after it

  std::shared_ptr<const ExecutableFlow> flow_;  // keeps every node current_ may point to alive
  std::atomic<const RuntimeNode*> current_{nullptr};
  std::stop_token runStop_;  // the run's (ownStop_'s), once Run has started

  // Fired by the caller's stop and by the record bound; every block of the run gets its token.
  std::stop_source ownStop_;
  const RecordBound bound_;
  std::atomic<bool> ranAway_{false};
  std::atomic<bool> walkEnded_{false};
  // The record bound's count, on the run's task only: events since `windowStart_`, and how many
  // seconds in a row the run has been held.
  std::size_t windowCount_ = 0;
  std::chrono::steady_clock::time_point windowStart_{};
  std::int64_t heldSeconds_ = 0;
  std::mutex paceMu_;
  std::condition_variable_any paceCond_;

  // Lock order: controlMu_, pauseMu_, mu_. Only controlMu_ may be held while a board answers, and
  // only when the switch task could not start and a pause's or resume's job runs on its caller.
  // Held by Pause and ResumeFromPause from their flags to the hand-over of their job, so the
  // switch task takes them in the order they were asked for.
  std::mutex controlMu_;
  mutable std::mutex pauseMu_;
  std::condition_variable_any pauseCond_;
  // Written under pauseMu_, read anywhere: the pause asked for last (paused_), and whether the run
  // is held (held_): set with the pause, cleared only once a resume's ONs have gone out.
  const std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> held_{false};
  std::chrono::system_clock::time_point lastPauseTime_;
  mutable std::shared_mutex mu_;  // variables_ and journal_
  std::unordered_map<std::string, RunValue> variables_;
  std::map<std::string, DeviceJournalEntry> journal_;

  // Last, so that it is closed while everything its jobs touch is still there.
  SwitchTask switch_;
};

}  // namespace vm::automation
