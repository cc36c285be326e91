/*
 * Limits requests per client. ClientBuckets finds or creates the bucket under the map's lock, then
 * releases that lock before the bucket refills itself and gives out a token under its own.
 */
#include "gateway/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vm::gateway {

TokenBucket::TokenBucket(int64_t capacity, int64_t refillRate, SteadyNow now)
    : tokens_(std::max<int64_t>(capacity, 0)),
      capacity_(capacity),
      refillRate_(refillRate),
      lastRefill_(now()),
      now_(std::move(now)) {}

bool TokenBucket::Allow() {
  std::lock_guard lk(mu_);
  const auto now = now_();
  const double minutes = std::chrono::duration<double, std::ratio<60>>(now - lastRefill_).count();
  // Cut toward zero; a rate of 0 or less never adds.
  const double added = std::trunc(minutes * static_cast<double>(refillRate_));
  if (added > 0) {
    const double filled = static_cast<double>(tokens_) + added;
    tokens_ = filled >= static_cast<double>(capacity_) ? capacity_ : static_cast<int64_t>(filled);
    // The time moves only when a token was added, so short gaps add up: at 10 a minute, 4 seconds
    // give 0.67 and add nothing, 8 seconds give 1.33 and add one.
    lastRefill_ = now;
  }
  if (tokens_ <= 0) return false;
  --tokens_;
  return true;
}

ClientBuckets::ClientBuckets(SteadyNow now)
    : now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {}

bool ClientBuckets::Allow(const std::string& client, int64_t rate) {
  std::shared_ptr<TokenBucket> bucket;
  {
    std::lock_guard lk(mu_);
    auto& slot = buckets_[client];
    // An existing bucket keeps its first rate.
    if (!slot) slot = std::make_shared<TokenBucket>(rate, rate, now_);
    bucket = slot;
  }
  return bucket->Allow();
}

}  // namespace vm::gateway
