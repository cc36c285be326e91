// The JSON layer on outside text: parse (with the nesting limit), dump, the %v form and key
// sorting. Beyond "no crash, no hang", what the server relies on is checked too: a parsed value
// dumps to text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vm::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string clean = SanitizeUtf8(text);
  Check(SanitizeUtf8(clean) == clean);

  std::string error;
  auto v = TryParse(text, &error);
  if (!v) {
    Check(!error.empty());
    // A small limit takes the depth path on ordinary input as well.
    (void)TryParse(text, &error, 2);
    return 0;
  }
  (void)FormatV(*v);
  std::string dumped;
  try {
    dumped = Dump(*v);
  } catch (const EncodeError&) {
    return 0;  // a number beyond the double range read as infinity
  }
  auto again = TryParse(dumped, &error);
  Check(again.has_value());
  // The same value comes back. Its text may differ only in the sign of a zero: "-0" reads as an
  // integer, which has none, so the second dump is the fixed point.
  Check(*again == *v);
  const std::string settled = Dump(*again);
  auto third = TryParse(settled, &error);
  Check(third.has_value() && Dump(*third) == settled);

  Value sorted = *v;
  SortKeys(sorted);
  Check(Dump(sorted) == dumped);  // parsed objects are sorted already
  if (v->is_object() && !v->empty()) {
    Value m = *v;
    MapSet(m, "~fuzz", Value(1.0));
    Check(m.size() == v->size() + (v->contains("~fuzz") ? 0 : 1));
  }
  return 0;
}
