/*
 * Turns the wiring placeholders in command texts into values. DuplicateAndSubstitute walks the
 * steps and sends texts that could change through SubstituteText to SubstituteVariables, which
 * fills the placeholders one by one and then lets board::EvaluateBracedText work out an
 * expression. Nothing is stored between calls, and the steps passed in are not modified.
 */
#include "hardware/substitution.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "board/runtime_substitution.h"
#include "core/numbers.h"

namespace vm::hardware {
namespace {

// The decimal form of a wiring variable, or nullopt when the member does not count.
std::optional<std::string> VariableText(const json::Value& vars, const char* key) {
  if (!vars.is_object()) return std::nullopt;
  auto it = vars.find(key);
  if (it == vars.end()) return std::nullopt;
  // Unsigned must be asked first: is_number_integer is also true for unsigned values, and reading
  // one above the signed 64-bit maximum as int64_t would change it.
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return std::to_string(num::TruncateToInt64(d));
  }
  return std::nullopt;
}

bool NeedsSubstitution(const std::string& s) {
  return s.find('$') != std::string::npos || s.find("{{") != std::string::npos;
}

json::Value SubstituteText(const json::Value& v, const json::Value& vars) {
  // The answer may change type: with channel 3, "{{ $CHANNEL - 1 }}" becomes "{{ 3 - 1 }}" and
  // comes back as the number 2.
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
    if (std::optional<std::string> value = VariableText(vars, key)) board::ReplaceAll(out, placeholder, *value);
  }
  return board::EvaluateBracedText(std::move(out));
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
        // Substitution goes one list deep; an object or list nested inside this list is not text,
        // so SubstituteText returns it unchanged.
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

}  // namespace vm::hardware
