#include "hardware/substitution.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "hardware/expression.h"

namespace vm::hardware {
namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

// Truncates toward zero, clamping to the int64 range first (the cast is undefined outside it).
std::int64_t TruncateClamped(double d) {
  double t = std::trunc(d);
  if (t >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (t < -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

// The decimal form of a wiring variable, or nullopt when the member does not count.
std::optional<std::string> VariableText(const json::Value& vars, const char* key) {
  if (!vars.is_object()) return std::nullopt;
  auto it = vars.find(key);
  if (it == vars.end()) return std::nullopt;
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return std::to_string(TruncateClamped(d));
  }
  return std::nullopt;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The common last step: a text that is one double-brace expression becomes its value.
json::Value Finish(std::string text) {
  if (text.size() < 4 || text.compare(0, 2, "{{") != 0 ||
      text.compare(text.size() - 2, 2, "}}") != 0)
    return text;
  Result<ExprValue> v = EvaluateExpression(std::string_view(text).substr(2, text.size() - 4));
  if (!v.ok()) return text;
  if (const bool* b = std::get_if<bool>(&*v)) return *b;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&*v)) return *i;
  if (const double* d = std::get_if<double>(&*v)) return TruncateClamped(*d);
  return std::get<std::string>(*v);
}

bool NeedsSubstitution(const std::string& s) {
  return s.find('$') != std::string::npos || s.find("{{") != std::string::npos;
}

json::Value SubstituteText(const json::Value& v, const json::Value& vars) {
  if (v.is_string() && NeedsSubstitution(v.get_ref<const std::string&>()))
    return SubstituteVariables(v.get_ref<const std::string&>(), vars);
  return v;
}

}  // namespace

json::Value SubstituteVariables(std::string_view text, const json::Value& vars) {
  static constexpr std::array<std::pair<const char*, std::string_view>, 3> kPlaceholders = {{
      {"channel", "$CHANNEL"},
      {"gain", "$GAIN"},
      {"addr", "$ADDR"},
  }};
  std::string out(text);
  for (const auto& [key, placeholder] : kPlaceholders) {
    if (std::optional<std::string> value = VariableText(vars, key))
      ReplaceAll(out, placeholder, *value);
  }
  return Finish(std::move(out));
}

json::Value DuplicateAndSubstitute(const json::Value& steps, const json::Value& vars) {
  if (!steps.is_array()) return steps;
  json::Value out = json::Value::array();
  for (const json::Value& step : steps) {
    if (!step.is_object()) {
      out.push_back(step);
      continue;
    }
    json::Value copy = json::Value::object();
    for (auto it = step.begin(); it != step.end(); ++it) {
      const json::Value& member = it.value();
      if (member.is_array()) {
        json::Value list = json::Value::array();
        for (const json::Value& element : member) list.push_back(SubstituteText(element, vars));
        copy[it.key()] = std::move(list);
      } else {
        copy[it.key()] = SubstituteText(member, vars);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

json::Value SubstituteRuntimeVariable(std::string_view text, double value) {
  // Plain notation of 1e308 needs 309 digits; to_chars reports a too-small buffer rather than
  // overrunning it.
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  std::string number = ec == std::errc() ? std::string(buf.data(), end) : json::FormatNumber(value);
  std::string out(text);
  ReplaceAll(out, "$VALUE", number);
  return Finish(std::move(out));
}

}  // namespace vm::hardware
