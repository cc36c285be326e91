/*
 * Exercises BoundedQueue on one thread and across several: item order, refusal when full, batches,
 * and waits that end on room, an item, a time limit, a stop or a close. Helper threads share the
 * queue by reference and are declared after it, so each jthread's joining destructor runs before
 * the queue is destroyed. The checks hold whichever thread gets ahead, so a lost wake-up shows
 * mostly as a hang and not as a wrong value.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>

namespace vm {
namespace {

TEST(BoundedQueue, FirstInFirstOut) {
  BoundedQueue<int> q(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.TryPush(int(i)));
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_EQ(*q.TryPop(), 2);
  EXPECT_EQ(*q.Pop(), 3);
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(BoundedQueue, TryPushRefusesWhenFullAndLeavesTheItem) {
  BoundedQueue<std::unique_ptr<std::string>> q(1);
  ASSERT_TRUE(q.TryPush(std::make_unique<std::string>("a")));
  auto b = std::make_unique<std::string>("b");
  // std::move is only a cast. A refusal has to come before the pointer is moved out, which is what
  // leaves b owning its string.
  EXPECT_FALSE(q.TryPush(std::move(b)));
  ASSERT_NE(b, nullptr);  // still ours
  EXPECT_EQ(*b, "b");
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueue, PushWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::jthread producer([&] { EXPECT_TRUE(q.Push(2)); });
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_EQ(*q.Pop(), 2);  // arrives once the first made room
}

TEST(BoundedQueue, PopWaitsForAnItem) {
  BoundedQueue<int> q(4);
  std::jthread producer([&] { q.Push(7); });
  EXPECT_EQ(*q.Pop(), 7);
}

TEST(BoundedQueue, AStopEndsTheWaits) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TryPush(1));
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  int item = 2;
  // The queue stays full, so this Push can end only through the stop, whether the request lands
  // before or during the wait. The calls below then start with a token that is already stopped.
  EXPECT_FALSE(q.Push(std::move(item), stop.get_token()));
  BoundedQueue<int> empty(1);
  EXPECT_FALSE(empty.Pop(stop.get_token()).has_value());
  // The leftover 9 shows that PopBatch clears the vector even when it returns false.
  std::vector<int> batch{9};
  EXPECT_FALSE(empty.PopBatch(batch, 10, stop.get_token()));
  EXPECT_TRUE(batch.empty());
}

TEST(BoundedQueue, PopForEndsAtItsLimitAnItemOrTheClose) {
  using namespace std::chrono_literals;
  BoundedQueue<int> q(1);
  EXPECT_FALSE(q.PopFor(20ms).has_value());
  EXPECT_FALSE(q.Closed());
  std::jthread producer([&] { q.Push(5); });
  // value_or(0) turns a timeout into a plain mismatch with 5 instead of a read of an empty
  // optional.
  EXPECT_EQ(q.PopFor(60s).value_or(0), 5);
  producer.join();
  // A producer waiting for room gets it from a timed pop.
  ASSERT_TRUE(q.TryPush(1));
  std::jthread waiting([&] { EXPECT_TRUE(q.Push(2)); });
  EXPECT_EQ(*q.PopFor(60s), 1);
  EXPECT_EQ(*q.PopFor(60s), 2);
  std::jthread closer([&] { q.Close(); });
  EXPECT_FALSE(q.PopFor(60s).has_value());
  EXPECT_TRUE(q.Closed());
}

TEST(BoundedQueue, CloseRefusesPushesAndLetsTheRestOut) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TryPush(1));
  // The latch tells only that the consumer is about to call Pop. The close may land before or
  // during the wait, and both must give an empty result.
  std::latch waiting(1);
  BoundedQueue<int> other(1);
  std::jthread consumer([&] {
    waiting.count_down();
    EXPECT_FALSE(other.Pop().has_value());  // woken by the close
  });
  waiting.wait();
  other.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  // One of the two slots is free here, so the refusal comes from the close and not from lack of
  // room.
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_FALSE(q.Push(3));
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(BoundedQueue, PopBatchTakesUpToTheLimitInOrder) {
  BoundedQueue<int> q(10);
  for (int i = 0; i < 5; ++i) q.TryPush(int(i));
  std::vector<int> batch;
  ASSERT_TRUE(q.PopBatch(batch, 3));
  EXPECT_EQ(batch, (std::vector<int>{0, 1, 2}));
  ASSERT_TRUE(q.PopBatch(batch, 100));
  EXPECT_EQ(batch, (std::vector<int>{3, 4}));
}

TEST(BoundedQueue, ManyProducersLoseNothing) {
  BoundedQueue<int> q(8);
  constexpr int kPer = 2000;
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&q, p] {
        for (int i = 0; i < kPer; ++i) q.Push(p * kPer + i);
      });
    }
    long sum = 0;
    // Starting at -1 lets a producer's first item, with remainder 0, pass the strict comparison.
    // Each value splits back into its source: 4321 is item 321 of producer 2.
    std::vector<int> last(4, -1);
    for (int n = 0; n < 4 * kPer; ++n) {
      int v = *q.Pop();
      sum += v;
      // Each producer's items keep their order.
      EXPECT_GT(v % kPer, last[v / kPer]);
      last[v / kPer] = v % kPer;
    }
    EXPECT_EQ(sum, long(4 * kPer) * (4 * kPer - 1) / 2);
  }
}

TEST(BoundedQueue, PushAllDropsWhatNeedNotWaitAndWaitsForTheRest) {
  BoundedQueue<int> q(3);
  std::vector<int> items{1, 2, 3, 4, 5};
  const auto odd = [](const int& v) { return v % 2 == 1; };
  // Full after three: 4 may go, 5 must wait; a stop ends the wait and drops it.
  std::stop_source stop;
  std::jthread stopper([&] {
    while (q.Size() < 3) std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_EQ(q.PushAll(items, stop.get_token(), odd), 3u);
  EXPECT_TRUE(items.empty());

  // With a consumer making room every must-deliver item arrives, in order with the rest.
  BoundedQueue<int> r(2);
  std::vector<int> got;
  std::jthread consumer([&] {
    while (std::optional<int> v = r.Pop()) got.push_back(*v);
  });
  std::vector<int> many;
  for (int i = 0; i < 1000; ++i) many.push_back(i);
  // Even numbers may be dropped while r is full, so the result lies between 500 and 1000 depending
  // on timing; it must equal what the consumer got.
  const std::size_t in = r.PushAll(many, {}, odd);
  // Has to precede the join, because the consumer's loop ends only once Pop finds the queue closed
  // and drained.
  r.Close();
  consumer.join();
  ASSERT_EQ(got.size(), in);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), odd), 500);
}

TEST(BoundedQueue, KeepsOrderAcrossGrowthAndWrapAround) {
  BoundedQueue<int> q(40);
  int next = 0;
  int expected = 0;
  for (int round = 0; round < 100; ++round) {
    // Three in and two out grow the queue by one a round until 38 items remain after a round. From
    // then on only two fit before the size check stops the loop, so TryPush is never refused. In
    // all 238 go in, 200 come out here and 38 are left for the batch.
    for (int i = 0; i < 3 && q.Size() < 40; ++i) ASSERT_TRUE(q.TryPush(next++));
    for (int i = 0; i < 2; ++i) {
      std::optional<int> v = q.TryPop();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, expected++);
    }
  }
  std::vector<int> rest;
  ASSERT_TRUE(q.PopBatch(rest, 100));
  for (int v : rest) EXPECT_EQ(v, expected++);
  EXPECT_EQ(expected, next);
}

// Each item is pushed only once the one before was taken: a consumer left asleep beside a
// waiting item would hang the test.
TEST(BoundedQueue, SeveralWaitingConsumersAreAllWokenInTurn) {
  BoundedQueue<int> q(4);
  std::atomic<int> taken{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (q.Pop()) {
        taken.fetch_add(1);
        taken.notify_all();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(q.Push(int(i)));
    // Waits until item i is counted. wait(v) returns once the counter differs from v, and the
    // reload decides whether it has passed i.
    for (int v = taken.load(); v <= i; v = taken.load()) taken.wait(v);
  }
  q.Close();
}

}  // namespace
}  // namespace vm
