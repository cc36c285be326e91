#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.h"
#include "http/byte_ranges.h"
#include "http/file_answer.h"
#include "http/router.h"
#include "http/server.h"
#include "http/upgrade.h"
#include "support/gate.h"
#include "support/temp_files.h"

namespace vm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

using test::Gate;

class LiveServer {
 public:
  explicit LiveServer(Handler h, ServerOptions o = {}) : server(std::move(h), o) {
    Status st = server.Listen("0");
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Message());
    serveThread = std::thread([this] { served = server.Serve(); });
  }
  ~LiveServer() {
    if (serveThread.joinable()) {
      (void)server.Shutdown(10s);
      serveThread.join();
    }
  }
  Status Stop(std::chrono::milliseconds limit) {
    Status st = server.Shutdown(limit);
    serveThread.join();
    return st;
  }
  int Port() const { return server.Port(); }

  Server server;
  std::thread serveThread;
  Status served;
};

using Answer = bhttp::response<bhttp::string_body>;

class Client {
 public:
  explicit Client(int port) {
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  }
  // Sends raw bytes as they are.
  void Write(const std::string& bytes) { asio::write(sock, asio::buffer(bytes)); }
  // The answer, or nullopt when the server closed the connection without one.
  std::optional<Answer> TryRead() {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    boost::system::error_code ec;
    bhttp::read(sock, buf, p, ec);
    if (ec) return std::nullopt;
    return p.release();
  }

  Answer Send(bhttp::verb method, const std::string& target, const std::string& body = "") {
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    bhttp::write(sock, req);
    return Read(method == bhttp::verb::head);
  }
  Answer Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    bhttp::read(sock, buf, p);
    return p.release();
  }
  // True when the server ended the connection: a read gives an error instead of data.
  bool ClosedByServer() {
    char c;
    boost::system::error_code ec;
    sock.read_some(asio::buffer(&c, 1), ec);
    return static_cast<bool>(ec);
  }

  asio::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
};

// The descriptors of this process that are sockets and would survive an exec.
std::string SocketsKeptAcrossExec() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out += std::to_string(fd) + " ";
  }
  return out;
}

// A router with the handlers the tests talk to.
struct TestApp {
  Gate entered, release;
  std::atomic<int> counted{0};
  Router router;
  TestApp() {
    router.Get("/fast", [](Request&) { return Response::Text(200, "fast"); });
    router.Get("/slow", [this](Request&) {
      entered.Open();
      release.Wait();
      return Response::Text(200, "slow");
    });
    router.Get("/whoami", [](Request& r) { return Response::Text(200, r.remoteAddress); });
    Handler json = [](Request&) { return Response::Json(200, json::Map({{"html", "<b>&"}})); };
    router.Get("/json", json);
    router.Handle("HEAD", "/json", json);
    router.Post("/echo",
                [](Request& r) { return Response::Text(200, r.method + " " + r.Header("X-Tag") + " " + r.body); });
    Handler size = [](Request& r) { return Response::Text(200, std::to_string(r.body.size())); };
    router.Post("/size", size);
    router.Post("/upload", size);
    router.Get("/count", [this](Request&) {
      ++counted;
      return Response::Text(200, "counted");
    });
    router.Get("/stream", [](Request&) {
      Response r;
      r.SetHeader("Content-Type", "text/event-stream");
      r.stream = [](StreamWriter& w) {
        for (const char* part : {"data: 1\n\n", "data: 2\n\n"}) w.Write(part);
      };
      return r;
    });
    router.Get("/exec-leaks", [](Request&) { return Response::Text(200, SocketsKeptAcrossExec()); });
    router.Get("/throw", [](Request&) -> Response { throw std::runtime_error("unguarded"); });
  }
  Handler handler() {
    return [this](Request& r) { return router.Dispatch(r); };
  }
};

TEST(Server, KeepAliveConnectionServesManyRequests) {
  TestApp app;
  LiveServer live(app.handler());
  Client c(live.Port());

  Answer who1 = c.Send(bhttp::verb::get, "/whoami");
  Answer who2 = c.Send(bhttp::verb::get, "/whoami");
  EXPECT_EQ(who1.body().rfind("127.0.0.1:", 0), 0u) << who1.body();
  EXPECT_EQ(who1.body(), who2.body());  // the same connection both times
  EXPECT_TRUE(who2.keep_alive());

  Answer js = c.Send(bhttp::verb::get, "/json");
  EXPECT_EQ(js.body(), R"({"html":"\u003cb\u003e\u0026"})");
  EXPECT_EQ(js[bhttp::field::content_type], "application/json; charset=utf-8");
  EXPECT_FALSE(js[bhttp::field::date].empty());

  Answer head = c.Send(bhttp::verb::head, "/json");
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(js.body().size()));

  bhttp::request<bhttp::string_body> post{bhttp::verb::post, "/echo", 11};
  post.set(bhttp::field::host, "x");
  post.set("X-Tag", "t1");
  post.body() = std::string(100000, 'z');
  post.prepare_payload();
  bhttp::write(c.sock, post);
  EXPECT_EQ(c.Read().body(), "POST t1 " + std::string(100000, 'z'));

  Answer missing = c.Send(bhttp::verb::get, "/nope");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(c.Send(bhttp::verb::get, "/fast").body(), "fast");  // still open after a 404
}

TEST(Server, SlowHandlerDoesNotHoldUpOtherRequests) {
  // With one eager handler task the fast request waits only until the stalled queue starts another.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{1, 4}, {2, 4}, {2, 1}};
  for (auto [ioThreads, eagerWorkers] : cases) {
    SCOPED_TRACE("I/O tasks: " + std::to_string(ioThreads) + ", eager handler tasks: " + std::to_string(eagerWorkers));
    TestApp app;
    ServerOptions opts;
    opts.ioThreads = ioThreads;
    opts.eagerWorkers = eagerWorkers;
    LiveServer live(app.handler(), opts);
    Answer slow;
    std::thread slowClient([&] {
      Client c(live.Port());
      slow = c.Send(bhttp::verb::get, "/slow");
    });
    app.entered.Wait();
    {
      Client c(live.Port());
      EXPECT_EQ(c.Send(bhttp::verb::get, "/fast").body(), "fast");
    }
    app.release.Open();
    slowClient.join();
    EXPECT_EQ(slow.body(), "slow");
  }
}

TEST(Server, GracefulShutdownFinishesRequestInProgress) {
  TestApp app;
  LiveServer live(app.handler());
  Client idle(live.Port());
  EXPECT_EQ(idle.Send(bhttp::verb::get, "/fast").body(), "fast");  // now an idle keep-alive connection

  Answer slow;
  std::thread slowClient([&] {
    Client c(live.Port());
    slow = c.Send(bhttp::verb::get, "/slow");
  });
  app.entered.Wait();

  Status shutdown;
  std::thread stopper([&] { shutdown = live.Stop(30s); });
  // The idle connection is closed as soon as the shutdown begins; the busy one is left to finish.
  EXPECT_TRUE(idle.ClosedByServer());
  app.release.Open();
  slowClient.join();
  stopper.join();

  EXPECT_EQ(slow.body(), "slow");
  EXPECT_FALSE(slow.keep_alive());  // answered during shutdown, so the connection ends with it
  EXPECT_TRUE(shutdown.ok()) << shutdown.error().Message();
  EXPECT_TRUE(live.served.ok()) << live.served.error().Message();

  asio::io_context ioc;
  tcp::socket late(ioc);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(live.Port())), ec);
  EXPECT_TRUE(ec) << "the listener should be closed";
}

TEST(Server, StopAcceptingRefusesNewConnectionsAndServesOpenOnes) {
  TestApp app;
  LiveServer live(app.handler());
  Client open(live.Port());
  EXPECT_EQ(open.Send(bhttp::verb::get, "/fast").body(), "fast");

  live.server.StopAccepting();
  // The listener closes on an I/O task; a connect is refused once it has.
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    asio::io_context ioc;
    tcp::socket late(ioc);
    boost::system::error_code ec;
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(live.Port())), ec);
    refused = static_cast<bool>(ec);
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused) << "the listener should be closed";

  EXPECT_EQ(open.Send(bhttp::verb::get, "/fast").body(), "fast");  // the open connection goes on
  EXPECT_TRUE(live.Stop(5s).ok());
  EXPECT_TRUE(live.served.ok()) << live.served.error().Message();
}

// The listener's close and its accept loop run on the I/O tasks; connections that keep arriving
// while it closes must not make the accept loop fail, which would end the server and every open
// connection with it.
TEST(Server, StopAcceptingWhileConnectionsArriveKeepsServingTheOpenOnes) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestApp app;
    LiveServer live(app.handler());
    Client open(live.Port());
    ASSERT_EQ(open.Send(bhttp::verb::get, "/fast").body(), "fast");

    // Connects in a loop until one is refused: each one wakes the accept loop.
    std::atomic<bool> refused{false};
    std::thread arriving([&, port = live.Port()] {
      asio::io_context ioc;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!refused && std::chrono::steady_clock::now() < deadline) {
        tcp::socket late(ioc);
        boost::system::error_code ec;
        late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
        if (ec) refused = true;
      }
    });
    live.server.StopAccepting();
    arriving.join();
    ASSERT_TRUE(refused) << "the listener should be closed";

    EXPECT_EQ(open.Send(bhttp::verb::get, "/fast").body(), "fast");
    EXPECT_TRUE(live.Stop(5s).ok());
    ASSERT_TRUE(live.served.ok()) << live.served.error().Message();
  }
}

TEST(Server, ShutdownPastItsLimitForceClosesAndSaysSo) {
  TestApp app;
  LiveServer live(app.handler());
  Client c(live.Port());
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/slow", 11};
  req.set(bhttp::field::host, "x");
  bhttp::write(c.sock, req);
  app.entered.Wait();

  Status st = live.Stop(20ms);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("1 request(s) still in progress"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(c.ClosedByServer());
  app.release.Open();  // lets the handler's task end; the server's destructor waits for it
}

TEST(Server, ContinuesAfterExpect100) {
  TestApp app;
  LiveServer live(app.handler());
  Client c(live.Port());
  const std::string body(5000, 'b');
  std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  asio::write(c.sock, asio::buffer(head));
  bhttp::response_parser<bhttp::empty_body> interim;
  bhttp::read_header(c.sock, c.buf, interim);
  EXPECT_EQ(interim.get().result_int(), 100);
  asio::write(c.sock, asio::buffer(body));
  EXPECT_EQ(c.Read().body(), "POST  " + body);
}

TEST(Server, StreamsAnswersInChunksAndKeepsTheConnection) {
  TestApp app;
  LiveServer live(app.handler());
  Client c(live.Port());
  Answer s = c.Send(bhttp::verb::get, "/stream");
  EXPECT_EQ(s.body(), "data: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(s.chunked());
  EXPECT_EQ(s[bhttp::field::content_type], "text/event-stream");
  EXPECT_EQ(c.Send(bhttp::verb::get, "/fast").body(), "fast");
}

TEST(Server, SurvivesAHandlerThatThrows) {
  TestApp app;
  LiveServer live(app.handler());
  Client c(live.Port());
  ::testing::internal::CaptureStderr();
  Answer res = c.Send(bhttp::verb::get, "/throw");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "");
  EXPECT_NE(err.find("unguarded"), std::string::npos);
  EXPECT_EQ(c.Send(bhttp::verb::get, "/fast").body(), "fast");
}

TEST(Server, SocketsAreClosedOnExec) {
  // The process re-executes itself on restart; neither the listener nor a connection may leak.
  TestApp app;
  LiveServer live(app.handler());
  Client c(live.Port());
  std::string leaks = c.Send(bhttp::verb::get, "/exec-leaks").body();
  const std::string client = std::to_string(c.sock.native_handle()) + " ";
  EXPECT_TRUE(leaks.empty() || leaks == client) << "open across exec: " << leaks << "(client: " << client << ")";
}

TEST(Server, ListenReportsWhyItCannotBind) {
  TestApp app;
  LiveServer live(app.handler());
  Server second(app.handler());
  const std::string port = std::to_string(live.Port());
  Status taken = second.Listen(port);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message().rfind("listen tcp :" + port + ": bind: ", 0), 0u) << taken.error().Message();

  Server third(app.handler());
  Status bad = third.Listen("http");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "listen tcp :http: unknown port");
}

TEST(Server, HandsUpgradeRequestsToTheirHandler) {
  TestApp app;
  Server server(app.handler());
  std::string seenTarget;
  SetUpgradeHandler(server, "/ws", [&](tcp::socket sock, BeastRequest req) {
    seenTarget = std::string(req.target());
    beast::websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept(req);
    ws.write(asio::buffer(std::string("welcome")));
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);  // until the client closes
  });
  ASSERT_TRUE(server.Listen("0").ok());
  Status served;
  std::thread serving([&] { served = server.Serve(); });

  {
    // A plain GET of the same path is an ordinary request.
    Client plain(server.Port());
    EXPECT_EQ(plain.Send(bhttp::verb::get, "/ws").result_int(), 404);
  }
  {
    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.Port())));
    ws.handshake("127.0.0.1", "/ws?client=test");
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "welcome");
    ws.close(beast::websocket::close_code::normal);
  }
  EXPECT_TRUE(server.Shutdown(10s).ok());
  serving.join();
  EXPECT_TRUE(served.ok());
  EXPECT_EQ(seenTarget, "/ws?client=test");
}

// --- what a peer can do to the server ----------------------------------------------------------

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether the server ends the connection within `bound` (end of stream or a reset, and no data).
bool ClosedWithin(tcp::socket& sock, std::chrono::milliseconds bound) {
  pollfd p{sock.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char c;
  const ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Whether this server still answers a fresh connection.
void ExpectStillServing(int port) {
  Client c(port);
  EXPECT_EQ(c.Send(bhttp::verb::get, "/fast").body(), "fast");
}

TEST(Server, OversizedHeadersAre431AndTheServerGoesOn) {
  struct Case {
    const char* name;
    std::size_t headerLimit;
    std::string fields;
  };
  const std::vector<Case> cases = {
      {"a value of 65,534 bytes", 1024 * 1024, "X-Big: " + std::string(65534, 'v') + "\r\n"},
      {"a value of 200,000 bytes", 1024 * 1024, "X-Big: " + std::string(200000, 'v') + "\r\n"},
      {"a name of 70,000 bytes", 1024 * 1024, std::string(70000, 'n') + ": v\r\n"},
      {"more than the header limit", 8 * 1024,
       [] {
         std::string f;
         for (int i = 0; i < 20; ++i) f += "X-Part-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
         return f;
       }()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestApp app;
    ServerOptions opts;
    opts.headerLimit = tc.headerLimit;
    LiveServer live(app.handler(), opts);
    Client c(live.Port());
    c.Write("GET /fast HTTP/1.1\r\nHost: x\r\n" + tc.fields + "\r\n");
    auto res = c.TryRead();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 431);
    EXPECT_EQ(res->body(), "431 Request Header Fields Too Large");
    EXPECT_FALSE(res->keep_alive());
    ExpectStillServing(live.Port());
  }
}

TEST(Server, MalformedRequestsAre400AndTheServerGoesOn) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no request line", "GARBAGE\r\n\r\n"},
      {"a field without a colon", "GET /fast HTTP/1.1\r\nHost x\r\n\r\n"},
      {"a space in the target", "GET /fa st HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a length that is no number", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"},
      {"two different lengths", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"a chunk size that is no number", "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
  };
  TestApp app;
  LiveServer live(app.handler());
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Client c(live.Port());
    c.Write(text);
    auto res = c.TryRead();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 400);
    EXPECT_EQ(res->body(), "400 Bad Request");
    EXPECT_FALSE(res->keep_alive());
  }
  ExpectStillServing(live.Port());
}

TEST(Server, BodyLimitsByDefaultAndForChosenRoutes) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* path;
    std::size_t size;
    bool chunked;
    int status;
  };
  const std::vector<Case> cases = {
      {"/size", MiB, false, 200},      {"/size", MiB + 1, false, 413},       {"/size", MiB, true, 200},
      {"/size", MiB + 1, true, 413},   {"/size", 3 * MiB, false, 413},       {"/upload", 3 * MiB, false, 200},
      {"/upload", 3 * MiB, true, 200}, {"/upload", 4 * MiB + 1, false, 413},
  };
  TestApp app;
  ServerOptions opts;
  opts.bodyLimitFor = [](std::string_view method, std::string_view path) -> std::size_t {
    return method == "POST" && path == "/upload" ? 4 * MiB : 0;
  };
  LiveServer live(app.handler(), opts);
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + " " + std::to_string(tc.size) + (tc.chunked ? " chunked" : ""));
    Client c(live.Port());
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, tc.path, 11};
    req.set(bhttp::field::host, "x");
    req.body() = std::string(tc.size, 'b');
    if (tc.chunked)
      req.chunked(true);
    else
      req.prepare_payload();
    bhttp::write(c.sock, req);
    auto res = c.TryRead();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(res->body(), std::to_string(tc.size));
      EXPECT_TRUE(res->keep_alive());
    } else {
      EXPECT_EQ(res->body(), "413 Payload Too Large");
      EXPECT_FALSE(res->keep_alive());
    }
  }
  ExpectStillServing(live.Port());
}

TEST(Server, IdleConnectionsCostNoThreads) {
  TestApp app;
  // The handler pool may grow to its eager tasks and no further: past them it starts one more
  // whenever a request waited a stall limit (2 ms) untaken, which on a loaded machine happens to
  // a fast handler too, when the tasks that exist are not given the processor in time (that
  // growth has a test of its own). Here only what idle connections cost is counted.
  ServerOptions opts;
  opts.stallLimit = 10min;
  LiveServer live(app.handler(), opts);
  ExpectStillServing(live.Port());  // the I/O tasks and a handler task exist
  const int before = ThreadCount();

  asio::io_context ioc;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(live.Port()));
  const std::string get = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(ioc);
    idle.back().connect(ep);
    // One answered request each: the server has taken the connection, which now stays open.
    asio::write(idle.back(), asio::buffer(get));
    beast::flat_buffer buf;
    Answer res;
    bhttp::read(idle.back(), buf, res);
    ASSERT_EQ(res.body(), "fast");
  }
  EXPECT_LE(ThreadCount(), before + static_cast<int>(opts.eagerWorkers) - 1) << "threads before: " << before;
  ExpectStillServing(live.Port());
}

TEST(Server, IdleConnectionIsClosedPastTheIdleLimit) {
  TestApp app;
  ServerOptions opts;
  opts.idleTimeout = 200ms;
  LiveServer live(app.handler(), opts);
  {
    SCOPED_TRACE("never used");
    Client c(live.Port());
    EXPECT_TRUE(ClosedWithin(c.sock, 20s));
  }
  SCOPED_TRACE("after an answer");
  // On a loaded machine the short limit can pass between the connect and the request; such a
  // connection was closed for being idle, which is right, so the test asks again on a new one.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    Client c(live.Port());
    boost::system::error_code ec;
    asio::write(c.sock, asio::buffer(std::string("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    std::optional<Answer> answer;
    if (!ec) answer = c.TryRead();
    if (answer) {
      EXPECT_EQ(answer->body(), "fast");
      EXPECT_TRUE(ClosedWithin(c.sock, 20s));
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no request was ever answered";
  }
}

TEST(Server, HeaderDribbledPastTheHeaderDeadlineIsCut) {
  TestApp app;
  ServerOptions opts;
  opts.headerTimeout = 300ms;
  opts.idleTimeout = 60s;  // only the header deadline can end it
  LiveServer live(app.handler(), opts);
  Client c(live.Port());
  c.Write("GET /fast HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  // One byte every 10 ms, for up to 10 s: far longer than the deadline.
  constexpr int kBytes = 1000;
  int sent = 0;
  bool cut = false;
  for (; sent < kBytes && !cut; ++sent) {
    boost::system::error_code ec;
    asio::write(c.sock, asio::buffer("a", 1), ec);
    if (ec) break;
    cut = ClosedWithin(c.sock, 10ms);
  }
  EXPECT_LT(sent, kBytes) << "the header was never cut";
  EXPECT_FALSE(c.TryRead().has_value()) << "a header that never ended was answered";
}

TEST(Server, ConnectionsPastTheCapAreAnswered503) {
  TestApp app;
  ServerOptions opts;
  opts.maxConnections = 3;
  LiveServer live(app.handler(), opts);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(live.Port()));
    EXPECT_EQ(open.back()->Send(bhttp::verb::get, "/fast").body(), "fast");
  }
  {
    Client extra(live.Port());
    auto res = extra.TryRead();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 503);
    EXPECT_EQ(res->body(), "503 Service Unavailable");
    EXPECT_FALSE(res->keep_alive());
  }
  EXPECT_EQ(open[0]->Send(bhttp::verb::get, "/fast").body(), "fast");  // those inside go on

  // A place that frees up is taken by the next connection.
  open.erase(open.begin());
  bool served = false;
  for (int attempt = 0; attempt < 500 && !served; ++attempt) {
    Client next(live.Port());
    next.Write("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = next.TryRead();
    served = res && res->result_int() == 200;
    if (!served) std::this_thread::sleep_for(10ms);  // the server has yet to see the close
  }
  EXPECT_TRUE(served);
}

TEST(Server, RequestsPastTheHandlerTasksAndTheirQueueAreAnswered503) {
  TestApp app;
  ServerOptions opts;
  opts.maxWorkers = 1;
  opts.maxQueued = 1;
  LiveServer live(app.handler(), opts);
  Client slow(live.Port());
  slow.Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  app.entered.Wait();  // the only handler task is taken

  // Of two more requests one waits in the queue and the other finds it full.
  Client b(live.Port()), c(live.Port());
  b.Write("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
  c.Write("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
  pollfd fds[2] = {{b.sock.native_handle(), POLLIN, 0}, {c.sock.native_handle(), POLLIN, 0}};
  ASSERT_EQ(::poll(fds, 2, 20000), 1) << "exactly one should be answered while the handler is busy";
  Client& refused = (fds[0].revents & POLLIN) ? b : c;
  Client& waiting = &refused == &b ? c : b;
  auto res = refused.TryRead();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result_int(), 503);
  EXPECT_EQ(res->body(), "503 Service Unavailable");
  EXPECT_TRUE(ClosedWithin(refused.sock, 20s));

  app.release.Open();
  EXPECT_EQ(slow.Read().body(), "slow");
  EXPECT_EQ(waiting.Read().body(), "counted");
  EXPECT_EQ(app.counted, 1);
}

TEST(Server, ForcedShutdownRunsNoRequestStillWaitingForAHandler) {
  TestApp app;
  ServerOptions opts;
  opts.maxWorkers = 1;
  opts.maxQueued = 1;
  std::optional<LiveServer> live;
  live.emplace(app.handler(), opts);
  Client slow(live->Port());
  slow.Write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  app.entered.Wait();
  Client b(live->Port()), c(live->Port());
  b.Write("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
  c.Write("GET /count HTTP/1.1\r\nHost: x\r\n\r\n");
  pollfd fds[2] = {{b.sock.native_handle(), POLLIN, 0}, {c.sock.native_handle(), POLLIN, 0}};
  ASSERT_EQ(::poll(fds, 2, 20000), 1);  // one was refused, so the other waits in the queue
  Client& refused = (fds[0].revents & POLLIN) ? b : c;
  auto res = refused.TryRead();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result_int(), 503);
  ASSERT_TRUE(ClosedWithin(refused.sock, 20s));  // its request is over, not counted any more

  Status st = live->Stop(20ms);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("2 request(s) still in progress"), std::string::npos) << st.error().Message();
  app.release.Open();
  live.reset();  // joins the handler tasks
  EXPECT_EQ(app.counted, 0) << "a request cut by the shutdown ran after all";
}

TEST(Server, AHandlerTaskThatCannotStartGives503) {
  TestApp app;
  ServerOptions opts;
  opts.ioThreads = 1;
  auto failures = std::make_shared<std::atomic<int>>(1);
  opts.startThread = [failures](std::function<void()> body) {
    if (failures->fetch_sub(1) > 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread today");
    return std::thread(std::move(body));
  };
  LiveServer live(app.handler(), opts);
  {
    Client c(live.Port());
    Answer res = c.Send(bhttp::verb::get, "/fast");
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), "503 Service Unavailable");
  }
  ExpectStillServing(live.Port());
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestApp app;
  LiveServer live(app.handler());
  Client c(live.Port());
  c.Write(
      "GET /fast HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /json "
      "HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "fast");
  EXPECT_EQ(c.Read().body(), "POST  abc");
  EXPECT_EQ(c.Read().body(), R"({"html":"\u003cb\u003e\u0026"})");
}

// A file answer of the handler: `file` as a download, `temporary` when it is a copy made for it.
Handler FileHandler(const std::filesystem::path& file, bool temporary) {
  return [file, temporary](Request&) {
    Response r = FileAnswer(file, "application/octet-stream", FileModified(file), temporary);
    r.SetHeader("Content-Disposition", "attachment; filename=x_archive.db");
    return r;
  };
}

TEST(Server, SendsAFileFromDiskWithItsLengthAndTime) {
  testsupport::TempDir dir("file-answer");
  const std::filesystem::path file = dir / "big.bin";
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  testsupport::WriteFile(file, content);
  const auto modified = FileModified(file);
  ASSERT_TRUE(modified.has_value());

  Router router;
  router.Get("/file", FileHandler(file, false));
  router.Handle("HEAD", "/file", FileHandler(file, false));
  router.Get("/copy", FileHandler(dir / "copy.bin", true));
  router.Get("/missing", FileHandler(dir / "none.bin", false));
  router.Get("/fast", [](Request&) { return Response::Text(200, "fast"); });
  LiveServer live([&](Request& r) { return router.Dispatch(r); });

  Client c(live.Port());
  Answer a = c.Send(bhttp::verb::get, "/file");
  EXPECT_EQ(a.result_int(), 200);
  EXPECT_EQ(a[bhttp::field::content_length], std::to_string(content.size()));
  EXPECT_FALSE(a.chunked());
  EXPECT_EQ(a[bhttp::field::content_type], "application/octet-stream");
  EXPECT_EQ(a[bhttp::field::last_modified], FormatHttpDate(*modified));
  EXPECT_EQ(a["Content-Disposition"], "attachment; filename=x_archive.db");
  EXPECT_TRUE(a.body() == content);
  Answer head = c.Send(bhttp::verb::head, "/file");
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(content.size()));
  EXPECT_EQ(c.Send(bhttp::verb::get, "/fast").body(), "fast");

  // A copy made for one answer goes once it was sent.
  std::filesystem::copy_file(file, dir / "copy.bin");
  EXPECT_TRUE(c.Send(bhttp::verb::get, "/copy").body() == content);
  const auto gone = [&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists(dir / "copy.bin") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return !std::filesystem::exists(dir / "copy.bin");
  };
  EXPECT_TRUE(gone());

  // ... also when the peer leaves halfway.
  std::filesystem::copy_file(file, dir / "copy.bin");
  {
    Client quitter(live.Port());
    quitter.Write("GET /copy HTTP/1.1\r\nHost: x\r\n\r\n");
    char some[1024];
    asio::read(quitter.sock, asio::buffer(some));
  }
  EXPECT_TRUE(gone());

  // A file that is not there when the answer goes out.
  Client d(live.Port());
  EXPECT_EQ(d.Send(bhttp::verb::get, "/missing").result_int(), 500);
}

// A streamed answer asks whether its client is still there without writing: a client that hangs
// up, or the server's shutdown, shows as gone; the bytes of a next request on the connection do
// not, and stay for it.
TEST(Server, AStreamLearnsOfAClientThatLeftWithoutWriting) {
  Router router;
  std::array<Gate, 3> started;
  std::atomic<int> calls{0};
  std::atomic<int> looks{0};
  std::atomic<bool> keepWaiting{true};
  std::atomic<int> gone{0};
  router.Get("/wait", [&](Request&) {
    Response r;
    r.stream = [&](StreamWriter& w) {
      w.Write("data: 1\n\n");
      started.at(calls++).Open();
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (keepWaiting && std::chrono::steady_clock::now() < deadline) {
        ++looks;
        if (!w.Connected()) {
          ++gone;
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
    };
    return r;
  });
  router.Get("/fast", [](Request&) { return Response::Text(200, "fast"); });
  LiveServer live([&](Request& r) { return router.Dispatch(r); });
  auto waitUntil = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
  };

  // The next request's bytes wait beside the stream; the stream goes on until it ends by itself.
  {
    Client c(live.Port());
    c.Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\nGET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    started[0].Wait();
    ASSERT_TRUE(waitUntil([&] { return looks >= 10; }));
    EXPECT_EQ(gone, 0);
    keepWaiting = false;
    EXPECT_EQ(c.Read().body(), "data: 1\n\n");
    EXPECT_EQ(c.Read().body(), "fast");
  }

  // A client that hangs up.
  keepWaiting = true;
  {
    Client c(live.Port());
    c.Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    started[1].Wait();
    c.sock.close();
  }
  EXPECT_TRUE(waitUntil([&] { return gone == 1; }));

  // The server's shutdown.
  Client held(live.Port());
  held.Write("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  started[2].Wait();
  EXPECT_TRUE(live.Stop(10s).ok());
  EXPECT_EQ(gone, 2);
}

}  // namespace
}  // namespace vm::http
