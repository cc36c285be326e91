// The WebSocket channel of the running server, as a browser meets it.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "harness.h"

namespace vm::e2e {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(PushChannel, WelcomeFirstAndForeignOriginsRefused) {
  ServerProcess srv;
  srv.StartHealthy();
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve("127.0.0.1", srv.Port());

  {
    beast::websocket::stream<tcp::socket> ws(ioc);
    asio::connect(ws.next_layer(), endpoints);
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://localhost:" + srv.Port());
    }));
    ws.handshake("localhost:" + srv.Port(), "/ws");
    beast::flat_buffer buf;
    ws.read(buf);
    std::string first = beast::buffers_to_string(buf.data());
    EXPECT_NE(first.find(R"("type":"welcome")"), std::string::npos) << first;
    ws.close(beast::websocket::close_code::normal);
  }
  {
    beast::websocket::stream<tcp::socket> ws(ioc);
    asio::connect(ws.next_layer(), endpoints);
    ws.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::request_type& req) { req.set(beast::http::field::origin, "http://evil.example"); }));
    beast::websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "localhost:" + srv.Port(), "/ws", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(res.result_int(), 403u);
  }
  // A plain GET /ws is no upgrade.
  EXPECT_EQ(Http("GET", srv.Url("/ws")).status, 400);
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
