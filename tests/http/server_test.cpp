#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "http/router.h"
#include "http/server.h"
#include "http/upgrade.h"

namespace vm::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Hands control between the test and a handler without any timing.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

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
  explicit Client(int port) { sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port))); }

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
    router.Post("/echo", [](Request& r) { return Response::Text(200, r.method + " " + r.Header("X-Tag") + " " + r.body); });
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
  TestApp app;
  LiveServer live(app.handler());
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

TEST(Server, RefusesBodiesOverTheLimit) {
  TestApp app;
  ServerOptions opts;
  opts.bodyLimit = 16;
  LiveServer live(app.handler(), opts);
  Client c(live.Port());
  Answer res = c.Send(bhttp::verb::post, "/echo", std::string(100, 'x'));
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_FALSE(res.keep_alive());
}

TEST(Server, ContinuesAfterExpect100) {
  TestApp app;
  LiveServer live(app.handler());
  Client c(live.Port());
  const std::string body(5000, 'b');
  std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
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
    ws.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.Port())));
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

}  // namespace
}  // namespace vm::http
