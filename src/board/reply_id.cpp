#include "board/reply_id.h"

#include <cmath>
#include <limits>

namespace vm::board {

std::optional<std::string> IdValueText(const json::Value& id) {
  if (id.is_string()) {
    const std::string& s = id.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (id.is_number_unsigned()) {
    const uint64_t u = id.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return std::to_string(u);
  }
  if (id.is_number_integer()) return std::to_string(id.get<int64_t>());
  if (id.is_number_float()) {
    // Clamping would turn every huge or infinite id into the same edge value, which could then
    // match a request it never belonged to; such ids answer nothing instead.
    constexpr double kTwoPow63 = 9223372036854775808.0;
    const double d = std::trunc(id.get<double>());
    if (!std::isfinite(d) || d >= kTwoPow63 || d < -kTwoPow63) return std::nullopt;
    return std::to_string(static_cast<int64_t>(d));
  }
  return std::nullopt;
}

std::optional<std::string> ReplyIdText(const json::Value& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  return IdValueText(*it);
}

std::string IdText(uint32_t id) { return std::to_string(id); }

}  // namespace vm::board
