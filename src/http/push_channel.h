#pragma once
// The WebSocket push channel as start-up sees it: the hub and its loop, the bridge that forwards
// bus events (and, once attached, live run telemetry), and GET /ws on the HTTP server.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace vm::bus {
class EventBus;
}

namespace vm::http {

class Server;
namespace ws {
struct TelemetryEvent;
}

class PushChannel {
 public:
  explicit PushChannel(bus::EventBus& bus);
  ~PushChannel();
  PushChannel(const PushChannel&) = delete;
  PushChannel& operator=(const PushChannel&) = delete;

  // Runs the hub loop on a task of its own and subscribes the bridge to the bus.
  void Start();
  // Forwards the live run telemetry of `next` to every browser (the bridge's AttachTelemetry):
  // `next` waits for an event and answers none once its queue is closed.
  void AttachTelemetry(std::function<std::optional<ws::TelemetryEvent>(std::stop_token)> next);
  // Hands upgrade requests of GET /ws on `server` to the channel. The channel must outlive it.
  void AttachTo(Server& server);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::http
