#pragma once
// One link to one board. The hardware manager owns one per controller; the serial, UDP and MQTT
// transports implement it.
#include <chrono>
#include <functional>
#include <string>

#include "board/packet.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::board {

// How long each kind of link waits for the reply to one request before the request fails. The
// built-in values are the links' own; the end-to-end tests shorten them to wait out silent boards
// quickly.
struct LinkTimings {
  std::chrono::milliseconds serialReply{3000};  // also the hold of a raw command's reply
  std::chrono::milliseconds udpReply{2000};
  std::chrono::milliseconds mqttReply{2500};
};

using MessageHandler = std::function<void(const json::Value&)>;
using ErrorHandler = std::function<void(const Error&)>;
using CloseHandler = std::function<void()>;

class IHardwareTransport {
 public:
  virtual ~IHardwareTransport() = default;

  // Opens the link. `options` is a JSON object (text keys, any values); an error means the
  // transport is unusable and the owner drops it.
  virtual Status Connect(const std::string& address, const json::Value& options) = 0;
  virtual Status Disconnect() = 0;
  // The connected flag, answered without waiting for anything.
  virtual bool IsConnected() const = 0;

  // The owner sets the three handlers before `Connect`.
  virtual void OnClose(CloseHandler handler) = 0;
  virtual void OnError(ErrorHandler handler) = 0;
  // Inbound JSON values: objects as maps, numbers as doubles.
  virtual void OnMessage(MessageHandler handler) = 0;

  // Transmits one raw packet without waiting for its reply (which reaches the message handler);
  // answers the text that went out.
  virtual Result<std::string> Send(const HardwarePacket& packet) = 0;
  // Encodes `payload` as JSON, transmits it and waits for the one reply that belongs to it. The
  // UDP and MQTT links put their request id into an object payload (the caller's value changes).
  // The answer is either JSON text (a string value) or an already decoded value; callers accept
  // both.
  virtual Result<json::Value> SendJSON(json::Value& payload) = 0;
};

}  // namespace vm::board
