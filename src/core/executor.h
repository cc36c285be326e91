#pragma once
// A task runner with a ceiling on threads and on waiting tasks.
//
// Workers are started as tasks arrive, up to `maxWorkers`; a worker that has waited `idleLimit`
// without work ends, so a burst leaves no threads behind. Every worker is owned by the executor
// and joined by Shutdown() (the destructor calls it); none is detached.
//
// At most `queueCapacity` tasks wait for a worker. What happens to one more is chosen per
// executor and never makes the submitter wait:
//   - WhenFull::RefuseNew: Submit answers an error and leaves the task with the caller, who may
//     run it itself, retry later or let it go.
//   - WhenFull::DropOldest: the task that has waited longest is dropped and the new one queued;
//     for work where a newer request makes an older one stale (a board repeating its check-in).
// Either way the loss is counted (Stats) and logged, at most once per `overflowLogInterval`.
//
// Starting a thread can fail (the process or the system is out of threads or memory). While
// another worker runs, the task simply waits for it; with no worker at all Submit answers the
// error and leaves the task with the caller. Neither case hangs or ends the process.
//
//   BoundedExecutor tasks(ExecutorLimits{.name = "refreshes", .maxWorkers = 4, .queueCapacity = 256});
//   std::function<void()> work = [] { ... };
//   if (Status st = tasks.Submit(std::move(work)); !st) work();  // refused: `work` is still ours
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace vm {

// Starts a thread running `body`; an error when no thread could be started. The seam through
// which tests make a start fail.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;

// The default starter: std::thread, with a failed start turned into an error.
Result<std::thread> StartThread(std::function<void()> body);

enum class WhenFull { RefuseNew, DropOldest };

struct ExecutorLimits {
  std::string name = "tasks";  // names the executor in its log lines and errors
  std::size_t maxWorkers = 4;
  std::size_t queueCapacity = 1024;
  WhenFull whenFull = WhenFull::RefuseNew;
  std::chrono::milliseconds idleLimit = std::chrono::seconds(30);
  std::chrono::milliseconds overflowLogInterval = std::chrono::seconds(10);
  ThreadStarter startThread = {};  // empty: StartThread
};

struct ExecutorStats {
  std::size_t workers = 0;      // threads that exist now (also ones being started)
  std::size_t peakWorkers = 0;  // the most that existed at once
  std::size_t queued = 0;       // tasks waiting for a worker
  std::size_t running = 0;      // tasks being run
  uint64_t completed = 0;       // tasks that ran to their end (or threw)
  uint64_t refused = 0;         // tasks Submit handed back: queue full, stopped, or no worker
  uint64_t dropped = 0;         // queued tasks dropped for a newer one (WhenFull::DropOldest)
  uint64_t startFailures = 0;   // thread starts that failed
};

class BoundedExecutor {
 public:
  using Task = std::function<void()>;

  explicit BoundedExecutor(ExecutorLimits limits = {});
  // Shutdown().
  ~BoundedExecutor();
  BoundedExecutor(const BoundedExecutor&) = delete;
  BoundedExecutor& operator=(const BoundedExecutor&) = delete;

  // Queues `task` and returns at once. An error when the task was not taken (the queue is full and
  // the executor refuses new tasks, the executor is shut down, or no worker runs and none could be
  // started); `task` is then left as it was. A task that throws is logged and counted as completed.
  Status Submit(Task&& task);

  // Waits until no task is queued or running (tests and orderly teardown). Must not be called from
  // one of the executor's own tasks.
  void WaitIdle();

  // Refuses new tasks, lets the workers finish what is queued and joins them. Idempotent; must not
  // be called from one of the executor's own tasks.
  void Shutdown();

  std::size_t Workers() const;
  ExecutorStats Stats() const;
  const ExecutorLimits& Limits() const { return limits_; }

 private:
  // A log line decided under the lock and written after it is released.
  struct Note {
    enum Kind { None, Refused, Dropped, StartFailed } kind = None;
    uint64_t lost = 0;  // tasks lost since the last line of this kind
    std::string error;
  };

  void WorkerLoop(uint64_t id);
  void Exited(uint64_t id);                           // with mu_ held
  Note NoteLoss(Note::Kind kind, std::string error);  // with mu_ held
  void Write(const Note& note) const;

  const ExecutorLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // workers wait for tasks
  std::condition_variable idle_cv_;  // WaitIdle and Shutdown wait for the queue and workers
  std::deque<Task> queue_;
  std::map<uint64_t, std::thread> threads_;  // running workers, by id
  std::set<uint64_t> exitedEarly_;           // workers that ended before their thread was recorded
  std::vector<std::thread> exited_;          // ended workers, to be joined
  uint64_t nextId_ = 0;
  std::size_t workers_ = 0;   // workers started or being started, not yet ended
  std::size_t starting_ = 0;  // thread starts in progress
  std::size_t idle_ = 0;      // workers waiting for a task
  std::size_t running_ = 0;
  bool stopping_ = false;
  ExecutorStats counts_;

  // Rate limit of the loss lines.
  std::chrono::steady_clock::time_point lastNote_{};
  bool noted_ = false;
  uint64_t unlogged_ = 0;
};

}  // namespace vm
