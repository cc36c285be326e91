// The fixed window of the notification limiter, on a clock the test steps.
#include "notify/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vm::notify {
namespace {

using namespace std::chrono_literals;

struct SteppedClock {
  RateLimiter::Clock::time_point t = RateLimiter::Clock::time_point{} + 1000h;
  std::function<RateLimiter::Clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

TEST(RateLimiterTest, TheWindowOpensAtItsFirstMessageAndDroppedMessagesDoNotMoveIt) {
  SteppedClock clock;
  RateLimiter limiter({.now = clock.Fn(), .startCleanup = false});
  const auto first = clock.t;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.IsRateLimited("system_event", "PROGRAM_STOP")) << i;
  EXPECT_TRUE(limiter.IsRateLimited("system_event", "PROGRAM_STOP"));
  // Another key counts apart, a key is category and id.
  EXPECT_FALSE(limiter.IsRateLimited("system_event", "PROGRAM_START"));
  EXPECT_FALSE(limiter.IsRateLimited("block_notification", "PROGRAM_STOP"));
  clock.t = first + 60s;  // still the first window
  EXPECT_TRUE(limiter.IsRateLimited("system_event", "PROGRAM_STOP"));
  clock.t = first + 61s;  // a new window, anchored here
  const auto second = clock.t;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.IsRateLimited("system_event", "PROGRAM_STOP")) << i;
  EXPECT_TRUE(limiter.IsRateLimited("system_event", "PROGRAM_STOP"));
  clock.t = second + 60s;
  EXPECT_TRUE(limiter.IsRateLimited("system_event", "PROGRAM_STOP"));
}

TEST(RateLimiterTest, TheCleanupForgetsKeysWhoseWindowOpenedMoreThanTwoWindowsAgo) {
  SteppedClock clock;
  RateLimiter limiter({.now = clock.Fn(), .startCleanup = false});
  const auto start = clock.t;
  for (int i = 0; i < 6; ++i) limiter.IsRateLimited("block_notification", "old");
  clock.t = start + 100s;
  limiter.IsRateLimited("block_notification", "young");
  clock.t = start + 120s;
  limiter.Cleanup();
  EXPECT_EQ(limiter.Size(), 2u);  // exactly two windows is not older
  clock.t = start + 121s;
  limiter.Cleanup();
  EXPECT_EQ(limiter.Size(), 1u);
  // "old" starts over with a window of its own.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.IsRateLimited("block_notification", "old"));
}

TEST(RateLimiterTest, ConcurrentMessagesOfOneKeyAreCountedExactlyAndTheTaskStops) {
  RateLimiter limiter({.cleanupEvery = 1s});
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (!limiter.IsRateLimited("system_event", "X")) ++passed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 5);
  limiter.Stop();  // joins at once, not after the 1 s sweep
  limiter.Stop();
}

}  // namespace
}  // namespace vm::notify
