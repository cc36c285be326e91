/*
 * Turns instants into JSON or stored text and reads both back. The formatters split an instant
 * into whole seconds, nanoseconds and a zone offset, then share one writer; the parsers share one
 * scanner-driven routine that is either strict or lenient. The zero time is handled apart on both
 * sides: formatters test for it before any splitting, and the parser recognises it before the
 * range check. Nothing is kept between calls, but the local forms depend on the process's time
 * zone.
 */
#include "core/time_text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

namespace vm {
namespace {

using namespace std::chrono;

// Seconds from the epoch to 0001-01-01 00:00:00 UTC, the zero time.
constexpr int64_t kZeroSeconds = -62135596800;

int64_t LocalOffsetSeconds(int64_t unixSeconds) {
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // When the C library cannot convert the second, offset 0 is used, so the text is still written,
  // as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

struct Parts {
  int64_t seconds = 0;  // unix seconds of the instant
  int64_t nanos = 0;    // 0..999999999
  int64_t offset = 0;   // zone offset in seconds
};

// Splits `t` into its seconds and fraction, with the given offset.
Parts SplitAt(Time t, int64_t offset) {
  // Rounding down instead of toward zero keeps the fraction non-negative before 1970: half a
  // second before the epoch becomes seconds -1 and nanos 500000000.
  auto secs = floor<seconds>(t);
  Parts p;
  p.seconds = secs.time_since_epoch().count();
  p.nanos = duration_cast<nanoseconds>(t - secs).count();
  p.offset = offset;
  return p;
}

// Splits `t` into its seconds, fraction and the local offset at that instant.
Parts SplitLocal(Time t) {
  Parts p = SplitAt(t, 0);
  p.offset = LocalOffsetSeconds(p.seconds);
  return p;
}

// Writes `v`, which is below 10^width, as `width` digits; answers the end.
char* PutDigits(char* at, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return at + width;
}

// Every row of a restore writes its times: the digits are put by hand, not through a formatter.
// "YYYY-MM-DD?HH:MM:SS[.fraction]" of the civil time `seconds + offset`, then the zone: "Z" for
// zero when `zuluForZero`, else "+HH:MM" / "-HH:MM".
std::string TimeText(const Parts& p, char sep, bool zuluForZero) {
  // Adding the offset first lets the UTC calendar types yield the local date. Second 0 at offset
  // -3600 gives local -3600, which floors to 1969-12-31 with 82800 seconds into the day, hence
  // 23:00:00.
  int64_t local = p.seconds + p.offset;
  auto day = floor<days>(sys_seconds{seconds{local}});
  year_month_day ymd{day};
  int64_t sod = local - sys_seconds{day}.time_since_epoch().count();
  char buf[64];
  char* at = buf;
  const int y = static_cast<int>(ymd.year());
  if (y >= 0 && y <= 9999) {
    at = PutDigits(at, y, 4);
  } else {
    at += std::snprintf(at, 16, "%04d", y);
  }
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(ymd.month()), 2);
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(ymd.day()), 2);
  *at++ = sep;
  at = PutDigits(at, sod / 3600, 2);
  *at++ = ':';
  at = PutDigits(at, sod / 60 % 60, 2);
  *at++ = ':';
  at = PutDigits(at, sod % 60, 2);
  if (p.nanos != 0) {
    *at++ = '.';
    char* frac = at;
    // All nine digits are written and zeros then cut from the end: 500000000 leaves "5". As nanos
    // is not zero here, at least one digit stays after the point.
    at = PutDigits(at, p.nanos, 9);
    while (at > frac && at[-1] == '0') --at;
  }
  if (p.offset == 0 && zuluForZero) {
    *at++ = 'Z';
  } else {
    *at++ = p.offset < 0 ? '-' : '+';
    const int64_t a = p.offset < 0 ? -p.offset : p.offset;
    if (a / 3600 < 100) {
      at = PutDigits(at, a / 3600, 2);
    } else {
      at += std::snprintf(at, 24, "%d", static_cast<int>(a / 3600));
    }
    *at++ = ':';
    at = PutDigits(at, a / 60 % 60, 2);
  }
  return std::string(buf, at);
}

// A cursor over text it does not own. A failed Eat, Digits or Fraction leaves the position where
// it was, and Peek answers a null character at the end, so callers can try alternatives without a
// length check.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return i_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[i_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly `n` decimal digits.
  bool Digits(int n, int& out) {
    if (i_ + static_cast<size_t>(n) > s_.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s_[i_ + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<size_t>(n);
    out = v;
    return true;
  }
  // One or more digits as nanoseconds (digits past the ninth are dropped).
  bool Fraction(int64_t& nanos) {
    size_t start = i_;
    int64_t v = 0;
    int used = 0;
    while (!Done() && Peek() >= '0' && Peek() <= '9') {
      if (used < 9) {
        v = v * 10 + (Peek() - '0');
        ++used;
      }
      ++i_;
    }
    if (i_ == start) return false;
    // Scales a short fraction up to nanoseconds: ".5" arrives as 5 with one digit used and leaves
    // as 500000000.
    while (used < 9) {
      v *= 10;
      ++used;
    }
    nanos = v;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

struct Form {
  bool strict;  // RFC 3339: "T", seconds and an offset required
};

Result<Time> ParseAny(std::string_view text, Form form, int64_t* offsetOut = nullptr) {
  auto bad = [&]() { return Error("cannot parse time \"" + std::string(text) + "\""); };
  Scanner sc(text);
  int y, mo, d, h = 0, mi = 0, s = 0;
  int64_t nanos = 0, offset = 0;
  if (!sc.Digits(4, y) || !sc.Eat('-') || !sc.Digits(2, mo) || !sc.Eat('-') || !sc.Digits(2, d)) return bad();
  bool hasClock = false;
  if (!sc.Done()) {
    bool sep = sc.Eat('T') || (!form.strict && (sc.Eat(' ') || sc.Eat('t')));
    if (!sep) return bad();
    if (!sc.Digits(2, h) || !sc.Eat(':') || !sc.Digits(2, mi)) return bad();
    hasClock = true;
    if (sc.Eat(':')) {
      if (!sc.Digits(2, s)) return bad();
      if (sc.Eat('.') && !sc.Fraction(nanos)) return bad();
    } else if (form.strict) {
      return bad();
    }
    if (sc.Eat('Z') || sc.Eat('z')) {
      offset = 0;
    } else if (sc.Peek() == '+' || sc.Peek() == '-') {
      int sign = sc.Peek() == '-' ? -1 : 1;
      sc.Eat(sc.Peek());
      int oh, om;
      if (!sc.Digits(2, oh) || !sc.Eat(':') || !sc.Digits(2, om) || oh > 23 || om > 59) return bad();
      offset = sign * (oh * 3600 + om * 60);
    } else if (form.strict) {
      return bad();
    }
    if (!sc.Done()) return bad();
  }
  // A bare date skips the whole block above, including its strict checks, so strict mode has to
  // refuse it here.
  if (form.strict && !hasClock) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Two digits alone would let 2026-02-30 through; the calendar check stops it. Second 60 is
  // refused too, so a leap second does not parse.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return Error("time \"" + std::string(text) + "\" out of range");
  int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s - offset;
  if (offsetOut != nullptr) *offsetOut = offset;
  // Compared after the offset is applied, so 0001-01-01 02:00:00+02:00 is the zero time as well.
  // It has to precede the range check, which would reject the year 1.
  if (secs == kZeroSeconds && nanos == 0) return kZeroTime;
  // The instants a nanosecond clock can carry (about 1678 to 2262).
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit works out at 9223372035 seconds, a little inside what 64-bit nanoseconds hold, so
  // adding the fraction cannot overflow.
  if (secs <= -kMaxSeconds || secs >= kMaxSeconds) return Error("time \"" + std::string(text) + "\" out of range");
  return Time{duration_cast<Time::duration>(seconds{secs} + nanoseconds{nanos})};
}

}  // namespace

std::string FormatJsonTime(Time t) {
  // Time::min() is a marker, not a date; without this test it would print as an ordinary instant
  // at the clock's lower end.
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  Parts p = SplitLocal(t);
  return TimeText(p, 'T', true);
}

std::string FormatDbTime(Time t) {
  if (IsZeroTime(t)) return "0001-01-01 00:00:00+00:00";
  Parts p = SplitLocal(t);
  return TimeText(p, ' ', false);
}

std::string FormatDbTimeAt(Time t, std::chrono::seconds offset) {
  if (IsZeroTime(t)) return "0001-01-01 00:00:00+00:00";
  const Parts p = SplitAt(t, offset.count());
  return TimeText(p, ' ', false);
}

Result<Time> ParseJsonTime(std::string_view text) { return ParseAny(text, Form{true}); }

Result<Time> ParseDbTime(std::string_view text) { return ParseAny(text, Form{false}); }

Result<ZonedDbTime> ParseDbTimeWithOffset(std::string_view text) {
  int64_t offset = 0;
  auto t = ParseAny(text, Form{false}, &offset);
  if (!t) return t.error();
  return ZonedDbTime{*t, std::chrono::seconds(offset)};
}

}  // namespace vm
