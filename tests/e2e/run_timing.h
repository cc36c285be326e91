#pragma once
// How long the black-box tests of flow and plan runs wait, and the simulated day they run plans
// on.
#include <chrono>
#include <cstdio>
#include <string>

namespace vm::e2e {

// How long a test waits for something that must happen.
inline constexpr std::chrono::seconds kEventLimit{20};
// How long a test listens for something that must not happen.
inline constexpr std::chrono::seconds kQuietWait{3};

// Tomorrow's date in UTC, "YYYY-MM-DD": simulated days start there, so the real day's windows
// never come into it.
inline std::string Tomorrow() {
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(1);
  const std::chrono::year_month_day ymd(day);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// `hhmm` ("06:00") of the simulated day, as a UTC time stamp.
inline std::string At(const std::string& hhmm) { return Tomorrow() + "T" + hhmm + ":00Z"; }

}  // namespace vm::e2e
