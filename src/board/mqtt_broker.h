#pragma once
// The process's own MQTT: the embedded broker (the system's mosquitto broker run as a watched
// child process) and the internal client on it, which the MQTT transports share.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "board/mqtt_client.h"
#include "core/error.h"

namespace vm::board {

class MqttBroker {
 public:
  MqttBroker() = default;
  ~MqttBroker();  // Stop
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // Writes `<dataDir>/mosquitto.conf` (a listener on `port` on every interface, anonymous access
  // to every topic, no persistence), starts the broker and waits (at most 10 s) until it accepts
  // connections. A taken port fails at once with the bind error; a broker that exits first fails
  // with its exit status. In debug mode the broker logs to this process's standard error,
  // otherwise its output is discarded. Call it from the main thread: the broker is tied to the
  // spawning thread so that it ends with the process.
  Status Start(int port, bool debugMode, const std::string& dataDir);
  // Ends the broker (SIGTERM, SIGKILL after 2 s) and waits for it. Idempotent.
  void Stop();
  // True from a successful Start until the broker exits.
  bool Running() const;
  pid_t Pid() const;

 private:
  void Watch(pid_t pid);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool ready_ = false;
  bool stopping_ = false;
  std::string exitText_;
  std::mutex joinMu_;  // one Stop at a time joins the watcher
  std::jthread watcher_;
};

// The broker and the internal client, built once by the app and handed to whoever needs them.
class MqttService {
 public:
  // `onAnnounce` (may be empty) sees the payload of every announcement after it was logged.
  explicit MqttService(std::function<void(const std::string&)> onAnnounce = {});
  // Stops the connect task, disconnects the internal client, then stops the broker.
  ~MqttService();
  MqttService(const MqttService&) = delete;
  MqttService& operator=(const MqttService&) = delete;

  // Starts the embedded broker; the error is for the caller's fatal log line.
  Status InitBroker(int port, bool debugMode, const std::string& dataDir);
  // Creates the internal client for the broker on 127.0.0.1:`port` and a task that connects it
  // (retrying every second) and then subscribes to the announcements. Only the first call counts.
  void InitClient(int port);
  // Subscribes the internal client at QoS 1 and waits for the outcome when it exists and is
  // connected; otherwise success without subscribing.
  Status Subscribe(const std::string& topic, MqttHandler handler);
  // The internal client once InitClient ran, connected or not; null before.
  MqttClient* InternalClient() const;
  // Waits until the connect task has connected and subscribed to the announcements; false when
  // `limit` passed first.
  bool WaitClientReady(std::chrono::milliseconds limit);
  MqttBroker& Broker() { return broker_; }

 private:
  void ConnectTask(std::stop_token st);
  void OnAnnounce(const MqttMessage& m);

  std::function<void(const std::string&)> onAnnounce_;
  MqttBroker broker_;
  std::unique_ptr<MqttClient> client_;
  std::atomic<MqttClient*> clientPtr_{nullptr};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool clientReady_ = false;
  std::jthread connectTask_;
};

}  // namespace vm::board
