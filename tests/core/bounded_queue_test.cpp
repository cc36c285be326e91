#include "core/bounded_queue.h"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(q.Push(std::move(item), stop.get_token()));
  BoundedQueue<int> empty(1);
  EXPECT_FALSE(empty.Pop(stop.get_token()).has_value());
  std::vector<int> batch{9};
  EXPECT_FALSE(empty.PopBatch(batch, 10, stop.get_token()));
  EXPECT_TRUE(batch.empty());
}

TEST(BoundedQueue, CloseRefusesPushesAndLetsTheRestOut) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TryPush(1));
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

}  // namespace
}  // namespace vm
