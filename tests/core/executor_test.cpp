// The bounded executor: its thread ceiling counted by the kernel (/proc/self/task), what it does
// with one task too many, and a thread start that fails.
#include "core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/gate.h"
#include "support/thread_count.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

using test::Gate;

TEST(BoundedExecutor, AThousandBlockedTasksStayUnderTheThreadCapAndAllRun) {
  const std::size_t before = test::ThreadCount();
  Gate gate;
  std::atomic<int> ran{0};
  {
    BoundedExecutor ex(ExecutorLimits{.name = "test", .maxWorkers = 8, .queueCapacity = 2000});
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(ex.Submit([&] {
                      gate.Wait();
                      ++ran;
                    }).ok());
    }
    std::size_t peak = test::ThreadCount();
    EXPECT_LE(peak, before + 8);
    EXPECT_EQ(ex.Stats().peakWorkers, 8u);
    EXPECT_EQ(ex.Stats().queued + ex.Stats().running, 1000u);
    gate.Open();
    ex.WaitIdle();
    EXPECT_EQ(ran.load(), 1000);
    const ExecutorStats s = ex.Stats();
    EXPECT_EQ(s.completed, 1000u);
    EXPECT_EQ(s.refused + s.dropped, 0u);
  }
  // Every worker was joined with the executor (the kernel lets go of an ended thread a moment
  // after the join returns).
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == before; })) << test::ThreadCount();
}

// One more task than the queue holds, with every worker busy.
TEST(BoundedExecutor, OverflowNeverWaitsAndIsCounted) {
  struct Case {
    const char* name;
    WhenFull whenFull;
    std::size_t capacity;
    int submitted;
    int wantRefused;
    int wantDropped;
    // Which of the queued tasks ran (by submission index), after the one blocked task.
    std::vector<int> wantRan;
  } cases[] = {
      {"refuse new", WhenFull::RefuseNew, 3, 6, 2, 0, {1, 2, 3}},
      {"drop oldest", WhenFull::DropOldest, 3, 6, 0, 2, {3, 4, 5}},
      {"no queue at all", WhenFull::RefuseNew, 0, 3, 3, 0, {}},
      {"drop oldest without a queue", WhenFull::DropOldest, 0, 3, 3, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::latch busy(1);
    std::mutex mu;
    std::vector<int> ran;
    BoundedExecutor ex(
        ExecutorLimits{.name = "test", .maxWorkers = 1, .queueCapacity = c.capacity, .whenFull = c.whenFull});
    int refused = 0;
    if (c.capacity > 0) {
      // The one worker is held by task 0; the others queue behind it.
      ASSERT_TRUE(ex.Submit([&] {
                      busy.count_down();
                      gate.Wait();
                    }).ok());
      busy.wait();
    }
    for (int i = c.capacity > 0 ? 1 : 0; i < c.submitted; ++i) {
      std::function<void()> task = [&, i] {
        std::lock_guard lk(mu);
        ran.push_back(i);
      };
      Status st = ex.Submit(std::move(task));
      if (!st.ok()) {
        ++refused;
        EXPECT_TRUE(static_cast<bool>(task)) << "a refused task stays with the caller";
        EXPECT_NE(st.error().Message().find("test: "), std::string::npos) << st.error().Message();
      }
    }
    gate.Open();
    ex.WaitIdle();
    EXPECT_EQ(refused, c.wantRefused);
    const ExecutorStats s = ex.Stats();
    EXPECT_EQ(s.refused, static_cast<uint64_t>(c.wantRefused));
    EXPECT_EQ(s.dropped, static_cast<uint64_t>(c.wantDropped));
    std::lock_guard lk(mu);
    EXPECT_EQ(ran, c.wantRan);
  }
}

TEST(BoundedExecutor, AThreadThatCannotStartIsAnErrorNotAHang) {
  std::atomic<int> attempts{0};
  auto failing = [&](std::function<void()>) -> Result<std::thread> {
    ++attempts;
    return Error("cannot start a thread: Resource temporarily unavailable");
  };
  {
    BoundedExecutor ex(ExecutorLimits{.name = "starved", .maxWorkers = 4, .startThread = failing});
    bool ran = false;
    std::function<void()> task = [&] { ran = true; };
    Status st = ex.Submit(std::move(task));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(),
              "starved: no worker could be started: cannot start a thread: Resource temporarily unavailable");
    ASSERT_TRUE(static_cast<bool>(task));
    task();  // still the caller's to run
    EXPECT_TRUE(ran);
    const ExecutorStats s = ex.Stats();
    EXPECT_EQ(s.startFailures, 1u);
    EXPECT_EQ(s.refused, 1u);
    EXPECT_EQ(s.workers, 0u);
    ex.WaitIdle();  // nothing is queued
  }                 // and the destructor returns
  EXPECT_EQ(attempts.load(), 1);
}

TEST(BoundedExecutor, WhenOnlyExtraWorkersFailTheTasksWaitForTheOnesRunning) {
  int started = 0;
  auto onlyOne = [&](std::function<void()> body) -> Result<std::thread> {
    if (started++ > 0) return Error("cannot start a thread: no more");
    return StartThread(std::move(body));
  };
  Gate gate;
  std::atomic<int> ran{0};
  BoundedExecutor ex(ExecutorLimits{.name = "one", .maxWorkers = 4, .startThread = onlyOne});
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ex.Submit([&] {
                    gate.Wait();
                    ++ran;
                  }).ok());
  }
  EXPECT_EQ(ex.Workers(), 1u);
  gate.Open();
  ex.WaitIdle();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_GE(ex.Stats().startFailures, 1u);
  EXPECT_EQ(ex.Stats().refused, 0u);
}

TEST(BoundedExecutor, IdleWorkersEndAndAreJoined) {
  const std::size_t before = test::ThreadCount();
  BoundedExecutor ex(ExecutorLimits{.name = "idle", .maxWorkers = 3, .idleLimit = 20ms});
  Gate gate;
  std::latch started(3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ex.Submit([&] {
                    started.count_down();
                    gate.Wait();
                  }).ok());
  }
  started.wait();  // three tasks blocked at once: three workers
  EXPECT_EQ(ex.Workers(), 3u);
  gate.Open();
  ex.WaitIdle();
  ASSERT_TRUE(test::WaitUntil([&] { return ex.Workers() == 0; }));
  // The next task joins the ended workers and starts one of its own.
  std::atomic<int> n{0};
  ASSERT_TRUE(ex.Submit([&] { ++n; }).ok());
  ex.WaitIdle();
  EXPECT_EQ(n.load(), 1);
  EXPECT_LE(test::ThreadCount(), before + 1);
}

TEST(BoundedExecutor, AWorkerWhoseStartIsSlowerThanItsIdleLimitStillRunsTheTask) {
  // The submitting thread loses the processor between the worker's start and the queueing of the
  // task for longer than the idle limit: the new worker must not end before the task arrives.
  BoundedExecutor* self = nullptr;
  BoundedExecutor ex(ExecutorLimits{.name = "slow start",
                                    .maxWorkers = 1,
                                    .idleLimit = 5ms,
                                    .startThread = [&](std::function<void()> body) -> Result<std::thread> {
                                      std::thread t(std::move(body));
                                      // Long enough for many idle limits; a worker that ended meanwhile
                                      // leaves Workers() at 0 at once.
                                      test::WaitUntil([&] { return self->Workers() == 0; }, 200ms);
                                      return t;
                                    }});
  self = &ex;
  std::promise<void> ran;
  ASSERT_TRUE(ex.Submit([&] { ran.set_value(); }).ok());
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BoundedExecutor, ShutdownRunsWhatIsQueuedThenRefuses) {
  Gate gate;
  std::atomic<int> ran{0};
  BoundedExecutor ex(ExecutorLimits{.name = "closing", .maxWorkers = 2});
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(ex.Submit([&] {
                    gate.Wait();
                    ++ran;
                  }).ok());
  }
  std::jthread opener([&] { gate.Open(); });
  ex.Shutdown();
  EXPECT_EQ(ran.load(), 20);
  Status st = ex.Submit([] {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "closing: shut down, task refused");
  ex.Shutdown();  // again: nothing to do
}

TEST(BoundedExecutor, ATaskThatThrowsLeavesTheWorkerServing) {
  BoundedExecutor ex(ExecutorLimits{.name = "throws", .maxWorkers = 1});
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.Submit([] { throw std::runtime_error("boom"); }).ok());
  ASSERT_TRUE(ex.Submit([] { throw 7; }).ok());
  ASSERT_TRUE(ex.Submit([&] { ++ran; }).ok());
  ex.WaitIdle();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ex.Stats().completed, 3u);
}

}  // namespace
}  // namespace vm
