/*
 * Covers the shared helpers with which blocks decode their JSON parameters and build JSON results.
 * A ParamReader wraps one parsed value and the type name used in its messages, fills caller-owned
 * variables field by field, and gives its verdict in Done, which therefore comes after the reads.
 * MapBuilder works the other way round, collecting keys through Add and handing over the finished
 * object in Take. The rest pins down unit conversion, numeric extraction and fixed formatting,
 * with results compared exactly rather than within a tolerance.
 */
#include "automation/blocks/block_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vm::automation {
namespace {

using std::chrono::milliseconds;

TEST(TimeUnitDuration, ConvertsTheTimeUnitsToWholeMilliseconds) {
  struct Case {
    const char* unit;
    double value;
    std::int64_t wantMs;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions are cut, not rounded: 10.9 ms gives 10. An unknown unit, NaN and infinity give zero,
  // while a huge finite value is clamped instead. The clamp of 9.2e12 ms equals 9.2e18 ns, just
  // under the signed 64-bit limit of about 9.22e18.
  const std::vector<Case> cases = {
      {"sec", 1.5, 1500},
      {"min", 1.5, 90000},
      {"hours", 2, 7'200'000},
      {"ms", 10.9, 10},
      {"", 10, 10},       // no unit is milliseconds
      {"sec", 0.7, 699},  // through the base unit, as the conversion service computes it
      {"sec", -2, -2000},
      {"weeks", 1, 0},
      {"SEC", 1, 0},  // unit names are exact
      {"sec", nan, 0},
      {"sec", inf, 0},
      {"ms", nan, 0},
      {"hours", 1e300, 9'200'000'000'000},  // clamped so that it still fits in nanoseconds
      {"sec", -1e300, -9'200'000'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeUnitDuration(c.unit, c.value), milliseconds(c.wantMs)) << c.unit << " " << c.value;
  }
}

TEST(Seconds, WholeSecondsPlusTheRemainder) {
  EXPECT_EQ(Seconds(std::chrono::milliseconds(1500)), 1.5);
  EXPECT_EQ(Seconds(std::chrono::seconds(90)), 90.0);
  // One nanosecond has to survive the split into seconds and remainder, so the comparison is
  // exact.
  EXPECT_EQ(Seconds(std::chrono::nanoseconds(1)), 1e-9);
  EXPECT_EQ(Seconds(std::chrono::nanoseconds::zero()), 0.0);
}

TEST(ExtractValue, OnlyNumbersCount) {
  EXPECT_EQ(*ExtractValue(json::Value(2.5)), 2.5);
  EXPECT_EQ(*ExtractValue(json::Value(3)), 3.0);
  // A numeric text is not parsed and a boolean does not count as 0 or 1; both fail with the same
  // message as null.
  for (const json::Value& v : {json::Value(), json::Value("2.5"), json::Value(true)}) {
    Result<double> r = ExtractValue(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "not a float");
  }
}

TEST(ParamReader, ReadsByTheDecodersRules) {
  struct Case {
    const char* params;
    const char* wantError;  // empty: decodes
  };
  // Keys match whatever their case, 3.0 counts as an int because it has no fraction, and null
  // leaves the variable as it was. 1e19 is whole but exceeds the 64-bit limit of about 9.22e18, so
  // it is refused. With both t and b wrong, the error names t, which is read first.
  const std::vector<Case> cases = {
      {R"({"n": 3, "t": "x", "b": true})", ""},
      {R"({"N": 3.0, "T": null})", ""},
      {"null", ""},
      {R"({"n": 1.5})", "json: cannot unmarshal number 1.5 into field P.n of type int"},
      {R"({"n": 1e19})", "json: cannot unmarshal number 1e+19 into field P.n of type int"},
      {R"({"n": "3"})", "json: cannot unmarshal string into field P.n of type int"},
      {R"({"t": 1, "b": "no"})", "json: cannot unmarshal number 1 into field P.t of type string"},
      {R"({"b": 0})", "json: cannot unmarshal number 0 into field P.b of type bool"},
      {"[1]", "json: cannot unmarshal array into value of type P"},
      {R"({"x": "1"})", "json: cannot unmarshal string into field P.x of type float64"},
      {R"({"o": true})", "json: cannot unmarshal bool into field P.o of type float64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json::Value params = json::Parse(c.params);
    ParamReader r(params, "P");
    std::int64_t n = 0;
    std::string t;
    bool b = false;
    double x = 0;
    std::optional<double> o;
    r.Int("n", n);
    r.Text("t", t);
    r.Bool("b", b);
    r.Number("x", x);
    r.Number("o", o);
    // Errors from the reads above surface here, and a single message stands for the whole decode.
    Status s = r.Done();
    if (*c.wantError == '\0') {
      EXPECT_TRUE(s.ok()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.wantError);
    }
  }
}

TEST(ParamReader, AnOptionalNumberStaysUnsetWhenAbsentOrNull) {
  for (const char* text : {"{}", R"({"o": null})", "null"}) {
    const json::Value params = json::Parse(text);
    ParamReader r(params, "P");
    std::optional<double> o;
    r.Number("o", o);
    EXPECT_TRUE(r.Done().ok()) << text;
    EXPECT_FALSE(o.has_value()) << text;
  }
  // A given zero must stay distinguishable from an absent field, so the optional holds 0.0 here
  // instead of staying empty.
  const json::Value params = json::Parse(R"({"O": 0, "x": 2})");
  ParamReader r(params, "P");
  std::optional<double> o;
  double x = 0;
  r.Number("o", o);
  r.Number("x", x);
  ASSERT_TRUE(r.Done().ok());
  EXPECT_EQ(o, 0.0);
  EXPECT_EQ(x, 2.0);
}

TEST(MapBuilder, BuildsTheSameMapAsJsonMapWhateverTheOrderGiven) {
  const json::Value expected = json::Map({{"a", 1}, {"b", "two"}, {"leftOperandVariable", true}, {"v1", nullptr}});
  json::Value inOrder =
      MapBuilder(4).Add("a", 1).Add("b", "two").Add("leftOperandVariable", true).Add("v1", nullptr).Take();
  EXPECT_EQ(inOrder, expected);
  EXPECT_EQ(json::Dump(inOrder), json::Dump(expected));
  // The dumped text is compared as well, so the order of the Add calls must not leak into the
  // order of the keys.
  json::Value outOfOrder =
      MapBuilder(4).Add("v1", nullptr).Add("leftOperandVariable", true).Add("a", 1).Add("b", "two").Take();
  EXPECT_EQ(json::Dump(outOfOrder), json::Dump(expected));
  // For a repeated key the later value wins, and the map keeps one entry.
  json::Value repeated = MapBuilder(2).Add("a", 1).Add("a", 2).Take();
  EXPECT_EQ(repeated, json::Map({{"a", 2}}));
  EXPECT_EQ(MapBuilder(0).Take(), json::Value::object());
  // Take empties the builder but leaves it usable: a second Take gives an empty object, not null,
  // and new keys start from a clean map.
  MapBuilder reused;
  reused.Add("zeta", 1).Add("alpha", "a");
  EXPECT_EQ(json::Dump(reused.Take()), R"({"alpha":"a","zeta":1})");
  EXPECT_EQ(reused.Take(), json::Value::object());
  EXPECT_EQ(reused.Add("k", 1).Take(), json::Map({{"k", 1}}));
}

}  // namespace
}  // namespace vm::automation

namespace vm::automation {
namespace {

TEST(FormatFixed6, PrintsWhatPrintfPrints) {
  // Includes both signed zeros, tiny negatives that print as -0.000000, and 999999999.9999999,
  // where rounding to six decimals carries through all digits to 1000000000.000000.
  for (double x : {0.0, -0.0, 6.0, -0.5, 1.2346, 123456.789, -3.25, 0.1, 1e-7, -1e-7, 2.0000005e-3, 999999999.25,
                   999999999.9999999, 1e9, -1e9, 1e20, -123456789012.5, 5e-324}) {
    // The longest finite double needs 309 digits before the point; with sign, point, six decimals
    // and the terminator that is 318 characters, so 400 suffices.
    char expected[400];
    std::snprintf(expected, sizeof expected, "%f", x);
    EXPECT_EQ(FormatFixed6(x), expected) << x;
  }
}

}  // namespace
}  // namespace vm::automation
