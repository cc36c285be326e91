#include "board/consensus.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace vm::board {

double ComputeConsensusAverage(std::span<const double> samples) {
  std::vector<double> sorted;
  sorted.reserve(samples.size());
  // A NaN has no place in an order, and one infinity would swallow the whole mean.
  std::copy_if(samples.begin(), samples.end(), std::back_inserter(sorted), [](double s) { return std::isfinite(s); });
  const std::size_t n = sorted.size();
  if (n == 0) return 0;
  std::size_t drop = 0;
  if (n >= 7)
    drop = 2;
  else if (n >= 3)
    drop = 1;
  if (drop > 0) std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (std::size_t i = drop; i < n - drop; ++i) sum += sorted[i];
  return sum / static_cast<double>(n - 2 * drop);
}

}  // namespace vm::board
