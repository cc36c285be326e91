#pragma once
// The link to one board over MQTT: requests go out on "hydro/<id>/cmd", replies and the board's
// own messages come in on "hydro/<id>/res". The board uses the embedded broker through the
// shared internal client, or an outside broker (option "url") through a client of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "board/mqtt_broker.h"
#include "board/mqtt_client.h"
#include "board/transport.h"

namespace vm::board {

// The option "auth" ("user:password") split at its first colon; a text without a colon is all
// user name with an empty password. No credentials (nullopt) when the user name is empty.
struct MqttCredentials {
  std::string username;
  std::string password;
};
std::optional<MqttCredentials> ParseMqttAuth(std::string_view auth);

class MqttTransport : public IHardwareTransport {
 public:
  // `service` provides the internal client and must outlive the transport; it may be null (then
  // only boards on an outside broker can connect). `replyWait`: how long Request waits for its reply.
  explicit MqttTransport(MqttService* service, std::chrono::milliseconds replyWait = LinkTimings{}.mqttReply);
  // Drops the subscription and the dedicated client without calling the close handler.
  ~MqttTransport() override;

  Status Connect(const std::string& address, const json::Value& options) override;
  // Unlinks, then calls the close handler outside every lock of the transport; only the call that
  // found the link up reports the close.
  Status Disconnect() override;
  bool IsConnected() const override;
  void OnClose(CloseHandler handler) override;
  void OnError(ErrorHandler handler) override;
  void OnMessage(MessageHandler handler) override;
  Result<std::string> Send(const HardwarePacket& packet) override;
  Result<json::Value> SendJSON(json::Value& payload) override;

 private:
  // A reply queue of capacity one.
  struct ReplySlot {
    std::optional<json::Value> value;
  };

  MqttClient* ClientLocked() const;  // the dedicated client, else the internal one; under mu_
  void Unlink();                     // under the write lock
  void HandleMessage(const MqttMessage& m);

  MqttService* service_;
  const std::chrono::milliseconds replyWait_;
  mutable std::shared_mutex mu_;
  std::string controllerID_;
  std::atomic<bool> connected_{false};
  // Shared so that a SendJSON that copied it keeps it alive through a concurrent Disconnect.
  std::shared_ptr<MqttClient> dedicatedClient_;
  MqttClient* linkedClient_ = nullptr;  // the client that holds the reply-topic subscription

  mutable std::mutex handlersMu_;
  MessageHandler messageHandler_;
  ErrorHandler errorHandler_;
  CloseHandler closeHandler_;

  std::atomic<uint32_t> reqID_{0};
  std::mutex pendingMu_;
  std::condition_variable pendingCv_;
  // By the text of the request id, as replies are read (board/reply_id.h): 7, 7.0 and "7" answer
  // request 7, a reply without an id answers none.
  std::unordered_map<std::string, std::shared_ptr<ReplySlot>> pendingRequests_;
};

}  // namespace vm::board
