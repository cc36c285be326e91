/*
 * Turns a block of bytes into an HTTP answer, choosing between the whole content, one slice of it,
 * and a 304, 412 or 416 without a body. ServeBytes settles the date conditions first, then whether
 * the Range header counts at all, and only then has it parsed; the resulting kind picks the
 * status. The text FormatHttpDate sends as Last-Modified is what ParseHttpDate reads back when a
 * client returns it in a condition. Calls share nothing but the constant name tables.
 */
#include "http/byte_ranges.h"
#include "core/text.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace vm::http {
namespace {

using WallClock = std::chrono::system_clock;

// None means the Range header is ignored and the whole content goes out; Unsatisfiable means it
// was understood but selects no byte, which becomes 416.
enum class RangeKind { None, Satisfiable, Unsatisfiable };
struct Range {
  RangeKind kind = RangeKind::None;
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// Digits only, so a sign or an inner blank is refused; a number too big for 64 bits fails in
// from_chars and gives nullopt too.
std::optional<uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a Range header for content of `size` bytes. Anything this server does not honour (other
// units, several ranges, malformed text) is ignored, which the protocol allows.
Range ParseRange(std::string_view header, uint64_t size) {
  Range r;
  header = TrimBlanks(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return r;
  std::string_view rangeSpec = TrimBlanks(header.substr(kUnit.size()));
  if (rangeSpec.find(',') != std::string_view::npos) return r;
  auto dash = rangeSpec.find('-');
  if (dash == std::string_view::npos) return r;
  std::string_view a = TrimBlanks(rangeSpec.substr(0, dash));
  std::string_view b = TrimBlanks(rangeSpec.substr(dash + 1));
  // The suffix form counts from the end: "-500" on 2000 bytes gives 1500-1999, and on 200 bytes it
  // is cut to the whole content, 0-199.
  if (a.empty()) {
    auto n = ParseDigits(b);
    if (!n) return r;
    // This return also guards the subtraction below, where size - 1 would wrap around for empty
    // content.
    if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable};
    uint64_t len = std::min<uint64_t>(*n, size);
    return {RangeKind::Satisfiable, size - len, size - 1};
  }
  auto first = ParseDigits(a);
  if (!first) return r;
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = ParseDigits(b);
    if (!l || *l < *first) return r;
    // An end past the content is cut to the last byte: "100-9999" on 2000 bytes gives 100-1999.
    last = std::min(last, *l);
  }
  // For empty content every start lands here, so the 0 put in `last` above is not used as a
  // position.
  if (*first >= size) return {RangeKind::Unsatisfiable};
  return {RangeKind::Satisfiable, *first, last};
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the date text; every step answers false when the text does not fit.
struct DateReader {
  std::string_view s;

  bool Literal(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` digits (1 or 2 for a space-padded day: " 6" is read by the caller).
  bool Digits(size_t width, int& out) {
    // The text is consumed only after all digits have matched, so a failed call leaves the cursor
    // where it was.
    if (s.size() < width) return false;
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(width);
    out = v;
    return true;
  }
  bool Month(int& out) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      // Literal consumes only on a match, so trying the names one after another does not move the
      // cursor.
      if (Literal(kMonths[i])) {
        out = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  bool TimeOfDay(int& h, int& m, int& sec) {
    return Digits(2, h) && Literal(":") && Digits(2, m) && Literal(":") && Digits(2, sec) && h < 24 && m < 60 &&
           sec < 61;  // a leap second is written as :60
  }
  // A day name: the short form, or with `full` any run of letters (the obsolete form's "Sunday").
  bool DayName(bool full) {
    if (!full) {
      for (const char* d : kDays)
        if (Literal(d)) return true;
      return false;
    }
    size_t n = 0;
    while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
    // The shortest full day names, such as "Sunday", have six letters, so a short "Sun" is left to
    // the other forms. The name is not checked against the date.
    if (n < 6) return false;
    s.remove_prefix(n);
    return true;
  }
};

std::optional<WallClock::time_point> MakeTime(int year, int month, int day, int h, int m, int sec) {
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the month does not have, such as 30 February. A second of 60 is simply added and
  // rolls over into the next minute.
  if (!ymd.ok()) return std::nullopt;
  return WallClock::time_point(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec);
}

// The modification time as compared: whole seconds; none at or before 1970.
std::optional<WallClock::time_point> Validator(std::optional<WallClock::time_point> t) {
  if (!t || t->time_since_epoch() <= WallClock::duration::zero()) return std::nullopt;
  // HTTP dates carry no fractions. Without the cut, content modified at 37.5 s would seem newer
  // than the 37 s it was announced with, and If-Modified-Since would not give 304.
  return std::chrono::floor<std::chrono::seconds>(*t);
}

bool IsGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

}  // namespace

std::string FormatHttpDate(WallClock::time_point t) {
  const time_t secs = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  // gmtime_r fills the caller's struct, so concurrent answers do not share a buffer. The names
  // come from the tables above because HTTP wants English whatever the locale.
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(tm.tm_wday) % 7],
                tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon) % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Each form starts with a fresh reader over the full text, since a form that fails halfway has
// already consumed part of it. The final check for empty text refuses trailing characters.
std::optional<WallClock::time_point> ParseHttpDate(std::string_view text) {
  text = TrimBlanks(text);
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
  {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    DateReader r{text};
    if (r.DayName(false) && r.Literal(", ") && r.Digits(2, day) && r.Literal(" ") && r.Month(month) && r.Literal(" ") &&
        r.Digits(4, year) && r.Literal(" ") && r.TimeOfDay(h, m, sec) && r.Literal(" GMT") && r.s.empty())
      return MakeTime(year, month, day, h, m, sec);
  }
  {
    // "Sunday, 06-Nov-94 08:49:37 GMT"
    DateReader r{text};
    int yy = 0;
    if (r.DayName(true) && r.Literal(", ") && r.Digits(2, day) && r.Literal("-") && r.Month(month) && r.Literal("-") &&
        r.Digits(2, yy) && r.Literal(" ") && r.TimeOfDay(h, m, sec) && r.Literal(" GMT") && r.s.empty())
      return MakeTime(yy < 70 ? 2000 + yy : 1900 + yy, month, day, h, m, sec);
  }
  {
    // "Sun Nov  6 08:49:37 1994"
    DateReader r{text};
    if (r.DayName(false) && r.Literal(" ") && r.Month(month) && r.Literal(" ")) {
      // One blank is already consumed; a second one means a day below ten padded to two places, so
      // just one digit is left to read.
      const bool padded = r.Literal(" ");
      if (r.Digits(padded ? 1 : 2, day) && r.Literal(" ") && r.TimeOfDay(h, m, sec) && r.Literal(" ") &&
          r.Digits(4, year) && r.s.empty())
        return MakeTime(year, month, day, h, m, sec);
    }
  }
  return std::nullopt;
}

Response ServeBytes(const Request& req, std::string data, const std::string& contentType,
                    std::optional<WallClock::time_point> lastModified) {
  // Taken before `data` is moved into the body, because the range checks and Content-Range need
  // the full size.
  const uint64_t size = data.size();
  const std::optional<WallClock::time_point> modified = Validator(lastModified);

  Response res;
  res.SetHeader("Accept-Ranges", "bytes");
  if (modified) {
    res.SetHeader("Last-Modified", FormatHttpDate(*modified));
    // This precondition comes before the 304 and the range, so a client whose copy is outdated
    // gets 412 whatever else it asked.
    if (auto since = ParseHttpDate(req.Header("If-Unmodified-Since")); since && *modified > *since) {
      res.status = 412;
      return res;
    }
    // If-None-Match takes precedence over If-Modified-Since in HTTP, so its mere presence turns
    // the date check off.
    if (IsGetOrHead(req) && req.Header("If-None-Match").empty()) {
      if (auto since = ParseHttpDate(req.Header("If-Modified-Since")); since && *modified <= *since) {
        res.status = 304;
        return res;
      }
    }
  }

  Range range;
  if (std::string h = req.Header("Range"); !h.empty()) {
    // A range on condition is honoured only when the condition is a date that matches exactly.
    const std::string ifRange = req.Header("If-Range");
    // If-Range protects a resumed download: if the content has changed since the first piece, the
    // client gets all of it instead of a slice that does not fit.
    bool honour = ifRange.empty();
    if (!honour && modified) {
      auto date = ParseHttpDate(ifRange);
      honour = date && *date == *modified;
    }
    if (honour) range = ParseRange(h, size);
  }

  switch (range.kind) {
    case RangeKind::None:
      res.status = 200;
      res.SetHeader("Content-Type", contentType);
      res.body = std::move(data);
      break;
    case RangeKind::Unsatisfiable:
      res.status = 416;
      res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      break;
    case RangeKind::Satisfiable:
      res.status = 206;
      res.SetHeader("Content-Type", contentType);
      res.SetHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                         std::to_string(size));
      // Cut in place: a firmware image is megabytes, and the range is usually most of it.
      data.erase(static_cast<size_t>(range.last + 1));
      // The tail had to go first, while `last` still was an index into the full content. For 2-5
      // of 10 bytes, cutting from 6 leaves six bytes and dropping two leaves the four wanted.
      data.erase(0, static_cast<size_t>(range.first));
      res.body = std::move(data);
      break;
  }
  return res;
}

}  // namespace vm::http
