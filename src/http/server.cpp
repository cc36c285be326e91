#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/log.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/upgrade.h"

namespace vm::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm gmt{};
  gmtime_r(&now, &gmt);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return std::string(buf, n);
}

bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Writes the pieces of a streamed answer, chunked on HTTP/1.1, raw (until close) on HTTP/1.0.
// Runs on the handler task with blocking writes: the connection has no operation of its own in
// flight while its answer is produced.
class SocketStreamWriter final : public StreamWriter {
 public:
  SocketStreamWriter(tcp::socket& sock, bool chunked, const std::atomic<bool>& closing)
      : sock_(sock), chunked_(chunked), closing_(closing) {}
  bool Write(std::string_view data) override {
    if (!ok_) return false;
    if (data.empty()) return true;
    error_code ec;
    if (chunked_)
      asio::write(sock_, bhttp::make_chunk(asio::buffer(data.data(), data.size())), ec);
    else
      asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
    ok_ = !ec;
    return ok_;
  }
  // Looks at the socket without reading from it: an orderly close or a reset from the client
  // shows as readable with nothing to read (or an error); bytes of a next request on the same
  // connection stay where they are.
  bool Connected() override {
    if (!ok_ || closing_) return false;
    pollfd p{sock_.native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
    const int n = ::poll(&p, 1, 0);
    if (n <= 0) return true;
    if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return ok_ = false;
    if ((p.revents & POLLIN) == 0) return true;
    char byte = 0;
    const ssize_t got = ::recv(sock_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return true;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    return ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  tcp::socket& sock_;
  bool chunked_;
  const std::atomic<bool>& closing_;  // the server is shutting down
  bool ok_ = true;
};

template <typename Message>
void CopyHeaders(Message& msg, const Response& r) {
  msg.set(bhttp::field::date, HttpDate());
  for (const auto& [name, value] : r.headers) msg.insert(name, value);
}

unsigned ValidStatus(int status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u; }

// A pause in a spin loop, which lets the sibling hardware thread run.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

std::string ExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The handler tasks. A job goes to an idle task when there is one; else a new task is started
// while fewer than `eager` exist; else it waits in a queue of at most `maxQueued`. Fast handlers
// are served best by a few busy tasks, so more are started only when the queue stands still: when
// `watch` (which calls CheckStalled about one stall limit later) finds that no task took a job in
// the meantime, because every one is held up by a slow handler, one more starts, up to
// `maxWorkers`. Submit answers false when it cannot take the job (queue full, or stopped); the
// caller then still has it. A job is run with `admitted` true on a handler task, or, when it was
// queued but no task exists and none could be started, handed to `orphaned`, which calls it with
// false elsewhere. A task that has waited `idle` without work ends; Stop lets the tasks run what is
// queued and joins them.
class WorkerPool {
 public:
  using Job = std::function<void(bool admitted)>;
  using Starter = std::function<std::thread(std::function<void()>)>;

  WorkerPool(std::size_t maxWorkers, std::size_t eager, std::size_t maxQueued, std::chrono::milliseconds idle,
             Starter start, std::function<void(Job)> orphaned, std::function<void()> watch)
      : max_(std::max<std::size_t>(1, maxWorkers)),
        maxQueued_(maxQueued),
        idle_(idle),
        start_(std::move(start)),
        orphaned_(std::move(orphaned)),
        watch_(std::move(watch)),
        eager_(std::max<std::size_t>(1, eager)) {}
  ~WorkerPool() { Stop(); }

  bool Submit(Job& job) {
    std::vector<std::thread> ended;
    std::optional<uint64_t> startId;
    bool watch = false;
    {
      std::lock_guard lk(mu_);
      ended.swap(ended_);
      if (stopping_) return false;
      if (idleWorkers_ + spinning_ > queue_.size()) {
        queue_.push_back(std::move(job));
        if (spinning_ < queue_.size()) cv_.notify_one();
      } else if (workers_ < std::min(eager_, max_)) {
        queue_.push_back(std::move(job));
        ++workers_;
        startId = ++nextId_;
      } else if (queue_.size() < maxQueued_) {
        queue_.push_back(std::move(job));
        watch = !watching_ && workers_ < max_;
        if (watch) {
          watching_ = true;
          takenSeen_ = taken_;
        }
      } else {
        return false;
      }
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    for (auto& t : ended) t.join();
    if (startId) Start(*startId);
    if (watch) watch_();
    return true;
  }

  // One stall limit after a job had to wait: starts one more task when none took a job since.
  void CheckStalled() {
    std::optional<uint64_t> startId;
    bool again = false;
    {
      std::lock_guard lk(mu_);
      watching_ = false;
      if (stopping_ || queue_.empty() || workers_ >= max_) return;
      if (taken_ == takenSeen_ && idleWorkers_ + spinning_ == 0) {
        ++workers_;
        startId = ++nextId_;
      }
      again = workers_ < max_;
      if (again) {
        watching_ = true;
        takenSeen_ = taken_;
      }
    }
    if (startId) Start(*startId);
    if (again) watch_();
  }

  // Runs what is queued, then joins every task. Must not be called from a job.
  void Stop() {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    gone_.wait(lk, [this] { return workers_ == 0; });
    std::vector<std::thread> ended;
    ended.swap(ended_);
    lk.unlock();
    for (auto& t : ended) t.join();
  }

 private:
  void Start(uint64_t id) {
    std::thread t;
    std::string error;
    try {
      if (start_)
        t = start_([this, id] { Loop(id); });
      else
        t = std::thread([this, id] { Loop(id); });
    } catch (...) {
      error = ExceptionText();
    }
    std::deque<Job> orphans;
    bool watch = false;
    bool report = false;
    {
      std::lock_guard lk(mu_);
      if (t.joinable()) {
        if (endedEarly_.erase(id))
          ended_.push_back(std::move(t));
        else
          threads_.emplace(id, std::move(t));
        return;
      }
      // The job stays queued for the tasks that exist, and the watch tries again while they make
      // no progress; with no task at all, nothing would ever run it.
      if (--workers_ == 0) {
        orphans.swap(queue_);
        queued_.store(0, std::memory_order_relaxed);
        gone_.notify_all();
      } else if (!watching_ && !stopping_) {
        watching_ = true;
        takenSeen_ = taken_;
        watch = true;
      }
      const auto now = Clock::now();
      report = now - lastStartError_ >= std::chrono::seconds(1);
      if (report) lastStartError_ = now;
    }
    if (report) log::Error("HTTP handler task could not start", {{"error", error}});
    for (auto& job : orphans) orphaned_(std::move(job));
    if (watch) watch_();
  }

  void Loop(uint64_t id) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        // Under load the next job comes within microseconds; waking a task that went to sleep
        // costs far more than looking for it a little while first.
        lk.unlock();
        ++spinning_;
        const auto until = Clock::now() + std::chrono::microseconds(50);
        while (queued_.load(std::memory_order_relaxed) == 0 && Clock::now() < until) CpuRelax();
        --spinning_;
        lk.lock();
      }
      ++idleWorkers_;
      const bool woken = cv_.wait_for(lk, idle_, [this] { return stopping_ || !queue_.empty(); });
      --idleWorkers_;
      if (queue_.empty()) {
        if (stopping_ || !woken) break;
        continue;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++taken_;
      queued_.store(queue_.size(), std::memory_order_relaxed);
      lk.unlock();
      try {
        job(true);
      } catch (...) {
        log::Error("HTTP handler task failed", {{"error", ExceptionText()}});
      }
      job = nullptr;  // what the job holds goes before the lock is taken again
      lk.lock();
    }
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      ended_.push_back(std::move(it->second));
      threads_.erase(it);
    } else {
      endedEarly_.insert(id);  // Start records the thread after it began
    }
    if (--workers_ == 0) gone_.notify_all();
  }

  const std::size_t max_;
  const std::size_t maxQueued_;
  const std::chrono::milliseconds idle_;
  const Starter start_;
  const std::function<void(Job)> orphaned_;
  const std::function<void()> watch_;
  const std::size_t eager_;

  std::mutex mu_;
  std::condition_variable cv_;    // tasks wait for jobs
  std::condition_variable gone_;  // Stop waits for the tasks to end
  std::deque<Job> queue_;
  std::map<uint64_t, std::thread> threads_;
  std::set<uint64_t> endedEarly_;
  std::vector<std::thread> ended_;  // tasks that ended, to be joined
  std::size_t workers_ = 0;         // tasks that exist or are being started
  std::size_t idleWorkers_ = 0;
  std::atomic<std::size_t> spinning_{0};  // tasks looking for a job before they sleep
  std::atomic<std::size_t> queued_{0};    // queue_.size(), for those tasks
  uint64_t nextId_ = 0;
  uint64_t taken_ = 0;      // jobs taken by a task, ever
  uint64_t takenSeen_ = 0;  // taken_ when the watch began
  bool watching_ = false;   // a CheckStalled is due
  bool stopping_ = false;
  Clock::time_point lastStartError_{};  // failed starts are logged at most once a second
};

// Connections over the cap that are being answered 503 at the same time.
constexpr std::size_t kMaxRefusing = 64;

std::string ReasonText(bhttp::status st) {
  return std::to_string(static_cast<unsigned>(st)) + " " + std::string(bhttp::obsolete_reason(st));
}

}  // namespace

Request FromBeast(BeastRequest&& b, std::string remoteAddress) {
  Request r;
  r.method = std::string(b.method_string());
  SetTarget(r, std::string(b.target()));
  for (const auto& f : b) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto [it, inserted] = r.headers.emplace(std::move(name), std::string(f.value()));
    if (!inserted) it->second += ", " + std::string(f.value());
  }
  r.body = std::move(b.body());
  r.remoteAddress = std::move(remoteAddress);
  return r;
}

class Connection;

struct Server::Impl {
  // A connection the server knows. It leaves this map before its socket is closed, so Shutdown
  // only ever shuts descriptors that are still the connection's.
  struct Entry {
    int fd = -1;
    bool active = false;   // a request is being handled or answered
    bool counted = false;  // takes a place under maxConnections (not one being refused)
    std::weak_ptr<Connection> conn;
  };

  Handler handler;
  ServerOptions options;
  // Before everything that uses it, so it goes after them: connections that its queue still holds
  // (their requests cut by a shutdown) are destroyed with it.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // The accept loop, its retry and the listener's close run on it, one at a time: with two I/O
  // tasks a close beside the loop would leave the loop accepting on a closed descriptor, and
  // that failure ends the whole server.
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(ioc)};
  asio::steady_timer retryTimer{ioc};
  std::atomic<bool> acceptStopped{false};  // StopAccepting came: the acceptor stays closed
  asio::steady_timer stallTimer{ioc};      // the handler tasks' CheckStalled
  tcp protocol = tcp::v6();
  std::map<std::string, UpgradeHandler> upgrades;
  std::atomic<int> port{0};

  std::mutex mu;
  std::condition_variable idle;  // signalled when activeRequests drops to 0
  bool listening = false;
  bool serving = false;
  std::atomic<bool> closing{false};
  std::optional<Error> serveError;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::map<uint64_t, Entry> conns;
  std::size_t counted = 0;
  int activeRequests = 0;
  uint64_t nextId = 0;

  WorkerPool pool;

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        pool(
            options.maxWorkers, options.eagerWorkers, options.maxQueued, options.workerIdle, options.startThread,
            [this](WorkerPool::Job job) { asio::post(ioc, [job = std::move(job)] { job(false); }); },
            [this] {
              stallTimer.expires_after(options.stallLimit);
              stallTimer.async_wait([this](const error_code& ec) {
                if (!ec) pool.CheckStalled();
              });
            }) {}

  // --- listening -------------------------------------------------------------------------------

  bool TryListen(tcp proto, uint16_t portNo, error_code& ec, std::string& step) {
    step = "socket";
    // Created close-on-exec: the process re-executes itself on restart and must not leak it.
    int fd = ::socket(proto.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
      return false;
    }
    acceptor.assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    auto fail = [&](const char* s) {
      step = s;
      error_code ignored;
      acceptor.close(ignored);
      return false;
    };
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("setsockopt");
    if (proto == tcp::v6()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) return fail("setsockopt");
    }
    tcp::endpoint ep = proto == tcp::v6() ? tcp::endpoint(asio::ip::address_v6::any(), portNo)
                                          : tcp::endpoint(asio::ip::address_v4::any(), portNo);
    acceptor.bind(ep, ec);
    if (ec) return fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    acceptor.non_blocking(true, ec);
    if (ec) return fail("listen");
    protocol = proto;
    port = acceptor.local_endpoint(ec).port();
    return true;
  }

  // --- accepting -------------------------------------------------------------------------------

  void StartAccept() {
    if (acceptStopped) return;
    acceptor.async_wait(tcp::acceptor::wait_read,
                        asio::bind_executor(acceptStrand, [this](const error_code& ec) { OnReadable(ec); }));
  }

  void OnReadable(const error_code& ec) {
    if (ec) {
      if (ec != asio::error::operation_aborted && !closing) Fail(Error("accept tcp: " + ec.message()));
      return;
    }
    // A wait that completed just before the close still runs: the listener is gone by then. The
    // loop also looks before every accept, so connections that keep arriving cannot hold the
    // close off.
    for (;;) {
      if (closing || acceptStopped) return;
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Adopt(fd);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait a little for connections to close instead of spinning.
        log::Warn("HTTP accept failed, retrying", {{"error", std::string(std::strerror(err))}});
        retryTimer.expires_after(std::chrono::milliseconds(100));
        retryTimer.async_wait(asio::bind_executor(acceptStrand, [this](const error_code& e) {
          if (!e && !closing) StartAccept();
        }));
        return;
      }
      Fail(Error("accept tcp: " + std::string(std::strerror(err))));
      return;
    }
    StartAccept();
  }

  void Adopt(int fd);

  // The listener closes on the accept strand while serving (the acceptor is the loop's), at once
  // otherwise. Called with mu held.
  void CloseAcceptorLocked() {
    acceptStopped = true;
    if (serving) {
      asio::post(acceptStrand, [this] {
        error_code ignored;
        acceptor.close(ignored);
        retryTimer.cancel();
      });
    } else {
      error_code ignored;
      acceptor.close(ignored);
    }
  }

  // Accepting failed for good: Serve answers the error, and the connections end with it.
  void Fail(Error error) {
    std::unique_lock lk(mu);
    if (!serveError) serveError = std::move(error);
    closing = true;
    error_code ignored;
    acceptor.close(ignored);
    ForceCloseLocked();
    ReleaseLocked(lk);
  }

  // Lets the I/O tasks end once the connections have: drops the work guard and, after `lk` is
  // released, the timers of connections whose requests are still with a handler.
  void ReleaseLocked(std::unique_lock<std::mutex>& lk);

  // With mu held: cuts every known connection; a request still waiting for a handler task is
  // then not run at all.
  void ForceCloseLocked();

  // --- bookkeeping, all under mu -----------------------------------------------------------------

  bool BeginRequest(uint64_t id) {
    std::lock_guard lk(mu);
    if (closing) return false;
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    it->second.active = true;
    ++activeRequests;
    return true;
  }

  // Answers whether the connection may stay open.
  bool EndRequest(uint64_t id, bool handedOver) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) {
      if (handedOver) {
        if (it->second.counted) --counted;
        conns.erase(it);
      } else {
        it->second.active = false;
      }
    }
    if (--activeRequests == 0) idle.notify_all();
    return !closing;
  }

  // The connection is closing; `active` when a request of it was still counted.
  void Forget(uint64_t id, bool active) {
    std::lock_guard lk(mu);
    auto it = conns.find(id);
    if (it != conns.end()) {
      if (it->second.counted) --counted;
      conns.erase(it);
    }
    if (active && --activeRequests == 0) idle.notify_all();
  }

  UpgradeHandler FindUpgrade(const BeastRequest& msg) {
    if (upgrades.empty() || msg.method() != bhttp::verb::get || !beast::websocket::is_upgrade(msg)) return {};
    Request probe;
    SetTarget(probe, std::string(msg.target()));
    auto it = upgrades.find(probe.path);
    return it == upgrades.end() ? UpgradeHandler() : it->second;
  }

  Response CallHandler(Request& req) {
    try {
      return handler(req);
    } catch (...) {
      ReportRecovered(req, "handler");
    }
    return Response::Empty(500);
  }

  // Answers whether the connection is still usable afterwards. On the handler task.
  bool WriteStream(tcp::socket& sock, Response& r, const Request& req, unsigned version, bool head, bool keepAlive) {
    const bool chunked = version >= 11;
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(ValidStatus(r.status));
    CopyHeaders(res, r);
    if (chunked) res.chunked(true);
    res.keep_alive(keepAlive && chunked);
    // On HTTP/1.1 the library drops a "keep-alive" token as implied; a stream that names it (a
    // browser's event source expects it) gets it back, as one header, while the connection stays.
    if (res.keep_alive() && chunked && beast::iequals(r.GetHeader("Connection"), "keep-alive"))
      res.set(bhttp::field::connection, "keep-alive");
    error_code ec;
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    bhttp::write_header(sock, sr, ec);
    if (ec) return false;
    if (head) return chunked;
    SocketStreamWriter writer(sock, chunked, closing);
    try {
      r.stream(writer);
    } catch (...) {
      // The answer has begun; the only honest signal left is to end the connection.
      ReportRecovered(req, "stream");
      return false;
    }
    if (!writer.ok() || !chunked) return false;
    asio::write(sock, bhttp::make_chunk_last(), ec);
    return !ec;
  }

  void RunIo() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        // Connections catch their own failures; this is the last line before the task is lost.
        log::Error("HTTP I/O task failed", {{"error", ExceptionText()}});
      }
    }
  }
};

// One accepted connection: it waits for a request (idle deadline), reads its header (header
// deadline from the first byte) and body (idle deadline between pieces), hands the request to a
// handler task, writes the answer (write deadline), and starts over while keep-alive allows.
//
// Its steps run on whichever task completes its last operation: an I/O task after a read or a
// timer, the handler task after the handler. That task also writes the answer and starts the
// next read, so a request costs one hand-over, not two. `mu_` serialises the steps (a timer may
// complete while a read does); it is never held while a handler, a stream producer or an
// upgrade handler runs. Every step catches its own failures: whatever goes wrong ends this
// connection, answered 400 or 431 when nothing was answered yet.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, uint64_t id, tcp::socket sock, bool refuse)
      : srv_(srv), opt_(srv.options), id_(id), refuse_(refuse), sock_(std::move(sock)), timer_(sock_.get_executor()) {}

  // Marks a connection whose request must not be run any more (Shutdown past its limit).
  void Abort() { aborted_ = true; }

  void Start() {
    Locked([&](Lock& lk) {
      if (refuse_) return Refuse(bhttp::status::service_unavailable, 11);
      error_code ignored;
      sock_.set_option(tcp::no_delay(true), ignored);
      remote_ = RemoteAddress(sock_);
      NextRequest(lk);
    });
  }

  // Lets no timer of a connection whose request is still with a handler keep the I/O tasks
  // running after a shutdown.
  void StopTimerWhileHandled() {
    Locked([&](Lock&) {
      if (phase_ == Phase::Handling) StopTimer();
    });
  }

 private:
  using Lock = std::unique_lock<std::mutex>;
  enum class Phase { Idle, Header, Body, Handling, Writing, Refusing, Closed };

  template <typename F>
  void Locked(F&& f) {
    Lock lk(mu_);
    Guarded(lk, f);
  }

  template <typename F>
  void Guarded(Lock& lk, F&& f) {
    try {
      f(lk);
    } catch (...) {
      if (!lk.owns_lock()) lk.lock();
      const bool untouched = phase_ == Phase::Idle || phase_ == Phase::Header || phase_ == Phase::Body;
      log::Error("HTTP connection failed", {{"error", ExceptionText()}, {"addr", remote_}});
      try {
        if (untouched)
          Refuse(bhttp::status::bad_request, 11);
        else
          Close();
      } catch (...) {
        Close();
      }
    }
  }

  // --- deadlines -------------------------------------------------------------------------------
  // One timer per connection. Moving a deadline later only moves the time it is checked against;
  // the timer is re-armed only when the deadline comes earlier than the time it waits for.

  void SetDeadline(std::chrono::milliseconds d) { SetDeadlineAt(Clock::now() + d); }
  void SetDeadlineAt(Clock::time_point t) {
    deadline_ = t;
    if (timerArmed_ && timerAt_ <= t) return;
    timerArmed_ = true;
    timerAt_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_](const error_code& ec) {
      self->Locked([&](Lock&) { self->OnTimer(gen, ec); });
    });
  }
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }
  void StopTimer() {
    ClearDeadline();
    if (!timerArmed_) return;
    timerArmed_ = false;
    ++timerGen_;
    timer_.cancel();
  }

  void OnTimer(uint64_t gen, const error_code& ec) {
    if (gen != timerGen_) return;  // superseded by an earlier deadline
    timerArmed_ = false;
    if (ec || phase_ == Phase::Closed || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) return SetDeadlineAt(deadline_);
    Close();
  }

  // --- reading ---------------------------------------------------------------------------------

  void NextRequest(Lock& lk) {
    if (buf_.size() == 0 && buf_.capacity() > 65536) buf_.shrink_to_fit();  // after a large body
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt_.headerLimit, UINT32_MAX)));
    parser_->body_limit(boost::none);  // the limit is chosen once the route is known
    headerSeen_ = false;
    if (buf_.size() > 0) {
      phase_ = Phase::Header;
      SetDeadline(opt_.headerTimeout);
      Parse(lk);
    } else {
      phase_ = Phase::Idle;
      SetDeadline(opt_.idleTimeout);
      Read();
    }
  }

  void Read() {
    const std::size_t room = buf_.capacity() - buf_.size();
    const std::size_t n = std::clamp<std::size_t>(room, 4096, 65536);
    sock_.async_read_some(buf_.prepare(n), [self = shared_from_this()](const error_code& ec, std::size_t got) {
      self->Locked([&](Lock& lk) { self->OnRead(lk, ec, got); });
    });
  }

  void OnRead(Lock& lk, const error_code& ec, std::size_t got) {
    if (phase_ == Phase::Closed) return;
    if (ec) return Close();  // end of stream, reset, or cut by a deadline or Shutdown
    buf_.commit(got);
    if (phase_ == Phase::Idle) {
      phase_ = Phase::Header;
      SetDeadline(opt_.headerTimeout);
    } else if (phase_ == Phase::Body) {
      SetDeadline(opt_.idleTimeout);
    }
    Parse(lk);
  }

  void Parse(Lock& lk) {
    for (;;) {
      if (buf_.size() == 0) return Read();
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (const std::length_error&) {
        // A single header line too long for the parser's field store.
        return Refuse(bhttp::status::request_header_fields_too_large, 11);
      }
      buf_.consume(used);
      if (ec == bhttp::error::need_more) return Read();
      if (ec) return RefuseParsed(ec);
      if (parser_->is_header_done() && !headerSeen_) {
        headerSeen_ = true;
        if (!OnHeader(lk)) return;
      }
      if (parser_->is_done()) return Dispatch(lk);
    }
  }

  // Answers false when the connection is busy elsewhere (refused, closed, or writing "100
  // Continue").
  bool OnHeader(Lock& lk) {
    auto& msg = parser_->get();
    std::size_t limit = opt_.bodyLimit;
    if (opt_.bodyLimitFor) {
      Request probe;
      SetTarget(probe, std::string(msg.target()));
      const std::string method(msg.method_string());
      lk.unlock();  // the application's own code
      const std::size_t own = opt_.bodyLimitFor(method, probe.path);
      lk.lock();
      if (phase_ == Phase::Closed) return false;
      if (own) limit = own;
    }
    if (auto length = parser_->content_length(); length && *length > limit) {
      RefuseParsed(bhttp::error::body_limit);
      return false;
    }
    parser_->body_limit(limit);  // what a chunked body may add up to
    parser_->eager(true);
    if (parser_->is_done()) return true;
    phase_ = Phase::Body;
    SetDeadline(opt_.idleTimeout);
    if (!beast::iequals(msg[bhttp::field::expect], "100-continue")) return true;
    continue_.emplace(bhttp::status::continue_, msg.version());
    bhttp::async_write(sock_, *continue_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->Locked([&](Lock& lk) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->Close();
        self->Parse(lk);
      });
    });
    return false;
  }

  // --- handling --------------------------------------------------------------------------------

  void Dispatch(Lock& lk) {
    auto& msg = parser_->get();
    version_ = msg.version();
    head_ = msg.method() == bhttp::verb::head;
    wantsKeepAlive_ = msg.keep_alive();
    UpgradeHandler up = srv_.FindUpgrade(msg);
    std::optional<Request> req;
    if (!up) req = FromBeast(parser_->release(), remote_);  // throws for a request it cannot read: 400
    phase_ = Phase::Handling;
    ClearDeadline();  // no deadline while the handler runs
    if (!srv_.BeginRequest(id_)) return Close();
    counted_ = true;

    WorkerPool::Job job;
    if (up) {
      // A connection that leaves the server leaves no timer behind.
      StopTimer();
      auto request = std::make_shared<BeastRequest>(parser_->release());
      job = [self = shared_from_this(), up = std::move(up), request](bool admitted) {
        if (!admitted || self->aborted_) return self->Locked([&](Lock& lk) { self->Refused(lk, admitted); });
        self->srv_.EndRequest(self->id_, true);
        Request probe;
        SetTarget(probe, std::string(request->target()));
        probe.method = "GET";
        try {
          up(std::move(self->sock_), std::move(*request));  // no operation of ours is left on it
        } catch (...) {
          ReportRecovered(probe, "upgrade");
        }
      };
    } else {
      job = [self = shared_from_this(), req = std::move(*req)](bool admitted) mutable {
        if (!admitted || self->aborted_) return self->Locked([&](Lock& lk) { self->Refused(lk, admitted); });
        Response res = self->srv_.CallHandler(req);
        if (!res.stream) {
          return self->Locked([&](Lock& lk) { self->Answer(lk, std::move(res), self->wantsKeepAlive_); });
        }
        const bool keepAlive = self->wantsKeepAlive_ && !self->srv_.closing;
        const bool usable = self->srv_.WriteStream(self->sock_, res, req, self->version_, self->head_, keepAlive);
        self->Locked([&](Lock& lk) { self->Finish(lk, usable && keepAlive); });
      };
    }
    if (!srv_.pool.Submit(job)) Refused(lk, false);
  }

  // The request was not run: no handler task for it (503), or a shutdown cut it.
  void Refused(Lock& lk, bool admitted) {
    if (!admitted) return Answer(lk, Response::Text(503, ReasonText(bhttp::status::service_unavailable)), false);
    Finish(lk, false);
  }

  // --- answering -------------------------------------------------------------------------------

  void Answer(Lock& lk, Response r, bool wantsKeepAlive) {
    if (phase_ == Phase::Closed) return;
    if (r.file && !BodyForbidden(r.status)) return AnswerFile(lk, std::move(r), wantsKeepAlive);
    phase_ = Phase::Writing;
    keepAlive_ = wantsKeepAlive && !srv_.closing;
    res_.emplace();
    res_->version(version_);
    res_->result(ValidStatus(r.status));
    CopyHeaders(*res_, r);
    if (!BodyForbidden(r.status)) res_->body() = std::move(r.body);
    res_->keep_alive(keepAlive_);
    res_->prepare_payload();
    sr_.emplace(*res_);
    if (head_) sr_->split(true);
    // Most answers fit the socket's buffer at once: written here, with no further hand-over.
    error_code ec;
    const bool sent = SendNow(ec);
    if (ec) return Finish(lk, false);
    if (sent) return Finish(lk, keepAlive_);
    WriteSome();
  }

  // A file from disk as the body, read in pieces as the socket takes them; its size is the
  // Content-Length. The file is held (and a temporary one kept) until the answer is finished.
  void AnswerFile(Lock& lk, Response r, bool wantsKeepAlive) {
    file_ = std::move(r.file);
    fileRes_.emplace();
    error_code ec;
    fileRes_->body().open(file_->path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      log::Error("HTTP file answer cannot open its file", {{"file", file_->path.string()}, {"error", ec.message()}});
      fileRes_.reset();
      file_.reset();
      return Answer(lk, Response::Text(500, ReasonText(bhttp::status::internal_server_error)), wantsKeepAlive);
    }
    phase_ = Phase::Writing;
    keepAlive_ = wantsKeepAlive && !srv_.closing;
    fileRes_->version(version_);
    fileRes_->result(ValidStatus(r.status));
    CopyHeaders(*fileRes_, r);
    fileRes_->keep_alive(keepAlive_);
    fileRes_->prepare_payload();
    fileSr_.emplace(*fileRes_);
    if (head_) fileSr_->split(true);
    const bool sent = SendNow(ec);
    if (ec) return Finish(lk, false);
    if (sent) return Finish(lk, keepAlive_);
    WriteSome();
  }

  // Runs f on the serializer of the answer being written: the file's or the in-memory body's.
  template <typename F>
  decltype(auto) OnSerializer(F&& f) {
    if (fileSr_) return f(*fileSr_);
    return f(*sr_);
  }

  bool Written() {
    return OnSerializer([&](auto& sr) { return head_ ? sr.is_header_done() : sr.is_done(); });
  }

  // Writes what the socket takes without waiting; answers whether the whole answer went out.
  bool SendNow(error_code& ec) {
    return OnSerializer([&](auto& sr) { return SendNowWith(sr, ec); });
  }

  template <typename Serializer>
  bool SendNowWith(Serializer& sr, error_code& ec) {
    while (!Written()) {
      bool blocked = false;
      sr.next(ec, [&](error_code& e, const auto& buffers) {
        iovec iov[16];
        std::size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < 16; ++it) {
          const asio::const_buffer b(*it);
          iov[n].iov_base = const_cast<void*>(b.data());
          iov[n].iov_len = b.size();
          ++n;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        const ssize_t sent = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
          sr.consume(static_cast<std::size_t>(sent));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          blocked = true;
        } else if (errno != EINTR) {
          e = error_code(errno, boost::system::system_category());
        }
      });
      if (ec) return false;
      if (blocked) return false;
    }
    return true;
  }

  // The rest of an answer the peer is slow to take, as the socket becomes writable.
  void WriteSome() {
    SetDeadline(opt_.writeTimeout);
    OnSerializer([&](auto& sr) {
      bhttp::async_write_some(sock_, sr, [self = shared_from_this()](const error_code& ec, std::size_t) {
        self->Locked([&](Lock& lk) {
          if (self->phase_ == Phase::Closed) return;
          if (ec) return self->Finish(lk, false);
          if (self->Written()) return self->Finish(lk, self->keepAlive_);
          self->WriteSome();
        });
      });
    });
  }

  void Finish(Lock& lk, bool stays) {
    if (phase_ == Phase::Closed) return;
    sr_.reset();
    res_.reset();
    fileSr_.reset();
    fileRes_.reset();
    file_.reset();
    counted_ = false;
    const bool mayStay = srv_.EndRequest(id_, false);
    if (!stays || !mayStay || aborted_) return Close();
    NextRequest(lk);
  }

  // --- refusing and closing --------------------------------------------------------------------

  // A read that failed: the parser's own errors are answered, a broken connection is not.
  void RefuseParsed(const error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return Close();
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Close();
    bhttp::status st = bhttp::status::bad_request;
    if (ec == bhttp::error::body_limit) st = bhttp::status::payload_too_large;
    if (ec == bhttp::error::header_limit) st = bhttp::status::request_header_fields_too_large;
    Refuse(st, parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
  }

  // Answers `st` and closes: the sending half first, then the rest once the peer has finished
  // sending or lingerTimeout passed, so the answer is read rather than lost to a reset.
  void Refuse(bhttp::status st, unsigned version) {
    if (phase_ == Phase::Closed || phase_ == Phase::Refusing) return;
    phase_ = Phase::Refusing;
    if (srv_.closing && !refuse_) return Close();
    refusal_.emplace(st, version == 10 ? 10u : 11u);
    refusal_->set(bhttp::field::date, HttpDate());
    refusal_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    refusal_->body() = ReasonText(st);
    refusal_->keep_alive(false);
    refusal_->prepare_payload();
    SetDeadline(opt_.writeTimeout);
    bhttp::async_write(sock_, *refusal_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->Locked([&](Lock&) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->Close();
        error_code ignored;
        self->sock_.shutdown(tcp::socket::shutdown_send, ignored);
        self->SetDeadline(self->opt_.lingerTimeout);
        self->Drain();
      });
    });
  }

  void Drain() {
    buf_.consume(buf_.size());
    sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->Locked([&](Lock&) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->Close();
        self->Drain();
      });
    });
  }

  void Close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    StopTimer();
    srv_.Forget(id_, counted_);
    counted_ = false;
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    sock_.close(ignored);
  }

  Server::Impl& srv_;
  const ServerOptions& opt_;
  const uint64_t id_;
  const bool refuse_;  // over the connection cap: answered 503 and closed
  std::atomic<bool> aborted_{false};

  // Under mu_, or on the handler task while it owns the connection (Handling).
  std::mutex mu_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> sr_;
  // A file answer's message and serializer, and the file it holds (Answer's alternative to res_).
  std::optional<bhttp::response<bhttp::file_body>> fileRes_;
  std::optional<bhttp::response_serializer<bhttp::file_body>> fileSr_;
  std::shared_ptr<FileBody> file_;
  std::optional<bhttp::response<bhttp::string_body>> refusal_;
  Phase phase_ = Phase::Idle;
  bool headerSeen_ = false;
  bool counted_ = false;  // a request of this connection is counted in activeRequests
  unsigned version_ = 11;
  bool head_ = false;
  bool wantsKeepAlive_ = false;
  bool keepAlive_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_{};
  bool timerArmed_ = false;
  uint64_t timerGen_ = 0;
};

void Server::Impl::Adopt(int fd) {
  tcp::socket sock(ioc);
  error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(mu);
    if (closing) return;  // the socket closes with `sock`
    bool refuse = counted >= options.maxConnections;
    // Refusals are cheap but not free: past kMaxRefusing of them at once, one is just closed.
    if (refuse && conns.size() - counted >= kMaxRefusing) return;
    const uint64_t id = ++nextId;
    conn = std::make_shared<Connection>(*this, id, std::move(sock), refuse);
    conns[id] = Entry{fd, false, !refuse, conn};
    if (!refuse) ++counted;
  }
  conn->Start();
}

void Server::Impl::ReleaseLocked(std::unique_lock<std::mutex>& lk) {
  work.reset();
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [id, e] : conns)
    if (auto c = e.conn.lock()) open.push_back(std::move(c));
  lk.unlock();
  for (auto& c : open) c->StopTimerWhileHandled();
}

void Server::Impl::ForceCloseLocked() {
  for (auto& [id, e] : conns) {
    if (auto c = e.conn.lock()) c->Abort();
    ::shutdown(e.fd, SHUT_RDWR);
  }
}

struct ServerAccess {
  static Server::Impl& Get(Server& s) { return *s.impl_; }
};

void SetUpgradeHandler(Server& server, const std::string& path, UpgradeHandler handler) {
  ServerAccess::Get(server).upgrades[path] = std::move(handler);
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  Impl& m = *impl_;
  bool needShutdown;
  {
    std::lock_guard lk(m.mu);
    needShutdown = !m.closing;
  }
  if (needShutdown) (void)Shutdown(std::chrono::milliseconds(0));
  {
    std::lock_guard lk(m.mu);
    m.ForceCloseLocked();
    m.work.reset();
  }
  // Running handlers finish; what they post for their connections is never run and goes with
  // the I/O context.
  m.pool.Stop();
  error_code ignored;
  m.acceptor.close(ignored);
}

Status Server::Listen(const std::string& port) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  const std::string addr = ":" + port;
  if (m.listening) return Error("listen tcp " + addr + ": server is already listening");
  if (m.closing) return Error("listen tcp " + addr + ": server closed");
  uint16_t portNo = 0;
  {
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoul(port) > 65535) return Error("listen tcp " + addr + ": unknown port");
    portNo = static_cast<uint16_t>(std::stoul(port));
  }
  error_code ec;
  std::string step;
  if (!m.TryListen(tcp::v6(), portNo, ec, step)) {
    // Hosts without IPv6 get an IPv4 listener on all interfaces.
    bool noV6 = ec.category() == boost::system::system_category() &&
                (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL);
    if (!noV6 || !m.TryListen(tcp::v4(), portNo, ec, step))
      return Error("listen tcp " + addr + ": " + step + ": " + ec.message());
  }
  m.listening = true;
  return Status::Ok();
}

int Server::Port() const { return impl_->port; }

Status Server::Serve() {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.closing) return Status::Ok();
    if (!m.listening) return Error("serve: server is not listening");
    if (m.serving) return Error("serve: server is already serving");
    m.serving = true;
    // Keeps the I/O tasks running while every request is with a handler; Shutdown lets go.
    m.work.emplace(asio::make_work_guard(m.ioc));
  }
  asio::post(m.acceptStrand, [&m] { m.StartAccept(); });
  std::vector<std::thread> io;
  for (std::size_t i = 1; i < m.options.ioThreads; ++i) {
    try {
      if (m.options.startThread)
        io.push_back(m.options.startThread([&m] { m.RunIo(); }));
      else
        io.emplace_back([&m] { m.RunIo(); });
    } catch (...) {
      // Fewer I/O tasks serve all the same; Serve's own always runs.
      log::Error("HTTP I/O task could not start", {{"error", ExceptionText()}});
      break;
    }
  }
  m.RunIo();
  for (auto& t : io)
    if (t.joinable()) t.join();
  std::lock_guard lk(m.mu);
  m.serving = false;
  if (m.serveError) return *m.serveError;
  return Status::Ok();
}

void Server::StopAccepting() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  m.CloseAcceptorLocked();
}

Status Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(m.mu);
  m.closing = true;
  m.CloseAcceptorLocked();
  // Connections without a request in progress (idle, or still sending one) wake from their read
  // with end of stream and close.
  for (auto& [id, e] : m.conns)
    if (!e.active) ::shutdown(e.fd, SHUT_RDWR);
  const bool finished = m.idle.wait_until(lk, deadline, [&m] { return m.activeRequests == 0; });
  const int running = m.activeRequests;
  if (!finished) m.ForceCloseLocked();
  m.ReleaseLocked(lk);
  if (finished) return Status::Ok();
  return Error("server shutdown: " + std::to_string(running) + " request(s) still in progress after " +
               std::to_string(limit.count()) + " ms; connections closed");
}

std::string RemoteAddress(const tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace vm::http
