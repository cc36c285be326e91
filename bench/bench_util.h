#pragma once
// What several benchmarks share: the percentiles of a run's timings, and a stop for a fixture
// whose setup failed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"

namespace vm::bench {

// The q quantile (0..1) of `sorted` (ascending), interpolated between its two nearest samples;
// 0 for no samples.
inline double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double rank = q * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(rank));
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
}

// Throws when a setup step failed: timing a half-built fixture would measure nothing.
inline void Must(const vm::Status& st, const std::string& what) {
  if (!st.ok()) throw std::runtime_error(what + ": " + st.error().Message());
}

}  // namespace vm::bench
