#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <set>
#include <thread>

#include "core/bus.h"

namespace vm::bus {
namespace {

TEST(EventBus, EveryHandlerOfTheExactTopicGetsItsOwnCopy) {
  EventBus bus;
  std::mutex mu;
  std::vector<EventPayload> seen;
  std::latch done(2);
  auto record = [&](const EventPayload& p) {
    std::lock_guard lk(mu);
    seen.push_back(p);
    done.count_down();
  };
  bus.Subscribe("DEVICE_ONLINE", record);
  bus.Subscribe("DEVICE_ONLINE", record);
  std::atomic<int> wrong{0};
  bus.Subscribe("DEVICE_", [&](const EventPayload&) { ++wrong; });
  bus.Subscribe("DEVICE_UPDATED", [&](const EventPayload&) { ++wrong; });

  auto ev = MakeEvent("DEVICE_ONLINE", json::Map({{"id", "c1"}}), 1234);
  bus.Publish("DEVICE_ONLINE", ev);
  done.wait();
  bus.Executor().WaitIdle();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& p : seen) {
    EXPECT_EQ(p.Type, "DEVICE_ONLINE");
    EXPECT_EQ(p.Timestamp, 1234);
    EXPECT_EQ(json::Dump(p.DataOrNull()), R"({"id":"c1"})");
  }
  // Both copies share the one data object.
  EXPECT_EQ(seen[0].Data.get(), seen[1].Data.get());
  EXPECT_EQ(wrong.load(), 0);
}

TEST(EventBus, PublishWithoutSubscribersAndLateSubscribersSeeNothing) {
  EventBus bus;
  bus.Publish("NOBODY", MakeEvent("NOBODY", nullptr, 1));
  std::atomic<int> calls{0};
  bus.Publish("LATE", MakeEvent("LATE", nullptr, 1));
  bus.Subscribe("LATE", [&](const EventPayload&) { ++calls; });
  bus.Executor().WaitIdle();
  EXPECT_EQ(calls.load(), 0);
}

TEST(EventBus, ABlockedHandlerDelaysNeitherPublishNorOtherHandlers) {
  EventBus bus;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::latch fastDone(20);
  bus.Subscribe("T", [&](const EventPayload&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  bus.Subscribe("T", [&](const EventPayload&) { fastDone.count_down(); });
  // Every event's blocking handler stays blocked; the other handler still sees all 20.
  for (int i = 0; i < 20; ++i) bus.Publish("T", MakeEvent("T", i, i));
  fastDone.wait();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  bus.Executor().WaitIdle();
}

TEST(EventBus, PublishingFromInsideAHandlerWorks) {
  EventBus bus;
  std::latch done(1);
  bus.Subscribe("A", [&](const EventPayload&) { bus.Publish("B", MakeEvent("B", nullptr, 0)); });
  bus.Subscribe("B", [&](const EventPayload&) { done.count_down(); });
  bus.Publish("A", MakeEvent("A", nullptr, 0));
  done.wait();
  bus.Executor().WaitIdle();
}

TEST(EventBus, GetBusAnswersOneBusToEveryThread) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<EventBus*> seen;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      EventBus* b = &GetBus();
      std::lock_guard lk(mu);
      seen.insert(b);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1u);
}

TEST(ElasticExecutor, IdleWorkersAreReusedAndExtraOnesStarted) {
  ElasticExecutor ex(std::chrono::seconds(5));
  std::latch started(3);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  for (int i = 0; i < 3; ++i)
    ex.Submit([&] {
      started.count_down();
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return go; });
    });
  started.wait();  // three tasks blocked at once: three workers
  EXPECT_EQ(ex.Workers(), 3u);
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  ex.WaitIdle();
  std::atomic<int> n{0};
  ex.Submit([&] { ++n; });
  ex.WaitIdle();
  EXPECT_EQ(n.load(), 1);
  EXPECT_LE(ex.Workers(), 3u);
}

}  // namespace
}  // namespace vm::bus
