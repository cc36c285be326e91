/*
 * Checks how an EventBus feeds an intake, a bounded buffer that a consumer empties in batches on
 * its own thread. Events go in through Publish, which drops and counts when the intake is full, or
 * through PublishWaiting, which blocks until there is room, a stop or a shutdown. The consumer
 * takes them with PopBatch and reports them with MarkHandled, which is what WaitHandled waits on.
 * Numbered events let the tests compare order and losses exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/bus.h"

namespace vm::bus {
namespace {

// Puts n in both the data and the timestamp; Numbers reads it back from the data.
EventPayload Numbered(const std::string& topic, int n) { return MakeEvent(topic, json::Map({{"n", n}}), n); }

std::vector<int> Numbers(const std::vector<IntakeItem>& items) {
  std::vector<int> out;
  for (const auto& i : items) out.push_back(static_cast<int>(json::GetNumber(i.payload.DataOrNull(), "n")));
  return out;
}

TEST(BusIntake, KeepsPublishOrderAcrossTopicsWithTheTopicOfEachEvent) {
  EventBus bus;
  auto intake = bus.NewIntake("test", 16);
  bus.SubscribeIntake("A", intake);
  bus.SubscribeIntake("B", intake);
  bus.Publish("A", Numbered("A", 1));
  bus.Publish("B", Numbered("B", 2));
  bus.Publish("C", Numbered("C", 3));  // not subscribed
  bus.Publish("A", Numbered("A", 4));

  std::vector<IntakeItem> batch;
  ASSERT_TRUE(intake->PopBatch(batch, 10));
  EXPECT_EQ(Numbers(batch), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(batch[1].topic, "B");
  // The event on C counts neither as accepted nor as dropped, since the intake never subscribed to
  // that topic.
  EXPECT_EQ(intake->Accepted(), 3u);
  EXPECT_EQ(intake->Dropped(), 0u);
}

TEST(BusIntake, OrdinaryPublishIntoAFullIntakeDropsAndCountsWithoutWaiting) {
  EventBus bus;
  auto intake = bus.NewIntake("test", 4);
  bus.SubscribeIntake("A", intake);
  // Nobody takes anything: a waiting publish would never return.
  for (int i = 0; i < 10; ++i) bus.Publish("A", Numbered("A", i));
  // Four slots take events 0 to 3 and the other six are refused. The intake and the bus must
  // report the same loss.
  EXPECT_EQ(intake->Accepted(), 4u);
  EXPECT_EQ(intake->Dropped(), 6u);
  EXPECT_EQ(bus.Stats().dropped, 6u);

  std::vector<IntakeItem> batch;
  ASSERT_TRUE(intake->PopBatch(batch, 10));
  EXPECT_EQ(Numbers(batch), (std::vector<int>{0, 1, 2, 3}));  // the first ones stay
}

TEST(BusIntake, WaitingPublishWaitsForRoomAndLosesNothing) {
  EventBus bus;
  auto intake = bus.NewIntake("test", 1);
  bus.SubscribeIntake("A", intake);
  constexpr int kEvents = 500;
  std::atomic<int> refused{0};
  std::jthread producer([&] {
    for (int i = 0; i < kEvents; ++i)
      if (!bus.PublishWaiting("A", Numbered("A", i))) ++refused;
  });
  std::vector<int> seen;
  std::vector<IntakeItem> batch;
  // The size is tested first, so that after the last event the loop ends without another PopBatch,
  // which would wait forever on an intake nobody closes.
  while (seen.size() < kEvents && intake->PopBatch(batch, 8)) {
    for (int n : Numbers(batch)) seen.push_back(n);
    intake->MarkHandled(batch.size());
  }
  producer.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(intake->Dropped(), 0u);
}

TEST(BusIntake, WaitingPublishStillDeliversToHandlersWithoutWaitingForThem) {
  EventBus bus;
  std::latch called(1);
  bus.Subscribe("A", [&](const EventPayload&) { called.count_down(); });
  auto intake = bus.NewIntake("test", 4);
  bus.SubscribeIntake("A", intake);
  EXPECT_TRUE(bus.PublishWaiting("A", Numbered("A", 7)));
  // The handler runs apart from the publish, so its call has to be awaited; the intake's copy is
  // there as soon as PublishWaiting returns true.
  called.wait();
  EXPECT_EQ(intake->Size(), 1u);
}

TEST(BusIntake, ShutdownClosesIntakesAndReleasesAWaitingPublisher) {
  EventBus bus;
  auto intake = bus.NewIntake("test", 1);
  bus.SubscribeIntake("A", intake);
  ASSERT_TRUE(bus.PublishWaiting("A", Numbered("A", 1)));
  // Starts as true, so that reading false later proves the publish returned and was refused.
  std::atomic<bool> second{true};
  std::jthread producer([&] { second = bus.PublishWaiting("A", Numbered("A", 2)); });
  // The second publish may be blocked already or may start after the shutdown. Nobody frees the
  // only slot, so it must fail either way.
  bus.Shutdown();  // must not hang on the full intake or its blocked publisher
  producer.join();
  EXPECT_FALSE(second.load());
  EXPECT_TRUE(intake->Closed());
  // What the intake held is still there for its consumer.
  std::vector<IntakeItem> batch;
  ASSERT_TRUE(intake->PopBatch(batch, 10));
  EXPECT_EQ(Numbers(batch), (std::vector<int>{1}));
  // Closed and drained, PopBatch returns false at once instead of waiting.
  EXPECT_FALSE(intake->PopBatch(batch, 10));
  // Later publishes are dropped and counted.
  bus.Publish("A", Numbered("A", 3));
  // One drop is the refused second event, the other is the publish after shutdown.
  EXPECT_EQ(intake->Dropped(), 2u);
}

TEST(BusIntake, StopTokenEndsAWaitingPublish) {
  EventBus bus;
  auto intake = bus.NewIntake("test", 1);
  bus.SubscribeIntake("A", intake);
  ASSERT_TRUE(bus.PublishWaiting("A", Numbered("A", 1)));
  std::stop_source stop;
  std::atomic<bool> ok{true};
  // With the slot never freed, only the stop can end this call, whether it is requested before or
  // during the wait. The abandoned event counts as dropped.
  std::jthread producer([&] { ok = bus.PublishWaiting("A", Numbered("A", 2), stop.get_token()); });
  stop.request_stop();
  producer.join();
  EXPECT_FALSE(ok.load());
  EXPECT_EQ(intake->Dropped(), 1u);
}

TEST(BusIntake, WaitHandledReturnsOnceTheConsumerMarkedEverythingAccepted) {
  EventBus bus;
  auto intake = bus.NewIntake("test", 64);
  bus.SubscribeIntake("A", intake);
  for (int i = 0; i < 20; ++i) bus.Publish("A", Numbered("A", i));
  std::jthread consumer([&] {
    std::vector<IntakeItem> batch;
    while (intake->PopBatch(batch, 3)) intake->MarkHandled(batch.size());
  });
  // Returns once the marks have caught up with the 20 accepted events. An empty intake alone would
  // not show that, as the last batch may be taken but not yet marked.
  EXPECT_TRUE(intake->WaitHandled());
  EXPECT_EQ(intake->Size(), 0u);
  // Makes the consumer's PopBatch return false. Without it the jthread's destructor would wait
  // forever for the loop to end.
  intake->Close();
}

}  // namespace
}  // namespace vm::bus
