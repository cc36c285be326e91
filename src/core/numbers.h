#pragma once
// Numbers from JSON, templates and board replies arrive as doubles; where an integer is needed they
// are truncated toward zero. The bare cast is undefined outside the int64 range and for NaN, so
// every such conversion goes through here.
#include <cmath>
#include <cstdint>
#include <limits>

namespace vm::num {

// `d` truncated toward zero, clamped to the int64 range; NaN gives 0.
inline std::int64_t TruncateToInt64(double d) {
  constexpr double kTwoPow63 = 9223372036854775808.0;  // the first double above the int64 range
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  if (t >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (t < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace vm::num
