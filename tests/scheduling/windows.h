#pragma once
// A time window as the scheduler tests build them: named "window <id>".
#include <cstdint>
#include <string>
#include <utility>

#include "db/template_store.h"

namespace vm::scheduling {

inline db::TemplateSlot Window(std::string id, std::string start, std::string end, int64_t checkInterval = 5) {
  db::TemplateSlot s;
  s.ID = std::move(id);
  s.Name = "window " + s.ID;
  s.StartTime = std::move(start);
  s.EndTime = std::move(end);
  s.CheckInterval = checkInterval;
  return s;
}

}  // namespace vm::scheduling
