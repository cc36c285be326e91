/*
 * Checks ComputeConsensusAverage from a table of samples and expected means, then checks that a
 * call leaves the caller's vector unchanged.
 */
#include "board/consensus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/non_finite.h"

namespace vm::board {
namespace {

TEST(ComputeConsensusAverage, TrimmedMean) {
  struct C {
    std::vector<double> samples;
    double want;
  };
  // The eight-sample row needs two values dropped from each end: (1+2+3+4)/4 = 2.5, where dropping
  // one would leave 10/6. One or two samples are averaged untrimmed.
  const C cases[] = {
      {{}, 0},
      {{5}, 5},
      {{4, 6}, 5},
      {{1, 100, 2}, 2},
      {{10, 1, 3, 2}, 2.5},
      {{-50, 1, 2, 3, 100}, 2},
      {{1, 2, 3, 4, 5, 1000}, 3.5},
      {{1, 2, 3, 4, 5, 6, 1000}, 4},
      {{100, -100, 1, 2, 3, 200, -200, 4}, 2.5},
      {{20.1, 20.3, 20.2, 20.2}, 20.2},
      // Samples that are not finite numbers are left out before counting and sorting.
      {{kNaN}, 0},
      {{kInf, -kInf, kNaN}, 0},
      {{kNaN, 7}, 7},
      {{4, kInf, 6}, 5},
      {{1, kNaN, 100, -kInf, 2}, 2},
      {{1, 2, 3, 4, 5, kNaN, 6, 1000}, 4},
  };
  for (const C& c : cases)
    EXPECT_DOUBLE_EQ(ComputeConsensusAverage(c.samples), c.want) << ::testing::PrintToString(c.samples);
}

TEST(ComputeConsensusAverage, LeavesTheSamplesInTheirOrder) {
  const std::vector<double> samples = {10, 1, kNaN, 3, 2, 1000, -4, 8};
  std::vector<double> copy = samples;
  (void)ComputeConsensusAverage(copy);
  ASSERT_EQ(copy.size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // NaN compares unequal even to itself, so EXPECT_EQ would fail on an untouched NaN.
    if (std::isnan(samples[i]))
      EXPECT_TRUE(std::isnan(copy[i]));
    else
      EXPECT_EQ(copy[i], samples[i]) << i;
  }
}

}  // namespace
}  // namespace vm::board
