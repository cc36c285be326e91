/*
 * Checks how run values become numbers, how two of them compare, with or without a tolerance, and
 * how a block parameter turns into a run value. Most tests walk a table of rows whose inputs come
 * from two small builders, one for plain JSON and one for a value carrying a tolerance. The
 * comparison rows build on the conversion rules: text, booleans and rounding behave there as the
 * conversion table says. The resolving tests read variables from a fake engine, which must be
 * filled before a parameter is resolved.
 */
#include "automation/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "automation/fake_engine.h"

namespace vm::automation {
namespace {

using testing::FakeEngine;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The C++ type of the argument picks the JSON kind under test: "5" is text, 5.0 a float,
// std::int64_t{5} a whole number.
RunValue J(json::Value v) { return RunValue(std::move(v)); }
// Takes numbers only; the row with a tolerance around the text "7" has to build its
// RuntimeVariable by hand.
RunValue Tol(double value, double tolerance, std::string mode) {
  return RuntimeVariable{json::Value(value), tolerance, std::move(mode)};
}

struct ToFloatCase {
  const char* name;
  RunValue in;
  double want;
};

// Rounding goes to the nearest fourth decimal with halves away from zero: 1.23456 gives 1.2346,
// 0.00005 gives 0.0001 and 0.00004 gives 0. Text must be a number from its first to its last
// character, so "5 " and "1,5" give 0. Hex text counts only with an exponent: "0x1p3" is 1 times 2
// to the 3rd, 8, while "0x10" gives 0.
TEST(ToFloat, ConvertsEveryKindAndRoundsToFourDecimals) {
  const std::vector<ToFloatCase> cases = {
      {"text 5", J("5"), 5},
      {"float 5", J(5.0), 5},
      {"whole number 5", J(std::int64_t{5}), 5},
      {"unsigned whole number", J(std::uint64_t{5}), 5},
      {"text abc", J("abc"), 0},
      {"boolean", J(true), 0},
      {"null", J(nullptr), 0},
      {"object", J(json::Parse(R"({"a":1})")), 0},
      {"list", J(json::Parse("[1]")), 0},
      {"rounds up at the fifth decimal", J(1.23456), 1.2346},
      {"half away from zero", J(0.00005), 0.0001},
      {"negative half away from zero", J(-0.00005), -0.0001},
      {"below half drops", J(0.00004), 0},
      {"exact value stays", J(2.5), 2.5},
      {"negative text", J("-3.25"), -3.25},
      {"text with exponent", J("1.5e2"), 150},
      {"text with leading point", J(".5"), 0.5},
      {"text with trailing point", J("5."), 5},
      {"hex text with exponent", J("0x1p3"), 8},
      {"hex text without exponent", J("0x10"), 0},
      {"leading space", J(" 5"), 0},
      {"trailing space", J("5 "), 0},
      {"comma as decimal mark", J("1,5"), 0},
      {"underscore", J("1_000"), 0},
      {"empty text", J(""), 0},
      {"lone point", J("."), 0},
      {"exponent without digits", J("1e"), 0},
      {"signed nan is no number", J("+nan"), 0},
      {"tolerance value by its value", Tol(6.8, 0.2, "symmetric"), 6.8},
      {"tolerance value holding text", RunValue(RuntimeVariable{json::Value("7"), 0.1, ""}), 7},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ToFloat(c.in), c.want) << c.name;
}

// 1e400 lies beyond the largest double and becomes infinity with its sign kept, while 1e-400 is
// too small for one and becomes 0. The special words are read in any of the letter cases tried
// here, and infinity may carry a sign.
TEST(ToFloat, OutOfRangeAndSpecialTextsKeepTheirInfinityOrNaN) {
  EXPECT_EQ(ToFloat(J("1e400")), kInf);
  EXPECT_EQ(ToFloat(J("-1e400")), -kInf);
  EXPECT_EQ(ToFloat(J("inf")), kInf);
  EXPECT_EQ(ToFloat(J("-Infinity")), -kInf);
  EXPECT_EQ(ToFloat(J("+INF")), kInf);
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(ToFloat(J("NaN"))));
  EXPECT_EQ(ToFloat(J("1e-400")), 0);
}

struct CompareCase {
  const char* name;
  RunValue left;
  std::string op;
  RunValue right;
  bool want;
  // The mode the result reports, not just the one given: empty when no tolerance applied,
  // "symmetric" for an empty mode, otherwise the text as it was written, even an unknown one such
  // as "wide".
  std::string wantMode;
  double wantTol;
};

// Without a tolerance above zero, both sides are converted and compared directly, and the result
// reports an empty mode and 0. So 1.00001 equals 1.0 after rounding, and true equals "abc" because
// both convert to 0. An unknown operator answers false instead of failing.
TEST(Compare, PlainOperators) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<CompareCase> cases = {
      {"greater", J(7.0), ">", J(5.0), true, "", 0},
      {"text equals number", J("7"), "==", J(7.0), true, "", 0},
      {"single equals is no operator", J(7.0), "=", J(7.0), false, "", 0},
      {"empty operator", J(7.0), "", J(7.0), false, "", 0},
      {"less", J(4.0), "<", J(5.0), true, "", 0},
      {"less or equal at equality", J(5.0), "<=", J(5.0), true, "", 0},
      {"greater or equal", J(4.0), ">=", J(5.0), false, "", 0},
      {"not equal", J(4.0), "!=", J(5.0), true, "", 0},
      {"rounding makes equal", J(1.00001), "==", J(1.0), true, "", 0},
      {"non-numbers count as 0", J(true), "==", J("abc"), true, "", 0},
      {"not equal with nan", J(nan), "!=", J(nan), true, "", 0},
      {"equal with nan", J(nan), "==", J(nan), false, "", 0},
      {"zero tolerance is none", Tol(6.8, 0, "+"), "==", J(7.0), false, "", 0},
      {"negative tolerance is none", J(6.8), "==", Tol(7.0, -1, "+"), false, "", 0},
  };
  for (const auto& c : cases) {
    CompareResult r = Compare(c.left, c.op, c.right);
    EXPECT_EQ(r.Result, c.want) << c.name;
    EXPECT_EQ(r.TolMode, c.wantMode) << c.name;
    EXPECT_EQ(r.Tolerance, c.wantTol) << c.name;
  }
}

// The band lies around the right value, even when the left one brings the tolerance. For 7.0 and
// 0.2 it is [6.8, 7.2] when symmetric, [7.0, 7.2] for "+" and [6.8, 7.0] for "-", which is why a
// left value of 6.8 fails only the positive mode.
TEST(Compare, ToleranceBands) {
  // Equality means inside the band, ends included. "<" needs a value below the low end and ">="
  // one from it upward; ">" needs one above the high end and "<=" one up to it. Against 6.8 with
  // 0.2 the low end is 6.6, so 6.5 is less and 6.7 is not.
  const std::vector<CompareCase> cases = {
      {"symmetric band holds left", Tol(6.8, 0.2, "symmetric"), "==", J(7.0), true, "symmetric", 0.2},
      {"positive band excludes left", Tol(6.8, 0.2, "+"), "==", J(7.0), false, "+", 0.2},
      {"negative band holds left", Tol(6.8, 0.2, "-"), "==", J(7.0), true, "-", 0.2},
      {"positive by name", Tol(7.1, 0.2, "positive"), "==", J(7.0), true, "positive", 0.2},
      {"negative by name", Tol(7.1, 0.2, "negative"), "==", J(7.0), false, "negative", 0.2},
      {"empty mode is symmetric", Tol(6.8, 0.2, ""), "==", J(7.0), true, "symmetric", 0.2},
      {"plus-minus text", Tol(7.2, 0.2, "+-"), "==", J(7.0), true, "+-", 0.2},
      {"plus-minus sign", Tol(6.8, 0.2, "\u00b1"), "==", J(7.0), true, "\u00b1", 0.2},
      {"other mode is symmetric", Tol(6.8, 0.2, "wide"), "==", J(7.0), true, "wide", 0.2},
      {"less than the band's low end", J(6.5), "<", Tol(6.8, 0.2, "symmetric"), true, "symmetric", 0.2},
      {"inside the band is not less", J(6.7), "<", Tol(6.8, 0.2, "symmetric"), false, "symmetric", 0.2},
      {"not equal outside", J(7.3), "!=", Tol(7.0, 0.2, ""), true, "symmetric", 0.2},
      {"not equal inside", J(7.1), "!=", Tol(7.0, 0.2, ""), false, "symmetric", 0.2},
      {"less or equal up to high", J(7.2), "<=", Tol(7.0, 0.2, ""), true, "symmetric", 0.2},
      {"less or equal above high", J(7.3), "<=", Tol(7.0, 0.2, ""), false, "symmetric", 0.2},
      {"greater above high", J(7.3), ">", Tol(7.0, 0.2, ""), true, "symmetric", 0.2},
      {"greater inside", J(7.1), ">", Tol(7.0, 0.2, ""), false, "symmetric", 0.2},
      {"greater or equal from low", J(6.8), ">=", Tol(7.0, 0.2, ""), true, "symmetric", 0.2},
      {"greater or equal below low", J(6.7), ">=", Tol(7.0, 0.2, ""), false, "symmetric", 0.2},
      {"unknown operator", J(7.0), "=", Tol(7.0, 0.2, ""), false, "symmetric", 0.2},
      // Both carry a tolerance: the right one's band [7.4, 7.6] decides, the left one's would hold 7.
      {"right tolerance wins", Tol(7.0, 0.5, "symmetric"), "==", Tol(7.4, 0.2, "+"), false, "+", 0.2},
      {"left tolerance when right has none", Tol(7.0, 0.5, "-"), "==", Tol(7.4, 0, "+"), true, "-", 0.5},
  };
  for (const auto& c : cases) {
    CompareResult r = Compare(c.left, c.op, c.right);
    EXPECT_EQ(r.Result, c.want) << c.name;
    EXPECT_EQ(r.TolMode, c.wantMode) << c.name;
    EXPECT_DOUBLE_EQ(r.Tolerance, c.wantTol) << c.name;
  }
}

struct ResolveCase {
  const char* name;
  json::Value param;
  // Holds either the value or the error expected; for an error its message is compared.
  Result<RunValue> want;
};

// A text that is wholly a {{id}} reference must name a variable, or resolving fails. Any other
// text may name one too, but falls back to itself when there is none.
TEST(ResolveValue, ReferencesAndFixedValues) {
  FakeEngine run;
  run.Variables["x"] = J(3.0);
  run.Variables["tank"] = J("full");
  // Shows that ids are not trimmed: "{{ pad }}" finds this entry, while "{{ x }}" does not find
  // "x".
  run.Variables[" pad "] = J(9.0);
  // A trap: if empty text were looked up, its row would answer "empty id" instead of "".
  run.Variables[""] = J("empty id");

  const std::vector<ResolveCase> cases = {
      {"reference", "{{x}}", J(3.0)},
      {"missing reference", "{{y}}", Error("variable y not found")},
      {"spaces are part of the id", "{{ x }}", Error("variable  x  not found")},
      {"id with spaces", "{{ pad }}", J(9.0)},
      {"fixed text naming a variable", "tank", J("full")},
      {"fixed text of no variable", "unknown", J("unknown")},
      {"empty text is not looked up", "", J("")},
      {"reference inside other words stays text", "level {{x}}", J("level {{x}}")},
      {"number", 5, J(5.0)},
      {"boolean", false, J(false)},
      {"absent", nullptr, J(nullptr)},
  };
  for (const auto& c : cases) {
    Result<RunValue> got = ResolveValue(DynamicValue::FromJson(c.param), run);
    // Must be fatal, because the lines below read the error or the value according to this
    // outcome.
    ASSERT_EQ(got.ok(), c.want.ok()) << c.name;
    if (!got.ok()) {
      EXPECT_EQ(got.error().Message(), c.want.error().Message()) << c.name;
      continue;
    }
    EXPECT_EQ(std::get<json::Value>(*got), std::get<json::Value>(*c.want)) << c.name;
  }
}

// Both ways of naming the variable have to hand over value, tolerance and mode together, since a
// comparison needs all three to form its band.
TEST(ResolveValue, AnswersAToleranceValueAsItIs) {
  FakeEngine run;
  run.Variables["ph"] = Tol(6.8, 0.2, "-");
  for (const char* param : {"{{ph}}", "ph"}) {
    Result<RunValue> got = ResolveValue(DynamicValue::FromJson(param), run);
    ASSERT_TRUE(got.ok()) << param;
    // Points into got, so it is valid only within this round; it is null if the answer were plain
    // JSON.
    const auto* rv = std::get_if<RuntimeVariable>(&*got);
    ASSERT_NE(rv, nullptr) << param;
    EXPECT_EQ(rv->Value, json::Value(6.8));
    EXPECT_EQ(rv->Tolerance, 0.2);
    EXPECT_EQ(rv->TolMode, "-");
  }
}

}  // namespace
}  // namespace vm::automation
