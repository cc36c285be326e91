#pragma once
// A task runner that never makes a submitter wait and never lets one task delay another: a task
// goes to an idle worker when there is one, otherwise a new worker is started. Workers that stay
// idle for a while end, so a burst does not leave threads behind for the life of the process.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vm {

class ElasticExecutor {
 public:
  explicit ElasticExecutor(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
  ~ElasticExecutor();
  ElasticExecutor(const ElasticExecutor&) = delete;
  ElasticExecutor& operator=(const ElasticExecutor&) = delete;

  void Submit(std::function<void()> task);
  // Waits until every submitted task has finished (tests and orderly teardown).
  void WaitIdle();
  std::size_t Workers() const;

 private:
  void WorkerLoop();

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idleLimit_;
};

}  // namespace vm
