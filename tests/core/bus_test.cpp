/*
 * Tests how EventBus hands published events to handlers that run on its executor's worker threads.
 * Publish matches the topic exactly, queues a call for each subscriber and returns; limits on
 * workers, running calls and queued calls decide what is kept and what is dropped and counted.
 * Gates and latches hold handlers at known points so that the counts come out exact. Tests call
 * WaitIdle before their final checks, and before locals captured by handlers go out of scope where
 * calls may still be running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "support/gate.h"
#include "support/thread_count.h"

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
  // A prefix of the published topic, subscribed to prove that topics are not matched by prefix.
  bus.Subscribe("DEVICE_", [&](const EventPayload&) { ++wrong; });
  bus.Subscribe("DEVICE_UPDATED", [&](const EventPayload&) { ++wrong; });

  auto ev = MakeEvent("DEVICE_ONLINE", json::Map({{"id", "c1"}}), 1234);
  bus.Publish("DEVICE_ONLINE", ev);
  done.wait();
  // The latch covers only the two expected calls. Waiting for idle also gives a wrongly matched
  // handler time to run and be counted, and lets seen be read without the lock.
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
  // Gives a delivery queued by mistake the chance to run before the count is checked.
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
    // The flag changes under the mutex so that a handler between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The mutex, condition variable and flag are declared after the bus and so destroyed before it.
  // The released handlers must be finished with them by then.
  bus.Executor().WaitIdle();
}

TEST(EventBus, PublishingFromInsideAHandlerWorks) {
  EventBus bus;
  std::latch done(1);
  // Publishes from a worker thread while its own call is still running, so Publish must not need
  // anything that a running handler holds.
  bus.Subscribe("A", [&](const EventPayload&) { bus.Publish("B", MakeEvent("B", nullptr, 0)); });
  bus.Subscribe("B", [&](const EventPayload&) { done.count_down(); });
  bus.Publish("A", MakeEvent("A", nullptr, 0));
  done.wait();
  // The latch opens while the second handler may still be inside count_down, and the latch is
  // destroyed before the bus.
  bus.Executor().WaitIdle();
}

TEST(EventBus, GetBusAnswersOneBusToEveryThread) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<EventBus*> seen;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      // Called before the lock is taken, so that the 16 threads can really race on the first use.
      EventBus* b = &GetBus();
      std::lock_guard lk(mu);
      seen.insert(b);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1u);
}

using test::Gate;

TEST(EventBus, AThousandEventsToOneSlowSubscriberStayUnderTheThreadCapAndAllArrive) {
  // Baseline taken before the bus exists; the thread checks below are relative to it.
  const std::size_t before = test::ThreadCount();
  const BusLimits limits;  // the process's own caps
  // The slow subscriber's 1000 calls all have to fit as running or queued, or some would be
  // dropped and the totals below would not hold.
  ASSERT_GE(limits.handlerQueue + limits.handlerConcurrency, 1000u);
  Gate gate;
  std::atomic<int> slow{0};
  std::atomic<int> fast{0};
  {
    EventBus bus(limits);
    bus.Subscribe("TELEMETRY_UPDATE", [&](const EventPayload&) {
      gate.Wait();
      ++slow;
    });
    bus.Subscribe("TELEMETRY_UPDATE", [&](const EventPayload&) { ++fast; });
    // Publish returns while the slow handler holds its calls.
    for (int i = 0; i < 1000; ++i) bus.Publish("TELEMETRY_UPDATE", MakeEvent("TELEMETRY_UPDATE", i, i));
    // The other subscriber is not held up by the slow one.
    ASSERT_TRUE(test::WaitUntil([&] { return fast.load() == 1000; }));
    // Zero shows that the fast subscriber finished all its calls while not one slow call had
    // passed the gate.
    EXPECT_EQ(slow.load(), 0);
    EXPECT_LE(test::ThreadCount(), before + limits.workers);
    EXPECT_LE(bus.Executor().Stats().peakWorkers, limits.workers);
    // Must come before WaitIdle, which would otherwise wait for handlers that cannot return.
    gate.Open();
    bus.Executor().WaitIdle();
    EXPECT_EQ(slow.load(), 1000);
    EXPECT_EQ(bus.Stats().dropped, 0u);
    // 1000 events times two subscribers: delivered counts handler calls, not publishes.
    EXPECT_EQ(bus.Stats().delivered, 2000u);
  }
  // The bus has been destroyed at the end of its block, so its workers must be gone. The count is
  // polled until it falls back to the baseline.
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == before; })) << test::ThreadCount();
}

TEST(EventBus, DeliveriesPastTheHandlerQueueAreDroppedAndCounted) {
  struct Case {
    std::size_t concurrency, queue;
    // Held and dropped work out as 104 and 896, 11 and 39, and 0 and 20. In the last case a queue
    // of 0 means that nothing is accepted, even with two calls allowed to run.
    int published;
  } cases[] = {{4, 100, 1000}, {1, 10, 50}, {2, 0, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "concurrency " << c.concurrency << ", queue " << c.queue);
    BusLimits limits;
    limits.handlerConcurrency = c.concurrency;
    limits.handlerQueue = c.queue;
    Gate gate;
    std::latch inside(static_cast<std::ptrdiff_t>(c.concurrency));
    std::atomic<int> calls{0};
    EventBus bus(limits);
    bus.Subscribe("T", [&](const EventPayload&) {
      // Only the first calls, as many as the concurrency, count down, because taking a latch below
      // zero is undefined.
      if (calls.fetch_add(1) < static_cast<int>(c.concurrency)) inside.count_down();
      gate.Wait();
    });
    int published = 0;
    if (c.queue > 0) {
      // Fill every running call first, so that exactly `queue` more can wait.
      for (; published < static_cast<int>(c.concurrency); ++published) bus.Publish("T", MakeEvent("T", published, 1));
      // Until these calls are running they may still take up queue places, and the number of drops
      // would then vary from run to run.
      inside.wait();
    }
    for (; published < c.published; ++published) bus.Publish("T", MakeEvent("T", published, 1));
    const uint64_t held = c.queue > 0 ? c.concurrency + c.queue : 0;
    EXPECT_EQ(bus.Stats().dropped, static_cast<uint64_t>(c.published) - held);
    gate.Open();
    bus.Executor().WaitIdle();
    EXPECT_EQ(static_cast<uint64_t>(calls.load()), held);
    EXPECT_EQ(bus.Stats().delivered, held);
  }
}

TEST(EventBus, ASerialLaneKeepsThePublishOrderAcrossItsTopics) {
  EventBus bus;
  auto lane = bus.NewSerialLane("ordered");
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto record = [&](const EventPayload& p) {
    // fetch_add returns the count before this call, so anything but 0 means that another call on
    // the lane is still inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lk(mu);
      seen.emplace_back(p.Type, p.Timestamp);
    }
    inside.fetch_sub(1);
  };
  // The three subscriptions share one lane, so their calls run one at a time in publish order even
  // though the topics differ.
  for (const char* topic : {"DEVICE_ONLINE", "TELEMETRY_UPDATE", "DEVICE_OFFLINE"}) bus.Subscribe(topic, record, lane);
  const char* order[] = {"DEVICE_ONLINE", "TELEMETRY_UPDATE", "TELEMETRY_UPDATE", "DEVICE_OFFLINE"};
  std::vector<std::pair<std::string, int64_t>> want;
  for (int64_t i = 0; i < 1000; ++i) {
    // Topics repeat every four events: event 5 is a TELEMETRY_UPDATE with timestamp 5. The
    // timestamp serves as the sequence number that the final comparison checks.
    const char* topic = order[i % 4];
    bus.Publish(topic, MakeEvent(topic, nullptr, i));
    want.emplace_back(topic, i);
  }
  bus.Executor().WaitIdle();
  EXPECT_FALSE(overlapped.load());
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, want);
}

TEST(EventBus, AWorkerThatCannotStartLosesTheEventButNotTheProcess) {
  BusLimits limits;
  // Stands in for thread creation and fails each time, so no worker ever exists to run a handler.
  limits.startThread = [](std::function<void()>) -> Result<std::thread> { return Error("cannot start a thread"); };
  std::atomic<int> calls{0};
  {
    EventBus bus(limits);
    bus.Subscribe("T", [&](const EventPayload&) { ++calls; });
    for (int i = 0; i < 5; ++i) bus.Publish("T", MakeEvent("T", i, 1));
    bus.Executor().WaitIdle();
    EXPECT_EQ(bus.Stats().dropped, 5u);
    // Five failures for five events: a failed start is tried again for the next event, and each
    // event lost this way also counts as dropped.
    EXPECT_EQ(bus.Executor().Stats().startFailures, 5u);
  }
  // Checked after the bus is destroyed, so a call made during its teardown would be seen too.
  EXPECT_EQ(calls.load(), 0);
}

TEST(EventBus, AfterShutdownEventsAreDroppedAndCounted) {
  EventBus bus;
  std::atomic<int> calls{0};
  bus.Subscribe("T", [&](const EventPayload&) { ++calls; });
  bus.Publish("T", MakeEvent("T", 1, 1));
  bus.Shutdown();  // runs what was published
  // Needs no WaitIdle, since Shutdown returns only after the event already published has been
  // handled.
  EXPECT_EQ(calls.load(), 1);
  bus.Publish("T", MakeEvent("T", 2, 1));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(bus.Stats().dropped, 1u);
}

}  // namespace
}  // namespace vm::bus
