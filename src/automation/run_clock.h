#pragma once
// The time a run measures and waits on. Runs use the operating system's clock; tests inject one
// they step themselves, so no test sleeps through a wait.
#include <chrono>
#include <stop_token>

namespace vm::automation {

class RunClock {
 public:
  virtual ~RunClock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits `d` or until `stop` fires; true when the whole time passed. A non-positive `d` returns
  // at once (false when `stop` has fired). A deadline beyond the clock's range waits until
  // stopped.
  virtual bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) = 0;
};

// The operating system's clock; waits end at once on a stop from any task.
class SystemRunClock : public RunClock {
 public:
  std::chrono::system_clock::time_point Now() override;
  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) override;
};

}  // namespace vm::automation
