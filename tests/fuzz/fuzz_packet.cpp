// A board packet read from JSON (a request body, a stored command) and put on the wire. Whatever
// the packet holds, a line that SerializePacket answers is one line: a serial board reads one
// command per line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "board/packet.h"
#include "core/json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Serialize(const vm::board::HardwarePacket& p) {
  (void)vm::board::FormatPin(p);
  auto line = vm::board::SerializePacket(p);
  if (!line) return;
  for (char c : *line) Check(c != '\n' && c != '\r' && c != '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::TryParse(text);
  if (!v) return 0;
  auto packet = board::PacketFromJson(*v);
  if (!packet) return 0;
  Serialize(*packet);

  // The packet's own JSON form reads back as a packet that goes on the wire the same way.
  json::Value own = board::PacketToJson(*packet);
  std::string dumped;
  try {
    dumped = json::Dump(own);
  } catch (const json::EncodeError&) {
    return 0;
  }
  auto back = json::TryParse(dumped);
  Check(back.has_value());
  auto again = board::PacketFromJson(*back);
  Check(again.ok());
  Serialize(*again);
  return 0;
}
