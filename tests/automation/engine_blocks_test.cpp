// The engine with the real blocks: what a grower's flow does end to end, short of the hardware.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "automation/blocks/control_blocks.h"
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

struct BlockRig : testing::EngineRig<> {
  // The block types must be registered before a flow is compiled, because the compiler looks up
  // each node's type in this registry.
  BlockRig() {
    RegisterControlBlocks(registry);
    RegisterDeviceBlocks(registry);
  }
};

// START -> the node -> END.
std::string Chain(const std::string& node) {
  // The ids "s" and "e" are taken by the ends of the chain. Each caller gives its node the id "x"
  // and passes kThroughXEdges along with it.
  return R"([{"id": "s", "type": "START"}, )" + node + R"(, {"id": "e", "type": "END"}])";
}

TEST(EngineWithBlocks, ALogStopFailsTheRun) {
  BlockRig rig;
  ::testing::internal::CaptureStdout();
  auto flow = CompileFlow(
      rig.registry,
      Chain(R"({"id": "x", "type": "LOG", "params": {"label": "Halt", "message": "bye", "systemAction": "STOP"}})")
          .c_str(),
      kThroughXEdges);
  ASSERT_TRUE(flow.ok()) << flow.error().Message();
  Status st = rig.engine->Run({}, *flow);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.ok());
  // The run's error names the node by its label, "Halt", not by its id.
  EXPECT_EQ(st.error().Message(), "Node 'Halt' failed: system requested STOP program from log block");

  std::vector<RecordedEvent> ev = rig.hub->Events();
  // Guards the two lookups from the end of the list below.
  ASSERT_GE(ev.size(), 3u);
  const RecordedEvent& error = ev[ev.size() - 2];
  const RecordedEvent& done = ev.back();
  EXPECT_EQ(error.Type, "NODE_ERROR");
  EXPECT_EQ(
      error.Payload,
      json::Map({{"attempt", 1}, {"error", "system requested STOP program from log block"}, {"msg", "Retrying..."}}));
  // A failed node also closes with NODE_SUCCESS; the handle and the status carry the failure, so
  // the event type alone does not tell how a node ended.
  EXPECT_EQ(done.Type, "NODE_SUCCESS");
  EXPECT_EQ(done.Handle, "error");
  EXPECT_EQ(done.Payload["status"], "error");
  bool logged = false;
  for (const RecordedEvent& e : ev) logged |= e.Type == "LOG";
  EXPECT_TRUE(logged);
  EXPECT_TRUE(rig.adapter->Commands().empty());
}

TEST(EngineWithBlocks, CompileFailuresNameTheNode) {
  BlockRig rig;
  ::testing::internal::CaptureStdout();
  auto unknown = CompileFlow(rig.registry, R"([{"id": "n1", "type": "Start"}])");
  auto badIf = CompileFlow(rig.registry,
                           R"([{"id": "n1", "type": "START"}, {"id": "n2", "type": "IF", "params": {"operator": 5}}])");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "create block n1 failed: unknown block type: Start");
  ASSERT_FALSE(badIf.ok());
  // Only the prefix is compared, as the rest depends on how the bad operator is reported.
  EXPECT_TRUE(badIf.error().HasPrefix("create block n2 failed: invalid params for IF block: "))
      << badIf.error().Message();
  // Compiling alone must neither send events nor move a device.
  EXPECT_TRUE(rig.hub->Events().empty());
  EXPECT_TRUE(rig.adapter->Commands().empty());
}

struct PausedRun {
  std::vector<AdapterCommand> commands;
  json::Value outputs;  // of the node's completion
  bool journalEmpty = false;
};

// A 60 s "RUN_FOR" paused `pauseAt` into its run and resumed `pauseFor` later.
PausedRun RunPaused(std::chrono::seconds pauseAt, std::chrono::seconds pauseFor) {
  BlockRig rig;
  const auto start = rig.clock->Now();
  // These are declared before the thread that uses them, whose destructor joins, so they outlive
  // it on every way out.
  std::thread::id runTask;
  bool paused = false;
  bool marked = false;
  std::latch measuring(1);
  rig.clock->OnWait = [&](std::chrono::system_clock::time_point t) {
    // Pauses at the first wait that reaches pauseAt; the flag keeps later waits from pausing
    // again.
    if (!paused && t - start >= pauseAt) {
      rig.engine->Pause();
      paused = true;
    }
  };
  // The first reading of the time on the run's task after the pause is the block's, just before
  // it waits in the pause: only then may the pause's time pass.
  rig.clock->OnNow = [&] {
    if (paused && !marked && std::this_thread::get_id() == runTask) {
      // Counts down once only, since a latch must not go below zero.
      marked = true;
      measuring.count_down();
    }
  };
  ::testing::internal::CaptureStdout();
  auto flow = CompileFlow(rig.registry,
                          Chain(R"({"id": "x", "type": "ACTUATOR_SET",
                                    "params": {"deviceId": "pump", "action": "RUN_FOR", "duration": 60}})")
                              .c_str(),
                          kThroughXEdges);
  EXPECT_TRUE(flow.ok()) << flow.error().Message();
  if (!flow.ok()) return {};
  Status st;
  // The run blocks until the flow ends, so it gets its own thread and leaves this one free to move
  // the clock and resume.
  std::jthread run([&] {
    runTask = std::this_thread::get_id();
    st = rig.engine->Run({}, *flow);
  });
  // The order matters: the block notes when the pause began, then the clock moves, then the run
  // resumes. Moving the clock earlier would leave time out of the measured pause, and resuming
  // first would make the pause last no time.
  measuring.wait();
  rig.clock->Advance(pauseFor);
  rig.engine->ResumeFromPause();
  // The status is written on the run's thread and may be read only after the join.
  run.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(st.ok()) << st.error().Message();

  PausedRun out;
  out.commands = rig.adapter->Commands();
  for (const RecordedEvent& e : rig.hub->Events()) {
    // START and END complete as well, so the node id picks out the timed block.
    if (e.Type == "NODE_SUCCESS" && e.NodeID == "x") out.outputs = e.Payload["outputs"];
  }
  out.journalEmpty = rig.engine->GetActiveDevices().empty();
  return out;
}

TEST(EngineWithBlocks, ATimedRunPausedResumesForTheRestAndCountsThePause) {
  struct Case {
    std::chrono::seconds pauseAt, pauseFor;
    std::int64_t resumedFor;
    double wallClock;
  };
  // In both cases resumedFor is 60 less pauseAt plus 5, so 60 - 10 + 5 = 55 and 60 - 20 + 5 = 45.
  // The wall clock is the 60 s run plus the pause: 60 + 300 = 360 and 60 + 30 = 90.
  const std::vector<Case> cases = {{10s, 5min, 55, 360}, {20s, 30s, 45, 90}};
  for (const Case& c : cases) {
    PausedRun r = RunPaused(c.pauseAt, c.pauseFor);
    // On at the start, off for the pause, on again after it, and off at the end.
    ASSERT_EQ(r.commands.size(), 4u) << c.pauseAt.count();
    EXPECT_EQ(r.commands[0].Action, "ON");
    // The first time limit is 60 + 5 = 65 s, given in milliseconds.
    EXPECT_EQ(r.commands[0].Params["ttl"], 65000);
    EXPECT_EQ(r.commands[1].Action, "OFF");
    EXPECT_EQ(r.commands[1].Params, json::Map({{"internal", true}}));
    EXPECT_EQ(r.commands[2].Action, "ON");
    EXPECT_EQ(r.commands[2].Params["duration"], c.resumedFor);
    EXPECT_EQ(r.commands[2].Params["ttl"], c.resumedFor * 1000);
    EXPECT_EQ(r.commands[3].Action, "OFF");
    EXPECT_TRUE(r.journalEmpty);
    // The reported run time stays at the 60 s asked for; the pause is counted separately.
    EXPECT_EQ(r.outputs["duration"], 60.0);
    EXPECT_EQ(r.outputs["pausedDuration"], double(c.pauseFor.count()));
    EXPECT_EQ(r.outputs["wallClockDuration"], c.wallClock);
  }
}

TEST(EngineWithBlocks, AStopDuringATimedRunLeavesTheDeviceOff) {
  BlockRig rig;
  std::stop_source stop;
  const auto start = rig.clock->Now();
  rig.clock->OnWait = [&](std::chrono::system_clock::time_point t) {
    // Later waits ask again, which has no effect on a stop already requested. The run is on the
    // test's own thread here, so no latch is needed.
    if (t - start >= 20s) stop.request_stop();
  };
  ::testing::internal::CaptureStdout();
  auto flow = CompileFlow(rig.registry,
                          Chain(R"({"id": "x", "type": "ACTUATOR_SET",
                                    "params": {"deviceId": "pump", "action": "RUN_FOR", "duration": 60}})")
                              .c_str(),
                          kThroughXEdges);
  ASSERT_TRUE(flow.ok()) << flow.error().Message();
  Status st = rig.engine->Run(stop.get_token(), *flow);
  // Called after the run has returned, for devices still listed as active. The test asks only that
  // the last command is OFF, whether the block or this call sent it.
  rig.engine->SwitchOffActiveDevices();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.ok());
  // A stop must stay recognisable as a cancellation and not turn into an ordinary node failure.
  EXPECT_TRUE(IsCancelledError(st.error()));
  std::vector<AdapterCommand> cmds = rig.adapter->Commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds.front().Action, "ON");
  EXPECT_EQ(cmds.back().Action, "OFF");
}

}  // namespace
}  // namespace vm::automation
