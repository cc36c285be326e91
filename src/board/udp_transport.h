#pragma once
// The link to a board on the local network that takes its commands as UDP datagrams: raw packets
// in their one-line form, driver requests and board replies as JSON objects. Replies to driver
// requests are matched by the numeric "id" the transport puts into each request, read as a text
// (board/reply_id.h): a reply whose "id" is 7, 7.0 or "7" answers request 7, one without an id
// answers none.
//
// A socket error ends the reader and takes the link down: `IsConnected` turns false, waiting
// requests fail at once, and the error handler and then the close handler run on the reader.
// Every handler runs outside the transport's locks.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "board/transport.h"

namespace vm::board {

class UdpTransport final : public IHardwareTransport {
 public:
  // `replyWait`: how long Request waits for its reply.
  explicit UdpTransport(std::chrono::milliseconds replyWait = LinkTimings{}.udpReply);
  // Stops the reader and closes the socket without calling the close handler.
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  // `address` is a host, or host and port joined by a colon (the port after the colon wins over
  // the option); option `port` is an integer, a number or a decimal text (default 8888). Nothing
  // is sent to the board: a board that is off shows only as requests that time out.
  Status Connect(const std::string& address, const json::Value& options) override;
  // Stops the reader, closes the socket, then calls the close handler outside every lock of the
  // transport. The close handler runs once per opened link: not here when a socket error has
  // reported the close already.
  Status Disconnect() override;
  bool IsConnected() const override;

  void OnClose(CloseHandler handler) override;
  void OnError(ErrorHandler handler) override;
  // Called on the reader task with every inbound JSON object, replies to `SendJSON` included.
  void OnMessage(MessageHandler handler) override;

  Result<std::string> Send(const HardwarePacket& packet) override;
  // Sets "id" of an object payload to the next request id and waits up to 2 s for the datagram
  // with that id; answers the reply encoded again as JSON text (a string value).
  Result<json::Value> SendJSON(json::Value& payload) override;

  // "ip:port" of the board as `Connect` resolved it, and of the local socket; empty while no
  // socket is open. For logs and tests.
  std::string TargetEndpoint() const;
  std::string LocalEndpoint() const;

 private:
  struct Socket;  // the Asio socket and the resolved target
  // A reply queue of capacity 1 for one waiting request.
  struct Pending {
    std::optional<json::Value> reply;
    std::optional<Error> linkDown;  // the socket failed while the request waited
    std::condition_variable ready;
  };

  void ReadLoop(std::stop_token stop, Socket& sock);
  void HandleDatagram(std::string_view text);
  void StopReader();
  // Wakes every waiting request with the socket's error.
  void FailPending(const Error& error);

  const std::chrono::milliseconds replyWait_;
  std::mutex lifecycleMu_;  // serialises Connect and Disconnect (held while the reader is joined)
  mutable std::mutex mu_;   // write lock: every send and the closing of the socket
  std::unique_ptr<Socket> socket_;
  // Set by Connect; cleared under mu_ by whoever ends the link first (Disconnect, a replacing
  // Connect, the destructor or the reader on a socket error), which alone reports the close.
  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> reqID_{0};

  std::mutex pendingMu_;
  std::map<std::string, std::shared_ptr<Pending>> pendingRequests_;  // by the request id's text

  mutable std::mutex handlersMu_;
  MessageHandler messageHandler_;
  ErrorHandler errorHandler_;
  CloseHandler closeHandler_;

  std::jthread reader_;  // last member: joined before the rest is destroyed
};

}  // namespace vm::board
