#pragma once
// The text forms of instants that the records store and answer (core/time_text.h), under the
// names the stores use, and the stamp of a new record.
#include <chrono>

#include "core/time_text.h"

namespace vm::db {

using vm::FormatDbTime;
using vm::FormatDbTimeAt;
using vm::FormatJsonTime;
using vm::IsZeroTime;
using vm::kZeroTime;
using vm::ParseDbTime;
using vm::ParseDbTimeWithOffset;
using vm::ParseJsonTime;
using vm::Time;
using vm::ZonedDbTime;

// The current instant, as records stamp it.
inline Time Now() { return std::chrono::system_clock::now(); }

}  // namespace vm::db
