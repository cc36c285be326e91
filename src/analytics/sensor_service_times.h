#pragma once
// The time texts the sensor answers are written in, shared by the light integral, the sensor lab
// and the irrigation advisor.
#include <chrono>
#include <string>

#include "core/time_service.h"

namespace vm::analytics {

// RFC 3339 without fraction on the clock of `offset` ("Z" at 0): "2026-05-10T12:00:00+02:00".
std::string Rfc3339AtOffset(Time t, std::chrono::seconds offset);
// The same in `zone`, with the zone's offset at `t`.
std::string Rfc3339In(Time t, const TimeZone& zone);
// "YYYY-MM-DD HH:MM:SS" on the wall clock of `zone`, the form stored trace times are compared with.
std::string WallTextIn(Time t, const TimeZone& zone);
// "YYYY-MM-DD" of `t` in `zone`.
std::string DateIn(Time t, const TimeZone& zone);
// "YYYY-MM-DD HH:MM" on the clock of `offset`.
std::string MinuteTextAtOffset(Time t, std::chrono::seconds offset);

}  // namespace vm::analytics
