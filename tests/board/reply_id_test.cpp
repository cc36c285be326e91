/*
 * Checks how a message's id is turned into text and when a message counts as having none. One
 * table drives IdValueText on a bare value and ReplyIdText on the same value held under "id", so
 * the two must agree on each row. Separate tests cover messages with no usable "id" and the trip
 * from IdText through the JSON parser, where a bare id comes back as a double and must still give
 * the request's text.
 */
#include "board/reply_id.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/non_finite.h"

namespace vm::board {
namespace {

struct IdCase {
  std::string name;
  json::Value id;
  std::optional<std::string> want;  // nullopt: no id
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class IdValueTextTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdValueTextTest, ReadsTheIdAsText) {
  const IdCase& c = GetParam();
  EXPECT_EQ(IdValueText(c.id), c.want) << c.id.dump();
  // The same value as a message's "id".
  EXPECT_EQ(ReplyIdText(json::Map({{"id", c.id}, {"ok", 1}})), c.want) << c.id.dump();
}

// Numbers are cut toward zero and must then fit int64: 7.9 gives "7" and -0.5 gives "0" without a
// sign. -2^63 still fits while 2^63 does not, and 9223372036854774784 is 2^63 - 1024, the last
// double below that edge. Text is kept as written, so only empty text counts as no id.
INSTANTIATE_TEST_SUITE_P(
    Forms, IdValueTextTest,
    ::testing::Values(IdCase{"Integer", 7, "7"}, IdCase{"Zero", 0, "0"}, IdCase{"NegativeInteger", -3, "-3"},
                      IdCase{"Unsigned", json::Value(uint64_t{123456}), "123456"},
                      IdCase{"UnsignedAboveInt64", json::Value(uint64_t{9223372036854775808u}), std::nullopt},
                      IdCase{"Int64Max", json::Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
                      IdCase{"WholeDouble", 123456.0, "123456"}, IdCase{"FractionCutDown", 7.9, "7"},
                      IdCase{"NegativeFractionCutTowardZero", -3.7, "-3"}, IdCase{"SmallNegativeFraction", -0.5, "0"},
                      IdCase{"LargestDoubleBelowTwoPow63", 9223372036854774784.0, "9223372036854774784"},
                      IdCase{"TwoPow63", 9223372036854775808.0, std::nullopt},
                      IdCase{"MinusTwoPow63", -9223372036854775808.0, "-9223372036854775808"},
                      IdCase{"BelowInt64", -1e19, std::nullopt}, IdCase{"Huge", 1e300, std::nullopt},
                      IdCase{"Infinity", kInf, std::nullopt}, IdCase{"MinusInfinity", -kInf, std::nullopt},
                      IdCase{"NaN", kNaN, std::nullopt}, IdCase{"Text", "abc", "abc"}, IdCase{"DigitText", "7", "7"},
                      IdCase{"TextKeptAsItIs", "007", "007"}, IdCase{"PaddedTextKept", " 7", " 7"},
                      IdCase{"EmptyText", "", std::nullopt}, IdCase{"Null", nullptr, std::nullopt},
                      IdCase{"True", true, std::nullopt}, IdCase{"False", false, std::nullopt},
                      IdCase{"List", json::Value::array({7}), std::nullopt},
                      IdCase{"Object", json::Map({{"id", 7}}), std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ReplyIdTextTest, MessagesWithoutAnIdCarryNone) {
  // The id is looked up on an object only and under the exact key, so a list around such an object
  // has none. Bare 7 and "7" have none either, though IdValueText reads both as "7".
  const json::Value messages[] = {
      json::Map({{"ok", 1}}), json::Map({{"ID", 7}}), json::Value::array({json::Map({{"id", 7}})}),
      json::Value(7),         json::Value("7"),       json::Value(),
  };
  for (const auto& m : messages) EXPECT_EQ(ReplyIdText(m), std::nullopt) << m.dump();
}

TEST(ReplyIdTextTest, ParsedNumbersReadLikeTheRequestIdsTheyEcho) {
  // After the decoder every number is a double; the text must still equal the request's.
  const uint32_t ids[] = {0, 1, 999999, 4294967295u};
  for (uint32_t id : ids) {
    const std::string text = IdText(id);
    EXPECT_EQ(text, std::to_string(id));
    EXPECT_EQ(ReplyIdText(json::Parse(R"({"id":)" + text + "}")), text);
    // A board may quote the id it echoes; the text must come out the same.
    EXPECT_EQ(ReplyIdText(json::Parse(R"({"id":")" + text + R"("})")), text);
  }
}

}  // namespace
}  // namespace vm::board
