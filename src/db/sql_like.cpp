/*
 * Builds LIKE patterns from plain text and offers the matching prefix test for use outside SQL.
 */
#include "db/sql_like.h"

#include <cctype>

namespace vm::db {

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash must be escaped as well, or it would act on the character after it. "50%_a"
    // becomes "50\%\_a".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::string LikePrefix(std::string_view prefix) { return EscapeLike(prefix) + "%"; }

std::string LikeContains(std::string_view part) { return "%" + EscapeLike(part) + "%"; }

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace vm::db
