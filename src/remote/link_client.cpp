/*
 * Holds a WebSocket session to a hub: RunLoop repeats Attempt, with a wait in between, until its
 * context is cancelled. An attempt dials, answers the hub's challenge, then reads messages while a
 * second thread sends pings; both write through SafeConn, one at a time. Start and ConnectNow
 * launch such loops on their own threads, and ConnectNow learns the first outcome through a Ready
 * object. Stop cancels the loops, closes the connection and joins the threads. A loop that is
 * ending needs mu_, so a running one must not be joined with mu_ held.
 */
#include "remote/link_client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <random>

#include "core/bus.h"
#include "core/log.h"
#include "core/unix_time.h"
#include "remote/protocol.h"
#include "remote/ws_client.h"

namespace vm::remote {

using namespace std::chrono_literals;

namespace {

// Function-local statics are built on first use, so the provider can be installed at any point of
// start-up.
std::mutex& ProviderMutex() {
  static std::mutex mu;
  return mu;
}
std::function<std::string()>& Provider() {
  static std::function<std::string()> provider;
  return provider;
}

constexpr const char* kMasked = "***MASKED***";

}  // namespace

void SetHardwareIDProvider(std::function<std::string()> provider) {
  std::lock_guard lk(ProviderMutex());
  Provider() = std::move(provider);
}

std::string HostName() {
  char name[256] = {};
  // One byte of the zeroed buffer is held back, so the name stays terminated even if it is cut to
  // fit.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string NodeID() {
  std::function<std::string()> provider;
  {
    std::lock_guard lk(ProviderMutex());
    // Copied so that the call below runs without the lock; a slow provider then blocks nobody, and
    // one that installs another does not deadlock.
    provider = Provider();
  }
  std::string id = provider ? provider() : std::string();
  return id.empty() ? "node-" + HostName() : id;
}

// For n = 1 the base is 2 s, j is below 1 s and half of it is applied, giving 1.5 to 2.5 s. For n
// = 5 the 32 s are capped to 30 s, giving 22.5 to 37.5 s. Limiting n to 5 before the shift also
// keeps the shift in range for large counts.
std::chrono::nanoseconds BackoffDelay(int64_t n) {
  if (n < 0) return 0ns;
  const std::chrono::nanoseconds base =
      std::min<std::chrono::nanoseconds>(std::chrono::seconds(1LL << std::min<int64_t>(n, 5)), 30s);
  // One generator per thread, so loops draw numbers without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> jitter(0, base.count() / 2 - 1);
  const int64_t j = jitter(rng);
  std::bernoulli_distribution up(0.5);
  return up(rng) ? base + std::chrono::nanoseconds(j / 2) : base - std::chrono::nanoseconds(j / 2);
}

config::VMLConfig LiveVmlConfig() {
  std::lock_guard lk(config::VmlMutex());
  // The copy is made before the lock is released, so callers can use it freely.
  return config::Get().VML;
}

json::Value StatusJson(const config::VMLConfig& cfg, const LinkCounters& counters) {
  // An unset time becomes null, so its key is present even before the first login or snapshot.
  auto time = [](const std::optional<db::Time>& t) -> json::Value {
    return t ? json::Value(db::FormatJsonTime(*t)) : json::Value(nullptr);
  };
  json::Value v = json::Value::object();
  v["enabled"] = cfg.Enabled;
  v["running"] = counters.running;
  v["connected"] = counters.connected;
  v["nodeId"] = NodeID();
  v["hubUrl"] = cfg.HubURL;
  v["clusterSecret"] = cfg.ClusterSecret.empty() ? "" : kMasked;
  v["nodeLabel"] = cfg.NodeLabel;
  v["viewerCode"] = cfg.ViewerCode.empty() ? "" : kMasked;
  v["hasViewerCode"] = !cfg.ViewerCode.empty();
  v["lastConnectedAt"] = time(counters.lastConnectedAt);
  v["lastSnapshotAt"] = time(counters.lastSnapshotAt);
  v["snapshotsServed"] = counters.snapshotsServed;
  return v;
}

// One loop's context: cancelled by Stop, ConnectNow or the returned cancel function, and with
// the caller's context.
struct LinkClientManager::LoopContext {
  std::stop_source source;
  std::mutex mu;
  std::condition_variable_any cv;
  // Declared last and so destroyed first: its destructor waits for a callback running on another
  // thread, which still uses the members above.
  std::optional<std::stop_callback<std::function<void()>>> parent;

  std::stop_token Token() const { return source.get_token(); }
  bool Done() const { return source.stop_requested(); }
  void Cancel() {
    // Runs the registered stop callbacks on this thread, among them the one in Attempt that closes
    // the connection. Stop and ConnectNow call this with mu_ held, so such a callback must not
    // take mu_.
    source.request_stop();
    std::lock_guard lk(mu);
    cv.notify_all();
  }
  // True when the context ended before `d` passed.
  bool Wait(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu);
    // The wait's own result is dropped, as its predicate is constantly false; Done() tells a
    // cancel from a timeout.
    return cv.wait_for(lk, source.get_token(), d, [] { return false; }), Done();
  }
};

// One connection with one write at a time.
struct LinkClientManager::SafeConn {
  std::unique_ptr<WsConnection> conn;
  std::mutex writeMu;

  Status WriteJSON(const std::string& text, std::chrono::milliseconds limit) {
    // The loop thread and the ping thread both write here. Time spent waiting for this lock is not
    // taken off `limit`.
    std::lock_guard lk(writeMu);
    return conn->Write(text, limit);
  }
  // Takes no writeMu, so a cancel need not wait for a write in progress.
  void Close() { conn->Close(); }
};

// The first outcome of a manual connect: one value, the first one sent; later sends are dropped.
struct LinkClientManager::Ready {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> value;

  void Send(Status st) {
    std::lock_guard lk(mu);
    // Attempt sends Ok at login, and RunLoop sends the error when that same session ends; the
    // second one is dropped here.
    if (value) return;
    value = std::move(st);
    cv.notify_all();
  }
  // The value, or nullopt when `limit` passed or `stop` fired first (then `stopped` is set).
  std::optional<Status> Receive(std::chrono::milliseconds limit, std::stop_token stop, bool& stopped) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, limit, [this] { return value.has_value(); });
    // A value wins over a stop: an outcome that has arrived is returned even if the context was
    // cancelled meanwhile.
    stopped = !value && stop.stop_requested();
    return value;
  }
};

// The snapshot source, bus and trust are held as plain pointers and not owned, so they must
// outlive the manager. A null snapshot source is allowed; refresh requests are then answered with
// an error.
LinkClientManager::LinkClientManager(Options options)
    : snapshot_(options.snapshot),
      bus_(options.bus != nullptr ? options.bus : &bus::GetBus()),
      trust_(options.trust),
      timings_(std::move(options.timings)) {}

// The loop threads use `this`, so they must be joined before the members go.
LinkClientManager::~LinkClientManager() { Stop(); }

std::chrono::nanoseconds LinkClientManager::Backoff(int64_t n) const {
  return timings_.backoff ? timings_.backoff(n) : BackoffDelay(n);
}

// The caller holds mu_, which makes the new context and its thread visible to Stop together.
void LinkClientManager::StartLoopLocked(std::shared_ptr<LoopContext> ctx, std::string hubUrl, std::string secret,
                                        std::shared_ptr<Ready> ready) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard tl(tasksMu_);
  // Loops that ended (replaced by a manual connect) are joined here.
  std::erase_if(tasks_, [](Task& t) {
    // A thread not yet done may be waiting for mu_ in Attempt's clean-up, and the caller holds
    // mu_, so joining it here would deadlock. It is left for a later start or for Stop.
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  tasks_.push_back(Task{
      std::thread([this, ctx, hubUrl = std::move(hubUrl), secret = std::move(secret), ready = std::move(ready), done] {
        // The flag follows as the thread's last step, so a join after it is short.
        RunLoop(ctx, hubUrl, secret, ready);
        done->store(true);
      }),
      done, ctx});
}

std::function<void()> LinkClientManager::Start(std::stop_token context) {
  const config::VMLConfig cfg = LiveVmlConfig();
  auto idle = [] {};
  if (!cfg.Enabled) {
    log::Info("[VML] Disabled in config.yaml (vml.enabled: false) — client not started");
    return idle;
  }
  if (cfg.HubURL.empty()) {
    log::Warn("[VML] hub_url not configured — client not started");
    return idle;
  }
  if (cfg.ClusterSecret.empty()) {
    log::Warn("[VML] cluster_secret not configured — client not started");
    return idle;
  }
  if (PlainToAnotherMachine(cfg.HubURL)) {
    log::Warn("[VML] hub_url must use wss:// for a hub on another machine — client not started", {{"hub", cfg.HubURL}});
    return idle;
  }
  auto ctx = std::make_shared<LoopContext>();
  // The callback holds a raw pointer, since a shared one stored inside its own context would never
  // be freed. If `context` is already stopped, Cancel runs right here and the loop ends without
  // dialling.
  if (context.stop_possible()) ctx->parent.emplace(context, [c = ctx.get()] { c->Cancel(); });
  {
    std::lock_guard lk(mu_);
    enabled_ = true;
    // Forgets an earlier loop without cancelling it; that one stays reachable through tasks_.
    cancel_ = ctx;
    StartLoopLocked(ctx, cfg.HubURL, cfg.ClusterSecret, nullptr);
  }
  log::Info("[VML] LinkClientManager started", {{"hub", cfg.HubURL}});
  // Only cancels: joining the thread and clearing enabled_ are left to Stop.
  return [ctx] { ctx->Cancel(); };
}

// Must not be called from a loop's own thread, for example by an event handler running there: the
// thread would join itself.
void LinkClientManager::Stop() {
  {
    std::lock_guard lk(mu_);
    if (cancel_) {
      cancel_->Cancel();
      cancel_.reset();
    }
    if (activeConn_) {
      activeConn_->Close();
      activeConn_.reset();
    }
    enabled_ = false;
  }
  // The threads are taken out and joined with no lock held, because a loop that is ending takes
  // mu_ and statusMu_.
  std::vector<Task> tasks;
  {
    std::lock_guard tl(tasksMu_);
    tasks.swap(tasks_);
  }
  // A second Start leaves the first loop running; Stop ends them all.
  for (auto& t : tasks) t.context->Cancel();
  // All contexts are cancelled before the first join, so the loops wind down side by side.
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

// Does not look at `Enabled`, so a link can be opened by hand while the automatic start is off.
Status LinkClientManager::ConnectNow(std::stop_token context) {
  const config::VMLConfig cfg = LiveVmlConfig();
  if (cfg.HubURL.empty()) return Error("hub_url is not configured");
  if (cfg.ClusterSecret.empty()) return Error("cluster_secret is not configured");
  if (PlainToAnotherMachine(cfg.HubURL)) return Error("hub_url must use wss:// for a hub on another machine");
  auto ready = std::make_shared<Ready>();
  auto ctx = std::make_shared<LoopContext>();
  if (context.stop_possible()) ctx->parent.emplace(context, [c = ctx.get()] { c->Cancel(); });
  {
    std::lock_guard lk(mu_);
    // The old loop is cancelled but not joined, so this call does not wait for it to end.
    if (cancel_) cancel_->Cancel();
    if (activeConn_) {
      activeConn_->Close();
      activeConn_.reset();
    }
    enabled_ = true;
    cancel_ = ctx;
    StartLoopLocked(ctx, cfg.HubURL, cfg.ClusterSecret, ready);
  }
  log::Info("[VML] Manual connect triggered", {{"hub", cfg.HubURL}});
  bool stopped = false;
  auto outcome = ready->Receive(timings_.connectWait, context, stopped);
  if (stopped) return Error("context canceled");
  if (!outcome) return Status::Ok();
  // An error here is the first attempt's only; the loop keeps retrying until it is cancelled.
  return *outcome;
}

void LinkClientManager::DisconnectNow() {
  bool wasConnected = false;
  {
    std::shared_lock lk(statusMu_);
    // Read before Stop, because the ending session clears the flag itself.
    wasConnected = connected_;
  }
  Stop();
  {
    std::unique_lock lk(statusMu_);
    connected_ = false;
  }
  // RunLoop publishes nothing once its context is cancelled, so the event is sent from here.
  if (wasConnected) EmitEvent(kDisconnectedTopic, "[VML] Manually disconnected from Hub");
  log::Info("[VML] Manual disconnect triggered");
}

// The two locks are taken in turn, so `running` and `connected` may stem from slightly different
// moments.
json::Value LinkClientManager::GetStatus() {
  LinkCounters c;
  {
    std::lock_guard lk(mu_);
    c.running = enabled_;
  }
  {
    std::shared_lock lk(statusMu_);
    c.connected = connected_;
    c.lastConnectedAt = lastConnectedAt_;
    c.lastSnapshotAt = lastSnapshotAt_;
    c.snapshotsServed = snapshotsServed_;
  }
  return StatusJson(LiveVmlConfig(), c);
}

void LinkClientManager::RunLoop(std::shared_ptr<LoopContext> ctx, const std::string& hubUrl, const std::string& secret,
                                std::shared_ptr<Ready> ready) {
  // Counts the attempts of this loop and is not reset by a login, so after the fifth attempt the
  // default wait stays around 30 s.
  int64_t n = 0;
  while (!ctx->Done()) {
    if (n > 0) {
      const auto delay = Backoff(n);
      log::Info("[VML] Reconnecting...", {{"attempt", n}, {"delay", delay}});
      if (ctx->Wait(delay)) return;
    }
    Status st = Attempt(*ctx, hubUrl, secret, ready);
    ++n;
    if (!st) {
      // Sent before the cancel check, so a waiting ConnectNow gets an answer in either case.
      if (ready) ready->Send(st);
      if (ctx->Done()) return;
      log::Warn("[VML] Connection lost", {{"error", st.error()}});
      EmitEvent(kDisconnectedTopic, fmt::format("Connection lost (attempt {}): {}", n, st.error().Message()));
      // Only the first attempt has a waiter; later outcomes go to the log and the bus.
      ready.reset();
    }
  }
  log::Info("[VML] Connection loop stopped (context cancelled)");
}

Status LinkClientManager::Attempt(LoopContext& ctx, const std::string& hubUrl, const std::string& secret,
                                  const std::shared_ptr<Ready>& ready) {
  const std::string url = NodeUrl(hubUrl);
  auto dialed =
      WsConnection::Dial(url, DialOptions{.handshakeTimeout = timings_.handshake, .trust = trust_}, ctx.Token());
  if (!dialed) return dialed.error();
  // Shared, because activeConn_, the cancel callback and the clean-up below each keep the
  // connection alive.
  auto conn = std::make_shared<SafeConn>();
  conn->conn = std::move(*dialed);
  {
    std::lock_guard lk(mu_);
    activeConn_ = conn;
  }
  // The loop's end closes its connection, whoever ends it: a Stop between the dial and the line
  // above has not seen it, and a loop left running by a second Start is no longer `activeConn`.
  std::stop_callback closeOnCancel(ctx.Token(), [conn] { conn->Close(); });
  struct EndOfAttempt {
    LinkClientManager& m;
    std::shared_ptr<SafeConn> conn;
    ~EndOfAttempt() {
      conn->Close();
      std::lock_guard lk(m.mu_);
      // Another loop may have stored its own connection by now; only this attempt's entry is
      // removed.
      if (m.activeConn_ == conn) m.activeConn_.reset();
    }
  } endOfAttempt{*this, conn};
  log::Info("[VML] Connected to Hub", {{"url", url}});

  // The order is fixed: the hub's challenge, our response built from its nonce, then the hub's
  // verdict. Any failure returns an error, and the guard above closes the connection.
  auto challenge = conn->conn->Read(timings_.authWait);
  if (!challenge) return Error::Wrap("read AUTH_CHALLENGE: ", challenge.error());
  auto nonce = ReadChallenge(*challenge);
  if (!nonce) return nonce.error();
  const std::string nodeId = NodeID();
  const std::string viewerCode = LiveVmlConfig().ViewerCode;
  if (auto st = conn->WriteJSON(AuthResponseMessage(nodeId, secret, *nonce, viewerCode), timings_.writeLimit); !st)
    return Error::Wrap("send AUTH_RESPONSE: ", st.error());
  auto verdict = conn->conn->Read(timings_.authWait);
  if (!verdict) return Error::Wrap("read AUTH_OK: ", verdict.error());
  if (auto st = ReadVerdict(*verdict); !st) return st.error();

  log::Info("[VML] ✅ Authenticated with Hub", {{"node", nodeId}});
  int64_t id = 0;
  {
    std::unique_lock lk(statusMu_);
    id = ++connID_;
    connected_ = true;
    lastConnectedAt_ = db::Now();
  }
  // Sent after connected_ is set, so a caller of ConnectNow that sees success also finds
  // `connected` true in GetStatus while the session lasts.
  if (ready) ready->Send(Status::Ok());
  struct EndOfSession {
    LinkClientManager& m;
    int64_t id;
    ~EndOfSession() {
      std::unique_lock lk(m.statusMu_);
      // A newer session raises connID_. If session 4 ends after session 5 logged in, the numbers
      // differ and `connected` stays true.
      if (m.connID_ == id) m.connected_ = false;
    }
  } endOfSession{*this, id};
  EmitEvent(kConnectedTopic, fmt::format("VML connected to Hub ({}), node={}", hubUrl, nodeId));

  std::stop_source pingStop;
  // The thread borrows `conn` by reference, so it has to be joined before this function returns.
  std::thread ping([this, &conn, token = pingStop.get_token()] { PingLoop(*conn, token); });
  Status result = MessageLoop(ctx, *conn, nodeId);
  // Wakes the ping thread from its interval; without it the join would wait until a ping fails.
  pingStop.request_stop();
  ping.join();
  return result;
}

// Each path out returns an error, a cancel included, so RunLoop treats the end of a session as a
// failed attempt.
Status LinkClientManager::MessageLoop(LoopContext& ctx, SafeConn& conn, const std::string& nodeId) {
  while (!ctx.Done()) {
    // Each message restarts this deadline. With the default times, pings go out at 15 and 30 s, so
    // two can be answered before 35 s of silence end the session.
    auto message = conn.conn->Read(timings_.readDeadline);
    if (!message) return Error::Wrap("read: ", message.error());
    auto envelope = ReadEnvelope(*message);
    if (!envelope) {
      log::Warn("[VML] Failed to parse message", {{"error", envelope.error()}});
      // An unreadable message is skipped and the session goes on.
      continue;
    }
    const std::string& type = envelope->type;
    if (type == kPing) {
      json::Value pong = json::Value::object();
      pong["seq"] = PayloadSeq(envelope->payload);
      (void)conn.WriteJSON(EncodeMessage(kPong, pong), timings_.writeLimit);
    } else if (type == kPong) {
      // The next read's deadline is renewed; nothing else.
    } else if (type == kError) {
      std::string code;
      std::string msg;
      // Without an object payload both texts stay empty. The error is only logged and does not end
      // the session.
      if (envelope->payload && envelope->payload->is_object()) {
        if (const std::string* c = json::StringMember(*envelope->payload, "code")) code = *c;
        if (const std::string* m = json::StringMember(*envelope->payload, "message")) msg = *m;
      }
      log::Warn("[VML] Hub sent error", {{"code", code}, {"msg", msg}});
    } else if (type == kReqRefreshSnapshot) {
      // Runs on this thread, so no further message is read until the snapshot is sent; pings
      // continue on their own thread.
      HandleRefreshRequest(conn, nodeId);
    } else {
      log::Debug("[VML] Unknown message type", {{"type", type}});
    }
  }
  return Error("context canceled");
}

void LinkClientManager::PingLoop(SafeConn& conn, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  // Numbering starts at 1 in each session, and the first ping follows one full interval after
  // login.
  for (int64_t seq = 1;; ++seq) {
    {
      std::unique_lock lk(mu);
      if (cv.wait_for(lk, stop, timings_.pingInterval, [] { return false; }), stop.stop_requested()) return;
    }
    json::Value ping = json::Value::object();
    ping["seq"] = seq;
    // A failed write ends only the pings; the session itself ends through the read in MessageLoop.
    if (!conn.WriteJSON(EncodeMessage(kPing, ping), timings_.writeLimit)) return;
  }
}

void LinkClientManager::HandleRefreshRequest(SafeConn& conn, const std::string& nodeId) {
  log::Info("[VML] REQ_REFRESH_SNAPSHOT received — collecting snapshot", {{"node", nodeId}});
  Result<json::Value> snapshot =
      snapshot_ != nullptr ? snapshot_->GetSnapshot() : Result<json::Value>(Error("no snapshot source"));
  if (!snapshot) {
    log::Error("[VML] Failed to collect snapshot", {{"error", snapshot.error()}});
    json::Value err = json::Value::object();
    err["code"] = "SNAPSHOT_FAILED";
    err["message"] = snapshot.error().Message();
    (void)conn.WriteJSON(EncodeMessage(kError, err), timings_.writeLimit);
    return;
  }
  auto text = json::TryDump(json::Value::object({{"type", kRespSnapshot}, {"payload", *snapshot}}));
  // A snapshot that cannot be turned into text takes the same path as a failed write: it is
  // logged, and no counter changes.
  Status sent = text ? conn.WriteJSON(*text + "\n", timings_.snapshotWriteLimit) : Status(text.error());
  if (!sent) {
    log::Error("[VML] Failed to send RESP_SNAPSHOT", {{"error", sent.error()}});
    return;
  }
  {
    // Counted only after the write succeeded. The lock is taken after the network output, so
    // GetStatus never waits for a slow hub.
    std::unique_lock lk(statusMu_);
    lastSnapshotAt_ = db::Now();
    ++snapshotsServed_;
  }
  auto count = [&](const char* key) -> int64_t {
    const json::Value* list = json::ArrayMember(*snapshot, key);
    // A null list counts as 0; these numbers serve the log line only.
    return list != nullptr ? static_cast<int64_t>(list->size()) : 0;
  };
  log::Info("[VML] RESP_SNAPSHOT sent",
            {{"sensors", count("sensors")}, {"relays", count("relays")}, {"controllers", count("controllers")}});
}

// Called with neither mu_ nor statusMu_ held, so a subscriber run by Publish can ask for GetStatus
// without a deadlock.
void LinkClientManager::EmitEvent(const std::string& topic, const std::string& text) {
  bus::EventPayload payload;
  payload.Type = topic;
  payload.Timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The data is shared and const, so no subscriber can change what another one reads.
  payload.Data = std::make_shared<const json::Value>(json::Map({{"msg", text}}));
  bus_->Publish(topic, payload);
}

}  // namespace vm::remote
