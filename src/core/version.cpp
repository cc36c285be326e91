/*
 * Keeps the program's version text in one function-local string and ranks dotted version texts.
 * InitVersion passes the built-in changelog to VersionFromChangelog and stores what comes back,
 * which Version then returns by reference, so a later SetVersion shows through references already
 * held. IsNewerVersion is independent of that state and works on its two arguments alone.
 */
#include "core/version.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "core/json.h"

namespace vm {
namespace {
std::string& Storage() {
  static std::string v = "0.0.0";
  return v;
}
}  // namespace

const std::string& Version() { return Storage(); }
void SetVersion(std::string v) { Storage() = std::move(v); }

std::optional<std::string> VersionFromChangelog(std::string_view text) {
  auto parsed = json::TryParse(text);
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  const auto& last = parsed->back();
  if (!last.is_object()) return std::nullopt;
  auto it = last.find("version");
  // An entry without a text version gives an empty string, not nullopt, so InitVersion stores that
  // empty text.
  if (it == last.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

namespace {
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // The parts are views into s. "1..2" gives "1", "" and "2", and an empty text gives one empty
    // part.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A sign and decimal digits, nothing else; anything else is 0. Digits beyond the range of a
// 64-bit integer are held at its end, so a huge part still compares as large.
int64_t VersionPart(std::string_view p) {
  bool negative = false;
  if (!p.empty() && (p.front() == '+' || p.front() == '-')) {
    negative = p.front() == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return 0;
  for (char c : p)
    if (c < '0' || c > '9') return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), magnitude);
  (void)end;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // On overflow from_chars leaves magnitude at 0, so the error code must be looked at too. Capping
  // at kMax also keeps the negation below within range.
  if (ec == std::errc::result_out_of_range || magnitude > kMax) magnitude = kMax;
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}
}  // namespace

bool IsNewerVersion(std::string_view latest, std::string_view current) {
  const auto l = SplitDots(latest);
  const auto c = SplitDots(current);
  for (size_t i = 0; i < l.size() && i < c.size(); ++i) {
    const int64_t a = VersionPart(l[i]);
    const int64_t b = VersionPart(c[i]);
    // The first differing part decides: "1.10" is newer than "1.9" because 10 > 9.
    if (a != b) return a > b;
  }
  return l.size() > c.size();
}

void InitVersion(const FileTree& files) {
  auto text = files.Read("config/changelog.json");
  if (!text) return;
  if (auto v = VersionFromChangelog(*text)) SetVersion(*v);
}
}  // namespace vm
