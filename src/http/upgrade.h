#pragma once
// Hand-over of a connection to a protocol of its own (the WebSocket push channel). This header
// carries the HTTP library's types, so only units inside src/http include it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>

#include "core/http_message.h"
#include "http/server.h"

namespace vm::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Receives the connection of a GET upgrade request (e.g. "Upgrade: websocket") together with the
// request, whose handshake it answers itself. From then on the socket is the handler's alone: the
// server no longer counts the connection, Shutdown neither waits for it nor closes it.
//
// The handler runs on one of the server's handler tasks and should return promptly, moving the
// long-lived work onto tasks of its own (it holds a task of the pool while it runs, and the
// server's destructor waits for it). No operation of the server is pending on the socket any more.
// The socket is bound to the server's I/O context, which runs only inside Serve: use it with
// blocking calls, or move its descriptor into a context of the handler's own (`release()`), and
// close it before the Server is destroyed.
using UpgradeHandler = std::function<void(boost::asio::ip::tcp::socket socket, BeastRequest request)>;

// Registers `handler` for upgrade requests to exactly `path` (the query is ignored). Other
// requests to that path go to the server's handler as usual. Call before Serve. Upgrade requests
// bypass the app's middleware; the handler applies its own origin policy (see OriginAllowed).
void SetUpgradeHandler(Server& server, const std::string& path, UpgradeHandler handler);

// The plain request form of a wire request (header names in lower case, path decoded).
Request FromBeast(BeastRequest&& request, std::string remoteAddress);

// The peer of a connection as "host:port" (IPv4-mapped addresses written as IPv4, IPv6 in
// brackets); "" when it is gone.
std::string RemoteAddress(const boost::asio::ip::tcp::socket& sock);

}  // namespace vm::http
