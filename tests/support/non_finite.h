#pragma once
// The doubles that are not numbers, for the tables that check how a computation skips or refuses
// them.
#include <limits>

namespace vm {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace vm
