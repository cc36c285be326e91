#pragma once
// Threads as the kernel counts them, and a wait for a condition, for the tests of thread ceilings.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>

namespace vm::test {

// The threads of this process: the entries of /proc/self/task.
inline std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls `done` until it holds; false when `limit` passed first.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Counts the threads every millisecond on a thread of its own (counted too) until destroyed.
class ThreadSampler {
 public:
  ThreadSampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const std::size_t n = ThreadCount();
            std::size_t seen = peak_.load();
            while (n > seen && !peak_.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // The most threads seen so far.
  std::size_t Peak() const { return peak_.load(); }

 private:
  std::atomic<std::size_t> peak_{0};
  std::jthread thread_;
};

}  // namespace vm::test
