/*
 * Offers blocking WebSocket calls on top of asynchronous Boost.Beast operations. Dial parses the
 * URL, resolves the host and has DialWith build a Conn for TLS or plain TCP, whose Open connects
 * and shakes hands. Each Conn owns an I/O thread that carries out its network operations: Run
 * posts one there and waits for the result, and Close posts the shutdown. Timeouts, Close and a
 * stop request all work by closing the socket, which ends the pending operation with an error;
 * closed_ and Run's timedOut then tell the cases apart.
 */
#include "remote/ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <future>
#include <mutex>
#include <thread>

#include "core/dns.h"
#include "core/text.h"
#include "core/web_fetch.h"

namespace vm::remote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// Largest message a read accepts, 16 MiB; a longer one fails the read instead of growing the
// buffer further.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// The host is kept in two forms: `host` for resolving and the certificate check, `hostHeader` for
// the opening request.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  unsigned short port = 0;
  std::string hostHeader;  // as the URL wrote it, with the port when one was given
  std::string path;        // path and query, "/" at least
};

Result<Target> ParseTarget(const std::string& url) {
  Target t;
  std::string_view rest(url);
  if (rest.substr(0, 5) == "ws://") {
    rest.remove_prefix(5);
  } else if (rest.substr(0, 6) == "wss://") {
    t.tls = true;
    rest.remove_prefix(6);
  } else {
    return Error("malformed ws or wss URL");
  }
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!t.path.empty() && t.path[0] != '/') t.path = "/" + t.path;
  if (const auto hash = t.path.find('#'); hash != std::string::npos) t.path.erase(hash);
  if (authority.find('@') != std::string_view::npos) return Error("malformed ws or wss URL");
  t.hostHeader = std::string(authority);
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("malformed ws or wss URL");
    t.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("malformed ws or wss URL");
      portText = after.substr(1);
    }
  } else {
    // Without a colon the position is npos, so the whole authority becomes the host and the port
    // text stays empty.
    const auto colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (t.host.empty()) return Error("malformed ws or wss URL");
  t.port = t.tls ? 443 : 80;
  if (!portText.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // The digits must fill the whole text, so "80x" is refused, as are 0 and 65536. An empty port,
    // as in "hub:", keeps the scheme's default.
    if (ec != std::errc() || p != portText.data() + portText.size() || value == 0 || value > 65535)
      return Error("invalid port " + std::string(portText));
    t.port = static_cast<unsigned short>(value);
  }
  return t;
}

template <bool kTls>
class Conn final : public WsConnection {
  using Next = std::conditional_t<kTls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  // The TLS context is set up before the stream is made, because the stream's SSL object takes its
  // verify mode from the context at creation. The thread starts last, when the stream it works on
  // is complete.
  explicit Conn(const web::Trust& trust) : work_(asio::make_work_guard(ioc_)), tls_(ssl::context::tls_client) {
    if constexpr (kTls) {
      tls_.set_verify_mode(ssl::verify_peer);
      if (trust.SystemStore()) {
        beast::error_code ec;
        tls_.set_default_verify_paths(ec);
      } else if (!trust.Pem().empty()) {
        // A file that gives no certificate trusts nothing: the check then fails.
        beast::error_code ec;
        tls_.add_certificate_authority(asio::buffer(trust.Pem()), ec);
      }
      ws_.emplace(ioc_, tls_);
    } else {
      ws_.emplace(ioc_);
    }
    ws_->read_message_max(kMaxMessage);
    io_ = std::thread([this] { ioc_.run(); });
  }

  // The order matters: Close ends a pending operation, dropping the work guard lets run() return
  // once its handlers are done, and join waits for that before the members go away.
  ~Conn() override {
    Close();
    work_.reset();
    io_.join();
  }

  // The steps of the dial, each within what is left of the one limit.
  Status Open(const Target& t, const std::string& address, milliseconds limit, std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      // At least 1 ms, so a step begun after the deadline still goes through Run and ends there as
      // a timeout.
      return std::max(milliseconds(1),
                      std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    // If the stop was already requested, the callback runs right here. It is unregistered when
    // Open returns, so a later stop does not touch an open connection.
    std::stop_callback cancel(stop, [this] { Close(); });
    beast::error_code aec;
    const auto ip = asio::ip::make_address(address, aec);
    if (aec) return Error("cannot use the address " + address);
    const tcp::endpoint endpoint(ip, t.port);
    // The stop is asked about first, because a cancelled dial and a timed-out one both surface as
    // an aborted operation.
    auto failed = [&](const beast::error_code& ec, bool timedOut) -> Status {
      if (stop.stop_requested()) return Error("context canceled");
      if (timedOut) return Error("i/o timeout");
      return Error(ec.message());
    };

    bool timedOut = false;
    auto ec = Run(left(), timedOut, [&](auto done) {
      beast::get_lowest_layer(*ws_).socket().async_connect(endpoint, [done](beast::error_code e) { done(e); });
    });
    // closed_ is checked even when the step succeeded: a Close that ran before the connect had
    // opened the socket found nothing to close.
    if (ec || closed_) return failed(ec, timedOut);

    if constexpr (kTls) {
      SSL* handle = ws_->next_layer().native_handle();
      beast::error_code notIp;
      (void)asio::ip::make_address(t.host, notIp);
      // A host name is sent as SNI and also set as the name the certificate must carry; an IP
      // address is set for the check alone. Without this, verify_peer would accept a valid chain
      // issued to some other host.
      if (notIp) {
        if (SSL_set_tlsext_host_name(handle, t.host.c_str()) != 1 || SSL_set1_host(handle, t.host.c_str()) != 1)
          return Error("cannot set the TLS host name");
      } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), t.host.c_str()) != 1) {
        return Error("cannot set the TLS address");
      }
      ec = Run(left(), timedOut, [&](auto done) {
        ws_->next_layer().async_handshake(ssl::stream_base::client, [done](beast::error_code e) { done(e); });
      });
      if (ec || closed_) return failed(ec, timedOut);
    }

    // The request carries what the protocol needs and nothing else.
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ec = Run(left(), timedOut,
             [&](auto done) { ws_->async_handshake(t.hostHeader, t.path, [done](beast::error_code e) { done(e); }); });
    if (ec || closed_) return failed(ec, timedOut);
    return Status::Ok();
  }

  // A timeout closes the socket, so the connection cannot be read again after it. Both flags are
  // looked at before `ec`, which in those cases holds just the resulting abort.
  Result<std::string> Read(milliseconds deadline) override {
    beast::flat_buffer buffer;
    bool timedOut = false;
    auto ec = Run(deadline, timedOut,
                  [&](auto done) { ws_->async_read(buffer, [done](beast::error_code e, std::size_t) { done(e); }); });
    if (timedOut) return Error("i/o timeout");
    if (closed_) return Error("use of closed network connection");
    if (ec) return Error(ec == websocket::error::closed ? "websocket: close sent by the hub" : ec.message());
    return beast::buffers_to_string(buffer.data());
  }

  // The text is not copied here; the caller's buffer must stay valid during the call, which holds
  // because Run blocks until the write has ended.
  Status Write(std::string_view text, milliseconds limit) override {
    bool timedOut = false;
    auto ec = Run(limit, timedOut, [&](auto done) {
      ws_->text(true);
      ws_->async_write(asio::buffer(text.data(), text.size()), [done](beast::error_code e, std::size_t) { done(e); });
    });
    if (timedOut) return Error("i/o timeout");
    if (closed_) return Error("use of closed network connection");
    if (ec) return Error(ec.message());
    return Status::Ok();
  }

  // The flag is set before the post, so whoever wakes from the aborted operation already sees it.
  // The socket itself is left to the I/O thread, as it may not be used from two threads at once.
  void Close() override {
    closed_ = true;
    asio::post(ioc_, [this] { CloseNow(); });
  }

 private:
  void CloseNow() {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }

  // Starts `start` on the I/O thread and waits for its end; past `limit` the socket is closed,
  // which ends the operation.
  template <typename Start>
  beast::error_code Run(milliseconds limit, bool& timedOut, Start&& start) {
    struct Op {
      std::promise<beast::error_code> result;
      bool finished = false;  // on the I/O thread only
      bool fired = false;
    };
    // Shared by the timer's handler and the operation's, either of which may be the last to run.
    // Run must not be called on the I/O thread: it would wait for work that only this thread can
    // do.
    auto op = std::make_shared<Op>();
    auto future = op->result.get_future();
    auto timer = std::make_shared<asio::steady_timer>(ioc_);
    // `start` can be captured by reference because Run does not return before the operation has
    // completed.
    asio::post(ioc_, [this, op, timer, limit, &start] {
      timer->expires_after(limit);
      timer->async_wait([this, op](beast::error_code ec) {
        // The cancel can come too late for a handler already queued; `finished` keeps it from
        // closing the socket after its operation is over.
        if (ec || op->finished) return;
        op->fired = true;
        CloseNow();
      });
      start([op, timer](beast::error_code ec) {
        op->finished = true;
        timer->cancel();
        op->result.set_value(ec);
      });
    });
    auto ec = future.get();
    // Read without a lock: the timer's handler writes it only before `finished` is set, and the
    // promise is fulfilled after that.
    timedOut = op->fired;
    return ec;
  }

  // The order of these members counts: the stream uses the context and the I/O service, so both
  // are declared before it and destroyed after it.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  ssl::context tls_;
  std::optional<websocket::stream<Next>> ws_;
  std::atomic<bool> closed_{false};
  std::thread io_;
};

template <bool kTls>
Result<std::unique_ptr<WsConnection>> DialWith(const Target& t, const std::string& address, const DialOptions& options,
                                               std::stop_token stop) {
  const web::Trust& trust = options.trust != nullptr ? *options.trust : web::ProcessTrust();
  auto conn = std::make_unique<Conn<kTls>>(trust);
  // On failure the Conn is destroyed here, which closes the socket and joins its thread.
  if (auto st = conn->Open(t, address, options.handshakeTimeout, stop); !st) return st.error();
  return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace

bool PlainToAnotherMachine(const std::string& url) {
  auto target = ParseTarget(url);
  if (!target || target->tls) return false;
  if (AsciiLower(target->host) == "localhost") return false;
  beast::error_code ec;
  const auto ip = asio::ip::make_address(target->host, ec);
  return ec || !ip.is_loopback();
}

// The handshake limit starts to count in Open, after the name has been resolved. The connection
// goes to the resolved address, while the target keeps the name for the request and the
// certificate check.
Result<std::unique_ptr<WsConnection>> WsConnection::Dial(const std::string& url, const DialOptions& options,
                                                         std::stop_token stop) {
  auto fail = [&](const Error& cause) { return Error::Wrap("dial " + url + ": ", cause); };
  auto target = ParseTarget(url);
  if (!target) return fail(target.error());
  auto address = dns::Resolve(target->host);
  if (!address) return fail(address.error());
  auto conn = target->tls ? DialWith<true>(*target, *address, options, stop)
                          : DialWith<false>(*target, *address, options, stop);
  if (!conn) return fail(conn.error());
  return conn;
}

}  // namespace vm::remote
