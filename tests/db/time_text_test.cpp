/*
 * Checks the conversion between time points and their JSON and database texts, in both directions.
 * The expected values are built around one fixed UTC instant, shifted by a nanosecond offset, and
 * the formatting cases run under a chosen local zone. That zone is process-wide state, so a guard
 * object sets it for a scope and puts the old one back.
 */
#include "db/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vm::db {
namespace {

using namespace std::chrono;

// Runs the test body in a fixed local zone and restores the previous one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ; without it local time conversions could go on using the
    // previous zone.
    tzset();
  }
  ~ZoneGuard() {
    // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2026-12-15 08:03:14 UTC plus `nanos`.
Time At(int64_t nanos) {
  // A negative offset gives an earlier instant: At(-14000000000) is 08:03:00.
  return Time{duration_cast<Time::duration>(sys_days{2026y / December / 15}.time_since_epoch() + 8h + 3min + 14s +
                                            nanoseconds{nanos})};
}

struct FormatCase {
  const char* tz;
  int64_t nanos;
  const char* json;
  const char* db;
};

// POSIX zone strings count westwards, so EET-2 is two hours ahead of UTC and NST+3:30 turns
// 08:03:14 into 04:33:14. Trailing zeros of the fraction go, and a zero fraction loses its dot
// too. At offset zero JSON has Z where the database form has +00:00.
TEST(TimeText, FormatsInTheLocalZoneWithTrimmedFraction) {
  const FormatCase cases[] = {
      {"EET-2", 123456789, "2026-12-15T10:03:14.123456789+02:00", "2026-12-15 10:03:14.123456789+02:00"},
      {"EET-2", 120000000, "2026-12-15T10:03:14.12+02:00", "2026-12-15 10:03:14.12+02:00"},
      {"EET-2", 0, "2026-12-15T10:03:14+02:00", "2026-12-15 10:03:14+02:00"},
      {"UTC0", 5000, "2026-12-15T08:03:14.000005Z", "2026-12-15 08:03:14.000005+00:00"},
      {"NST+3:30", 0, "2026-12-15T04:33:14-03:30", "2026-12-15 04:33:14-03:30"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatJsonTime(At(c.nanos)), c.json) << c.tz;
    EXPECT_EQ(FormatDbTime(At(c.nanos)), c.db) << c.tz;
  }
}

// Runs two hours off UTC to show that the zero time is not shifted to the local zone.
TEST(TimeText, ZeroTimeHasItsOwnText) {
  ZoneGuard zone("EET-2");
  EXPECT_EQ(FormatJsonTime(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatDbTime(kZeroTime), "0001-01-01 00:00:00+00:00");
  EXPECT_TRUE(IsZeroTime(*ParseDbTime("0001-01-01 00:00:00+00:00")));
  EXPECT_TRUE(IsZeroTime(*ParseJsonTime("0001-01-01T00:00:00Z")));
}

struct ParseCase {
  const char* text;
  std::optional<int64_t> nanos;  // offset from At(0); nullopt: refused
};

// Text without an offset is read as UTC, so no zone guard is needed. Missing parts count as zero:
// the bare date is midnight, 28994 seconds before At(0).
TEST(TimeText, ReadsEveryStoredForm) {
  const ParseCase cases[] = {
      {"2026-12-15 08:03:14", 0},  // CURRENT_TIMESTAMP, UTC
      {"2026-12-15 10:03:14.123456789+02:00", 123456789},
      {"2026-12-15T10:03:14.5+02:00", 500000000},
      {"2026-12-15T08:03:14Z", 0},
      {"2026-12-15 08:03:14.25", 250000000},
      {"2026-12-15 04:33:14-03:30", 0},
      {"2026-12-15 08:03", -14000000000},
      {"2026-12-15", -(8 * 3600 + 3 * 60 + 14) * int64_t{1000000000}},
      {"2026-12-15 08:03:14.1234567891", 123456789},  // digits past nanoseconds are dropped
      {"2026-13-01 00:00:00", std::nullopt},
      {"2026-02-30 00:00:00", std::nullopt},
      {"2026-12-15 24:00:00", std::nullopt},
      {"2026-12-15 08:03:14 junk", std::nullopt},
      {"2026-12-15 08:03:14+2", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseDbTime(c.text);
    // Stops at the first mismatch, so the value is read only where one was expected.
    ASSERT_EQ(t.ok(), c.nanos.has_value()) << c.text;
    if (t.ok()) {
      EXPECT_EQ(*t, At(*c.nanos)) << c.text;
    }
  }
}

// Each refused text lacks something the JSON form requires: the T, the offset, the whole time or
// the seconds.
TEST(TimeText, JsonFormIsStrict) {
  EXPECT_TRUE(ParseJsonTime("2026-12-15T10:03:14.123+02:00").ok());
  EXPECT_TRUE(ParseJsonTime("2026-12-15T08:03:14Z").ok());
  for (const char* text : {"2026-12-15 08:03:14Z", "2026-12-15T08:03:14", "2026-12-15", "2026-12-15T08:03Z"})
    EXPECT_FALSE(ParseJsonTime(text).ok()) << text;
}

// The current time usually has a fraction, so a lost digit or a misapplied offset, east or west of
// UTC, would show.
TEST(TimeText, StoredFormRoundTrips) {
  for (const char* tz : {"EET-2", "UTC0", "PST8"}) {
    ZoneGuard zone(tz);
    Time now = Now();
    EXPECT_EQ(*ParseDbTime(FormatDbTime(now)), now) << tz;
    EXPECT_EQ(*ParseJsonTime(FormatJsonTime(now)), now) << tz;
  }
}

}  // namespace
}  // namespace vm::db
