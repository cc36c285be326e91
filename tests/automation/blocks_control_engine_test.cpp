// The steering and variable blocks in real runs: compiled from a flow graph and walked by the
// engine, which holds their variables and records their events.
#include <gtest/gtest.h>

#include "automation/blocks/control_blocks.h"
#include "automation/engine.h"
#include "automation/engine_fakes.h"

namespace vm::automation {
namespace {

using testing::RecordedEvent;
using testing::RecordingHub;
using testing::SteppedClock;

// A test builds its own rig, so variables and recorded events start afresh there. The engine holds
// the same hub and clock objects the rig keeps, which lets a test read events and move time from
// outside.
struct ControlRig {
  BlockRegistry registry;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  // Members initialise in declaration order, so hub and clock must stay above this line; moved
  // below it, the engine would be built from pointers that do not exist yet.
  std::shared_ptr<Engine> engine = std::make_shared<Engine>(EngineOptions{nullptr, hub, {}, clock});

  ControlRig() { RegisterControlBlocks(registry); }

  // Compiles the JSON graph with the rig's registry, then walks it on the rig's engine. Variables
  // set on the engine beforehand are visible to the blocks, and what the run leaves behind can be
  // read from the engine and hub afterwards.
  Status Run(const char* nodes, const char* edges, std::stop_token stop = {}) {
    auto flow = testing::CompileFlow(registry, nodes, edges);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line leaves before an empty result is dereferenced.
    EXPECT_TRUE(flow.ok()) << flow.error().Message();
    if (!flow.ok()) return flow.error();
    ::testing::internal::CaptureStdout();
    // Standard output is captured around the run and the text dropped, which keeps engine prints
    // out of the test log. The capture has to end before returning, since gtest allows one stdout
    // capture at a time.
    Status st = engine->Run(stop, *flow);
    ::testing::internal::GetCapturedStdout();
    return st;
  }
  // The events of one node, in order.
  std::vector<RecordedEvent> Of(const std::string& nodeId) const {
    std::vector<RecordedEvent> out;
    for (RecordedEvent& e : hub->Events())
      if (e.NodeID == nodeId) out.push_back(std::move(e));
    return out;
  }
  // Gives -1 both for an unset variable and for one that is not a plain JSON number, so a test
  // that expects -1 here would prove nothing.
  double Number(const std::string& id) {
    std::optional<RunValue> v = engine->GetVariable(id);
    if (!v) return -1;
    return ToFloatOf(*v);
  }
  static double ToFloatOf(const RunValue& v) {
    // A variable that carries a tolerance is another alternative of RunValue, so it gives a null
    // pointer here and ends as -1 too.
    const auto* j = std::get_if<json::Value>(&v);
    return j != nullptr && j->is_number() ? j->get<double>() : -1;
  }
};

TEST(ControlBlocksInARun, ALogThatStopsFailsTheRunWithItsLabel) {
  ControlRig rig;
  Status st = rig.Run(R"([{"id": "n1", "type": "START"},
                          {"id": "n2", "type": "LOG", "params": {"label": "Alarm", "message": "tank dry",
                                                                 "level": "error", "systemAction": "STOP"}},
                          {"id": "n3", "type": "END"}])",
                      R"([{"source": "n1", "target": "n2"}, {"source": "n2", "target": "n3"}])");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Node 'Alarm' failed: system requested STOP program from log block");

  std::vector<RecordedEvent> log = rig.Of("n2");
  std::vector<std::string> types;
  for (const RecordedEvent& e : log) types.push_back(e.Type);
  // NODE_SUCCESS closes the node even when it failed; the handle and the payload's status tell the
  // two apart. The single NODE_ERROR shows that the block was tried once, although its text says
  // "Retrying...".
  EXPECT_EQ(types, (std::vector<std::string>{"NODE_START", "LOG", "NODE_ERROR", "NODE_SUCCESS"}));
  EXPECT_EQ(log[1].Payload, json::Map({{"level", "error"}, {"message", "tank dry"}}));
  EXPECT_EQ(
      log[2].Payload,
      json::Map({{"attempt", 1}, {"error", "system requested STOP program from log block"}, {"msg", "Retrying..."}}));
  EXPECT_EQ(log[3].Handle, "error");
  EXPECT_EQ(log[3].Payload["status"], "error");
  // The edge from n2 to n3 exists, yet a stopped run must not follow it, not even to reach END.
  EXPECT_TRUE(rig.Of("n3").empty());
}

TEST(ControlBlocksInARun, ACounterLoopsThroughAConditionUntilItIsFalse) {
  ControlRig rig;
  // The counter is not set beforehand and counts as 0, so the three visits to "add" leave 1, 2 and
  // 3. The condition sees 1 < 3 and 2 < 3 and loops back, then 3 < 3 is false and leads to "end".
  Status st = rig.Run(R"([{"id": "s", "type": "START"},
                          {"id": "add", "type": "MATH_VARIABLE",
                           "params": {"targetVariable": "counter", "operation": "ADD", "operandValue": 1}},
                          {"id": "if", "type": "IF", "params": {"variable": "{{counter}}", "operator": "<", "value": 3}},
                          {"id": "end", "type": "END"}])",
                      R"([{"source": "s", "target": "add"}, {"source": "add", "target": "if"},
                          {"source": "if", "sourceHandle": "true", "target": "add"},
                          {"source": "if", "sourceHandle": "false", "target": "end"}])");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(rig.Number("counter"), 3);

  std::vector<std::string> handles;
  for (const RecordedEvent& e : rig.Of("if"))
    if (e.Type == "NODE_SUCCESS") handles.push_back(e.Handle);
  EXPECT_EQ(handles, (std::vector<std::string>{"true", "true", "false"}));
  const std::vector<RecordedEvent> add = rig.Of("add");
  ASSERT_FALSE(add.empty());
  // The last event of "add" belongs to the third pass, hence a left value of 2 and a result of 3.
  // It is NODE_SUCCESS because the run finishes on another node, so FLOW_FINISH is not filed under
  // this one.
  const RecordedEvent& lastAdd = add.back();
  ASSERT_EQ(lastAdd.Type, "NODE_SUCCESS");
  EXPECT_EQ(lastAdd.Payload["status"], "success");
  EXPECT_EQ(lastAdd.Payload["outputs"], json::Map({{"result", 3}}));
  EXPECT_EQ(lastAdd.Payload["inputs"]["leftValue"], 2);
  EXPECT_EQ(rig.hub->Types().back(), "FLOW_FINISH");
}

TEST(ControlBlocksInARun, ADivisionByZeroUnderContinueLeavesTheTargetAndGoesOn) {
  ControlRig rig;
  rig.engine->SetVariable("level", RunValue(json::Value(8.0)));
  // With CONTINUE the failed division neither ends the run nor writes its target, so "level" keeps
  // the 8 set above and the edge to "dv" is still taken.
  Status st = rig.Run(R"([{"id": "s", "type": "START"},
                          {"id": "div", "type": "MATH_VARIABLE",
                           "params": {"targetVariable": "level", "operation": "DIVIDE", "operandValue": 0,
                                      "onFailure": "CONTINUE"}},
                          {"id": "dv", "type": "DYNAMIC_VALUE",
                           "params": {"watchVariable": "temp", "targetVariable": "speed", "rules": [
                             {"operator": "<", "value": 20, "setValue": 100},
                             {"operator": "between", "value": 20, "valueMax": 25, "setValue": 50},
                             {"operator": ">", "value": 25, "setValue": 0}]}}])",
                      R"([{"source": "s", "target": "div"}, {"source": "div", "target": "dv"}])");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(rig.Number("level"), 8);
  const std::vector<RecordedEvent> div = rig.Of("div");
  // The error is read at index 1, after the node's start event, so the size is asserted first to
  // keep a short list from being indexed out of range.
  ASSERT_GE(div.size(), 2u);
  EXPECT_EQ(div[1].Type, "NODE_ERROR");
  EXPECT_EQ(div[1].Payload["error"], "division by zero");
  // The watched variable was never set: it counts as 0, below 20.
  EXPECT_EQ(rig.Number("speed"), 100);
}

TEST(ControlBlocksInARun, DynamicValueMapsTheWatchedValueIntoTheCompletion) {
  ControlRig rig;
  rig.engine->SetVariable("temp", RunValue(json::Value(22.0)));
  // The rules are tried against 22: 22 < 20 fails, 20 to 25 holds, so index 1 matches and 50 is
  // written. The watched variable is given in braces here and as a bare name in the test above;
  // both forms work.
  Status st = rig.Run(R"([{"id": "s", "type": "START"},
                          {"id": "dv", "type": "DYNAMIC_VALUE", "params": {"label": "Speed by temperature",
                           "watchVariable": "{{temp}}", "targetVariable": "speed", "rules": [
                             {"operator": "<", "value": 20, "setValue": 100},
                             {"operator": "between", "value": 20, "valueMax": 25, "setValue": 50},
                             {"operator": ">", "value": 25, "setValue": 0}]}}])",
                      R"([{"source": "s", "target": "dv"}])");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(rig.Number("speed"), 50);
  const std::vector<RecordedEvent> dv = rig.Of("dv");
  ASSERT_GE(dv.size(), 3u);  // the run's FLOW_FINISH follows, still on this node
  EXPECT_EQ(dv[1].Type, "DYNAMIC_VALUE");
  EXPECT_EQ(dv[1].Payload["matchedRuleIndex"], 1);
  EXPECT_EQ(dv[2].Type, "NODE_SUCCESS");
  EXPECT_EQ(dv[2].Payload["label"], "Speed by temperature");
  // "previous" is the target's value before the write; "speed" was not set, so it reports 0.
  EXPECT_EQ(dv[2].Payload["outputs"], json::Map({{"matched", true}, {"previous", 0}, {"result", 50}}));
}

TEST(ControlBlocksInARun, AWaitRunsOnTheRunsClockAndEndsAtItsStop) {
  {
    ControlRig rig;
    const auto start = rig.clock->Now();
    // The duration is in seconds whatever the unit says: 90 with "min" advances the clock by 90
    // seconds, not 90 minutes. The unit only shapes the message, where 90 / 60 becomes 1.50min.
    Status st = rig.Run(R"([{"id": "s", "type": "START"},
                            {"id": "w", "type": "WAIT", "params": {"duration": 90, "durationUnit": "min"}}])",
                        R"([{"source": "s", "target": "w"}])");
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(rig.clock->Now() - start, std::chrono::seconds(90));
    const std::vector<RecordedEvent> w = rig.Of("w");
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[1].Type, "WAIT");
    EXPECT_EQ(w[1].Payload, json::Map({{"duration", 90}, {"message", "Waiting for 1.50min"}}));
  }
  {
    ControlRig rig;
    std::stop_source stop;
    const auto start = rig.clock->Now();
    // Asks for the stop from inside the wait, once the clock reports a time 10 seconds or more
    // past the start. The callback holds references to locals of this block, so it must not be
    // called after they are gone.
    rig.clock->OnWait = [&](std::chrono::system_clock::time_point t) {
      if (t - start >= std::chrono::seconds(10)) stop.request_stop();
    };
    Status st = rig.Run(R"([{"id": "s", "type": "START"},
                            {"id": "w", "type": "WAIT", "params": {"duration": 3600}},
                            {"id": "e", "type": "END"}])",
                        R"([{"source": "s", "target": "w"}, {"source": "w", "target": "e"}])", stop.get_token());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(IsCancelledError(st.error()));
    // Exactly 10 of the 3600 seconds pass, so the wait has to advance in steps and notice the stop
    // between them; one long step would overshoot.
    EXPECT_EQ(rig.clock->Now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(rig.Of("e").empty());
  }
}

TEST(ControlBlocksInARun, ALoopBreakSetsTheFlagAndJumps) {
  ControlRig rig;
  // No edge leads to "end", so only the block's targetLabel, matched here against a node id, can
  // bring the run there. The ordinary edge to "skipped" must lose to the jump.
  Status st = rig.Run(R"([{"id": "s", "type": "START"},
                          {"id": "brk", "type": "FLOW_CONTROL",
                           "params": {"controlType": "LOOP_BREAK", "targetLoopId": "loop9", "targetLabel": "end"}},
                          {"id": "skipped", "type": "LOG", "params": {"message": "never"}},
                          {"id": "end", "type": "END"}])",
                      R"([{"source": "s", "target": "brk"}, {"source": "brk", "target": "skipped"}])");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  std::optional<RunValue> flag = rig.engine->GetVariable("_loop_break_loop9");
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(std::get<json::Value>(*flag), true);
  EXPECT_TRUE(rig.Of("skipped").empty());
  EXPECT_FALSE(rig.Of("end").empty());
}

}  // namespace
}  // namespace vm::automation
