#pragma once
// A stand-in for the outside services the server talks to (a bot API, an AI vendor, a remote
// hub): HTTP, HTTPS, ws and wss on a free loopback port, answering what the test scripts. A
// service's own stand-in (its paths, its JSON, its streams) is built on this one, so the tests
// meet the real wire format over TLS, with a certificate of the test CA (tests/support/test_ca.h).
//
//   standin::StandIn bot({.tls = standin::TlsIdentity{cert.certPem, cert.keyPem}});
//   ASSERT_TRUE(bot.Ok()) << bot.Error();
//   bot.Route("POST", "/bot123/sendMessage", {.status = 200, .body = R"({"ok":true})"});
//   bot.Route("GET", "/events", {.pieces = {{"data: a\n\n"}, {"data: b\n\n", 200ms}}});
//   bot.Route("GET", "/poll", {.body = "[]", .gate = "poll"});  // held until Release("poll")
//   bot.WebSocket("/ws", standin::Echo());
//   ... the client under test talks to bot.Url("/bot123/sendMessage") ...
//   ASSERT_TRUE(bot.AwaitRequests(1));
//   EXPECT_EQ(bot.Requests()[0].body, R"({"chat_id":1})");
//
// Every request is recorded in the order it arrived (method, target, headers, body, and the
// connection it came on), every connection with when and how it ended. Each connection is served
// on a thread of its own, so a held request or a paced body holds only its own connection.
// Unmatched requests answer 404 "no route".
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// The server's certificate chain (leaf first) and its private key, as PEM text.
struct TlsIdentity {
  std::string certPem{};
  std::string keyPem{};
};

// One piece of a body sent in pieces (chunked): after `pauseBefore`, and, when `gate` is named,
// only once that gate is released.
struct Piece {
  std::string text{};
  std::chrono::milliseconds pauseBefore{0};
  std::string gate{};
};

// What a route answers.
struct Reply {
  int status = 200;
  Headers headers{};
  std::string body{};           // sent whole, with its Content-Length
  std::vector<Piece> pieces{};  // when not empty: the body, chunk by chunk, in place of `body`
  std::string gate{};           // named: the request is held until the gate is released
  // The connection is cut midway: after this many bytes of `body` (its whole length announced),
  // or after this many of `pieces` (without the last chunk).
  std::optional<std::size_t> cutAfter{};
  bool close = false;  // "Connection: close", and the connection ends after the answer
};

// A request as it arrived.
struct Request {
  std::size_t connection = 0;  // the serial number of its connection, from 1
  std::string method{};
  std::string target{};  // path and query as sent
  std::string path{};    // without the query
  Headers headers{};     // in the order sent
  std::string body{};
  bool websocket = false;  // an upgrade the stand-in accepted
  Clock::time_point at{};
  // The first header of that name, in any letter case; empty when absent.
  std::string Header(std::string_view name) const;
};

// One connection as it went.
struct Connection {
  std::size_t id = 0;
  Clock::time_point openedAt{};
  std::optional<Clock::time_point> closedAt{};  // set when it ended
  bool closedByClient = false;                  // the client ended it (not a cut or the stand-in's stop)
  bool closeFrame = false;                      // a WebSocket close frame came from the client
};

// One accepted WebSocket, handed to its route's handler on the connection's thread. Use it from
// that thread only.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  // The next message; nullopt when the client closed (its close frame is recorded) or the link broke.
  virtual std::optional<std::string> Read() = 0;
  // Sends a text message; false when the link is gone.
  virtual bool Send(std::string_view text) = 0;
  // Sends a close frame and ends the session.
  virtual void Close() = 0;
  virtual const Request& Upgrade() const = 0;
};
using WebSocketHandler = std::function<void(WebSocketSession&)>;
// Sends every message back as it came, until the client closes.
WebSocketHandler Echo();

struct Options {
  std::optional<TlsIdentity> tls{};  // set: HTTPS and wss; unset: HTTP and ws
  std::string bindAddress = "127.0.0.1";
  unsigned short port = 0;  // 0: a free port
};

class StandIn {
 public:
  explicit StandIn(Options options = {});
  // Cuts every connection, releases every hold and joins every thread.
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool Ok() const;
  const std::string& Error() const;
  unsigned short Port() const;
  bool Tls() const;
  // "https://127.0.0.1:<port>" (or http); `host` in place of the address when given, for a
  // certificate that names it (the client then connects to this address by its own means).
  std::string BaseUrl(const std::string& host = "") const;
  std::string Url(const std::string& target, const std::string& host = "") const;
  std::string WsUrl(const std::string& target, const std::string& host = "") const;

  // Answers `method` ("*": any) at `path` (the target without its query). A later route for the
  // same method and path replaces the earlier one.
  void Route(const std::string& method, const std::string& path, Reply reply);
  // Answers with whatever `handler` makes of each request; it runs on the connection's thread.
  void Handle(const std::string& method, const std::string& path, std::function<Reply(const Request&)> handler);
  // Answers every request that no route matches (in place of 404 "no route"), for a service whose
  // paths carry values (a token in the path).
  void Fallback(std::function<Reply(const Request&)> handler);
  // Accepts WebSocket upgrades at `path` and runs `handler` for each.
  void WebSocket(const std::string& path, WebSocketHandler handler);

  // A gate is held (closed) until released; releasing lets every request and piece waiting on it
  // go, and those that come later, until Hold closes it again.
  void Release(const std::string& gate);
  void Hold(const std::string& gate);

  std::vector<Request> Requests() const;
  std::vector<Connection> Connections() const;
  // Wait, up to `limit`, until so many requests arrived / the connection ended; false at the limit.
  bool AwaitRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool AwaitClosed(std::size_t connection, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // How many requests are held at a gate right now.
  std::size_t Held() const;

  // For a handler that holds its request until something of its own happens (a long poll): waits
  // on the request's connection thread until `ready` answers true (asked every 20 ms), `limit`
  // passes, the client hangs up (recorded as its close) or the stand-in stops. Counted as held.
  enum class HoldEnd { kReady, kTimedOut, kClientGone, kStopping };
  HoldEnd HoldUntil(const Request& request, const std::function<bool()>& ready, std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::shared_ptr<State> state_{};
};

}  // namespace vm::standin
