#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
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
class SocketStreamWriter final : public StreamWriter {
 public:
  SocketStreamWriter(tcp::socket& sock, bool chunked) : sock_(sock), chunked_(chunked) {}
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
  bool ok() const { return ok_; }

 private:
  tcp::socket& sock_;
  bool chunked_;
  bool ok_ = true;
};

template <typename Message>
void CopyHeaders(Message& msg, const Response& r) {
  msg.set(bhttp::field::date, HttpDate());
  for (const auto& [name, value] : r.headers) msg.insert(name, value);
}

unsigned ValidStatus(int status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500u; }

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

struct Server::Impl {
  struct Conn {
    int fd = -1;
    bool active = false;  // a request is being handled
  };

  Handler handler;
  ServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retryTimer{ioc};
  tcp protocol = tcp::v6();
  std::map<std::string, UpgradeHandler> upgrades;
  std::atomic<int> port{0};

  std::mutex mu;
  std::condition_variable idle;  // signalled when activeRequests drops to 0
  bool listening = false;
  bool serving = false;
  std::atomic<bool> closing{false};
  std::optional<Error> serveError;
  std::map<uint64_t, Conn> conns;  // a connection leaves this map before its socket is closed
  int activeRequests = 0;
  uint64_t nextId = 0;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;  // threads that are done and can be joined

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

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
    acceptor.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) { OnReadable(ec); });
  }

  void OnReadable(const error_code& ec) {
    if (ec) {
      if (ec != asio::error::operation_aborted && !closing) {
        std::lock_guard lk(mu);
        serveError = Error("accept tcp: " + ec.message());
      }
      return;
    }
    if (closing) return;
    for (;;) {
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Spawn(fd);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait a little for connections to close instead of spinning.
        log::Warn("HTTP accept failed, retrying", {{"error", std::string(std::strerror(err))}});
        retryTimer.expires_after(std::chrono::milliseconds(100));
        retryTimer.async_wait([this](const error_code& e) {
          if (!e && !closing) StartAccept();
        });
        return;
      }
      std::lock_guard lk(mu);
      serveError = Error("accept tcp: " + std::string(std::strerror(err)));
      return;
    }
    StartAccept();
  }

  void ReapFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu);
      for (uint64_t id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }

  void Spawn(int fd) {
    ReapFinished();
    tcp::socket sock(ioc);
    error_code ec;
    sock.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    std::lock_guard lk(mu);
    if (closing) return;  // the socket closes with `sock`
    uint64_t id = ++nextId;
    conns[id] = Conn{fd, false};
    try {
      threads.emplace(id, std::thread([this, id, s = std::move(sock)]() mutable { RunConnection(id, std::move(s)); }));
    } catch (const std::system_error& e) {
      conns.erase(id);  // the socket was destroyed with the lambda
      log::Error("HTTP connection task could not start", {{"error", std::string(e.what())}});
    }
  }

  // --- one connection --------------------------------------------------------------------------

  bool BeginRequest(uint64_t id) {
    std::lock_guard lk(mu);
    if (closing) return false;
    conns[id].active = true;
    ++activeRequests;
    return true;
  }

  // Answers whether the connection may stay open.
  bool EndRequest(uint64_t id, bool handedOver) {
    std::lock_guard lk(mu);
    if (handedOver)
      conns.erase(id);
    else
      conns[id].active = false;
    if (--activeRequests == 0) idle.notify_all();
    return !closing;
  }

  void AnswerReadError(tcp::socket& sock, const error_code& ec, unsigned version) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return;  // socket
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return;
    bhttp::status st = bhttp::status::bad_request;
    if (ec == bhttp::error::body_limit) st = bhttp::status::payload_too_large;
    if (ec == bhttp::error::header_limit) st = bhttp::status::request_header_fields_too_large;
    bhttp::response<bhttp::string_body> res{st, version == 10 ? 10u : 11u};
    res.set(bhttp::field::date, HttpDate());
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::to_string(static_cast<unsigned>(st)) + " " + std::string(bhttp::obsolete_reason(st));
    res.keep_alive(false);
    res.prepare_payload();
    error_code ignored;
    bhttp::write(sock, res, ignored);
  }

  UpgradeHandler FindUpgrade(const bhttp::request_parser<bhttp::string_body>::value_type& msg) {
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

  bool WriteResponse(tcp::socket& sock, Response& r, unsigned version, bool head, bool keepAlive) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(ValidStatus(r.status));
    CopyHeaders(res, r);
    if (!BodyForbidden(r.status)) res.body() = std::move(r.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    error_code ec;
    if (head) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(sock, sr, ec);
    } else {
      bhttp::write(sock, res, ec);
    }
    return !ec;
  }

  // Answers whether the connection is still usable afterwards.
  bool WriteStream(tcp::socket& sock, Response& r, const Request& req, unsigned version, bool head, bool keepAlive) {
    const bool chunked = version >= 11;
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(ValidStatus(r.status));
    CopyHeaders(res, r);
    if (chunked) res.chunked(true);
    res.keep_alive(keepAlive && chunked);
    error_code ec;
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    bhttp::write_header(sock, sr, ec);
    if (ec) return false;
    if (head) return chunked;
    SocketStreamWriter writer(sock, chunked);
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

  void RunConnection(uint64_t id, tcp::socket sock) {
    const std::string remote = RemoteAddress(sock);
    beast::flat_buffer buffer;
    bool handedOver = false;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
      parser.body_limit(options.bodyLimit);
      error_code ec;
      bhttp::read_header(sock, buffer, parser, ec);
      if (!ec && !parser.is_done() && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
        bhttp::write(sock, cont, ec);
      }
      if (!ec && !parser.is_done()) bhttp::read(sock, buffer, parser, ec);
      if (ec) {
        if (!closing) AnswerReadError(sock, ec, parser.is_header_done() ? parser.get().version() : 11);
        break;
      }
      if (!BeginRequest(id)) break;

      if (UpgradeHandler up = FindUpgrade(parser.get())) {
        EndRequest(id, true);
        handedOver = true;
        Request probe;
        SetTarget(probe, std::string(parser.get().target()));
        probe.method = "GET";
        try {
          up(std::move(sock), parser.release());
        } catch (...) {
          ReportRecovered(probe, "upgrade");
        }
        break;
      }

      BeastRequest breq = parser.release();
      const unsigned version = breq.version();
      const bool head = breq.method() == bhttp::verb::head;
      const bool wantsKeepAlive = breq.keep_alive();
      Request req = FromBeast(std::move(breq), remote);
      Response res = CallHandler(req);
      const bool keepAlive = wantsKeepAlive && !closing;
      bool usable = res.stream ? WriteStream(sock, res, req, version, head, keepAlive)
                               : WriteResponse(sock, res, version, head, keepAlive);
      bool mayStay = EndRequest(id, false);
      if (!usable || !keepAlive || !mayStay) break;
    }

    if (!handedOver) {
      {
        std::lock_guard lk(mu);
        conns.erase(id);
      }
      error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
      sock.close(ignored);
    }
    std::lock_guard lk(mu);
    finished.push_back(id);
  }
};

struct ServerAccess {
  static Server::Impl& Get(Server& s) { return *s.impl_; }
};

void SetUpgradeHandler(Server& server, const std::string& path, UpgradeHandler handler) {
  ServerAccess::Get(server).upgrades[path] = std::move(handler);
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  Impl& m = *impl_;
  bool needShutdown;
  {
    std::lock_guard lk(m.mu);
    needShutdown = !m.closing;
  }
  if (needShutdown) (void)Shutdown(std::chrono::milliseconds(0));
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lk(m.mu);
    for (auto& [id, c] : m.conns) ::shutdown(c.fd, SHUT_RDWR);
    threads.swap(m.threads);
  }
  for (auto& [id, t] : threads) t.join();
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
  }
  m.StartAccept();
  m.ioc.run();
  std::lock_guard lk(m.mu);
  m.serving = false;
  if (m.serveError) return *m.serveError;
  return Status::Ok();
}

Status Server::Shutdown(std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(m.mu);
  m.closing = true;
  if (m.serving) {
    asio::post(m.ioc, [&m] {
      error_code ignored;
      m.acceptor.close(ignored);
      m.retryTimer.cancel();
    });
  } else {
    error_code ignored;
    m.acceptor.close(ignored);
  }
  // Idle keep-alive connections wake from their read with end of stream and close.
  for (auto& [id, c] : m.conns)
    if (!c.active) ::shutdown(c.fd, SHUT_RDWR);
  if (m.idle.wait_until(lk, deadline, [&m] { return m.activeRequests == 0; })) return Status::Ok();
  const int running = m.activeRequests;
  for (auto& [id, c] : m.conns) ::shutdown(c.fd, SHUT_RDWR);
  return Error("server shutdown: " + std::to_string(running) + " request(s) still in progress after " +
               std::to_string(limit.count()) + " ms; connections closed");
}

std::string RemoteAddress(const tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace vm::http
