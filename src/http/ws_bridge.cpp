/*
 * Wraps bus events and run telemetry in one common JSON envelope and broadcasts the encoded text
 * through the hub. Bus events arrive in callbacks registered by Start, while telemetry is pulled
 * by one thread per attached source. On both paths an event is dropped silently when nobody
 * listens or its encoding fails.
 */
#include "http/ws_bridge.h"

#include <utility>

namespace vm::http::ws {

namespace {

json::Value Envelope(const std::string& type, const std::string& sessionId, int64_t timestamp,
                     const std::string& nodeId, const std::string& nodeLabel, const std::string& handle,
                     json::Value data) {
  json::Value v = json::Value::object();
  v["type"] = type;
  v["sessionId"] = sessionId;
  v["timestamp"] = timestamp;
  v["nodeId"] = nodeId;
  v["nodeLabel"] = nodeLabel;
  v["handle"] = handle;
  v["data"] = std::move(data);
  return v;
}

// Failure becomes nullopt because an exception leaving a forwarder thread would terminate the
// process.
std::optional<std::string> Encode(const json::Value& v) {
  try {
    return json::Dump(v);
  } catch (const json::EncodeError&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Bridge::Bridge(Hub& hub, bus::EventBus& bus, std::size_t intake)
    : hub_(hub), bus_(bus), intake_(intake == 0 ? kIntakeCapacity : intake) {}

// The forwarders (jthreads) are asked to stop and joined as the member goes.
Bridge::~Bridge() = default;

void Bridge::Start() {
  // One lane for every topic: the order between topics matters as much as within one.
  auto lane = bus_.NewSerialLane("ws bridge", intake_);
  // Each callback owns its copy of the topic but only borrows the bridge.
  for (const char* topic : kForwardedTopics)
    bus_.Subscribe(
        topic, [this, t = bus::EventType(topic)](const bus::EventPayload& e) { HandleEvent(t, e); }, lane);
}

void Bridge::AttachTelemetry(TelemetrySource next) {
  std::lock_guard lk(mu_);
  // The lock covers just the list, so sources may be attached from several tasks. The stop request
  // is seen between events or inside next; a source that ignored it while waiting would hold up
  // the destructor's join.
  forwarders_.emplace_back([this, next = std::move(next)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::optional<TelemetryEvent> e = next(stop);
      if (!e) return;
      HandleTelemetry(*e);
    }
  });
}

void Bridge::HandleEvent(const bus::EventType& topic, const bus::EventPayload& event) {
  if (!hub_.Listening()) return;  // no browser: nothing to encode, and the hub loop stays asleep
  // A bus event stamped 0 gets the current time here, whereas telemetry keeps its 0.
  const int64_t ts = event.Timestamp != 0 ? event.Timestamp : bus::NowUnixMillis();
  auto text =
      Encode(Envelope(topic, event.SessionID, ts, event.NodeID, event.NodeLabel, event.Handle, event.DataOrNull()));
  if (text) hub_.Broadcast(std::move(*text));
}

void Bridge::HandleTelemetry(const TelemetryEvent& event) {
  if (!hub_.Listening()) return;
  auto text = Encode(
      Envelope(event.Type, event.SessionID, event.Timestamp, event.NodeID, event.NodeLabel, event.Handle, event.Data));
  if (text) hub_.Broadcast(std::move(*text));
}

}  // namespace vm::http::ws
