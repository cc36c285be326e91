/*
 * Checks that Indent spreads compact JSON over lines with the given unit per level, while empty
 * containers stay closed up and punctuation or escaped quotes inside strings change nothing.
 */
#include "core/json_indent.h"

#include <gtest/gtest.h>

namespace vm::json {
namespace {

TEST(JsonIndent, OneMemberOrElementPerLine) {
  struct Case {
    std::string compact, indented;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"1", "1"},
      {R"({"a":[]})", "{\n  \"a\": []\n}"},
      {R"([1,{"b":{}}])", "[\n  1,\n  {\n    \"b\": {}\n  }\n]"},
      {R"({"s":"{[,:]} \"q\" \\"})", "{\n  \"s\": \"{[,:]} \\\"q\\\" \\\\\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Indent(c.compact, "  "), c.indented) << c.compact;
}

}  // namespace
}  // namespace vm::json
