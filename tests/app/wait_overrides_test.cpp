#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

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

TEST(WaitOverrides, UnsetVariablesKeepEveryServicesOwnWait) {
  const WaitOverrides w = Read({});
  EXPECT_EQ(w.liveness.watchdogInterval, milliseconds(10000));
  EXPECT_EQ(w.liveness.pingRetryPause, milliseconds(1000));
  EXPECT_EQ(w.liveness.pingTimeout, milliseconds(5000));
  EXPECT_EQ(w.links.serialReply, milliseconds(3000));
  EXPECT_EQ(w.links.udpReply, milliseconds(2000));
  EXPECT_EQ(w.links.mqttReply, milliseconds(2500));
  EXPECT_EQ(w.emergencyOffPause, milliseconds(2000));
}

TEST(WaitOverrides, EachVariableSetsItsOwnWaitAlone) {
  const WaitOverrides w = Read({{"VM_WATCHDOG_INTERVAL_MS", "250"},
                                {"VM_PING_RETRY_PAUSE_MS", "50"},
                                {"VM_SERIAL_REPLY_WAIT_MS", "300"},
                                {"VM_UDP_REPLY_WAIT_MS", "400"},
                                {"VM_MQTT_REPLY_WAIT_MS", "500"},
                                {"VM_EMERGENCY_OFF_PAUSE_MS", "600000"}});
  EXPECT_EQ(w.liveness.watchdogInterval, milliseconds(250));
  EXPECT_EQ(w.liveness.pingRetryPause, milliseconds(50));
  EXPECT_EQ(w.liveness.pingTimeout, milliseconds(5000));
  EXPECT_EQ(w.links.serialReply, milliseconds(300));
  EXPECT_EQ(w.links.udpReply, milliseconds(400));
  EXPECT_EQ(w.links.mqttReply, milliseconds(500));
  EXPECT_EQ(w.emergencyOffPause, milliseconds(600000));
}

TEST(WaitOverrides, AValueThatIsNoWholeNumberOfMillisecondsInRangeIsIgnored) {
  for (const char* text : {"", "0", "-5", "600001", "1.5", "10s", " 10", "10 ", "0x10", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Read({{"VM_UDP_REPLY_WAIT_MS", text}}).links.udpReply, milliseconds(2000));
  }
  EXPECT_EQ(Read({{"VM_UDP_REPLY_WAIT_MS", "1"}}).links.udpReply, milliseconds(1));
}

}  // namespace
}  // namespace vm::app
