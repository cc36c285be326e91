/*
 * Tests the loop block alone, against a DeviceRun whose clock, variables, sleeps and events are
 * plain fields that a test can set and read. A call of Execute stands for the flow arriving at the
 * loop node, and the returned handle says whether it goes on to the body or the exit. Between
 * calls the counter and the start of the cycle live in run variables named after the node id, so
 * calls on one run build on each other. A body entry reports its details in the result, while an
 * exit reports them in a LOOP_EXIT event.
 */
#include "automation/blocks/loop_block.h"

#include <gtest/gtest.h>

#include <cmath>

#include "automation/device_run.h"
#include "automation/values.h"

namespace vm::automation {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::DeviceRun;

// The id matters beyond naming the node: with "L" the block uses _loop_L_count, _loop_L_start and
// _loop_break_L, which the tests read and set directly.
std::shared_ptr<BlockExecutor> MakeLoop(const char* params, const char* id = "L") {
  Node node;
  node.ID = id;
  node.Type = "LOOP";
  node.Params = json::Parse(params);
  Result<std::shared_ptr<BlockExecutor>> b = NewLoopBlock(node);
  EXPECT_TRUE(b.ok()) << b.error().Message();
  return *b;
}

// The cycle start is stored as Unix milliseconds, so the tests convert the run's clock the same
// way before comparing.
std::int64_t UnixMs(const DeviceRun& run) {
  return std::chrono::duration_cast<milliseconds>(run.Clock.time_since_epoch()).count();
}

json::Value Var(DeviceRun& run, const std::string& id) {
  // A missing variable comes back as a marker text, so a comparison fails with a readable value
  // and does not dereference the end of the map.
  auto it = run.Variables.find(id);
  return it == run.Variables.end() ? json::Value("<absent>") : RunValueToJson(it->second);
}

// Enters the loop node until it exits (at most `limit` times); the handles in order.
std::vector<std::string> Drive(BlockExecutor& loop, DeviceRun& run, int limit = 100,
                               std::chrono::nanoseconds body = {}) {
  std::vector<std::string> handles;
  for (int i = 0; i < limit; ++i) {
    Result<BlockOutcome> out = loop.Execute({}, run);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    if (!out) break;
    handles.push_back(out->Handle);
    if (out->Handle == "exit") break;
    // The time the body takes is added after a body entry only, so the clock still shows the
    // moment of the exit when Drive returns. The cast is needed because the system clock may tick
    // more coarsely than nanoseconds.
    run.Clock += std::chrono::duration_cast<std::chrono::system_clock::duration>(body);
  }
  return handles;
}

// The clock moves 1 s after each entry, so entry k sees (k - 1) * 1000 ms, and the fourth, which
// exits, sees 3000 with the counter still at 3.
TEST(LoopBlock, CountsThreeIterationsThenExitsAndResetsTheCounter) {
  DeviceRun run;
  auto loop = MakeLoop(R"({"limitMode": "COUNT", "count": 3})");
  const std::int64_t start = UnixMs(run);
  for (std::int64_t k = 1; k <= 3; ++k) {
    Result<BlockOutcome> out = loop->Execute({}, run);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->Handle, "body");
    EXPECT_EQ(out->Result, json::Map({{"iteration", k}, {"elapsedMs", (k - 1) * 1000}, {"limitMode", "COUNT"}}));
    EXPECT_EQ(Var(run, "_loop_L_count"), json::Value(k));
    // Checked apart from the value, because the counter has to be stored as an integer and not as
    // 1.0.
    EXPECT_TRUE(Var(run, "_loop_L_count").is_number_integer());
    EXPECT_EQ(Var(run, "_loop_L_start"), json::Value(start));
    run.Clock += seconds(1);
  }
  EXPECT_TRUE(run.Events.empty());
  Result<BlockOutcome> out = loop->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "exit");
  EXPECT_TRUE(out->Result.is_null());
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Type, "LOOP_EXIT");
  EXPECT_EQ(run.Events[0].Payload,
            json::Map({{"reason", "limit_COUNT"}, {"iteration", 3}, {"elapsedMs", 3000}, {"limitMode", "COUNT"}}));
  // The reset to 0 is what lets the next entry begin a new cycle.
  EXPECT_EQ(Var(run, "_loop_L_count"), json::Value(0));
  // No wait between iterations without an interval.
  EXPECT_TRUE(run.Sleeps.empty());
}

// The count is resolved first and then cut: 2.7 gives two bodies, and zero, negative or
// not-a-number counts give none. An empty limitMode behaves as COUNT.
TEST(LoopBlock, CountsFromAnyValueCutTowardZero) {
  struct Case {
    const char* params;
    size_t bodies;
  };
  const std::vector<Case> cases = {
      {R"({"count": 0})", 0},
      {R"({"count": -2})", 0},
      {R"({"count": 2.7})", 2},
      {R"({"count": "3"})", 3},
      {R"({"count": "nan"})", 0},
      {R"({"count": "{{n}}"})", 4},
      {R"({"count": "n"})", 4},  // a fixed text naming a variable reads it
      {R"({"limitMode": "", "count": 1})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    DeviceRun run;
    run.Variables["n"] = json::Value(4.0);
    auto loop = MakeLoop(c.params);
    std::vector<std::string> handles = Drive(*loop, run);
    ASSERT_FALSE(handles.empty());
    // One handle more than there are bodies, for the exit: a count of 2.7 gives body, body, exit.
    EXPECT_EQ(handles.size(), c.bodies + 1);
    EXPECT_EQ(handles.back(), "exit");
    ASSERT_EQ(run.Events.size(), 1u);
    EXPECT_EQ(run.Events[0].Payload["iteration"], json::Value(static_cast<std::int64_t>(c.bodies)));
  }
}

// The limit is tested on entry, not during the body. With bodies of 4 s the entries fall at 0, 4,
// 8 and 12 s; the first three are under 10 s and the last one exits, so elapsedMs is 12000 and not
// 10000.
TEST(LoopBlock, TimeLimitCountsFromTheCycleStart) {
  DeviceRun run;
  auto loop = MakeLoop(R"({"limitMode": "TIME", "timeout": 10})");
  std::vector<std::string> handles = Drive(*loop, run, 100, seconds(4));
  EXPECT_EQ(handles, (std::vector<std::string>{"body", "body", "body", "exit"}));
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Payload,
            json::Map({{"reason", "limit_TIME"}, {"iteration", 3}, {"elapsedMs", 12000}, {"limitMode", "TIME"}}));

  DeviceRun zero;
  // Reaching the limit is enough: 0 s elapsed against a timeout of 0 exits at once.
  EXPECT_EQ(Drive(*MakeLoop(R"({"limitMode": "TIME", "timeout": 0})"), zero), (std::vector<std::string>{"exit"}));
}

// The first cycle enters at 0 and 3 s and exits at 6 s. If the old start were kept, the entry 60 s
// later would be over the 5 s limit at once; instead it stores a new start and counts from 1.
TEST(LoopBlock, AnInnerLoopStartsANewCycleAtEveryEntry) {
  DeviceRun run;
  auto loop = MakeLoop(R"({"limitMode": "TIME", "timeout": 5})");
  EXPECT_EQ(Drive(*loop, run, 100, seconds(3)), (std::vector<std::string>{"body", "body", "exit"}));
  run.Clock += seconds(60);
  Result<BlockOutcome> again = loop->Execute({}, run);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Handle, "body");
  EXPECT_EQ(again->Result["iteration"], 1);
  EXPECT_EQ(again->Result["elapsedMs"], 0);
  EXPECT_EQ(Var(run, "_loop_L_start"), json::Value(UnixMs(run)));
}

TEST(LoopBlock, AConditionFalseAtTheFirstEntryExitsBeforeTheBody) {
  DeviceRun run;
  run.Variables["level"] = json::Value(3.0);
  // The count of 10 is far from reached, so the exit can come only from 3 > 5 being false. As no
  // body has run, the iteration is 0.
  auto loop =
      MakeLoop(R"({"count": 10, "variable": "{{level}}", "operator": ">", "value": 5, "exitMessage": "tank low"})");
  Result<BlockOutcome> out = loop->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "exit");
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Payload, json::Map({{"reason", "condition"},
                                              {"iteration", 0},
                                              {"elapsedMs", 0},
                                              {"conditionLeft", 3.0},
                                              {"operator", ">"},
                                              {"conditionRight", 5.0},
                                              {"exitMessage", "tank low"}}));
}

TEST(LoopBlock, AConditionThatHoldsIsReportedWithTheIteration) {
  DeviceRun run;
  // 6.8 and 7 differ by 0.2, which is the tolerance this value carries, so "==" holds although the
  // numbers are not the same.
  run.Variables["level"] = RuntimeVariable{json::Value(6.8), 0.2, ""};
  auto loop = MakeLoop(R"({"limitMode": "WHILE", "variable": "{{level}}", "operator": "==", "value": 7})");
  Result<BlockOutcome> out = loop->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "body");
  // A tolerance-carrying value keeps its record's field order.
  json::Value left = json::Value::object();
  left["Value"] = 6.8;
  left["Tolerance"] = 0.2;
  left["TolMode"] = "";
  // The left side is reported as the whole record with its tolerance, the right side as a plain
  // number.
  EXPECT_EQ(out->Result, json::Map({{"iteration", 1},
                                    {"elapsedMs", 0},
                                    {"limitMode", "WHILE"},
                                    {"conditionLeft", left},
                                    {"operator", "=="},
                                    {"conditionRight", 7.0},
                                    {"conditionResult", true}}));
}

// The count of 1 is ignored, because this mode has no limit of its own. The bodies run for i = 0
// to 49, and the entry with i = 50 exits: 51 handles, but 50 iterations.
TEST(LoopBlock, AnUnknownModeHasNoLimitAndEndsByItsCondition) {
  DeviceRun run;
  run.Variables["i"] = json::Value(0.0);
  auto loop = MakeLoop(R"({"limitMode": "WHILE", "count": 1, "variable": "{{i}}", "operator": "<", "value": 50})");
  std::vector<std::string> handles;
  // The bound keeps a condition that never turns false from hanging the test.
  for (int guard = 0; guard < 100; ++guard) {
    Result<BlockOutcome> out = loop->Execute({}, run);
    ASSERT_TRUE(out.ok());
    handles.push_back(out->Handle);
    if (out->Handle == "exit") break;
    // Stands in for a body that raises the variable; without it the condition would hold for ever.
    run.Variables["i"] = json::Value(std::get<json::Value>(run.Variables["i"]).get<double>() + 1);
  }
  EXPECT_EQ(handles.size(), 51u);
  EXPECT_EQ(run.Events.back().Payload["reason"], "condition");
  EXPECT_EQ(run.Events.back().Payload["iteration"], 50);
}

TEST(LoopBlock, ABreakExitsWithTheCurrentCounterAndClearsTheFlag) {
  DeviceRun run;
  auto loop = MakeLoop(R"({"count": 10, "exitMessage": "{{why}}"})");
  ASSERT_EQ(Drive(*loop, run, 2, seconds(2)), (std::vector<std::string>{"body", "body"}));
  // Set from outside between two entries, as a break inside the body would do. The loop looks at
  // the flag on its next entry, when two iterations of 2 s have passed, hence iteration 2 and 4000
  // ms.
  run.Variables["_loop_break_L"] = json::Value(true);
  run.Variables["why"] = json::Value(42.0);
  Result<BlockOutcome> out = loop->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "exit");
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Payload,
            json::Map({{"reason", "break"}, {"iteration", 2}, {"elapsedMs", 4000}, {"exitMessage", "42"}}));
  // A flag left at true would end the next cycle at its first entry.
  EXPECT_EQ(Var(run, "_loop_break_L"), json::Value(false));
  EXPECT_EQ(Var(run, "_loop_L_count"), json::Value(0));
  // A break for another loop is not this one's.
  run.Variables["_loop_break_other"] = json::Value(true);
  EXPECT_EQ(loop->Execute({}, run)->Handle, "body");
}

// A reference is resolved and written as text, so 42.0 becomes "42". A missing variable leaves the
// message out and does not fail the exit, and so does a param that is not text.
TEST(LoopBlock, ExitMessageFromAReferenceOrAText) {
  struct Case {
    const char* exitMessage;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"("{{answer}}")", "42"}, {R"("{{missing}}")", std::nullopt},
      {R"("answer")", "answer"},  // a fixed text is not looked up
      {"42", std::nullopt},      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitMessage);
    DeviceRun run;
    run.Variables["answer"] = json::Value(42.0);
    // A count of 0 makes the first entry exit, so one call is enough to get the event.
    const std::string params = std::string(R"({"count": 0, "exitMessage": )") + c.exitMessage + "}";
    ASSERT_TRUE(MakeLoop(params.c_str())->Execute({}, run).ok());
    ASSERT_EQ(run.Events.size(), 1u);
    const json::Value& data = run.Events[0].Payload;
    if (c.want) {
      EXPECT_EQ(data["exitMessage"], *c.want);
    } else {
      EXPECT_FALSE(data.contains("exitMessage"));
    }
  }
}

// 1.2 s is waited as 500, 500 and 200 ms with a pause check for each slice, so a pause or a stop
// is noticed within half a second. The first entry neither waits nor checks.
TEST(LoopBlock, TheIntervalIsWaitedInSlicesBeforeEveryIterationButTheFirst) {
  DeviceRun run;
  auto loop = MakeLoop(R"({"count": 3, "interval": 1.2})");
  ASSERT_EQ(loop->Execute({}, run)->Handle, "body");
  EXPECT_TRUE(run.Sleeps.empty());
  EXPECT_EQ(run.CheckPauseCalls, 0);
  ASSERT_EQ(loop->Execute({}, run)->Handle, "body");
  EXPECT_EQ(run.Sleeps,
            (std::vector<std::chrono::nanoseconds>{milliseconds(500), milliseconds(500), milliseconds(200)}));
  EXPECT_EQ(run.CheckPauseCalls, 3);
  // A missing interval variable waits nothing.
  DeviceRun missing;
  auto loop2 = MakeLoop(R"({"count": 3, "interval": "{{gone}}"})");
  // Three bodies and the exit: the unresolved interval counts as 0 and does not fail the loop,
  // unlike an unresolved count.
  ASSERT_EQ(Drive(*loop2, missing).size(), 4u);
  EXPECT_TRUE(missing.Sleeps.empty());
}

// The 2 s interval still takes its four slices of 500 ms although the clock jumps 30 s in between;
// measured on the clock, the wait would have ended early.
TEST(LoopBlock, APauseHoldsTheIntervalWithoutCountingTowardIt) {
  DeviceRun run;
  run.OnCheckPause = [&run](std::stop_token) {
    if (run.CheckPauseCalls == 2) run.Clock += seconds(30);  // held by a pause for 30 s
    return Status();
  };
  auto loop = MakeLoop(R"({"limitMode": "TIME", "timeout": 20, "interval": 2})");
  ASSERT_EQ(loop->Execute({}, run)->Handle, "body");
  // This entry still goes to the body although 32 s have passed when it returns: the time limit is
  // judged before the interval is waited, at 0 s elapsed. The next entry sees 32 s against the
  // limit of 20 and exits.
  ASSERT_EQ(loop->Execute({}, run)->Handle, "body");
  EXPECT_EQ(run.Sleeps.size(), 4u);
  // The paused time counts toward the time limit, though.
  Result<BlockOutcome> third = loop->Execute({}, run);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->Handle, "exit");
  EXPECT_EQ(run.Events[0].Payload["elapsedMs"], 32000);
}

TEST(LoopBlock, AStopDuringTheIntervalFailsWithTheCancellation) {
  DeviceRun run;
  std::stop_source stop;
  run.OnSleep = [&](std::chrono::nanoseconds) {
    // 5 s would be ten slices. The stop comes during the second, and no third may follow.
    if (run.Sleeps.size() == 2) stop.request_stop();
  };
  auto loop = MakeLoop(R"({"count": 3, "interval": 5})");
  // The first entry has no interval to wait for, so the stop can be met only in the second call.
  ASSERT_TRUE(loop->Execute(stop.get_token(), run).ok());
  Result<BlockOutcome> out = loop->Execute(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  EXPECT_EQ(run.Sleeps.size(), 2u);

  // And a stop seen by the pause check before a slice.
  DeviceRun paused;
  std::stop_source stop2;
  // Here the pause check itself returns the cancellation, and the loop has to pass it on before it
  // sleeps at all.
  paused.OnCheckPause = [&](std::stop_token) -> Status {
    stop2.request_stop();
    return CancelledError();
  };
  auto loop2 = MakeLoop(R"({"count": 3, "interval": 5})");
  ASSERT_TRUE(loop2->Execute(stop2.get_token(), paused).ok());
  Result<BlockOutcome> out2 = loop2->Execute(stop2.get_token(), paused);
  ASSERT_FALSE(out2.ok());
  EXPECT_TRUE(IsCancelledError(out2.error()));
  EXPECT_TRUE(paused.Sleeps.empty());
}

// A count or timeout that cannot be resolved says which of the two it was, while the operands of
// the condition pass on the bare variable error. None of these failures counts as an exit, so no
// event is written.
TEST(LoopBlock, ResolutionFailures) {
  struct Case {
    const char* params;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"count": "{{n}}"})", "error resolving loop count: variable n not found"},
      {R"({"limitMode": "TIME", "timeout": "{{t}}"})", "error resolving loop timeout: variable t not found"},
      {R"({"count": 3, "variable": "{{x}}", "operator": "<", "value": 1})", "variable x not found"},
      {R"({"count": 3, "variable": 1, "operator": "<", "value": "{{y}}"})", "variable y not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    DeviceRun run;
    Result<BlockOutcome> out = MakeLoop(c.params)->Execute({}, run);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(), c.want);
    EXPECT_TRUE(run.Events.empty());
  }
}

TEST(LoopBlock, FactoryDefaultsAndErrors) {
  Node node;
  node.ID = "L";
  node.Params = json::Parse(R"({"limitMode": 1})");
  Result<std::shared_ptr<BlockExecutor>> bad = NewLoopBlock(node);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().Message(),
      "invalid params for LOOP block: json: cannot unmarshal number 1 into field LoopBlockParams.limitMode of type "
      "string");
  // Null params are accepted and give the defaults, the same as an empty object would.
  node.Params = nullptr;
  Result<std::shared_ptr<BlockExecutor>> dflt = NewLoopBlock(node);
  ASSERT_TRUE(dflt.ok());
  // The cast is unchecked and relies on NewLoopBlock making a LoopBlockExecutor.
  const LoopBlockParams& p = static_cast<LoopBlockExecutor&>(**dflt).Params();
  EXPECT_EQ(p.LimitMode, "COUNT");
  EXPECT_EQ(p.IntervalUnit, "sec");
  EXPECT_TRUE((*dflt)->Validate().ok());
  // Without a count the loop exits at once.
  DeviceRun run;
  EXPECT_EQ((*dflt)->Execute({}, run)->Handle, "exit");
}

// Both stored values are far outside 64 bits, so they have to be clamped when read, and so do the
// sums built on them: adding 1 to the largest counter, or taking the smallest start from the
// current time, would overflow. WHILE without a condition has nothing that ends it, so the entry
// reaches the body and reports both numbers.
TEST(LoopBlock, AStoredCounterOrStartOfAnyValueCannotOverflow) {
  DeviceRun run;
  run.Variables["_loop_L_count"] = json::Value(1e300);
  run.Variables["_loop_L_start"] = json::Value(-1e300);
  Result<BlockOutcome> out = MakeLoop(R"({"limitMode": "WHILE"})")->Execute({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "body");
  EXPECT_EQ(out->Result["iteration"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(out->Result["elapsedMs"], std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace vm::automation
