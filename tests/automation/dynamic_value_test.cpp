/*
 * Checks how a parameter is read either as a reference to a variable, written "{{id}}", or as a
 * fixed JSON value. Parse starts from text and FromJson from a value already built, and numbers in
 * fixed values become doubles.
 */
#include "automation/dynamic_value.h"

#include <gtest/gtest.h>

namespace vm::automation {
namespace {

struct DecodeCase {
  const char* name;
  const char* json;
  bool isTemplate;
  std::string variableId;
  // Null for a reference, but a fixed null looks the same, so only the template flag tells them
  // apart.
  json::Value staticValue;
};

TEST(DynamicValue, DecodesReferencesAndFixedValues) {
  // A reference is the whole text: two opening braces, at least one character, two closing braces.
  // So "{{x}}" with five characters is one and "{{}}" with four is not. The id is kept as written,
  // spaces included, and references inside a list stay plain text.
  const std::vector<DecodeCase> cases = {
      {"reference", R"("{{tank}}")", true, "tank", nullptr},
      {"spaces kept", R"("{{ tank }}")", true, " tank ", nullptr},
      {"braces alone are text", R"("{{}}")", false, "", "{{}}"},
      {"one-letter id", R"("{{x}}")", true, "x", nullptr},
      {"inner brace is the id", R"("{{{}}")", true, "{", nullptr},
      {"missing closing brace", R"("{{tank}")", false, "", "{{tank}"},
      {"missing opening brace", R"("{tank}}")", false, "", "{tank}}"},
      {"reference after other words", R"("level {{tank}}")", false, "", "level {{tank}}"},
      {"reference before other words", R"("{{tank}} level")", false, "", "{{tank}} level"},
      {"number", "5", false, "", 5.0},
      {"numeric text", R"("5")", false, "", "5"},
      {"boolean", "true", false, "", true},
      {"null", "null", false, "", nullptr},
      {"object", R"({"a":{"b":[1]}})", false, "", json::Parse(R"({"a":{"b":[1]}})")},
      {"list", "[1,\"{{x}}\"]", false, "", json::Parse("[1,\"{{x}}\"]")},
  };
  for (const auto& c : cases) {
    Result<DynamicValue> dv = DynamicValue::Parse(c.json);
    ASSERT_TRUE(dv.ok()) << c.name << ": " << dv.error().Message();
    EXPECT_EQ(dv->IsTemplate, c.isTemplate) << c.name;
    EXPECT_EQ(dv->VariableID, c.variableId) << c.name;
    EXPECT_EQ(dv->StaticValue, c.staticValue) << c.name;
  }
}

TEST(DynamicValue, NumbersAreDoublesAtAnyDepth) {
  json::Value built = json::Value::object();
  built["n"] = 5;
  // Signed and unsigned integers are separate number types, so both are tried, here one level
  // down.
  built["list"] = json::Value::array({std::int64_t{-2}, std::uint64_t{3}});
  DynamicValue top = DynamicValue::FromJson(json::Value(5));
  EXPECT_TRUE(top.StaticValue.is_number_float());
  DynamicValue nested = DynamicValue::FromJson(built);
  EXPECT_TRUE(nested.StaticValue["n"].is_number_float());
  EXPECT_TRUE(nested.StaticValue["list"][0].is_number_float());
  EXPECT_TRUE(nested.StaticValue["list"][1].is_number_float());
  EXPECT_EQ(nested.StaticValue["list"][0].get<double>(), -2.0);
}

TEST(DynamicValue, MalformedJsonFailsWithTheReadersMessage) {
  std::string readerMessage;
  // The reader's own message is fetched first, so the test does not depend on its wording.
  ASSERT_FALSE(json::TryParse("{\"a\":", &readerMessage).has_value());
  Result<DynamicValue> dv = DynamicValue::Parse("{\"a\":");
  ASSERT_FALSE(dv.ok());
  EXPECT_EQ(dv.error().Message(), readerMessage);
  EXPECT_FALSE(DynamicValue::Parse("").ok());
}

}  // namespace
}  // namespace vm::automation
