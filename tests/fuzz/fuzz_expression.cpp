// The expression evaluator of command templates. Input: an expression; when its first line is a
// JSON object, that object is the variables map and the rest is the expression.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "board/expression.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)board::EvaluateExpression(text);
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto vars = json::TryParse(text.substr(0, nl));
  if (vars && vars->is_object()) (void)board::EvaluateExpression(text.substr(nl + 1), *vars);
  return 0;
}
