#pragma once
// The link to a board on a serial line: a serial port of this machine, or the TCP byte stream of
// the local USB-serial proxy ("tcp://host:port"). Lines of text both ways; one reader thread per
// open link splits the incoming bytes into lines and hands them on.
//
// One request at a time waits for its reply. The board's own lines (telemetry, log, ready, boot,
// announce and heartbeat messages) never answer it, nor does a line whose "id" is another
// request's (a late reply of a request that timed out): those reach the message handler. A line
// without an id answers the waiting request by its position, as older firmware expects.
//
// Handlers run on the reader thread or in `Disconnect`, outside every lock of the transport. The
// close handler runs once per opened connection: after a read error (following the error
// handler) or in the `Disconnect` that closed the port.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "board/transport.h"

namespace vm::board {

namespace serial_detail {
class BytePort;
}

class SerialTransport : public IHardwareTransport {
 public:
  static constexpr int kDefaultProxyControlPort = 8082;

  // `proxyControlPort`: the loopback port of the USB-serial proxy's control endpoint, asked to
  // change the baud rate when the link goes through the proxy. `replyWait`: how long Request waits
  // for its reply, and how long a raw command holds the line for its reply.
  explicit SerialTransport(int proxyControlPort = kDefaultProxyControlPort,
                           std::chrono::milliseconds replyWait = LinkTimings{}.serialReply);
  ~SerialTransport() override;
  SerialTransport(const SerialTransport&) = delete;
  SerialTransport& operator=(const SerialTransport&) = delete;

  // `options`: "baudRate" (integer, default 9600). Returns once the board printed its READY line,
  // or after 7 s without it.
  Status Connect(const std::string& address, const json::Value& options) override;
  Status Disconnect() override;
  bool IsConnected() const override;

  void OnClose(CloseHandler handler) override;
  void OnError(ErrorHandler handler) override;
  void OnMessage(MessageHandler handler) override;

  Result<std::string> Send(const HardwarePacket& packet) override;
  Result<json::Value> SendJSON(json::Value& payload) override;

 private:
  enum class Exchange { None, Json, Raw };

  Status WriteLine(const std::string& text);
  // Waits for the exchange gate and takes it for an exchange of `kind` about the request with
  // `requestId` (none: any reply may be its own), answering the holder's ticket; fails when the
  // link is (or goes) down meanwhile.
  Result<uint64_t> AcquireGate(Exchange kind, std::optional<std::string> requestId);
  void ReleaseGateLocked();
  // Marks the link down for the gate: wakes every waiter.
  void CloseLink();

  void ReadLoop(std::stop_token stop, std::shared_ptr<serial_detail::BytePort> port, std::string path);
  void HandleLine(std::string_view raw, const std::string& path);
  void Deliver(const json::Value& v);

  const int proxyControlPort_;
  const std::chrono::milliseconds replyWait_;

  // Port lock: every write and every close.
  mutable std::mutex portMu_;
  std::shared_ptr<serial_detail::BytePort> port_;
  std::atomic<bool> connected_{false};

  std::mutex handlerMu_;
  MessageHandler messageHandler_;
  ErrorHandler errorHandler_;
  CloseHandler closeHandler_;

  // Ready signal of the current connection.
  std::mutex readyMu_;
  std::condition_variable readyCv_;
  bool ready_ = false;

  // Exchange gate and reply slot, both under exchangeMu_.
  std::mutex exchangeMu_;
  std::condition_variable exchangeCv_;
  bool linkOpen_ = false;
  uint64_t linkGeneration_ = 0;                        // counts link closes: a waiter fails when it changes
  Exchange exchange_ = Exchange::None;                 // who holds the gate
  std::optional<std::string> requestId_;               // the id of the holder's request, as reply_id.h reads it
  uint64_t gateTicket_ = 0;                            // counts gate acquisitions
  std::chrono::steady_clock::time_point rawDeadline_;  // a raw send's hold ends here at the latest
  std::optional<std::string> reply_;                   // the reply slot's text while a JSON exchange waits

  std::jthread reader_;
};

}  // namespace vm::board
