/*
 * Turns the archive's time texts into an instant plus zone offset, and such a pair back into text.
 * Parsing trims the text and moves one cursor over it left to right, then checks calendar and
 * range and subtracts the offset to get UTC. Writing adds the offset again before splitting into
 * date and clock, so a text comes out in the local time it was read with. Calls share no state.
 */
#include "backup/archive_time.h"

#include <cstdint>
#include <limits>

#include "core/text.h"

namespace vm::backup {
namespace {

using namespace std::chrono;

// Reads the fixed-width fields of the four forms left to right.
class TimeScanner {
 public:
  explicit TimeScanner(std::string_view s) : s_(s) {}
  bool Done() const { return i_ >= s_.size(); }
  // Moves on only when the character matches, so after a false the caller can try another
  // character at the same place.
  bool Eat(char c) {
    if (Done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Cursor and `out` change only when all n characters are digits; a sign or blank inside the
  // field refuses it.
  bool Digits(int n, int& out) {
    if (i_ + static_cast<size_t>(n) > s_.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s_[i_ + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<size_t>(n);
    out = v;
    return true;
  }
  // One to nine digits, as nanoseconds.
  bool Fraction(int64_t& nanos) {
    int used = 0;
    int64_t v = 0;
    while (!Done() && s_[i_] >= '0' && s_[i_] <= '9') {
      // A tenth digit refuses the text instead of being rounded away.
      if (++used > 9) return false;
      v = v * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (used == 0) return false;
    // Scales to nine places: ".25" gives v = 25 after 2 digits, and seven multiplications make it
    // 250000000.
    for (int k = used; k < 9; ++k) v *= 10;
    nanos = v;
    return true;
  }
  // Sign, two digits, colon, two digits; answers the offset in seconds.
  bool Offset(int64_t& offset) {
    if (Done() || (s_[i_] != '+' && s_[i_] != '-')) return false;
    const int sign = s_[i_] == '-' ? -1 : 1;
    ++i_;
    int h = 0, m = 0;
    if (!Digits(2, h) || !Eat(':') || !Digits(2, m) || h > 23 || m > 59) return false;
    // The sign covers the minutes too: "-03:30" gives -(10800 + 1800) = -12600.
    offset = sign * (int64_t{h} * 3600 + int64_t{m} * 60);
    return true;
  }
  // Only looks, so the caller can tell an absent offset, which means UTC, from a malformed one.
  bool AtOffsetSign() const { return !Done() && (s_[i_] == '+' || s_[i_] == '-'); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<ArchiveTime> ParseSQLiteTime(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  if (text.size() >= 10 && text.substr(0, 10) == "0001-01-01") return std::nullopt;

  TimeScanner sc(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!sc.Digits(4, y) || !sc.Eat('-') || !sc.Digits(2, mo) || !sc.Eat('-') || !sc.Digits(2, d)) return std::nullopt;
  const bool blank = sc.Eat(' ');
  if (!blank && !sc.Eat('T')) return std::nullopt;
  if (!sc.Digits(2, h) || !sc.Eat(':') || !sc.Digits(2, mi) || !sc.Eat(':') || !sc.Digits(2, s)) return std::nullopt;
  int64_t nanos = 0;
  // Once a separator is eaten a digit must follow, so "14:05:09." gives no time.
  if ((sc.Eat('.') || sc.Eat(',')) && !sc.Fraction(nanos)) return std::nullopt;
  int64_t offset = 0;
  if (sc.AtOffsetSign()) {
    if (!sc.Offset(offset)) return std::nullopt;
  } else if (!blank) {
    (void)sc.Eat('Z');  // only the "T" forms may end in "Z"
  }
  // Whatever is still unread refuses the text; the "Z" after a form with a blank ends up here.
  if (!sc.Done()) return std::nullopt;

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Digits alone let 2025-02-30 through; ok() refuses it. A leap second (60) is refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // 14:05:09 at +03:00 has offset 10800, so the instant is 11:05:09 UTC.
  const int64_t secs = int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s - offset;
  // The instants the clock can carry (about 1678 to 2262).
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // Must come before the sum below, which is counted in 64-bit nanoseconds and would overflow; the
  // second taken off the limit leaves room for the fraction.
  if (secs <= -kMaxSeconds || secs >= kMaxSeconds) return std::nullopt;
  ArchiveTime t;
  t.instant = db::Time{duration_cast<db::Time::duration>(seconds{secs} + nanoseconds{nanos})};
  t.offset = seconds{offset};
  return t;
}

std::string FormatStoredTime(const ArchiveTime& t) { return db::FormatDbTimeAt(t.instant, t.offset); }

std::string FormatRfc3339(const ArchiveTime& t) {
  std::string text;
  AppendRfc3339(text, t);
  return text;
}

void AppendRfc3339(std::string& out, const ArchiveTime& t) {
  // The stored form with "T" for its blank and "Z" for "+00:00", written digit by digit: a points
  // read writes one per point.
  if (db::IsZeroTime(t.instant)) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  // Rounds down, not toward zero, so the fraction is never negative: 0.25 s before 1970 becomes
  // second -1 plus 750000000 ns.
  const auto secs = floor<seconds>(t.instant);
  const int64_t nanos = duration_cast<nanoseconds>(t.instant - secs).count();
  const int64_t offset = t.offset.count();
  // Added before the day is split off, so the date moves along: 23:30 UTC at +03:00 is written as
  // 02:30 of the next day.
  const int64_t local = secs.time_since_epoch().count() + offset;
  const auto day = floor<days>(sys_seconds{seconds{local}});
  const year_month_day ymd{day};
  const int64_t sod = local - sys_seconds{day}.time_since_epoch().count();
  char buf[48];
  char* p = buf;
  // Right for 0 to 99 only; the year is therefore written as two halves, after the check on its
  // range.
  const auto two = [&p](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) {
    // Never a time read from an archive; the stored form's writer then.
    std::string text = FormatStoredTime(t);
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    if (offset == 0 && text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
    out += text;
    return;
  }
  two(y / 100);
  two(y % 100);
  *p++ = '-';
  two(static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  two(static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  two(sod / 3600);
  *p++ = ':';
  two(sod / 60 % 60);
  *p++ = ':';
  two(sod % 60);
  if (nanos != 0) {
    *p++ = '.';
    int64_t n = nanos;
    char digits[9];
    // Filled from the right to keep leading zeros: 50000000 ns becomes "050000000", then ".05"
    // once the end is trimmed.
    for (int k = 8; k >= 0; --k) {
      digits[k] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    // The trimming needs no lower bound, as nanos is not 0 here and some digit stops it.
    int used = 9;
    while (digits[used - 1] == '0') --used;
    for (int k = 0; k < used; ++k) *p++ = digits[k];
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    // The sign is already written, so the digits come from the magnitude: -12600 gives 12600, then
    // "03" and "30".
    const int64_t a = offset < 0 ? -offset : offset;
    two(a / 3600);
    *p++ = ':';
    two(a / 60 % 60);
  }
  out.append(buf, p);
}

}  // namespace vm::backup
