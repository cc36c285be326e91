// The answer-buffer writer against json::Dump: for every kind of value the two must give the same
// bytes, and refuse the same values.
#include "core/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vm::json {
namespace {

// The buffer starts with text in it, so a writer that clears or overwrites what the caller already
// has is caught as well. substr(7) drops the seven characters of "prefix:" and leaves what
// AppendJson added.
std::string Written(const Value& v) {
  std::string out = "prefix:";
  AppendJson(out, v);
  return out.substr(7);
}

TEST(JsonWriteTest, ValuesAreWrittenAsDumpWritesThem) {
  // Dump supplies the expected text, so a change to its format moves both sides of the comparison.
  // 0.0 and -0.0 compare equal as doubles but are separate cases because the sign can show in the
  // text. 9007199254740993.0 is one above 2^53, which a double cannot hold, so the value tested is
  // 9007199254740992.
  const Value cases[] = {
      nullptr,
      true,
      false,
      0,
      -7,
      int64_t{std::numeric_limits<int64_t>::min()},
      uint64_t{std::numeric_limits<uint64_t>::max()},
      0.0,
      -0.0,
      1.0,
      -1.0,
      0.1,
      1.5,
      -2.25,
      1800.0,
      1e15,
      1e15 - 1,
      9007199254740993.0,
      123456789012345678.0,
      1e20,
      1e21,
      -1e21,
      1.7976931348623157e308,
      1e-6,
      1e-7,
      -0.000001,
      5e-324,
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "lines\n\r\t and \b\f controls \x01\x1f del \x7f",
      "<tag> & more",
      "utf-8 é ü € 𝄞",
      "separators \xE2\x80\xA8 and \xE2\x80\xA9",
      "invalid \xff byte, cut \xE2\x82 sequence, overlong \xC0\xAF, surrogate \xED\xA0\x80",
      "truncated at the end \xF0\x9F",
      Value::array(),
      Value::object(),
      Value::array({1, "two", nullptr, Value::array({Value::object({{"k", 3.5}})})}),
      Value::object({{"b", 1}, {"a", Value::object({{"<x>", "y"}})}, {"\xff", true}}),
  };
  for (const auto& v : cases) EXPECT_EQ(Written(v), Dump(v)) << Dump(v);
}

TEST(JsonWriteTest, DeepValuesAreWrittenWithoutRecursion) {
  Value v = 1;
  // Each pass puts the value so far into a new one-element array, ending with 1 inside 100000
  // arrays. The moves matter: copying the nest on each pass would make the loop quadratic.
  for (int i = 0; i < 100000; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  EXPECT_EQ(Written(v), Dump(v));
}

TEST(JsonWriteTest, NumbersJsonCannotCarryAreRefused) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_THROW(AppendJsonNumber(out, d), EncodeError);
    EXPECT_THROW(Dump(Value(d)), EncodeError);
    // EXPECT_THROW does not hand over the exception, so both calls are made again here to compare
    // the two messages.
    try {
      AppendJsonNumber(out, d);
    } catch (const EncodeError& mine) {
      try {
        (void)Dump(Value(d));
      } catch (const EncodeError& theirs) {
        EXPECT_STREQ(mine.what(), theirs.what());
      }
    }
  }
}

TEST(JsonWriteTest, ObjectWriterKeepsTheOrderOfItsCalls) {
  std::string out;
  ObjectWriter w(out);
  // The keys are not in alphabetical order, so the comparison fails if just one side sorts them.
  w.Str("id", "a<b").Int("n", -3).Num("x", 0.5).Bool("on", true).Null("none").Json("list", Value::array({1, 2}));
  w.Raw("raw", "{\"k\":1}");
  // Key returns the buffer to append to, so the value has to be written before the next call on w.
  AppendJsonNumber(w.Key("later"), 2.0);
  w.End();
  Value same = Value::object();
  same["id"] = "a<b";
  same["n"] = -3;
  same["x"] = 0.5;
  same["on"] = true;
  same["none"] = nullptr;
  same["list"] = Value::array({1, 2});
  same["raw"] = Value::object({{"k", 1}});
  same["later"] = 2.0;
  EXPECT_EQ(out, Dump(same));
  std::string empty;
  ObjectWriter(empty).End();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace vm::json
