// The ticker's loop over a plan held in memory, a manual clock and a timer the tests step; and the
// state manager over a real bus.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/time_text.h"
#include "scheduling/plan_state.h"
#include "scheduling/scheduler_clock.h"
#include "scheduling/slot_evaluator.h"
#include "scheduling/state_manager.h"
#include "scheduling/tick_timer.h"
#include "scheduling/ticker.h"
#include "scheduling/times.h"
#include "scheduling/windows.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Safety net for waits on the loop task: a hung test fails instead of blocking the run.
constexpr auto kPatience = 20s;

// Windows travel inside the definition snapshot and their progress inside the runtime state, both
// as JSON text, so the ticker has to decode them as it would a stored plan. With no states given,
// WindowStates is left at its default instead of being set to an empty map.
db::ActivePlan Plan(const std::vector<db::TemplateSlot>& windows, const std::string& status = "running",
                    const std::map<std::string, TimeSlotState>& states = {}) {
  db::Template t;
  t.ID = "tpl-1";
  t.TimeSlots = windows;
  db::ActivePlan p;
  p.ID = "plan-1";
  p.Status = status;
  p.DefinitionSnapshot = json::Dump(t.ToJson());
  ActivePlanRuntimeState rs;
  if (!states.empty()) rs.WindowStates = states;
  p.RuntimeState = json::Dump(ToJson(rs));
  return p;
}

// The tick handler's side: every result it was handed, and an optional gate that holds a tick.
class Handled {
 public:
  // Runs on the loop's task. The result is recorded and announced before the gate is tried, so a
  // test can see a tick that is still held. Waiting on the condition variable releases mu_, which
  // lets WaitFor, Results and Hold work meanwhile.
  void operator()(const EvaluationResult& r) {
    std::unique_lock lock(mu_);
    results_.push_back(r);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  // Blocks until `n` results were handed over.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // Gives the predicate's value at the end, so running out of patience returns false. It asks
    // for at least n results; an exact count needs a separate check.
    return cv_.wait_for(lock, kPatience, [&] { return results_.size() >= n; });
  }
  std::vector<EvaluationResult> Results() {
    std::lock_guard lock(mu_);
    return results_;
  }
  // Releasing wakes the held tick, which then tests held_ again. Setting the gate once more before
  // that tick has woken would keep it held, so tests wait for a later result before they close the
  // gate again.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EvaluationResult> results_;
  bool held_ = false;
};

class TickerTest : public ::testing::Test {
 protected:
  // May be called while the loop runs: planMu_ guards the swap, and the new plan is seen at the
  // next read. Tests change it while the loop sits in a timer wait, so that they know which tick
  // gets it.
  void SetPlan(Result<db::ActivePlan> plan) {
    std::lock_guard lock(planMu_);
    plan_ = std::move(plan);
  }
  // Hands out a copy under the lock and counts the call even when the stored result is an error,
  // so Reads() tells how many ticks asked for a plan.
  PlanSource Source() {
    return [this]() -> Result<db::ActivePlan> {
      std::lock_guard lock(planMu_);
      ++reads_;
      return plan_;
    };
  }
  int Reads() {
    std::lock_guard lock(planMu_);
    return reads_;
  }
  // The handler is set before Start because the first tick comes at once, without a timer wait. A
  // default token has no stop source and so never cancels. A failed ASSERT here leaves only this
  // helper, not the calling test.
  void StartTicker(std::stop_token parent = {}) {
    ticker_.SetOnTick([this](const EvaluationResult& r) { handled_(r); });
    ASSERT_TRUE(ticker_.Start(parent, Source()).ok());
  }
  // The gate must open before Join, or a loop held in the handler would never finish. Join must
  // come before the members go: handled_, planMu_ and plan_ are declared after ticker_ and so are
  // destroyed before it, while a live loop would still use them.
  void TearDown() override {
    handled_.Hold(false);
    ticker_.Join();
  }

  // Declared in order of dependency, since each object is passed to the constructors of later
  // ones. The clock and the timer are separate: time stands still until a test advances it, and a
  // wait lasts until it is elapsed or interrupted.
  ManualClock clock_{At("2026-06-01T08:00:00Z")};
  vm::TimeService time_{nullptr, clock_};
  SchedulerTimeService scheduler_{time_};
  SlotEvaluator evaluator_{scheduler_};
  ManualTickTimer timer_;
  Ticker ticker_{scheduler_, nullptr, evaluator_, timer_};
  Handled handled_;
  std::mutex planMu_;
  Result<db::ActivePlan> plan_{Plan({})};
  int reads_ = 0;
};

TEST(TickerWakeUp, Rule) {
  struct Case {
    const char* name;
    const char* status;
    nanoseconds next;
    nanoseconds want;
  };
  // An active result uses its own delay, even past the slow interval (5min stays 5min), but 0 is
  // raised to 10ms so that the loop doesn't spin. The others take the smaller of their delay and
  // the slow interval, so 45s becomes 30s, and 0 means nothing is known and gives the full 30s.
  const std::vector<Case> cases = {
      {"active, next check ahead", "active", 2min, 2min},
      {"active, next check due", "active", 0ns, 10ms},
      {"active, past the slow interval", "active", 5min, 5min},
      {"pending, start near", "pending", 15s, 15s},
      {"pending, start far", "pending", 45s, 30s},
      {"pending, exactly the slow interval", "pending", 30s, 30s},
      {"pending, no window left", "pending", 10s, 10s},
      {"pending, nothing ahead", "pending", 0ns, 30s},
      {"past", "past", 0ns, 30s},
      {"skipped", "skipped", 0ns, 30s},
  };
  for (const Case& c : cases) {
    EvaluationResult r;
    r.SlotStatus = c.status;
    r.NextCheckIn = c.next;
    EXPECT_EQ(Ticker::WakeUpAfter(r, 30s), c.want) << c.name;
  }
  EXPECT_EQ(Ticker::WakeUpAfter(Ticker::DefaultResult(30s), 30s), 30s);
}

// A window 45 s ahead: a slow step of 30 s, then one sleep to the start, which the next tick sees
// active; with a check interval of 0 it is looked at again 10 ms later. Once it has closed, no
// window is left and the loop comes back every 10 s.
TEST_F(TickerTest, StepsToAWindowAndThroughIt) {
  clock_.Set(At("2026-06-01T08:00:15Z"));
  SetPlan(Plan({Window("a", "08:01", "09:00", 0)}));
  StartTicker();
  EXPECT_EQ(timer_.NextWait(1), 30s);
  // The clock moves before the timer is released, because the loop evaluates as soon as its wait
  // ends. It now reads 08:00:45, which leaves 15s to the start at 08:01.
  clock_.Advance(30s);
  timer_.Elapse();
  EXPECT_EQ(timer_.NextWait(2), 15s);
  clock_.Advance(15s);
  timer_.Elapse();
  EXPECT_EQ(timer_.NextWait(3), 10ms);
  // Makes the indexing below valid, and fatal if it fails.
  ASSERT_TRUE(handled_.WaitFor(3));
  auto results = handled_.Results();
  EXPECT_EQ(results[0].SlotStatus, "pending");
  EXPECT_EQ(results[1].SlotStatus, "pending");
  EXPECT_EQ(results[2].SlotStatus, "active");
  EXPECT_TRUE(results[2].ShouldCheck);

  // The loop is parked in its third wait, so the fourth tick is the first to read this plan. The
  // clock stands at 08:01, inside the window; it is the completed state that keeps the window from
  // being current.
  SetPlan(Plan({Window("a", "08:00", "09:00", 0)}, "running", {{"a", [] {
                                                                  TimeSlotState s = PendingSlotState();
                                                                  s.Status = "completed";
                                                                  return s;
                                                                }()}}));
  timer_.Elapse();
  EXPECT_EQ(timer_.NextWait(4), 10s);
  ASSERT_TRUE(handled_.WaitFor(4));
  EXPECT_FALSE(handled_.Results()[3].CurrentSlot.has_value());
}

// Ticks that get no evaluation sleep the slow interval and call no handler.
TEST_F(TickerTest, TicksWithoutEvaluationSleepTheSlowInterval) {
  struct Case {
    const char* name;
    Result<db::ActivePlan> plan;
  };
  db::ActivePlan badWindow = Plan({Window("a", "7:60", "09:00", 5)});
  const std::vector<Case> cases = {
      {"paused plan", Plan({Window("a", "08:00", "09:00", 5)}, "paused")},
      {"loaded plan", Plan({Window("a", "08:00", "09:00", 5)}, "loaded")},
      {"no plan", Error("record not found")},
      {"window time that does not read", badWindow},
  };
  std::size_t waits = 0;
  SetPlan(cases[0].plan);
  StartTicker();
  for (const Case& c : cases) {
    SetPlan(c.plan);
    // Start already ran the tick for the first case, so only later rounds elapse a wait. The plan
    // is swapped before that, while the loop is still parked.
    if (waits > 0) timer_.Elapse();
    EXPECT_EQ(timer_.NextWait(++waits), 30s) << c.name;
  }
  EXPECT_TRUE(handled_.Results().empty());
  // One read per case shows that the plan was asked for each time, so the empty handler list
  // doesn't come from a loop that stood still.
  EXPECT_EQ(Reads(), static_cast<int>(cases.size()));
}

TEST_F(TickerTest, IntervalsAreTheTickersOwn) {
  // The second argument is the slow interval: a stopped plan now sleeps 2min in place of 30s. Set
  // before the start so that the first wait already uses it.
  ticker_.SetIntervals(1s, 2min);
  SetPlan(Plan({}, "stopped"));
  StartTicker();
  EXPECT_EQ(timer_.NextWait(1), 2min);
}

// Force requests made during a long tick wait for it, at most one of each kind; a forced check
// makes the window's triggers due although its interval has not passed.
TEST_F(TickerTest, ForceRequestsDuringALongTick) {
  TimeSlotState checked = PendingSlotState();
  checked.Status = "active";
  // The last check equals the current time and the clock never moves in this test, so the 5-minute
  // interval can't pass by itself. A result with ShouldCheck set can only come from the forced
  // check.
  checked.LastCheck = clock_.Now();
  SetPlan(Plan({Window("a", "07:00", "09:00", 5)}, "running", {{"a", checked}}));
  handled_.Hold(true);
  StartTicker();
  ASSERT_TRUE(handled_.WaitFor(1));  // the first tick is held
  ticker_.ForceTick();
  ticker_.ForceTick();
  handled_.Hold(false);
  ASSERT_TRUE(handled_.WaitFor(2));
  EXPECT_EQ(timer_.NextWait(2), 5min);  // the first wait ended at once for the pending tick
  // The second wait has been reached by now, so a second queued tick would already have shown up
  // as a third result.
  EXPECT_EQ(handled_.Results().size(), 2u);

  handled_.Hold(true);
  timer_.Elapse();
  ASSERT_TRUE(handled_.WaitFor(3));
  // The tick is requested before the check on purpose: the results show the check served first, so
  // the order comes from the kind of request and not from the time of the call.
  ticker_.ForceTick();
  ticker_.ForceCheck();
  handled_.Hold(false);
  ASSERT_TRUE(handled_.WaitFor(5));
  // Five ticks make five waits. The third and fourth end at once for the pending requests, and the
  // fifth is a real sleep again.
  EXPECT_EQ(timer_.NextWait(5), 5min);
  auto results = handled_.Results();
  ASSERT_EQ(results.size(), 5u);
  EXPECT_FALSE(results[0].ShouldCheck);
  EXPECT_FALSE(results[1].ShouldCheck);  // the forced tick: not a check
  EXPECT_FALSE(results[2].ShouldCheck);  // the timer
  EXPECT_TRUE(results[3].ShouldCheck);   // the forced check, served first
  EXPECT_FALSE(results[4].ShouldCheck);  // the forced tick
}

TEST_F(TickerTest, StartStopAndForceWhileStopped) {
  SetPlan(Plan({}, "stopped"));
  ticker_.Stop();  // stopped: nothing
  EXPECT_FALSE(ticker_.IsRunning());
  ticker_.ForceTick();
  ticker_.ForceCheck();
  StartTicker();
  EXPECT_TRUE(ticker_.IsRunning());
  EXPECT_EQ(timer_.NextWait(1), 30s);
  // A second loop would add its own first tick and wait, and the counts of two reads and two waits
  // below would no longer hold.
  ASSERT_TRUE(ticker_.Start({}, Source()).ok());  // running: no second loop
  timer_.Elapse();
  EXPECT_EQ(timer_.NextWait(2), 30s);
  EXPECT_EQ(Reads(), 2);  // the first tick and the timer's: the requests made while stopped were dropped

  ticker_.Stop();
  EXPECT_FALSE(ticker_.IsRunning());
  // The counts are read after the join, when no loop is left that could still change them.
  ticker_.Join();
  EXPECT_EQ(timer_.Waits().size(), 2u);
  EXPECT_EQ(Reads(), 2);
}

// Stop from inside the tick handler does not wait for the loop it is called on; a Start right
// after it, while that tick still runs, leaves exactly one loop.
TEST_F(TickerTest, StopAndStartFromInsideATick) {
  SetPlan(Plan({Window("a", "07:00", "09:00", 5)}));
  std::mutex mu;
  int calls = 0;
  // Replaces the fixture's handler, so the test calls Start directly instead of StartTicker, which
  // would set the old one again. The lock is held across Stop and Start: the new loop's handler
  // call has to wait until the old tick returns. Only the first call restarts, or each tick would
  // spawn another loop.
  ticker_.SetOnTick([&](const EvaluationResult&) {
    std::lock_guard lock(mu);
    if (++calls == 1) {
      ticker_.Stop();
      EXPECT_FALSE(ticker_.IsRunning());
      EXPECT_TRUE(ticker_.Start({}, Source()).ok());
    }
  });
  ASSERT_TRUE(ticker_.Start({}, Source()).ok());
  // The old loop ends at its next wait without waiting; the new one ticks once and waits.
  EXPECT_EQ(timer_.NextWait(1), 5min);
  // Needed before calls is read without the lock, and before mu and calls, which the handler holds
  // by reference, go out of scope.
  ticker_.Join();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(timer_.Waits().size(), 1u);
}

// Cancelling the parent ends the loop; only Stop clears the running flag.
TEST_F(TickerTest, ParentCancellationEndsTheLoop) {
  SetPlan(Plan({}, "stopped"));
  std::stop_source parent;
  StartTicker(parent.get_token());
  EXPECT_EQ(timer_.NextWait(1), 30s);
  parent.request_stop();
  EXPECT_TRUE(timer_.AwaitIdle());  // the loop left its wait for good
  EXPECT_TRUE(ticker_.IsRunning());
  // Cancellation ends the wait without another tick: still one wait and one plan read.
  EXPECT_EQ(timer_.Waits().size(), 1u);
  EXPECT_EQ(Reads(), 1);
}

TEST_F(TickerTest, ParentCancelledBeforeStartTicksNothing) {
  std::stop_source parent;
  parent.request_stop();
  StartTicker(parent.get_token());
  EXPECT_TRUE(ticker_.IsRunning());
  // Without the join, zero reads could just mean that the loop hadn't got going yet. Start itself
  // succeeds and sets the running flag even with a cancelled parent.
  ticker_.Join();
  EXPECT_EQ(Reads(), 0);
}

TEST(SteadyTickTimer, WakesForASignalAndAStop) {
  SteadyTickTimer timer;
  std::atomic<bool> signal{false};
  std::stop_source stop;
  // True means the full time passed; a signal or a stop gives false, as the two waits below show.
  EXPECT_TRUE(timer.WaitFor(stop.get_token(), 1ms, [&] { return signal.load(); }));
  std::jthread waker([&] {
    // The flag is set before the notification, because a woken waiter looks at the flag again and
    // would go back to sleep if it were still false. If the store comes before the wait begins,
    // the wait finds it set.
    signal = true;
    timer.Notify();
  });
  EXPECT_FALSE(timer.WaitFor(stop.get_token(), std::chrono::hours(1), [&] { return signal.load(); }));
  // Cleared so that only the stop can end the next wait. The waker's store is already done, since
  // the wait above ended on it, and can't undo this. Both jthreads join in their destructors,
  // before the timer and the flags they use are destroyed.
  signal = false;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(timer.WaitFor(stop.get_token(), std::chrono::hours(1), [&] { return signal.load(); }));
}

// ---- state manager -----------------------------------------------------------------------------

class StateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_.Subscribe(kStateChangeTopic, [this](const bus::EventPayload& e) {
      std::lock_guard lock(mu_);
      seen_.push_back(e);
    });
  }
  // Waits for pending deliveries before it takes the lock. The other order would deadlock, as the
  // subscriber needs mu_ to record an event.
  std::vector<bus::EventPayload> Seen() {
    bus_.Executor().WaitIdle();
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Before the bus: deliveries still queued when a test ends run in the bus's destructor.
  std::mutex mu_;
  std::vector<bus::EventPayload> seen_;
  bus::EventBus bus_;
  ManualClock real_{At("2026-06-01T08:00:00.250Z")};
  StateManager states_{bus_, real_};
};

TEST_F(StateManagerTest, PublishesEveryChangeOnTheRealClock) {
  states_.SetCurrentSlot("slot-1");
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, "STATE_CHANGE");
  // 08:00:00.250Z in milliseconds since the epoch; the fraction is kept, as the last three digits
  // show.
  EXPECT_EQ(seen[0].Timestamp, 1780300800250);
  EXPECT_EQ(json::Dump(seen[0].DataOrNull()),
            R"({"activePlanId":"","activePlanStatus":"","currentFlowId":"","currentSlotId":"slot-1",)"
            R"("lockedFlowIds":[],"lockedDeviceIds":[]})");
  EXPECT_TRUE(seen[0].SessionID.empty());
  EXPECT_TRUE(seen[0].Meta == nullptr || seen[0].Meta->empty());

  // The same change also goes to the manager's own queue. There the type and timestamp sit beside
  // the state fields in one flat object, while on the bus they belong to the envelope.
  auto queued = states_.EventChan().TryPop();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(json::Dump(queued->ToJson()),
            R"({"type":"STATE_CHANGE","timestamp":1780300800250,"activePlanId":"","activePlanStatus":"",)"
            R"("currentFlowId":"","currentSlotId":"slot-1","lockedFlowIds":[],"lockedDeviceIds":[]})");
}

TEST_F(StateManagerTest, LockingPublishesNothingAndTheNextStateCarriesTheLists) {
  states_.LockResources({"flow-b", "flow-a"}, {"dev-1"});
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(states_.EventChan().Size(), 0u);

  real_.Advance(1s);
  states_.SetPlanStatus("plan-1", "running");
  auto seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  const json::Value& data = seen[0].DataOrNull();
  EXPECT_EQ(data["activePlanId"], "plan-1");
  EXPECT_EQ(data["activePlanStatus"], "running");
  // Locked as flow-b, flow-a but published in sorted order, so the payload doesn't depend on the
  // order of the call.
  EXPECT_EQ(data["lockedFlowIds"], json::Value({"flow-a", "flow-b"}));
  EXPECT_EQ(data["lockedDeviceIds"], json::Value({"dev-1"}));
  EXPECT_EQ(seen[0].Timestamp, 1780300801250);
}

TEST_F(StateManagerTest, Setters) {
  struct Step {
    const char* name;
    std::function<void(StateManager&)> act;
    std::function<void(const SystemState&)> check;
  };
  // The steps run in order on one manager and build on each other: the flow set by the second is
  // what the fourth expects to survive clearing the plan.
  const std::vector<Step> steps = {
      {"plan status", [](StateManager& s) { s.SetPlanStatus("plan-1", "running"); },
       [](const SystemState& st) {
         EXPECT_EQ(st.ActivePlanID, "plan-1");
         EXPECT_EQ(st.ActivePlanStatus, "running");
       }},
      {"flow running", [](StateManager& s) { s.SetFlowRunning("flow-1", "sess-1"); },
       [&](const SystemState& st) {
         EXPECT_EQ(st.CurrentFlowID, "flow-1");
         EXPECT_EQ(st.CurrentFlowSessionID, "sess-1");
         EXPECT_EQ(st.FlowStartTime, real_.Now());
       }},
      {"slot", [](StateManager& s) { s.SetCurrentSlot("slot-1"); },
       [](const SystemState& st) { EXPECT_EQ(st.CurrentSlotID, "slot-1"); }},
      {"clear plan keeps the flow",
       [](StateManager& s) {
         // Locking publishes nothing, so this step still adds a single event, as the count in the
         // loop below requires.
         s.LockResources({"f"}, {"d"});
         s.ClearActivePlan();
       },
       [](const SystemState& st) {
         EXPECT_TRUE(st.ActivePlanID.empty());
         EXPECT_TRUE(st.ActivePlanStatus.empty());
         EXPECT_TRUE(st.CurrentSlotID.empty());
         EXPECT_TRUE(st.LockedFlows.empty());
         EXPECT_TRUE(st.LockedDevices.empty());
         EXPECT_EQ(st.CurrentFlowID, "flow-1");
       }},
      {"clear flow", [](StateManager& s) { s.ClearFlowRunning(); },
       [](const SystemState& st) {
         EXPECT_TRUE(st.CurrentFlowID.empty());
         EXPECT_TRUE(st.CurrentFlowSessionID.empty());
         EXPECT_EQ(st.FlowStartTime, Time{});
       }},
      {"unlock",
       [](StateManager& s) {
         s.LockResources({"f"}, {"d"});
         s.UnlockAllResources();
       },
       [](const SystemState& st) {
         EXPECT_TRUE(st.LockedFlows.empty());
         EXPECT_TRUE(st.LockedDevices.empty());
       }},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].act(states_);
    steps[i].check(states_.GetState());
    // Each step must add exactly one event; i + 1 is the running total since the start of the
    // test.
    EXPECT_EQ(Seen().size(), i + 1) << steps[i].name;
  }
}

TEST_F(StateManagerTest, Queries) {
  EXPECT_FALSE(states_.IsPlanActive());
  EXPECT_FALSE(states_.IsPlanRunning());
  EXPECT_FALSE(states_.IsFlowRunning());
  states_.LockResources({"locked", "both"}, {"dev-1"});
  states_.SetFlowRunning("both", "s1");

  struct Case {
    const char* name;
    const char* status;
    const char* flow;
    bool allowed;
    const char* reason;
  };
  // The lock is looked at first and counts only while the plan is running, so "both" reports the
  // plan's reason then. Once the plan is paused, the lock no longer matters and the executing flow
  // is what still refuses the edit.
  const std::vector<Case> cases = {
      {"locked by a running plan", "running", "locked", false, "Flow is part of running Active Plan"},
      {"locked and executing", "running", "both", false, "Flow is part of running Active Plan"},
      {"free flow", "running", "free", true, ""},
      {"locked, plan paused", "paused", "locked", true, ""},
      {"executing, plan paused", "paused", "both", false, "Flow is currently executing"},
  };
  for (const Case& c : cases) {
    states_.SetPlanStatus("plan-1", c.status);
    auto [allowed, reason] = states_.CanEditFlow(c.flow);
    EXPECT_EQ(allowed, c.allowed) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  states_.SetPlanStatus("plan-1", "running");
  EXPECT_TRUE(states_.IsPlanActive());
  EXPECT_TRUE(states_.IsPlanRunning());
  EXPECT_TRUE(states_.IsFlowRunning());
  EXPECT_EQ(states_.CanEditDevice("dev-1"),
            std::make_pair(false, std::string("Device is locked by running Active Plan")));
  EXPECT_EQ(states_.CanEditDevice("dev-2"), std::make_pair(true, std::string()));
  // dev-1 is still in the locked set; the change of plan status alone makes it editable again.
  states_.SetPlanStatus("plan-1", "paused");
  EXPECT_EQ(states_.CanEditDevice("dev-1"), std::make_pair(true, std::string()));

  SystemState copy = states_.GetState();
  // GetState hands out a copy, so an insert here must not show up in the manager's own set.
  copy.LockedFlows.insert("mine");
  EXPECT_EQ(states_.GetState().LockedFlows.count("mine"), 0u);
}

TEST_F(StateManagerTest, QueueKeepsAHundredWhileTheBusGoesOn) {
  for (int i = 0; i < 101; ++i) states_.SetCurrentSlot("slot-" + std::to_string(i));
  EXPECT_EQ(states_.EventChan().Size(), 100u);
  EXPECT_EQ(Seen().size(), 101u);
  // With 101 changes and room for 100, slot-0 is still at the front, so a full queue drops the
  // newest event and not the oldest. The setter doesn't wait for a reader, and the bus delivers
  // all 101.
  EXPECT_EQ(states_.EventChan().TryPop()->CurrentSlotID, "slot-0");
}

}  // namespace
}  // namespace vm::scheduling
