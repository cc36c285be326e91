/*
 * Collects bytes into lines and lines into events, keeping unfinished ones in members so that a
 * line or event may be split across calls.
 */
#include "ai/sse_reader.h"

namespace vm::ai {

bool SseReader::Feed(std::string_view bytes, const OnEvent& on) {
  for (char c : bytes) {
    // In "a\r\n" the CR has already ended the line; without this skip the LF would count as an
    // empty line and end the event early.
    if (c == '\n' && afterCr_) {
      afterCr_ = false;
      continue;
    }
    afterCr_ = c == '\r';
    if (c == '\n' || c == '\r') {
      if (!Line(on)) return false;
      continue;
    }
    line_.push_back(c);
  }
  return true;
}

bool SseReader::Line(const OnEvent& on) {
  std::string line = std::move(line_);
  line_.clear();
  if (line.empty()) {
    bool go = true;
    if (hasData_) {
      // Data lines "a" and "b" are held as "a\nb\n"; dropping the last line feed gives "a\nb".
      if (!event_.data.empty() && event_.data.back() == '\n') event_.data.pop_back();
      go = on(event_);
    }
    event_ = {};
    hasData_ = false;
    return go;
  }
  if (line.front() == ':') return true;
  const auto colon = line.find(':');
  std::string_view field(line);
  std::string_view value;
  if (colon != std::string::npos) {
    field = std::string_view(line).substr(0, colon);
    value = std::string_view(line).substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    event_.data.append(value);
    event_.data.push_back('\n');
    hasData_ = true;
  } else if (field == "event") {
    event_.event = std::string(value);
  }
  return true;
}

}  // namespace vm::ai
