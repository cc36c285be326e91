/*
 * Matches a request key against a list of columns, first as it is and then in snake case,
 * answering only names from that list.
 */
#include "db/column_keys.h"

#include <algorithm>

namespace vm::db {

std::string SnakeCase(std::string_view key) {
  std::string out;
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (upper(c)) {
      const bool afterWord = i > 0 && lowerOrDigit(key[i - 1]);
      // Splits the last capital of a run from the run when it begins a word: in "connMQTTServer"
      // the S follows a T and precedes an e, which gives "conn_mqtt_server".
      const bool endsRun = i > 0 && upper(key[i - 1]) && i + 1 < key.size() && lowerOrDigit(key[i + 1]);
      if (afterWord || endsRun) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> ResolveColumnKey(std::string_view key, std::span<const std::string_view> columns) {
  if (key.empty()) return std::nullopt;
  auto has = [&](std::string_view name) { return std::find(columns.begin(), columns.end(), name) != columns.end(); };
  if (has(key)) return std::string(key);
  if (key.front() >= 'a' && key.front() <= 'z') {
    std::string snake = SnakeCase(key);
    if (has(snake)) return snake;
  }
  return std::nullopt;
}

}  // namespace vm::db
