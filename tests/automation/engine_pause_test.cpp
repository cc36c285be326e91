/*
 * Drives a real Engine through pauses, resumes and stops, and checks what reaches the devices, the
 * journal of active devices and the event hub. A test puts devices in the journal directly or
 * through a switching command, steps a fake clock, and then compares the recorded commands and
 * events with exact lists. The engine's switching can run on a thread of its own, so tests call
 * WaitSwitched after a pause or resume before they read its results. The tests of commands in
 * flight hold an ON inside the adapter, start the competing pause, stop or journal read, and then
 * let the ON land.
 */
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "automation/engine.h"
#include "automation/engine_fakes.h"

namespace vm::automation {
namespace {

using namespace std::chrono_literals;
using testing::AdapterCommand;
using testing::kThroughXEdges;
using testing::RecordedEvent;
using testing::RegisterFunc;
using testing::RegisterPassBlocks;

// A flow that contains "X" compiles only once the test has registered that type; START and END are
// there from construction.
struct PauseRig : testing::EngineRig<> {
  PauseRig() { RegisterPassBlocks(registry); }
  // Counts over a copy that the hub takes under its lock, so it can be called while a run on
  // another thread is still adding events. The result holds for that moment only.
  int CountOf(const std::string& type) const {
    int n = 0;
    for (const std::string& t : hub->Types()) n += t == type;
    return n;
  }
};

// START, then one node of type "X", then END.
constexpr const char* kOneBlock = R"([{"id": "s", "type": "START"}, {"id": "x", "type": "X", "params": {"label": "X"}},
                                      {"id": "e", "type": "END"}])";

// Compared as a whole value, so an OFF that carried one more key, such as a leftover ttl or
// duration, would fail the tests that use it.
const json::Value kInternalOff = json::Map({{"internal", true}});

TEST(EnginePause, PausingTwiceSwitchesOffOnceAndSparesAtomicDevices) {
  PauseRig rig;
  rig.engine->RegisterActiveDevice("pump", "ON", json::Map({{"ttl", 65000}, {"duration", 60}}));
  rig.engine->RegisterActiveDevice("mixer", "ON", json::Map({{"ttl", 65000}, {"duration", 60}, {"atomic", true}}));
  rig.engine->RegisterActiveDevice("light", "ON", json::Map({{"atomic", "yes"}}));  // not the boolean true
  ::testing::internal::CaptureStdout();
  // The second pause comes after the first has finished switching. It finds the engine already
  // paused and must add neither an event nor a second round of OFFs.
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(rig.engine->IsPaused());
  EXPECT_EQ(rig.CountOf("ENGINE_PAUSED"), 1);
  std::vector<RecordedEvent> ev = rig.hub->Events();
  // One event in total: the OFFs sent by a pause leave no event of their own in the hub.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Handle, "system");
  EXPECT_TRUE(ev[0].Payload.is_null());
  std::vector<AdapterCommand> cmds = rig.adapter->Commands();
  ASSERT_EQ(cmds.size(), 2u);
  // The OFFs go out in order of device name, not of registration: pump was registered first, yet
  // light comes before it. The mixer is missing because its atomic is the boolean true.
  EXPECT_EQ(cmds[0].DeviceID, "light");
  EXPECT_EQ(cmds[1].DeviceID, "pump");
  for (const AdapterCommand& c : cmds) {
    EXPECT_EQ(c.Action, "OFF");
    EXPECT_EQ(c.Params, kInternalOff);
  }
  EXPECT_NE(console.find("[ENGINE] Skipping Safety Shutdown for Atomic Device mixer\n"), std::string::npos);
  // The journal itself is kept.
  EXPECT_EQ(rig.engine->GetActiveDevices(),
            (std::map<std::string, std::string>{{"light", "ON"}, {"mixer", "ON"}, {"pump", "ON"}}));
}

// The journal holds a device on purpose: a resume that failed to check for a pause would send its
// ON again and be caught here.
TEST(EnginePause, ResumeWithoutAPauseDoesNothing) {
  PauseRig rig;
  rig.engine->RegisterActiveDevice("pump", "ON", json::Value());
  rig.engine->ResumeFromPause();
  rig.engine->WaitSwitched();
  EXPECT_TRUE(rig.hub->Events().empty());
  EXPECT_TRUE(rig.adapter->Commands().empty());
  EXPECT_FALSE(rig.engine->IsPaused());
}

// Journals `params` for "dev", pauses `before` later, resumes five minutes after that: the
// command the resume sends for "dev", if any.
std::optional<AdapterCommand> ResumedCommand(const json::Value& params, std::chrono::seconds before,
                                             std::string* console = nullptr) {
  PauseRig rig;
  rig.engine->RegisterActiveDevice("dev", "ON", params);
  // This is the time the device has really run. The five minutes added after the pause must not
  // count towards it.
  rig.clock->Advance(before);
  ::testing::internal::CaptureStdout();
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  rig.clock->Advance(5min);
  rig.engine->ResumeFromPause();
  rig.engine->WaitSwitched();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Handed over before the checks below, so the caller has the console text even when no command
  // comes back.
  if (console != nullptr) *console = out;
  EXPECT_EQ(rig.hub->Types(), (std::vector<std::string>{"ENGINE_PAUSED", "ENGINE_RESUMED"}));
  EXPECT_FALSE(rig.engine->IsPaused());
  std::vector<AdapterCommand> cmds = rig.adapter->Commands();
  EXPECT_GE(cmds.size(), 1u);
  // EXPECT_GE does not leave the function, so this return keeps cmds[0] from being read on an
  // empty list.
  if (cmds.empty()) return std::nullopt;
  EXPECT_EQ(cmds[0].Action, "OFF");
  // The pause's OFF alone means that the resume chose not to restore the device.
  if (cmds.size() < 2) return std::nullopt;
  return cmds[1];
}

TEST(EnginePause, ATimedEntryResumesForTheTimeLeft) {
  std::string console;
  // The ttl in milliseconds wins over the duration in seconds: 65000 gives 65 s, less the 10 s run
  // makes 55, where the duration would have given 50. Both fields are rewritten to the time left,
  // and speed passes through untouched.
  std::optional<AdapterCommand> cmd =
      ResumedCommand(json::Map({{"ttl", 65000}, {"duration", 60}, {"speed", 80}}), 10s, &console);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->Action, "ON");
  EXPECT_EQ(cmd->Params, json::Map({{"ttl", 55000}, {"duration", 55}, {"speed", 80}}));
  EXPECT_TRUE(cmd->Params["duration"].is_number_integer());
  EXPECT_TRUE(cmd->Params["ttl"].is_number_integer());
  // Elapsed is 10s although the clock has moved 5 minutes and 10 seconds since the device was
  // registered; the pause is reported on a line of its own.
  EXPECT_NE(console.find("[RESUME] Restoring device dev for 55s (Elapsed: 10s)\n"), std::string::npos) << console;
  EXPECT_NE(console.find("[RESUME] Resuming after 5m0s pause.\n"), std::string::npos) << console;
}

TEST(EnginePause, RunTimesOfJournalEntries) {
  struct Case {
    const char* name;
    json::Value params;
    std::chrono::seconds before;
    std::optional<std::int64_t> duration;  // of the resumed command; none: not re-sent
  };
  // The expected value is the whole seconds of the run time less the time before the pause:
  // 65999.9 ms gives 65, less 5 is 60; 12.9 s gives 12, less 2 is 10. The limit lies between 2 s
  // left, which is restored, and 1 s left, which is skipped. The last row must clamp to the
  // largest 64-bit count of milliseconds, as 1e300 has no integer value of that size.
  const std::vector<Case> cases = {
      {"duration without ttl", json::Map({{"duration", 30}}), 0s, 30},
      {"ttl below a second falls back to duration", json::Map({{"ttl", 999}, {"duration", 20}}), 0s, 20},
      {"float ttl truncated", json::Map({{"ttl", 65999.9}}), 5s, 60},
      {"float duration truncated", json::Map({{"duration", 12.9}}), 2s, 10},
      {"2 s left is restored", json::Map({{"duration", 12}}), 10s, 2},
      {"1 s left is not", json::Map({{"duration", 12}}), 11s, std::nullopt},
      {"nothing left is not", json::Map({{"duration", 12}}), 40s, std::nullopt},
      {"a huge ttl saturates", json::Map({{"ttl", 1e300}}), 0s, std::numeric_limits<std::int64_t>::max() / 1000},
  };
  for (const Case& c : cases) {
    std::string console;
    std::optional<AdapterCommand> cmd = ResumedCommand(c.params, c.before, &console);
    if (!c.duration) {
      EXPECT_FALSE(cmd.has_value()) << c.name;
      // The skip must also be reported, so that a missing command is known to be a decision and
      // not a lost send. The text after "remaining " is left open, since it differs from case to
      // case.
      EXPECT_NE(console.find("[RESUME] Skipping device dev (remaining "), std::string::npos) << c.name;
      continue;
    }
    // A failure here ends the whole table, not just this case, because the lines below read
    // through the optional.
    ASSERT_TRUE(cmd.has_value()) << c.name;
    EXPECT_EQ(cmd->Params["duration"], *c.duration) << c.name;
    // Outside the saturated row, ttl must be the same time as duration in milliseconds, for
    // example 60 and 60000, even where the entry had only one of them.
    if (*c.duration < std::numeric_limits<std::int64_t>::max() / 1000) {
      EXPECT_EQ(cmd->Params["ttl"], *c.duration * 1000) << c.name;
    }
  }
}

// A ttl that is not a number, with no duration beside it, gives no run time. The 10 s already run
// then change nothing, and the resume must not add a duration or rewrite the ttl.
TEST(EnginePause, AnUntimedEntryIsResentUnchanged) {
  const json::Value params = json::Map({{"value", 40}, {"ttl", "soon"}});
  std::optional<AdapterCommand> cmd = ResumedCommand(params, 10s);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->Action, "ON");
  EXPECT_EQ(cmd->Params, params);
}

// A board slow to take a resume's ON must not hold a stop, which reads the journal to switch the
// run's devices off.
TEST(EnginePause, TheJournalCanBeReadWhileAResumesOnWaitsForItsBoard) {
  PauseRig rig;
  rig.engine->RegisterActiveDevice("pump", "ON", json::Map({{"duration", 60}}));
  ::testing::internal::CaptureStdout();
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  // Armed only now, and for "ON" only, so the command held is the one the resume sends.
  rig.adapter->HoldNext("ON");
  // Runs on a thread of its own, so that a resume which waits for its held command cannot block
  // the test itself.
  std::thread resume([&] { rig.engine->ResumeFromPause(); });
  rig.adapter->WaitUntilHeld();
  auto read = std::async(std::launch::async, [&] { return rig.engine->GetActiveDevices(); });
  // The time limit turns a read that is stuck behind the board into a failed check while the ON is
  // still held.
  const bool answered = read.wait_for(60s) == std::future_status::ready;
  // Release and join come before the ASSERT below: that one returns from the test on failure, and
  // destroying a std::thread that is still joinable ends the program.
  rig.adapter->Release();
  resume.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answered) << "the journal read waited for the board";
  EXPECT_EQ(read.get(), (std::map<std::string, std::string>{{"pump", "ON"}}));
}

TEST(EnginePause, AnAtomicEntryKeepsRunningAndIsRestoredLikeTheOthers) {
  PauseRig rig;
  rig.engine->RegisterActiveDevice("mixer", "ON", json::Map({{"duration", 60}, {"atomic", true}}));
  rig.clock->Advance(20s);
  ::testing::internal::CaptureStdout();
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  // No OFF for an atomic device, so the single command checked further down is the resume's ON.
  EXPECT_TRUE(rig.adapter->Commands().empty());
  rig.clock->Advance(1min);
  rig.engine->ResumeFromPause();
  rig.engine->WaitSwitched();
  ::testing::internal::GetCapturedStdout();
  std::vector<AdapterCommand> cmds = rig.adapter->Commands();
  ASSERT_EQ(cmds.size(), 1u);
  // 60 s less the 20 s before the pause leaves 40. The minute of the pause is not deducted,
  // although the device was not switched off during it.
  EXPECT_EQ(cmds[0].Params, json::Map({{"atomic", true}, {"duration", 40}, {"ttl", 40000}}));
}

// A resume shifts the entry's start by the length of the pause, so only running time adds up: 100
// - 10 = 90 at the first resume, then 90 - 20 = 70 at the second. Without the shift, the first
// hour would count as run time and the second resume would find nothing left.
TEST(EnginePause, EachPauseMovesTheStartForward) {
  PauseRig rig;
  rig.engine->RegisterActiveDevice("dev", "ON", json::Map({{"duration", 100}}));
  ::testing::internal::CaptureStdout();
  rig.clock->Advance(10s);
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  rig.clock->Advance(1h);
  rig.engine->ResumeFromPause();
  rig.engine->WaitSwitched();
  rig.clock->Advance(20s);
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  rig.clock->Advance(1h);
  rig.engine->ResumeFromPause();
  rig.engine->WaitSwitched();
  ::testing::internal::GetCapturedStdout();
  std::vector<AdapterCommand> cmds = rig.adapter->Commands();
  ASSERT_EQ(cmds.size(), 4u);
  // The commands alternate OFF, ON, OFF, ON, so the resumes are at 1 and 3.
  EXPECT_EQ(cmds[1].Params["duration"], 90);
  EXPECT_EQ(cmds[3].Params["duration"], 70);
}

TEST(EnginePause, OffAndPulseOffLeaveTheJournal) {
  PauseRig rig;
  rig.engine->RegisterActiveDevice("a", "ON", json::Value());
  rig.engine->RegisterActiveDevice("b", "PULSE_ON", json::Map({{"duration", 2}}));
  rig.engine->RegisterActiveDevice("c", "SET_SPEED", json::Map({{"value", 40}}));
  // Registering an OFF or a PULSE_OFF removes the device's entry instead of storing a new action.
  // "c" has had neither and stays until it is unregistered by name.
  rig.engine->RegisterActiveDevice("a", "OFF", json::Value());
  rig.engine->RegisterActiveDevice("b", "PULSE_OFF", json::Value());
  EXPECT_EQ(rig.engine->GetActiveDevices(), (std::map<std::string, std::string>{{"c", "SET_SPEED"}}));
  rig.engine->UnregisterDevice("c");
  EXPECT_TRUE(rig.engine->GetActiveDevices().empty());
}

TEST(EnginePause, APausedRunWaitsBeforeItsNextNodeUntilResumed) {
  PauseRig rig;
  auto flow = rig.Compile(R"([{"id": "s", "type": "START"}, {"id": "e", "type": "END"}])",
                          R"([{"id": "1", "source": "s", "target": "e"}])");
  ::testing::internal::CaptureStdout();
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  // Declared before the thread that writes it: a jthread joins when destroyed, so the status
  // outlives the run even if the test returns early. It is read only after the join.
  Status st;
  std::jthread run([&] { st = rig.engine->Run({}, flow); });
  // A paused run still announces FLOW_START and then waits ahead of its first node. Resuming only
  // after that event fixes the order checked below, with ENGINE_RESUMED before the first
  // NODE_START.
  rig.hub->WaitFor("FLOW_START");
  rig.engine->ResumeFromPause();
  rig.engine->WaitSwitched();
  run.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(rig.hub->Types(), (std::vector<std::string>{"ENGINE_PAUSED", "FLOW_START", "ENGINE_RESUMED", "NODE_START",
                                                        "NODE_SUCCESS", "NODE_START", "NODE_SUCCESS", "FLOW_FINISH"}));
}

TEST(EnginePause, StoppingAPausedRunEndsItWithoutAResume) {
  PauseRig rig;
  auto flow = rig.Compile(R"([{"id": "s", "type": "START"}])");
  rig.engine->RegisterActiveDevice("pump", "ON", json::Value());
  ::testing::internal::CaptureStdout();
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  std::stop_source stop;
  Status st;
  std::jthread run([&] { st = rig.engine->Run(stop.get_token(), flow); });
  rig.hub->WaitFor("FLOW_START");
  // The stop has to wake the run out of its wait for a resume; otherwise the join below would
  // hang.
  stop.request_stop();
  run.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error()));
  EXPECT_EQ(rig.hub->Types(), (std::vector<std::string>{"ENGINE_PAUSED", "FLOW_START"}));
  // A resume after the stop switches nothing on again.
  rig.engine->ResumeFromPause();
  rig.engine->WaitSwitched();
  ::testing::internal::GetCapturedStdout();
  std::vector<AdapterCommand> cmds = rig.adapter->Commands();
  // The one command is the OFF of the pause. An ON from the late resume would be a second.
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Action, "OFF");
}

// A block that switches "pump" on through the engine's switching command.
void RegisterSwitchOn(PauseRig& rig, std::function<void()> before = nullptr) {
  // The hook runs inside the block just before the send, which lets a test change the engine's
  // state at exactly that point. It is captured by value because the block runs after this
  // function has returned. A refused or failed switch becomes the block's error and so reaches the
  // run.
  RegisterFunc(rig.registry, "X", [before](std::stop_token stop, EngineContext& ctx) -> Result<BlockOutcome> {
    if (before) before();
    Result<json::Value> reply = ctx.SwitchDevice(stop, "pump", "ON", json::Map({{"speed", 1}}), Journal::Register);
    if (!reply) return reply.error();
    return BlockOutcome{};
  });
}

TEST(EngineSwitching, AnOnInFlightDuringAPauseLandsBeforeThePausesOff) {
  PauseRig rig;
  RegisterSwitchOn(rig);
  auto flow = rig.Compile(kOneBlock, kThroughXEdges);
  rig.adapter->HoldNext("ON");
  std::stop_source stop;
  Status st;
  ::testing::internal::CaptureStdout();
  std::jthread run([&] { st = rig.engine->Run(stop.get_token(), flow); });
  rig.adapter->WaitUntilHeld();
  // The pause is taken at once, while the "ON" is on its way; its OFF waits for the ON's reply.
  rig.engine->Pause();
  EXPECT_TRUE(rig.engine->IsPaused());
  // The paused state is visible at once, but the event comes only with the switching, which is
  // queued behind the ON still held in the adapter.
  EXPECT_EQ(rig.CountOf("ENGINE_PAUSED"), 0);
  rig.adapter->Release();
  rig.engine->WaitSwitched();
  // The engine is still paused, so the run would wait ahead of its END node for good; the stop
  // lets the join return.
  stop.request_stop();
  run.join();
  ::testing::internal::GetCapturedStdout();
  std::vector<AdapterCommand> cmds = rig.adapter->Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].Action, "ON");
  EXPECT_EQ(cmds[1].Action, "OFF");
  EXPECT_EQ(cmds[1].Params, kInternalOff);
}

TEST(EngineSwitching, AnOnInFlightDuringAStopLandsBeforeTheSweepsOff) {
  PauseRig rig;
  RegisterSwitchOn(rig);
  auto flow = rig.Compile(kOneBlock, kThroughXEdges);
  rig.adapter->HoldNext("ON");
  std::stop_source stop;
  Status st;
  ::testing::internal::CaptureStdout();
  std::jthread run([&] { st = rig.engine->Run(stop.get_token(), flow); });
  rig.adapter->WaitUntilHeld();
  stop.request_stop();
  std::map<std::string, std::string> swept;
  // The sweep has to wait for the ON in flight, which this thread releases on the next line, so it
  // needs a thread of its own. Whether it starts before or after the release, its OFF must come
  // second.
  std::jthread sweeper([&] { swept = rig.engine->SwitchOffActiveDevices(); });
  rig.adapter->Release();
  sweeper.join();
  run.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(IsCancelledError(st.error()));
  // The sweep returns what it found in the journal, with the action that had switched the device
  // on. The entry was therefore there while the ON was still unanswered or had just landed.
  EXPECT_EQ(swept, (std::map<std::string, std::string>{{"pump", "ON"}}));
  std::vector<AdapterCommand> cmds = rig.adapter->Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].Action, "ON");
  EXPECT_EQ(cmds[1].Action, "OFF");
  EXPECT_EQ(cmds[1].DeviceID, "pump");
}

TEST(EngineSwitching, ABlockReachingItsSendAfterTheStopSendsNothing) {
  PauseRig rig;
  std::stop_source stop;
  // The stop is requested from within the block, on the run's own thread, so it falls between the
  // start of the block and its send each time, with no race. The refused ON must leave no journal
  // entry either.
  RegisterSwitchOn(rig, [&] { stop.request_stop(); });
  ::testing::internal::CaptureStdout();
  Status st = rig.engine->Run(stop.get_token(), rig.Compile(kOneBlock, kThroughXEdges));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error()));
  EXPECT_TRUE(rig.adapter->Commands().empty());
  EXPECT_TRUE(rig.engine->GetActiveDevices().empty());
}

TEST(EngineSwitching, ASwitchOnWhilePausedWaitsForTheResume) {
  PauseRig rig;
  ::testing::internal::CaptureStdout();
  rig.engine->Pause();
  rig.engine->WaitSwitched();
  // Starts as an error, so a good reply can only have come from SwitchDevice.
  Result<json::Value> reply = Error("not sent");
  // The thread may get there before or after the resume, and the checks hold for both. The journal
  // is empty at the pause, so no OFF is sent; a second command would mean that the resume had sent
  // the waiting ON as well.
  std::jthread block([&] { reply = rig.engine->SwitchDevice({}, "pump", "ON", json::Value(), Journal::Register); });
  rig.engine->ResumeFromPause();
  rig.engine->WaitSwitched();
  block.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply.ok());
  // Whenever the block got there, its "ON" went out after the pause had ended.
  EXPECT_EQ(rig.adapter->Commands().size(), 1u);
  EXPECT_EQ(rig.engine->GetActiveDevices(), (std::map<std::string, std::string>{{"pump", "ON"}}));
}

TEST(EngineSwitching, ASwitchOffGoesOutAfterTheStopAndLeavesTheJournal) {
  PauseRig rig;
  std::stop_source stop;
  ASSERT_TRUE(rig.engine->SwitchDevice(stop.get_token(), "pump", "ON", json::Value(), Journal::Register).ok());
  stop.request_stop();
  // Uses the same stopped token as the refused ON further down: a stop blocks switching on, not
  // switching off, so a block can still turn its device off on the way out.
  Result<json::Value> reply =
      rig.engine->SwitchDevice(stop.get_token(), "pump", "OFF", json::Value(), Journal::Unregister);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, json::Map({{"ok", true}}));
  EXPECT_TRUE(rig.engine->GetActiveDevices().empty());
  std::vector<AdapterCommand> cmds = rig.adapter->Commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1].Action, "OFF");
  // And a switch-on after the stop is refused.
  Result<json::Value> late = rig.engine->SwitchDevice(stop.get_token(), "pump", "ON", json::Value(), Journal::Register);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(IsCancelledError(late.error()));
  EXPECT_EQ(rig.adapter->Commands().size(), 2u);
}

// A stop that lands while a resume's ON is at the board: the stop's sweep goes out after that ON,
// so the device ends OFF.
TEST(EnginePause, AStopDuringAResumesOnSwitchesTheDeviceOffAfterIt) {
  PauseRig rig;
  auto flow = rig.Compile(R"([{"id": "s", "type": "START"}])");
  rig.engine->RegisterActiveDevice("pump", "ON", json::Value());
  ::testing::internal::CaptureStdout();
  rig.engine->Pause();
  std::stop_source stop;
  Status st;
  std::jthread run([&] { st = rig.engine->Run(stop.get_token(), flow); });
  rig.hub->WaitFor("FLOW_START");
  // Armed before the resume, so that its ON cannot slip past. The OFF of the pause may still be
  // under way, but the hold matches "ON" only.
  rig.adapter->HoldNext("ON");
  rig.engine->ResumeFromPause();
  rig.adapter->WaitUntilHeld();
  stop.request_stop();
  std::map<std::string, std::string> swept;
  std::jthread sweeper([&] { swept = rig.engine->SwitchOffActiveDevices(); });
  rig.adapter->Release();
  sweeper.join();
  run.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(IsCancelledError(st.error()));
  EXPECT_EQ(swept, (std::map<std::string, std::string>{{"pump", "ON"}}));
  std::vector<std::string> actions;
  for (const AdapterCommand& c : rig.adapter->Commands()) actions.push_back(c.DeviceID + " " + c.Action);
  // In order: the pause, the resume, the sweep. With the last two swapped, the pump would be left
  // running after the stop.
  EXPECT_EQ(actions, (std::vector<std::string>{"pump OFF", "pump ON", "pump OFF"}));
}

// Out of threads, the switch task cannot start: every job runs on its caller, in the callers'
// order, and a pause and a resume still switch off and on again without waiting on themselves.
TEST(EngineSwitching, WithoutItsOwnThreadTheSwitchingRunsOnTheCallersInOrder) {
  PauseRig rig;
  // Replaces the rig's engine before anything has used it, keeping the same hub, adapter and clock
  // so the recordings still apply.
  rig.engine = std::make_shared<Engine>(EngineOptions{
      .Hardware = rig.adapter, .Telemetry = rig.hub, .Clock = rig.clock, .StartSwitchTask = [](std::function<void()>) {
        return Result<std::thread>(Error("cannot start a thread: no more threads"));
      }});
  ::testing::internal::CaptureStdout();
  // The calls run on another thread so that this one can put a limit on the wait: with no switch
  // task, a pause that waited for its own job would never return.
  auto done = std::async(std::launch::async, [&] {
    EXPECT_TRUE(rig.engine->SwitchDevice({}, "pump", "ON", json::Value(), Journal::Register).ok());
    rig.engine->Pause();
    rig.engine->ResumeFromPause();
    rig.engine->Pause();
    rig.engine->WaitSwitched();
  });
  const bool finished = done.wait_for(60s) == std::future_status::ready;
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished) << "a pause or a resume waited on itself";
  EXPECT_TRUE(rig.engine->IsPaused());
  std::vector<std::string> actions;
  for (const AdapterCommand& c : rig.adapter->Commands()) actions.push_back(c.DeviceID + " " + c.Action);
  // The device stays journalled throughout, so the resume restores it and the second pause
  // switches it off again.
  EXPECT_EQ(actions, (std::vector<std::string>{"pump ON", "pump OFF", "pump ON", "pump OFF"}));
  EXPECT_EQ(rig.hub->Types(), (std::vector<std::string>{"ENGINE_PAUSED", "ENGINE_RESUMED", "ENGINE_PAUSED"}));
}

// With no hardware set, the send fails, but the entry made for it is kept. An entry therefore says
// that an ON was attempted, not that the device answered.
TEST(EngineSwitching, AFailedSwitchOnStaysJournalled) {
  auto engine = std::make_shared<Engine>(EngineOptions{});
  Result<json::Value> reply = engine->SwitchDevice({}, "pump", "ON", json::Value(), Journal::Register);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), "hw nil");
  EXPECT_EQ(engine->GetActiveDevices(), (std::map<std::string, std::string>{{"pump", "ON"}}));
}

}  // namespace
}  // namespace vm::automation
