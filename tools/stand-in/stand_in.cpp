/*
 * Serves prepared HTTP replies and WebSocket handlers over plain TCP or TLS with blocking I/O. One
 * thread accepts; each connection then gets its own thread, which goes through Connected into
 * Serve, where a request is read, recorded, matched to a handler and answered by Answer, or
 * upgraded and handed over as a Session. Routes, gates, records and live sockets sit in State
 * under one mutex, and its condition variable wakes the waiting calls. The destructor relies on an
 * order: mark the stop, shut the sockets down, end the accept loop, then join the connection
 * threads.
 */
#include "stand_in.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vm::standin {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// The first match wins when a header is repeated; a missing header and an empty one both give an
// empty string.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (SameLetters(k, name)) return v;
  return {};
}

WebSocketHandler Echo() {
  return [](WebSocketSession& s) {
    while (auto message = s.Read())
      if (!s.Send(*message)) return;
  };
}

// The threads hold plain references to this, so it must outlive them; the destructor joins them
// before letting go. The constructor fills the options, port, TLS context, acceptor and eventfd
// before the accept loop starts, so these are read without the mutex.
struct StandIn::State {
  using Handler = std::function<Reply(const Request&)>;

  Options options;
  std::string error;
  unsigned short port = 0;

  net::io_context io;
  std::optional<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  int wake = -1;  // an eventfd that ends the accept loop

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;  // for what no route matches; empty: 404 "no route"
  std::map<std::string, WebSocketHandler> sockets;
  std::map<std::string, bool> gates;  // true: released
  // Requests waiting right now, in WaitGate or in HoldUntil.
  std::size_t held = 0;
  std::vector<Request> requests;
  // Entries are only added, and an id is its position plus one, so ids start at 1 and are not
  // reused.
  std::vector<Connection> connections;
  std::map<std::size_t, int> live;  // connection id -> its socket, while the thread still owns it
  std::vector<std::thread> threads;
  std::thread acceptLoop;

  // The caller holds the mutex and drops the pointer with it: a new connection may move the
  // vector's elements.
  Connection* Find(std::size_t id) {
    for (auto& c : connections)
      if (c.id == id) return &c;
    return nullptr;
  }

  // Records the end of a connection once: the first cause wins.
  void Ended(std::size_t id, bool byClient, bool closeFrame = false) {
    std::lock_guard lock(mu);
    Connection* c = Find(id);
    if (c == nullptr || c->closedAt) return;
    c->closedAt = Clock::now();
    // The destructor's own shutdown makes reads fail just as a hang-up does, so during a stop the
    // end is not put down to the client.
    c->closedByClient = byClient && !stopping;
    c->closeFrame = closeFrame;
    cv.notify_all();
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Waits until `gate` is released. False when the client went away meanwhile (recorded) or the
  // stand-in stops. A held request is never read from, so a hang-up shows on the socket itself.
  bool WaitGate(const std::string& gate, int fd, std::size_t id) {
    std::unique_lock lock(mu);
    // Signalled at once, so that a waiter can learn that a request has reached its gate.
    ++held;
    cv.notify_all();
    bool released = false;
    while (true) {
      if (stopping) break;
      // A gate nobody has named yet counts as held. One released before the request arrives lets
      // it through without a wait.
      auto g = gates.find(gate);
      if (g != gates.end() && g->second) {
        released = true;
        break;
      }
      // A hang-up signals no condition variable, so the wait is cut into slices of 20 ms with a
      // look at the socket after each. The mutex is free during that look.
      cv.wait_for(lock, std::chrono::milliseconds(20));
      lock.unlock();
      pollfd p{fd, POLLRDHUP, 0};
      const bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      lock.lock();
      if (gone) {
        --held;
        cv.notify_all();
        // Ended takes the same mutex, which is not recursive.
        lock.unlock();
        Ended(id, true);
        return false;
      }
    }
    --held;
    cv.notify_all();
    return released;
  }

  // Pauses the stand-in's own pacing of a body; false when it stops meanwhile.
  bool Pause(std::chrono::milliseconds d) {
    // Even without a pause this reports a stop, so a long run of pieces ends between two of them.
    if (d <= std::chrono::milliseconds::zero()) return !Stopping();
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [this] { return stopping; });
  }

  std::optional<Handler> RouteFor(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    auto r = routes.find({method, path});
    // The exact method goes before "*": with "GET /a" and "* /a" set, a POST to /a gets the
    // second. The fallback comes last.
    if (r == routes.end()) r = routes.find({"*", path});
    if (r == routes.end()) return fallback ? std::optional<Handler>(fallback) : std::nullopt;
    // Handlers are returned as copies and so run without the mutex; one may be replaced while its
    // old copy is still running.
    return r->second;
  }

  std::optional<WebSocketHandler> SocketFor(const std::string& path) {
    std::lock_guard lock(mu);
    auto s = sockets.find(path);
    if (s == sockets.end()) return std::nullopt;
    return s->second;
  }

  void Record(const Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
    cv.notify_all();
  }
};

namespace {

using State = StandIn::State;

// One WebSocket conversation, used by its connection's thread alone and so without locks. Once a
// read, a write or a close has ended it, over_ stays set and later calls return without touching
// the stream. The remaining flags tell Serve how it ended.
template <class Ws>
class Session final : public WebSocketSession {
 public:
  Session(Ws& ws, Request upgrade) : ws_(ws), upgrade_(std::move(upgrade)) {}

  std::optional<std::string> Read() override {
    if (over_) return std::nullopt;
    beast::flat_buffer buffer;
    beast::error_code ec;
    // Blocks until one whole message is there, however many frames it came in.
    ws_.read(buffer, ec);
    if (ec) {
      over_ = true;
      // Beast reports this error after a proper closing handshake; a lost connection gives another
      // one and counts as no close frame.
      closeFrame_ = ec == websocket::error::closed;
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
  }

  bool Send(std::string_view text) override {
    if (over_) return false;
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text.data(), text.size()), ec);
    if (ec) over_ = true;
    return !ec;
  }

  void Close() override {
    if (over_) return;
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    over_ = true;
    // Set even if the close failed: it tells which side began the end, not whether it went well.
    closedByUs_ = true;
    closeFrame_ = !ec;  // the close completes only when the client's close frame came back
  }

  const Request& Upgrade() const override { return upgrade_; }
  bool CloseFrame() const { return closeFrame_; }
  bool ClosedByUs() const { return closedByUs_; }
  bool Over() const { return over_; }

 private:
  Ws& ws_;
  Request upgrade_;
  bool over_ = false;
  bool closeFrame_ = false;
  bool closedByUs_ = false;
};

// Ends a connection at once, with no TLS close: what a cut looks like to the client.
void Cut(int fd) { ::shutdown(fd, SHUT_RDWR); }

void SetHeaders(http::response_header<>& head, const Reply& reply) {
  // insert, unlike set, keeps repeated names, so a reply can carry several Set-Cookie headers.
  for (const auto& [k, v] : reply.headers) head.insert(k, v);
}

// Writes the reply; false when the connection must end after it (a cut, a failed write, a close).
template <class Stream>
bool Answer(State& s, Stream& stream, int fd, std::size_t id, const Reply& reply, bool keepAlive) {
  beast::error_code ec;
  const bool keep = keepAlive && !reply.close;
  // Three shapes of reply: a whole body, a body cut after some bytes, and a chunked body made of
  // pieces. cutAfter counts bytes when there are no pieces and pieces when there are.
  if (reply.pieces.empty() && !reply.cutAfter) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    SetHeaders(res.base(), reply);
    res.body() = reply.body;
    res.keep_alive(keep);
    res.prepare_payload();
    http::write(stream, res, ec);
  } else {
    http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
    SetHeaders(res.base(), reply);
    res.keep_alive(keep);
    // The full length is announced even though less will follow. A body of 10 bytes with cutAfter
    // 4 says Content-Length 10, sends 4 bytes and is cut, which the client sees as a truncated
    // body.
    if (reply.pieces.empty())
      res.content_length(reply.body.size());
    else
      res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(stream, sr, ec);
    if (!ec && reply.pieces.empty()) {
      // A cutAfter beyond the body sends all of it; the cut follows all the same.
      net::write(stream, net::buffer(reply.body.data(), std::min(*reply.cutAfter, reply.body.size())), ec);
      if (!ec) {
        s.Ended(id, false);  // recorded before the client can see the cut
        Cut(fd);
        return false;
      }
    }
    for (std::size_t i = 0; !ec && i < reply.pieces.size(); ++i) {
      // The cut comes before piece i: with three pieces and cutAfter 1, only the first is sent,
      // and with 0 only the headers.
      if (reply.cutAfter && i == *reply.cutAfter) {
        s.Ended(id, false);  // recorded before the client can see the cut
        Cut(fd);
        return false;
      }
      const Piece& piece = reply.pieces[i];
      if (!s.Pause(piece.pauseBefore)) return false;
      if (!piece.gate.empty() && !s.WaitGate(piece.gate, fd, id)) return false;
      // An empty chunk would end the body: an empty piece sends nothing.
      if (!piece.text.empty()) net::write(stream, http::make_chunk(net::buffer(piece.text)), ec);
    }
    if (!ec && !reply.pieces.empty()) {
      // A cut at or past the last piece sends them all but leaves out the closing chunk, so the
      // body still looks unfinished.
      if (reply.cutAfter && *reply.cutAfter >= reply.pieces.size()) {
        s.Ended(id, false);  // recorded before the client can see the cut
        Cut(fd);
        return false;
      }
      net::write(stream, http::make_chunk_last(), ec);
    }
  }
  if (ec) {
    s.Ended(id, true);
    return false;
  }
  if (!keep) {
    s.Ended(id, false);
    Cut(fd);
    return false;
  }
  return true;
}

template <class Stream>
void Serve(State& s, Stream& stream, int fd, std::size_t id) {
  // Lives across requests, because a read may already have fetched the start of the next one on a
  // kept-alive connection.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    // 67108864 bytes, well above Beast's default for requests; a larger body fails the read and
    // ends the connection.
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    // The header is read by itself so that an Expect can be answered before the body. An idle
    // client closing its kept-alive connection also ends up in the error branch.
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
      s.Ended(id, true);
      return;
    }
    // Such a client may hold its body back until this interim response arrives. If writing it
    // fails, ec makes the body read below be skipped.
    if (SameLetters(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go{http::status::continue_, 11};
      http::write(stream, go, ec);
    }
    if (!ec) http::read(stream, buffer, parser, ec);
    if (ec) {
      s.Ended(id, true);
      return;
    }
    http::request<http::string_body> req = parser.release();
    Request rec;
    rec.connection = id;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    // "/a?x=1" gives "/a"; without a query find returns npos and substr keeps the whole target.
    rec.path = rec.target.substr(0, rec.target.find('?'));
    for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    rec.body = req.body();
    rec.at = Clock::now();

    if (websocket::is_upgrade(req)) {
      // An upgrade at a path without a WebSocket handler falls through and is answered like a
      // plain request.
      if (auto handler = s.SocketFor(rec.path)) {
        rec.websocket = true;
        // Recorded before the handshake, so an upgrade that then fails still shows in the
        // requests.
        s.Record(rec);
        websocket::stream<Stream&> ws(stream);
        ws.accept(req, ec);
        if (ec) {
          s.Ended(id, true);
          return;
        }
        Session<websocket::stream<Stream&>> session(ws, rec);
        (*handler)(session);
        // A handler that returns while the client still talks closes the socket properly.
        session.Close();
        // Close did nothing if the session was already over, so ClosedByUs is false exactly when a
        // failed read or write ended it.
        s.Ended(id, !session.ClosedByUs(), session.CloseFrame());
        if (session.ClosedByUs()) Cut(fd);
        return;
      }
    }
    s.Record(rec);

    Reply reply;
    // The handler runs on this connection's thread without the mutex, so it may block, in
    // HoldUntil for example, while other connections go on.
    if (auto handler = s.RouteFor(rec.method, rec.path)) {
      reply = (*handler)(rec);
    } else {
      reply.status = 404;
      reply.body = "no route";
    }
    // This gate holds back the whole reply, status and headers included; the gates of pieces come
    // later, in Answer.
    if (!reply.gate.empty() && !s.WaitGate(reply.gate, fd, id)) return;
    if (s.Stopping()) return;
    if (!Answer(s, stream, fd, id, reply, req.keep_alive())) return;
  }
}

// Runs on the connection's own thread, so a slow TLS handshake does not delay accepting. The
// descriptor is read before the socket moves into the TLS stream; the move keeps its number.
void Connected(State& s, tcp::socket socket, std::size_t id) {
  const int fd = socket.native_handle();
  if (s.tls) {
    ssl::stream<tcp::socket> stream(std::move(socket), *s.tls);
    beast::error_code ec;
    stream.handshake(ssl::stream_base::server, ec);
    if (ec)
      s.Ended(id, true);
    else
      Serve(s, stream, fd, id);
    std::lock_guard lock(s.mu);
    s.live.erase(id);  // before the socket closes, so that the stop never touches a reused descriptor
  } else {
    Serve(s, socket, fd, id);
    std::lock_guard lock(s.mu);
    s.live.erase(id);
  }
}

void AcceptLoop(State& s) {
  const int listening = s.acceptor->native_handle();
  while (true) {
    // The second descriptor lets the destructor end a poll that has no timeout. After an
    // interrupted poll revents is still 0, and the loop goes round again.
    pollfd p[2] = {{listening, POLLIN, 0}, {s.wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (s.Stopping()) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    tcp::socket socket(s.io);
    beast::error_code ec;
    s.acceptor->accept(socket, ec);
    if (ec) continue;
    // Held until the thread is stored. The destructor sets stopping under the same mutex, so it
    // finds this connection either complete, with its socket and thread, or not there at all.
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    const std::size_t id = s.connections.size() + 1;
    s.connections.push_back(Connection{.id = id, .openedAt = Clock::now()});
    s.live[id] = socket.native_handle();
    try {
      s.threads.emplace_back([&s, id, sock = std::move(socket)]() mutable { Connected(s, std::move(sock), id); });
    } catch (const std::system_error&) {
      // No thread owns the socket now. The record stays, closed at once, so that ids keep
      // following the list's size.
      s.live.erase(id);
      s.connections.back().closedAt = Clock::now();
    }
  }
}

}  // namespace

StandIn::StandIn(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  // Setup errors are kept as text rather than thrown; callers must ask Ok before using the port.
  try {
    if (s.options.tls) {
      s.tls.emplace(ssl::context::tls_server);
      s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
      s.tls->use_certificate_chain(net::buffer(s.options.tls->certPem));
      s.tls->use_private_key(net::buffer(s.options.tls->keyPem), ssl::context::pem);
    }
    const tcp::endpoint at(net::ip::make_address(s.options.bindAddress), s.options.port);
    s.acceptor.emplace(s.io);
    s.acceptor->open(at.protocol());
    // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
    s.acceptor->set_option(net::socket_base::reuse_address(true));
    s.acceptor->bind(at);
    s.acceptor->listen();
    // With port 0 the system picks a free one, and only the bound socket knows which.
    s.port = s.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    s.error = e.what();
    return;
  }
  s.wake = ::eventfd(0, EFD_CLOEXEC);
  if (s.wake < 0) {
    s.error = "eventfd failed";
    return;
  }
  try {
    // Comes last, because the loop uses the acceptor, the eventfd and the TLS context as soon as
    // it runs.
    s.acceptLoop = std::thread([&s] { AcceptLoop(s); });
  } catch (const std::system_error& e) {
    s.error = e.what();
  }
}

StandIn::~StandIn() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    // Makes blocked reads and writes fail, so their threads can finish; the notify below does the
    // same for gates and pauses. The mutex is released before the joins, since ending threads need
    // it to leave the live list.
    for (const auto& [id, fd] : s.live) ::shutdown(fd, SHUT_RDWR);
    s.cv.notify_all();
  }
  if (s.wake >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.wake, &one, sizeof one);
  }
  if (s.acceptLoop.joinable()) s.acceptLoop.join();
  // No thread starts after the accept loop ended.
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
  // Only now, as the accept loop polls this descriptor until it is joined.
  if (s.wake >= 0) ::close(s.wake);
}

bool StandIn::Ok() const { return state_->error.empty() && state_->port != 0; }
const std::string& StandIn::Error() const { return state_->error; }
unsigned short StandIn::Port() const { return state_->port; }
bool StandIn::Tls() const { return state_->options.tls.has_value(); }

std::string StandIn::BaseUrl(const std::string& host) const {
  return std::string(Tls() ? "https" : "http") + "://" + (host.empty() ? state_->options.bindAddress : host) + ":" +
         std::to_string(Port());
}
std::string StandIn::Url(const std::string& target, const std::string& host) const { return BaseUrl(host) + target; }
std::string StandIn::WsUrl(const std::string& target, const std::string& host) const {
  return std::string(Tls() ? "wss" : "ws") + "://" + (host.empty() ? state_->options.bindAddress : host) + ":" +
         std::to_string(Port()) + target;
}

void StandIn::Route(const std::string& method, const std::string& path, Reply reply) {
  Handle(method, path, [reply = std::move(reply)](const Request&) { return reply; });
}

void StandIn::Handle(const std::string& method, const std::string& path, std::function<Reply(const Request&)> handler) {
  std::lock_guard lock(state_->mu);
  // Replaces an earlier handler for the same pair, and counts from the next request on, also on
  // connections already open.
  state_->routes[{method, path}] = std::move(handler);
}

void StandIn::Fallback(std::function<Reply(const Request&)> handler) {
  std::lock_guard lock(state_->mu);
  // An empty function brings back the plain 404.
  state_->fallback = std::move(handler);
}

void StandIn::WebSocket(const std::string& path, WebSocketHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->sockets[path] = std::move(handler);
}

void StandIn::Release(const std::string& gate) {
  std::lock_guard lock(state_->mu);
  // The gate stays open for later requests too, until Hold closes it again.
  state_->gates[gate] = true;
  state_->cv.notify_all();
}

void StandIn::Hold(const std::string& gate) {
  std::lock_guard lock(state_->mu);
  // Needs no notify: waiters look only for a release, and requests already let through are not
  // called back.
  state_->gates[gate] = false;
}

std::vector<Request> StandIn::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<Connection> StandIn::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

bool StandIn::AwaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // Counts from the start, upgrades included. A request is recorded before its handler runs, so
  // one still held at a gate counts.
  return state_->cv.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
}

bool StandIn::AwaitClosed(std::size_t connection, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    const Connection* c = state_->Find(connection);
    // An id not seen yet is no error: the wait goes on until that connection has come and closed,
    // or until the limit.
    return c != nullptr && c->closedAt.has_value();
  });
}

std::size_t StandIn::Held() const {
  std::lock_guard lock(state_->mu);
  return state_->held;
}

StandIn::HoldEnd StandIn::HoldUntil(const Request& request, const std::function<bool()>& ready,
                                    std::chrono::milliseconds limit) const {
  State& s = *state_;
  const auto deadline = Clock::now() + limit;
  int fd = -1;
  {
    std::lock_guard lock(s.mu);
    // If the connection is no longer live, fd stays -1 and only the other three ends remain
    // possible.
    if (auto it = s.live.find(request.connection); it != s.live.end()) fd = it->second;
    ++s.held;
    s.cv.notify_all();
  }
  const auto end = [&s](HoldEnd how) {
    std::lock_guard lock(s.mu);
    --s.held;
    s.cv.notify_all();
    return how;
  };
  while (true) {
    // Asked first, so a condition that already holds wins over a stop, a hang-up and even a zero
    // limit.
    if (ready()) return end(HoldEnd::kReady);
    if (s.Stopping()) return end(HoldEnd::kStopping);
    if (fd >= 0) {
      // A held request is never read from, so a hang-up shows on the socket itself.
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        s.Ended(request.connection, true);
        return end(HoldEnd::kClientGone);
      }
    }
    if (Clock::now() >= deadline) return end(HoldEnd::kTimedOut);
    std::unique_lock lock(s.mu);
    // Only a stop cuts this sleep short; other signals find the predicate false.
    s.cv.wait_for(lock, std::chrono::milliseconds(20), [&s] { return s.stopping; });
  }
}

}  // namespace vm::standin
