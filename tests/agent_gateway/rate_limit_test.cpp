// The token buckets on a clock the test moves: whole tokens per elapsed time, the fraction lost at
// each refill, a rate of 0 or less refusing everything, and two takers never sharing one token.
#include "gateway/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vm::gateway {
namespace {

using namespace std::chrono_literals;

struct StepClock {
  std::atomic<std::chrono::steady_clock::duration::rep> ticks{0};
  SteadyNow Now() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
  }
  void Advance(std::chrono::nanoseconds d) {
    ticks += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }
};

int Passes(ClientBuckets& b, const std::string& client, int64_t rate, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += b.Allow(client, rate) ? 1 : 0;
  return n;
}

TEST(RateLimit, RefillsWholeTokensAndDropsTheFraction) {
  StepClock clock;
  ClientBuckets buckets(clock.Now());
  EXPECT_EQ(Passes(buckets, "10.0.0.1", 60, 61), 60);  // the 61st within the same instant
  clock.Advance(1s);
  EXPECT_EQ(Passes(buckets, "10.0.0.1", 60, 3), 1);  // one second: one token
  clock.Advance(1500ms);
  EXPECT_EQ(Passes(buckets, "10.0.0.1", 60, 3), 1);  // one and a half: one, the half is lost
  clock.Advance(500ms);
  EXPECT_EQ(Passes(buckets, "10.0.0.1", 60, 1), 0);  // so half a second later there is none
  clock.Advance(999ms);
  EXPECT_EQ(Passes(buckets, "10.0.0.1", 60, 1), 1);  // 0.5 s + 0.999 s since the refill
  // Without refills below one token, the time keeps accruing toward the next one.
  clock.Advance(400ms);
  EXPECT_EQ(Passes(buckets, "10.0.0.1", 60, 1), 0);
  clock.Advance(400ms);
  EXPECT_EQ(Passes(buckets, "10.0.0.1", 60, 1), 0);
  clock.Advance(200ms);
  EXPECT_EQ(Passes(buckets, "10.0.0.1", 60, 1), 1);
  // A long pause fills up to the capacity, no more.
  clock.Advance(1h);
  EXPECT_EQ(Passes(buckets, "10.0.0.1", 60, 100), 60);
  // Another address has a bucket of its own, and a bucket keeps the rate it was made with.
  EXPECT_EQ(Passes(buckets, "10.0.0.2", 2, 5), 2);
  EXPECT_EQ(Passes(buckets, "10.0.0.2", 100, 5), 0);
}

TEST(RateLimit, ARateOfZeroOrLessRefusesEverything) {
  StepClock clock;
  ClientBuckets buckets(clock.Now());
  EXPECT_EQ(Passes(buckets, "a", 0, 3), 0);
  EXPECT_EQ(Passes(buckets, "b", -5, 3), 0);
  clock.Advance(24h);
  EXPECT_EQ(Passes(buckets, "a", 0, 3), 0);
  EXPECT_EQ(Passes(buckets, "b", -5, 3), 0);
}

TEST(RateLimit, ConcurrentTakersShareNoToken) {
  StepClock clock;
  ClientBuckets buckets(clock.Now());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) passed += buckets.Allow("one", 60) ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 60);
}

}  // namespace
}  // namespace vm::gateway
