#pragma once
// Drops bursts of notifications: at most `max` messages per key within a fixed window that opens
// at the key's first message (dropped messages are counted and do not move it). A task of the
// limiter's own forgets keys whose window opened more than two windows ago.
//
//   RateLimiter limiter({.window = 60s, .max = 5});
//   if (limiter.IsRateLimited("system_event", "PROGRAM_STOP")) return;  // key "system_event:PROGRAM_STOP"
//   limiter.Stop();  // ends and joins the cleanup task (also done by the destructor)
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vm::notify {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    std::chrono::seconds window{60};
    int max = 5;
    std::chrono::seconds cleanupEvery{300};
    std::function<Clock::time_point()> now = {};  // empty: Clock::now; tests step their own
    bool startCleanup = true;                     // false: no task, tests call Cleanup themselves
  };

  explicit RateLimiter(Options options);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Counts one message of "<category>:<id>"; true when it must be dropped.
  bool IsRateLimited(const std::string& category, const std::string& id);
  // One sweep: forgets every key whose window opened more than two windows ago.
  void Cleanup();
  std::size_t Size() const;
  // Ends the cleanup task and joins it. Idempotent.
  void Stop();

 private:
  struct Entry {
    int count = 0;
    Clock::time_point firstSeen;
  };
  Clock::time_point Now() const { return options_.now ? options_.now() : Clock::now(); }
  void CleanupLoop(std::stop_token stop);

  const Options options_;
  mutable std::mutex mu_;  // over limits_
  std::map<std::string, Entry> limits_;
  std::stop_source stop_;
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::thread cleanup_;
};

}  // namespace vm::notify
