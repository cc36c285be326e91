/*
 * Counts messages per key in a map under one mutex, while a separate thread sweeps out stale keys.
 * Each check either opens a new window for its key or adds to the current one. Stopping requests
 * the stop first and then joins the thread.
 */
#include "notify/rate_limiter.h"

#include <utility>

#include "core/executor.h"
#include "core/log.h"

namespace vm::notify {

RateLimiter::RateLimiter(Options options) : options_(std::move(options)) {
  if (!options_.startCleanup) return;
  auto started = StartThread([this, stop = stop_.get_token()] { CleanupLoop(stop); });
  // Without the task the map only keeps a few bytes per key it has seen; nothing else is lost.
  if (!started) {
    log::Error("Failed to start the notification rate limiter's cleanup", {{"error", started.error()}});
    return;
  }
  cleanup_ = std::move(*started);
}

RateLimiter::~RateLimiter() { Stop(); }

void RateLimiter::Stop() {
  stop_.request_stop();
  {
    std::lock_guard lock(waitMu_);
    wake_.notify_all();
  }
  if (cleanup_.joinable()) cleanup_.join();
}

bool RateLimiter::IsRateLimited(const std::string& category, const std::string& id) {
  const std::string key = category + ":" + id;
  std::lock_guard lock(mu_);
  const auto now = Now();
  auto it = limits_.find(key);
  if (it == limits_.end()) {
    limits_.emplace(key, Entry{1, now});
    return false;
  }
  Entry& e = it->second;
  // The comparison is strict, so a message exactly 60 s after the first still belongs to the old
  // window. With max 5, calls one to five return false and the sixth, at count 6, returns true.
  if (now - e.firstSeen > options_.window) {
    e = Entry{1, now};
    return false;
  }
  ++e.count;
  return e.count > options_.max;
}

void RateLimiter::Cleanup() {
  std::lock_guard lock(mu_);
  const auto now = Now();
  std::erase_if(limits_, [&](const auto& kv) { return now - kv.second.firstSeen > 2 * options_.window; });
}

std::size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return limits_.size();
}

void RateLimiter::CleanupLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(waitMu_);
      // The predicate is constantly false, so this returns false on timeout and on stop alike; the
      // check after it tells them apart.
      if (wake_.wait_for(lock, stop, options_.cleanupEvery, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    Cleanup();
  }
}

}  // namespace vm::notify
