// The WebSocket channel of the running server, as a browser meets it.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "harness.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Checks who may open the WebSocket and that no event is lost on it. The first test drives Beast
// directly, because it has to choose the Origin header and read the raw reply to the handshake.
// The second prepares devices over HTTP, connects a WsListener, renames the devices from many
// threads and then looks for one event per device id. The listener must be welcomed before the
// renames start, or events could precede it.
TEST(PushChannel, WelcomeFirstAndForeignOriginsRefused) {
  ServerProcess srv;
  srv.StartHealthy();
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve("127.0.0.1", srv.Port());

  {
    beast::websocket::stream<tcp::socket> ws(ioc);
    asio::connect(ws.next_layer(), endpoints);
    // The decorator edits the upgrade request, so it has to be set before the handshake sends it.
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
      req.set(beast::http::field::origin, "http://localhost:" + srv.Port());
    }));
    ws.handshake("localhost:" + srv.Port(), "/ws");
    beast::flat_buffer buf;
    // Only one message is read, so the welcome must be the very first one.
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
    // This overload reports a refusal through the error code and does not throw, and it fills in
    // the HTTP response so that its status can be checked.
    ws.handshake(res, "localhost:" + srv.Port(), "/ws", ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(res.result_int(), 403u);
  }
  // A plain GET /ws is no upgrade.
  EXPECT_EQ(Http("GET", srv.Url("/ws")).status, 400);
  EXPECT_EQ(srv.Stop(), 0);
}

// Events that follow each other closely reach a browser together, several to a text message: every
// one of a burst published right after the welcome must come through.
TEST(PushChannel, EveryEventOfABurstRightAfterConnectingArrives) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::vector<std::string> json = {"Content-Type: application/json"};
  constexpr int kDevices = 64;
  std::vector<std::string> ids;
  for (int i = 0; i < kDevices; ++i) {
    auto r = Http("POST", srv.Url("/api/hardware/devices"),
                  json::Dump(json::Value{{"name", "Probe " + std::to_string(i)},
                                         {"type", "SENSOR"},
                                         {"config", {{"driverId", "capacitive_soil_moisture"}}}}),
                  json);
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(json::Parse(r.body)["data"]["id"]);
  }

  WsListener ws(srv);
  ASSERT_TRUE(ws.Welcomed()) << ws.All();
  // Every rename announces one "DEVICE_UPDATED"; renaming all devices at once makes them pile up.
  std::vector<int> statuses(kDevices);
  {
    // The jthreads join when this scope ends, which makes the statuses complete before they are
    // read below.
    std::vector<std::jthread> renames;
    for (int i = 0; i < kDevices; ++i)
      renames.emplace_back([&, i] {
        statuses[i] = Http("PUT", srv.Url("/api/hardware/devices/" + ids[i]),
                           json::Dump(json::Value{{"name", "Renamed " + std::to_string(i)}}), json)
                          .status;
      });
  }
  for (int i = 0; i < kDevices; ++i) ASSERT_EQ(statuses[i], 200) << ids[i];
  int missing = 0;
  // One deadline is shared by all 64 waits, so lost events cannot cost 60 seconds each. Once it
  // has passed, the remaining time is raised from negative to 0 and each further id gets a wait of
  // zero length.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (const auto& id : ids) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!ws.WaitFor(
            "DEVICE_UPDATED", [&](const json::Value& d) { return d.value("deviceId", "") == id; }, std::max(left, 0ms)))
      ++missing;
  }
  EXPECT_EQ(missing, 0) << ws.All();
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
