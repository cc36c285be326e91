#pragma once
// One MQTT client connection (MQTT 3.1.1 over libmosquitto) with blocking, time-limited calls and
// a topic-filter router for inbound messages.
//
// A network task of the client's own runs the protocol: it writes what the calls queue, reads
// what the broker sends, keeps the connection alive and, after a connection that once succeeded
// was lost, reconnects by itself with a growing delay (1 s, doubled after every failed attempt,
// at most `maxReconnectDelay`). Inbound messages are handed to the matching handlers one at a
// time, in order of arrival, on that task.
//
// Handlers may call Publish, Subscribe and Unsubscribe: on the network task these calls queue
// their packet and return without waiting for the broker's answer (waiting there would block
// the very task that reads the answer). A handler must not call Disconnect or destroy the client.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vm::board {

struct MqttMessage {
  std::string topic;
  std::string payload;  // the bytes as they came
  bool retained = false;
};
using MqttHandler = std::function<void(const MqttMessage&)>;

struct MqttClientOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  bool tls = false;  // TLS, checked against the system's CA store
  std::string clientId;
  int keepAliveSeconds = 60;
  bool cleanSession = true;
  std::optional<std::string> username;  // sent only when set
  std::optional<std::string> password;
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::seconds maxReconnectDelay{600};
  // Limit for the broker's answer to a subscription or a QoS 1 publish.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(10)};
  // Called on the network task after every successful connection (the first and each
  // reconnection), and when an established connection is lost (not after Disconnect).
  std::function<void()> onConnect;
  std::function<void(const Error&)> onConnectionLost;
};

// Where an outside broker is: "tcp://h:p", "mqtt://h:p" or a bare "h:p" / "h" (plain TCP, default
// port 1883); "ssl://", "tls://", "mqtts://" (TLS, default port 8883). Any other scheme answers
// "unsupported broker url scheme".
struct BrokerAddress {
  std::string host;
  int port = 1883;
  bool tls = false;
};
Result<BrokerAddress> ParseBrokerUrl(std::string_view url);

class MqttClient {
 public:
  explicit MqttClient(MqttClientOptions options);
  ~MqttClient();  // disconnects and joins the network task
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Connects and waits for the broker's CONNACK, at most `connectTimeout` (or until `stop` is
  // requested). On failure nothing keeps running and the answer says why (the broker's refusal,
  // the socket error, the time-out); Connect may then be called again. Success when connected.
  Status Connect(std::stop_token stop = {});
  // Registers `handler` for `filter` (MQTT wildcards allowed; a second handler for the same filter
  // replaces the first) and waits for the SUBACK. Fails at once when not connected.
  Status Subscribe(const std::string& filter, int qos, MqttHandler handler);
  // Removes the route of `filter` and asks the broker to drop the subscription without waiting
  // for its answer. Off the network task, a delivery to that route that is running is waited for,
  // so the handler is not called once this returns.
  void Unsubscribe(const std::string& filter);
  // Publishes and waits for the outcome (the PUBACK at QoS 1, the write at QoS 0). Fails at once
  // when not connected.
  Status Publish(const std::string& topic, std::string_view payload, int qos, bool retain);
  // Gives publishes and subscriptions in flight up to `quiesceMs` to finish, then disconnects and
  // stops the network task. No automatic reconnection follows.
  void Disconnect(int quiesceMs);
  bool IsConnected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vm::board
