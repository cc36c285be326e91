#pragma once
// Small text helpers of the wire formats: trimming and ASCII letter case.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace vm {

// `s` without leading and trailing white space (space, tab, line feed, carriage return, vertical
// tab, form feed).
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// `s` without leading and trailing blanks (spaces and tabs), as header values are read.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `s` with its ASCII letters in lower case; other bytes as they are.
inline std::string AsciiLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace vm
