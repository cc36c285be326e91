#pragma once
// The time texts of the per-sensor archive files.
//
// Stored form (column raw_traces.timestamp): "2025-05-01 14:05:09.25+03:00": the date, a blank,
// the time, a fraction only when there is one (trailing zeros dropped), and the offset the source
// time carried ("+00:00" for UTC). Readers of the files (the trigger averages, the irrigation
// advisor) rely on it, so it is exactly what db::FormatDbTimeAt writes.
//
// The parser reads only the four forms the archives meet, and keeps the offset it read:
//
//   auto t = ParseSQLiteTime("2025-05-01 14:05:09.25+03:00");   // offset +03:00
//   FormatStoredTime(*t);  // "2025-05-01 14:05:09.25+03:00"
//   FormatRfc3339(*t);     // "2025-05-01T14:05:09.25+03:00" ("Z" at offset 0)
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "db/time_text.h"

namespace vm::backup {

// A point in time with the zone offset its text carried.
struct ArchiveTime {
  db::Time instant{};
  std::chrono::seconds offset{0};
};

// Blanks around the text are ignored. No time for an empty text, for one of at least 10
// characters that begins with the zero date 0001-01-01, and for anything but, matched whole:
//   1. YYYY-MM-DD HH:MM:SS[(.|,)1-9 digits]±HH:MM
//   2. the same without offset (UTC)
//   3. YYYY-MM-DDTHH:MM:SS[(.|,)1-9 digits](Z|±HH:MM)
//   4. the same without "Z" or offset (UTC)
// (So "2025-05-01 12:00:00Z", an offset without colon and a date alone give no time.)
std::optional<ArchiveTime> ParseSQLiteTime(std::string_view text);

// The stored form, with the time's own offset.
std::string FormatStoredTime(const ArchiveTime& t);

// RFC 3339 with as many fraction digits as the time has and its own offset, "Z" for offset 0.
std::string FormatRfc3339(const ArchiveTime& t);
// The same, appended to `out`.
void AppendRfc3339(std::string& out, const ArchiveTime& t);

}  // namespace vm::backup
