/*
 * Carries commands to controllers and brings their replies back to the waiting callers.
 * EnqueueCommand puts a job on the controller's queue and blocks; that queue's worker opens the
 * link if needed, registers the request and sends the packet. The reply arrives through
 * HandleMessage, which finds the request by controller and id, while HandleTimeout ends requests
 * that get none. Links, queues and pending requests are shared between threads under mu_, which is
 * not held while connecting, sending or waiting. Database stamps, board starts and the release of
 * closed links run on a separate task pool.
 */
#include "hardware/hardware_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <optional>

#include "board/mqtt_transport.h"
#include "board/reply_id.h"
#include "board/serial_transport.h"
#include "board/udp_transport.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/time_service.h"
#include "db/controller_store.h"
#include "db/status_cascade.h"

namespace vm::hardware {

namespace asio = boost::asio;

// The caller's side of one EnqueueCommand: the first outcome put into it wins, later ones are
// dropped, so nobody ever waits on a caller that has left.
struct HardwareManager::Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<json::Value>> result;

  void Put(Result<json::Value> r) {
    std::lock_guard lock(mu);
    // A reply, a time-out and a send error can compete for one request; checking under the lock
    // lets exactly one of them through.
    if (result) return;
    result.emplace(std::move(r));
    cv.notify_all();
  }
};

// A controller's job queue: bounded, offered to without waiting.
struct HardwareManager::CommandQueue {
  std::mutex mu;
  // The plain condition variable has no wait that takes a stop token; this one does, so a stop
  // request wakes an idle worker.
  std::condition_variable_any cv;
  std::deque<std::function<void()>> jobs;
  bool running = false;  // the worker is in a job (connecting or sending)
  std::jthread worker;

  bool TryPush(std::function<void()> job) {
    std::lock_guard lock(mu);
    // The job being run has already left the deque, so the capacity bounds waiting jobs only.
    if (jobs.size() >= kQueueCapacity) return false;
    jobs.push_back(std::move(job));
    // The worker and WaitQueued sleep on the same variable, so waking just one could wake the
    // wrong one.
    cv.notify_all();
    return true;
  }
  // Empty when stopped.
  std::function<void()> Pop(std::stop_token stop) {
    std::unique_lock lock(mu);
    if (!cv.wait(lock, stop, [&] { return !jobs.empty(); })) return {};
    auto job = std::move(jobs.front());
    jobs.pop_front();
    // Set under the same lock that removes the job, so Drain cannot see an empty queue with an
    // idle worker while a job is about to run.
    running = true;
    cv.notify_all();
    return job;
  }
};

struct HardwareManager::Timer {
  explicit Timer(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
};

// One thread runs every pending request's timer.
struct HardwareManager::Timers {
  asio::io_context io;
  // Without the guard, run() would return as soon as no timer was pending, and later timers would
  // not fire.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Declared last on purpose: the thread starts once io and guard exist, and it is joined before
  // they are destroyed.
  std::jthread thread{[this] { io.run(); }};

  ~Timers() {
    guard.reset();
    // Makes run() return without waiting for timers still pending; the thread member's destructor
    // then joins.
    io.stop();
  }

  // The caller has to keep the returned pointer for as long as the timer should run: the wait's
  // handler holds only `fire`, and destroying the timer cancels the wait.
  std::shared_ptr<Timer> Start(std::chrono::nanoseconds after, std::function<void()> fire) {
    auto t = std::make_shared<Timer>(io);
    // The timer object is touched on the timer thread only.
    asio::post(io, [t, after, fire = std::move(fire)] {
      t->timer.expires_after(after);
      t->timer.async_wait([fire](const boost::system::error_code& ec) {
        // A cancelled wait also calls its handler, with an error code, and must not count as a
        // time-out.
        if (!ec) fire();
      });
    });
    return t;
  }
  void Stop(const std::shared_ptr<Timer>& t) {
    // Posted behind the arming step of Start, so a timer stopped at once is still armed first and
    // then cancelled. An expiry whose handler is already queued is not taken back; the generation
    // check in HandleTimeout covers that case.
    if (t) asio::post(io, [t] { t->timer.cancel(); });
  }
};

Result<ControllerLink> DbControllerDirectory::Find(const std::string& id) {
  auto row = db::FindController(db_, id, secrets_);
  if (!row) return row.error();
  const db::ControllerConnection& c = row->Connection;
  ControllerLink link;
  link.id = row->ID;
  link.macAddress = row->MacAddress;
  link.type = c.Type;
  link.serialPort = c.SerialPort;
  link.baudRate = c.BaudRate;
  link.ip = c.IP;
  link.port = c.Port;
  link.mqttId = c.MqttID;
  link.mqttAuth = c.MqttAuth;
  link.mqttUrl = c.MqttUrl;
  return link;
}

void DbControllerDirectory::TouchLastContact(const std::string& id, std::chrono::system_clock::time_point when) {
  (void)db::SetLastConnectionCheck(db_, id, when);  // a missed stamp is renewed by the next contact
}

void DbControllerDirectory::MarkOffline(const std::string& id) {
  (void)db::CascadeControllerStatus(db_, bus_, id, "offline");
}

// The factory holds the plain `mqtt` pointer and does not keep the service alive. Each type other
// than "mqtt" and "network" gets a serial link, the same fallback as in BuildConnectTarget; the
// two must stay in step, or a transport gets an address of the wrong kind.
TransportFactory DefaultTransportFactory(board::MqttService* mqtt, board::LinkTimings timings) {
  return [mqtt, timings](const std::string& type) -> std::unique_ptr<board::IHardwareTransport> {
    if (type == "mqtt") return std::make_unique<board::MqttTransport>(mqtt, timings.mqttReply);
    if (type == "network") return std::make_unique<board::UdpTransport>(timings.udpReply);
    return std::make_unique<board::SerialTransport>(board::SerialTransport::kDefaultProxyControlPort,
                                                    timings.serialReply);
  };
}

ConnectTarget BuildConnectTarget(const ControllerLink& link) {
  ConnectTarget t;
  t.options = json::Value::object();
  if (link.type == "network") {
    t.address = link.ip;
    t.options["port"] = link.port;
  } else if (link.type == "mqtt") {
    // The address is the configured id if there is one, then the MAC address reduced to letters
    // and digits, then the controller's id. "AA:BB:CC:00:11:22" becomes "AABBCC001122", with its
    // case kept.
    if (!link.mqttId.empty()) {
      t.address = link.mqttId;
    } else if (!link.macAddress.empty()) {
      for (char c : link.macAddress) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char may hold.
        if (std::isalnum(static_cast<unsigned char>(c))) t.address += c;
      }
    } else {
      t.address = link.id;
    }
    if (!link.mqttUrl.empty()) t.options["url"] = link.mqttUrl;
    if (!link.mqttAuth.empty()) t.options["auth"] = link.mqttAuth;
  } else {
    t.address = link.serialPort;
    t.options["baudRate"] = link.baudRate;
  }
  return t;
}

namespace {

// Packets without an ID are matched by command name, so two of them with the same command on one
// controller share a key, and the later one replaces the earlier while it is pending.
std::string RequestIdOf(const board::HardwarePacket& p) { return p.ID.empty() ? p.Cmd : p.ID; }

// Accepts true or a number above zero. A missing "ok", 0, or a string such as "true" counts as
// failure.
bool ReplyOk(const json::Value& msg) {
  auto it = msg.find("ok");
  if (it == msg.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() > 0;
  return false;
}

// The comparison is exact, including case: type "ready" matches and type "READY" does not, while
// the "msg" field matches only "READY".
bool IsBootEvent(const json::Value& msg) {
  auto type = msg.find("type");
  if (type != msg.end() && type->is_string()) {
    const auto& t = type->get_ref<const std::string&>();
    if (t == "boot" || t == "ready" || t == "ANNOUNCE") return true;
  }
  auto m = msg.find("msg");
  return m != msg.end() && m->is_string() && m->get_ref<const std::string&>() == "READY";
}

}  // namespace

HardwareManager::HardwareManager(ControllerDirectory& directory, TransportFactory factory, BoardStarted onBoardStarted,
                                 NowFunction now)
    : directory_(directory),
      factory_(std::move(factory)),
      onBoardStarted_(std::move(onBoardStarted)),
      now_(OrSystemNow(std::move(now))),
      // A few tasks per controller at a time: up to 8 run at once (board starts talk to the board),
      // up to 1,024 wait; one more is refused and logged. A refused last-contact write waits for
      // the next contact, a refused board start for the next connect, and a refused link release
      // lets the link go on the reporting task, which the transports allow for.
      tasks_(std::make_unique<BoundedExecutor>(
          ExecutorLimits{.name = "hardware manager", .maxWorkers = 8, .queueCapacity = 1024})),
      timers_(std::make_unique<Timers>()) {}

// Ids come from the clock but move forward even when it stands still or steps back, because the
// last instant used is kept for both forms. At 1,700,000,123,456 ms the millisecond form gives
// "123456", and a second call in the same millisecond gives "123457". The microsecond form gives
// "123456789" at 1,700,000,123,456,789 µs. The ids wrap after 1,000 and 2,000 seconds, so they are
// unique over a short span only.
std::string HardwareManager::NextPacketId(PacketIdFormat format, std::chrono::system_clock::time_point now) {
  using std::chrono::floor;
  const int64_t nowMillis = floor<std::chrono::milliseconds>(now).time_since_epoch().count();
  const int64_t nowMicros = floor<std::chrono::microseconds>(now).time_since_epoch().count();
  std::lock_guard lock(packetIdMu_);
  // The instant behind the id: now, or the first one of the form's unit after the last.
  int64_t micros = 0;
  if (format == PacketIdFormat::kMillis) {
    // Dividing and adding one gives the first whole millisecond after the last instant, even if
    // that one lay inside a millisecond.
    micros = std::max(nowMillis, lastPacketMicros_ / 1000 + 1) * 1000;
  } else {
    micros = std::max(nowMicros, lastPacketMicros_ + 1);
  }
  std::string id;
  for (;;) {
    id = format == PacketIdFormat::kMillis ? std::to_string(micros / 1000 % 1'000'000)
                                           : std::to_string(micros % 2'000'000'000);
    // The two forms wrap at different points, so one form's id may spell the other's.
    if (id != lastPacketId_) break;
    micros += format == PacketIdFormat::kMillis ? 1000 : 1;
  }
  lastPacketMicros_ = micros;
  lastPacketId_ = std::move(id);
  return lastPacketId_;
}

// The order matters. Workers go first, since they use links and timers; then the links, whose
// readers still submit tasks; then the tasks are waited for. Pending requests are dropped before
// the timer context they depend on.
HardwareManager::~HardwareManager() {
  std::map<std::string, std::shared_ptr<CommandQueue>> queues;
  {
    std::unique_lock lock(mu_);
    queues = commandQueues_;
  }
  for (auto& [id, q] : queues) {
    q->worker.request_stop();
    // Joined without holding mu_, because a worker finishing its job needs that lock in
    // ExecutePacket.
    if (q->worker.joinable()) q->worker.join();
  }
  std::map<std::string, std::shared_ptr<board::IHardwareTransport>> links;
  {
    std::unique_lock lock(mu_);
    // Swapped out so that the links are destroyed outside the lock: a reader may be waiting for
    // mu_ in HandleMessage or HandleClose while its transport is being torn down.
    links.swap(transports_);
  }
  links.clear();  // the transports' destructors stop their readers
  tasks_->WaitIdle();
  {
    std::unique_lock lock(mu_);
    pendingReqs_.clear();  // their timers belong to the timer thread's context
  }
  // Joins the timer thread, which may be waiting for mu_ in HandleTimeout, so the lock must be
  // free here.
  timers_.reset();
  tasks_.reset();
}

// Answers the live link or opens one. The first look takes only the shared lock; if it fails,
// callers for the same controller line up on that controller's own mutex, so a slow connect does
// not hold up other controllers.
Result<std::shared_ptr<board::IHardwareTransport>> HardwareManager::GetOrConnectTransport(
    const std::string& controllerId) {
  auto connected = [&]() -> std::shared_ptr<board::IHardwareTransport> {
    std::shared_ptr<board::IHardwareTransport> t;
    {
      std::shared_lock lock(mu_);
      auto it = transports_.find(controllerId);
      if (it != transports_.end()) t = it->second;
    }
    return t && t->IsConnected() ? t : nullptr;
  };
  if (auto t = connected()) return t;

  std::shared_ptr<std::mutex> connMu;
  {
    std::unique_lock lock(mu_);
    auto& slot = connMutexes_[controllerId];
    if (!slot) slot = std::make_shared<std::mutex>();
    connMu = slot;
  }
  std::lock_guard connLock(*connMu);
  // Another caller may have connected while this one waited for the mutex; without a second look
  // the controller would get two links.
  if (auto t = connected()) return t;

  auto link = directory_.Find(controllerId);
  if (!link) return Error::Wrap(fmt::format("controller {} not found: ", controllerId), link.error());

  std::shared_ptr<board::IHardwareTransport> transport = factory_(link->type);
  // A plain pointer, used only for comparison in HandleClose. A shared pointer inside the
  // transport's own callback would keep the transport alive through itself.
  const board::IHardwareTransport* self = transport.get();
  // The callbacks are set before Connect, so a message that comes in while the link is being
  // opened already has a receiver.
  transport->OnMessage([this, controllerId](const json::Value& msg) { HandleMessage(controllerId, msg); });
  transport->OnError([controllerId](const Error& e) {
    log::Error("🔥 Transport Error", {{"controller", controllerId}, {"error", e}});
  });
  transport->OnClose([this, controllerId, self] { HandleClose(controllerId, self); });

  ConnectTarget target = BuildConnectTarget(*link);
  if (Status st = transport->Connect(target.address, target.options); !st) {
    directory_.MarkOffline(controllerId);
    return st.error();
  }
  {
    std::unique_lock lock(mu_);
    transports_[controllerId] = transport;
  }
  // Runs after the link is in the map, so commands sent by the callback find it there.
  StartBoard(controllerId);
  return transport;
}

void HardwareManager::HandleClose(const std::string& controllerId, const board::IHardwareTransport* link) {
  log::Warn("🔌 Transport Closed", {{"controller", controllerId}});
  std::shared_ptr<board::IHardwareTransport> dropped;
  {
    std::unique_lock lock(mu_);
    auto it = transports_.find(controllerId);
    // Only this link's own entry: a newer link of the controller stays.
    if (it != transports_.end() && it->second.get() == link) {
      dropped = std::move(it->second);
      transports_.erase(it);
    }
  }
  directory_.MarkOffline(controllerId);
  // The close may be reported on the link's own reader, which the transport's destructor joins:
  // the last reference is let go on another task.
  if (dropped) tasks_->Submit([d = std::move(dropped)]() mutable { d.reset(); });
}

// Takes the link out of the map first, so the next command opens a new one and a close reported by
// this link finds no entry to drop. The transport's Disconnect is called without mu_, which
// HandleClose needs.
void HardwareManager::Disconnect(const std::string& controllerId) {
  std::shared_ptr<board::IHardwareTransport> link;
  {
    std::unique_lock lock(mu_);
    auto it = transports_.find(controllerId);
    if (it != transports_.end()) {
      link = std::move(it->second);
      transports_.erase(it);
    }
  }
  if (!link || !link->IsConnected()) return;
  if (Status st = link->Disconnect(); !st) {
    log::Error("🔌 [HardwareManager] Error disconnecting transport", {{"id", controllerId}, {"error", st.error()}});
  }
  log::Info("🔌 [HardwareManager] Disconnected controller", {{"id", controllerId}});
}

// Blocks the calling thread until a reply, an error or the deadline. Each controller has one
// worker, started with its first command, so packets to one controller go out in the order they
// were queued while different controllers do not wait for each other.
Result<json::Value> HardwareManager::EnqueueCommand(const std::string& controllerId, std::chrono::nanoseconds timeout,
                                                    const board::HardwarePacket& packet) {
  auto outcome = std::make_shared<Outcome>();
  std::shared_ptr<CommandQueue> queue;
  {
    std::unique_lock lock(mu_);
    auto& slot = commandQueues_[controllerId];
    if (!slot) {
      slot = std::make_shared<CommandQueue>();
      CommandQueue& q = *slot;
      // The worker refers to the queue by reference; the queue owns the thread and stays in the
      // map, so it outlives the loop.
      q.worker = std::jthread([this, controllerId, &q](std::stop_token st) { ProcessQueue(st, controllerId, q); });
    }
    queue = slot;
  }
  // Holds copies of the packet and a share of the outcome, because the caller may have left by the
  // time the job runs.
  auto job = [this, controllerId, timeout, outcome, packet] {
    if (Status st = ExecutePacket(controllerId, timeout, outcome, packet); !st) outcome->Put(st.error());
  };
  if (!queue->TryPush(std::move(job))) return Error("command queue full");

  // Counted from queueing, so it also covers the wait in the queue and the connect. The request's
  // own timer starts only after the connect, so with a slow link this deadline can come first.
  const auto deadline = std::chrono::steady_clock::now() + timeout + kQueueGrace;
  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait_until(lock, deadline, [&] { return outcome->result.has_value(); })) {
    return Error(
        fmt::format("command {} dropped: total execution time exceeded {}", packet.Cmd, FormatDuration(timeout)));
  }
  // The optional stays engaged after the move, so a later Put is still dropped.
  return std::move(*outcome->result);
}

// Counts waiting jobs, not the one being run. A controller that was never sent a command has no
// queue, and the answer is then true only for a count of 0.
bool HardwareManager::WaitQueued(const std::string& controllerId, size_t count, std::chrono::milliseconds limit) {
  std::shared_ptr<CommandQueue> queue;
  {
    std::shared_lock lock(mu_);
    auto it = commandQueues_.find(controllerId);
    if (it != commandQueues_.end()) queue = it->second;
  }
  if (!queue) return count == 0;
  std::unique_lock lock(queue->mu);
  return queue->cv.wait_for(lock, limit, [&] { return queue->jobs.size() >= count; });
}

// Polls every 10 ms until nothing is queued, running or awaiting a reply; a limit of 0 checks
// once. Tasks of the background pool are not counted.
bool HardwareManager::Drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool busy = false;
    {
      // While this lock is held no job can register a request, and a job stays `running` until it
      // has done so; work therefore cannot pass from queue to pending list unseen. The lock order
      // is mu_, then the queue's mutex.
      std::shared_lock lock(mu_);
      busy = !pendingReqs_.empty();
      for (auto it = commandQueues_.begin(); !busy && it != commandQueues_.end(); ++it) {
        std::lock_guard qlock(it->second->mu);
        busy = it->second->running || !it->second->jobs.empty();
      }
    }
    if (!busy) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HardwareManager::ProcessQueue(std::stop_token stop, const std::string& controllerId, CommandQueue& queue) {
  (void)controllerId;
  while (!stop.stop_requested()) {
    auto job = queue.Pop(stop);
    if (!job) return;
    // Returns once the packet is sent, not when the reply comes, so several requests of one
    // controller can be pending at once.
    job();
    std::lock_guard lock(queue.mu);
    queue.running = false;
  }
}

Status HardwareManager::ExecutePacket(const std::string& controllerId, std::chrono::nanoseconds timeout,
                                      const std::shared_ptr<Outcome>& outcome, const board::HardwarePacket& packet) {
  auto link = GetOrConnectTransport(controllerId);
  if (!link) return link.error();

  const std::string reqId = RequestIdOf(packet);
  const RequestKey key{controllerId, reqId};
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    // Tells this request from an earlier or later one with the same key, so an old timer cannot
    // end a new request.
    generation = ++nextGeneration_;
    // Started under mu_, which HandleTimeout also takes: even a very short timer finds the entry
    // in place. Registering before Send likewise ensures that a quick reply finds its request.
    auto timer = timers_->Start(
        timeout, [this, key, generation, cmd = packet.Cmd, timeout] { HandleTimeout(key, generation, cmd, timeout); });
    auto it = pendingReqs_.find(key);
    if (it != pendingReqs_.end()) {
      // The replaced request's caller gets no reply; its timer must not end the new one.
      timers_->Stop(it->second.timer);
      it->second = Pending{outcome, std::move(timer), generation};
    } else {
      pendingReqs_.emplace(key, Pending{outcome, std::move(timer), generation});
    }
    activeCommands_[controllerId] = reqId;
  }

  auto sent = (*link)->Send(packet);
  if (!sent) {
    std::unique_lock lock(mu_);
    auto it = pendingReqs_.find(key);
    // The timer may have ended the request during Send; only an entry of this generation is
    // removed.
    if (it != pendingReqs_.end() && it->second.generation == generation) SettleLocked(it);
    activeCommands_.erase(controllerId);
    return sent.error();
  }
  return Status::Ok();
}

// The caller holds mu_ exclusively and must take the outcome out of the entry first, because the
// iterator is invalid afterwards.
void HardwareManager::SettleLocked(std::map<RequestKey, Pending>::iterator it) {
  timers_->Stop(it->second.timer);
  activeCommands_.erase(it->first.first);
  pendingReqs_.erase(it);
}

void HardwareManager::HandleTimeout(const RequestKey& key, uint64_t generation, const std::string& cmd,
                                    std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  auto it = pendingReqs_.find(key);
  if (it == pendingReqs_.end() || it->second.generation != generation) return;
  it->second.outcome->Put(
      Error(fmt::format("command {} (ID:{}) timed out after {}", cmd, key.second, FormatDuration(timeout))));
  SettleLocked(it);
}

// The listener is called under this same lock, so once this returns the former one is no longer
// running. A listener must not call back into this method.
void HardwareManager::SetContactListener(std::function<void(const std::string& controllerId)> listener) {
  std::lock_guard lock(contactMu_);
  contactListener_ = std::move(listener);
}

// The listener hears of every contact, but the database is written at most once per interval and
// controller.
void HardwareManager::NoteContact(const std::string& controllerId) {
  const auto now = now_();
  {
    std::lock_guard lock(contactMu_);
    if (contactListener_) contactListener_(controllerId);
    auto it = lastDbWrite_.find(controllerId);
    if (it != lastDbWrite_.end() && now - it->second <= kContactWriteInterval) return;
    // Noted before the write is done, so a burst of messages queues one task; the captured `now`
    // stores the time of contact, not of the write.
    lastDbWrite_[controllerId] = now;
  }
  tasks_->Submit([this, controllerId, now] { directory_.TouchLastContact(controllerId, now); });
}

void HardwareManager::StartBoard(const std::string& controllerId) {
  if (!onBoardStarted_) return;
  // Not called in place: HandleMessage gets here holding mu_ on the thread delivering messages,
  // and a callback waiting for a board's reply there would block the reply itself.
  tasks_->Submit([this, controllerId] { onBoardStarted_(controllerId); });
}

void HardwareManager::HandleMessage(const std::string& controllerId, const json::Value& message) {
  if (!message.is_object()) {
    log::Warn("received invalid message format", {{"msg", message}});
    return;
  }
  // Any JSON object counts as contact, including log lines and replies nobody waits for.
  NoteContact(controllerId);

  auto type = message.find("type");
  if (type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "log") {
    auto text = message.find("message");
    log::Debug("MCU Log", {{"controller", controllerId}, {"log", text != message.end() ? *text : json::Value()}});
    return;
  }
  log::Debug("📥 [HardwareManager] Incoming Message", {{"controllerID", controllerId}, {"msg", message}});

  std::unique_lock lock(mu_);
  // Checked before the reply id, so a boot announcement that carries an id does not settle a
  // request.
  if (IsBootEvent(message)) {
    log::Info("🚀 [HardwareManager] Controller Boot/Ready Event — initializing expanders", {{"id", controllerId}});
    StartBoard(controllerId);
    return;
  }
  auto reqId = board::ReplyIdText(message);
  if (!reqId) return;
  auto it = pendingReqs_.find(RequestKey{controllerId, *reqId});
  if (it == pendingReqs_.end()) return;  // a late reply, an unknown id, a driver request's reply
  // Copied because SettleLocked erases the entry that holds it.
  std::shared_ptr<Outcome> outcome = it->second.outcome;
  SettleLocked(it);
  if (ReplyOk(message)) {
    auto data = message.find("data");
    // The caller gets "data" alone if present, otherwise the whole message: {"ok":1,"data":7}
    // gives 7, and {"ok":true} comes back as it is.
    outcome->Put(data != message.end() ? *data : message);
    return;
  }
  auto err = message.find("error");
  // An "error" that is empty or not a string falls back to the general text, so the caller does
  // not get a blank error.
  if (err != message.end() && err->is_string() && !err->get_ref<const std::string&>().empty()) {
    outcome->Put(Error(err->get<std::string>()));
  } else {
    outcome->Put(Error("unknown hardware error"));
  }
}

}  // namespace vm::hardware
