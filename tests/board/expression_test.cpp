// The evaluator behind double-brace template expressions: precedence, value kinds, failures.
#include "board/expression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vm::board {
namespace {

using I = std::int64_t;

struct ValueCase {
  const char* expr;
  // The alternative held matters as much as the number, so integers are written I{7},
  // floating-point results 7.0 and text as std::string.
  ExprValue want;
};

// GoogleTest finds this by argument-dependent lookup and prints the expression for a failing
// parameter instead of the raw bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << '"' << c.expr << '"'; }

class ExpressionValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ExpressionValueTest, Evaluates) {
  const ValueCase& c = GetParam();
  Result<ExprValue> got = EvaluateExpression(c.expr);
  // Stops the test before the result is dereferenced, and shows the evaluator's own message.
  ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error().Message();
  // The variant compares kind and value: an integer 4 is not the floating-point 4.0.
  EXPECT_EQ(*got, c.want) << c.expr;
}

// Operands are chosen so that a wrong grouping shows. In 4 | 1 & 2 the right side is 0 and the
// result 4, while grouping from the left would give 5 & 2, which is 0. In 3 > 2 > 1 the first
// comparison gives true, which counts as 1, and 1 > 1 is false. In ~5 & 7 the complement is -6,
// whose low three bits are 2.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ExpressionValueTest,
    ::testing::Values(ValueCase{"1 + 2 * 3", I{7}}, ValueCase{"(1 + 2) * 3", I{9}}, ValueCase{"10 - 4 - 3", I{3}},
                      ValueCase{"64 / 4 / 2", I{8}}, ValueCase{"2 * 3 % 4", I{2}},
                      // & binds tighter than ^, which binds tighter than |.
                      ValueCase{"4 | 1 & 2", I{4}}, ValueCase{"6 ^ 3 & 1", I{7}}, ValueCase{"1 | 6 ^ 3", I{5}},
                      // Shifts are looser than + and *.
                      ValueCase{"1 << 2 + 1", I{8}}, ValueCase{"256 >> 2 * 2", I{16}},
                      // Comparison is looser than arithmetic and tighter than &, as in C.
                      ValueCase{"1 + 2 == 3", true}, ValueCase{"2 & 3 == 3", I{0}}, ValueCase{"1 < 2 == true", true},
                      ValueCase{"3 > 2 > 1", false}, ValueCase{"true || false && false", true},
                      ValueCase{"!1 == false", true},
                      // ?: is the loosest and groups to the right.
                      ValueCase{"1 == 2 ? 10 : 20", I{20}}, ValueCase{"1 ? 2 : 0 ? 3 : 4", I{2}},
                      ValueCase{"0 ? 2 : 0 ? 3 : 4", I{4}}, ValueCase{"1 ? 0 ? 7 : 8 : 9", I{8}},
                      ValueCase{"-2 * 3", I{-6}}, ValueCase{"- (2 + 3)", I{-5}}, ValueCase{"1 - -1", I{2}},
                      ValueCase{"~5 & 7", I{2}}, ValueCase{"!0", true}, ValueCase{"~0", I{-1}},
                      ValueCase{"- - 3", I{3}}, ValueCase{"+3", I{3}}, ValueCase{"\t1 +\n2 ", I{3}}));

// Spaces around the whole expression must be accepted. In the first row (4 + 2) * 16 is 96, and
// 128 | 96 | 2 | 1 is 227. 1000 is 3 * 256 + 232, so the shift yields 3 and the mask 232.
INSTANTIATE_TEST_SUITE_P(CatalogExpressions, ExpressionValueTest,
                         ::testing::Values(ValueCase{" 128 | ((4 + 2) * 16) | (1 * 2) | 1 ", I{227}},
                                           ValueCase{" 128 | (3 * 32) | 8 | 1 ", I{233}},
                                           ValueCase{" (1000 >> 8) & 15 ", I{3}}, ValueCase{" 1000 & 255 ", I{232}},
                                           ValueCase{" 1 == 1 ? 65280 : 0 ", I{65280}},
                                           ValueCase{" 0 == 1 ? 65280 : 0 ", I{0}}, ValueCase{" 3 - 1 ", I{2}}));

// Division keeps the integer kind only when two integers divide exactly: 6 / 3 is the integer 2,
// but 7 / 2 is 3.5, and doubling that gives 7.0, not 7. A literal with a point or exponent is
// floating-point even when whole. The remainder takes the sign of the dividend, so -7 % 3 is -1.
// The smallest integer is written -9223372036854775807 - 1 because 9223372036854775808 already
// reads as floating-point; dividing it by -1, or taking that remainder, needs its own handling,
// since in C++ both are undefined for int64.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExpressionValueTest,
    ::testing::Values(
        ValueCase{"7 / 2", 3.5}, ValueCase{"6 / 3", I{2}}, ValueCase{"-7 / 2", -3.5}, ValueCase{"7 % 3", I{1}},
        ValueCase{"-7 % 3", I{-1}}, ValueCase{"7.5 % 2", 1.5}, ValueCase{"1.5 + 1", 2.5}, ValueCase{"2.0 * 2", 4.0},
        ValueCase{"(7 / 2) * 2", 7.0}, ValueCase{"0x1F", I{31}}, ValueCase{"0XfF | 0x100", I{511}},
        ValueCase{"1e3", 1000.0}, ValueCase{"1e+06", 1000000.0}, ValueCase{".5", 0.5}, ValueCase{"2.", 2.0},
        // Bitwise operators take the integer value of a number, truncated toward zero.
        ValueCase{"2.9 | 0", I{2}}, ValueCase{"-2.9 | 0", I{-2}}, ValueCase{"~2.5", I{-3}}, ValueCase{"-3 >> 1", I{-2}},
        ValueCase{"1 << 63", std::numeric_limits<I>::min()}, ValueCase{"-1 << 1", I{-2}},
        // Booleans are 0 and 1 in arithmetic, as in C.
        ValueCase{"true", true}, ValueCase{"false", false}, ValueCase{"true + 1", I{2}}, ValueCase{"true == 1", true},
        ValueCase{"1 == 1.0", true}, ValueCase{"2.5 > 2", true}, ValueCase{"'on'", std::string("on")},
        ValueCase{"\"a\" == 'a'", true}, ValueCase{"'a' < 'b'", true}, ValueCase{"'x\\'y'", std::string("x'y")},
        ValueCase{"1 ? 'on' : 'off'", std::string("on")},
        // Integer overflow continues as a floating-point number instead of wrapping.
        ValueCase{"9223372036854775807 + 1", 9223372036854775808.0},
        ValueCase{"9223372036854775808", 9223372036854775808.0},
        ValueCase{"-9223372036854775807 - 1", std::numeric_limits<I>::min()},
        ValueCase{"(-9223372036854775807 - 1) / -1", 9223372036854775808.0},
        ValueCase{"(-9223372036854775807 - 1) % -1", I{0}},
        ValueCase{"-(-9223372036854775807 - 1)", 9223372036854775808.0},
        ValueCase{"4611686018427387904 * 2", 9223372036854775808.0}));

// Operands that && || ?: do not need are not computed, so they cannot fail.
INSTANTIATE_TEST_SUITE_P(ShortCircuit, ExpressionValueTest,
                         ::testing::Values(ValueCase{"false && 1 / 0", false}, ValueCase{"true || 1 / 0", true},
                                           ValueCase{"1 ? 5 : 1 / 0", I{5}}, ValueCase{"0 ? 1 / 0 : 6", I{6}},
                                           ValueCase{"0 ? (1 << 99) : 1 ? 2 : 'x' + 1", I{2}},
                                           ValueCase{"true && 2", true}, ValueCase{"0 || 0.5", true}));

// Positions in the messages count from 1 and include leading blanks, so the name in " $VALUE" is
// at position 2.
struct ErrorCase {
  const char* expr;
  const char* want;  // the whole error text
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.expr << '"'; }

// A separate fixture is needed because a parameterized suite has one parameter type, and failures
// expect text where values expect a result.
class ExpressionErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ExpressionErrorTest, Fails) {
  const ErrorCase& c = GetParam();
  Result<ExprValue> got = EvaluateExpression(c.expr);
  // A success here would leave no error to read, so the test stops first.
  ASSERT_FALSE(got.ok()) << c.expr << " evaluated";
  EXPECT_EQ(got.error().Message(), c.want) << c.expr;
}

// A missing parenthesis is reported at the one left open: in ((1) + 2 the inner pair closes, so
// position 1 is named. A malformed number is quoted as the whole run of characters, such as 12abc,
// instead of being split into a number and a name. Too large a hexadecimal literal is an error,
// unlike a decimal one, which turns floating-point.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ExpressionErrorTest,
    ::testing::Values(
        ErrorCase{"", "empty expression"}, ErrorCase{"  \t", "empty expression"},
        ErrorCase{" $VALUE == 1 ? 65280 : 0 ", "unknown variable '$VALUE' at position 2"},
        ErrorCase{"1 + $", "unknown variable '$' at position 5"},
        ErrorCase{"foo + 1", "unknown name 'foo' at position 1"},
        ErrorCase{"(1 + 2", "missing ')' for '(' at position 1"},
        ErrorCase{"((1) + 2", "missing ')' for '(' at position 1"}, ErrorCase{"1 + 2)", "unbalanced ')' at position 6"},
        ErrorCase{"()", "unbalanced ')' at position 2"}, ErrorCase{"1 +", "unexpected end of expression"},
        ErrorCase{"1 2", "unexpected '2' at position 3"}, ErrorCase{"*1", "unexpected '*' at position 1"},
        ErrorCase{"1 ? 2", "missing ':' for '?' at position 3"}, ErrorCase{"1 : 2", "unexpected ':' at position 3"},
        ErrorCase{"1 # 2", "unexpected character '#' at position 3"},
        ErrorCase{"1 \x01", "unexpected byte 0x01 at position 3"}, ErrorCase{"'abc", "unterminated text at position 1"},
        ErrorCase{"0x", "malformed number '0x' at position 1"},
        ErrorCase{"0x1G", "malformed number '0x1G' at position 1"},
        ErrorCase{"12abc", "malformed number '12abc' at position 1"},
        ErrorCase{"1.2.3", "malformed number '1.2.3' at position 1"},
        ErrorCase{"1e", "malformed number '1e' at position 1"},
        ErrorCase{"1e400", "number '1e400' out of range at position 1"},
        ErrorCase{"0x8000000000000000", "integer literal '0x8000000000000000' out of range at position 1"},
        // A syntax error fails even inside an operand that would not be computed.
        ErrorCase{"true || (1 +", "unexpected end of expression"}));

// These expressions parse, and their messages carry no position. Shift counts run from 0 to 63, so
// 64 and -1 fail. An operand is converted to an integer before its count is checked, so 1 << 1e30
// reports the integer range and not the shift range. The literal in ~9223372036854775808 is
// floating-point and one past the largest int64, so it cannot be complemented. Results that would
// become infinite fail in either direction.
INSTANTIATE_TEST_SUITE_P(
    Evaluation, ExpressionErrorTest,
    ::testing::Values(ErrorCase{"1 / 0", "division by zero"}, ErrorCase{"1 % 0", "division by zero"},
                      ErrorCase{"1.5 / 0.0", "division by zero"}, ErrorCase{"1 / false", "division by zero"},
                      ErrorCase{"1 << 64", "shift count 64 out of range"},
                      ErrorCase{"1 >> -1", "shift count -1 out of range"},
                      ErrorCase{"1 << 1e30", "operand of '<<' out of integer range"},
                      ErrorCase{"1e30 | 1", "operand of '|' out of integer range"},
                      ErrorCase{"~9223372036854775808", "operand of '~' out of integer range"},
                      ErrorCase{"1e308 * 10", "numeric overflow"}, ErrorCase{"-1e308 - 1e308", "numeric overflow"},
                      ErrorCase{"'a' + 1", "operator '+' not defined on text"},
                      ErrorCase{"-'a'", "operator '-' not defined on text"},
                      ErrorCase{"!'a'", "operator '!' not defined on text"},
                      ErrorCase{"'a' ? 1 : 2", "operator '?:' not defined on text"},
                      ErrorCase{"'a' && true", "operator '&&' not defined on text"},
                      ErrorCase{"'a' == 1", "cannot compare text with number using '=='"},
                      ErrorCase{"1 < 'a'", "cannot compare text with number using '<'"}));

// Each text is well formed and would have a value if depth were unlimited, so the depth limit is
// the only reason to fail. A parser that recursed freely would crash the test process here.
TEST(ExpressionTest, DeepNestingFailsInsteadOfExhaustingTheStack) {
  // Parentheses, prefix operators and conditionals are three ways to nest, so the limit has to
  // count in all of them.
  const std::string parens = std::string(10000, '(') + "1" + std::string(10000, ')');
  const std::string signs = std::string(10000, '-') + "1";
  const std::string ternaries = [] {
    // The conditionals nest in the middle operand. With two levels the text is 1 ? 1 ? 1 : 0 : 0,
    // so all the question marks come first and the matching colons follow.
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "1 ? ";
    return s + "1" + [] {
      std::string t;
      for (int i = 0; i < 10000; ++i) t += " : 0";
      return t;
    }();
  }();
  for (const std::string& text : {parens, signs, ternaries}) {
    Result<ExprValue> got = EvaluateExpression(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "expression nested too deeply");
  }
  // Nesting as deep as any template writes is fine.
  Result<ExprValue> moderate = EvaluateExpression(std::string(50, '(') + "1 + 1" + std::string(50, ')'));
  // Guards the other side of the limit: fifty levels must still evaluate, so lowering it below
  // that breaks this check.
  ASSERT_TRUE(moderate.ok()) << moderate.error().Message();
  EXPECT_EQ(*moderate, ExprValue{I{2}});
}

}  // namespace
}  // namespace vm::board
