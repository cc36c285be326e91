/*
 * Runs tables of inputs through the calibration and compensation services and compares each answer
 * with an expected number or an expected start of an error text. A row's JSON text goes through
 * Entry, the parsed entry or a null pointer goes to the service, and Check judges the Result
 * against the row's Want. Separate tests cover what tables cannot show: that outgoing and incoming
 * conversions cancel out, that malformed points are dropped, that a stored entry stays unchanged,
 * and that non-finite parameters are refused. The tests need no database, board or shared fixture.
 */
#include "hardware/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/json.h"
#include "support/non_finite.h"

namespace vm::hardware {
namespace {

// An outcome: a value, or an error text (matched as a prefix).
struct Want {
  // Decides which outcome is expected: when set, the call must succeed with this number and the
  // error text is ignored; when empty, the call must fail.
  std::optional<double> value;
  std::string error;
};
Want Val(double v) { return {v, ""}; }
Want Err(std::string prefix) { return {std::nullopt, std::move(prefix)}; }

// An ASSERT here returns from this helper alone, so the calling loop still runs its remaining
// rows. The number is compared exactly, without tolerance, which means a rounded result must be
// the same double as the literal in the table.
void Check(const Result<double>& got, const Want& want, const std::string& label) {
  if (want.value) {
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().Message();
    EXPECT_EQ(*got, *want.value) << label;
  } else {
    ASSERT_FALSE(got.ok()) << label << " answered " << *got;
    EXPECT_TRUE(got.error().HasPrefix(want.error)) << label << ": " << got.error().Message();
  }
}

// A calibration entry with the given points; "" stands for no entry at all.
std::optional<json::Value> Entry(const std::string& text) {
  // The tables hold plain C strings and cannot store a null entry, so the empty text is turned
  // into nullopt and the callers then pass nullptr.
  if (text.empty()) return std::nullopt;
  return json::Parse(text);
}

// Slope (6 - 2) / (3 - 1) = 2 through the origin, so 2 gives 4 and 10 gives 20.
constexpr const char* kLinear = R"({"points": [{"raw": 1, "value": 2}, {"raw": 3, "value": 6}]})";
// The middle point lies far off the line between the ends. Were it used, raw 2 would give 100 and
// not 4.
constexpr const char* kLinearMiddle =
    R"({"points": [{"raw": 1, "value": 2}, {"raw": 2, "value": 100}, {"raw": 3, "value": 6}]})";
// Stored out of raw order. Sorted, the segments are 0 to 5 with slope 8 and 5 to 10 with slope 12,
// so 7.5 gives 40 + 2.5 * 12 = 70. Outside the points the nearest segment is extended: 20 gives
// 100 + 10 * 12 = 220.
constexpr const char* kMulti =
    R"({"points": [{"raw": 10, "value": 100}, {"raw": 0, "value": 0}, {"raw": 5, "value": 40}]})";
// The shift is value minus raw, 20.0 - 20.5 = -0.5: 25 reads as 24.5, and a target of 24.5 goes
// back out as 25.
constexpr const char* kOffset = R"({"points": [{"raw": 20.5, "value": 20.0}], "lastCalibrated": "2024-01-01"})";
// 1 + 0.03125 = 1.03125 is exact in binary, so rounding to four decimals meets a true tie and
// shows which way halves go.
constexpr const char* kSmallOffset = R"({"points": [{"raw": 0, "value": 0.03125}]})";
constexpr const char* kPwm = R"({"points": [{"raw": 0, "value": 0}, {"raw": 255, "value": 100}]})";
// An entry that exists but has no points, which is a different case from no entry: volumetric_flow
// refuses this one in CalculateOutput but answers the target when there is none.
constexpr const char* kNoPoints = R"({"flow_rate": 2.5})";
// Points that share a raw value at the low end: the first segment has no width.
constexpr const char* kFlatStart =
    R"({"points": [{"raw": 0, "value": 0}, {"raw": 0, "value": 10}, {"raw": 5, "value": 40}]})";
// Two raws that map to the same value: fine forwards, no width backwards.
constexpr const char* kFlatValue =
    R"({"points": [{"raw": 0, "value": 0}, {"raw": 100, "value": 50}, {"raw": 200, "value": 50}]})";
// Neither strategy that fits a line can get a slope from these points, since the raw difference is
// zero.
constexpr const char* kSameRaw = R"({"points": [{"raw": 4, "value": 1}, {"raw": 4, "value": 9}]})";
// The slope is 1e300 / 1e-300, far beyond the range of a double, so finite points and a finite
// input still end in infinity.
constexpr const char* kSteep = R"({"points": [{"raw": 0, "value": 0}, {"raw": 1e-300, "value": 1e300}]})";

// Used by both directions: the input is a raw reading in the Calibrate table and a target value in
// the CalculateOutput table.
struct Case {
  const char* strategy;
  const char* entry;
  double in;
  Want want;
};

// The rows also fix the order of the checks. A non-finite input is refused even for "none" without
// an entry; next, a missing entry answers the input even for an unknown strategy; after that an
// unknown name is an error. With kFlatStart, 2.5 falls in the segment from (0, 10) to (5, 40) and
// gives 10 + 2.5 * 6 = 25, while 0 and -1 land on the segment without width.
TEST(Calibrate, Table) {
  const Case cases[] = {
      {"linear", kLinear, 2, Val(4)},
      {"linear", kLinear, 0, Val(0)},
      {"linear", kLinear, 10, Val(20)},
      {"linear", kLinearMiddle, 2, Val(4)},  // only the first and the last point count
      {"calibrated", kLinearMiddle, 10, Val(20)},
      {"linear", R"({"points": [{"raw": 1, "value": 2}]})", 7, Val(7)},
      {"linear", R"({"points": [{"raw": 0, "value": 0}, {"raw": 3, "value": 1}]})", 1, Val(0.3333)},
      {"linear", kSameRaw, 4, Err("invalid linear points: x1 == x2")},
      {"multi_point", kMulti, 2.5, Val(20)},
      {"multi_point", kMulti, 7.5, Val(70)},
      {"multi_point", kMulti, -5, Val(-40)},
      {"multi_point", kMulti, 20, Val(220)},
      {"multi_point", kMulti, 5, Val(40)},
      {"point", kMulti, 7.5, Val(70)},
      {"multi_point", R"({"points": [{"raw": 10, "value": 100}]})", 3, Val(3)},
      {"multi_point", kFlatStart, 2.5, Val(25)},
      {"multi_point", kFlatStart, 0, Err("invalid calibration points: x1 == x2 (0)")},
      {"multi_point", kFlatStart, -1, Err("invalid calibration points: x1 == x2 (0)")},
      {"multi_point", kSameRaw, 10, Err("invalid calibration points: x1 == x2 (4)")},
      {"multi_point", kSteep, 1, Err("calibrated value is not a finite number: +Inf")},
      {"pwm_mapping", kPwm, 127.5, Val(50)},
      {"pwm_mapping", kPwm, 255, Val(100)},
      {"offset", kOffset, 25, Val(24.5)},
      {"offset", kSmallOffset, 1, Val(1.0313)},         // halves away from zero
      {"offset", kSmallOffset, -1.0625, Val(-1.0313)},  // on both sides of zero
      {"offset", kNoPoints, 3.3, Val(3.3)},
      {"none", kLinear, 3.14159, Val(3.14159)},  // no rounding where nothing is computed
      {"", kLinear, 3.14159, Val(3.14159)},
      {"volumetric_flow", kNoPoints, 9, Val(9)},
      {"mystery", kLinear, 9, Err("unknown calibration strategy: mystery")},
      {"mystery", "", 9, Val(9)},  // without an entry every strategy answers the input
      {"linear", "", 9, Val(9)},
      {"linear", kLinear, kNaN, Err("input value is not a finite number: NaN")},
      {"none", "", kInf, Err("input value is not a finite number: +Inf")},
      {"offset", kOffset, -kInf, Err("input value is not a finite number: -Inf")},
  };
  CalibrationService cal;
  for (const auto& c : cases) {
    auto entry = Entry(c.entry);
    // The pointer refers into the local optional, which lives until the end of this pass of the
    // loop.
    Check(cal.Calibrate(c.strategy, entry ? &*entry : nullptr, c.in), c.want,
          std::string(c.strategy) + " of " + json::FormatNumber(c.in));
  }
}

// Here pwm_mapping reads the points backwards, from value to raw: 50 gives 50 * 255 / 100 = 127.5.
// With fewer than two points it falls back to 0..100 onto 0..255. For kFlatValue, 50 is still
// answered by the first segment, while 80 needs the last one, whose two values are equal. The
// linear and multi_point strategies pass the target through.
TEST(CalculateOutput, Table) {
  const Case cases[] = {
      {"pwm_mapping", kPwm, 50, Val(127.5)},
      {"pwm_mapping", kPwm, 120, Val(306)},        // extrapolated
      {"pwm_mapping", kNoPoints, 50, Val(127.5)},  // default 0 -> 0, 100 -> 255
      {"pwm_mapping", R"({"points": [{"raw": 10, "value": 5}]})", 100, Val(255)},
      {"pwm_mapping", kFlatValue, 25, Val(50)},
      {"pwm_mapping", kFlatValue, 50, Val(100)},
      {"pwm_mapping", kFlatValue, 80, Err("invalid calibration points: x1 == x2 (50)")},
      {"offset", kOffset, 24.5, Val(25)},
      {"offset", kSmallOffset, 1, Val(1 - 0.03125)},  // not rounded
      {"offset", kNoPoints, 24.5, Val(24.5)},
      {"volumetric_flow", kNoPoints, 10, Err("volumetric_flow requires CalculateDuration, not CalculateOutput")},
      {"volumetric_flow", "", 10, Val(10)},
      {"linear", kLinear, 4, Val(4)},
      {"multi_point", kMulti, 40, Val(40)},
      {"none", kLinear, 4, Val(4)},
      {"mystery", kLinear, 4, Val(4)},
      {"pwm_mapping", kPwm, kNaN, Err("target value is not a finite number: NaN")},
      {"none", "", kInf, Err("target value is not a finite number: +Inf")},
      {"pwm_mapping", R"({"points": [{"raw": 0, "value": 0}, {"raw": 1e300, "value": 1e-300}]})", 1,
       Err("output value is not a finite number: +Inf")},
  };
  CalibrationService cal;
  for (const auto& c : cases) {
    auto entry = Entry(c.entry);
    Check(cal.CalculateOutput(c.strategy, entry ? &*entry : nullptr, c.in), c.want,
          std::string(c.strategy) + " back from " + json::FormatNumber(c.in));
  }
}

// The strategies that change the target on the way out undo what they do on the way in.
TEST(CalibrationRoundTrip, OffsetAndPwmMappingInvert) {
  CalibrationService cal;
  const struct {
    const char* strategy;
    const char* entry;
  } cases[] = {
      {"offset", kOffset},
      {"pwm_mapping", kPwm},
      {"pwm_mapping", R"({"points": [{"raw": 40, "value": 10}, {"raw": 0, "value": 0}, {"raw": 255, "value": 100}]})"},
  };
  for (const auto& c : cases) {
    const json::Value entry = json::Parse(c.entry);
    // 130 lies above the highest calibrated value, so pwm_mapping has to extrapolate both ways:
    // kPwm turns it into raw 331.5 and back.
    for (double target : {0.0, 12.5, 50.0, 99.75, 100.0, 130.0}) {
      auto raw = cal.CalculateOutput(c.strategy, &entry, target);
      ASSERT_TRUE(raw.ok()) << raw.error().Message();
      auto back = cal.Calibrate(c.strategy, &entry, *raw);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      // Calibrate rounds to four decimals, so the way back is compared with a tolerance and not
      // exactly.
      EXPECT_NEAR(*back, target, 1e-3) << c.strategy << " " << target << " via " << *raw;
    }
  }
}

// A point counts when raw and value are both JSON numbers. The string "2", the missing value, the
// bare 7, the null and the boolean are dropped, leaving the points with raw 1 and 5; an extra
// member such as a note does no harm.
TEST(CalibrationPoints, ExtractionSkipsMalformedElements) {
  const json::Value entry = json::Parse(R"({"points": [
      {"raw": 1, "value": 10}, {"raw": "2", "value": 20}, {"raw": 3}, 7, null,
      {"raw": 4, "value": true}, {"raw": 5, "value": 50, "note": "kept"}]})");
  auto points = ExtractPoints(&entry);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].Raw, 1);
  EXPECT_EQ(points[1].Value, 50);

  for (const char* text : {R"({"points": {"raw": 1, "value": 2}})", R"({"points": null})", "{}", "[1,2]"}) {
    const json::Value e = json::Parse(text);
    EXPECT_TRUE(ExtractPoints(&e).empty()) << text;
  }
  EXPECT_TRUE(ExtractPoints(nullptr).empty());

  // Integer-typed numbers, as a caller may build the entry in code.
  json::Value ints = {{"points", {{{"raw", 0}, {"value", 0}}, {{"raw", 4}, {"value", 8}}}}};
  CalibrationService cal;
  // The slope is 8 / 4 = 2, so 3 gives 6. Integer arithmetic or a filter that accepts just
  // floating-point numbers would break this case.
  EXPECT_EQ(*cal.Calibrate("linear", &ints, 3), 6);
}

// The service gets a pointer to the caller's entry and needs the points in order. As kMulti is
// stored as 10, 0, 5, sorting it in place would change the dumped text; both directions are tried.
TEST(CalibrationPoints, SortingLeavesTheStoredEntryAlone) {
  const json::Value entry = json::Parse(kMulti);
  const std::string before = json::Dump(entry);
  CalibrationService cal;
  ASSERT_TRUE(cal.Calibrate("multi_point", &entry, 2.5).ok());
  ASSERT_TRUE(cal.CalculateOutput("pwm_mapping", &entry, 2.5).ok());
  EXPECT_EQ(json::Dump(entry), before);
}

// An empty role becomes "default", but an empty strategy stays empty and leaves a trailing colon.
TEST(CalibrationKey, RoleAndStrategy) {
  EXPECT_EQ(CalibrationKey("dosing", "volumetric_flow"), "dosing:volumetric_flow");
  EXPECT_EQ(CalibrationKey("", "linear"), "default:linear");
  EXPECT_EQ(CalibrationKey("speed", ""), "speed:");
}

struct CompCase {
  const char* type;
  const char* params;
  double value;
  double temp;
  Want want;
};

// EC is divided by 1 + coeff * (temp - 25): 1413 / (1 + 0.02 * 10) = 1177.5. With 0.04 at 0
// degrees the divisor is 0, so the temperature is refused. pH is scaled around the isopotential
// point by 298.15 / (temp + 273.15): 7 + (8 - 7) * 298.15 / 323.15 = 7.9226. The configured range
// applies to the result: 1190 at 20 degrees is below 1200, but becomes 1322.2222 and fails.
TEST(Compensate, Table) {
  const CompCase cases[] = {
      {"linear_ec", R"({"coeff": 0.02})", 1413, 35, Val(1177.5)},
      {"linear_ec", R"({"coeff": 0})", 1413, 35, Val(1177.5)},  // not above 0: the default
      {"linear_ec", "{}", 1413, 35, Val(1177.5)},
      {"linear_ec", R"({"coeff": "0.05"})", 1413, 35, Val(1177.5)},
      {"linear_ec", R"({"coeff": 0.019})", 1000, 20, Val(1104.9724)},
      {"linear_ec", "{}", 1413, 25, Val(1413)},
      {"linear_ec", R"({"coeff": 0.04})", 1413, 0, Err("invalid temperature for EC compensation: 0.00")},
      {"slope_ph", R"({"coeff": 0.003})", 8, 50, Val(7.9226)},  // "coeff" is not read for pH
      {"slope_ph", R"({"isopotential": 6})", 8, 25, Val(8)},
      {"slope_ph", R"({"isopotential": 6})", 8, 50, Val(7.8453)},
      {"slope_ph", "{}", 8, -273.15, Err("invalid temperature for pH compensation: -273.15")},
      {"slope_ph", "{}", 8, -300, Err("invalid temperature for pH compensation: -300.00")},
      {"none", R"({"targetMax": 14})", 15, 25,
       Err("input value 15.0000 is above the configured range maximum (14.0000)")},
      {"none", R"({"targetMin": 0})", -0.5, 25,
       Err("input value -0.5000 is below the configured range minimum (0.0000)")},
      {"none", R"({"targetMin": 0, "targetMax": 14})", 6.12345, 25, Val(6.12345)},
      {"", R"({"targetMin": null, "targetMax": null})", 99, 25, Val(99)},
      {"linear_ec", R"({"targetMax": 1200})", 1190, 20,
       Err("compensated value 1322.2222 is above the configured range maximum (1200.0000)")},
      {"slope_ph", R"({"targetMin": 7.95})", 8, 50,
       Err("compensated value 7.9226 is below the configured range minimum (7.9500)")},
      {"tds_magic", "{}", 1, 25, Err("unknown compensation type: tds_magic")},
      {"linear_ec", "{}", kNaN, 25, Err("input value is not a finite number: NaN")},
      {"slope_ph", "{}", 7, kInf, Err("temperature is not a finite number: +Inf")},
      {"none", "{}", 7, kNaN, Err("temperature is not a finite number: NaN")},
      {"linear_ec", "{}", 1e308, 24.99, Err("compensated value is not a finite number: +Inf")},
  };
  CompensationService comp;
  for (const auto& c : cases) {
    Check(comp.Compensate(c.type, json::Parse(c.params), c.value, c.temp), c.want,
          std::string(c.type) + " " + c.params + " of " + json::FormatNumber(c.value));
  }
}

TEST(Compensate, NonFiniteParametersAreRefused) {
  CompensationService comp;
  // JSON text has no way to write infinity or NaN, so these parameters are set in code.
  json::Value params = json::Value::object();
  params["coeff"] = kInf;
  auto r = comp.Compensate("linear_ec", params, 1413, 35);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "compensation parameter coeff is not a finite number: +Inf");

  params = json::Value::object();
  // Comparisons with NaN are false, so a plain "above the maximum" test would let every value
  // pass; the limit itself has to be checked.
  params["targetMax"] = kNaN;
  EXPECT_FALSE(comp.Compensate("none", params, 1, 25).ok());

  EXPECT_EQ(*comp.Compensate("none", json::Value(), 3, 25), 3) << "no parameters at all";
}

}  // namespace
}  // namespace vm::hardware
