#include "http/ws_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "http/middleware.h"

namespace vm::http::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// The text of a close frame received from the peer, for the log.
std::string CloseText(const websocket::close_reason& r) {
  // An empty close frame carries no code; it is reported as 1005 ("no status received").
  const unsigned code = r.code == websocket::close_code::none ? 1005u : static_cast<unsigned>(r.code);
  std::string text = "websocket: close " + std::to_string(code);
  if (!r.reason.empty()) text += ": " + std::string(r.reason.data(), r.reason.size());
  return text;
}

std::string OneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  const char* ws = " \t\r\n\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

void RefuseOrigin(tcp::socket& sock, const BeastRequest& req) {
  bhttp::response<bhttp::string_body> res{bhttp::status::forbidden, req.version()};
  res.set(bhttp::field::content_type, "application/json; charset=utf-8");
  res.body() = json::Dump(ErrorOnly("Origin not allowed"));
  res.keep_alive(false);
  res.prepare_payload();
  error_code ec;
  bhttp::write(sock, res, ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

}  // namespace

// One browser connection. Its queue is filled by the hub loop; everything else runs on the
// connection's strand: the read pump (one async_read after the other), the write pump (one write
// at a time: queued messages joined into one text message, pings, the final close frame) and the
// three timers (read deadline, write deadline, ping ticker).
class Client final : public HubClient, public std::enable_shared_from_this<Client> {
 public:
  Client(Hub& hub, std::shared_ptr<asio::io_context> ioc, tcp::socket sock, const Settings& settings, std::string addr)
      : ioc_(std::move(ioc)),
        hub_(hub),
        settings_(settings),
        addr_(std::move(addr)),
        ws_(std::move(sock)),
        readDeadline_(ws_.get_executor()),
        writeDeadline_(ws_.get_executor()),
        ticker_(ws_.get_executor()) {
    ws_.read_message_max(settings_.readLimit);
    ws_.auto_fragment(false);
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(bhttp::field::server, "VornaMarks"); }));
  }

  // The handshake, on the calling task: no asynchronous work has started on the stream yet.
  error_code Accept(const BeastRequest& req) {
    error_code ec;
    ws_.accept(req, ec);
    return ec;
  }

  // Starts both pumps.
  void Start() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) raw->ArmReadDeadline();
      });
      self->ArmReadDeadline();
      self->ReadPump();
      self->ArmTicker();
      self->WritePump();
    });
  }

  // Ends the connection from outside (the server is going away). After Detach the client no
  // longer hands work to the I/O threads.
  void Detach() {
    {
      std::lock_guard lk(qmu_);
      detached_ = true;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }

  bool Offer(const Message& message) override {
    std::lock_guard lk(qmu_);
    if (sendClosed_) return true;
    if (queue_.size() >= kClientQueueCapacity) return false;
    queue_.push_back(message);
    WakeLocked();
    return true;
  }

  void CloseSend() override {
    std::lock_guard lk(qmu_);
    if (sendClosed_) return;
    sendClosed_ = true;
    WakeLocked();
  }

  const std::string& Addr() const override { return addr_; }

 private:
  // Under qmu_: wakes the idle write pump. The wake is posted under the lock too: a post that
  // came after Detach could land in an I/O context whose tasks have already ended, and the
  // connection, which keeps that context alive, would never be freed.
  void WakeLocked() {
    if (!writerIdle_ || detached_) return;
    writerIdle_ = false;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->WritePump(); });
  }

  // --- read pump -------------------------------------------------------------------------------

  void ArmReadDeadline() {
    readDeadline_.expires_after(settings_.pongWait);
    readDeadline_.async_wait([self = shared_from_this(), gen = ++readGen_](const error_code& ec) {
      if (!ec && gen == self->readGen_) self->Shutdown();
    });
  }

  void ReadPump() {
    ws_.async_read(readBuf_, [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(const error_code& ec) {
    if (ec) {
      // Only a close frame from the peer is worth an error line, and not the usual "going away"
      // of a page being left; time-outs, oversized messages and broken connections are routine.
      // The answer to our own close frame is no error either.
      if (ec == websocket::error::closed && !closing_) {
        const auto& reason = ws_.reason();
        if (reason.code != websocket::close_code::going_away && reason.code != 1006)
          log::Error("WS Read Error", {{"error", CloseText(reason)}});
      }
      hub_.Unregister(shared_from_this());
      Shutdown();
      return;
    }
    if (log::Enabled(log::Level::Debug))
      log::Debug("WS Message from client", {{"msg", OneLine(beast::buffers_to_string(readBuf_.data()))}});
    readBuf_.consume(readBuf_.size());
    ReadPump();
  }

  // --- write pump ------------------------------------------------------------------------------

  void ArmTicker() {
    ticker_.expires_after(settings_.pingPeriod);
    ticker_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->down_) return;
      self->pingDue_ = true;
      self->ArmTicker();
      self->WritePump();
    });
  }

  // Marks the start of a write: it must be done `writeWait` from now. One timer serves all
  // writes: rather than re-armed and cancelled around each of them, it stays armed while writes
  // keep coming and, when it fires, either cuts the write that is overdue or moves on to the
  // deadline of the write that is running.
  void ArmWriteDeadline() {
    writeDue_ = std::chrono::steady_clock::now() + settings_.writeWait;
    if (!writeTimerArmed_) WaitWriteDeadline();
  }
  void WaitWriteDeadline() {
    writeTimerArmed_ = true;
    writeDeadline_.expires_at(writeDue_);
    writeDeadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      self->writeTimerArmed_ = false;
      if (ec || self->down_ || !self->writing_) return;
      if (std::chrono::steady_clock::now() >= self->writeDue_)
        self->Shutdown();
      else
        self->WaitWriteDeadline();
    });
  }

  // Starts the next write when none is running: the close frame once the queue is closed, else
  // every message waiting at this moment as one text message, else a due ping.
  void WritePump() {
    if (writing_) return;
    std::unique_lock lk(qmu_);
    if (down_) {
      queue_.clear();
      return;
    }
    if (sendClosed_) {
      // The client is being dropped: what it has not taken yet is not sent.
      queue_.clear();
      lk.unlock();
      closing_ = true;
      if (!ws_.is_open()) return;  // the peer's close is already being answered by the read pump
      writing_ = true;
      ArmWriteDeadline();
      ws_.async_close(websocket::close_reason{}, [self = shared_from_this()](const error_code&) {
        self->writing_ = false;
        self->Shutdown();
      });
      return;
    }
    if (!queue_.empty()) {
      inflight_.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      lk.unlock();
      static const char kLineFeed = '\n';
      buffers_.clear();
      buffers_.reserve(inflight_.size() * 2);
      for (const auto& m : inflight_) {
        if (!buffers_.empty()) buffers_.emplace_back(&kLineFeed, 1);
        buffers_.emplace_back(m->data(), m->size());
      }
      writing_ = true;
      ArmWriteDeadline();
      ws_.text(true);
      ws_.async_write(buffers_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnWritten(ec); });
      return;
    }
    if (pingDue_) {
      lk.unlock();
      pingDue_ = false;
      writing_ = true;
      ArmWriteDeadline();
      ws_.async_ping({}, [self = shared_from_this()](const error_code& ec) { self->OnWritten(ec); });
      return;
    }
    writerIdle_ = true;
  }

  void OnWritten(const error_code& ec) {
    writing_ = false;
    inflight_.clear();
    buffers_.clear();
    if (ec) {
      Shutdown();
      return;
    }
    WritePump();
  }

  // --- both ------------------------------------------------------------------------------------

  // Closes the connection; the other pump then fails and stops. Runs on the strand.
  void Shutdown() {
    if (down_) return;
    {
      std::lock_guard lk(qmu_);
      down_ = true;
      queue_.clear();
    }
    ++readGen_;
    readDeadline_.cancel();
    writeDeadline_.cancel();
    ticker_.cancel();
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  std::shared_ptr<asio::io_context> ioc_;  // first member: outlives the socket and the timers
  Hub& hub_;
  const Settings settings_;
  const std::string addr_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer readDeadline_;
  asio::steady_timer writeDeadline_;
  asio::steady_timer ticker_;

  // The send queue, shared with the hub loop.
  std::mutex qmu_;
  std::deque<Message> queue_;
  bool sendClosed_ = false;
  bool writerIdle_ = false;  // the write pump waits for a message
  bool detached_ = false;
  bool down_ = false;  // written on the strand under qmu_, read on the strand

  // Strand only.
  beast::flat_buffer readBuf_;
  std::vector<Message> inflight_;
  std::vector<asio::const_buffer> buffers_;
  uint64_t readGen_ = 0;
  std::chrono::steady_clock::time_point writeDue_{};
  bool writeTimerArmed_ = false;
  bool writing_ = false;
  bool pingDue_ = false;
  bool closing_ = false;  // we sent (or chose to send) the close frame
};

struct Server::Work {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

Server::Server(Hub& hub, Settings settings)
    : hub_(hub), settings_(settings), ioc_(std::make_shared<asio::io_context>()) {
  work_ = std::make_unique<Work>(Work{asio::make_work_guard(*ioc_)});
  std::size_t n = settings_.ioThreads;
  if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
  for (std::size_t i = 0; i < n; ++i)
    threads_.emplace_back([ioc = ioc_] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          log::Error("WebSocket I/O task failed", {{"error", std::string(e.what())}});
        }
      }
    });
}

Server::~Server() {
  std::vector<std::shared_ptr<Client>> live;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& w : clients_)
      if (auto c = w.lock()) live.push_back(std::move(c));
    clients_.clear();
  }
  for (auto& c : live) c->Detach();
  live.clear();
  // With every connection shut and the guard gone, the I/O threads run out of work and return.
  work_.reset();
  for (auto& t : threads_) t.join();
}

void Server::ServeWS(tcp::socket socket, BeastRequest request) {
  const std::string addr = RemoteAddress(socket);
  const std::string origin(request[bhttp::field::origin]);
  if (!origin.empty() && !OriginAllowed(origin, std::string(request[bhttp::field::host]))) {
    log::Error("WS Upgrade Error", {{"error", "origin not allowed: " + origin}});
    RefuseOrigin(socket, request);
    return;
  }

  // Move the connection into this server's I/O context, on a strand of its own.
  error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return;
  const int fd = socket.release(ec);
  if (ec) return;
  tcp::socket own(asio::make_strand(*ioc_));
  own.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }

  // Pushed messages are small and must leave at once, not wait for the previous one's ACK.
  own.set_option(tcp::no_delay(true), ec);

  auto client = std::make_shared<Client>(hub_, ioc_, std::move(own), settings_, addr);
  if (error_code hs = client->Accept(request)) {
    log::Error("WS Upgrade Error", {{"error", hs.message()}});
    return;  // the handshake answered the error; the socket closes with the client
  }
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    std::erase_if(clients_, [](const std::weak_ptr<Client>& w) { return w.expired(); });
    clients_.push_back(client);
  }
  if (!hub_.Register(client)) {
    client->Detach();
    return;
  }
  client->Start();
}

http::UpgradeHandler Server::UpgradeHandler() {
  return [this](tcp::socket socket, BeastRequest request) { ServeWS(std::move(socket), std::move(request)); };
}

Response Server::ServePlain(Request&) {
  log::Error("WS Upgrade Error", {{"error", "not a websocket upgrade request"}});
  return Response::Text(400, "Bad Request");
}

}  // namespace vm::http::ws
