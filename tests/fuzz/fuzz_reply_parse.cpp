// A board reply turned into a number. Input: the value path on the first line, the
// "responseProcessing" object as JSON on the second, the reply (JSON) in the rest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "hardware/reply_parse.h"

namespace {

// Cuts the first line off `rest` and answers it without its line feed; a carriage return stays.
// With no line feed left, it answers all that remains and empties `rest`, so later calls give "".
std::string_view NextLine(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // Without this case, npos + 1 would wrap to 0 and hand the same text out again.
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vm;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string path(NextLine(rest));
  // May fail to parse: the run then goes on without processing options, while an unreadable reply
  // ends it.
  const auto processing = json::TryParse(NextLine(rest));
  const auto reply = json::TryParse(rest);
  if (!reply) return 0;

  (void)hardware::ParseDriverResponse(*reply, path, processing ? &*processing : nullptr);
  (void)hardware::ParseDriverResponse(*reply, path, nullptr);

  const json::Value* elements = reply->is_object() && reply->contains("data") ? &(*reply)["data"] : &*reply;
  const std::string endian = processing ? json::GetString(*processing, "endian") : "";
  const std::string algo = processing ? json::GetString(*processing, "checksumAlgo") : "";
  (void)hardware::CombineBytes(*elements, endian, true);
  (void)hardware::CombineBytes(*elements, endian, false);
  if (elements->is_array()) {
    for (const auto& e : *elements) (void)hardware::ByteValue(e);
    const auto n = static_cast<int64_t>(elements->size());
    // The edges and one step past each: three elements give -1, 0, 2, 3, an empty array -1, 0, -1,
    // 0.
    for (int64_t i : {int64_t{-1}, int64_t{0}, n - 1, n}) (void)hardware::ValidateChecksum(*elements, algo, i);
  }
  return 0;
}
