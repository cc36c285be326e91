// Filling "$CHANNEL", "$GAIN" and "$ADDR" into command templates, and handing "$VALUE" on.
#include "hardware/substitution.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "board/runtime_substitution.h"
#include "core/json.h"

namespace vm::hardware {
namespace {

using json::Value;

// Same JSON kind and value: the integer 3 and the text "3" differ, and so do 2 and 2.5.
::testing::AssertionResult SameValue(const Value& got, const Value& want) {
  // JSON numbers compare by value under ==, so an integer 3 would pass for a float 3.0; the kind
  // checks catch that. Null, list and object have no check of their own here and are told apart by
  // == itself.
  const bool same_kind = got.is_string() == want.is_string() && got.is_boolean() == want.is_boolean() &&
                         got.is_number_integer() == want.is_number_integer() &&
                         got.is_number_float() == want.is_number_float();
  if (same_kind && got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got.dump() << " (" << got.type_name() << "), want " << want.dump()
                                       << " (" << want.type_name() << ")";
}

// The expected result is a JSON value rather than text, so a row fixes the kind as well as the
// content: 3 and "3" are different expectations.
struct VarsCase {
  const char* name;
  const char* text;
  Value vars;
  Value want;
};

// GoogleTest finds this through the argument's namespace and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const VarsCase& c, std::ostream* os) { *os << c.name; }

class SubstituteVariablesTest : public ::testing::TestWithParam<VarsCase> {};

TEST_P(SubstituteVariablesTest, Substitutes) {
  const VarsCase& c = GetParam();
  // Copied before the call, so the last check can show that substitution leaves the caller's
  // variables unchanged.
  const Value before = c.vars;
  EXPECT_TRUE(SameValue(SubstituteVariables(c.text, c.vars), c.want)) << c.text;
  EXPECT_EQ(c.vars, before);
}

const Value kChannel3 = json::Map({{"channel", 3}});

// Placeholders are filled first as text, with numbers cut to integers, and a text that is wholly
// one {{ }} is then evaluated. AdcConfigByte: (4 + 2) * 16 = 96, 128 | 96 = 224, then | 2 and | 1
// give 227. Mcp3424ConfigByte: 128 | 32 | 8 | 2 = 170, although its variables are floats. 7 / 2
// gives 3.5 and is cut to 3. If evaluation fails, the text comes back with its placeholders
// already filled, hence "{{ 3 / 0 }}". Anything outside the braces, even one leading space, keeps
// the whole a text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubstituteVariablesTest,
    ::testing::Values(
        VarsCase{"AdcConfigByte", "{{ 128 | ((4 + $CHANNEL) * 16) | ($GAIN * 2) | 1 }}",
                 json::Map({{"channel", 2}, {"gain", 1}}), 227},
        VarsCase{"Mcp3424ConfigByte", "{{ 128 | ($CHANNEL * 32) | 8 | $GAIN }}",
                 json::Map({{"channel", 1.0}, {"gain", 2.0}}), 170},
        VarsCase{"ExpressionGivesInteger", "{{ $CHANNEL - 1 }}", kChannel3, 2},
        VarsCase{"PlaceholderAloneStaysText", "$CHANNEL", kChannel3, "3"},
        VarsCase{"EveryOccurrence", "$CHANNEL-$CHANNEL", kChannel3, "3-3"},
        VarsCase{"FloatChannelTruncated", "$CHANNEL", json::Map({{"channel", 2.9}}), "2"},
        VarsCase{"NegativeFloatTruncatedTowardZero", "$CHANNEL", json::Map({{"channel", -2.9}}), "-2"},
        VarsCase{"HugeFloatClamped", "$CHANNEL", json::Map({{"channel", 1e300}}), "9223372036854775807"},
        VarsCase{"UnsignedChannel", "$CHANNEL", json::Map({{"channel", std::uint64_t{5}}}), "5"},
        VarsCase{"AddressInExpression", "{{ $ADDR + 1 }}", json::Map({{"addr", 104}}), 105},
        VarsCase{"ValueLeftForDriver", "{{ $VALUE == 1 ? 65280 : 0 }}", kChannel3, "{{ $VALUE == 1 ? 65280 : 0 }}"},
        VarsCase{"ValueLeftButOthersFilled", "{{ ($VALUE >> $CHANNEL) & 15 }}", kChannel3, "{{ ($VALUE >> 3) & 15 }}"},
        VarsCase{"MissingAddrStays", "$ADDR/$CHANNEL", kChannel3, "$ADDR/3"},
        VarsCase{"TextGainStays", "$CHANNEL:$GAIN", json::Map({{"channel", 1}, {"gain", "2"}}), "1:$GAIN"},
        VarsCase{"BoolGainStays", "$GAIN", json::Map({{"gain", true}}), "$GAIN"},
        VarsCase{"NullGainStays", "$GAIN", json::Map({{"gain", nullptr}}), "$GAIN"},
        VarsCase{"UnfilledExpressionStaysText", "{{ $CHANNEL - 1 }}", json::Map(), "{{ $CHANNEL - 1 }}"},
        VarsCase{"VarsNotAMap", "$CHANNEL", Value(), "$CHANNEL"},
        VarsCase{"CaseSensitive", "$channel $Channel", kChannel3, "$channel $Channel"},
        VarsCase{"FloatResultTruncated", "{{ 7 / 2 }}", json::Map(), 3},
        VarsCase{"NegativeFloatResultTruncated", "{{ -7 / 2 }}", json::Map(), -3},
        VarsCase{"HugeResultClamped", "{{ 1e30 }}", json::Map(), std::numeric_limits<std::int64_t>::max()},
        VarsCase{"BooleanResult", "{{ $CHANNEL == 3 }}", kChannel3, true},
        VarsCase{"TextResult", "{{ $CHANNEL > 2 ? 'high' : 'low' }}", kChannel3, "high"},
        VarsCase{"InnerTextNotTrimmed", "{{$CHANNEL}}", kChannel3, 3},
        VarsCase{"FailingExpressionStaysText", "{{ $CHANNEL / 0 }}", kChannel3, "{{ 3 / 0 }}"},
        VarsCase{"EmptyBraces", "{{}}", kChannel3, "{{}}"},
        VarsCase{"LeadingSpaceIsNotAnExpression", " {{ 1 }}", json::Map(), " {{ 1 }}"},
        VarsCase{"TrailingTextIsNotAnExpression", "{{ 1 }} ms", json::Map(), "{{ 1 }} ms"},
        VarsCase{"TwoExpressionsStayText", "{{ 1 }}{{ 2 }}", json::Map(), "{{ 1 }}{{ 2 }}"},
        VarsCase{"PlainText", "read", kChannel3, "read"}));

TEST(DuplicateAndSubstituteTest, SubstitutesCopyAndLeavesSourceAlone) {
  const Value steps = json::Parse(R"([{"op": "write", "data": [1, "{{ $CHANNEL - 1 }}"]}, 7])");
  const Value before = steps;
  const Value vars = json::Map({{"channel", 3}});
  Value got = DuplicateAndSubstitute(steps, vars);
  // The source names op before data, but the expected text has data first: parsed objects come out
  // with sorted keys, while one built member by member keeps its insertion order, as the next test
  // relies on.
  EXPECT_EQ(json::Dump(got), R"([{"data":[1,2],"op":"write"},7])");
  EXPECT_TRUE(got[0]["data"][1].is_number_integer());
  EXPECT_EQ(steps, before);
}

// With channel 1 and gain 2 the expression in data is 128 | 32 | 8 | 2 = 170. A bare "$ADDR"
// becomes the text "104", while "{{ $CHANNEL }}" becomes the integer 1. Filling goes one list deep
// inside an object step and no further.
TEST(DuplicateAndSubstituteTest, TreatsMembersByKind) {
  // Member order is kept as the source has it.
  Value step = Value::object();
  step["op"] = "write";
  step["data"] = json::Parse(R"([1, "{{ 128 | ($CHANNEL * 32) | 8 | $GAIN }}", 131, "$VALUE",
                                 ["$CHANNEL"], {"x": "$CHANNEL"}, "plain"])");
  step["addr"] = "$ADDR";
  step["bit"] = "{{ $CHANNEL }}";
  step["delay"] = 70;
  step["nested"] = json::Map({{"x", "$CHANNEL"}});
  step["flag"] = true;
  step["label"] = "read";
  const Value steps = Value::array(
      {step, json::Map({{"op", "read"}, {"count", 3}}), "$CHANNEL", 7, nullptr, Value::array({"$CHANNEL"})});
  const Value vars = json::Map({{"addr", 104}, {"channel", 1}, {"gain", 2}});

  Value got = DuplicateAndSubstitute(steps, vars);

  // Stops the test on a wrong size, since the checks below index up to element 5.
  ASSERT_EQ(got.size(), steps.size());
  // Texts with placeholders in the step and in its lists are filled; lists and objects inside a
  // list, nested objects and non-object steps are taken over as they are.
  EXPECT_EQ(json::Dump(got[0]),
            R"({"op":"write","data":[1,170,131,"$VALUE",["$CHANNEL"],{"x":"$CHANNEL"},"plain"],)"
            R"("addr":"104","bit":1,"delay":70,"nested":{"x":"$CHANNEL"},"flag":true,"label":"read"})");
  EXPECT_EQ(got[1], steps[1]);
  EXPECT_EQ(got[2], "$CHANNEL");
  EXPECT_EQ(got[3], 7);
  EXPECT_TRUE(got[4].is_null());
  EXPECT_EQ(got[5], steps[5]);
}

// An empty list comes back as an empty list, not as null. A value that is no list is returned
// unchanged, even a text holding a placeholder that could be filled.
TEST(DuplicateAndSubstituteTest, NonListsAndEmptyLists) {
  const Value vars = json::Map({{"channel", 1}});
  EXPECT_EQ(DuplicateAndSubstitute(Value::array(), vars), Value::array());
  EXPECT_EQ(DuplicateAndSubstitute(Value("$CHANNEL"), vars), Value("$CHANNEL"));
  EXPECT_TRUE(DuplicateAndSubstitute(Value(), vars).is_null());
}

// Two passes in sequence: the first fills the channel and leaves "{{ $VALUE == 3 ? 65280 : 0 }}",
// because $VALUE is not yet known. The second puts in the value and evaluates, so 3 gives 65280
// and 1 gives 0.
TEST(SubstitutionTest, DriverFinishesWhatTheServiceLeft) {
  const Value vars = json::Map({{"channel", 3}});
  Value left = SubstituteVariables("{{ $VALUE == $CHANNEL ? 65280 : 0 }}", vars);
  // Reading a non-text value as std::string would throw, so the kind is settled before the second
  // pass.
  ASSERT_TRUE(left.is_string());
  EXPECT_TRUE(SameValue(board::SubstituteRuntimeVariable(left.get<std::string>(), 3), 65280));
  EXPECT_TRUE(SameValue(board::SubstituteRuntimeVariable(left.get<std::string>(), 1), 0));
}

}  // namespace
}  // namespace vm::hardware
