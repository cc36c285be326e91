#pragma once
// Holds every thread that waits on it until the test opens it: a task or handler call is kept
// running exactly as long as the test needs, without any timing.
#include <condition_variable>
#include <mutex>

namespace vm::test {

class Gate {
 public:
  void Wait() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  // Until a thread has reached Wait.
  void WaitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace vm::test
