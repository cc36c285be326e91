/*
 * Gives runs the system's wall time and a wait that a stop token can cut short.
 */
#include "automation/run_clock.h"

#include <condition_variable>
#include <mutex>

namespace vm::automation {

std::chrono::system_clock::time_point SystemRunClock::Now() { return std::chrono::system_clock::now(); }

bool SystemRunClock::WaitFor(std::stop_token stop, std::chrono::nanoseconds d) {
  // Checked before the duration, so a fired stop answers false even for a zero wait.
  if (stop.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  // The steady clock measures the wait: a change of the wall clock neither lengthens nor ends it.
  using Steady = std::chrono::steady_clock;
  const Steady::time_point now = Steady::now();
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::time_point::max() - now);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Adding such a long `d` to `now` would overflow, so only a stop ends this wait.
  if (d >= room) {
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  const Steady::time_point deadline = now + std::chrono::duration_cast<Steady::duration>(d);
  // The predicate is always false, so a spurious wake-up goes back to waiting.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace vm::automation
