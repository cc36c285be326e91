#include "core/executor.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "core/log.h"

namespace vm {

Result<std::thread> StartThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start a thread: ") + e.what());
  } catch (const std::bad_alloc&) {
    return Error("cannot start a thread: out of memory");
  }
}

BoundedExecutor::BoundedExecutor(ExecutorLimits limits) : limits_(std::move(limits)) {}

BoundedExecutor::~BoundedExecutor() { Shutdown(); }

Status BoundedExecutor::Submit(Task&& task) {
  // Declared before the lock is taken, so that what they hold is let go after it is released: a
  // task's captures may do anything when destroyed.
  Task evicted;
  std::vector<std::thread> ended;
  Note note;
  Status result;
  {
    std::unique_lock lk(mu_);
    ended.swap(exited_);
    auto refuse = [&](std::string why) {
      ++counts_.refused;
      note = NoteLoss(Note::Refused, why);
      result = Error(limits_.name + ": " + why);
    };

    const bool full = queue_.size() >= limits_.queueCapacity;
    if (stopping_) {
      refuse("shut down, task refused");
    } else if (full && (limits_.whenFull == WhenFull::RefuseNew || limits_.queueCapacity == 0)) {
      refuse("task queue full (" + std::to_string(limits_.queueCapacity) + " waiting), task refused");
    } else {
      // A worker of its own unless enough idle ones wait for everything queued.
      if (idle_ < queue_.size() + 1 && workers_ < limits_.maxWorkers) {
        const uint64_t id = nextId_++;
        ++workers_;
        ++starting_;
        counts_.peakWorkers = std::max(counts_.peakWorkers, workers_);
        lk.unlock();
        // The starter is a seam and std::thread may block in the system: neither runs under our lock.
        Result<std::thread> started = limits_.startThread ? limits_.startThread([this, id] { WorkerLoop(id); })
                                                          : StartThread([this, id] { WorkerLoop(id); });
        lk.lock();
        --starting_;
        if (started) {
          if (exitedEarly_.erase(id) != 0)
            exited_.push_back(std::move(*started));
          else
            threads_.emplace(id, std::move(*started));
        } else {
          --workers_;
          ++counts_.startFailures;
          note = NoteLoss(Note::StartFailed, started.error().Message());
          if (workers_ == 0) {
            ++counts_.refused;
            result = Error(limits_.name + ": no worker could be started: " + started.error().Message());
          }
        }
        idle_cv_.notify_all();  // Shutdown may wait for the start to settle
      }
      if (result.ok()) {
        // The queue may have filled, or the executor been shut down, while the lock was released.
        if (stopping_) {
          refuse("shut down, task refused");
        } else if (queue_.size() >= limits_.queueCapacity) {
          if (limits_.whenFull == WhenFull::DropOldest && !queue_.empty()) {
            evicted = std::move(queue_.front());
            queue_.pop_front();
            ++counts_.dropped;
            note = NoteLoss(Note::Dropped, "task queue full (" + std::to_string(limits_.queueCapacity) +
                                               " waiting), oldest task dropped");
          } else {
            refuse("task queue full (" + std::to_string(limits_.queueCapacity) + " waiting), task refused");
          }
        }
      }
      if (result.ok()) {
        queue_.push_back(std::move(task));
        work_cv_.notify_one();
      }
    }
  }
  Write(note);
  for (auto& t : ended) t.join();  // already past their loop: the join does not wait on work
  return result;
}

void BoundedExecutor::WorkerLoop(uint64_t id) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::Error("Background task failed", {{"executor", limits_.name}, {"error", std::string(e.what())}});
      } catch (...) {
        log::Error("Background task failed", {{"executor", limits_.name}, {"error", "unknown exception"}});
      }
      task = nullptr;  // its captures go before the lock is taken again
      lk.lock();
      --running_;
      ++counts_.completed;
      if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_cv_.wait_for(lk, limits_.idleLimit, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    // Idle too long, unless a worker is being started: the task that asked for it is queued only
    // once its start has settled, and a new worker that idled out first would leave it unrun.
    if (!woken && starting_ == 0) break;
  }
  Exited(id);
  idle_cv_.notify_all();
}

void BoundedExecutor::Exited(uint64_t id) {
  --workers_;
  auto it = threads_.find(id);
  if (it == threads_.end()) {
    // Submit has not recorded this worker's thread yet; it moves it to exited_ when it does.
    exitedEarly_.insert(id);
    return;
  }
  exited_.push_back(std::move(it->second));
  threads_.erase(it);
}

void BoundedExecutor::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return running_ == 0 && queue_.empty(); });
}

void BoundedExecutor::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    // The workers run what is queued, then end; a start in progress settles first.
    idle_cv_.wait(lk, [&] { return workers_ == 0 && starting_ == 0; });
    threads.swap(exited_);
    for (auto& [id, t] : threads_) threads.push_back(std::move(t));  // none left by now; kept for safety
    threads_.clear();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t BoundedExecutor::Workers() const {
  std::lock_guard lk(mu_);
  return workers_;
}

ExecutorStats BoundedExecutor::Stats() const {
  std::lock_guard lk(mu_);
  ExecutorStats s = counts_;
  s.workers = workers_;
  s.queued = queue_.size();
  s.running = running_;
  return s;
}

BoundedExecutor::Note BoundedExecutor::NoteLoss(Note::Kind kind, std::string error) {
  const auto now = std::chrono::steady_clock::now();
  if (noted_ && now - lastNote_ < limits_.overflowLogInterval) {
    ++unlogged_;
    return {};
  }
  noted_ = true;
  lastNote_ = now;
  Note n{kind, unlogged_ + 1, std::move(error)};
  unlogged_ = 0;
  return n;
}

void BoundedExecutor::Write(const Note& note) const {
  if (note.kind == Note::None) return;
  const ExecutorStats s = Stats();
  const log::Fields fields = {{"executor", limits_.name},
                              {"error", note.error},
                              {"sinceLastLine", json::Value(note.lost)},
                              {"refused", json::Value(s.refused)},
                              {"dropped", json::Value(s.dropped)},
                              {"startFailures", json::Value(s.startFailures)},
                              {"workers", json::Value(s.workers)},
                              {"queued", json::Value(s.queued)}};
  switch (note.kind) {
    case Note::StartFailed:
      log::Error("🔥 Could not start a worker thread", fields);
      break;
    case Note::Dropped:
      log::Warn("⚠️ Background task dropped", fields);
      break;
    default:
      log::Warn("⚠️ Background task refused", fields);
      break;
  }
}

}  // namespace vm
