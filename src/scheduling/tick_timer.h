#pragma once
// The waits of the scheduler's ticker, behind a seam: the process waits on the steady clock, tests
// step the waits themselves instead of sleeping through them.
//
//   SteadyTickTimer timer;
//   bool elapsed = timer.WaitFor(stop, 30s, [&] { return forcePending.load(); });
//   forcePending = true; timer.Notify();        // from another task: the wait re-reads the predicate
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace vm::scheduling {

class TickTimer {
 public:
  virtual ~TickTimer() = default;
  // Waits `d`, or until `wake` answers true, or until `stop` fires; true only when the whole time
  // passed. `wake` is read before waiting and after every Notify(). A non-positive `d` does not wait.
  virtual bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d, const std::function<bool()>& wake) = 0;
  // Makes a wait in progress read its `wake` again. Call it after changing what `wake` reads.
  virtual void Notify() = 0;
};

// Waits on the steady clock.
class SteadyTickTimer final : public TickTimer {
 public:
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d, const std::function<bool()>& wake) override;
  void Notify() override;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A timer that waits until the test says the time has passed. Every wait is recorded with its
// duration; the test waits for the loop to reach a wait (NextWait), then lets it end (Elapse).
// A forced wake-up (`wake`) or a stop ends a wait as with the real timer, without Elapse.
class ManualTickTimer final : public TickTimer {
 public:
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d, const std::function<bool()>& wake) override;
  void Notify() override;

  // Blocks until the `n`-th wait (counting from 1) has begun, and answers its duration; gives up
  // after `patience` (a safety net against a hung test, not a measure) and answers -1 ns.
  std::chrono::nanoseconds NextWait(std::size_t n,
                                    std::chrono::steady_clock::duration patience = std::chrono::seconds(20));
  // Ends the wait in progress as elapsed; a call while nothing waits applies to the next wait.
  void Elapse();
  // Every duration asked for so far, in order.
  std::vector<std::chrono::nanoseconds> Waits();
  // Whether a wait is in progress now (of any loop).
  bool Waiting();
  // Blocks until no wait is in progress (false after `patience`, a safety net).
  bool AwaitIdle(std::chrono::steady_clock::duration patience = std::chrono::seconds(20));

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::size_t elapses_ = 0;  // Elapse calls not yet used by a wait
  // Waits in progress: a stopped loop may still be leaving its wait while the loop that replaced
  // it has begun the next one.
  int waiting_ = 0;
};

}  // namespace vm::scheduling
