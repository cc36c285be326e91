#include "core/executor.h"

#include <exception>
#include <thread>

#include "core/log.h"

namespace vm {

ElasticExecutor::ElasticExecutor(std::chrono::milliseconds idleLimit) : idleLimit_(idleLimit) {}

ElasticExecutor::~ElasticExecutor() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  idle_cv_.wait(lk, [&] { return workers_ == 0; });
}

void ElasticExecutor::Submit(std::function<void()> task) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(task));
  // Every queued task needs a worker of its own; an idle worker only counts once.
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return;
  }
  ++workers_;
  std::thread([this] { WorkerLoop(); }).detach();
}

void ElasticExecutor::WorkerLoop() {
  std::unique_lock lk(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = work_cv_.wait_for(lk, idleLimit_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!got) break;  // idle too long
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::Error("Background task failed", {{"error", std::string(e.what())}});
    } catch (...) {
      log::Error("Background task failed", {{"error", "unknown exception"}});
    }
    lk.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
  --workers_;
  idle_cv_.notify_all();
}

void ElasticExecutor::WaitIdle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return running_ == 0 && queue_.empty(); });
}

std::size_t ElasticExecutor::Workers() const {
  std::lock_guard lk(mu_);
  return workers_;
}

}  // namespace vm
