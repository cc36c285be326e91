/*
 * Puts a caller to sleep on a condition variable under one mutex, with the caller's predicate
 * deciding early wake-ups. The manual timer uses that same variable in both directions: a starting
 * or ending wait notifies the test, and the test's Elapse notifies the waiting loop.
 */
#include "scheduling/tick_timer.h"

namespace vm::scheduling {

bool SteadyTickTimer::WaitFor(std::stop_token stop, std::chrono::nanoseconds d, const std::function<bool()>& wake) {
  std::unique_lock lock(mu_);
  if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested() && !wake();
  // wait_for answers the predicate: false means the time ran out with nothing to wake for.
  const bool woken = cv_.wait_for(lock, stop, d, [&] { return wake(); });
  return !woken && !stop.stop_requested();
}

void SteadyTickTimer::Notify() {
  // Taking the lock orders the notice after a waiter's predicate check, so it cannot be missed.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool ManualTickTimer::WaitFor(std::stop_token stop, std::chrono::nanoseconds d, const std::function<bool()>& wake) {
  std::unique_lock lock(mu_);
  waits_.push_back(d);
  ++waiting_;
  cv_.notify_all();
  const bool ready = cv_.wait(lock, stop, [&] { return elapses_ > 0 || wake(); });
  --waiting_;
  cv_.notify_all();
  if (!ready || stop.stop_requested()) return false;
  // The wake signal wins over an Elapse: with both present the answer is false and elapses_ stays
  // at 1 for the next wait.
  if (wake()) return false;
  --elapses_;
  return true;
}

void ManualTickTimer::Notify() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

std::chrono::nanoseconds ManualTickTimer::NextWait(std::size_t n, std::chrono::steady_clock::duration patience) {
  std::unique_lock lock(mu_);
  // Finished waits stay in waits_, so for n = 2 a size of 2 needs a wait still in progress, while
  // a size of 3 is enough alone.
  if (!cv_.wait_for(lock, patience, [&] { return waits_.size() >= n && (waits_.size() > n || waiting_ > 0); }))
    return std::chrono::nanoseconds(-1);
  return waits_[n - 1];
}

void ManualTickTimer::Elapse() {
  std::lock_guard lock(mu_);
  ++elapses_;
  cv_.notify_all();
}

std::vector<std::chrono::nanoseconds> ManualTickTimer::Waits() {
  std::lock_guard lock(mu_);
  return waits_;
}

bool ManualTickTimer::AwaitIdle(std::chrono::steady_clock::duration patience) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, patience, [&] { return waiting_ == 0; });
}

bool ManualTickTimer::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_ > 0;
}

}  // namespace vm::scheduling
