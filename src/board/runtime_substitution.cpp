/*
 * Puts a reading into a text and evaluates the result. SubstituteRuntimeVariable replaces each
 * "$VALUE" with the number in plain notation, then EvaluateBracedText computes a text wholly
 * enclosed in "{{" and "}}"; other text comes back unchanged.
 */
#include "board/runtime_substitution.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "board/expression.h"
#include "core/numbers.h"

namespace vm::board {
namespace {}  // namespace

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would never end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text; otherwise replacing "a" with "aa" would match its own output
    // forever.
    pos += to.size();
  }
}

json::Value EvaluateBracedText(std::string text, const json::Value& variables) {
  if (text.size() < 4 || text.compare(0, 2, "{{") != 0 || text.compare(text.size() - 2, 2, "}}") != 0) return text;
  const std::string_view inner = std::string_view(text).substr(2, text.size() - 4);
  Result<ExprValue> v = variables.is_object() ? EvaluateExpression(inner, variables) : EvaluateExpression(inner);
  // A failed evaluation returns the whole text, braces included, instead of an error.
  if (!v.ok()) return text;
  if (const bool* b = std::get_if<bool>(&*v)) return *b;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&*v)) return *i;
  if (const double* d = std::get_if<double>(&*v)) return num::TruncateToInt64(*d);
  return std::get<std::string>(*v);
}

json::Value SubstituteRuntimeVariable(std::string_view text, double value) {
  // Plain notation of 1e308 needs 309 digits; to_chars reports a too-small buffer rather than
  // overrunning it.
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  std::string number = ec == std::errc() ? std::string(buf.data(), end) : json::FormatNumber(value);
  std::string out(text);
  ReplaceAll(out, "$VALUE", number);
  return EvaluateBracedText(std::move(out));
}

}  // namespace vm::board
