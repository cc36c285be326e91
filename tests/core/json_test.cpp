/*
 * Checks how JSON values are read, mended, sorted and written, in Dump's compact form and in
 * FormatV's plain text form. Parsed objects come out with sorted keys and their numbers as
 * doubles, whereas a Value::object filled in code keeps the order in which its keys were set.
 * Parse throws on bad text, while TryParse returns nothing and puts a short message in err. Many
 * expectations compare whole strings, so a change in number format, escaping or error wording
 * shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/json_write.h"

namespace vm::json {
namespace {

TEST(JsonDump, NumbersEscapesAndOrder) {
  struct Case {
    Value value;
    std::string want;
  };
  // Numbers are written in full up to 1e20 and down to 0.000001, and with an exponent beyond that.
  // The characters <, > and & and U+2028 are escaped, while Cyrillic text stays as it is. Map
  // sorts by byte, which puts "B" before "a".
  const std::vector<Case> cases = {
      {3.0, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e6, "1000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {Value(int64_t{42}), "42"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {std::string("\x01"), R"("\u0001")"},
      {std::string("bad \xff byte"), "\"bad \xEF\xBF\xBD byte\""},
      {std::string("\xE2\x80\xA8"), R"("\u2028")"},
      {"кирилица", "\"кирилица\""},
      {Map({{"b", 1}, {"a", 2}, {"B", 3}}), R"({"B":3,"a":2,"b":1})"},
      {Value::array({1, "x", nullptr, true}), R"([1,"x",null,true])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.value), c.want) << c.want;
}

TEST(JsonDump, RecordsKeepFieldOrder) {
  Value rec = Value::object();
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(Dump(rec), R"({"zeta":1,"alpha":2})");
}

TEST(JsonDump, RefusesNaNAndInfinity) {
  EXPECT_THROW(Dump(std::numeric_limits<double>::quiet_NaN()), EncodeError);
  // The value that cannot be written sits inside a list, so the refusal must reach the caller from
  // nested values too.
  EXPECT_THROW(Dump(Value::array({std::numeric_limits<double>::infinity()})), EncodeError);
}

TEST(JsonParse, DynamicValuesAreMapsOfDoubles) {
  Value v = Parse(R"({"z":1,"a":{"y":2,"b":[3,4.5]}})");
  // Even a number written without a fraction is held as a double; Dump still writes it as 1, not
  // 1.0.
  EXPECT_TRUE(v["z"].is_number_float());
  EXPECT_EQ(Dump(v), R"({"a":{"b":[3,4.5],"y":2},"z":1})");
  // Invalid UTF-8 from outside is replaced, never thrown.
  Value s = Parse("\"a\xC3\x28z\"");
  // 0xC3 opens a two-byte sequence that '(' cannot continue, so only 0xC3 is replaced and the '('
  // survives.
  EXPECT_EQ(s.get<std::string>(), "a\xEF\xBF\xBD(z");
}

TEST(JsonParse, InvalidSequencesAreMendedWhereverTheyStand) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;
    std::string mended;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x8C\xB1", "gr\xC3\xBCn \xE2\x82\xAC \xF0\x9F\x8C\xB1"},
      {"\xFF"
       "abc",
       r + "abc"},                                      // a bad first byte
      {"abc\xC3", "abc" + r},                           // cut short at the end
      {"a\xE2\x82z", "a" + r + r + "z"},                // cut short inside, each byte replaced
      {"\xC0\xAF", r + r},                              // an overlong form
      {"x\xED\xA0\x80y", "x" + r + r + r + "y"},        // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},              // past U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)}  // NUL is a valid byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.text), c.mended) << Dump(Value(c.mended));
    // A text counts as valid exactly when mending leaves it unchanged.
    EXPECT_EQ(IsValidUtf8(c.text), c.text == c.mended);
    // A parsed string is mended the same way, whether or not the text needed it.
    if (c.text.find('\0') == std::string::npos) {
      // The NUL case is left out because JSON does not allow a raw control character inside a
      // string.
      EXPECT_EQ(Parse("\"" + c.text + "\"").get<std::string>(), c.mended);
    }
  }
}

TEST(JsonParse, ErrorsAreShortMessages) {
  std::string err;
  EXPECT_FALSE(TryParse("", &err));
  // Empty input has a message of its own, not the parser's wording.
  EXPECT_EQ(err, "EOF");
  EXPECT_FALSE(TryParse("{\"a\":", &err));
  // The JSON library opens its messages with a bracketed exception name, which must not reach the
  // caller.
  EXPECT_EQ(err.find("[json.exception"), std::string::npos);
  EXPECT_FALSE(err.empty());
}

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(JsonParse, NestingBeyondTheLimitFailsLikeASyntaxError) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t maxDepth;
    std::string error;  // empty: parses
  };
  // The 257th bracket is the first one refused, so every deeper run of lists gives this same
  // message, even one that is never closed: reading stops before the missing end is noticed.
  const std::string tooDeep256 =
      "parse error at line 1, column 257: syntax error while parsing value - nesting deeper than 256 levels";
  // Columns follow from the repeated piece. {"a": has five characters, so the 257th object opens
  // at 256 * 5 + 1 = 1281. {"k":[ has six characters for two levels, so 128 of them use up the
  // limit and the next brace stands at 768 + 1 = 769. In the multi-line case the fourth bracket
  // follows three spaces, hence column 4.
  const std::vector<Case> cases = {
      {"lists at the limit", Repeat("[", 256) + Repeat("]", 256), kMaxParseDepth, ""},
      {"objects at the limit", Repeat(R"({"a":)", 255) + "{}" + Repeat("}", 255), kMaxParseDepth, ""},
      {"lists one past the limit", Repeat("[", 257) + Repeat("]", 257), kMaxParseDepth, tooDeep256},
      {"300 lists", Repeat("[", 300) + Repeat("]", 300), kMaxParseDepth, tooDeep256},
      {"100000 lists", Repeat("[", 100000) + Repeat("]", 100000), kMaxParseDepth, tooDeep256},
      {"100000 lists never closed", Repeat("[", 100000), kMaxParseDepth, tooDeep256},
      {"300 objects", Repeat(R"({"a":)", 300) + "1" + Repeat("}", 300), kMaxParseDepth,
       "parse error at line 1, column 1281: syntax error while parsing value - nesting deeper than 256 levels"},
      {"100000 objects and lists", Repeat(R"({"k":[)", 50000) + Repeat("]}", 50000), kMaxParseDepth,
       "parse error at line 1, column 769: syntax error while parsing value - nesting deeper than 256 levels"},
      {"brackets inside strings do not count", R"([["[[[[", {"k":"{{{{\"{"}]])", 3, ""},
      {"the place is counted in lines", "[\n [\n  [\n   [1]]]]", 3,
       "parse error at line 4, column 4: syntax error while parsing value - nesting deeper than 3 levels"},
      {"an earlier syntax error is reported first", "[[x" + Repeat("[", 300), kMaxParseDepth,
       "parse error at line 1, column 3: syntax error while parsing value - invalid literal; last read: '[[x'"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto v = TryParse(c.text, &err, c.maxDepth);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << c.name << ": " << err;
    } else {
      EXPECT_FALSE(v.has_value()) << c.name;
      EXPECT_EQ(err, c.error) << c.name;
      // Parse is called without a depth, so it can only be held to the cases that use the default
      // limit.
      if (c.maxDepth == kMaxParseDepth) {
        EXPECT_THROW(Parse(c.text), ParseError) << c.name;
      }
    }
  }
}

TEST(JsonParse, KeysAreSortedAndTheLastOfARepeatedKeyCounts) {
  Value v = Parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":3},"b":2,"B":0})");
  EXPECT_EQ(Dump(v), R"({"B":0,"a":{"c":3,"z":[{"x":2,"y":1}]},"b":2})");
  EXPECT_TRUE(v["b"].is_number_float());
  EXPECT_TRUE(v["a"]["z"][0]["x"].is_number_float());

  // A large object is built without searching its members one by one for each new key.
  std::string text = "{";
  // Keys arrive from k99999 down to k0, so the member expected first is the last one read.
  // Searching all earlier members for each new key would take about five billion comparisons.
  for (int i = 99999; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "}");
  Value big = Parse(text);
  ASSERT_EQ(big.size(), 100000u);
  EXPECT_EQ(big.begin().key(), "k0");
  EXPECT_EQ(big["k99999"].get<double>(), 99999.0);
}

// Values built in code are not bound by the parse limit: the walks must not recurse over them.
TEST(JsonWalks, ValuesFarDeeperThanTheParseLimit) {
  constexpr std::size_t kDepth = 100000;
  struct Case {
    const char* name;
    bool object;
    std::string dumped;
    std::string formatted;
  };
  const std::vector<Case> cases = {
      {"lists", false, Repeat("[", kDepth) + "null" + Repeat("]", kDepth),
       Repeat("[", kDepth) + "<nil>" + Repeat("]", kDepth)},
      {"objects", true, Repeat(R"({"k":)", kDepth) + "null" + Repeat("}", kDepth),
       Repeat("map[k:", kDepth) + "<nil>" + Repeat("]", kDepth)},
  };
  for (const auto& c : cases) {
    // Starts as null, the innermost value, and is wrapped from the inside out.
    Value v;
    for (std::size_t i = 0; i < kDepth; ++i) {
      Value outer = c.object ? Value::object() : Value::array();
      if (c.object) {
        // Moving keeps each wrap cheap; a copy would duplicate the whole nest built so far on
        // every round.
        outer["k"] = std::move(v);
      } else {
        outer.push_back(std::move(v));
      }
      v = std::move(outer);
    }
    // Compared inside EXPECT_TRUE so that a failure prints only the case name and not strings of
    // hundreds of thousands of characters.
    EXPECT_TRUE(Dump(v) == c.dumped) << c.name;
    EXPECT_TRUE(FormatV(v) == c.formatted) << c.name;
    // Each object here has a single key, so sorting must walk the full depth and leave the text
    // unchanged.
    SortKeys(v);
    EXPECT_TRUE(Dump(v) == c.dumped) << c.name;
  }
}

TEST(JsonFormatV, DefaultTextForms) {
  struct Case {
    Value value;
    std::string want;
  };
  // Unlike Dump, this form switches to an exponent already at 1e6 and below 0.0001, with at least
  // two exponent digits. Strings lose their quotes, null becomes <nil>, list elements are parted
  // by spaces, and map keys appear sorted although "k" is given first.
  const std::vector<Case> cases = {
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {3.0, "3"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-42.25, "-42.25"},
      {Value(int64_t{7}), "7"},
      {true, "true"},
      {nullptr, "<nil>"},
      {"text", "text"},
      {Value::array({"a", "b"}), "[a b]"},
      {Value::array({1.0, Value::array({2.0, 3.0})}), "[1 [2 3]]"},
      {Map({{"k", 1.0}, {"a", "x"}}), "map[a:x k:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatV(c.value), c.want) << c.want;
}

}  // namespace
}  // namespace vm::json

namespace vm::json {
namespace {
TEST(JsonMap, SettingAKeyKeepsNestedRecordsInFieldOrder) {
  Value rec = Value::object();
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  Value m = Map({{"b", rec}});
  MapSet(m, "a", 3);
  MapSet(m, "b", rec);
  // "a" lands before "b" although it was set later, and setting "b" again replaces its value
  // rather than adding a member. The sorting stops at the outer map: inside "b", "zeta" still
  // comes before "alpha".
  EXPECT_EQ(Dump(m), R"({"a":3,"b":{"zeta":1,"alpha":2}})");
}
}  // namespace
}  // namespace vm::json
