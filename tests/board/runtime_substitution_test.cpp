// Finishing command-template texts with the value being written.
#include "board/runtime_substitution.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace vm::board {
namespace {

using json::Value;

// Same JSON kind and value: the integer 3 and the text "3" differ, and so do 2 and 2.5.
::testing::AssertionResult SameValue(const Value& got, const Value& want) {
  // The kinds are compared apart from the value, so that an integer 3 where a float 3.0 is wanted
  // fails even if the two compare equal.
  const bool same_kind = got.is_string() == want.is_string() && got.is_boolean() == want.is_boolean() &&
                         got.is_number_integer() == want.is_number_integer() &&
                         got.is_number_float() == want.is_number_float();
  if (same_kind && got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.dump() << " (" << got.type_name() << "), want " << want.dump()
                                       << " (" << want.type_name() << ")";
}

struct RuntimeCase {
  const char* text;
  double value;
  Value want;
};

// gtest picks this up by argument-dependent lookup and prints the row readably instead of as raw
// bytes.
void PrintTo(const RuntimeCase& c, std::ostream* os) { *os << '"' << c.text << "\" " << c.value; }

class SubstituteRuntimeVariableTest : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(SubstituteRuntimeVariableTest, Substitutes) {
  const RuntimeCase& c = GetParam();
  EXPECT_TRUE(SameValue(SubstituteRuntimeVariable(c.text, c.value), c.want)) << c.text;
}

// Text without braces stays text, so "$VALUE" with 1 gives "1", while a braced expression gives a
// number or boolean. 1000 >> 8 is 3, and 1000 & 255 is 232. A numeric result is cut toward zero:
// 1.75 * 2 = 3.5 gives 3, -2.5 gives -2 and 50 * 4095 / 100 = 2047.5 gives 2047. When evaluation
// fails, as on / 0 or the unknown $CHANNEL, the text comes back with the value already filled in.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubstituteRuntimeVariableTest,
    ::testing::Values(RuntimeCase{"$VALUE", 1, "1"}, RuntimeCase{"{{ $VALUE * 2 }}", 3, 6},
                      RuntimeCase{"{{ $VALUE == 1 ? 65280 : 0 }}", 1, 65280},
                      RuntimeCase{"{{ $VALUE == 1 ? 65280 : 0 }}", 0, 0},
                      RuntimeCase{"{{ ($VALUE >> 8) & 15 }}", 1000, 3}, RuntimeCase{"{{ $VALUE & 255 }}", 1000, 232},
                      // Plain notation, never exponent form.
                      RuntimeCase{"$VALUE", 1500000, "1500000"}, RuntimeCase{"$VALUE", 0.25, "0.25"},
                      RuntimeCase{"$VALUE", 1e-7, "0.0000001"}, RuntimeCase{"$VALUE", -3, "-3"},
                      RuntimeCase{"at $VALUE and $VALUE", 2, "at 2 and 2"}, RuntimeCase{"{{ $VALUE * 2 }}", 1.75, 3},
                      RuntimeCase{"{{ $VALUE }}", -2.5, -2}, RuntimeCase{"{{ $VALUE * 4095 / 100 }}", 50, 2047},
                      RuntimeCase{"{{ $VALUE > 0.5 }}", 0.75, true}, RuntimeCase{"{{ $VALUE / 0 }}", 1, "{{ 1 / 0 }}"},
                      RuntimeCase{"{{ $VALUE + $CHANNEL }}", 1, "{{ 1 + $CHANNEL }}"}));

struct BracedCase {
  const char* text;
  // Names the expression may use, as an object; a null value means there are none.
  Value vars;
  Value want;
};

void PrintTo(const BracedCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class EvaluateBracedTextTest : public ::testing::TestWithParam<BracedCase> {};

TEST_P(EvaluateBracedTextTest, Evaluates) {
  const BracedCase& c = GetParam();
  EXPECT_TRUE(SameValue(EvaluateBracedText(c.text, c.vars), c.want)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluateBracedTextTest,
    ::testing::Values(BracedCase{"{{ value * 10 }}", json::Map({{"value", 2.5}}), 25},
                      BracedCase{"{{ len + 1 }}", json::Map({{"len", 4}}), 5},
                      BracedCase{"{{ state == 1 }}", json::Map({{"state", 1.0}}), true},
                      BracedCase{"{{ mode }}", json::Map({{"mode", "fast"}}), "fast"},
                      // Unknown names, names of lists and syntax errors leave the text.
                      BracedCase{"{{ other * 2 }}", json::Map({{"value", 1}}), "{{ other * 2 }}"},
                      BracedCase{"{{ args }}", json::Map({{"args", Value::array({1, 2})}}), "{{ args }}"},
                      BracedCase{"{{ value * }}", json::Map({{"value", 1}}), "{{ value * }}"},
                      // Without variables a name fails; true and false stay keywords.
                      BracedCase{"{{ value }}", Value(), "{{ value }}"},
                      BracedCase{"{{ true }}", json::Map({{"true", 0}}), true},
                      // Not one braced expression: the text as it stands.
                      BracedCase{"x{{ 1 }}", Value(), "x{{ 1 }}"}, BracedCase{"{{}}", Value(), "{{}}"}));

}  // namespace
}  // namespace vm::board
