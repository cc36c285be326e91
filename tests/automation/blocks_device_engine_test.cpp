// The device blocks inside a real engine: the graph walk, the journal, pause and stop as the run
// meets them, with a recording adapter and a clock the test steps.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <utility>

#include "automation/blocks/device_blocks.h"
#include "automation/engine.h"
#include "automation/engine_fakes.h"

namespace vm::automation {
namespace {

using namespace std::chrono_literals;
using testing::AdapterCommand;
using testing::CompileFlow;
using testing::kThroughXEdges;
using testing::RecordedEvent;
using testing::RecordingAdapter;
using testing::RegisterPassBlocks;
using testing::SteppedClock;

// A clock whose Now() can tell the test, once, that the run has read the time: the hook runs
// after the reading, so what the test does in it is not part of the time the run saw.
class WatchedClock : public SteppedClock {
 public:
  std::function<void()> OnNow;
  std::chrono::system_clock::time_point Now() override {
    const auto now = SteppedClock::Now();
    // The hook is taken out of OnNow before it is called, so it fires for one reading and may
    // itself read the clock or set a new hook without calling itself again.
    if (OnNow) std::exchange(OnNow, nullptr)();
    return now;
  }
};

// Run times as the hardware estimates them for a switch-off held for "duration" seconds.
class TimedAdapter : public RecordingAdapter {
 public:
  Result<DurationEstimate> EstimateDuration(const std::string&, const std::string& action,
                                            const json::Value& params) override {
    // STOP_FOR is estimated to last as long as its "duration" param, so a 3 s switch-off gives an
    // estimate of 3. Every other action gets an empty estimate.
    if (action == "STOP_FOR") return DurationEstimate{json::GetNumber(params, "duration"), 0};
    return DurationEstimate{};
  }
  // Five decimals, so that rounding to four shows: the loop test expects 6.5432 and would fail on
  // the raw value.
  Result<double> ReadSensor(const std::string&) override { return 6.54321; }
};

struct DeviceRig : testing::EngineRig<TimedAdapter, WatchedClock> {
  DeviceRig() {
    RegisterPassBlocks(registry);
    RegisterDeviceBlocks(registry);
  }
  // Turns each command into text, action first and then its params, so that a test can compare the
  // whole sequence in one go and a missing, extra or reordered command shows up.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const AdapterCommand& c : adapter->Commands()) out.push_back(c.Action + " " + json::Dump(c.Params));
    return out;
  }
  std::vector<RecordedEvent> EventsOf(const std::string& type) const {
    std::vector<RecordedEvent> out;
    // The events are moved out of what Events() returns, which relies on that being a copy: the
    // loop test asks for NODE_SUCCESS twice and needs full payloads both times.
    for (RecordedEvent& e : hub->Events())
      if (e.Type == type) out.push_back(std::move(e));
    return out;
  }
};

// START -> x -> END, x being one ACTUATOR_SET node with these params.
std::string OneActuator(const char* params) {
  // The params text is pasted in unquoted, so it must be a complete JSON object. The ids s, x and
  // e go with kThroughXEdges, which the callers pass as the edges.
  return std::string(R"([{"id": "s", "type": "START"}, {"id": "x", "type": "ACTUATOR_SET", "params": )") + params +
         R"(}, {"id": "e", "type": "END"}])";
}

// The loop node is entered four times: three entries leave by "body" to the sensor, whose edge
// leads back to L, and the fourth finds the count used up and leaves by "exit". No limitMode is
// given, so this also covers COUNT as the default.
TEST(DeviceBlocksInTheEngine, ALoopRunsItsBodyByCountThenLeavesByItsExit) {
  DeviceRig rig;
  auto flow = rig.Compile(
      R"([{"id": "s", "type": "START"},
          {"id": "L", "type": "LOOP", "params": {"label": "Three reads", "count": 3}},
          {"id": "r", "type": "SENSOR_READ", "params": {"deviceId": "ph1", "variable": "ph"}},
          {"id": "e", "type": "END"}])",
      R"([{"id": "1", "source": "s", "target": "L"},
          {"id": "2", "source": "L", "target": "r", "sourceHandle": "body"},
          {"id": "3", "source": "r", "target": "L"},
          {"id": "4", "source": "L", "target": "e", "sourceHandle": "exit"}])");
  ASSERT_TRUE(flow);
  // An empty stop token can never ask for a stop, so this run has to end by itself.
  Status st = rig.engine->Run({}, flow);
  ASSERT_TRUE(st.ok()) << st.error().Message();

  EXPECT_EQ(rig.EventsOf("SENSOR_READ").size(), 3u);
  std::vector<RecordedEvent> exits = rig.EventsOf("LOOP_EXIT");
  ASSERT_EQ(exits.size(), 1u);
  // Nothing in this flow waits, so the stepped clock stands still and elapsedMs is 0 even after
  // three passes.
  EXPECT_EQ(exits[0].Payload,
            json::Map({{"reason", "limit_COUNT"}, {"iteration", 3}, {"elapsedMs", 0}, {"limitMode", "COUNT"}}));
  std::vector<std::int64_t> iterations;
  for (const RecordedEvent& e : rig.EventsOf("NODE_SUCCESS")) {
    // Other nodes complete too, so the node and the handle are both checked. The iteration is
    // already raised when the body is chosen, hence 1, 2, 3 and not 0, 1, 2.
    if (e.NodeID == "L" && e.Handle == "body") iterations.push_back(e.Payload["iteration"].get<std::int64_t>());
  }
  EXPECT_EQ(iterations, (std::vector<std::int64_t>{1, 2, 3}));
  std::optional<RunValue> ph = rig.engine->GetVariable("ph");
  ASSERT_TRUE(ph);
  EXPECT_EQ(std::get<json::Value>(*ph), json::Value(6.5432));
  // The reading's completion carries the rounded value where the history reads it.
  int reads = 0;
  for (const RecordedEvent& e : rig.EventsOf("NODE_SUCCESS")) {
    if (e.NodeID != "r") continue;
    ++reads;
    EXPECT_EQ(e.Payload["outputs"]["reading_standard"]["val"], 6.5432);
    EXPECT_EQ(e.Payload["status"], "success");
  }
  EXPECT_EQ(reads, 3);
}

// The 60 s run time is split by the pause: 20 s before it, 30 s held, then the 40 s that were
// left, which makes 90 s on the clock. Two threads take part, and the latch fixes their order so
// that the numbers come out the same every time.
TEST(DeviceBlocksInTheEngine, ARunPausedForThirtySecondsEndsNinetySecondsAfterItBegan) {
  DeviceRig rig;
  const auto start = rig.clock->Now();
  std::atomic<bool> paused{false};
  std::latch sawTime(1);
  // Paused 20 s into the run, from the run's own wait; then the test resumes it from another
  // task once the countdown has looked at the clock before its pause check.
  rig.clock->OnWait = [&](std::chrono::system_clock::time_point t) {
    // The flag is set in the same step that tests it, so the pause is asked for once, even if the
    // hook sees the 20 s mark again.
    if (t - start == 20s && !paused.exchange(true)) {
      rig.engine->Pause();
      // The run's next look at the clock is the countdown's, just before its pause check.
      rig.clock->OnNow = [&] { sawTime.count_down(); };
    }
  };
  // The clock may move only after the countdown has taken its reading, otherwise the 30 s would
  // look like time the pump had run. It also has to move before the resume, or the run could go on
  // and read a time at which the pause had lasted 0 s.
  std::jthread resumer([&] {
    sawTime.wait();
    rig.clock->Advance(30s);
    rig.engine->ResumeFromPause();
  });
  auto flow =
      rig.Compile(OneActuator(R"({"deviceId": "pump", "action": "RUN_FOR", "duration": 60})").c_str(), kThroughXEdges);
  ASSERT_TRUE(flow);
  Status st = rig.engine->Run({}, flow);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  // Joined before the checks, so that the other thread is done with the clock and the engine when
  // they are read.
  resumer.join();

  EXPECT_EQ(rig.clock->Now() - start, 90s);
  // The pump does not run through the pause: it is switched off with an internal OFF and on again
  // afterwards. The first ttl is the 60 s plus 5 s, in milliseconds; the second ON carries 45,
  // which is the 40 s still to run plus 5 s. The last OFF is the normal end.
  EXPECT_EQ(rig.Sent(), (std::vector<std::string>{R"(ON {"duration":60,"ttl":65000})", R"(OFF {"internal":true})",
                                                  R"(ON {"duration":45,"ttl":45000})", "OFF {}"}));
  std::vector<RecordedEvent> done = rig.EventsOf("NODE_SUCCESS");
  // One completion each for START, the actuator and END, so index 1 is the actuator's.
  ASSERT_EQ(done.size(), 3u);
  const json::Value& out = done[1].Payload["outputs"];
  EXPECT_EQ(out["pausedDuration"], 30.0);
  EXPECT_EQ(out["wallClockDuration"], 90.0);
  EXPECT_EQ(out["effectiveDuration"], 60.0);
  // The closing OFF also has to take the pump off the list of active devices, or a later sweep
  // would switch it off again.
  EXPECT_TRUE(rig.engine->GetActiveDevices().empty());
}

// STOP_FOR sends OFF, waits, then sends ON. A stop after 1 of the 3 seconds must drop that ON,
// because the device would otherwise start up after the run had been cancelled.
TEST(DeviceBlocksInTheEngine, AStopDuringATimedSwitchOffLeavesTheDeviceOff) {
  DeviceRig rig;
  std::stop_source stop;
  const auto start = rig.clock->Now();
  rig.clock->OnWait = [&](std::chrono::system_clock::time_point t) {
    // Compared for equality, so the wait has to be cut into steps that land exactly on the 1 s
    // mark.
    if (t - start == 1s) stop.request_stop();
  };
  auto flow =
      rig.Compile(OneActuator(R"({"deviceId": "fan", "action": "STOP_FOR", "duration": 3})").c_str(), kThroughXEdges);
  ASSERT_TRUE(flow);
  Status st = rig.engine->Run(stop.get_token(), flow);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error()));
  // The sweep runs before the commands are compared, so the single OFF below proves that the sweep
  // had nothing to send either.
  EXPECT_TRUE(rig.engine->SwitchOffActiveDevices().empty());
  EXPECT_EQ(rig.Sent(), std::vector<std::string>{"OFF {}"});

  // Left to run, it is switched on again after its 3 s, and journalled like any "ON".
  DeviceRig full;
  auto flow2 =
      full.Compile(OneActuator(R"({"deviceId": "fan", "action": "STOP_FOR", "duration": 3})").c_str(), kThroughXEdges);
  ASSERT_TRUE(flow2);
  ASSERT_TRUE(full.engine->Run({}, flow2).ok());
  EXPECT_EQ(full.Sent(), (std::vector<std::string>{"OFF {}", "ON {}"}));
  // Nothing switches the fan off after that last ON, so it is still listed as active when the run
  // has ended.
  EXPECT_EQ(full.engine->GetActiveDevices(), (std::map<std::string, std::string>{{"fan", "ON"}}));
}

// The light is switched on without a duration, so no block will switch it off; that is left to the
// sweep after the stop. The loop, whose body edge leads back to itself, just keeps the run alive.
TEST(DeviceBlocksInTheEngine, AStopWithTheSweepLeavesAnUntimedOnSwitchedOff) {
  DeviceRig rig;
  std::stop_source stop;
  auto flow = rig.Compile(
      R"([{"id": "s", "type": "START"},
          {"id": "x", "type": "ACTUATOR_SET", "params": {"deviceId": "light", "action": "ON", "safetyTtl": 2,
                                                         "safetyTtlUnit": "hours"}},
          {"id": "L", "type": "LOOP", "params": {"limitMode": "TIME", "timeout": 600, "interval": 10}},
          {"id": "e", "type": "END"}])",
      R"([{"id": "1", "source": "s", "target": "x"}, {"id": "2", "source": "x", "target": "L"},
          {"id": "3", "source": "L", "target": "L", "sourceHandle": "body"},
          {"id": "4", "source": "L", "target": "e", "sourceHandle": "exit"}])");
  ASSERT_TRUE(flow);
  const auto start = rig.clock->Now();
  rig.clock->OnWait = [&](std::chrono::system_clock::time_point t) {
    // With a 10 s interval and no wait at the first entry, the 25 s mark falls in the middle of
    // the third wait, so the stop has to be noticed inside an interval and not at its end.
    if (t - start == 25s) stop.request_stop();
  };
  Status st = rig.engine->Run(stop.get_token(), flow);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error()));
  // The sweep reports the state each device was in before it was switched off, hence "ON" here,
  // and sends the OFF that is checked as the second command.
  EXPECT_EQ(rig.engine->SwitchOffActiveDevices(), (std::map<std::string, std::string>{{"light", "ON"}}));
  std::vector<std::string> sent = rig.Sent();
  ASSERT_EQ(sent.size(), 2u);
  // 2 hours as milliseconds: 2 * 3600 * 1000.
  EXPECT_EQ(sent[0], R"(ON {"ttl":7200000})");
  EXPECT_EQ(sent[1].substr(0, 3), "OFF");
  // A cancelled loop has not left by its exit, so no exit is journalled.
  EXPECT_TRUE(rig.EventsOf("LOOP_EXIT").empty());
}

// Params are decoded while the flow is compiled, so a wrong type fails there and names the node,
// the block type and the field. Nothing is converted on the way: a 1 is no bool.
TEST(DeviceBlocksInTheEngine, ParamsThatDoNotDecodeFailTheCompileWithTheFactorysError) {
  struct Case {
    const char* node;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"id": "n2", "type": "ACTUATOR_SET", "params": {"deviceId": "p", "atomic": 1}})",
       "create block n2 failed: invalid params for ACTUATOR_SET: json: cannot unmarshal number 1 into field "
       "ActuatorSetParams.atomic of type bool"},
      {R"({"id": "n2", "type": "SENSOR_READ", "params": {"variable": ["x"]}})",
       "create block n2 failed: invalid params for SENSOR_READ: json: cannot unmarshal array into field "
       "SensorReadParams.variable of type string"},
      {R"({"id": "n2", "type": "LOOP", "params": {"operator": true}})",
       "create block n2 failed: invalid params for LOOP block: json: cannot unmarshal bool into field "
       "LoopBlockParams.operator of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    DeviceRig rig;
    const std::string nodes = std::string(R"([{"id": "s", "type": "START"}, )") + c.node + "]";
    // CompileFlow is called directly because the test needs the Result with its error.
    Result<std::shared_ptr<const ExecutableFlow>> flow = CompileFlow(rig.registry, nodes.c_str());
    ASSERT_FALSE(flow.ok());
    EXPECT_EQ(flow.error().Message(), c.want);
    EXPECT_TRUE(rig.hub->Events().empty());
    EXPECT_TRUE(rig.adapter->Commands().empty());
  }
}

}  // namespace
}  // namespace vm::automation
