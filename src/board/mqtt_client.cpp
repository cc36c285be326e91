/*
 * Turns libmosquitto's callbacks into blocking calls. One network task per client runs the
 * protocol, while callers queue packets and sleep until a callback posts the outcome under their
 * message id. Connect starts that task and waits for the first answer; from then on the task
 * reconnects by itself, with growing delays, until the client is disconnected or destroyed.
 * Subscribe and Publish share one sequence: BeginCall, the library call, then Await. Message
 * handlers run on the network task, so calls made from them return without the broker's answer.
 */
#include "board/mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/log.h"

namespace vm::board {
namespace {

using namespace std::chrono_literals;

// libmosquitto keeps process-wide state (its socket and TLS set-up) that is built once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// MOSQ_ERR_ERRNO means the reason is in errno; with other codes `err` is ignored.
std::string LibraryErrorText(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) return ErrnoText(err);
  return mosquitto_strerror(rc);
}

// The whole text must be a number in 1..65535: "1883x", "+5", "0" and an empty text fail. `port`
// is written only on success.
bool ParsePort(std::string_view text, int& port) {
  int n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 1 || n > 65535) return false;
  port = n;
  return true;
}

// One handler for one topic filter. `running` is held while the handler runs, so a route that is
// removed can be waited for; `active` is cleared when it is removed or replaced.
struct Route {
  Route(std::string f, MqttHandler h) : filter(std::move(f)), handler(std::move(h)) {}
  std::string filter;
  MqttHandler handler;
  std::mutex running;
  std::atomic<bool> active{true};
};

}  // namespace

// Cuts the text down step by step. From "user@[::1]:1884/x" the path goes first, leaving
// "user@[::1]:1884", then the user part, leaving "[::1]:1884", which splits into host "::1" and
// port 1884. Without a scheme the defaults of BrokerAddress stand.
Result<BrokerAddress> ParseBrokerUrl(std::string_view url) {
  BrokerAddress addr;
  std::string_view rest = url;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string scheme(url.substr(0, sep));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "tcp" || scheme == "mqtt") {
      addr.port = 1883;
    } else if (scheme == "ssl" || scheme == "tls" || scheme == "mqtts") {
      addr.tls = true;
      addr.port = 8883;
    } else {
      return Error("unsupported broker url scheme");
    }
    rest = url.substr(sep + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // Searches from the end because a password may itself contain "@". The credentials are dropped,
  // not returned.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);

  const std::string bad = "invalid broker url \"" + std::string(url) + "\"";
  std::string_view host = rest;
  // Tells a missing port from an empty one: "broker" keeps the default, while "broker:" has an
  // empty port text and fails.
  std::optional<std::string_view> port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Error(bad);
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error(bad);
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    if (rest.find(':') != colon) return Error(bad);  // an IPv6 address needs brackets
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return Error(bad + ": no host");
  if (port && !ParsePort(*port, addr.port)) return Error(bad + ": invalid port");
  addr.host = std::string(host);
  return addr;
}

// Locks are taken in the order lifeMu, then mu; routesMu is not held together with mu. Handlers
// and option callbacks run with none of these three held, so they can call back into the client.
struct MqttClient::Impl {
  explicit Impl(MqttClientOptions o);
  ~Impl();

  bool OnNetworkTask() const { return std::this_thread::get_id() == loopId.load(); }
  std::string Where() const { return opt.host + ":" + std::to_string(opt.port); }
  Status Connect(std::stop_token stop);
  void Run(std::stop_token st);
  void StopLoop();  // under lifeMu
  void BeginCall();
  Status Await(int rc, int mid, const std::string& what);
  void Complete(int mid, Status status);
  void RemoveRoute(const std::shared_ptr<Route>& route);

  void OnConnect(int rc);
  void OnDisconnect(int rc);
  void OnMessage(const mosquitto_message* msg);

  MqttClientOptions opt;
  mosquitto* mosq = nullptr;
  // A constructor cannot return an error, so it is kept here and each Connect returns it.
  std::optional<Error> setupError;

  std::mutex lifeMu;  // one Connect, Disconnect or destruction at a time: they start and join `loop`
  std::mutex mu;      // guards everything from here up to `inCall`
  std::condition_variable_any cv;
  bool connecting = false;  // a Connect waits for its outcome
  std::optional<Status> connectOutcome;
  bool stopping = false;  // Disconnect (or a failed Connect) ends the network task: no reconnection
  std::chrono::seconds backoff{1};
  std::map<int, std::optional<Status>> waiting;  // message id -> outcome, for calls that wait
  // Outcomes that arrived before their caller had its message id (the broker can answer before
  // mosquitto_publish returns); kept only while some call is between the library call and its wait.
  std::map<int, Status> early;
  int inCall = 0;

  std::atomic<bool> connected{false};
  std::atomic<std::thread::id> loopId{};

  std::mutex routesMu;
  std::vector<std::shared_ptr<Route>> routes;

  std::jthread loop;
};

MqttClient::Impl::Impl(MqttClientOptions o) : opt(std::move(o)) {
  InitLibrary();
  // `this` is handed to the callbacks, so the Impl must stay at one address. An empty client id
  // lets the library generate one, which it accepts only with a clean session; otherwise the
  // result is null.
  mosq = mosquitto_new(opt.clientId.empty() ? nullptr : opt.clientId.c_str(), opt.cleanSession, this);
  if (mosq == nullptr) {
    setupError = Error("MQTT client set-up failed: " + ErrnoText(errno));
    return;
  }
  // Our own network task runs the protocol; the library then wakes it when another thread queues
  // a packet.
  mosquitto_threaded_set(mosq, true);
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Requests and replies are small packets that wait for each other: no Nagle delay.
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq, [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->OnConnect(rc); });
  mosquitto_disconnect_callback_set(mosq,
                                    [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->OnDisconnect(rc); });
  // The library reports this once a QoS 0 message is sent, or once the exchange with the broker is
  // finished for QoS 1 and 2, so one path serves all three.
  mosquitto_publish_callback_set(mosq,
                                 [](mosquitto*, void* self, int mid) { static_cast<Impl*>(self)->Complete(mid, {}); });
  mosquitto_subscribe_callback_set(mosq, [](mosquitto*, void* self, int mid, int count, const int* granted) {
    Status s;
    // Each subscribe packet carries a single filter, so the first entry is the whole answer; 0x80
    // is the failure code of MQTT 3.1.1.
    if (count > 0 && granted != nullptr && granted[0] == 0x80) s = Error("subscription refused by the broker");
    static_cast<Impl*>(self)->Complete(mid, std::move(s));
  });
  mosquitto_message_callback_set(
      mosq, [](mosquitto*, void* self, const mosquitto_message* msg) { static_cast<Impl*>(self)->OnMessage(msg); });
  if (opt.username) {
    int rc = mosquitto_username_pw_set(mosq, opt.username->c_str(), opt.password ? opt.password->c_str() : nullptr);
    if (rc != MOSQ_ERR_SUCCESS) setupError = Error(std::string("MQTT credentials: ") + mosquitto_strerror(rc));
  }
  if (opt.tls) {
    // The broker's certificate is checked against the system's directory of authorities; no client
    // certificate is offered.
    int rc = mosquitto_tls_set(mosq, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) setupError = Error(std::string("MQTT TLS set-up: ") + mosquitto_strerror(rc));
  }
}

// The network task uses `mosq` until it is joined, so the handle is destroyed afterwards. A client
// must not be destroyed from one of its own handlers, since the task would have to join itself.
MqttClient::Impl::~Impl() {
  std::lock_guard life(lifeMu);
  StopLoop();
  if (mosq != nullptr) mosquitto_destroy(mosq);
}

Status MqttClient::Impl::Connect(std::stop_token stop) {
  if (setupError) return *setupError;
  // The answer would have to be read by the very task that waits for it here.
  if (OnNetworkTask()) return Error("MQTT connect called from a message handler");
  std::lock_guard life(lifeMu);
  std::unique_lock lock(mu);
  // A task left by an earlier successful Connect does its own reconnecting, so no second attempt
  // is started beside it.
  if (loop.joinable()) {
    if (connected) return {};
    return Error("MQTT client is reconnecting");
  }
  connecting = true;
  connectOutcome.reset();
  stopping = false;
  backoff = 1s;
  lock.unlock();

  int rc = mosquitto_connect_async(mosq, opt.host.c_str(), opt.port, opt.keepAliveSeconds);
  // Saved at once, since locking may change errno.
  int err = errno;
  lock.lock();
  if (rc != MOSQ_ERR_SUCCESS) {
    connecting = false;
    return Error("connect " + Where() + ": " + LibraryErrorText(rc, err));
  }
  loop = std::jthread([this](std::stop_token st) { Run(st); });
  // Ends on an answer, on the timeout or on the caller's stop request; `answered` is false for the
  // last two unless an outcome is there as well.
  bool answered = cv.wait_for(lock, stop, opt.connectTimeout, [&] { return connectOutcome.has_value(); });
  Status outcome =
      answered ? *connectOutcome
               : Status(Error("connect " + Where() + ": " + (stop.stop_requested() ? "cancelled" : "timed out")));
  connecting = false;
  if (outcome.ok()) return outcome;
  // StopLoop locks mu itself and joins a task whose callbacks need it.
  lock.unlock();
  StopLoop();
  return outcome;
}

// The network task: runs the protocol until stopped; after the loss of an established connection
// it waits the back-off delay and reconnects.
void MqttClient::Impl::Run(std::stop_token st) {
  loopId = std::this_thread::get_id();
  while (!st.stop_requested()) {
    // Waits at most 1000 ms for traffic, so a stop request is noticed even on a silent connection.
    int rc = mosquitto_loop(mosq, 1000, 1);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    int err = errno;
    std::unique_lock lock(mu);
    if (connecting) {
      // The first connection failed before the broker accepted it; Connect cleans up.
      if (!connectOutcome) connectOutcome = Error("connect " + Where() + ": " + LibraryErrorText(rc, err));
      cv.notify_all();
      break;
    }
    if (stopping) break;
    auto delay = backoff;
    // Doubles up to the limit: with 600 s the delays are 1, 2, 4 and so on to 512, then 600. A
    // limit below one second counts as one, so the loop cannot spin. OnConnect sets the delay back
    // to 1 s.
    backoff = std::min(backoff * 2, std::max(opt.maxReconnectDelay, std::chrono::seconds(1)));
    cv.wait_for(lock, st, delay, [&] { return stopping; });
    if (st.stop_requested() || stopping) break;
    lock.unlock();
    // A failure shows in the next mosquitto_loop, which then leads back here.
    mosquitto_reconnect_async(mosq);
  }
  // Thread ids can be reused; a stale one could make another thread pass for the network task.
  loopId = std::thread::id();
}

// The caller holds lifeMu but not mu, and must not be the network task, because of the join.
void MqttClient::Impl::StopLoop() {
  {
    // Set before the disconnect, so that the loss it causes is neither reported nor followed by a
    // reconnection.
    std::lock_guard lock(mu);
    stopping = true;
  }
  if (mosq == nullptr) return;
  // Queues the DISCONNECT packet, which also wakes the network task.
  mosquitto_disconnect(mosq);
  // Gives the DISCONNECT packet up to a second to leave before the task is told to stop;
  // OnDisconnect clears `connected` and wakes this wait.
  if (loop.joinable()) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 1s, [&] { return !connected.load(); });
  }
  loop.request_stop();
  if (loop.joinable()) loop.join();
  loop = std::jthread();
  connected = false;
  // After the join no callback can fill in the open outcomes, so calls still waiting are failed
  // here instead of sitting out their timeout.
  std::lock_guard lock(mu);
  for (auto& [mid, outcome] : waiting)
    if (!outcome) outcome = Error("connection closed");
  cv.notify_all();
}

// Must come before the library call: from here on Complete keeps answers that no caller waits for
// yet.
void MqttClient::Impl::BeginCall() {
  std::lock_guard lock(mu);
  ++inCall;
}

// Expects exactly one BeginCall before it, and every path takes that count back.
Status MqttClient::Impl::Await(int rc, int mid, const std::string& what) {
  std::unique_lock lock(mu);
  auto endCall = [&] {
    // Once no call is in between, the answers left over belong to nobody.
    if (--inCall == 0) early.clear();
  };
  if (rc != MOSQ_ERR_SUCCESS) {
    endCall();
    return Error(what + " failed: " + LibraryErrorText(rc, errno));
  }
  if (OnNetworkTask()) {
    // The answer can only be read by this very task: do not wait for it.
    early.erase(mid);
    endCall();
    return {};
  }
  if (auto it = early.find(mid); it != early.end()) {
    Status s = std::move(it->second);
    early.erase(it);
    endCall();
    return s;
  }
  // The look into `early` and this entry share one hold of mu, so an answer lands in one of the
  // two maps and cannot slip between them. The iterator stays valid while other calls add or erase
  // entries.
  auto slot = waiting.emplace(mid, std::nullopt).first;
  endCall();
  bool done = cv.wait_for(lock, opt.requestTimeout, [&] { return slot->second.has_value(); });
  Status s = done ? *slot->second : Status(Error(what + " timed out"));
  waiting.erase(slot);
  cv.notify_all();  // a Disconnect may wait for the calls in flight
  return s;
}

// If message 7 is answered before mosquitto_publish returns, `waiting` has no 7 but inCall is 1,
// so the outcome goes to `early`, where Await picks it up. An answer after a timeout, with no call
// under way, is dropped.
void MqttClient::Impl::Complete(int mid, Status status) {
  std::lock_guard lock(mu);
  if (auto it = waiting.find(mid); it != waiting.end()) {
    // The first outcome stays, such as a "connection lost" that came before the answer.
    if (!it->second) it->second = std::move(status);
    cv.notify_all();
  } else if (inCall > 0) {
    early[mid] = std::move(status);
  }
}

// Erases by identity, not by filter, so a newer route that has meanwhile taken the same filter
// stays.
void MqttClient::Impl::RemoveRoute(const std::shared_ptr<Route>& route) {
  std::lock_guard lock(routesMu);
  route->active = false;
  std::erase(routes, route);
}

// Runs for the first connection and for each reconnection. The user's callback is copied under mu
// and called after its release.
void MqttClient::Impl::OnConnect(int rc) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mu);
    if (rc == 0) {
      connected = true;
      backoff = 1s;
      if (connecting && !connectOutcome) connectOutcome = Status();
      // From now on Run treats a loss as a reason to reconnect rather than as a failed Connect.
      connecting = false;
      notify = opt.onConnect;
    } else if (connecting && !connectOutcome) {
      // `connecting` stays true after a refusal, which makes Run leave its loop instead of
      // retrying.
      connectOutcome = Error("connect " + Where() + ": " + mosquitto_connack_string(rc));
    }
  }
  cv.notify_all();
  if (notify) notify();
}

void MqttClient::Impl::OnDisconnect(int rc) {
  int err = errno;
  // Tells whether the broker had accepted this connection: a failed reconnection attempt is not
  // reported as another loss.
  bool wasConnected = connected.exchange(false);
  std::optional<Error> lost;
  {
    std::lock_guard lock(mu);
    // Fails the waiting calls at once; otherwise each would sit out its whole timeout.
    for (auto& [mid, outcome] : waiting)
      if (!outcome) outcome = Error("connection lost");
    if (connecting && !connectOutcome) {
      connectOutcome = Error("connect " + Where() + ": " + LibraryErrorText(rc, err));
    } else if (wasConnected && !stopping && rc != 0) {
      lost = Error(LibraryErrorText(rc, err));
    }
  }
  cv.notify_all();
  if (lost && opt.onConnectionLost) opt.onConnectionLost(*lost);
}

// Copies the message, which belongs to the library and is valid only during the callback. The
// payload is taken by length, so it may contain zero bytes.
void MqttClient::Impl::OnMessage(const mosquitto_message* msg) {
  MqttMessage m;
  m.topic = msg->topic != nullptr ? msg->topic : "";
  if (msg->payload != nullptr && msg->payloadlen > 0)
    m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
  m.retained = msg->retain;
  // The matching routes are collected first and run after routesMu is released, so a handler can
  // subscribe or unsubscribe; the shared pointers keep a removed route alive meanwhile.
  std::vector<std::shared_ptr<Route>> hits;
  {
    std::lock_guard lock(routesMu);
    for (const auto& r : routes) {
      bool match = false;
      if (mosquitto_topic_matches_sub(r->filter.c_str(), m.topic.c_str(), &match) == MOSQ_ERR_SUCCESS && match)
        hits.push_back(r);
    }
  }
  for (const auto& r : hits) {
    std::lock_guard running(r->running);
    // The route may have been removed or replaced since it was matched.
    if (!r->active) continue;
    // An exception must not travel through the C library that called this function.
    try {
      r->handler(m);
    } catch (const std::exception& e) {
      log::Error("MQTT message handler failed", {{"topic", m.topic}, {"error", e.what()}});
    }
  }
}

MqttClient::MqttClient(MqttClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

MqttClient::~MqttClient() = default;

Status MqttClient::Connect(std::stop_token stop) { return impl_->Connect(std::move(stop)); }

// The route is in place before the packet goes out, because retained messages can arrive together
// with the broker's answer. If the subscription fails the route is taken out again, and a handler
// it replaced does not come back.
Status MqttClient::Subscribe(const std::string& filter, int qos, MqttHandler handler) {
  if (!impl_->connected) return Error("MQTT client not connected");
  auto route = std::make_shared<Route>(filter, std::move(handler));
  {
    std::lock_guard lock(impl_->routesMu);
    auto& routes = impl_->routes;
    auto it = std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r->filter == filter; });
    if (it != routes.end()) {
      (*it)->active = false;
      *it = route;
    } else {
      routes.push_back(route);
    }
  }
  int mid = 0;
  impl_->BeginCall();
  int rc = mosquitto_subscribe(impl_->mosq, &mid, filter.c_str(), qos);
  Status s = impl_->Await(rc, mid, "subscribe");
  if (!s) impl_->RemoveRoute(route);
  return s;
}

// When called off the network task, the removed handler is no longer running on return, so what it
// captured can be released. The caller must not hold a lock that this handler needs. The broker's
// answer is not awaited.
void MqttClient::Unsubscribe(const std::string& filter) {
  std::shared_ptr<Route> removed;
  {
    std::lock_guard lock(impl_->routesMu);
    auto& routes = impl_->routes;
    auto it = std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r->filter == filter; });
    if (it != routes.end()) {
      removed = *it;
      routes.erase(it);
    }
  }
  if (removed) {
    // Cleared before the wait, so that a delivery already matched but not yet started skips the
    // handler.
    removed->active = false;
    // Wait for a delivery to this route that is running now (never on the task running it).
    if (!impl_->OnNetworkTask()) {
      std::lock_guard wait(removed->running);
    }
  }
  if (impl_->connected) mosquitto_unsubscribe(impl_->mosq, nullptr, filter.c_str());
}

Status MqttClient::Publish(const std::string& topic, std::string_view payload, int qos, bool retain) {
  if (!impl_->connected) return Error("MQTT client not connected");
  // The library takes the length as an int, so the cast below relies on this check.
  if (payload.size() > static_cast<size_t>(INT_MAX)) return Error("publish failed: payload too large");
  int mid = 0;
  impl_->BeginCall();
  int rc = mosquitto_publish(impl_->mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                             retain);
  return impl_->Await(rc, mid, "publish");
}

void MqttClient::Disconnect(int quiesceMs) {
  // The network task cannot join itself. It only marks the stop and queues the packet, and Run
  // ends once the connection closes.
  if (impl_->OnNetworkTask()) {
    {
      std::lock_guard lock(impl_->mu);
      impl_->stopping = true;
    }
    mosquitto_disconnect(impl_->mosq);
    return;
  }
  {
    std::unique_lock lock(impl_->mu);
    // Gives calls in flight up to quiesceMs to finish, a negative value counting as 0; Await
    // signals each one that leaves. StopLoop fails those that remain.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(std::max(quiesceMs, 0)), [&] { return impl_->waiting.empty(); });
  }
  std::lock_guard life(impl_->lifeMu);
  impl_->StopLoop();
}

bool MqttClient::IsConnected() const { return impl_->connected; }

}  // namespace vm::board
