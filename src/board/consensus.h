#pragma once
// The one value of a burst of samples that a single outlier cannot pull far: the mean of one or two
// samples, of three to six without the lowest and the highest, of seven or more without the two
// lowest and the two highest.
//
//   ComputeConsensusAverage(std::vector<double>{20.1, 20.3, 20.2, 20.2});  // 20.2
#include <span>

namespace vm::board {

// Samples that are not finite numbers (NaN, infinities) are left out before anything else; no
// sample left gives 0. The samples themselves are not changed (a copy is sorted).
double ComputeConsensusAverage(std::span<const double> samples);

}  // namespace vm::board
