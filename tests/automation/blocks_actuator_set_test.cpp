/*
 * Tests the block that switches a device, either with one command or for a limited time between
 * two commands. DeviceRun stands in for the engine: it records commands, sleeps and events, runs
 * its own clock, and answers estimates, replies and sensor readings as a test sets them. A timed
 * run sends its first command, counts down in half-second slices and sends the closing one, and
 * the tests step in through the sleep, pause and event hooks. Much of the checking concerns the
 * journal of active devices, which must name a device exactly while it may be running because of
 * the block.
 */
#include "automation/blocks/actuator_set_block.h"

#include <gtest/gtest.h>

#include "automation/device_run.h"

namespace vm::automation {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::DeviceRun;
using testing::SentCommand;

// Builds the block the way the engine gets it, through its factory from a node with JSON params.
// The node always has the same ID, since the tests tell devices apart by deviceId.
std::shared_ptr<BlockExecutor> MakeActuatorSet(const std::string& params) {
  Node node;
  node.ID = "a1";
  node.Type = "ACTUATOR_SET";
  node.Params = json::Parse(params);
  Result<std::shared_ptr<BlockExecutor>> b = NewActuatorSetBlock(node);
  EXPECT_TRUE(b.ok()) << b.error().Message();
  return *b;
}

json::Value Params(const char* text) { return json::Parse(text); }

// What reached the device, as "<action> <params>" lines; "+"/"-" marks journalling/unjournalling.
std::vector<std::string> Sent(const DeviceRun& run) {
  std::vector<std::string> out;
  for (const SentCommand& c : run.Commands) {
    // The sign comes from the journal operation sent along with the command; "?" marks a command
    // that carries none. A pump switched on without parameters reads "+p1 ON {}".
    std::string line = c.Switching ? (c.JournalOp == Journal::Register ? "+" : "-") : "?";
    line += c.DeviceID + " " + c.Action + " " + json::Dump(c.Params);
    out.push_back(std::move(line));
  }
  return out;
}

// The estimate the hardware gives for a pump calibrated at `mlPerSecond`.
auto PumpEstimate(double mlPerSecond) {
  return [mlPerSecond](const std::string&, const std::string& action,
                       const json::Value& params) -> Result<DurationEstimate> {
    // For these two the run time is simply the duration parameter, and no volume is given.
    if (action == "STOP_FOR" || action == "PAUSE") return DurationEstimate{json::GetNumber(params, "duration"), 0};
    // PULSE_OFF lands here too and gets an empty estimate. It still runs timed below, so its run
    // time comes from its own duration.
    if (action != "DOSE") return DurationEstimate{};
    // The unit is checked before the calibration, so a dose without a unit reports the unit even
    // on a pump with rate 0.
    if (json::GetString(params, "unit").empty()) return Error("missing unit for DOSE estimation");
    if (mlPerSecond <= 0) return Error("missing flow_rate calibration");
    const double ml = json::GetNumber(params, "amount");
    // 50 ml at 5 ml per second gives 10 s.
    return DurationEstimate{ml / mlPerSecond, ml};
  };
}

// Returns a copy of the clock, to be taken before the run so that the elapsed time can be measured
// afterwards.
std::chrono::system_clock::time_point Start(const DeviceRun& run) { return run.Clock; }

TEST(ActuatorSetBlock, APulseRunsTimedAndSwitchesOffAfterItsDuration) {
  DeviceRun run;
  const auto start = Start(run);
  Result<BlockOutcome> out =
      MakeActuatorSet(R"({"deviceId": "p1", "action": "PULSE_ON", "duration": 10})")->Execute({}, run);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // PULSE_ON becomes a plain ON with a closing OFF. The ttl is the run time plus a margin of 5 s
  // in milliseconds: 10 s + 5 s = 15000. If the OFF never arrived, the command would still carry a
  // limit longer than the planned run.
  EXPECT_EQ(Sent(run), (std::vector<std::string>{R"(+p1 ON {"duration":10,"ttl":15000})", R"(-p1 OFF {})"}));
  EXPECT_EQ(run.Clock - start, seconds(10));
  // Ten seconds are waited in 20 slices of 500 ms, which gives stops and pauses a chance between
  // slices.
  EXPECT_EQ(run.Sleeps, std::vector<nanoseconds>(20, milliseconds(500)));
  EXPECT_TRUE(run.ActiveDevices.empty());
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Type, "ACTUATOR_SET");
  // The event carries the action as configured, PULSE_ON, and only the planned duration. The
  // result returned below splits the time further into effective, paused and wall clock.
  EXPECT_EQ(
      run.Events[0].Payload,
      json::Map({{"inputs",
                  json::Map({{"deviceId", "p1"}, {"action", "PULSE_ON"}, {"params", Params(R"({"duration": 10})")}})},
                 {"outputs", json::Map({{"duration", 10.0}})}}));
  EXPECT_EQ(out->Handle, "");
  EXPECT_EQ(out->Result["outputs"],
            Params(R"({"duration": 10, "effectiveDuration": 10, "pausedDuration": 0, "wallClockDuration": 10})"));
}

TEST(ActuatorSetBlock, TheDurationUnitIsOnlyWording) {
  DeviceRun run;
  ASSERT_TRUE(MakeActuatorSet(R"({"deviceId": "p1", "action": "RUN_FOR", "duration": 1.5, "durationUnit": "min"})")
                  ->Execute({}, run)
                  .ok());
  // The 1.5 counts as seconds despite the unit "min": 1500 ms plus the 5000 ms margin makes 6500,
  // and the wait takes three slices.
  EXPECT_EQ(Sent(run), (std::vector<std::string>{R"(+p1 ON {"duration":1.5,"ttl":6500})", R"(-p1 OFF {})"}));
  EXPECT_EQ(run.Sleeps, (std::vector<nanoseconds>{milliseconds(500), milliseconds(500), milliseconds(500)}));
}

TEST(ActuatorSetBlock, ADoseRunsForTheEstimatedTimeAndReportsTheVolume) {
  DeviceRun run;
  run.Estimate = PumpEstimate(5);
  Result<BlockOutcome> out =
      MakeActuatorSet(R"({"deviceId": "d1", "action": "DOSE", "amount": 50, "amountUnit": "ml", "atomic": true})")
          ->Execute({}, run);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The estimate gets the amount under two names, "amount" and "value", with the unit beside them.
  EXPECT_EQ(run.EstimateParams.at(0), Params(R"({"amount": 50, "unit": "ml", "value": 50})"));
  // The switch-on carries the run time, not the dose: the board only switches.
  EXPECT_EQ(Sent(run),
            (std::vector<std::string>{R"(+d1 ON {"atomic":true,"duration":10,"ttl":15000})", R"(-d1 OFF {})"}));
  const json::Value& inputs = out->Result["inputs"];
  // The estimated time and volume are added to the reported inputs, while "params" there keeps the
  // dose as it was asked for.
  EXPECT_EQ(inputs["estimatedDuration"], 10.0);
  EXPECT_EQ(inputs["targetMl"], 50.0);
  EXPECT_EQ(inputs["params"], Params(R"({"amount": 50, "unit": "ml", "value": 50})"));
  EXPECT_EQ(out->Result["outputs"], Params(R"({"duration": 10, "effectiveDuration": 10, "pausedDuration": 0,
                                              "wallClockDuration": 10, "targetMl": 50, "targetUnit": "ml"})"));
  // An atomic run does not look at pauses.
  EXPECT_EQ(run.CheckPauseCalls, 0);
}

TEST(ActuatorSetBlock, ADoseWhoseRunTimeCannotBeEstimatedFailsBeforeAnythingIsSent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"deviceId": "d1", "action": "DOSE", "amount": 5, "amountUnit": "ml"})",
       "actuator command failed: missing flow_rate calibration"},
      {R"({"deviceId": "d1", "action": "DOSE", "amount": 5})",
       "actuator command failed: missing unit for DOSE estimation"},
  };
  for (const auto& [params, want] : cases) {
    SCOPED_TRACE(params);
    DeviceRun run;
    run.Estimate = PumpEstimate(0);
    Result<BlockOutcome> out = MakeActuatorSet(params)->Execute({}, run);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), want);
    // The message is prefixed, and the original error stays reachable as the cause.
    ASSERT_NE(out.error().Cause(), nullptr);
    EXPECT_TRUE(run.Commands.empty());
    EXPECT_TRUE(run.Events.empty());
    // The estimate comes before the switch-on, so its failure leaves no command, no event and no
    // journal entry behind.
    EXPECT_TRUE(run.ActiveDevices.empty());
  }
}

TEST(ActuatorSetBlock, ADoseOfNothingSwitchesOnAndAtOnceOff) {
  DeviceRun run;
  // An empty estimate has both zero time and zero volume, yet DOSE still counts as a timed action
  // and gets its closing OFF.
  run.Estimate = [](const std::string&, const std::string&, const json::Value&) -> Result<DurationEstimate> {
    return DurationEstimate{};
  };
  Result<BlockOutcome> out =
      MakeActuatorSet(R"({"deviceId": "d1", "action": "DOSE", "amount": 0, "amountUnit": "ml"})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  // With a run time of 0 the ttl is the margin alone.
  EXPECT_EQ(Sent(run), (std::vector<std::string>{R"(+d1 ON {"duration":0,"ttl":5000})", R"(-d1 OFF {})"}));
  EXPECT_TRUE(run.Sleeps.empty());
  // A volume of zero is not reported as a target.
  EXPECT_FALSE(out->Result["inputs"].contains("targetMl"));
  EXPECT_EQ(out->Result["outputs"],
            Params(R"({"duration": 0, "effectiveDuration": 0, "pausedDuration": 0, "wallClockDuration": 0})"));
}

TEST(ActuatorSetBlock, ANegativeDurationRunsNothingAndKeepsTheFailsafeMargin) {
  DeviceRun run;
  Result<BlockOutcome> out =
      MakeActuatorSet(R"({"deviceId": "p1", "action": "PULSE_ON", "duration": -5})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  // The run time is clamped to 0 before the ttl is worked out; unclamped, -5 s would use up the
  // whole 5 s margin. The reported inputs still show the -5.
  EXPECT_EQ(Sent(run), (std::vector<std::string>{R"(+p1 ON {"duration":0,"ttl":5000})", R"(-p1 OFF {})"}));
  EXPECT_EQ(out->Result["inputs"]["params"], Params(R"({"duration": -5})"));
  EXPECT_TRUE(run.Sleeps.empty());
}

TEST(ActuatorSetBlock, CommandParametersOfUntimedCommands) {
  struct Case {
    std::string params;
    std::string want;  // the one command sent
  };
  // A safetyTtl becomes milliseconds: 10 sec gives 10000, 1.5 min gives 90000, and a value without
  // a unit is taken as it stands. An unknown unit, an unresolved template or a value below 1 ms
  // sends no ttl at all, and neither do the switch-off actions. SET_SPEED with value 0, be it
  // given, missing or unresolved, counts as switching off. The variable 62.54321 is cut to four
  // decimals, 62.5432. The amount mode DOSES overrides the unit "ml".
  const std::vector<Case> cases = {
      {R"({"action": "ON", "safetyTtl": 10, "safetyTtlUnit": "sec"})", R"(+r1 ON {"ttl":10000})"},
      {R"({"action": "ON", "safetyTtl": "10"})", R"(+r1 ON {"ttl":10})"},
      {R"({"action": "ON", "safetyTtl": 1.5, "safetyTtlUnit": "min"})", R"(+r1 ON {"ttl":90000})"},
      {R"({"action": "ON", "safetyTtl": 10, "safetyTtlUnit": "weeks"})", R"(+r1 ON {})"},
      {R"({"action": "ON", "safetyTtl": "{{ttl}}"})", R"(+r1 ON {})"},
      {R"({"action": "ON", "safetyTtl": 0.4})", R"(+r1 ON {})"},
      {R"({"action": "OFF", "safetyTtl": 10, "safetyTtlUnit": "sec"})", R"(-r1 OFF {})"},
      {R"({"action": "PULSE_OFF", "safetyTtl": 10})", R"(-r1 PULSE_OFF {})"},
      {R"({"action": "SET_SPEED"})", R"(-r1 SET_SPEED {"value":0})"},
      {R"({"action": "SET_SPEED", "amount": 0, "amountUnit": "%"})",
       R"(-r1 SET_SPEED {"amount":0,"unit":"%","value":0})"},
      {R"({"action": "SET_SPEED", "amount": 40, "amountUnit": "%"})",
       R"(+r1 SET_SPEED {"amount":40,"unit":"%","value":40})"},
      {R"({"action": "SET_SPEED", "amount": "{{speed}}"})",
       R"(+r1 SET_SPEED {"amount":62.5432,"unit":"","value":62.5432})"},
      {R"({"action": "SET_SPEED", "amount": "{{gone}}"})", R"(-r1 SET_SPEED {"value":0})"},
      {R"({"action": "FEED", "amount": 2, "amountMode": "DOSES", "amountUnit": "ml"})",
       R"(+r1 FEED {"amount":2,"unit":"doses","value":2})"},
      {R"({"action": "ON", "duration": "{{gone}}"})", R"(+r1 ON {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    DeviceRun run;
    // Only "speed" is defined, so {{gone}} and {{ttl}} stand for variables that cannot be
    // resolved.
    run.Variables["speed"] = json::Value(62.54321);
    json::Value params = json::Parse(c.params);
    params["deviceId"] = "r1";
    Result<BlockOutcome> out = MakeActuatorSet(json::Dump(params))->Execute({}, run);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(Sent(run), std::vector<std::string>{c.want});
    // Only what keeps a device running stays journalled.
    EXPECT_EQ(run.ActiveDevices.count("r1"), c.want[0] == '+' ? 1u : 0u);
    // The reported params must match what was sent: the text of the expected line from its first
    // brace on.
    EXPECT_EQ(json::Dump(out->Result["inputs"]["params"]), c.want.substr(c.want.find('{')));
    EXPECT_EQ(out->Result["outputs"], json::Value::object());
  }
}

TEST(ActuatorSetBlock, AnUntimedCommandAnswersTheDevicesReply) {
  DeviceRun run;
  run.Reply = [](const SentCommand&) -> Result<json::Value> { return Params(R"({"state": "on", "pin": 4})"); };
  Result<BlockOutcome> out = MakeActuatorSet(R"({"deviceId": "r1", "action": "ON"})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Result["outputs"], Params(R"({"state": "on", "pin": 4})"));
  // The event reports a duration of 0 and leaves the device's reply out; only the returned result
  // holds it.
  EXPECT_EQ(run.Events.at(0).Payload["outputs"], json::Map({{"duration", 0.0}}));

  DeviceRun text;
  text.Reply = [](const SentCommand&) -> Result<json::Value> { return json::Value("OK"); };
  Result<BlockOutcome> out2 = MakeActuatorSet(R"({"deviceId": "r1", "action": "ON"})")->Execute({}, text);
  ASSERT_TRUE(out2.ok());
  // A reply that is not a JSON object is dropped, so "outputs" is an object in both cases.
  EXPECT_EQ(out2->Result["outputs"], json::Value::object());
}

TEST(ActuatorSetBlock, FailedCommandsAndTheJournalTheyLeave) {
  struct Case {
    std::string params;
    std::string want;
    bool journalled;
  };
  // An untimed command and the opening ON of a timed run fail with different prefixes. The second
  // case names ON and not RUN_FOR, because ON is what the device was asked to do.
  const std::vector<Case> cases = {
      {R"({"deviceId": "r1", "action": "FLASH"})", "actuator command failed: unknown action FLASH", true},
      {R"({"deviceId": "r1", "action": "RUN_FOR", "duration": 30})", "failed to start actuator: unknown action ON",
       true},
      {R"({"deviceId": "r1", "action": "OFF"})", "actuator command failed: unknown action OFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    DeviceRun run;
    // The command is recorded and then refused, like one that left the program but got an error
    // back.
    run.Reply = [](const SentCommand& cmd) -> Result<json::Value> { return Error("unknown action " + cmd.Action); };
    Result<BlockOutcome> out = MakeActuatorSet(c.params)->Execute({}, run);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.want);
    // A failed opening ON is not followed by an OFF; the journal entry is what remains to get the
    // device switched off later.
    EXPECT_EQ(run.Commands.size(), 1u);
    // A device whose switch-on may have landed stays journalled for the pause and the stop.
    EXPECT_EQ(run.ActiveDevices.count("r1"), c.journalled ? 1u : 0u);
  }
}

TEST(ActuatorSetBlock, ADeviceIsRequired) {
  DeviceRun run;
  auto block = MakeActuatorSet(R"({"action": "ON"})");
  Result<BlockOutcome> out = block->Execute({}, run);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "DeviceID is missing");
  EXPECT_TRUE(run.Commands.empty());
  // Execute checks the device on its own, with its own wording, so running without a prior
  // Validate still sends nothing.
  EXPECT_EQ(block->Validate().error().Message(), "deviceId is required");
  EXPECT_TRUE(MakeActuatorSet(R"({"deviceId": "r1"})")->Validate().ok());
}

TEST(ActuatorSetBlock, APauseHoldsTheCountdownAndLengthensOnlyTheWallClock) {
  for (bool atomic : {false, true}) {
    SCOPED_TRACE(atomic ? "atomic" : "not atomic");
    DeviceRun run;
    const auto start = Start(run);
    // After 40 slices the clock stands at exactly 20 s, and the jump takes it to 50 s, so the
    // condition is met just once. An atomic run does not call this hook and its clock never jumps.
    run.OnCheckPause = [&run, start](std::stop_token) {
      // Paused 20 s into the run, for 30 s.
      if (run.Clock - start == seconds(20)) run.Clock += seconds(30);
      return Status();
    };
    json::Value params = Params(R"({"deviceId": "p1", "action": "RUN_FOR", "duration": 60})");
    params["atomic"] = atomic;
    Result<BlockOutcome> out = MakeActuatorSet(json::Dump(params))->Execute({}, run);
    ASSERT_TRUE(out.ok());
    const json::Value& o = out->Result["outputs"];
    EXPECT_EQ(o["duration"], 60.0);
    EXPECT_EQ(o["effectiveDuration"], 60.0);
    // The 30 s count as paused and not as run time: 60 s effective plus 30 s paused make 90 s on
    // the wall clock.
    EXPECT_EQ(o["pausedDuration"], atomic ? 0.0 : 30.0);
    EXPECT_EQ(o["wallClockDuration"], atomic ? 60.0 : 90.0);
    EXPECT_EQ(run.Clock - start, atomic ? seconds(60) : seconds(90));
    // The device gets no command of its own for the pause: the opening ON and the closing OFF are
    // all that is sent.
    EXPECT_EQ(run.Commands.size(), 2u);
  }
}

TEST(ActuatorSetBlock, TheLastFourSecondsRunThroughAPause) {
  DeviceRun run;
  std::vector<nanoseconds> checkedAt;
  const auto start = Start(run);
  // Notes how far the run had come at each check.
  run.OnCheckPause = [&](std::stop_token) {
    checkedAt.push_back(run.Clock - start);
    return Status();
  };
  ASSERT_TRUE(MakeActuatorSet(R"({"deviceId": "p1", "action": "PULSE_ON", "duration": 10})")->Execute({}, run).ok());
  // Checked before each slice while more than 4 s remained: at 0, 0.5, ..., 5.5 s.
  ASSERT_EQ(checkedAt.size(), 12u);
  // After 6 s exactly 4 s remain, which is no longer more than 4, so the check at 5.5 s is the
  // last.
  EXPECT_EQ(checkedAt.back(), milliseconds(5500));
}

TEST(ActuatorSetBlock, AStopDuringTheCountdownSwitchesTheDeviceOff) {
  DeviceRun run;
  std::stop_source stop;
  // The stop falls into the third slice, with most of the ten seconds still to run.
  run.OnSleep = [&](nanoseconds) {
    if (run.Sleeps.size() == 3) stop.request_stop();
  };
  Result<BlockOutcome> out =
      MakeActuatorSet(R"({"deviceId": "p1", "action": "PULSE_ON", "duration": 10})")->Execute(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  // The closing OFF goes out although the token is already stopped, and it clears the journal. If
  // it were skipped on cancellation, the device would run on until its ttl.
  EXPECT_EQ(Sent(run), (std::vector<std::string>{R"(+p1 ON {"duration":10,"ttl":15000})", R"(-p1 OFF {})"}));
  EXPECT_TRUE(run.ActiveDevices.empty());

  // The same when the stop ends a pause the countdown waits in.
  DeviceRun paused;
  std::stop_source stop2;
  // The check lets four slices pass, then acts like a pause that the stop ends: it requests the
  // stop and answers the cancellation itself.
  paused.OnCheckPause = [&](std::stop_token) -> Status {
    if (paused.Sleeps.size() < 4) return Status();
    stop2.request_stop();
    return CancelledError();
  };
  Result<BlockOutcome> out2 = MakeActuatorSet(R"({"deviceId": "p1", "action": "PULSE_ON", "duration": 10})")
                                  ->Execute(stop2.get_token(), paused);
  ASSERT_FALSE(out2.ok());
  EXPECT_TRUE(IsCancelledError(out2.error()));
  ASSERT_EQ(paused.Commands.size(), 2u);
  EXPECT_EQ(paused.Commands.back().Action, "OFF");
}

TEST(ActuatorSetBlock, ABlockThatReachesItsSendAfterAStopSendsNothing) {
  for (const char* params :
       {R"({"deviceId": "p1", "action": "ON"})", R"({"deviceId": "p1", "action": "PULSE_ON", "duration": 10})",
        R"({"deviceId": "p1", "action": "SET_SPEED", "amount": 30})"}) {
    SCOPED_TRACE(params);
    DeviceRun run;
    std::stop_source stop;
    // The stop is already requested when Execute begins. The journal must stay empty as well,
    // since an entry would claim that the device may be running.
    stop.request_stop();
    Result<BlockOutcome> out = MakeActuatorSet(params)->Execute(stop.get_token(), run);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(IsCancelledError(out.error()));
    EXPECT_TRUE(run.Commands.empty());
    EXPECT_TRUE(run.ActiveDevices.empty());
  }
}

TEST(ActuatorSetBlock, TimedSwitchOffsKeepTheDeviceOffForTheRunTime) {
  struct Case {
    std::string params;
    std::string closingOn;
  };
  // The opening OFF carries neither duration nor ttl. The safety ttl belongs to the closing ON,
  // where 10 min become 600000 ms; PULSE_OFF passes none on, just as it does when sent untimed.
  const std::vector<Case> cases = {
      {R"({"action": "STOP_FOR", "duration": 3})", R"(+c1 ON {})"},
      {R"({"action": "PAUSE", "duration": 3, "safetyTtl": 10, "safetyTtlUnit": "min"})", R"(+c1 ON {"ttl":600000})"},
      {R"({"action": "PULSE_OFF", "duration": 3, "safetyTtl": 10})", R"(+c1 ON {})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    DeviceRun run;
    // A rate of 0 would make a DOSE fail, but these actions need no calibration.
    run.Estimate = PumpEstimate(0);
    std::vector<size_t> journalDuringPause;
    run.OnCheckPause = [&](std::stop_token) {
      journalDuringPause.push_back(run.ActiveDevices.size());
      return Status();
    };
    const auto start = Start(run);
    json::Value params = json::Parse(c.params);
    params["deviceId"] = "c1";
    Result<BlockOutcome> out = MakeActuatorSet(json::Dump(params))->Execute({}, run);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    // The order is the reverse of a pulse: the OFF takes the device out of the journal and the ON
    // puts it back.
    EXPECT_EQ(Sent(run), (std::vector<std::string>{R"(-c1 OFF {})", c.closingOn}));
    EXPECT_EQ(run.Clock - start, seconds(3));
    // Switched on again by the block: journalled like an untimed "ON".
    EXPECT_EQ(run.ActiveDevices, (std::map<std::string, std::string>{{"c1", "ON"}}));
    EXPECT_EQ(out->Result["outputs"],
              Params(R"({"duration": 3, "effectiveDuration": 3, "pausedDuration": 0, "wallClockDuration": 3})"));
    for (size_t n : journalDuringPause) EXPECT_EQ(n, 0u);
  }
}

TEST(ActuatorSetBlock, AStopDuringATimedSwitchOffLeavesTheDeviceOff) {
  DeviceRun run;
  run.Estimate = PumpEstimate(0);
  std::stop_source stop;
  // The stop comes in the second of six slices, while the device is off.
  run.OnSleep = [&](nanoseconds) {
    if (run.Sleeps.size() == 2) stop.request_stop();
  };
  Result<BlockOutcome> out =
      MakeActuatorSet(R"({"deviceId": "c1", "action": "STOP_FOR", "duration": 3})")->Execute(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  // Here a stop suppresses the closing command, while a pulse still sends its OFF. In both cases
  // the device ends up switched off.
  EXPECT_EQ(Sent(run), (std::vector<std::string>{R"(-c1 OFF {})"}));
  EXPECT_TRUE(run.ActiveDevices.empty());
}

TEST(ActuatorSetBlock, AnUntimedStopForIsSentAsItIs) {
  DeviceRun run;
  ASSERT_TRUE(MakeActuatorSet(R"({"deviceId": "c1", "action": "STOP_FOR"})")->Execute({}, run).ok());
  // Without a duration there is nothing to count down, so the action goes out under its own name.
  // It is journalled with "+" like an action that may leave the device running.
  EXPECT_EQ(Sent(run), (std::vector<std::string>{R"(+c1 STOP_FOR {})"}));
}

json::Value FlowMeterReading() {
  return Params(R"({"value": 11.0, "unit": "L/min", "name": "Flow", "type": "FLOW_SENSOR"})");
}

// The stored reading of the pump also describes it: relatedSensorId names the flow meter f1, which
// makes that sensor the witness of the pump's commands.
json::Value PumpReading() {
  return Params(R"({"value": null, "unit": "", "name": "Main pump", "type": "PUMP", "analyticsLabel": "irrigation",
                   "resourceRole": "water", "relatedSensorId": "f1"})");
}

TEST(ActuatorSetBlock, AWitnessSensorIsCapturedBeforeAndAfterTheCommand) {
  DeviceRun run;
  run.LastReadings["p1"] = PumpReading();
  run.LastReadings["f1"] = FlowMeterReading();
  // The readings are used up in order, the first before the command and the second after it.
  run.Readings["f1"] = {0.0, 12.54321};
  Result<BlockOutcome> out = MakeActuatorSet(R"({"deviceId": "p1", "action": "ON"})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  const json::Value& inputs = out->Result["inputs"];
  EXPECT_EQ(inputs["deviceName"], "Main pump");
  EXPECT_EQ(inputs["deviceType"], "PUMP");
  EXPECT_EQ(inputs["analyticsLabel"], "irrigation");
  EXPECT_EQ(inputs["resourceRole"], "water");
  EXPECT_EQ(inputs["relatedSensorId"], "f1");
  // The end value is cut to four decimals like the amounts, and so is the difference: 12.54321 - 0
  // gives 12.5432.
  EXPECT_EQ(inputs["sensor_capture"],
            Params(R"({"sensor_id": "f1", "start_val": 0, "unit": "L/min", "end_val": 12.5432, "delta": 12.5432})"));
  EXPECT_FALSE(out->Result["outputs"].contains("witness_status"));
  EXPECT_EQ(run.EventTypes(), std::vector<std::string>{"ACTUATOR_SET"});
  // The event names the related sensor but not the capture, which is found only in the result.
  EXPECT_FALSE(run.Events[0].Payload["inputs"].contains("sensor_capture"));
  EXPECT_EQ(run.Events[0].Payload["inputs"]["relatedSensorId"], "f1");
}

TEST(ActuatorSetBlock, AWitnessDelayGivesAPreliminaryThenAFinalCapture) {
  DeviceRun run;
  run.LastReadings["p1"] = PumpReading();
  run.LastReadings["f1"] = FlowMeterReading();
  // Three readings for three moments: 1 before the command, 5 right after it and 8 once the delay
  // is over. The preliminary difference is 5 - 1 = 4, the final one 8 - 1 = 7.
  run.Readings["f1"] = {1.0, 5.0, 8.0};
  const auto start = Start(run);
  Result<BlockOutcome> out =
      MakeActuatorSet(R"({"deviceId": "p1", "action": "ON", "witnessDelay": 30, "witnessDelayUnit": "sec"})")
          ->Execute({}, run);
  ASSERT_TRUE(out.ok());
  // NODE_SUCCESS goes out before the wait, so followers of the run see the preliminary capture at
  // once and not only after 30 s.
  EXPECT_EQ(run.EventTypes(), (std::vector<std::string>{"ACTUATOR_SET", "NODE_SUCCESS", "WITNESS_DELAY"}));
  const json::Value& pre = run.Events[1].Payload;
  EXPECT_EQ(run.Events[1].Handle, "");
  EXPECT_EQ(pre["inputs"]["sensor_capture"]["end_val"], 5.0);
  EXPECT_EQ(pre["inputs"]["sensor_capture"]["delta"], 4.0);
  EXPECT_EQ(pre["outputs"], json::Map({{"witness_status", "preliminary"}}));
  EXPECT_EQ(run.Events[2].Payload, json::Map({{"duration", 30.0}, {"message", "Witness stabilization: 30s"}}));
  // The untimed ON takes no time on this clock, so the whole 30 s are the witness delay.
  EXPECT_EQ(run.Clock - start, seconds(30));
  EXPECT_EQ(out->Result["inputs"]["sensor_capture"],
            Params(R"({"sensor_id": "f1", "start_val": 1, "unit": "L/min", "end_val": 8, "delta": 7})"));
  EXPECT_EQ(out->Result["inputs"]["witnessDelay"], 30.0);
  EXPECT_EQ(out->Result["inputs"]["witnessDelayUnit"], "sec");
  EXPECT_EQ(out->Result["outputs"], json::Map({{"witnessDelaySeconds", 30.0}, {"witness_status", "final"}}));
}

TEST(ActuatorSetBlock, AWitnessDelayWithoutAUnitIsNotWaited) {
  DeviceRun run;
  run.LastReadings["p1"] = PumpReading();
  run.Readings["f1"] = {1.0, 2.0};
  Result<BlockOutcome> out =
      MakeActuatorSet(R"({"deviceId": "p1", "action": "ON", "witnessDelay": 30})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  // A delay without a unit behaves as if none were set: there is no preliminary completion and no
  // witness_status, and the capture is made right after the command.
  EXPECT_EQ(run.EventTypes(), std::vector<std::string>{"ACTUATOR_SET"});
  EXPECT_TRUE(run.Sleeps.empty());
  EXPECT_EQ(out->Result["outputs"], json::Value::object());
  EXPECT_EQ(out->Result["inputs"]["witnessDelayUnit"], "");
  // No stored reading of the sensor: no unit in the capture.
  EXPECT_EQ(out->Result["inputs"]["sensor_capture"],
            Params(R"({"sensor_id": "f1", "start_val": 1, "end_val": 2, "delta": 1})"));

  // An unknown unit: the preliminary completion, but nothing is waited or announced.
  DeviceRun unknown;
  unknown.LastReadings["p1"] = PumpReading();
  Result<BlockOutcome> out2 =
      MakeActuatorSet(R"({"deviceId": "p1", "action": "ON", "witnessDelay": 30, "witnessDelayUnit": "fortnights"})")
          ->Execute({}, unknown);
  ASSERT_TRUE(out2.ok());
  EXPECT_EQ(unknown.EventTypes(), (std::vector<std::string>{"ACTUATOR_SET", "NODE_SUCCESS"}));
  EXPECT_TRUE(unknown.Sleeps.empty());
  EXPECT_EQ(out2->Result["outputs"], json::Map({{"witness_status", "final"}}));
  // This run has neither a live nor a stored reading of f1, so the capture holds just the sensor's
  // ID, without values, unit or difference.
  EXPECT_EQ(out2->Result["inputs"]["sensor_capture"], json::Map({{"sensor_id", "f1"}}));
}

TEST(ActuatorSetBlock, AWitnessThatCannotBeReadFallsBackToItsStoredValue) {
  DeviceRun run;
  run.LastReadings["p1"] = PumpReading();
  run.LastReadings["f1"] = FlowMeterReading();
  // No live readings are set up for f1, so both captures take the stored 11 and the difference is
  // 0.
  Result<BlockOutcome> out = MakeActuatorSet(R"({"deviceId": "p1", "action": "ON"})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Result["inputs"]["sensor_capture"],
            Params(R"({"sensor_id": "f1", "start_val": 11, "unit": "L/min", "end_val": 11, "delta": 0})"));
}

TEST(ActuatorSetBlock, AStopDuringTheWitnessDelayFailsAfterThePreliminaryCompletion) {
  DeviceRun run;
  run.LastReadings["p1"] = PumpReading();
  std::stop_source stop;
  // The stop is tied to the announcement of the delay, which comes after the preliminary
  // completion, so the wait is cut off before the final capture.
  run.OnEmit = [&](const testing::EmittedEvent& e) {
    if (e.Type == "WITNESS_DELAY") stop.request_stop();
  };
  Result<BlockOutcome> out =
      MakeActuatorSet(R"({"deviceId": "p1", "action": "ON", "witnessDelay": 2, "witnessDelayUnit": "min"})")
          ->Execute(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  EXPECT_EQ(run.EventTypes(), (std::vector<std::string>{"ACTUATOR_SET", "NODE_SUCCESS", "WITNESS_DELAY"}));
  // The message states the delay in seconds whatever its unit was: 2 min become 120s.
  EXPECT_EQ(run.Events[2].Payload["message"], "Witness stabilization: 120s");
}

TEST(ActuatorSetBlock, FactoryRejectsParamsThatDoNotDecode) {
  struct Case {
    const char* params;
    const char* want;
  };
  // A field of the wrong JSON type is refused with the field's name and the type it needs. The
  // last case is a bare string in place of an object, so its message names the whole value instead
  // of a field.
  const std::vector<Case> cases = {
      {R"({"atomic": "yes"})",
       "invalid params for ACTUATOR_SET: json: cannot unmarshal string into field ActuatorSetParams.atomic of type "
       "bool"},
      {R"({"action": 1})",
       "invalid params for ACTUATOR_SET: json: cannot unmarshal number 1 into field ActuatorSetParams.action of type "
       "string"},
      {R"("ON")",
       "invalid params for ACTUATOR_SET: json: cannot unmarshal string into value of type ActuatorSetParams"},
  };
  for (const auto& c : cases) {
    Node node;
    node.Params = json::Parse(c.params);
    Result<std::shared_ptr<BlockExecutor>> b = NewActuatorSetBlock(node);
    ASSERT_FALSE(b.ok()) << c.params;
    EXPECT_EQ(b.error().Message(), c.want);
  }
  Node node;
  // These three fields take more than one JSON type. A quoted number, a template text and even an
  // object where a delay is expected all get through decoding.
  node.Params = Params(R"({"deviceId": "p1", "safetyTtl": "15", "witnessDelay": {"x": 1}, "amount": "{{a}}"})");
  Result<std::shared_ptr<BlockExecutor>> b = NewActuatorSetBlock(node);
  ASSERT_TRUE(b.ok());
  // The cast needs the concrete class, because the decoded params are not part of the
  // BlockExecutor interface.
  const ActuatorSetParams& p = static_cast<ActuatorSetBlockExecutor&>(**b).Params();
  EXPECT_EQ(p.SafetyTTL, "15");
  // The braces are stripped while decoding: the amount keeps the name "a" and the mark that it is
  // a template, and the variable is looked up only when the block runs.
  EXPECT_TRUE(p.Amount.IsTemplate);
  EXPECT_EQ(p.Amount.VariableID, "a");
}

}  // namespace
}  // namespace vm::automation
