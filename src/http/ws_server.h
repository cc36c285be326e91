#pragma once
// GET /ws: upgrades a connection to a WebSocket and joins it to the hub. Every connection has a
// read pump and a write pump of its own, both asynchronous on the connection's strand of this
// server's I/O threads, so a browser that stops reading only ever stalls its own writer.
//
// Wiring (the upgrade request bypasses the HTTP middleware; ServeWS applies the origin policy):
//   ws::Server wsServer(hub);
//   SetUpgradeHandler(httpServer, "/ws", wsServer.UpgradeHandler());
//   router.Get("/ws", ws::Server::ServePlain);  // a GET /ws that asks for no upgrade
// The WebSocket server must outlive the HTTP server that hands connections to it.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http_message.h"
#include "http/upgrade.h"
#include "http/ws_hub.h"

namespace boost::asio {
class io_context;
}

namespace vm::http::ws {

struct Settings {
  std::size_t readLimit = 512;                   // largest message accepted from a client
  std::chrono::milliseconds pongWait{60'000};    // read deadline after connecting and after each pong
  std::chrono::milliseconds pingPeriod{54'000};  // how often the server pings
  std::chrono::milliseconds writeWait{10'000};   // deadline of each write
  std::size_t ioThreads = 0;                     // tasks that run the pumps; 0: half the cores, 2 to 8
};

class Client;

class Server {
 public:
  explicit Server(Hub& hub, Settings settings = {});
  // Ends every connection and waits for their pumps to stop.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The upgrade handler of GET /ws. Refuses a foreign Origin with 403 {"error": "Origin not
  // allowed"}; accepts the server's own origin, loopback origins and requests without Origin.
  // A failed handshake is answered by the upgrade itself and logged as "WS Upgrade Error".
  void ServeWS(boost::asio::ip::tcp::socket socket, BeastRequest request);
  // ServeWS as the handler SetUpgradeHandler takes.
  http::UpgradeHandler UpgradeHandler();

  // GET /ws without an upgrade: the handshake fails, 400, logged as "WS Upgrade Error".
  static Response ServePlain(Request& request);

  Hub& hub() { return hub_; }

 private:
  Hub& hub_;
  Settings settings_;
  std::shared_ptr<boost::asio::io_context> ioc_;
  struct Work;
  std::unique_ptr<Work> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::weak_ptr<Client>> clients_;
};

}  // namespace vm::http::ws
