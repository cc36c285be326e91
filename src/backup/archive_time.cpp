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
  bool Eat(char c) {
    if (Done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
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
      if (++used > 9) return false;
      v = v * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (used == 0) return false;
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
    offset = sign * (int64_t{h} * 3600 + int64_t{m} * 60);
    return true;
  }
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
  if ((sc.Eat('.') || sc.Eat(',')) && !sc.Fraction(nanos)) return std::nullopt;
  int64_t offset = 0;
  if (sc.AtOffsetSign()) {
    if (!sc.Offset(offset)) return std::nullopt;
  } else if (!blank) {
    (void)sc.Eat('Z');  // only the "T" forms may end in "Z"
  }
  if (!sc.Done()) return std::nullopt;

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const int64_t secs = int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s - offset;
  // The instants the clock can carry (about 1678 to 2262).
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs <= -kMaxSeconds || secs >= kMaxSeconds) return std::nullopt;
  ArchiveTime t;
  t.instant = db::Time{duration_cast<db::Time::duration>(seconds{secs} + nanoseconds{nanos})};
  t.offset = seconds{offset};
  return t;
}

std::string FormatStoredTime(const ArchiveTime& t) { return db::FormatDbTimeAt(t.instant, t.offset); }

std::string FormatRfc3339(const ArchiveTime& t) {
  // The stored form differs only in its separator and in "+00:00" where RFC 3339 writes "Z".
  std::string text = FormatStoredTime(t);
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  if (t.offset == seconds{0} && text.size() >= 6 && text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}

}  // namespace vm::backup
