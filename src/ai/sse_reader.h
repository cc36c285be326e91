#pragma once
// Reads a server-sent event stream as it arrives, in pieces of any size: "field: value" lines,
// events ended by an empty line, lines ended by LF, CRLF or CR, comments (":") skipped. An event
// is handed over only when it carries data; several "data" lines are joined by line feeds.
#include <functional>
#include <string>
#include <string_view>

namespace vm::ai {

struct SseEvent {
  std::string event{};  // the "event" field, empty when none
  std::string data{};
};

class SseReader {
 public:
  using OnEvent = std::function<bool(const SseEvent& event)>;
  // Reads `bytes`, handing every event they complete to `on`; answers false, reading no further,
  // as soon as `on` does.
  bool Feed(std::string_view bytes, const OnEvent& on);

 private:
  bool Line(const OnEvent& on);

  std::string line_{};
  SseEvent event_{};
  bool hasData_ = false;
  bool afterCr_ = false;  // the last byte was a CR, so a LF right after it ends nothing more
};

}  // namespace vm::ai
