#pragma once
// The age of a stored reading, the one rule every reader of a device's last reading shares.
#include <chrono>
#include <cstdint>

#include "db/time_text.h"

namespace vm::hardware {

// How long ago a reading stamped `stamp` was stored. A reading without a timestamp (the zero time)
// is older than any limit; the difference is saturated rather than left to overflow.
inline std::chrono::nanoseconds ReadingAge(std::chrono::system_clock::time_point now, db::Time stamp) {
  using std::chrono::nanoseconds;
  if (db::IsZeroTime(stamp)) return nanoseconds::max();
  const auto a = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const auto b = std::chrono::duration_cast<nanoseconds>(stamp.time_since_epoch()).count();
  int64_t diff = 0;
  if (__builtin_sub_overflow(a, b, &diff)) return b < 0 ? nanoseconds::max() : nanoseconds::min();
  return nanoseconds(diff);
}

}  // namespace vm::hardware
