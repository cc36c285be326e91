/*
 * Tests the runner that wraps a block with bypassing, retries and failure policies, and the
 * registry that makes blocks from nodes. ScriptedBlock supplies the outcomes and counts its calls,
 * while FakeEngine records the events and sleeps that the runner asks for. Its OnEmit and OnSleep
 * hooks let a test request a stop at one exact point of a run. What a failed attempt leads to
 * depends on where that stop falls: before the failure is reported, before the delay, during it,
 * or where no delay exists.
 */
#include "automation/block.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "automation/fake_engine.h"

namespace vm::automation {
namespace {

using testing::EmittedEvent;
using testing::FakeEngine;

// A block that answers a scripted list of outcomes, the last one again once the list is used up.
class ScriptedBlock : public BlockExecutor {
 public:
  // The script must hold at least one outcome, because the last one is looked up by size() - 1.
  explicit ScriptedBlock(std::vector<Result<BlockOutcome>> script) : script_(std::move(script)) {}
  std::function<void()> OnExecute;
  int Calls = 0;

  Result<BlockOutcome> Execute(std::stop_token, EngineContext&) override {
    // The count goes up before the callback runs, so a callback sees the current call included.
    // With a script of two outcomes, calls 1, 2 and 3 answer entries 0, 1 and 1.
    ++Calls;
    if (OnExecute) OnExecute();
    const size_t i = std::min<size_t>(Calls - 1, script_.size() - 1);
    return script_[i];
  }
  Status Validate() const override { return {}; }

 private:
  std::vector<Result<BlockOutcome>> script_;
};

Result<BlockOutcome> Ok(std::string handle, json::Value result = nullptr) {
  return BlockOutcome{std::move(handle), std::move(result)};
}
Result<BlockOutcome> Fail(std::string text) { return Error(std::move(text)); }

BlockRunner Runner(std::shared_ptr<BlockExecutor> block, const char* params) {
  return NewBlockRunner(std::move(block), json::Parse(params));
}

// The payload expected for one failed attempt; attempts count from 1.
json::Value RetryEvent(const char* error, int attempt) {
  return json::Map({{"error", error}, {"attempt", attempt}, {"msg", "Retrying..."}});
}

TEST(BlockRunner, ADisabledBlockIsBypassedWithoutAnAttempt) {
  auto block = std::make_shared<ScriptedBlock>(std::vector{Fail("boom")});
  FakeEngine run;
  // The block would fail and the policy is STOP, so a successful result proves that neither of
  // them was consulted.
  Result<BlockOutcome> out = Runner(block, R"({"disabled": true, "onFailure": "STOP"})").Run({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "default");
  EXPECT_TRUE(out->Result.is_null());
  EXPECT_EQ(block->Calls, 0);
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Type, "NODE_SUCCESS");
  EXPECT_EQ(run.Events[0].Handle, "default");
  EXPECT_EQ(run.Events[0].Payload,
            json::Map({{"status", "bypassed"}, {"disabled", true}, {"msg", "Block is disabled by user (bypassed)"}}));
}

TEST(BlockRunner, RetriesUntilTheBlockSucceeds) {
  auto block =
      std::make_shared<ScriptedBlock>(std::vector{Fail("e1"), Fail("e2"), Ok("true", json::Map({{"result", true}}))});
  FakeEngine run;
  // A retryCount of 2 allows three attempts, and a negative delay means no wait between them.
  Result<BlockOutcome> out = Runner(block, R"({"retryCount": 2, "retryDelay": -1})").Run({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "true");
  EXPECT_EQ(out->Result, json::Map({{"result", true}}));
  EXPECT_EQ(block->Calls, 3);
  // Only the two failures are reported. The success emits nothing here; the runner just returns
  // it.
  ASSERT_EQ(run.Events.size(), 2u);
  EXPECT_EQ(run.Events[0].Type, "NODE_ERROR");
  EXPECT_EQ(run.Events[0].Handle, "");
  EXPECT_EQ(run.Events[0].Payload, RetryEvent("e1", 1));
  EXPECT_EQ(run.Events[1].Payload, RetryEvent("e2", 2));
}

TEST(BlockRunner, AnEmptyHandleOfTheBlockIsPassedOnAsItIs) {
  auto block = std::make_shared<ScriptedBlock>(std::vector{Ok("")});
  FakeEngine run;
  Result<BlockOutcome> out = Runner(block, "{}").Run({}, run);
  ASSERT_TRUE(out.ok());
  // The runner does not replace the empty handle by "default", which it uses for a bypassed block
  // and for CONTINUE.
  EXPECT_EQ(out->Handle, "");
  EXPECT_TRUE(run.Events.empty());
}

// One failure policy and its result. wantCalls also gives the number of retry events, since the
// block fails at each attempt.
struct PolicyCase {
  const char* name;
  const char* params;
  int wantCalls;
  std::optional<std::string> wantHandle;  // nullopt: the block's last error
  std::optional<std::string> wantPolicyMsg;
};

TEST(BlockRunner, FailurePolicies) {
  // The attempts are retryCount + 1, with a negative count taken as 0: CONTINUE with 2 gives 3
  // calls, -4 gives 1. A policy name that is not recognised, wrong case included, acts like STOP.
  // GOTO_LABEL takes the same way out as JUMP and is reported under that name.
  const std::vector<PolicyCase> cases = {
      {"stop", R"({"onFailure": "STOP"})", 1, std::nullopt, std::nullopt},
      {"default policy", "{}", 1, std::nullopt, std::nullopt},
      {"unknown policy", R"({"onFailure": "RETRY"})", 1, std::nullopt, std::nullopt},
      {"policy names are case-sensitive", R"({"onFailure": "continue"})", 1, std::nullopt, std::nullopt},
      {"negative count gives one attempt", R"({"retryCount": -4})", 1, std::nullopt, std::nullopt},
      {"jump", R"({"onFailure": "JUMP"})", 1, "error", "Policy: JUMP"},
      {"goto label", R"({"onFailure": "GOTO_LABEL", "retryCount": 1, "retryDelay": -1})", 2, "error", "Policy: JUMP"},
      {"pause", R"({"onFailure": "PAUSE"})", 1, "pause", "Policy: PAUSE"},
      {"continue", R"({"onFailure": "CONTINUE", "retryCount": 2, "retryDelay": -1})", 3, "default", "Policy: CONTINUE"},
  };
  for (const auto& c : cases) {
    auto block = std::make_shared<ScriptedBlock>(std::vector{Fail("sensor offline")});
    FakeEngine run;
    Result<BlockOutcome> out = Runner(block, c.params).Run({}, run);
    EXPECT_EQ(block->Calls, c.wantCalls) << c.name;
    if (!c.wantHandle) {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().Message(), "sensor offline") << c.name;
    } else {
      ASSERT_TRUE(out.ok()) << c.name;
      EXPECT_EQ(out->Handle, *c.wantHandle) << c.name;
      EXPECT_TRUE(out->Result.is_null()) << c.name;
    }
    const size_t retries = static_cast<size_t>(c.wantCalls);
    // The last failed attempt is reported like the others, and the policy adds one event after it.
    // CONTINUE with two retries thus gives 3 + 1 = 4 events.
    ASSERT_EQ(run.Events.size(), retries + (c.wantPolicyMsg ? 1 : 0)) << c.name;
    for (size_t i = 0; i < retries; ++i)
      EXPECT_EQ(run.Events[i].Payload, RetryEvent("sensor offline", static_cast<int>(i) + 1)) << c.name;
    if (c.wantPolicyMsg) {
      EXPECT_EQ(run.Events.back().Type, "NODE_ERROR") << c.name;
      EXPECT_EQ(run.Events.back().Handle, "") << c.name;
      EXPECT_EQ(run.Events.back().Payload, json::Map({{"msg", *c.wantPolicyMsg}})) << c.name;
    }
  }
}

TEST(BlockRunner, AFailureOfAStoppedRunAnswersTheCancellationWithoutAnEvent) {
  std::stop_source stop;
  auto block = std::make_shared<ScriptedBlock>(std::vector{Fail("interrupted")});
  // The stop comes while the block is executing, so the runner meets the failure with the token
  // already stopped. The cancellation then wins over both the three retries left and the CONTINUE
  // policy.
  block->OnExecute = [&] { stop.request_stop(); };
  FakeEngine run;
  Result<BlockOutcome> out = Runner(block, R"({"retryCount": 3, "onFailure": "CONTINUE"})").Run(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  EXPECT_EQ(block->Calls, 1);
  EXPECT_TRUE(run.Events.empty());
}

TEST(BlockRunner, AStopBeforeTheRetryDelayEndsTheRun) {
  std::stop_source stop;
  auto block = std::make_shared<ScriptedBlock>(std::vector{Fail("e")});
  FakeEngine run;
  // The first error event triggers the stop. That failure is already reported, but the wait before
  // the second attempt is still to come.
  run.OnEmit = [&](const EmittedEvent&) { stop.request_stop(); };
  // retryDelay 0 stands for 500 ms; the stop must cut it short.
  Result<BlockOutcome> out = Runner(block, R"({"retryCount": 3, "retryDelay": 0})").Run(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  EXPECT_EQ(block->Calls, 1);
  ASSERT_EQ(run.Events.size(), 1u);
  EXPECT_EQ(run.Events[0].Payload, RetryEvent("e", 1));
}

TEST(BlockRunner, AStopDuringALongRetryDelayEndsTheRun) {
  std::stop_source stop;
  auto block = std::make_shared<ScriptedBlock>(std::vector{Fail("e")});
  FakeEngine run;
  // The stop falls inside the wait itself, after the runner has asked the engine to sleep.
  run.OnSleep = [&](std::chrono::nanoseconds) { stop.request_stop(); };
  // Ten minutes between attempts, waited on the run's clock and cut short by the stop.
  Result<BlockOutcome> out = Runner(block, R"({"retryCount": 1, "retryDelay": 600000})").Run(stop.get_token(), run);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsCancelledError(out.error()));
  EXPECT_EQ(block->Calls, 1);
  // The whole delay is asked for in a single sleep, not in slices.
  ASSERT_EQ(run.Sleeps.size(), 1u);
  EXPECT_EQ(run.Sleeps[0], std::chrono::minutes(10));
}

TEST(BlockRunner, RetriesWaitTheirDelayOnTheRunsClock) {
  auto block = std::make_shared<ScriptedBlock>(std::vector{Fail("a"), Fail("b"), Ok("done")});
  FakeEngine run;
  Result<BlockOutcome> out = Runner(block, R"({"retryCount": 2, "retryDelay": 0})").Run({}, run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "done");
  // Two retries, each after the 500 ms that a delay of 0 stands for; no sleep follows the success.
  EXPECT_EQ(run.Sleeps,
            (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(500)}));
}

TEST(BlockRunner, WithoutAWaitAStopDoesNotSkipTheNextAttempt) {
  std::stop_source stop;
  auto block = std::make_shared<ScriptedBlock>(std::vector{Fail("e"), Ok("done")});
  FakeEngine run;
  run.OnEmit = [&](const EmittedEvent&) { stop.request_stop(); };
  // With a negative delay there is no wait, and the stop is noticed only in a wait or after a
  // failure. The second attempt runs and its success is returned although the stop was requested.
  Result<BlockOutcome> out = Runner(block, R"({"retryCount": 1, "retryDelay": -1})").Run(stop.get_token(), run);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->Handle, "done");
  EXPECT_EQ(block->Calls, 2);
}

TEST(CancelledError, IsRecognisedOnlyItself) {
  EXPECT_TRUE(IsCancelledError(CancelledError()));
  // Once wrapped with more text a cancellation no longer counts as one, so code that must tell it
  // from a failure has to check before it wraps.
  EXPECT_FALSE(IsCancelledError(Error::Wrap("Node 'x' failed: ", CancelledError())));
  EXPECT_FALSE(IsCancelledError(Error("timeout")));
}

// Keeps the text its factory gave it, so that a test can see which factory ran.
class NoopBlock : public BlockExecutor {
 public:
  explicit NoopBlock(std::string params) : Params(std::move(params)) {}
  std::string Params;
  Result<BlockOutcome> Execute(std::stop_token, EngineContext&) override { return BlockOutcome{}; }
  Status Validate() const override { return {}; }
};

TEST(BlockRegistry, MakesBlocksByExactTypeName) {
  BlockRegistry registry;
  registry.Register("LOG", [](const Node& n) -> Result<std::shared_ptr<BlockExecutor>> {
    return std::shared_ptr<BlockExecutor>(std::make_shared<NoopBlock>("first " + n.ID));
  });
  // The second registration under one name replaces the first: the block made below carries the
  // dumped params and not "first n1".
  registry.Register("LOG", [](const Node& n) -> Result<std::shared_ptr<BlockExecutor>> {
    return std::shared_ptr<BlockExecutor>(std::make_shared<NoopBlock>(json::Dump(n.Params)));
  });
  registry.Register("IF", [](const Node&) -> Result<std::shared_ptr<BlockExecutor>> {
    return Error("invalid params for IF block: bad");
  });
  // This factory succeeds but delivers a null pointer. The registry must turn that into an error,
  // so callers may dereference a result that is ok.
  registry.Register(
      "NULL", [](const Node&) -> Result<std::shared_ptr<BlockExecutor>> { return std::shared_ptr<BlockExecutor>(); });

  Node log{"n1", "LOG", {}, json::Parse(R"({"message":"hi"})"), nullptr};
  Result<std::shared_ptr<BlockExecutor>> made = registry.CreateInstance(log);
  ASSERT_TRUE(made.ok());
  // The cast holds because both LOG factories make a NoopBlock.
  EXPECT_EQ(static_cast<NoopBlock&>(**made).Params, R"({"message":"hi"})");

  Node lower{"n2", "log", {}, nullptr, nullptr};
  Result<std::shared_ptr<BlockExecutor>> unknown = registry.CreateInstance(lower);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "unknown block type: log");

  Result<std::shared_ptr<BlockExecutor>> refused = registry.CreateInstance(Node{"n3", "IF", {}, nullptr, nullptr});
  ASSERT_FALSE(refused.ok());
  // The error of a factory reaches the caller word for word, without a prefix from the registry.
  EXPECT_EQ(refused.error().Message(), "invalid params for IF block: bad");

  EXPECT_FALSE(registry.CreateInstance(Node{"n4", "NULL", {}, nullptr, nullptr}).ok());
}

}  // namespace
}  // namespace vm::automation
