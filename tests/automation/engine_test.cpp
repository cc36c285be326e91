/*
 * Runs small JSON flows through Engine and checks what comes out: the events handed to the hub,
 * the Status of the run, the variables and the console text. A test registers its blocks in a
 * registry first, because compiling resolves each node's type there; it then compiles the flow,
 * runs it and reads the recorded events by position. A run opens with FLOW_START, and a plain node
 * adds NODE_START and NODE_SUCCESS, so positions in the checks follow from the nodes visited
 * before. Failures, retries, pauses, stops and the bound on recorded rows each change that
 * pattern. The tests at the end check how SystemRunClock waits.
 */
#include "automation/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "automation/engine_fakes.h"
#include "automation/hub.h"

namespace vm::automation {
namespace {

using namespace std::chrono_literals;
using testing::CompileFlow;
using testing::RecordedEvent;
using testing::RecordingAdapter;
using testing::RecordingHub;
using testing::RegisterFunc;
using testing::RegisterPassBlocks;
using testing::SteppedClock;

// Holds what one engine needs, built anew for each test or table case so that recorded events and
// registered blocks don't carry over. The hub, adapter and clock are shared pointers because the
// test goes on reading them while the engine holds them too.
struct Rig {
  BlockRegistry registry;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();

  // The pass blocks cover at least START and END, so flows of only those two compile without
  // further registration. Other types have to be registered by the test before it calls Compile.
  Rig() { RegisterPassBlocks(registry); }

  // Engines made from the same rig share its hub, adapter and clock, so their events would land in
  // one list. Leaving out the bound takes the defaults of RecordBound.
  std::shared_ptr<Engine> MakeEngine(ContextMeta meta = {}, RecordBound bound = {}) {
    return std::make_shared<Engine>(EngineOptions{adapter, hub, std::move(meta), clock, bound});
  }
  // A failed compile is recorded with EXPECT, since ASSERT can't be used in a function that
  // returns a value. The null it then returns makes a following Run fail with "nil flow", so the
  // test still reports the compile error first.
  std::shared_ptr<const ExecutableFlow> Compile(const char* nodes, const char* edges = "[]") {
    auto flow = CompileFlow(registry, nodes, edges);
    EXPECT_TRUE(flow.ok()) << flow.error().Message();
    return flow.ok() ? *flow : nullptr;
  }
};

// Keeps the engine's console lines out of the test output. GoogleTest allows one stdout capture at
// a time, so this can't be called inside another capture or from two threads at once.
Status RunQuietly(Engine& engine, std::stop_token stop, std::shared_ptr<const ExecutableFlow> flow) {
  ::testing::internal::CaptureStdout();
  Status st = engine.Run(stop, std::move(flow));
  ::testing::internal::GetCapturedStdout();
  return st;
}

// With kEdge12 this gives six events: 0 is FLOW_START, 1 and 2 belong to n1, 3 and 4 to n2, and 5
// is FLOW_FINISH. Several tests below rely on these positions.
constexpr const char* kStartEnd = R"([{"id": "n1", "type": "START", "params": {"label": "Begin"}},
                                      {"id": "n2", "type": "END", "params": {"label": "Done"}}])";
constexpr const char* kEdge12 = R"([{"id": "e1", "source": "n1", "target": "n2"}])";

// Pins the full shape of a plain run: order, handles, payloads, node fields, meta and timestamps.
// Here both sessionId and flowId come from the meta and join the flow's name in the first payload.
TEST(Engine, StartToEndReportsEveryStep) {
  Rig rig;
  auto engine = rig.MakeEngine({{"sessionId", "s-1"}, {"flowId", "flow-1"}});
  Status st = RunQuietly(*engine, {}, rig.Compile(kStartEnd, kEdge12));
  ASSERT_TRUE(st.ok()) << st.error().Message();

  std::vector<RecordedEvent> ev = rig.hub->Events();
  // Has to stop the test on a mismatch, because the lines below index up to ev[5].
  ASSERT_EQ(rig.hub->Types(), (std::vector<std::string>{"FLOW_START", "NODE_START", "NODE_SUCCESS", "NODE_START",
                                                        "NODE_SUCCESS", "FLOW_FINISH"}));
  EXPECT_EQ(ev[0].Handle, "running");
  EXPECT_EQ(ev[0].Payload, json::Map({{"name", "Test flow"}, {"flowId", "flow-1"}, {"sessionId", "s-1"}}));
  EXPECT_EQ(ev[0].NodeID, "n1");  // the start node is current from the start
  // With no windowId in the meta, an event without data of its own keeps a null payload instead of
  // an empty map.
  EXPECT_TRUE(ev[1].Payload.is_null());
  EXPECT_EQ(ev[1].NodeID, "n1");
  EXPECT_EQ(ev[1].NodeType, "START");
  EXPECT_EQ(ev[1].NodeLabel, "Begin");
  EXPECT_EQ(ev[2].Handle, "");
  EXPECT_EQ(ev[2].Payload, json::Map({{"status", "success"}, {"label", "Begin"}}));
  EXPECT_EQ(ev[3].NodeID, "n2");
  EXPECT_EQ(ev[4].Payload, json::Map({{"status", "success"}, {"label", "Done"}}));
  EXPECT_EQ(ev[5].Handle, "exit");
  EXPECT_TRUE(ev[5].Payload.is_null());
  for (const RecordedEvent& e : ev) {
    ASSERT_NE(e.Meta, nullptr);
    EXPECT_EQ(e.Meta.get(), &engine->Meta());  // the engine's map itself, not a copy
    // Nothing in this flow waits, so the clock still shows the time stamped on the first event as
    // well as the last.
    EXPECT_EQ(e.Timestamp, rig.clock->Now());
  }
  EXPECT_TRUE(rig.adapter->Commands().empty());
}

// The windowId is added to payloads that already have keys and also turns a null payload into a
// map holding just that key, as ev[1] and ev[5] show.
TEST(Engine, AWindowIdInTheMetaReachesEveryEventsData) {
  Rig rig;
  auto engine = rig.MakeEngine({{"windowId", "w-7"}, {"name", "from meta"}});
  ASSERT_TRUE(RunQuietly(*engine, {}, rig.Compile(kStartEnd, kEdge12)).ok());
  // Adds a seventh event to the six of the run. It goes through the same payload step, so its null
  // value also gains the windowId.
  engine->Emit("FLOW_FINISH", "stopped", json::Value());  // from outside, after the run
  std::vector<RecordedEvent> ev = rig.hub->Events();
  ASSERT_EQ(ev.size(), 7u);
  // A meta "name" replaces the flow's name.
  EXPECT_EQ(ev[0].Payload, json::Map({{"name", "from meta"}, {"windowId", "w-7"}}));
  EXPECT_EQ(ev[1].Payload, json::Map({{"windowId", "w-7"}}));
  EXPECT_EQ(ev[2].Payload, json::Map({{"status", "success"}, {"label", "Begin"}, {"windowId", "w-7"}}));
  EXPECT_EQ(ev[5].Payload, json::Map({{"windowId", "w-7"}}));
  EXPECT_EQ(ev[6].Payload, json::Map({{"windowId", "w-7"}}));
  EXPECT_EQ(ev[6].NodeID, "n2");  // the node current when it was emitted
}

// The key is present but empty, and that counts as absent: the NODE_START payload stays null
// rather than becoming a map with an empty windowId.
TEST(Engine, AnEmptyWindowIdAddsNothing) {
  Rig rig;
  auto engine = rig.MakeEngine({{"windowId", ""}});
  ASSERT_TRUE(RunQuietly(*engine, {}, rig.Compile(kStartEnd, kEdge12)).ok());
  EXPECT_TRUE(rig.hub->Events()[1].Payload.is_null());
}

// Emits without a run, so the event is recorded right away. The change is made in a nested map
// after the call; a payload that shared its inner values with the caller would read 2 instead of
// 1.
TEST(Engine, EmitCopiesThePayload) {
  Rig rig;
  auto engine = rig.MakeEngine();
  json::Value p = json::Map({{"inner", json::Map({{"a", 1}})}});
  engine->Emit("LOG", "", p);
  p["inner"]["a"] = 2;
  EXPECT_EQ(rig.hub->Events()[0].Payload["inner"]["a"], 1);
}

// The node sets no onFailure and no retryCount, so its one failure ends the run. The failure comes
// from the registered function, which doesn't look at systemAction.
TEST(Engine, ABlockFailingForGoodUnderStopFailsTheRunWithItsLabel) {
  Rig rig;
  RegisterFunc(rig.registry, "LOG", [](std::stop_token, EngineContext&) -> Result<BlockOutcome> {
    return Error("system requested STOP program from log block");
  });
  auto flow =
      rig.Compile(R"([{"id": "n1", "type": "START"},
                              {"id": "n2", "type": "LOG", "params": {"label": "Halt", "systemAction": "STOP"}},
                              {"id": "n3", "type": "END"}])",
                  R"([{"id": "e1", "source": "n1", "target": "n2"}, {"id": "e2", "source": "n2", "target": "n3"}])");
  auto engine = rig.MakeEngine();
  Status st = RunQuietly(*engine, {}, flow);
  ASSERT_FALSE(st.ok());
  // The run's error puts the node's label in front, while the block's own error stays reachable as
  // the cause. Callers can thus show the first and examine the second.
  EXPECT_EQ(st.error().Message(), "Node 'Halt' failed: system requested STOP program from log block");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(), "system requested STOP program from log block");
  EXPECT_FALSE(IsCancelledError(st.error()));

  std::vector<RecordedEvent> ev = rig.hub->Events();
  // A failed node still closes with NODE_SUCCESS, and only its handle and status say "error". No
  // FLOW_FINISH follows, and n3 isn't started.
  ASSERT_EQ(rig.hub->Types(), (std::vector<std::string>{"FLOW_START", "NODE_START", "NODE_SUCCESS", "NODE_START",
                                                        "NODE_ERROR", "NODE_SUCCESS"}));
  // The attempt number counts from 1. This event reports the single attempt, whereas ev[5] reports
  // the outcome of the whole node and carries the label.
  EXPECT_EQ(
      ev[4].Payload,
      json::Map({{"error", "system requested STOP program from log block"}, {"attempt", 1}, {"msg", "Retrying..."}}));
  // Checks the kind as well as the value, so that a floating-point 1.0 wouldn't pass for the
  // attempt number.
  EXPECT_TRUE(ev[4].Payload["attempt"].is_number_integer());
  EXPECT_EQ(ev[5].Handle, "error");
  EXPECT_EQ(
      ev[5].Payload,
      json::Map({{"status", "error"}, {"label", "Halt"}, {"error", "system requested STOP program from log block"}}));
}

// The failing node has no label at all. The message keeps its empty quotes and doesn't fall back
// to the id "n2".
TEST(Engine, AnEmptyLabelLeavesTheQuotesEmpty) {
  Rig rig;
  RegisterFunc(rig.registry, "FAIL",
               [](std::stop_token, EngineContext&) -> Result<BlockOutcome> { return Error("boom"); });
  auto engine = rig.MakeEngine();
  Status st = RunQuietly(*engine, {},
                         rig.Compile(R"([{"id": "n1", "type": "START"}, {"id": "n2", "type": "FAIL"}])",
                                     R"([{"id": "e", "source": "n1", "target": "n2"}])"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Node '' failed: boom");
}

// These keys are read from the node's "data" object, next to "params", and are copied into the
// completion payload under the same names. A lone START with no edge is enough, since its
// completion is event 2.
TEST(Engine, NotificationKeysOfTheNodeJoinItsCompletion) {
  Rig rig;
  auto engine = rig.MakeEngine();
  ASSERT_TRUE(RunQuietly(*engine, {}, rig.Compile(R"([{"id": "n1", "type": "START", "params": {"label": "L"},
                                          "data": {"notificationChannelId": "c1", "notificationMode": "always"}}])"))
                  .ok());
  EXPECT_EQ(
      rig.hub->Events()[2].Payload,
      json::Map(
          {{"status", "success"}, {"label", "L"}, {"notificationChannelId", "c1"}, {"notificationMode", "always"}}));
}

// Shows how a block's result is folded into the completion payload, by the kind of the result.
TEST(Engine, BlockResultsJoinTheCompletion) {
  struct Case {
    const char* name;
    json::Value result;
    json::Value payload;
  };
  // Keys of a map are laid over the engine's own, so a result with "status" replaces "success". A
  // value that isn't a map goes under "result", and a null result adds no key.
  const std::vector<Case> cases = {
      {"map merged", json::Map({{"value", 3}}), json::Map({{"status", "success"}, {"label", "B"}, {"value", 3}})},
      {"status replaced", json::Map({{"status", "custom"}}), json::Map({{"status", "custom"}, {"label", "B"}})},
      {"number under result", json::Value(3), json::Map({{"status", "success"}, {"label", "B"}, {"result", 3}})},
      {"text under result", json::Value("x"), json::Map({{"status", "success"}, {"label", "B"}, {"result", "x"}})},
      {"none", json::Value(), json::Map({{"status", "success"}, {"label", "B"}})},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Copies the case's result into the function, which hands it back with the handle "true"; both
    // have to show up in ev[4].
    RegisterFunc(rig.registry, "B", [r = c.result](std::stop_token, EngineContext&) -> Result<BlockOutcome> {
      return BlockOutcome{"true", r};
    });
    auto engine = rig.MakeEngine();
    ASSERT_TRUE(
        RunQuietly(
            *engine, {},
            rig.Compile(R"([{"id": "n1", "type": "START"}, {"id": "n2", "type": "B", "params": {"label": "B"}}])",
                        R"([{"id": "e", "source": "n1", "target": "n2"}])"))
            .ok());
    std::vector<RecordedEvent> ev = rig.hub->Events();
    // Six events include FLOW_FINISH, although this flow has no END node: running out of edges
    // also finishes a run. ev[4] is the completion of n2.
    ASSERT_EQ(ev.size(), 6u) << c.name;
    EXPECT_EQ(ev[4].Handle, "true") << c.name;
    EXPECT_EQ(ev[4].Payload, c.payload) << c.name;
  }
}

// Having no START isn't an error. The run reports that it started, finds no node to make current
// and returns success without a FLOW_FINISH.
TEST(Engine, AGraphWithoutStartOnlyStarts) {
  Rig rig;
  auto engine = rig.MakeEngine();
  ASSERT_TRUE(RunQuietly(*engine, {}, rig.Compile(R"([{"id": "n1", "type": "END"}])")).ok());
  EXPECT_EQ(rig.hub->Types(), std::vector<std::string>{"FLOW_START"});
  EXPECT_EQ(engine->CurrentNodeID(), "");
}

// The missing flow is noticed before the first event is sent, so not even FLOW_START reaches the
// hub.
TEST(Engine, NoFlowFailsWithoutEvents) {
  Rig rig;
  auto engine = rig.MakeEngine();
  Status st = engine->Run({}, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "nil flow");
  EXPECT_TRUE(rig.hub->Events().empty());
}

// Reaching END doesn't by itself stop the walk; an edge leaving it is followed like any other. The
// count of 1 shows that n3 ran, and ran once.
TEST(Engine, AnEndWithAnEdgePassesTheRunOn) {
  Rig rig;
  int visits = 0;
  RegisterFunc(rig.registry, "COUNT", [&](std::stop_token, EngineContext&) -> Result<BlockOutcome> {
    ++visits;
    return BlockOutcome{};
  });
  auto engine = rig.MakeEngine();
  ASSERT_TRUE(RunQuietly(*engine, {},
                         rig.Compile(R"([{"id": "n1", "type": "START"}, {"id": "n2", "type": "END"},
                                         {"id": "n3", "type": "COUNT"}])",
                                     R"([{"id": "a", "source": "n1", "target": "n2"},
                                         {"id": "b", "source": "n2", "target": "n3"}])"))
                  .ok());
  EXPECT_EQ(visits, 1);
}

// A retryCount of 2 allows three calls: the first two fail and the third answers "ok". Each failed
// call adds a NODE_ERROR, but the node has just one NODE_START and one completion.
TEST(Engine, RetriesAreHalfASecondApartOnTheRunsClock) {
  Rig rig;
  int calls = 0;
  RegisterFunc(rig.registry, "FLAKY", [&](std::stop_token, EngineContext&) -> Result<BlockOutcome> {
    // The counter goes up before the comparison, so calls 1 and 2 fail and call 3 gets through.
    if (++calls <= 2) return Error("flaky " + std::to_string(calls));
    return BlockOutcome{"ok", json::Value()};
  });
  auto engine = rig.MakeEngine();
  ASSERT_TRUE(RunQuietly(*engine, {},
                         rig.Compile(R"([{"id": "n1", "type": "START"},
                                         {"id": "n2", "type": "FLAKY", "params": {"retryCount": 2, "retryDelay": 0}}])",
                                     R"([{"id": "e", "source": "n1", "target": "n2"}])"))
                  .ok());
  std::vector<RecordedEvent> ev = rig.hub->Events();
  ASSERT_EQ(rig.hub->Types(), (std::vector<std::string>{"FLOW_START", "NODE_START", "NODE_SUCCESS", "NODE_START",
                                                        "NODE_ERROR", "NODE_ERROR", "NODE_SUCCESS", "FLOW_FINISH"}));
  EXPECT_EQ(ev[4].Payload["attempt"], 1);
  EXPECT_EQ(ev[5].Payload["attempt"], 2);
  // The node asks for a retryDelay of 0, yet the two failures are stamped 500 ms apart, so the
  // half second holds as the wait here. Both stamps come from the rig's clock, not from real time.
  EXPECT_EQ(ev[5].Timestamp - ev[4].Timestamp, 500ms);
  EXPECT_EQ(ev[6].Handle, "ok");
}

// Each policy turns the failure into a way onward, so the run itself succeeds. The flow has a
// default edge from "f" to "d" and no edge to "t", which means that "t" can be reached by a jump
// alone.
TEST(Engine, FailurePoliciesDecideWhereTheRunGoes) {
  struct Case {
    const char* name;
    const char* params;
    std::string policyMsg;
    std::string handle;  // of the engine's completion
    bool reachedTarget;  // the node "t" of the error target ran
    bool reachedNext;    // the node "d" after the default edge ran
  };
  // Both errorLabel and errorTargetLabel can name the target, here by the node's id, and
  // GOTO_LABEL is reported as JUMP. A JUMP without a target still completes with the handle
  // "error" but then follows the default edge, so "d" runs and "t" doesn't.
  const std::vector<Case> cases = {
      {"continue", R"({"onFailure": "CONTINUE"})", "Policy: CONTINUE", "default", false, true},
      {"jump to label", R"({"onFailure": "JUMP", "errorLabel": "t"})", "Policy: JUMP", "error", true, false},
      {"goto label via target label", R"({"onFailure": "GOTO_LABEL", "errorTargetLabel": "t"})", "Policy: JUMP",
       "error", true, false},
      {"jump without target takes the default edge", R"({"onFailure": "JUMP"})", "Policy: JUMP", "error", false, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    std::vector<std::string> ran;
    RegisterFunc(rig.registry, "FAIL",
                 [](std::stop_token, EngineContext&) -> Result<BlockOutcome> { return Error("bad"); });
    RegisterFunc(rig.registry, "MARK", [&](std::stop_token, EngineContext&) -> Result<BlockOutcome> {
      ran.push_back("x");
      return BlockOutcome{};
    });
    // Splices the case's params object into the node "f"; the rest of the flow is the same for all
    // cases.
    const std::string nodes = std::string(R"([{"id": "n1", "type": "START"}, {"id": "f", "type": "FAIL", "params": )") +
                              c.params + R"(}, {"id": "t", "type": "MARK"}, {"id": "d", "type": "END"}])";
    auto flow = rig.Compile(nodes.c_str(), R"([{"id": "a", "source": "n1", "target": "f"},
                                                {"id": "b", "source": "f", "target": "d"}])");
    auto engine = rig.MakeEngine();
    ASSERT_TRUE(RunQuietly(*engine, {}, flow).ok()) << c.name;
    std::vector<RecordedEvent> ev = rig.hub->Events();
    // Up to the completion of "f" there are seven events: FLOW_START, two of n1, then NODE_START,
    // NODE_ERROR, the policy message and NODE_SUCCESS. More follow when another node runs, hence
    // "at least".
    ASSERT_GE(ev.size(), 7u) << c.name;
    EXPECT_EQ(ev[4].Type, "NODE_ERROR") << c.name;
    EXPECT_EQ(ev[5].Payload, json::Map({{"msg", c.policyMsg}})) << c.name;
    EXPECT_EQ(ev[6].Type, "NODE_SUCCESS") << c.name;
    EXPECT_EQ(ev[6].Handle, c.handle) << c.name;
    // A failure dealt with by a policy counts as success in the status, even where the handle is
    // "error".
    EXPECT_EQ(ev[6].Payload["status"], "success") << c.name;
    EXPECT_EQ(!ran.empty(), c.reachedTarget) << c.name;
    // "d" is an END from the pass blocks and has no function that could note the visit, so its
    // NODE_START event is looked for instead.
    bool reachedD = false;
    for (const RecordedEvent& e : ev) reachedD |= e.Type == "NODE_START" && e.NodeID == "d";
    EXPECT_EQ(reachedD, c.reachedNext) << c.name;
  }
}

// A disabled node is passed over without calling its block, but it reports two completions: first
// "bypassed", then the usual success. With FLOW_START, two events of n1, the NODE_START of n2 and
// FLOW_FINISH, that makes seven.
TEST(Engine, ADisabledNodeCompletesTwice) {
  Rig rig;
  int calls = 0;
  RegisterFunc(rig.registry, "X", [&](std::stop_token, EngineContext&) -> Result<BlockOutcome> {
    ++calls;
    return Error("never");
  });
  auto engine = rig.MakeEngine();
  ASSERT_TRUE(RunQuietly(*engine, {},
                         rig.Compile(R"([{"id": "n1", "type": "START"},
                                         {"id": "n2", "type": "X", "params": {"disabled": true, "label": "X"}}])",
                                     R"([{"id": "e", "source": "n1", "target": "n2"}])"))
                  .ok());
  EXPECT_EQ(calls, 0);
  std::vector<RecordedEvent> ev = rig.hub->Events();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[4].Payload["status"], "bypassed");
  EXPECT_EQ(ev[4].Handle, "default");
  EXPECT_EQ(ev[5].Payload, json::Map({{"status", "success"}, {"label", "X"}}));
  EXPECT_EQ(ev[5].Handle, "default");
}

// The edges lead from "a" to "b" and back, so the flow has no end of its own. The fifth visit of
// "a" asks for the stop but still answers normally; its completion goes out, and "b" isn't
// started.
TEST(Engine, ACycleRunsUntilStopped) {
  Rig rig;
  std::stop_source stop;
  int visits = 0;
  RegisterFunc(rig.registry, "TICK", [&](std::stop_token, EngineContext&) -> Result<BlockOutcome> {
    if (++visits == 5) stop.request_stop();
    return BlockOutcome{};
  });
  auto engine = rig.MakeEngine();
  Status st = RunQuietly(
      *engine, stop.get_token(),
      rig.Compile(R"([{"id": "n1", "type": "START"}, {"id": "a", "type": "TICK"}, {"id": "b", "type": "END"}])",
                  R"([{"id": "1", "source": "n1", "target": "a"}, {"id": "2", "source": "a", "target": "b"},
                                         {"id": "3", "source": "b", "target": "a"}])"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error()));
  EXPECT_EQ(visits, 5);
  // The stop is seen before the next node starts.
  EXPECT_EQ(rig.hub->Types().back(), "NODE_SUCCESS");
}

// The stop is checked before the first node but after FLOW_START, so that one event is still
// recorded although the run does no work.
TEST(Engine, AStopBeforeTheRunStartsNoNode) {
  Rig rig;
  std::stop_source stop;
  stop.request_stop();
  auto engine = rig.MakeEngine();
  Status st = RunQuietly(*engine, stop.get_token(), rig.Compile(kStartEnd, kEdge12));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error()));
  EXPECT_EQ(rig.hub->Types(), std::vector<std::string>{"FLOW_START"});
}

// The stop token is empty and can't be stopped, so the cancellation can come from the block's
// answer alone. The run has to return it as a cancellation rather than as an ordinary node
// failure, while the node still closes with the handle "error".
TEST(Engine, ABlockAnsweringTheCancellationEndsTheRunWithItUnchanged) {
  Rig rig;
  RegisterFunc(rig.registry, "C",
               [](std::stop_token, EngineContext&) -> Result<BlockOutcome> { return CancelledError(); });
  auto engine = rig.MakeEngine();
  Status st = RunQuietly(*engine, {},
                         rig.Compile(R"([{"id": "n1", "type": "START"}, {"id": "n2", "type": "C"}])",
                                     R"([{"id": "e", "source": "n1", "target": "n2"}])"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error()));
  std::vector<RecordedEvent> ev = rig.hub->Events();
  EXPECT_EQ(ev.back().Type, "NODE_SUCCESS");
  EXPECT_EQ(ev.back().Handle, "error");
}

// Unlike the other policies, PAUSE neither moves on nor returns: the run waits, so it needs a
// thread of its own and a stop to end it.
TEST(Engine, APauseOnErrorWaitsUntilTheRunIsStopped) {
  Rig rig;
  RegisterFunc(rig.registry, "FAIL",
               [](std::stop_token, EngineContext&) -> Result<BlockOutcome> { return Error("x"); });
  auto engine = rig.MakeEngine();
  auto flow =
      rig.Compile(R"([{"id": "n1", "type": "START"}, {"id": "n2", "type": "FAIL", "params": {"onFailure": "PAUSE"}},
                              {"id": "n3", "type": "END"}])",
                  R"([{"id": "a", "source": "n1", "target": "n2"}, {"id": "b", "source": "n2", "target": "n3"}])");
  std::stop_source stop;
  Status st;
  std::jthread run([&] { st = engine->Run(stop.get_token(), flow); });
  // The first NODE_ERROR, that of the failed attempt, already satisfies this wait. The stop may
  // therefore arrive shortly before the pause or during it, and the seven events below are
  // expected in both cases.
  rig.hub->WaitFor("NODE_ERROR");
  stop.request_stop();
  // st is written by the other thread, so it may be read only after the join.
  run.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error()));
  std::vector<RecordedEvent> ev = rig.hub->Events();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[5].Payload, json::Map({{"msg", "Policy: PAUSE"}}));
  EXPECT_EQ(ev[6].Type, "NODE_ERROR");
  EXPECT_EQ(ev[6].Payload, json::Map({{"msg", "Flow Paused on Error"}}));
}

// With no adapter set, each hardware call answers with an error instead of using the null pointer.
// No run is needed for this; the calls are made on the engine directly.
TEST(Engine, WithoutAnAdapterTheHardwareIsHwNil) {
  auto engine = std::make_shared<Engine>(EngineOptions{});
  EXPECT_EQ(engine->ReadSensor("d").error().Message(), "hw nil");
  EXPECT_EQ(engine->SendCommand("d", "ON", json::Value()).error().Message(), "hw nil");
  EXPECT_EQ(engine->EstimateDuration("d", "DOSE", json::Value()).error().Message(), "hw nil");
  EXPECT_EQ(engine->GetLastReading("d").error().Message(), "hw nil");
}

// A variable is either a plain JSON value or a RuntimeVariable, and reading gives back the
// alternative that was stored. Setting "v" again replaces 3 with 4, and an unknown name gives an
// empty optional.
TEST(Engine, VariablesKeepTheirKind) {
  auto engine = std::make_shared<Engine>(EngineOptions{});
  EXPECT_FALSE(engine->GetVariable("v").has_value());
  ASSERT_TRUE(engine->SetVariable("v", json::Value(3)).ok());
  ASSERT_TRUE(engine->SetVariable("t", RuntimeVariable{json::Value(6.8), 0.2, "+"}).ok());
  ASSERT_TRUE(engine->SetVariable("v", json::Value(4)).ok());
  auto v = engine->GetVariable("v");
  ASSERT_TRUE(v.has_value());
  // std::get throws if the variable holds the other alternative, so this line checks the kind
  // along with the value.
  EXPECT_EQ(std::get<json::Value>(*v), 4);
  EXPECT_TRUE(std::get<json::Value>(*v).is_number_integer());
  auto t = engine->GetVariable("t");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::get<RuntimeVariable>(*t).Tolerance, 0.2);
}

// Block factories are called while the flow is compiled, so an unknown type or bad params show up
// there, before an engine exists. The error names the id of the node concerned.
TEST(Engine, CompileFailuresRunNothing) {
  struct Case {
    const char* nodes;
    const char* error;
  };
  BlockRegistry registry;
  RegisterPassBlocks(registry);
  // Refuses an "operator" that is present but not a string, and accepts a node without one.
  // Compiling puts "create block n2 failed: " in front of the factory's own text.
  registry.Register("IF", [](const Node& n) -> Result<std::shared_ptr<BlockExecutor>> {
    // A factory refusing its params as a real one does.
    if (n.Params.is_object() && n.Params.contains("operator") && !n.Params["operator"].is_string())
      return Error::Wrap("invalid params for IF block: ", Error("operator is not a text"));
    return std::shared_ptr<BlockExecutor>(std::make_shared<testing::FuncBlock>(
        [](std::stop_token, EngineContext&) -> Result<BlockOutcome> { return BlockOutcome{}; }));
  });
  // Type names are matched with their case: "Start" is unknown although "START" is registered.
  const std::vector<Case> cases = {
      {R"([{"id": "n1", "type": "Start"}])", "create block n1 failed: unknown block type: Start"},
      {R"([{"id": "n1", "type": "START"}, {"id": "n2", "type": "IF", "params": {"operator": 5}}])",
       "create block n2 failed: invalid params for IF block: operator is not a text"},
  };
  for (const Case& c : cases) {
    auto hub = std::make_shared<RecordingHub>();
    auto adapter = std::make_shared<RecordingAdapter>();
    ::testing::internal::CaptureStdout();
    auto flow = CompileFlow(registry, c.nodes);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(flow.ok()) << c.nodes;
    EXPECT_EQ(flow.error().Message(), c.error);
    EXPECT_TRUE(hub->Events().empty());
    EXPECT_TRUE(adapter->Commands().empty());
  }
}

// Captures stdout itself, because RunQuietly throws the text away. The two lines are searched for
// within the output, so other lines may stand around them.
TEST(Engine, TheConsoleTellsTheRun) {
  Rig rig;
  auto engine = rig.MakeEngine();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(engine->Run({}, rig.Compile(kStartEnd, kEdge12)).ok());
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("--- Engine Started Flow: Test flow ---\n"), std::string::npos) << out;
  EXPECT_NE(out.find("--- Flow Reached End ---\n"), std::string::npos) << out;
}

// Uses the real Hub with two queues in place of the recording one, to follow events through to
// both streams. Each queue is emptied on its own and has to give the same six events in the same
// order.
TEST(Engine, ThroughTheHubEveryStepReachesBothStreamsInOrder) {
  auto live = std::make_shared<TelemetryQueue>(1000);
  auto store = std::make_shared<TelemetryQueue>(1000);
  auto hub = std::make_shared<Hub>(live, store);
  // The meta below has no flowId, so the "flow-1" expected in the events' FlowID can come only
  // from this policy, found by the session "s-9".
  hub->SetPolicy("s-9", AggregationPolicy{"flow-1", {}});
  BlockRegistry registry;
  RegisterPassBlocks(registry);
  auto flow = CompileFlow(registry, kStartEnd, kEdge12);
  ASSERT_TRUE(flow.ok());
  auto engine =
      std::make_shared<Engine>(EngineOptions{nullptr, hub, {{"sessionId", "s-9"}, {"windowId", "w-1"}}, nullptr});
  ASSERT_TRUE(RunQuietly(*engine, {}, *flow).ok());
  const std::vector<std::string> want = {"FLOW_START", "NODE_START",   "NODE_SUCCESS",
                                         "NODE_START", "NODE_SUCCESS", "FLOW_FINISH"};
  for (TelemetryQueue* q : {live.get(), store.get()}) {
    for (const std::string& type : want) {
      std::optional<TelemetryEvent> e = q->Pop();
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->Type, type);
      EXPECT_EQ(e->SessionID, "s-9");
      EXPECT_EQ(e->FlowID, "flow-1");
      ASSERT_NE(e->Data, nullptr);
      EXPECT_EQ(e->Data->Json()["windowId"], "w-1");
      if (type == "FLOW_START") {
        EXPECT_EQ(e->Handle, "running");
        // The flow id from the policy fills the event's own field and isn't added to the data,
        // which holds just the name and the two meta keys.
        EXPECT_EQ(e->Data->Json(), json::Map({{"name", "Test flow"}, {"sessionId", "s-9"}, {"windowId", "w-1"}}));
      }
      if (type == "FLOW_FINISH") {
        EXPECT_EQ(e->Handle, "exit");
      }
    }
  }
}

// The run hands its events over in batches: before anything that may make it wait, and at its
// end; afterwards an event of the same task goes at once.
TEST(Engine, EventsReachTheHubBeforeTheRunWaitsAndAtOnceAfterItEnds) {
  Rig rig;
  // Emits first and then sends a command, so the command is a point where the run may wait with an
  // event not yet handed over.
  RegisterFunc(rig.registry, "X", [](std::stop_token, EngineContext& ctx) -> Result<BlockOutcome> {
    ctx.Emit("LOG", "", json::Map({{"message", "before"}}));
    Result<json::Value> reply = ctx.SendCommand("pump", "ON", json::Value());
    if (!reply) return reply.error();
    return BlockOutcome{};
  });
  auto engine = rig.MakeEngine();
  auto flow = rig.Compile(R"([{"id": "s", "type": "START"}, {"id": "x", "type": "X"}, {"id": "e", "type": "END"}])",
                          testing::kThroughXEdges);
  // Has to be set before the run's thread starts; otherwise the command could go through unheld,
  // and WaitUntilHeld below would have nothing to wait for.
  rig.adapter->HoldNext("ON");
  std::jthread run([&] { EXPECT_TRUE(RunQuietly(*engine, {}, flow).ok()); });
  rig.adapter->WaitUntilHeld();
  // At this point the run is stuck inside the command, so LOG can be last in the hub only if it
  // was handed over before the command began.
  const std::vector<std::string> types = rig.hub->Types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "LOG");  // the command waits; the event before it is out
  rig.adapter->Release();
  run.join();
  EXPECT_EQ(rig.hub->Types().back(), "FLOW_FINISH");

  // No run is left to hand over a batch, so finding this event in the hub directly after the call
  // shows that it was sent at once.
  engine->Emit("FLOW_FINISH", "", json::Map({{"status", "completed"}}));
  EXPECT_EQ(rig.hub->Events().back().Payload, json::Map({{"status", "completed"}}));
}

// More events than one batch, all in order.
TEST(Engine, ALongRunLosesAndReordersNothing) {
  Rig rig;
  RegisterFunc(rig.registry, "X", [](std::stop_token, EngineContext& ctx) -> Result<BlockOutcome> {
    // Numbers the events so that the check below can tell a missing one from a displaced one.
    for (int i = 0; i < 1000; ++i) ctx.Emit("LOG", "", json::Map({{"i", i}}));
    return BlockOutcome{};
  });
  auto engine = rig.MakeEngine();
  ASSERT_TRUE(RunQuietly(*engine, {},
                         rig.Compile(R"([{"id": "s", "type": "START"}, {"id": "x", "type": "X"},
                                          {"id": "e", "type": "END"}])",
                                     testing::kThroughXEdges))
                  .ok());
  int next = 0;
  for (const RecordedEvent& e : rig.hub->Events()) {
    if (e.Type == "LOG") {
      // next goes up with each LOG seen. A gap or a swap breaks the equality at that spot, and the
      // final count of 1000 catches events lost at the end.
      EXPECT_EQ(e.Payload["i"], next++);
    }
  }
  EXPECT_EQ(next, 1000);
}

// A flow whose edges loop without a wait: "x" leads back to itself until it answers "done".
constexpr const char* kLoopNodes = R"([{"id": "s", "type": "START"}, {"id": "x", "type": "X"},
                                       {"id": "e", "type": "END"}])";
// The edge from "x" to itself has no sourceHandle, so it is taken when "x" answers without naming
// a handle. Only the answer "done" picks the edge to "e".
constexpr const char* kLoopEdges = R"([{"id": "1", "source": "s", "target": "x"},
                                       {"id": "2", "source": "x", "target": "x"},
                                       {"id": "3", "source": "x", "sourceHandle": "done", "target": "e"}])";

// "X" passes on `visits` times (each visit two events of the engine), then answers "done";
// a negative count loops for good.
void RegisterVisits(Rig& rig, int visits) {
  // The count is kept behind a shared pointer because the block outlives this function, and copies
  // of the lambda must go on counting together.
  auto n = std::make_shared<int>(0);
  RegisterFunc(rig.registry, "X", [n, visits](std::stop_token, EngineContext&) -> Result<BlockOutcome> {
    // For a count of 40, calls 1 to 40 loop and call 41 answers "done". A negative count ends the
    // condition before the increment, so an endless loop doesn't run the counter up.
    if (visits >= 0 && ++*n > visits) return BlockOutcome{.Handle = "done", .Result = json::Value()};
    return BlockOutcome{};
  });
}

TEST(EngineRecordBound, ALoopWithoutAWaitIsHeldAtTheBoundThenStoppedAsARunaway) {
  Rig rig;
  RegisterVisits(rig, -1);
  // Small numbers keep the run short: it is stopped after two seconds in a row of 50 rows, at
  // about 100 events.
  const RecordBound bound{.RowsPerSecond = 50, .Seconds = 2};
  auto engine = rig.MakeEngine({}, bound);
  Status st = RunQuietly(*engine, {}, rig.Compile(kLoopNodes, kLoopEdges));
  ASSERT_FALSE(st.ok());
  // A runaway has to be distinguishable from a stop asked for by a user, both in the returned
  // error and through RanAway.
  EXPECT_FALSE(IsCancelledError(st.error()));
  // The first check ties the error to RunawayError for the same bound; the second fixes the
  // wording and shows that 50 and 2 are filled in from it.
  EXPECT_EQ(st.error().Message(), RunawayError(bound).Message());
  EXPECT_EQ(st.error().Message(),
            "the flow recorded 50 trace rows a second for 2 s in a row and was stopped as a runaway");
  EXPECT_TRUE(engine->RanAway());

  // A second at the bound, held, then a second that reached it again: only the node on its way
  // and the run's own ERROR beyond that.
  const std::vector<RecordedEvent> events = rig.hub->Events();
  EXPECT_GE(events.size(), 2 * 50u);
  EXPECT_LE(events.size(), 2 * 50 + 2u);
  EXPECT_EQ(events.back().Type, "ERROR");
  EXPECT_EQ(events.back().Handle, "runaway");
  EXPECT_EQ(events.back().Payload, json::Map({{"error", RunawayError(bound).Message()}, {"reason", "RUNAWAY_FLOW"}}));
}

// A burst past the bound for fewer seconds than it allows is only slowed: the flow reaches its
// end and every event of it is there, in order.
TEST(EngineRecordBound, ABurstShorterThanTheLimitIsSlowedAndLosesNothing) {
  Rig rig;
  RegisterVisits(rig, 40);  // 80 events of "x" and its ends: over 50 once
  // The whole run makes 88 events: 82 from the 41 visits of "x", two each from "s" and "e", and
  // the start and finish. That fills one second of 50 and leaves less than 50 for the next, well
  // short of three full seconds.
  auto engine = rig.MakeEngine({}, {.RowsPerSecond = 50, .Seconds = 3});
  Status st = RunQuietly(*engine, {}, rig.Compile(kLoopNodes, kLoopEdges));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_FALSE(engine->RanAway());
  const std::vector<RecordedEvent> events = rig.hub->Events();
  int passes = 0;
  for (const RecordedEvent& e : events) passes += e.Type == "NODE_SUCCESS" && e.NodeID == "x" ? 1 : 0;
  // Forty visits that loop back plus the one that answers "done"; a lower number would mean that
  // slowing the run had dropped events.
  EXPECT_EQ(passes, 41);
  EXPECT_EQ(events.back().Type, "FLOW_FINISH");
}

// A stop that comes while the run is held ends it at once, with the cancellation: it is a stop,
// not a runaway.
TEST(EngineRecordBound, AStopWhileHeldIsAStop) {
  Rig rig;
  RegisterVisits(rig, -1);
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t seen = 0;
  // Counts events as the hub takes them in, under the mutex because the stopper's thread reads the
  // count. It is set before the run starts so that no event goes uncounted.
  rig.hub->OnIngest = [&](const RecordedEvent&) {
    std::lock_guard lock(mu);
    ++seen;
    cv.notify_all();
  };
  // A limit of 1000 seconds keeps the runaway stop far off, so that the stop request is what ends
  // the run.
  auto engine = rig.MakeEngine({}, {.RowsPerSecond = 50, .Seconds = 1000});
  // Declared after the mutex, the condition variable and the stop source, so it is joined before
  // they are destroyed. The predicate also covers the case where the 50 events arrive before this
  // thread begins to wait.
  std::jthread stopper([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen >= 50; });  // the first second's events, handed over as it is held
    stop.request_stop();
  });
  Status st = RunQuietly(*engine, stop.get_token(), rig.Compile(kLoopNodes, kLoopEdges));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error())) << st.error().Message();
  EXPECT_FALSE(engine->RanAway());
}

// False means that the wait was ended by a stop, whether the request came before the wait or
// during it. Without that, the test would take the full ten minutes.
TEST(SystemRunClock, AStopFromAnotherTaskEndsALongWait) {
  SystemRunClock clock;
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(clock.WaitFor(stop.get_token(), 10min));
  // The token is already stopped here, and that outweighs the zero duration, which with an
  // unstopped token gives true.
  EXPECT_FALSE(clock.WaitFor(stop.get_token(), 0ns));
}

TEST(SystemRunClock, AnEndlessWaitEndsOnlyOnStop) {
  SystemRunClock clock;
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  // Now plus the largest duration would overflow, so this value can't be treated as an ordinary
  // deadline. A true result would mean that the wait had run out by itself.
  EXPECT_FALSE(clock.WaitFor(stop.get_token(), std::chrono::nanoseconds::max()));
}

// True means that the time passed without a stop. The empty token can't be stopped, so zero and
// negative durations return true, as does the shortest real wait of 1 ns.
TEST(SystemRunClock, NoTimeIsNoWait) {
  SystemRunClock clock;
  EXPECT_TRUE(clock.WaitFor({}, 0ns));
  EXPECT_TRUE(clock.WaitFor({}, -5s));
  EXPECT_TRUE(clock.WaitFor({}, 1ns));
}

}  // namespace
}  // namespace vm::automation
