#pragma once
// For tables of cases that name the error a call must answer, or none.
#include <gtest/gtest.h>

#include <string>

namespace vm::test {

// Holds when `outcome` (a Status or a Result) failed with exactly the text `want`, or succeeded
// where `want` is empty. The failure says what came instead.
template <class Outcome>
::testing::AssertionResult ErrorIs(const Outcome& outcome, const std::string& want) {
  if (outcome.ok()) {
    if (want.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "succeeded, want error \"" << want << "\"";
  }
  const std::string got = outcome.error().Message();
  if (got == want) return ::testing::AssertionSuccess();
  if (want.empty()) return ::testing::AssertionFailure() << "failed: " << got;
  return ::testing::AssertionFailure() << "error \"" << got << "\", want \"" << want << "\"";
}

}  // namespace vm::test
