#pragma once
// A board simulator on loopback and a real link to it, for the driver tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "board/serial_transport.h"
#include "board/udp_transport.h"
#include "board_sim.h"
#include "core/json.h"

namespace vm::board::testutil {

inline constexpr std::chrono::seconds kLimit{10};  // bound for waits on events that must happen

inline sim::Rule Reply(std::string cmd, const char* replyJson, int times = -1, int delayMs = 0) {
  sim::Rule r;
  r.cmd = std::move(cmd);
  r.reply = json::Parse(replyJson);
  r.times = times;
  r.delayMs = delayMs;
  return r;
}

inline sim::Rule Raw(std::string cmd, std::string text, int times = -1) {
  sim::Rule r;
  r.cmd = std::move(cmd);
  r.raw = std::move(text);
  r.times = times;
  return r;
}

inline sim::Rule Fails(std::string cmd, std::string error, int times = -1) {
  sim::Rule r;
  r.cmd = std::move(cmd);
  r.error = std::move(error);
  r.times = times;
  return r;
}

// A request as the board received it, parsed, without its "id" (the link numbers requests).
inline json::Value WithoutId(const std::string& text) {
  json::Value v = json::Parse(text);
  if (v.is_object()) v.erase("id");
  return v;
}

// The same JSON whatever the numeric kinds: compares the encoded forms of both.
inline std::string Canon(const json::Value& v) {
  json::Value copy = v;
  json::SortKeys(copy);
  return json::Dump(copy);
}
inline std::string Canon(const char* text) { return Canon(json::Parse(text)); }

// A board on UDP with a connected UdpTransport.
class UdpBoard {
 public:
  explicit UdpBoard(std::vector<sim::Rule> rules = {}) {
    sim::Script script;
    script.rules = std::move(rules);
    board.SetScript(std::move(script));
    auto port = board.StartUdp(0);
    if (!port.ok()) {
      ADD_FAILURE() << port.error().Message();
      return;
    }
    Status st = link.Connect("127.0.0.1", json::Map({{"port", *port}}));
    if (!st.ok()) ADD_FAILURE() << st.error().Message();
  }

  // Every request received so far, parsed and without "id".
  std::vector<json::Value> Requests() const {
    std::vector<json::Value> out;
    for (const std::string& text : board.Received()) out.push_back(WithoutId(text));
    return out;
  }

  sim::BoardSim board;
  UdpTransport link;  // destroyed before the board
};

// A board on a pseudo-terminal with a connected SerialTransport (which waits for READY).
class SerialBoard {
 public:
  explicit SerialBoard(std::vector<sim::Rule> rules = {}) : board(Script(std::move(rules))) {
    auto path = board.StartPty();
    if (!path.ok()) {
      ADD_FAILURE() << path.error().Message();
      return;
    }
    Status st = link.Connect(*path, json::Map({{"baudRate", 115200}}));
    if (!st.ok()) ADD_FAILURE() << st.error().Message();
  }

  // Requests the board received, without the READY handshake (none is sent by the link).
  std::vector<std::string> Received() const { return board.Received(); }

  sim::BoardSim board;
  SerialTransport link;

 private:
  static sim::Script Script(std::vector<sim::Rule> rules) {
    sim::Script s;
    s.rules = std::move(rules);
    return s;
  }
};

}  // namespace vm::board::testutil
