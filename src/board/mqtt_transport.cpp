/*
 * Links one board over MQTT. Connect picks the shared or a dedicated client and subscribes to the
 * reply topic; Send publishes a packet, while SendJSON publishes a request and sleeps until
 * HandleMessage, on the client's network task, fills its reply slot. mu_ guards the link,
 * handlersMu_ the callbacks and pendingMu_ the slots. Callbacks are copied out under their mutex
 * and run after it is released. Both sends fail until Connect has succeeded.
 */
#include "board/mqtt_transport.h"

#include "board/reply_id.h"
#include "core/log.h"

namespace vm::board {
namespace {

using namespace std::chrono_literals;

// Unlink spends up to this long under the write lock, so it also delays sends that wait for mu_.
constexpr int kDedicatedQuiesceMs = 250;

// A missing key or a value that is not a text reads as empty. Connect takes an empty "url" as the
// choice of the shared client.
std::string OptionText(const json::Value& options, const char* key) {
  if (!options.is_object()) return "";
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string ReplyTopic(const std::string& id) { return "hydro/" + id + "/res"; }
std::string CommandTopic(const std::string& id) { return "hydro/" + id + "/cmd"; }

}  // namespace

std::optional<MqttCredentials> ParseMqttAuth(std::string_view auth) {
  MqttCredentials c;
  // Later colons belong to the password: "ann:a:b" gives user "ann" and password "a:b".
  if (auto colon = auth.find(':'); colon != std::string_view::npos) {
    c.username = std::string(auth.substr(0, colon));
    c.password = std::string(auth.substr(colon + 1));
  } else {
    c.username = std::string(auth);
  }
  if (c.username.empty()) return std::nullopt;
  return c;
}

MqttTransport::MqttTransport(MqttService* service, std::chrono::milliseconds replyWait)
    : service_(service), replyWait_(replyWait) {}

MqttTransport::~MqttTransport() {
  std::unique_lock lock(mu_);
  // Unsubscribing waits for a delivery that is still running, so HandleMessage does not touch
  // members that are about to be destroyed.
  if (connected_) Unlink();
}

MqttClient* MqttTransport::ClientLocked() const {
  if (dedicatedClient_) return dedicatedClient_.get();
  return service_ != nullptr ? service_->InternalClient() : nullptr;
}

// Holds the write lock throughout, including the waits for the broker, so sends and Disconnect
// block until the outcome is known.
Status MqttTransport::Connect(const std::string& address, const json::Value& options) {
  std::unique_lock lock(mu_);
  // Must come before controllerID_ changes, because Unlink builds the topic to unsubscribe from
  // the old id. The close handler is not called for the replaced link.
  if (connected_) Unlink();  // a second Connect replaces the earlier link
  controllerID_ = address;

  const std::string url = OptionText(options, "url");
  if (!url.empty()) {
    log::Info("☁️ [MQTT Transport] Creating dedicated client for external broker", {{"url", url}, {"id", address}});
    auto broker = ParseBrokerUrl(url);
    if (!broker.ok()) return broker.error();
    MqttClientOptions o;
    o.host = broker->host;
    o.port = broker->port;
    o.tls = broker->tls;
    o.clientId = "hydro_backend_" + address;
    o.keepAliveSeconds = 30;
    o.cleanSession = true;
    o.connectTimeout = 30s;
    o.maxReconnectDelay = 600s;
    if (auto creds = ParseMqttAuth(OptionText(options, "auth"))) {
      o.username = creds->username;
      o.password = creds->password;
    }
    auto client = std::make_shared<MqttClient>(std::move(o));
    // The client stays local until it is connected; on failure dedicatedClient_ remains empty and
    // the half-made client is destroyed here.
    if (Status s = client->Connect(); !s) return s;
    dedicatedClient_ = std::move(client);
  }

  MqttClient* client = ClientLocked();
  if (client == nullptr) return Error("MQTT client not initialized");

  connected_ = true;
  log::Info("☁️ [MQTT Transport] Linking...", {{"id", controllerID_}});
  const std::string topic = ReplyTopic(controllerID_);
  Status s = client->Subscribe(topic, 1, [this](const MqttMessage& m) { HandleMessage(m); });
  if (!s) {
    log::Error("❌ [MQTT Transport] Subscribe Failed", {{"error", s.error()}});
    // Unusable: the owner drops it or connects again later, and must see it as not connected.
    connected_ = false;
    if (dedicatedClient_) {
      dedicatedClient_->Disconnect(kDedicatedQuiesceMs);
      dedicatedClient_.reset();
    }
    return s;
  }
  // Set only once the subscription stands, so Unlink unsubscribes on the very client that holds
  // the route.
  linkedClient_ = client;
  log::Info("✅ [MQTT Transport] Linked & Subscribed", {{"topic", topic}});
  return {};
}

// linkedClient_ may point at the object dedicatedClient_ owns, so it is used and cleared before
// that client is released.
void MqttTransport::Unlink() {
  if (linkedClient_ != nullptr) linkedClient_->Unsubscribe(ReplyTopic(controllerID_));
  linkedClient_ = nullptr;
  if (dedicatedClient_) {
    dedicatedClient_->Disconnect(kDedicatedQuiesceMs);
    dedicatedClient_.reset();
  }
  connected_ = false;
}

Status MqttTransport::Disconnect() {
  {
    std::unique_lock lock(mu_);
    if (!connected_) return {};
    Unlink();
  }
  // Only the call that found the link up gets here, so the close is reported once per link. The
  // handler runs the owner's status cascade: never under the write lock.
  CloseHandler onClose;
  {
    std::lock_guard h(handlersMu_);
    onClose = closeHandler_;
  }
  if (onClose) onClose();
  return {};
}

// Reads the atomic without mu_, so it answers at once even while Connect holds the lock. It can
// already be true while Connect still waits for the subscription.
bool MqttTransport::IsConnected() const { return connected_; }

void MqttTransport::OnClose(CloseHandler handler) {
  std::lock_guard lock(handlersMu_);
  closeHandler_ = std::move(handler);
}

void MqttTransport::OnError(ErrorHandler handler) {
  std::lock_guard lock(handlersMu_);
  errorHandler_ = std::move(handler);
}

void MqttTransport::OnMessage(MessageHandler handler) {
  std::lock_guard lock(handlersMu_);
  messageHandler_ = std::move(handler);
}

Result<std::string> MqttTransport::Send(const HardwarePacket& packet) {
  // Held until Publish returns, so Unlink cannot release the client in the middle of a send;
  // several sends may share the lock.
  std::shared_lock lock(mu_);
  if (!connected_) return Error("transport not connected");
  MqttClient* client = ClientLocked();
  if (client == nullptr) return Error("MQTT client not available");
  json::Value value = PacketToJson(packet);
  auto text = json::TryDump(value);
  if (!text.ok()) return text.error();
  const std::string topic = CommandTopic(controllerID_);
  if (Status s = client->Publish(topic, *text, 1, false); !s) return s.error();
  log::Debug("📤 [MQTT] Command Sent", {{"topic", topic}, {"packet", value}});
  // This is the text that was sent, not the board's answer.
  return *text;
}

Result<json::Value> MqttTransport::SendJSON(json::Value& payload) {
  std::shared_ptr<MqttClient> keep;
  MqttClient* client = nullptr;
  std::string topic;
  {
    // Released before publishing and waiting, so a slow board does not hold up Disconnect for the
    // whole reply time; `keep` holds on to the dedicated client meanwhile.
    std::shared_lock lock(mu_);
    if (!connected_) return Error("transport not connected");
    keep = dedicatedClient_;
    client = ClientLocked();
    if (client == nullptr) return Error("MQTT client not available");
    topic = CommandTopic(controllerID_);
  }

  const uint32_t id = reqID_.fetch_add(1) + 1;
  // The id is written into the caller's own object. A payload that is not an object goes out
  // without one.
  if (payload.is_object()) json::MapSet(payload, "id", json::Value(id));
  auto text = json::TryDump(payload);
  if (!text.ok()) return text.error();

  const std::string key = IdText(id);
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(pendingMu_);
    // Registered before the publish, since the reply can arrive before Publish returns and would
    // otherwise find no slot.
    pendingRequests_[key] = slot;
  }
  // Removes the slot on every way out: reply, failed publish or time-out.
  struct Unregister {
    MqttTransport* t;
    const std::string& id;
    const std::shared_ptr<ReplySlot>& slot;
    ~Unregister() {
      std::lock_guard lock(t->pendingMu_);
      // The slot is compared too, because after the 32-bit counter wraps a newer request could sit
      // under the same key.
      if (auto it = t->pendingRequests_.find(id); it != t->pendingRequests_.end() && it->second == slot)
        t->pendingRequests_.erase(it);
    }
  } unregister{this, key, slot};

  if (Status s = client->Publish(topic, *text, 1, false); !s) return s.error();

  // Declared after `unregister`, so it is unlocked first; in the other order the destructor would
  // lock pendingMu_ a second time on this thread.
  std::unique_lock lock(pendingMu_);
  if (!pendingCv_.wait_for(lock, replyWait_, [&] { return slot->value.has_value(); }))
    return Error("timeout waiting for MQTT response id " + std::to_string(id));
  return *slot->value;
}

// Runs on the client's network task for every message on the reply topic.
void MqttTransport::HandleMessage(const MqttMessage& m) {
  // The broker stored a retained message earlier. Ids start again at 1 in each transport, so an
  // old reply could settle a new request with the same number.
  if (m.retained) return;
  auto value = json::TryParse(m.payload);
  if (!value) {
    log::Warn("⚠️ [MQTT] Invalid JSON received", {{"payload", m.payload}});
    return;
  }
  if (const std::optional<std::string> id = ReplyIdText(*value)) {
    bool full = false;
    {
      std::lock_guard lock(pendingMu_);
      if (auto p = pendingRequests_.find(*id); p != pendingRequests_.end()) {
        // The first reply wins; a second one that comes before the waiter has removed its slot is
        // only logged and passed on.
        if (p->second->value) {
          full = true;
        } else {
          p->second->value = *value;
          // All waiters share one condition variable and each checks its own slot; waking a single
          // one could pick the wrong request.
          pendingCv_.notify_all();
        }
      }
    }
    if (full) log::Warn("⚠️ [MQTT] Response Channel Full", {{"id", *id}});
  }
  MessageHandler handler;
  {
    std::lock_guard lock(handlersMu_);
    handler = messageHandler_;
  }
  // Replies that settled a request reach this handler as well, after the waiter was notified.
  if (handler) handler(*value);
}

}  // namespace vm::board
