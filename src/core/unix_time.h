#pragma once
// A wall-clock moment as the whole seconds or milliseconds since the Unix epoch, the form the
// records, the bus events and the boards carry.
#include <chrono>
#include <cstdint>

namespace vm {

inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

inline int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace vm
