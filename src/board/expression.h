#pragma once
// A small arithmetic expression evaluator for the double-brace expressions of command templates
// ("{{ 128 | ($CHANNEL * 32) | 8 | $GAIN }}" once the placeholders are filled in).
//
// Values are integers (64-bit), floating-point numbers, booleans and texts. The grammar follows C
// precedence, lowest first:
//
//   ?:  (right-associative)   ||   &&   |   ^   &   == !=   < <= > >=   << >>   + -   * / %
//   unary - + ! ~             primary: literal | ( expression )
//
// Literals: decimal integers (12), hexadecimal integers (0x1F), decimal numbers (2.5, .5, 1e+06),
// the booleans true and false, and texts in double or single quotes with \-escapes.
//
// Semantics:
// - Booleans count as 0 and 1 wherever a number is needed, as in C.
// - + - * on two integers stay integers; on overflow they continue as floating-point numbers. Any
//   floating-point operand makes the result floating-point.
// - / is true division: two integers that divide evenly give an integer, otherwise the result is
//   floating-point (7 / 2 is 3.5). % is the C remainder (sign of the dividend); fmod for numbers.
// - | ^ & << >> ~ work on the integer values of their operands (numbers are truncated toward zero;
//   values outside the 64-bit range fail). A shift count must lie in 0..63. >> is arithmetic.
// - ! && || and the condition of ?: take booleans and numbers (non-zero is true); && || and ?:
//   evaluate only the operand they need, so "false && 1 / 0" is false.
// - == != compare numbers (and booleans) by value, or two texts; < <= > >= compare numbers or two
//   texts (byte order). A text mixed with a number fails.
// - A floating-point result that is not finite (overflow) fails.
//
// Placeholders ("$VALUE") and unknown names are not evaluated: they make the whole expression fail.
// The second form also knows named variables: a name (letters, digits, "_", not starting with a
// digit) that is a member of `variables` takes that member's value (booleans, numbers, texts; a
// member of another kind fails). true and false stay the booleans whatever the map holds.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/json.h"

namespace vm::board {

using ExprValue = std::variant<bool, std::int64_t, double, std::string>;

// Parses and evaluates `text`. The error names what went wrong and, where it applies, the 1-based
// position in `text` ("unknown variable '$VALUE' at position 1", "division by zero").
Result<ExprValue> EvaluateExpression(std::string_view text);
Result<ExprValue> EvaluateExpression(std::string_view text, const json::Value& variables);

}  // namespace vm::board
