#pragma once
// JSON helpers the hardware tests share: a value from its text, and the member names of an object.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vm::hardware {

// A value as the drivers and the template loader produce it (every number a double, keys sorted).
inline json::Value J(std::string_view text) { return json::Parse(text); }

// The member names of an object, sorted; none for anything else.
inline std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> out;
  if (obj.is_object())
    for (const auto& [k, v] : obj.items()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vm::hardware
