#include "platform/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vm {
namespace {

using namespace std::chrono_literals;

TEST(LifecycleService, ADelayedRequestStartsTheShutdownPathWithItsRestartFlag) {
  for (bool restart : {false, true}) {
    bool announced = false;
    bool announcedRestart = !restart;
    LifecycleService::Hooks hooks;
    hooks.announce = [&](bool r) {
      announced = true;
      announcedRestart = r;
    };
    LifecycleService lifecycle(hooks, {});
    lifecycle.ShutdownAfter(10ms, restart);
    EXPECT_EQ(lifecycle.WaitShutdown(), restart);
    EXPECT_TRUE(announced);
    EXPECT_EQ(announcedRestart, restart);
  }
}

// A request still waiting for its delay, or for the one queued before it, ends with the service
// instead of holding its destructor.
TEST(LifecycleService, PendingDelayedRequestsEndWithTheService) {
  {
    LifecycleService lifecycle({}, {});
    lifecycle.ShutdownAfter(std::chrono::hours(1), false);
  }
  {
    LifecycleService lifecycle({}, {});
    lifecycle.ShutdownAfter(0ms, false);
    lifecycle.ShutdownAfter(0ms, true);  // finds the queue full and waits
  }
  SUCCEED();
}

}  // namespace
}  // namespace vm
