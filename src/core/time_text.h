#pragma once
// Text forms of instants, shared by every record that stores or answers a time.
//
//   JSON:   "2026-12-15T10:03:14.123456789+02:00" (fraction without trailing zeros, "Z" at offset 0),
//           always in the process's local zone.
//   Stored: "2026-12-15 10:03:14.123456789+02:00", the form every record writes; reading also
//           accepts what SQLite itself writes (CURRENT_TIMESTAMP: "2026-12-15 08:03:14", UTC) and
//           the other usual variants ("T" separator, no fraction, no seconds, date only).
//
// The zero time (an unset field) is `kZeroTime`; it reads and writes as 0001-01-01 00:00:00 UTC.
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vm {

using Time = std::chrono::system_clock::time_point;

inline constexpr Time kZeroTime = Time::min();
inline bool IsZeroTime(Time t) { return t == kZeroTime; }

std::string FormatJsonTime(Time t);
std::string FormatDbTime(Time t);
// The stored form of `t` read with the given offset from UTC instead of the process's zone (the
// grower's configured zone, for the history's session and trace stamps).
std::string FormatDbTimeAt(Time t, std::chrono::seconds offset);

// Strict RFC 3339 (the JSON form, any offset, fraction optional).
Result<Time> ParseJsonTime(std::string_view text);
// Any stored form listed above; a form without an offset is UTC.
Result<Time> ParseDbTime(std::string_view text);

// A stored time with the zone offset its text carries (0 for a text without one).
struct ZonedDbTime {
  Time instant;
  std::chrono::seconds offset{0};
};
Result<ZonedDbTime> ParseDbTimeWithOffset(std::string_view text);

}  // namespace vm
