// The decoder's rules every layer that reads a record out of outside JSON shares.
#include "core/json_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace vm::json {
namespace {

TEST(JsonDecode, AMemberIsTheExactKeyElseTheFirstThatDiffersOnlyInLetterCase) {
  // Parsed objects are maps (keys in byte order): "MAC" comes before "Mac" and "mac".
  const Value obj = Parse(R"({"mac":1,"MAC":2,"Mac":3,"type":4,"ÄB":5})");
  // "mAC" has no exact match, so it takes "MAC" with 2, the first in byte order, although "mac"
  // stands first in the text. "äb" finds nothing because only its 'b' can be folded, and "ma"
  // shows that a prefix is no match.
  struct Case {
    const char* key;
    const char* want;  // the member's value, or nullptr for none
  } cases[] = {
      {"mac", "1"}, {"Mac", "3"}, {"mAC", "2"}, {"TYPE", "4"}, {"äb", nullptr}, {"ÄB", "5"}, {"ma", nullptr},
  };
  for (const Case& c : cases) {
    const Value* got = FindMember(obj, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.key;
    } else {
      ASSERT_NE(got, nullptr) << c.key;
      EXPECT_EQ(Dump(*got), c.want) << c.key;
    }
  }
  // Looking in a list or a null value finds nothing instead of failing.
  EXPECT_EQ(FindMember(Parse("[1]"), "mac"), nullptr);
  EXPECT_EQ(FindMember(Value(), "mac"), nullptr);
}

// The message joins the value's kind, the record and field names as "R.k", and the wanted type.
// Only a number also shows its value, and in Dump's spelling rather than the source's: 1e30
// becomes 1e+30.
TEST(JsonDecode, AMemberOfTheWrongKindIsWordedAsTheDecoderWordsIt) {
  struct Case {
    const char* value;
    const char* kind;
    const char* error;
  } cases[] = {
      {"null", "null", "json: cannot unmarshal null into field R.k of type int64"},
      {"true", "bool", "json: cannot unmarshal bool into field R.k of type int64"},
      {"1e30", "number", "json: cannot unmarshal number 1e+30 into field R.k of type int64"},
      {"0.5", "number", "json: cannot unmarshal number 0.5 into field R.k of type int64"},
      {R"("x")", "string", "json: cannot unmarshal string into field R.k of type int64"},
      {"[1]", "array", "json: cannot unmarshal array into field R.k of type int64"},
      {"{}", "object", "json: cannot unmarshal object into field R.k of type int64"},
  };
  for (const Case& c : cases) {
    const Value v = Parse(c.value);
    EXPECT_EQ(KindName(v), c.kind) << c.value;
    EXPECT_EQ(MismatchError(v, "R", "k", "int64").Message(), c.error) << c.value;
  }
}

TEST(JsonDecode, EqualFoldIgnoresOnlyAsciiLetterCase) {
  EXPECT_TRUE(EqualFold("dashboardOrder", "DASHBOARDORDER"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("a", "ab"));
  // In UTF-8 these two letters differ only by 0x20 in their last byte, and so do '[' and '{'
  // below. Folding by flipping that bit without checking for a letter would wrongly match both
  // pairs.
  EXPECT_FALSE(EqualFold("ä", "Ä"));
  EXPECT_FALSE(EqualFold("[", "{"));
}

}  // namespace
}  // namespace vm::json
