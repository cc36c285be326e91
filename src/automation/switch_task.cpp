/*
 * Runs posted jobs one at a time, on a thread the first Post starts, or on the caller once that
 * start has failed or Close has begun. mu_ guards the queue and flags; inlineMu_ is held while a
 * job runs.
 */
#include "automation/switch_task.h"

#include "core/log.h"

namespace vm::automation {

SwitchTask::~SwitchTask() { Close(); }

void SwitchTask::Post(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    if (!started_ && !inline_ && !closing_) {
      Result<std::thread> started = startThread_ ? startThread_([this] { Loop(); }) : StartThread([this] { Loop(); });
      if (started) {
        thread_ = std::move(*started);
        started_ = true;
      } else {
        inline_ = true;
        log::Error("The run's switch task cannot start; its commands go out on the callers' tasks",
                   {{"error", started.error()}});
      }
    }
    // Check and push share one lock, so Close cannot slip between them and leave a job behind.
    if (started_ && !closing_) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  std::lock_guard one(inlineMu_);
  job();
}

void SwitchTask::Loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
      // Empty here means closing: queued jobs are run before the thread ends.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::lock_guard one(inlineMu_);
    job();
  }
}

void SwitchTask::Close() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    // Moved out so that the join happens without mu_, which Loop still needs.
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

}  // namespace vm::automation
