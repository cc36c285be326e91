// The start-up settling of runs a crash cut off, over a real database file: which devices get the
// emergency OFF, the sessions marked aborted, and the OFF's retries until the board answers.
#include "scheduling/crash_recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/json.h"
#include "db/db_fixture.h"
#include "db/session_store.h"
#include "db/trace_store.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;

class CrashRecoveryTest : public db::MigratedDbTest {
 protected:
  void Session(const std::string& id, const std::string& status) {
    db::Session s{.ID = id, .Status = status, .StartTime = db::Now()};
    ASSERT_TRUE(db::CreateSession(*db_, s, 0s).ok());
  }
  void ActuatorSet(const std::string& session, const std::string& device, const std::string& action,
                   json::Value params = json::Value::object()) {
    db::ExecutionTrace t;
    t.SessionID = session;
    t.Timestamp = db::Now();
    t.EventType = "ACTUATOR_SET";
    t.DataJSON = json::Dump(
        json::Map({{"inputs", json::Map({{"deviceId", device}, {"action", action}, {"params", std::move(params)}})}}));
    ASSERT_TRUE(db::InsertTrace(*db_, t, 0s).ok());
  }
  std::string StatusOf(const std::string& id) { return db::GetSession(*db_, id)->Status; }
};

TEST_F(CrashRecoveryTest, EveryDeviceACutRunMayHaveSwitchedOnGetsOneOffAndTheRunsAreAborted) {
  Session("cut", db::kSessionRunning);
  Session("manual", db::kSessionRunning);
  Session("done", db::kSessionCompleted);
  ActuatorSet("cut", "dose-pump", "DOSE", json::Map({{"amount", 40}}));
  ActuatorSet("cut", "mixer", "SET_SPEED", json::Map({{"value", 0}}));  // switches nothing on
  ActuatorSet("cut", "fan", "SET_SPEED", json::Map({{"value", 60}}));
  ActuatorSet("cut", "light", "OFF");
  ActuatorSet("cut", "valve", "PULSE_OFF");
  ActuatorSet("cut", "dose-pump", "ON");  // named twice, switched off once
  ActuatorSet("manual", "heater", "RUN_FOR", json::Map({{"duration", 30}}));
  ActuatorSet("manual", "", "ON");     // no device: nothing to send to
  ActuatorSet("done", "drain", "ON");  // a run that ended switched its own devices back

  std::mutex mu;
  std::map<std::string, int> sent;
  EmergencyOff off({.send =
                        [&](const std::string& id) {
                          std::lock_guard lock(mu);
                          ++sent[id];
                          return Status();
                        },
                    .pause = 1ms});
  const auto devices = SettleCutRuns(*db_, off, db::Now());
  off.Wait();

  EXPECT_EQ(devices, (std::vector<std::string>{"dose-pump", "fan", "heater"}));
  EXPECT_EQ(sent, (std::map<std::string, int>{{"dose-pump", 1}, {"fan", 1}, {"heater", 1}}));
  EXPECT_EQ(StatusOf("cut"), db::kSessionAborted);
  EXPECT_EQ(StatusOf("manual"), db::kSessionAborted);
  EXPECT_EQ(StatusOf("done"), db::kSessionCompleted);
  EXPECT_TRUE(db::GetSession(*db_, "cut")->EndTime.has_value());

  // The next start finds nothing left to settle.
  EXPECT_TRUE(SettleCutRuns(*db_, off, db::Now()).empty());
}

TEST_F(CrashRecoveryTest, TheOffIsRetriedUntilTheBoardAnswersAndGivenUpAfterItsAttempts) {
  struct Case {
    const char* name;
    int failures;  // answers refused before the first success
    int calls;
  };
  for (const Case& c :
       {Case{"answers at once", 0, 1}, Case{"back after two refusals", 2, 3}, Case{"never back", 100, 15}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    EmergencyOff off({.send =
                          [&](const std::string&) {
                            return ++calls <= c.failures ? Status(Error("connection error: no answer")) : Status();
                          },
                      .pause = 1ms});
    off.Switch("pump-1");
    off.Wait();
    EXPECT_EQ(calls.load(), c.calls);
  }
}

TEST_F(CrashRecoveryTest, ShutdownEndsTheRetriesAndRefusesNewOnes) {
  std::atomic<int> calls{0};
  EmergencyOff off({.send =
                        [&](const std::string&) {
                          ++calls;
                          return Status(Error("connection error: no answer"));
                        },
                    .pause = 1h});
  off.Switch("pump-1");
  while (calls.load() == 0) std::this_thread::yield();
  off.Shutdown();  // returns although the pause is an hour
  EXPECT_EQ(calls.load(), 1);
  off.Switch("pump-2");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vm::scheduling
