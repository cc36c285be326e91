/*
 * Checks and lower-cases labels one UTF-8 code point at a time with ICU, and builds the JSON paths
 * used in queries; a label must pass IsValidAnalyticsLabel before it goes into a path, as the path
 * builders escape nothing.
 */
#include "analytics/insight_label.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace vm::analytics {
namespace {

bool IsLabelChar(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  }
  // Beyond ASCII the character must be in one of the Unicode letter categories, so digits of other
  // scripts are refused.
  return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0;
}

}  // namespace

bool IsValidAnalyticsLabel(std::string_view label) {
  if (label.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(label.data());
  const auto n = static_cast<int32_t>(label.size());
  // ICU's macros index with int32_t; a size that does not survive the cast is refused.
  if (static_cast<std::size_t>(n) != label.size()) return false;
  int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !IsLabelChar(c)) return false;
  }
  return true;
}

std::string LowerLabel(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  const auto* s = reinterpret_cast<const uint8_t*>(label.data());
  const auto n = static_cast<int32_t>(label.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    c = c < 0 ? 0xFFFD : u_tolower(c);
    // Lower case may take a different number of bytes, hence the re-encoding.
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
    (void)error;  // c is a scalar value, which always fits
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

std::string LabelPath(std::string_view label) {
  std::string path = "$.\"";
  path.append(label);
  path += '"';
  return path;
}

// Label ph-1 and field start give $."ph-1".start.
std::string FactPath(std::string_view label, std::string_view field) {
  std::string path = LabelPath(label);
  path += '.';
  path.append(field);
  return path;
}

}  // namespace vm::analytics
