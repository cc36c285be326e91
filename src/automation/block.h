#pragma once
// What a block of a flow is to the run that executes it: the executor interface every block type
// implements, the one door a block has to its run (EngineContext), the registry that makes a block
// from a node, and the runner that applies the parameters every block shares (bypass, retries,
// failure policy).
//
//   BlockRegistry registry;
//   registry.Register("LOG", [](const Node& n) { return NewLogBlock(n); });
//   Result<std::shared_ptr<BlockExecutor>> block = registry.CreateInstance(node);
//   BlockRunner runner = NewBlockRunner(*block, node.Params);
//   Result<BlockOutcome> out = runner.Run(stopToken, engine);
//
// A block instance belongs to one node of one run and keeps no state between executions; all of
// a run's blocks execute on the run's one task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "automation/flow.h"
#include "automation/telemetry.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::automation {

// A run variable's value together with the tolerance its comparisons allow, as stored run
// contexts hand them in. Runs keep it like any other value; the comparisons honour it.
struct RuntimeVariable {
  json::Value Value;
  double Tolerance = 0;
  std::string TolMode;  // "symmetric" when empty; "+"/"positive", "-"/"negative"
};

// A value of a run variable: any JSON value, or one carrying a tolerance.
using RunValue = std::variant<json::Value, RuntimeVariable>;

// A block's result kept as a record of its own fields: made into the map Result would hold only
// where the node's completion event leaves the process, on whichever task that is.
class BlockResult {
 public:
  virtual ~BlockResult() = default;
  virtual json::Value ResultMap() const = 0;
};

// What one execution of a block answers: the handle that picks the next node (empty means
// "default") and a result (null for none; a map is merged into the node's completion event).
// A block that runs often may answer its result as a record (Deferred) in place of Result, for a
// context that asks for it (EngineContext::DefersResults).
struct BlockOutcome {
  std::string Handle;
  json::Value Result;
  std::shared_ptr<const BlockResult> Deferred = nullptr;
};

// A run ends its blocks through the stop token it hands them: a stop and a time-out fire it alike,
// and whatever gives up because of it answers the cancellation error, which callers recognise
// with IsCancelledError and cannot tell apart.
Error CancelledError();
// The cancellation error itself, not an error that wraps it.
bool IsCancelledError(const Error& e);

using EventType = std::string;

// How long a device command will run and how much it moves.
struct DurationEstimate {
  double Seconds = 0;
  double TargetMl = 0;
};

// `ms` milliseconds as a duration for Sleep, saturating at the longest one instead of overflowing.
inline std::chrono::nanoseconds MillisToDuration(std::int64_t ms) {
  constexpr std::int64_t kMax = std::chrono::nanoseconds::max().count() / 1'000'000;
  if (ms >= kMax) return std::chrono::nanoseconds::max();
  if (ms <= -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::milliseconds(ms);
}

// What a switching command does to the run's journal of devices it has switched on.
enum class Journal {
  Register,    // the command keeps the device running: journalled before it is sent
  Unregister,  // the command switches the device off: removed from the journal once sent
};

// The only door of a block to its run: events, variables, pause, the device journal, time and
// the hardware. Implemented by the engine.
class EngineContext {
 public:
  virtual ~EngineContext() = default;

  // Waits while the run is paused; fails only with the cancellation error.
  virtual Status CheckPause(std::stop_token stop) = 0;
  // One run event of the current node; `payload` is a map or null for none, copied by the call.
  virtual void Emit(const EventType& type, const std::string& handle, const json::Value& payload) = 0;
  // The same for a payload the caller gives away (a temporary, say): taken over, not copied.
  virtual void Emit(const EventType& type, const std::string& handle, json::Value&& payload) {
    Emit(type, handle, static_cast<const json::Value&>(payload));
  }
  // The same for a record that builds its map only where the event leaves the process (see
  // EventData); null for none. Contexts that keep maps take the record's map.
  virtual void EmitData(const EventType& type, const std::string& handle, std::shared_ptr<EventData> data) {
    Emit(type, handle, data != nullptr ? data->Json() : json::Value());
  }
  // False when nobody receives the run's events: a block may then skip building its event data
  // and its result, which only the events carry.
  virtual bool Traced() const { return true; }
  // True when the context takes a block's result as a record (BlockOutcome::Deferred).
  virtual bool DefersResults() const { return false; }
  virtual Result<DurationEstimate> EstimateDuration(const std::string& deviceId, const std::string& action,
                                                    const json::Value& params) = 0;
  // Device id to action of every device the run has switched and not yet switched off.
  virtual std::map<std::string, std::string> GetActiveDevices() = 0;
  virtual Result<json::Value> GetLastReading(const std::string& deviceId) = 0;
  // The run variable with exactly this id; nullopt when there is none.
  virtual std::optional<RunValue> GetVariable(const std::string& id) = 0;
  virtual Result<double> ReadSensor(const std::string& deviceId) = 0;
  virtual void RegisterActiveDevice(const std::string& deviceId, const std::string& action,
                                    const json::Value& params) = 0;
  virtual Result<json::Value> SendCommand(const std::string& deviceId, const std::string& action,
                                          const json::Value& params) = 0;
  // Replaces any earlier value of the variable.
  virtual Status SetVariable(const std::string& id, RunValue value) = 0;
  virtual void UnregisterDevice(const std::string& deviceId) = 0;

  // The run's clock: system time unless a test injects its own.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits `d` on the run's clock, or until the run is stopped, which answers the cancellation
  // error (also when it was stopped before the call). Pauses do not hold it.
  virtual Status Sleep(std::stop_token stop, std::chrono::nanoseconds d) = 0;
  // A command that switches a device, as one step that a pause or a stop cannot cut in two.
  // Journal::Register waits while the run is paused and, once the run is stopped, answers the
  // cancellation error without journalling or sending anything; otherwise it journals the command
  // (RegisterActiveDevice's rules) and sends it, and the entry stays when the send fails.
  // Journal::Unregister is a switch-off: sent whatever the state of the run, then the device
  // leaves the journal, also when the send failed. A pause's or stop's switch-offs go out after
  // any command of this call still on its way. Answers the device's reply or the send's error as
  // it is.
  virtual Result<json::Value> SwitchDevice(std::stop_token stop, const std::string& deviceId, const std::string& action,
                                           const json::Value& params, Journal journal) = 0;
};

// One block instance, made for one node of one run.
class BlockExecutor {
 public:
  virtual ~BlockExecutor() = default;
  // Runs the block once on the run's task.
  virtual Result<BlockOutcome> Execute(std::stop_token stop, EngineContext& ctx) = 0;
  // The block's own parameter checks; the run never calls it.
  virtual Status Validate() const = 0;
};

// Makes the block of one node from its parameters, or says why it cannot.
using BlockFactory = std::function<Result<std::shared_ptr<BlockExecutor>>(const Node&)>;

// Block type names to factories. Filled once at start; looked up for every node of every run.
class BlockRegistry {
 public:
  // Replaces a factory of the same name.
  void Register(const std::string& type, BlockFactory factory);
  // The block of the node's "type" (case-sensitive), made by its factory outside the lock.
  // Fails with "unknown block type: %s", or with the factory's error as it is.
  Result<std::shared_ptr<BlockExecutor>> CreateInstance(const Node& node) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, BlockFactory> factories_;
};

// Applies the node's common block parameters around its block.
struct BlockRunner {
  std::shared_ptr<BlockExecutor> Executor;
  CommonBlockParams Params;

  // A disabled block is bypassed (handle "default"). Otherwise the block is tried up to
  // RetryCount + 1 times (at least once), RetryDelay ms apart (0: 500 ms, negative: no wait),
  // and after the last failed attempt OnFailure decides: "JUMP"/"GOTO_LABEL" answer the handle
  // "error", "PAUSE" the handle "pause", "CONTINUE" the handle "default", anything else the last
  // error. A stop of the run during an attempt's failure or a wait answers the cancellation error.
  Result<BlockOutcome> Run(std::stop_token stop, EngineContext& ctx) const;
};

// The runner of a node: its common parameters decoded from `params` (never fails), an empty
// "onFailure" taken as "STOP" and an empty "errorLabel" filled from "errorTargetLabel".
BlockRunner NewBlockRunner(std::shared_ptr<BlockExecutor> executor, const json::Value& params);

}  // namespace vm::automation
