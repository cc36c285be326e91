#pragma once
// The WebSocket client of the remote link over ws and wss (Boost.Beast): a dial with one limit for
// the TCP connection, the TLS handshake and the opening handshake; reads and writes with
// deadlines; no proxy, no extra request headers and no subprotocol. wss sends the host name
// (SNI) and checks the certificate and the name against the system's store, or the certificates
// of VM_CA_FILE when that is set. Host names go through the process's resolver.
//
//   auto conn = remote::WsConnection::Dial("wss://hub.example:8443/v1/node", {});
//   if (!conn) return conn.error();              // "dial wss://...: certificate verify failed"
//   (*conn)->Write(text, 10s);                   // one text frame
//   auto message = (*conn)->Read(35s);           // the next data frame, or "i/o timeout"
//   (*conn)->Close();                            // from any thread; a blocked Read fails at once
//
// A connection ends by closing its socket: the client never sends a closing handshake. One Read
// and one Write may run at the same time on different threads; the caller serialises writes.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vm::web {
class Trust;
}

namespace vm::remote {

struct DialOptions {
  std::chrono::milliseconds handshakeTimeout{10000};
  const web::Trust* trust = nullptr;  // null: the process's trust (VM_CA_FILE or the system's store)
};

// True for a ws:// URL whose host is not this machine: neither a loopback address nor
// "localhost". Such a link would carry the viewer code and the snapshots in the clear to a peer
// nobody checked.
bool PlainToAnotherMachine(const std::string& url);

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Errors read "dial <url>: <cause>". `stop` ends a dial in progress.
  static Result<std::unique_ptr<WsConnection>> Dial(const std::string& url, const DialOptions& options,
                                                    std::stop_token stop = {});
  // The next text or binary message. Fails with "i/o timeout" past the deadline, "use of closed
  // network connection" after Close, or the cause of a broken link.
  virtual Result<std::string> Read(std::chrono::milliseconds deadline) = 0;
  // Writes one text message; past `limit` the connection is closed and the write fails.
  virtual Status Write(std::string_view text, std::chrono::milliseconds limit) = 0;
  // Closes the socket. Idempotent, from any thread.
  virtual void Close() = 0;
};

}  // namespace vm::remote
