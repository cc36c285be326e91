#pragma once
// The one task through which a run's outputs are switched: the run's own switching commands, the
// OFFs of a pause, the ONs of a resume and the sweep of a stop go out from it one after another, in
// the order they were handed in. A pause or a resume hands its work in and returns; the caller that
// needs a board's reply (the run's next command, a stop's sweep) waits for its job alone, so no
// status read, stop or emit ever waits behind a slow board.
//
//   SwitchTask task;
//   task.Post([&] { adapter.Settle(...); });            // returns at once
//   Result<json::Value> r = task.Call<Result<json::Value>>([&] { return adapter.SwitchOn(...); });
//   task.Close();                                       // runs what is queued, then ends the thread
//
// The thread starts with the first job. When it cannot start (the process is out of threads),
// each job runs on the caller's task instead, still one at a time, and an ERROR says so once.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "core/executor.h"

namespace vm::automation {

class SwitchTask {
 public:
  // `startThread` starts the task's thread (empty: StartThread); tests make it fail.
  explicit SwitchTask(ThreadStarter startThread = {}) : startThread_(std::move(startThread)) {}
  // Close().
  ~SwitchTask();
  SwitchTask(const SwitchTask&) = delete;
  SwitchTask& operator=(const SwitchTask&) = delete;

  // Queues `job` behind every job handed in before; returns once it is taken.
  void Post(std::function<void()> job);

  // Queues `job` and waits for its answer. Never call it from a job.
  template <typename R, typename F>
  R Call(F&& job) {
    std::packaged_task<R()> task(std::forward<F>(job));
    std::future<R> answer = task.get_future();
    Post([&task] { task(); });
    return answer.get();
  }

  // Waits until every job handed in before has run.
  void Drain() {
    Call<void>([] {});
  }

  // Runs what is queued, then ends the thread; later jobs run on the caller's task. Idempotent;
  // never call it from a job.
  void Close();

 private:
  void Loop();

  const ThreadStarter startThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
  bool started_ = false;
  bool closing_ = false;
  bool inline_ = false;  // no thread: jobs run on their callers' tasks
  std::mutex inlineMu_;  // held by every job while it runs, on the thread or inline
};

}  // namespace vm::automation
