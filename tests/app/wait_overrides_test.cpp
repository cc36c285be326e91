/*
 * Checks how environment variables replace the wait times of the services. Read hands a map to
 * ReadWaitOverrides through its lookup callback, so the variables of the real process play no
 * part. Row flattens the result into one vector, so a single comparison also proves that the waits
 * nobody set kept their values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/wait_overrides.h"

namespace vm::app {
namespace {

using std::chrono::milliseconds;

WaitOverrides Read(const std::map<std::string, std::string>& env) {
  return ReadWaitOverrides([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// The waits in one row, milliseconds: watchdog round, PING pause, PING limit, serial, UDP and
// MQTT replies.
std::vector<long long> Row(const WaitOverrides& w) {
  return {w.liveness.watchdogInterval.count(), w.liveness.pingRetryPause.count(), w.liveness.pingTimeout.count(),
          w.links.serialReply.count(),         w.links.udpReply.count(),          w.links.mqttReply.count()};
}

TEST(WaitOverrides, UnsetVariablesKeepEveryServicesOwnWaitAndEachVariableSetsItsOwnAlone) {
  EXPECT_EQ(Row(Read({})), (std::vector<long long>{10000, 1000, 5000, 3000, 2000, 2500}));
  // Five of the six waits are set here; the PING limit is not, and must stay at 5000.
  EXPECT_EQ(Row(Read({{"VM_WATCHDOG_INTERVAL_MS", "250"},
                      {"VM_PING_RETRY_PAUSE_MS", "50"},
                      {"VM_SERIAL_REPLY_WAIT_MS", "300"},
                      {"VM_UDP_REPLY_WAIT_MS", "400"},
                      {"VM_MQTT_REPLY_WAIT_MS", "500"}})),
            (std::vector<long long>{250, 50, 5000, 300, 400, 500}));
  EXPECT_EQ(Row(Read({{"VM_MQTT_REPLY_WAIT_MS", "700"}})),
            (std::vector<long long>{10000, 1000, 5000, 3000, 2000, 700}));
}

TEST(WaitOverrides, AValueThatIsNoWholeNumberOfMillisecondsInRangeIsIgnored) {
  // A refused text leaves the 2000 ms in place. 600001 lies just past the range, 1 at its lower
  // end is accepted below, and the last text does not fit in 64 bits.
  for (const char* text : {"", "0", "-5", "600001", "1.5", "10s", " 10", "10 ", "0x10", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Read({{"VM_UDP_REPLY_WAIT_MS", text}}).links.udpReply, milliseconds(2000));
  }
  EXPECT_EQ(Read({{"VM_UDP_REPLY_WAIT_MS", "1"}}).links.udpReply, milliseconds(1));
}

}  // namespace
}  // namespace vm::app
