// The stand-in base of the outside services, from a client's side: WebSocket echo over ws and
// wss, held requests, cuts midway, and the record of requests and connections.
#include "stand_in.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>

#include "core/web_fetch.h"
#include "support/test_ca.h"

namespace vm::standin {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using testsupport::TestCa;

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the
    // certificate without checking it again.
    ASSERT_TRUE(ca_.Ok()) << ca_.Error();
    cert_ = ca_.Issue();
    ASSERT_FALSE(cert_.certPem.empty());
  }
  Options Tls() { return Options{.tls = TlsIdentity{cert_.certPem, cert_.keyPem}}; }
  web::ClientOptions Trusting() { return web::ClientOptions{.trust = web::Trust::FromFile(ca_.CaFile())}; }

  TestCa ca_;
  TestCa::Issued cert_;
};

// Opens a WebSocket to `server`'s `target`, sends `text` and answers what came back; ends with a
// close frame. Over TLS it trusts the test CA alone and checks the host name.
template <class Ws>
std::string EchoOnce(Ws& ws, const StandIn& server, const std::string& target, const std::string& text) {
  // None of these calls takes an error_code, so a refused handshake or a broken link throws and
  // fails the test.
  ws.handshake("127.0.0.1:" + std::to_string(server.Port()), target);
  ws.text(true);
  ws.write(net::buffer(text));
  beast::flat_buffer buffer;
  ws.read(buffer);
  // Sends the close frame and waits for the peer's, so the closing handshake is complete on
  // return. The echoed text is already in the buffer and is not affected.
  ws.close(websocket::close_code::normal);
  return beast::buffers_to_string(buffer.data());
}

TEST_F(StandInTest, WsAndWssEchoATextFrame) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    // A fresh server for each round starts the record from nothing, which the counts of 1 and the
    // index 0 below rely on.
    StandIn server(tls ? Tls() : Options{});
    ASSERT_TRUE(server.Ok()) << server.Error();
    server.WebSocket("/hub", Echo());
    EXPECT_EQ(server.WsUrl("/hub"),
              std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.Port()) + "/hub");
    net::io_context io;
    tcp::resolver resolver(io);
    const auto at = resolver.resolve("127.0.0.1", std::to_string(server.Port()));
    std::string echoed;
    if (tls) {
      ssl::context ctx(ssl::context::tls_client);
      ctx.add_certificate_authority(net::buffer(ca_.CaPem()));
      // Without verify_peer a TLS client context accepts whatever certificate it is shown, and the
      // CA added above would prove nothing.
      ctx.set_verify_mode(ssl::verify_peer);
      websocket::stream<ssl::stream<tcp::socket>> ws(io, ctx);
      ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      // The layers are brought up from the inside out: TCP connects first, then TLS shakes hands,
      // then EchoOnce does the WebSocket handshake. The host name check has to be set before the
      // TLS handshake, which is when it runs.
      net::connect(ws.next_layer().next_layer(), at);
      ws.next_layer().handshake(ssl::stream_base::client);
      echoed = EchoOnce(ws, server, "/hub?node=1", "{\"type\":\"ping\"}");
    } else {
      websocket::stream<tcp::socket> ws(io);
      net::connect(ws.next_layer(), at);
      echoed = EchoOnce(ws, server, "/hub?node=1", "{\"type\":\"ping\"}");
    }
    EXPECT_EQ(echoed, "{\"type\":\"ping\"}");
    // The client can be done before the server has noted the end of the connection, so the record
    // is read only after this wait.
    ASSERT_TRUE(server.AwaitClosed(1));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].websocket);
    // The target keeps its query while the path drops it, and the route "/hub" matched although
    // the client asked for "/hub?node=1".
    EXPECT_EQ(requests[0].target, "/hub?node=1");
    EXPECT_EQ(requests[0].path, "/hub");
    const Connection c = server.Connections().at(0);
    EXPECT_TRUE(c.closedByClient);
    EXPECT_TRUE(c.closeFrame);
  }
}

TEST_F(StandInTest, ALinkDroppedWithoutACloseFrameIsRecordedSo) {
  StandIn server;
  ASSERT_TRUE(server.Ok());
  server.WebSocket("/hub", Echo());
  net::io_context io;
  {
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.Port()));
    ws.handshake("127.0.0.1", "/hub");
  }  // the socket goes without a close frame
  ASSERT_TRUE(server.AwaitClosed(1));
  EXPECT_TRUE(server.Connections()[0].closedByClient);
  // The client ended the connection here as in the echo test; only the close frame tells a dropped
  // link from an orderly goodbye.
  EXPECT_FALSE(server.Connections()[0].closeFrame);
}

TEST_F(StandInTest, AHeldRequestAnswersOnceReleased) {
  StandIn server(Tls());
  ASSERT_TRUE(server.Ok()) << server.Error();
  // The gate needs no Hold() before its first use: a route that names one starts out held.
  server.Route("GET", "/poll", {.body = "released", .gate = "poll"});
  web::Client client(Trusting());
  // Exchange blocks until the answer arrives, so it runs on another thread while this one opens
  // the gate.
  auto exchange = std::async(std::launch::async, [&] { return client.Exchange({.url = server.Url("/poll")}); });
  // Makes sure the request has reached the server. Otherwise the timeout below could just mean
  // that the other thread had not started yet.
  ASSERT_TRUE(server.AwaitRequests(1));
  EXPECT_EQ(exchange.wait_for(0s), std::future_status::timeout);  // the gate is closed: it cannot have answered
  server.Release("poll");
  auto a = exchange.get();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->body, "released");
  EXPECT_EQ(server.Held(), 0u);
  // Released stays released until held again.
  EXPECT_EQ(client.Exchange({.url = server.Url("/poll")})->body, "released");
  server.Hold("poll");
  auto again = std::async(std::launch::async, [&] { return client.Exchange({.url = server.Url("/poll")}); });
  // Requests are counted over the server's whole life: the first held one, the one that passed the
  // open gate and this one make 3.
  ASSERT_TRUE(server.AwaitRequests(3));
  server.Release("poll");
  EXPECT_TRUE(again.get().ok());
}

TEST_F(StandInTest, ACutMidwayIsSeenAsABrokenBody) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    StandIn server(tls ? Tls() : Options{});
    ASSERT_TRUE(server.Ok());
    // The cut falls before the end of the ten-byte body, so the client must report an error rather
    // than hand over a short body as complete.
    server.Route("GET", "/whole", {.body = "0123456789", .cutAfter = 4});
    server.Route("GET", "/pieces", {.pieces = {Piece{"a"}, Piece{"b"}, Piece{"c"}}, .cutAfter = 2});
    web::Client client(Trusting());
    auto whole = client.Exchange({.url = server.Url("/whole")});
    ASSERT_FALSE(whole.ok());
    // A cut has to show as a broken transfer at once, not as a client that waited until its time
    // ran out.
    EXPECT_FALSE(web::IsTimeout(whole.error())) << whole.error().Message();
    std::string got;
    auto pieces = client.Exchange({.url = server.Url("/pieces"), .onBody = [&](const web::Answer&, std::string_view p) {
                                     got += p;
                                     return true;
                                   }});
    ASSERT_FALSE(pieces.ok());
    // The pieces sent before the cut still reach the callback: two of the three one-letter pieces
    // give "ab", though the exchange as a whole fails.
    EXPECT_EQ(got, "ab");
    const auto connections = server.Connections();
    // Each cut ends its connection, so the second exchange had to open another one.
    ASSERT_EQ(connections.size(), 2u);
    for (const auto& c : connections) {
      EXPECT_TRUE(c.closedAt.has_value());
      EXPECT_FALSE(c.closedByClient);
    }
  }
}

TEST_F(StandInTest, TheRecordListsRequestsInOrder) {
  StandIn server;
  ASSERT_TRUE(server.Ok());
  int calls = 0;
  // "*" takes any method, so PUT, POST and GET all arrive here. The method goes back in a header
  // to show what the handler saw.
  server.Handle("*", "/echo", [&](const Request& r) {
    ++calls;
    return Reply{.status = 200, .headers = {{"X-Method", r.method}}, .body = r.body};
  });
  server.Route("GET", "/bye", {.body = "bye", .close = true});
  web::Client client(Trusting());
  ASSERT_EQ(client.Exchange({.method = "PUT", .url = server.Url("/echo"), .body = "one"})->body, "one");
  ASSERT_EQ(
      client.Exchange({.method = "POST", .url = server.Url("/echo?n=2"), .headers = {{"X-Trace", "2"}}, .body = "two"})
          ->Header("X-Method"),
      "POST");
  // A path without a route is answered with 404 and still enters the record, as r[2] below.
  ASSERT_EQ(client.Exchange({.url = server.Url("/nowhere")})->status, 404);
  ASSERT_EQ(client.Exchange({.url = server.Url("/bye")})->body, "bye");
  ASSERT_EQ(client.Exchange({.url = server.Url("/echo")})->status, 200);
  const auto r = server.Requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].method + " " + r[0].target + " " + r[0].body, "PUT /echo one");
  EXPECT_EQ(r[1].method + " " + r[1].target + " " + r[1].body, "POST /echo?n=2 two");
  // Sent as "X-Trace" and found as "x-trace": the lookup ignores case.
  EXPECT_EQ(r[1].Header("x-trace"), "2");
  EXPECT_EQ(r[2].target, "/nowhere");
  EXPECT_EQ(r[3].target, "/bye");
  EXPECT_EQ(r[4].method, "GET");
  // Of the five requests, /nowhere and /bye never reach the handler, which leaves 3.
  EXPECT_EQ(calls, 3);
  // One connection until the stand-in closed it after /bye; the last request came on a new one.
  EXPECT_EQ(r[0].connection, 1u);
  EXPECT_EQ(r[3].connection, 1u);
  // Connection numbers start at 1, while Connections() is indexed from 0.
  EXPECT_EQ(r[4].connection, 2u);
  // Waits for one closed connection only, because the client may still keep the second one open.
  ASSERT_TRUE(server.AwaitClosed(1));
  EXPECT_FALSE(server.Connections()[0].closedByClient);
  // Equal times are allowed, since two requests can fall on the same clock reading.
  for (size_t i = 1; i < r.size(); ++i) EXPECT_LE(r[i - 1].at, r[i].at);
}

}  // namespace
}  // namespace vm::standin
