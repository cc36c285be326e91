#pragma once
// Driving the deep-sleep receiver from the boards' side, the same way against the receiver's own
// tests' sink and the hardware layer's: a check-in that shows everything sent before it was read,
// and the flood of datagrams a faulty board sent in the field, after which the board itself must
// still be answered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "board/telemetry_receiver.h"
#include "support/udp_board.h"

namespace vm::test {

// Checks `board` in with `checkIn`, which the sink answers `want`: once that answer is here, every
// datagram sent before it has been read. After `stop` (the receiver's, which answers whatever is in
// hand) no other answer comes, so none of the datagrams before it was answered.
inline void ExpectTheLastAnswerOnly(const UdpBoard& board, uint16_t port, const std::string& checkIn,
                                    const std::string& want, const std::function<void()>& stop) {
  board.Send(port, checkIn);
  auto first = board.Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, want);
  stop();
  EXPECT_FALSE(board.Receive(std::chrono::milliseconds(200)).has_value());
}

// The two kinds of flood: one datagram over and over (the receiver drops repeats), or every one
// different (the pool's queue overflows).
struct FloodCase {
  const char* name;
  bool same;
};
inline constexpr FloodCase kFloodCases[] = {{"the same datagram", true}, {"different datagrams", false}};

// How long the board's check-in may wait after the flood. Its datagram waits behind the pool's
// full queue (64 datagrams, each a few database statements): well under a second on an idle
// machine, more than 2 s under the sanitizers on a loaded two-core one. How long it took is
// recorded with the flood (RecordFlood); what is tested is that the board is answered at all.
inline constexpr std::chrono::seconds kFloodAnswerLimit{30};

struct FloodOutcome {
  std::optional<std::string> answer;   // the board's answer; nullopt when unanswered for kFloodAnswerLimit
  std::chrono::milliseconds after{0};  // from the end of the flood to the answer
};

// Sends `count` datagrams `datagram(i)` to `port` from a socket of its own, then checks `board` in
// with `checkIn`. The board repeats until answered, as the firmware does (here every half second
// rather than every 10 s, for when the kernel, its buffer full under the flood, discarded one).
inline FloodOutcome FloodThenCheckIn(uint16_t port, int count, const std::function<std::string(int)>& datagram,
                                     const UdpBoard& board, const std::string& checkIn) {
  // An answer still waiting from an earlier receiver (to a repeat of an earlier check-in) is not
  // this one's.
  while (board.Receive(std::chrono::milliseconds(1))) {
  }
  {
    UdpBoard flooder;
    for (int i = 0; i < count; ++i) flooder.Send(port, datagram(i));
  }
  FloodOutcome out;
  const auto flooded = std::chrono::steady_clock::now();
  while (!out.answer && std::chrono::steady_clock::now() < flooded + kFloodAnswerLimit) {
    board.Send(port, checkIn);
    out.answer = board.Receive(std::chrono::milliseconds(500));
  }
  out.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - flooded);
  return out;
}

// Puts what one flood measured into the test's report (the XML output), under `name`.
inline void RecordFlood(const std::string& name, const FloodOutcome& flood, std::size_t threadsBefore,
                        std::size_t threadsPeak, const board::ReceiverStats& s) {
  auto record = [&](const char* what, uint64_t n) {
    ::testing::Test::RecordProperty(name + ": " + what, static_cast<int>(n));
  };
  record("answered after ms", static_cast<uint64_t>(flood.after.count()));
  record("threads before", threadsBefore);
  record("threads peak", threadsPeak);
  record("handled", s.tasks.completed);
  record("dropped", s.tasks.dropped);
  record("repeats", s.repeats);
}

}  // namespace vm::test
