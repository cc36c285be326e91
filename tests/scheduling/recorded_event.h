#pragma once
// A bus event as a test's subscriber recorded it: its topic and its data.
#include <string>

#include "core/json.h"

namespace vm::scheduling {

struct Event {
  std::string topic;
  json::Value data;
};

}  // namespace vm::scheduling
