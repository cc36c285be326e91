#pragma once
// Run telemetry: the record the engine hands over for every step of a run (RawEvent), the record
// the browser stream and the event bus receive (TelemetryEvent), the per-run policy that marks
// further events as must-deliver for the browser, and the interface of the hub between them.
//
//   hub->SetPolicy(sessionId, AggregationPolicy{.FlowID = flowId, .WhiteList = {"MATH_VARIABLE"}});
//   hub->Ingest(RawEvent{...});  // may wait while the hub's input is full, for critical events
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::automation {

// The run context of one run (session id, window, trigger...): text to text, fixed for the run
// and shared, never copied, by every event of the run.
using ContextMeta = std::map<std::string, std::string>;
using ContextMetaPtr = std::shared_ptr<const ContextMeta>;

// The data of one run event as the run hands it on: a small record of its own fields. Its map is
// built only where the event leaves the process (a trace row, a browser message), on the first
// ask and once, and every later reader shares that one map. The bus carries the record itself,
// so an event whose topic nobody reads never has its map built.
//
//   auto data = MakeEventData(json::Map({{"msg", "hi"}}));  // a map made already
//   const json::Value& map = data->Json();                    // from any thread
class EventData : public bus::DeferredData {
 public:
  ~EventData() override = default;
  EventData(const EventData&) = delete;
  EventData& operator=(const EventData&) = delete;

  // The map, or null for none; built on the first call (from any thread), then kept.
  const json::Value& Json() const;
  // The map as the bus carries it: an empty map for none.
  const json::Value& Map() const override;
  // The run's window id, added to the map's members in key order; set before the record is
  // handed on, never after.
  void SetWindow(const std::string& windowId);

 protected:
  EventData() = default;
  explicit EventData(json::Value built);
  // The record's map, its members in key order. Called once; it may move the record's own values.
  virtual json::Value Build() const { return json::Value(); }

 private:
  std::string window_;
  mutable std::mutex mu_;
  mutable std::atomic<bool> built_{false};
  mutable json::Value json_;
};

// The data of an event whose map is made already.
std::shared_ptr<EventData> MakeEventData(json::Value map);

// One event as the engine emits it.
struct RawEvent {
  std::string Type;
  std::chrono::system_clock::time_point Timestamp;
  // Null for none; never changed once emitted, so events and queues share it.
  std::shared_ptr<const EventData> Payload;
  std::string NodeID;
  std::string NodeLabel;
  std::string NodeType;
  std::string Handle;
  ContextMetaPtr Meta;  // may be null: no meta
};

// One event as the browser stream and the bus receive it.
struct TelemetryEvent {
  std::string SessionID;       // "sessionId"; "system" without one in the meta
  std::string FlowID;          // "flowId"; empty without a policy
  std::int64_t Timestamp = 0;  // "timestamp", whole Unix milliseconds (truncated)
  std::string Type;            // "type"
  // "data": the raw event's payload, shared by every queue the event reaches; null for none.
  std::shared_ptr<const EventData> Data;
  std::string NodeID;     // "nodeId"
  std::string NodeLabel;  // "nodeLabel"
  std::string Handle;     // "handle"
  bool Priority = false;  // "priority": must reach the browser
  ContextMetaPtr Meta;    // not serialised
};

// The event as the browser receives it: "type", "sessionId", "timestamp" always; "nodeId",
// "nodeLabel", "handle", "flowId" when not empty, "data" when there is data, "priority" when true;
// members sorted by key.
json::Value ToJson(const TelemetryEvent& e);

// The bus topic of an engine event type: "NODE_START" is "BLOCK_START", "NODE_SUCCESS"
// "BLOCK_END", "FLOW_FINISH" "FLOW_END", "NODE_ERROR" "ERROR"; any other type is its own topic.
std::string_view BusTopic(std::string_view type);
// The event as the bus carries it, under its BusTopic: the data is shared, not copied nor built
// (a reader builds it), and an event without data carries an empty map.
bus::EventPayload ToBusEvent(TelemetryEvent&& e);

// How the hub treats one session's events.
struct AggregationPolicy {
  std::string FlowID;
  std::vector<std::string> WhiteList;  // event types or node types that must reach the browser
};

// The event types every consumer must receive: never dropped at the hub's input or live stream.
bool IsCriticalEventType(std::string_view type);

class TelemetryHub {
 public:
  virtual ~TelemetryHub() = default;
  // Stops the hub; events still queued may stay unprocessed. Always succeeds.
  virtual Status Close() = 0;
  // Hands one event to the hub. Critical events (IsCriticalEventType, or of an "ACTUATOR_SET"
  // node) wait while the hub's input is full; any other is dropped then.
  virtual void Ingest(RawEvent event) = 0;
  // Hands several events over in order, as Ingest would one by one; `events` is left empty.
  virtual void IngestBatch(std::vector<RawEvent>& events) {
    for (RawEvent& e : events) Ingest(std::move(e));
    events.clear();
  }
  // The policy of a session's later events, replacing an earlier one.
  virtual void SetPolicy(const std::string& sessionId, AggregationPolicy policy) = 0;
};

}  // namespace vm::automation
