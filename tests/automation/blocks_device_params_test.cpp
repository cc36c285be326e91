/*
 * Pins the helpers that turn raw JSON params and durations into typed values: unit conversion,
 * seconds as a double, a sorted map builder, number extraction and a reader that decodes fields by
 * name. The tests call them directly, without an engine or a run. Error texts are compared word
 * for word, since the block factories' messages carry such texts on to the user.
 */
#include "automation/blocks/device_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vm::automation {
namespace {

using std::chrono::milliseconds;

// The result is cut, not rounded: 10.9 ms gives 10, and 0.7 s lands just under 700 and gives 699.
// Unknown units and values that are not finite give 0, while huge finite ones are clamped to
// 9.2e12 ms, which is 9.2e18 ns and just below the 64-bit limit of about 9.22e18.
TEST(TimeUnitDuration, ConvertsTheTimeUnitsToWholeMilliseconds) {
  struct Case {
    const char* unit;
    double value;
    std::int64_t wantMs;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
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
  // Compared exactly: one nanosecond must survive the conversion to a double.
  EXPECT_EQ(Seconds(std::chrono::nanoseconds(1)), 1e-9);
  EXPECT_EQ(Seconds(std::chrono::nanoseconds::zero()), 0.0);
}

TEST(DeviceMapBuilder, SortsTheKeysAndKeepsTheLaterValueOfAKeySetTwice) {
  MapBuilder b;
  b.Set("zeta", 1).Set("alpha", "a").Set("mid", json::Value::object()).Set("alpha", "b");
  const json::Value m = b.Build();
  EXPECT_EQ(json::Dump(m), R"({"alpha":"b","mid":{},"zeta":1})");
  EXPECT_EQ(m, json::Map({{"zeta", 1}, {"alpha", "b"}, {"mid", json::Value::object()}}));
  // Build hands over the contents and leaves the builder empty, so a second call gives an empty
  // object and not the same map again.
  EXPECT_EQ(b.Build(), json::Value::object());
}

// An integer is widened to a double, but text that looks like a number, a bool and null are
// refused.
TEST(ExtractValue, OnlyNumbersCount) {
  EXPECT_EQ(*ExtractValue(json::Value(2.5)), 2.5);
  EXPECT_EQ(*ExtractValue(json::Value(3)), 3.0);
  for (const json::Value& v : {json::Value(), json::Value("2.5"), json::Value(true)}) {
    Result<double> r = ExtractValue(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "not a float");
  }
}

// Keys match in any case, and null leaves the field as it was. An integer field takes 3.0 but
// neither 1.5 nor 1e19, which is beyond 64 bits. With two bad fields, the error of the one read
// first is reported, as the case with "t" and "b" shows.
TEST(ParamReader, ReadsByTheDecodersRules) {
  struct Case {
    const char* params;
    const char* wantError;  // empty: decodes
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json::Value params = json::Parse(c.params);
    ParamReader r(params, "P");
    std::int64_t n = 0;
    std::string t;
    bool b = false;
    r.Int("n", n);
    r.Text("t", t);
    r.Bool("b", b);
    // The reads themselves report nothing; a failure is kept in the reader and comes out here, so
    // a caller must not use the fields before checking Done.
    Status s = r.Done();
    if (*c.wantError == '\0') {
      EXPECT_TRUE(s.ok()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), c.wantError);
    }
  }
}

}  // namespace
}  // namespace vm::automation
