#pragma once
// The agents' rate limit: one token bucket per client address, full at its first request and
// refilled by whole tokens as minutes pass; the fraction of a token beyond the whole ones is
// dropped at each refill. A rate of 0 or less refuses every request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vm::gateway {

// The clock the buckets measure elapsed time on; a seam for tests.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class TokenBucket {
 public:
  // Full: `capacity` tokens, refilled at `refillRate` tokens a minute.
  TokenBucket(int64_t capacity, int64_t refillRate, SteadyNow now);

  // Refills by the whole tokens the elapsed time gives, then takes one when one is left.
  bool Allow();

 private:
  int64_t tokens_;
  const int64_t capacity_;
  const int64_t refillRate_;
  std::chrono::steady_clock::time_point lastRefill_;
  const SteadyNow now_;
  std::mutex mu_;
};

// The buckets by client address, made at a client's first request and kept for the life of the
// process. The map's lock is held only to find or insert one bucket.
class ClientBuckets {
 public:
  explicit ClientBuckets(SteadyNow now = {});

  // The client's bucket (made with `rate` as capacity and refill rate when new) asked for a token.
  bool Allow(const std::string& client, int64_t rate);

 private:
  const SteadyNow now_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<TokenBucket>> buckets_;
};

}  // namespace vm::gateway
