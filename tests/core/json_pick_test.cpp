#include "core/json_pick.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace vm::json {
namespace {

using Kind = MemberPicker::Kind;

Kind KindOfValue(const Value* v) {
  if (!v) return Kind::Absent;
  if (v->is_null()) return Kind::Null;
  if (v->is_boolean()) return Kind::Bool;
  if (v->is_number()) return Kind::Number;
  if (v->is_string()) return Kind::Text;
  if (v->is_object()) return Kind::Object;
  return Kind::Array;
}

// Every text is read both ways: each slot must answer what the parsed value holds at its path.
TEST(MemberPicker, AnswersWhatTheParsedValueHoldsAtEachPath) {
  const std::vector<std::vector<std::string>> paths = {
      {}, {"a"}, {"a", "b"}, {"a", "b", "c"}, {"a", "t"}, {"n"}, {"s"}, {"f"}, {"x", "y"},
  };
  std::string deep256 = "1", deep257 = "1";
  for (int i = 0; i < 255; ++i) deep256 = "[" + deep256 + "]";
  for (int i = 0; i < 256; ++i) deep257 = "[" + deep257 + "]";
  const std::vector<std::string> texts = {
      R"({"a":{"b":{"c":1.5},"t":"x"},"n":-0,"s":"é\u00e9\ud83d\ude00\n","f":false})",
      // A key written twice: the last value counts, and nothing of the first stays under it.
      R"({"a":{"b":{"c":1},"t":"x"},"a":{"b":2}})",
      R"({"a":{"b":{"c":1},"b":{"d":1}},"n":1,"n":"one"})",
      R"({"a":{"b":{"c":1}},"a":null})",
      R"({"n":[1,{"n":2}],"x":[{"y":3}],"s":{"s":"inner"}})",
      // Kinds other than asked for.
      R"({"a":"text","n":true,"s":5,"f":null,"x":{"y":[1]}})",
      R"({"a":{"b":[{"c":1}]},"n":18446744073709551615,"s":"","f":-9223372036854775808})",
      R"({"n":1e308,"s":"\u0000x","a":{"t":"\/\\\"\b\f\r\t"}})",
      // Values that are not objects, and texts that do not read.
      R"([{"a":1}])",
      R"("a")",
      "12",
      "null",
      "",
      "  \n",
      R"({"a":1} x)",
      R"({"a":1,})",
      R"({"n":1e400})",
      R"({"n":01})",
      R"({"s":"\ud800"})",
      "{\"s\":\"a\x01b\"}",
      R"({'a':1})",
      R"({"a":1)",
      "{\"s\":\"bad \xff byte\",\"a\":{\"t\":\"\xc3\"}}",
      "{\"s\":\"ok\"}\xff",
      "{\"x\":" + deep256 + ",\"n\":1}",
      "{\"x\":" + deep257 + ",\"n\":1}",
      "[" + deep256 + "]",
  };
  MemberPicker pick(paths);
  for (const std::string& text : texts) {
    const std::optional<Value> parsed = TryParse(text);
    const bool read = pick.Read(text);
    EXPECT_EQ(read, parsed.has_value()) << text;
    for (std::size_t slot = 0; slot < paths.size(); ++slot) {
      const Value* v = parsed ? &*parsed : nullptr;
      for (const std::string& key : paths[slot]) v = v ? Member(*v, key) : nullptr;
      const std::string where = text + " at slot " + std::to_string(slot);
      ASSERT_EQ(pick.KindOf(slot), KindOfValue(v)) << where;
      if (v && v->is_string()) {
        ASSERT_NE(pick.Text(slot), nullptr) << where;
        EXPECT_EQ(*pick.Text(slot), v->get<std::string>()) << where;
      } else {
        EXPECT_EQ(pick.Text(slot), nullptr) << where;
      }
      if (v && v->is_number()) {
        ASSERT_TRUE(pick.Number(slot).has_value()) << where;
        EXPECT_EQ(Dump(*pick.Number(slot)), Dump(*v)) << where;  // -0 and 0 told apart
      } else {
        EXPECT_FALSE(pick.Number(slot).has_value()) << where;
      }
      if (v && v->is_boolean())
        EXPECT_EQ(pick.Bool(slot), v->get<bool>()) << where;
      else
        EXPECT_FALSE(pick.Bool(slot).has_value()) << where;
    }
  }
}

}  // namespace
}  // namespace vm::json
