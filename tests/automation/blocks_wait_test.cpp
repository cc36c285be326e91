/*
 * Runs wait blocks, built from JSON parameters, against a fake engine that records events, sleeps
 * and pause checks and keeps a virtual clock, so that waits of a minute take no real time. A table
 * covers how a duration and its unit become an event and a series of short sleeps. Further tests
 * hook into the pause check or the sleep to hold or stop a run midway, and the last ones call the
 * duration helpers and Validate directly.
 */
#include "automation/blocks/wait_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "automation/fake_engine.h"

namespace vm::automation {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeEngine;

// The parameters must be ones that NewWaitBlock accepts: a refusal is recorded as a test failure
// and gives null, which the callers dereference.
std::shared_ptr<BlockExecutor> MakeWait(const char* params) {
  Node n;
  n.ID = "w1";
  n.Type = "WAIT";
  n.Params = json::Parse(params);
  Result<std::shared_ptr<BlockExecutor>> block = NewWaitBlock(n);
  EXPECT_TRUE(block.ok()) << (block.ok() ? "" : block.error().Message());
  return block.ok() ? *block : nullptr;
}

// The nanosecond start value fixes the type of the sum, so slices of any length add up without
// rounding, and a run that never slept gives zero.
nanoseconds Slept(const FakeEngine& run) {
  return std::accumulate(run.Sleeps.begin(), run.Sleeps.end(), nanoseconds(0));
}

struct WaitCase {
  const char* params;
  // Seconds as sent in the event, after the cut to whole milliseconds: 1.2345678 becomes 1.234 and
  // 0.0004 becomes 0.
  double eventDuration;
  const char* message;
  milliseconds waited;
};

// The duration is in seconds whatever the unit says; the unit changes only the message. So 90 with
// "min" shows 90 / 60 = 1.50 and with "hours" 90 / 3600 = 0.025, printed as 0.03, yet both sleep
// 90 s. An unknown unit shows 0.00 and still waits in full.
TEST(WaitBlock, WaitsTheSecondsAndWordsTheUnit) {
  const WaitCase cases[] = {
      {R"({"duration": 90, "durationUnit": "min"})", 90, "Waiting for 1.50min", seconds(90)},
      {R"({"duration": 90})", 90, "Waiting for 90.00sec", seconds(90)},
      {R"({"duration": 90, "durationUnit": "hours"})", 90, "Waiting for 0.03hours", seconds(90)},
      {R"({"duration": 1.5, "durationUnit": "ms"})", 1.5, "Waiting for 1500.00ms", milliseconds(1500)},
      {R"({"duration": 90, "durationUnit": "ml"})", 90, "Waiting for 0.00ml", seconds(90)},
      {R"({"duration": "{{d}}"})", 30, "Waiting for 30.00sec", seconds(30)},
      {R"({"duration": "d"})", 30, "Waiting for 30.00sec", seconds(30)},
      {R"({"duration": "30"})", 30, "Waiting for 30.00sec", seconds(30)},
      {R"({"duration": 1.2345678})", 1.234, "Waiting for 1.23sec", milliseconds(1234)},
      {R"({"duration": 0})", 0, "Waiting for 0.00sec", milliseconds(0)},
      {R"({"duration": -5})", -5, "Waiting for -5.00sec", milliseconds(0)},
      {R"({"duration": 0.0004})", 0, "Waiting for 0.00sec", milliseconds(0)},
      {R"({"duration": "soon"})", 0, "Waiting for 0.00sec", milliseconds(0)},
      {R"({"duration": true})", 0, "Waiting for 0.00sec", milliseconds(0)},
      {R"({})", 0, "Waiting for 0.00sec", milliseconds(0)},
  };
  for (const WaitCase& c : cases) {
    FakeEngine run;
    // Both "{{d}}" and the bare text "d" find this variable and give 30, while "soon" matches
    // neither a variable nor a number and counts as zero.
    run.Variables["d"] = RunValue(json::Value(30));
    const auto start = run.Clock;
    Result<BlockOutcome> out = MakeWait(c.params)->Execute({}, run);
    ASSERT_TRUE(out.ok()) << c.params;
    EXPECT_EQ(out->Handle, "") << c.params;
    EXPECT_TRUE(out->Result.is_null()) << c.params;
    ASSERT_EQ(run.Events.size(), 1u) << c.params;
    EXPECT_EQ(run.Events[0].Type, "WAIT");
    EXPECT_EQ(run.Events[0].Handle, "");
    EXPECT_EQ(run.Events[0].Payload, json::Map({{"duration", c.eventDuration}, {"message", c.message}})) << c.params;
    // A negative duration stays negative in the event, but the run must not sleep for it.
    EXPECT_EQ(Slept(run), c.waited) << c.params;
    EXPECT_EQ(run.Clock - start, c.waited) << c.params;
    // A wait is cut into slices of at most 500 ms so that a pause or stop is noticed soon; 90 s
    // needs at least 180 of them. A wait of zero makes no sleep call, not one of length zero.
    for (nanoseconds slice : run.Sleeps) {
      EXPECT_GT(slice, nanoseconds(0)) << c.params;
      EXPECT_LE(slice, milliseconds(500)) << c.params;
    }
    // One pause check before every slice.
    EXPECT_EQ(run.CheckPauseCalls, static_cast<int>(run.Sleeps.size())) << c.params;
  }
}

// Unlike plain text that names nothing, which counts as zero, an unresolved "{{d}}" is an error,
// and it must surface before anything is announced or slept.
TEST(WaitBlock, AMissingVariableFailsBeforeTheEvent) {
  FakeEngine run;
  Result<BlockOutcome> out = MakeWait(R"({"duration": "{{d}}"})")->Execute({}, run);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "error resolving wait duration: variable d not found");
  ASSERT_NE(out.error().Cause(), nullptr);
  EXPECT_EQ(out.error().Cause()->Message(), "variable d not found");
  EXPECT_TRUE(run.Events.empty());
  EXPECT_TRUE(run.Sleeps.empty());
}

TEST(WaitBlock, APauseHoldsTheWaitWithoutCountingTowardIt) {
  FakeEngine run;
  const auto start = run.Clock;
  // The run is held for 20 s at the check before the 41st slice, 20 s into the wait.
  run.OnCheckPause = [&](std::stop_token) {
    // The count already includes the call in progress, and 40 slices of 500 ms have been slept by
    // then.
    if (run.CheckPauseCalls == 41) run.Clock += seconds(20);
    return Status();
  };
  ASSERT_TRUE(MakeWait(R"({"duration": 60})")->Execute({}, run).ok());
  // The full 60 s are still slept, so the clock shows 60 + 20 = 80 s. A wait measured against a
  // fixed end time would sleep only 40 s here.
  EXPECT_EQ(Slept(run), seconds(60));
  EXPECT_EQ(run.Clock - start, seconds(80));
}

TEST(WaitBlock, AStopWhileWaitingEndsItWithTheCancellationError) {
  FakeEngine run;
  std::stop_source stop;
  run.OnSleep = [&](nanoseconds) {
    // The slice is in Sleeps before the hook runs, so the stop comes during the third slice and no
    // fourth may follow.
    if (run.Sleeps.size() == 3) stop.request_stop();
  };
  Result<BlockOutcome> out = MakeWait(R"({"duration": 60})")->Execute(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  EXPECT_EQ(run.Sleeps.size(), 3u);
  EXPECT_EQ(run.Events.size(), 1u);
}

TEST(WaitBlock, AStopWhilePausedEndsItWithTheCancellationError) {
  FakeEngine run;
  std::stop_source stop;
  run.OnCheckPause = [&](std::stop_token) -> Status {
    // The first check lets one slice through; the second acts like a pause that is ended by a
    // stop, and its error must come out of Execute.
    if (run.CheckPauseCalls < 2) return {};
    stop.request_stop();
    return CancelledError();
  };
  Result<BlockOutcome> out = MakeWait(R"({"duration": 60})")->Execute(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  EXPECT_EQ(run.Sleeps.size(), 1u);
}

TEST(WaitBlock, AnAlreadyStoppedRunDoesNotWait) {
  FakeEngine run;
  std::stop_source stop;
  stop.request_stop();
  Result<BlockOutcome> out = MakeWait(R"({"duration": 1e300})")->Execute(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  ASSERT_EQ(run.Events.size(), 1u);
  // The cap of 9.2e9 s is 9.2e18 ns, which still fits a signed 64-bit count of nanoseconds. The
  // event is sent even though the run was already stopped.
  EXPECT_EQ(run.Events[0].Payload["duration"], 9.2e9);  // as long as a wait can be
}

TEST(WaitBlock, DurationsAndDisplayValuesAtTheirLimits) {
  struct Case {
    double seconds;
    milliseconds wait;
  } waits[] = {
      {1.2346, milliseconds(1234)},
      {0.001, milliseconds(1)},
      {0.0009, milliseconds(0)},
      {-1.5, milliseconds(-1500)},
      {1e300, milliseconds(9'200'000'000'000)},
      {1e306, milliseconds(0)},  // its milliseconds are beyond a double
      {std::nan(""), milliseconds(0)},
      {INFINITY, milliseconds(0)},
      {-INFINITY, milliseconds(0)},
  };
  // WaitDuration cuts toward zero and keeps the sign, so -1.5 gives -1500 ms; skipping negative
  // waits is left to the block. Values that are not finite, or stop being so when turned into
  // milliseconds, give zero, while large finite ones are capped.
  for (const Case& c : waits) EXPECT_EQ(WaitDuration(c.seconds), c.wait) << c.seconds;

  EXPECT_DOUBLE_EQ(DisplayDuration(90, "min"), 1.5);
  EXPECT_DOUBLE_EQ(DisplayDuration(90, "sec"), 90);
  EXPECT_DOUBLE_EQ(DisplayDuration(7200, "hours"), 2);
  EXPECT_DOUBLE_EQ(DisplayDuration(2, "ms"), 2000);
  // Unit names are case-sensitive, and one that is not known gives 0.
  EXPECT_EQ(DisplayDuration(90, "Min"), 0);
  EXPECT_EQ(DisplayDuration(90, ""), 0);
  EXPECT_EQ(DisplayDuration(INFINITY, "sec"), 0);
  // 1e306 s would be 1e309 ms, more than a double can hold, so 0 is shown in place of infinity.
  EXPECT_EQ(DisplayDuration(1e306, "ms"), 0);
}

// Only Validate refuses a negative duration; the block can still be built and run with one.
// Numeric text such as "-2" is refused too, but references and other text pass, since their value
// is known only during a run.
TEST(WaitBlock, ValidateRefusesAFixedNegativeDuration) {
  Status negative = MakeWait(R"({"duration": -1})")->Validate();
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error().Message(), "duration cannot be negative");
  EXPECT_FALSE(MakeWait(R"({"duration": "-2"})")->Validate().ok());
  for (const char* ok : {R"({"duration": 0})", R"({"duration": "{{d}}"})", R"({"duration": "x"})", R"({})"}) {
    EXPECT_TRUE(MakeWait(ok)->Validate().ok()) << ok;
  }
}

}  // namespace
}  // namespace vm::automation
