#pragma once
// The server side of the battery boards' check-in. A board in deep sleep wakes on its own timer,
// sends one UDP datagram and waits for the answer:
//
//   {"type":"HELLO","mac":"aa-bb-cc-dd-ee-ff"}
//   {"type":"TELEMETRY","mac":"AA:BB:CC:DD:EE:FF","readings":{"<device id>":[20.1, {"ok":1,"value":20.3}]}}
//
// The receiver finds the controller by its MAC, stores each device's burst (reduced by the
// consensus average and handed to the hardware service's calibration pipeline), and answers with the
// board's next sleep time and the read jobs it is to run at its next wake:
//
//   {"sleep":1800,"retries":3,"retryDelay":5,"jobs":[{"cmd":"ADC_READ","delay":50,"deviceId":"s1",...}]}
//
// or {"sleep":0} for a board that is to stay awake. Nothing is kept per board between datagrams:
// each one is handled from the database alone, on a task of its own.
//
//   TelemetryReceiver receiver(db, bus, hardwareSink);
//   if (Status st = receiver.Start(9999); !st) { /* logged; the rest of the server runs without it */ }
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/bus.h"
#include "core/error.h"
#include "core/executor.h"
#include "core/json.h"
#include "db/device_store.h"
#include "db/time_text.h"

namespace vm::db {
class Database;
}

namespace vm::board {

// What the receiver needs from the hardware service. Datagrams are handled at the same time, so
// every member may be called from several tasks at once.
class PushedReadingSink {
 public:
  virtual ~PushedReadingSink() = default;
  // The device template with this id, or nullptr.
  virtual std::shared_ptr<const json::Value> DeviceTemplate(const std::string& id) const = 0;
  // One pushed reply object -> number, by the same rules as a live read (value path, responseProcessing).
  virtual Result<double> ParseSample(const json::Value& reply, std::string_view valuePath,
                                     const json::Value* processing) const = 0;
  // The controller the device's requests go to (its own hardware parentId, or through its parent device, relay
  // board or expander); an error when it has none.
  virtual Result<std::string> ControllerOf(const db::Device& device) const = 0;
  // Converts, calibrates, compensates, frozen-checks and stores the consensus value as the device's last reading.
  virtual Status ApplyCalibrationPipeline(db::Device& device, std::span<const double> samples, double consensus) = 0;
};

// The most the board's firmware reads of an answer; longer answers lose jobs from the end.
inline constexpr std::size_t kMaxAnswerBytes = 1023;

class TelemetryReceiver {
 public:
  using Clock = std::function<db::Time()>;

  // `now` stamps the controllers' last connection check (default: the records' clock).
  TelemetryReceiver(db::Database& db, bus::EventBus& bus, PushedReadingSink& sink, Clock now = nullptr);
  // Stops like Stop().
  ~TelemetryReceiver();
  TelemetryReceiver(const TelemetryReceiver&) = delete;
  TelemetryReceiver& operator=(const TelemetryReceiver&) = delete;

  // Binds UDP on every IPv4 interface at `port` (0: a free port, see Port()) and serves on a task
  // of its own until Stop(). A bind failure is logged and answered; there is no retry. Only one
  // Start per receiver.
  Status Start(uint16_t port);
  // Ends the receive loop, closes the socket and waits for the datagrams being handled. Idempotent.
  void Stop();
  // The bound port; 0 before Start.
  uint16_t Port() const;

 private:
  struct Net;     // the socket and its event loop
  struct Sender;  // where a datagram came from
  struct Packet;  // a decoded datagram

  void Receive();
  void HandlePacket(const std::string& data, const Sender& from);
  void ProcessTelemetry(const db::ControllerRow& controller, const Packet& packet);
  void ProcessDevice(const db::ControllerRow& controller, const std::string& deviceId, const json::Value& samples);
  void ApplyFallback(const db::Device& device);
  void RespondWithConfig(const db::ControllerRow& controller, const Sender& to);
  Result<json::Value> BuildJobList(const db::ControllerRow& controller);
  Result<json::Value> BuildJobForDevice(const db::Device& device);
  void SendJSON(const json::Value& answer, const Sender& to);

  db::Database& db_;
  bus::EventBus& bus_;
  PushedReadingSink& sink_;
  Clock now_;

  mutable std::mutex mu_;  // guards the lifecycle (net_, started_, stopped_)
  std::unique_ptr<Net> net_;
  bool started_ = false;
  bool stopped_ = false;
  uint16_t port_ = 0;

  ElasticExecutor tasks_;
  std::jthread loop_;  // runs the socket's event loop; joined in Stop
};

}  // namespace vm::board
