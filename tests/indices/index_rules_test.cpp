// The rules every calculator shares, from tables: the condition comparison with its "between"
// forms, rounding half away from zero, the risk-zone lookup, the index id behind a condition, the
// settings that count minutes or thresholds (with their clamping), the compute request's
// overrides, and the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "indices/calculator.h"
#include "indices/index_rules.h"
#include "indices/indices_api.h"

namespace vm::indices {
namespace {

// Checks the rules shared by the calculators as plain function calls, without a database or a
// running service. Most tests walk a table of inputs beside the expected answers and print the
// input when a row fails, so a new rule usually means a new row. Conditions come from one builder
// that fixes the sensor id and leaves valueMax and the strategy unset unless a test fills them in.
// The last test registers small calculators with fixed answers, first in sequence and then while
// other threads look types up.
db::TriggerCondition Cond(std::string op, double value, std::optional<double> max = {}) {
  db::TriggerCondition c;
  c.SensorID = "index:i1";
  c.Operator = std::move(op);
  c.Value = value;
  c.ValueMax = max;
  return c;
}

TEST(IndexRules, TheConditionComparisonMatchesOperatorsAsExactText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    db::TriggerCondition c;
    UpperBound bound;
    bool fires;
  };
  // The bounds of "between" are both inclusive: with 1.0 and 2.0, the values 1.0 and 2.0 fire and
  // 5.0 does not. The same 5.0 fires once the upper bound is ignored, so a caller's choice of
  // bound decides the result as much as the operator does.
  const std::vector<Case> cases = {
      {0.9, Cond("<", 1.0), UpperBound::Apply, true},
      {1.0, Cond("<", 1.0), UpperBound::Apply, false},
      {1.1, Cond(">", 1.0), UpperBound::Apply, true},
      {1.0, Cond("=", 1.0), UpperBound::Apply, true},
      {1.0, Cond("==", 1.0), UpperBound::Apply, true},
      {1.0, Cond(">=", 1.0), UpperBound::Apply, true},
      {1.0, Cond("<=", 1.0), UpperBound::Apply, true},
      {1.0, Cond("!=", 1.0), UpperBound::Apply, false},
      {2.0, Cond("!=", 1.0), UpperBound::Apply, true},
      // "between" without valueMax has no upper bound.
      {5.0, Cond("between", 1.0), UpperBound::Apply, true},
      {0.5, Cond("between", 1.0), UpperBound::Apply, false},
      {5.0, Cond("between", 1.0, 2.0), UpperBound::Apply, false},
      {2.0, Cond("between", 1.0, 2.0), UpperBound::Apply, true},
      {1.0, Cond("between", 1.0, 2.0), UpperBound::Apply, true},
      // Where valueMax is a window or a threshold, "between" is "at least value".
      {5.0, Cond("between", 1.0, 2.0), UpperBound::Ignore, true},
      {0.5, Cond("between", 1.0, 2.0), UpperBound::Ignore, false},
      // Other spellings never fire.
      {5.0, Cond("=>", 1.0), UpperBound::Apply, false},
      {5.0, Cond("≥", 1.0), UpperBound::Apply, false},
      {1.5, Cond("BETWEEN", 1.0, 2.0), UpperBound::Apply, false},
      {1.5, Cond("", 1.0), UpperBound::Apply, false},
      // A number that is not finite never fires, whatever the operator.
      {nan, Cond("!=", 1.0), UpperBound::Apply, false},
      {inf, Cond(">", 1.0), UpperBound::Apply, false},
  };
  for (const Case& c : cases) {
    // The message prints -1 for a condition without valueMax; no row uses -1 as a real maximum, so
    // the two cannot be confused.
    EXPECT_EQ(CompareIndexCondition(c.v, c.c, c.bound), c.fires)
        << c.v << " " << c.c.Operator << " " << c.c.Value << " max " << c.c.ValueMax.value_or(-1);
  }

  // The answer of a calculator: a value that is not finite does not fire and is not passed on.
  TriggerEvaluation t = Judged(true, nan);
  // Although true was passed in, the NaN overrides it: the evaluation comes back unfired, with 0
  // in place of the NaN and an error giving the reason.
  EXPECT_FALSE(t.Fired);
  EXPECT_EQ(t.Value, 0);
  ASSERT_TRUE(t.Err);
  EXPECT_EQ(t.Err->Message(), "result is not a finite number");
  t = Judged(true, 1.5);
  EXPECT_TRUE(t.Fired);
  EXPECT_EQ(t.Value, 1.5);
  EXPECT_FALSE(t.Err);
}

TEST(IndexRules, RoundingGoesHalfAwayFromZeroAndZonesIncludeTheirMinOnly) {
  // 0.125 is a power of two and so stored exactly, which makes this a true tie: scaled by 100 it
  // is 12.5, and that goes to 13. A decimal such as 0.115 has no exact double and would not test
  // the tie rule reliably.
  EXPECT_EQ(RoundHalfAway(0.125, 2), 0.13);  // exact halves in binary
  EXPECT_EQ(RoundHalfAway(-0.125, 2), -0.13);
  EXPECT_EQ(RoundHalfAway(2.5, 0), 3);
  EXPECT_EQ(RoundHalfAway(-2.5, 0), -3);
  EXPECT_EQ(RoundHalfAway(0.25, 1), 0.3);
  EXPECT_EQ(RoundHalfAway(1.26707, 2), 1.27);

  // The zones overlap from 1.5 to 2 on purpose. 1.7 lies in both and gets the earlier one, while 2
  // is already outside "mid", whose max is exclusive, and falls to "overlap".
  const std::vector<CatalogRiskZone> zones = {
      {"low", 0, 1, "warning", ""}, {"mid", 1, 2, "success", ""}, {"overlap", 1.5, 3, "error", ""}};
  struct Case {
    double v;
    const char* label;  // null: no zone
  };
  for (const Case& c : std::vector<Case>{{0, "low"},
                                         {0.999, "low"},
                                         {1, "mid"},
                                         {1.7, "mid"},  // the first zone in list order wins
                                         {2, "overlap"},
                                         {3, nullptr},
                                         {-0.1, nullptr},
                                         {std::numeric_limits<double>::quiet_NaN(), nullptr}}) {
    const CatalogRiskZone* z = FindRiskZone(zones, c.v);
    if (c.label == nullptr) {
      EXPECT_EQ(z, nullptr) << c.v;
    } else {
      // Must be an ASSERT: the next line dereferences the pointer, so a missing zone has to end
      // the test here.
      ASSERT_NE(z, nullptr) << c.v;
      EXPECT_EQ(z->Label, c.label) << c.v;
    }
  }
  EXPECT_EQ(FindRiskZone({}, 1), nullptr);
}

TEST(IndexRules, AConditionNamesItsIndexWithOrWithoutThePrefix) {
  EXPECT_EQ(IndexIdOf("index:abc"), "abc");
  EXPECT_EQ(IndexIdOf("abc"), "abc");
  EXPECT_EQ(IndexIdOf("index:"), "index:");  // nothing follows the prefix: taken as written
  // One prefix is removed, not every repetition, so an id that itself begins with "index:" stays
  // reachable.
  EXPECT_EQ(IndexIdOf("index:index:x"), "index:x");
  db::TriggerCondition c = Cond(">", 1);
  // The builder sets no strategy, so the fallback passed as second argument is returned; once the
  // condition has its own, that one wins.
  EXPECT_EQ(EffectiveStrategy(c, kInstantaneous), "instantaneous");
  c.Strategy = "moving_average";
  EXPECT_EQ(EffectiveStrategy(c, kInstantaneous), "moving_average");
}

TEST(IndexRules, MinutesAndThresholdsAreReadAndClampedBeforeAnyTimeArithmetic) {
  struct Case {
    json::Value setting;
    // Empty means the setting gives no usable window and the caller must pick its default. 0 is a
    // different answer: 0.5 is positive and truncates to 0, whereas a plain 0 is refused.
    std::optional<int64_t> minutes;
  };
  const std::vector<Case> windows = {
      {"20", 20},
      {7.9, 7},
      {0.5, 0},  // a number > 0 gives its whole part
      {0, std::nullopt},
      {-3, std::nullopt},
      {"abc", std::nullopt},
      {"0", std::nullopt},
      {"7.9", std::nullopt},  // a text must be an integer
      {"", std::nullopt},
      {"+12", 12},
      {1e12, kLongestWindowMinutes},
      {"1000000000000", kLongestWindowMinutes},
      {"99999999999999999999", std::nullopt},  // no integer the clock could hold
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : windows) {
    json::Value settings = json::Value::object({{"window", c.setting}});
    EXPECT_EQ(MinutesSetting(settings, "window"), c.minutes) << json::Dump(c.setting);
  }
  EXPECT_EQ(MinutesSetting(json::Value::object(), "window"), std::nullopt);

  // NaN has no whole part and yields nothing, but infinity is merely too long and is cut to the
  // limit. The limit has to apply before the conversion to an integer, since converting an
  // out-of-range double is undefined behaviour in C++.
  EXPECT_EQ(WholeMinutes(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
  EXPECT_EQ(WholeMinutes(std::numeric_limits<double>::infinity()), kLongestWindowMinutes);
  EXPECT_EQ(WindowFromValueMax(std::nullopt, 15), 15);
  EXPECT_EQ(WindowFromValueMax(30.0, 15), 30);
  EXPECT_EQ(WindowFromValueMax(0.0, 15), 15);
  EXPECT_EQ(WindowFromValueMax(-5.0, 15), 15);
  // The sign is judged before truncation: 0.5 counts as given and becomes 0 minutes, not the
  // default of 15.
  EXPECT_EQ(WindowFromValueMax(0.5, 15), 0);
  EXPECT_EQ(WindowFromValueMax(1e300, 15), kLongestWindowMinutes);

  struct Threshold {
    json::Value setting;
    std::optional<double> value;
  };
  // Unlike minutes, a threshold keeps its fraction even when written as text: "1.2" gives 1.2.
  // Zero, negatives and the words "nan" and "inf" count as not set.
  for (const Threshold& c : std::vector<Threshold>{{1.2, 1.2},
                                                   {"1.2", 1.2},
                                                   {"+1.5", 1.5},
                                                   {0, std::nullopt},
                                                   {"0", std::nullopt},
                                                   {"-1", std::nullopt},
                                                   {"abc", std::nullopt},
                                                   {"nan", std::nullopt},
                                                   {"inf", std::nullopt},
                                                   {"", std::nullopt}}) {
    json::Value settings = json::Value::object({{"threshold", c.setting}});
    EXPECT_EQ(PositiveNumberSetting(settings, "threshold"), c.value) << json::Dump(c.setting);
  }
}

TEST(IndexRules, AComputeRequestTurnsItsQueryIntoTextOverrides) {
  struct Case {
    std::string query;
    json::Value overrides;
  };
  // Values stay text, except that a settlingMinutes which is a positive finite number becomes a
  // JSON number; "0", "abc" and "inf" are passed on as written. Of a repeated key the first value
  // is kept, a key without "=" gets an empty text, and date is left out of the overrides.
  const std::vector<Case> cases = {
      {"", json::Value::object()},
      {"date=2024-05-01", json::Value::object()},
      {"strategy=&window=20", json::Map({{"strategy", ""}, {"window", "20"}})},
      {"window=20&window=30", json::Map({{"window", "20"}})},
      {"settlingMinutes=12.5", json::Map({{"settlingMinutes", 12.5}})},
      {"settlingMinutes=0", json::Map({{"settlingMinutes", "0"}})},
      {"settlingMinutes=abc", json::Map({{"settlingMinutes", "abc"}})},
      {"settlingMinutes=inf", json::Map({{"settlingMinutes", "inf"}})},
      {"maxAge=90&flowId=a%20b", json::Map({{"flowId", "a b"}, {"maxAge", "90"}})},
      {"threshold", json::Map({{"threshold", ""}})},
  };
  for (const Case& c : cases) {
    http::Request req;
    http::SetTarget(req, "/x?" + c.query);
    json::Value got = ComputeOverrides(req);
    // Sorting takes the order in which overrides were added out of the comparison; the expected
    // objects list their keys in sorted order to match.
    json::SortKeys(got);
    EXPECT_EQ(got, c.overrides) << c.query;
  }
}

// Answers every compute request with the number it was built with, whatever the context, so a test
// can tell from the value which of several instances of one type the registry returned.
class FixedCalculator final : public IndexCalculator {
 public:
  FixedCalculator(std::string type, double value) : type_(std::move(type)), value_(value) {}
  Result<ComputeResult> Compute(const ComputeContext&) const override {
    return ComputeResult{value_, "", "success", ""};
  }
  TriggerEvaluation EvaluateTrigger(db::TriggerCondition, double, int64_t) const override { return {}; }
  std::string Type() const override { return type_; }

 private:
  std::string type_;
  double value_;
};

TEST(IndexRegistry, ASecondCalculatorOfOneTypeReplacesTheFirstAndUnknownTypesAreNotFound) {
  Registry r;
  EXPECT_FALSE(r.Get("vpd").found);
  EXPECT_EQ(r.Get("vpd").calculator, nullptr);
  r.Register(std::make_shared<FixedCalculator>("vpd", 1));
  r.Register(std::make_shared<FixedCalculator>("ltd", 2));
  r.Register(std::make_shared<FixedCalculator>("vpd", 3));
  auto found = r.Get("vpd");
  ASSERT_TRUE(found.found);
  // 3 is the number of the second "vpd" instance, which shows that the later registration took the
  // place of the one holding 1.
  EXPECT_EQ(*found.calculator->Compute({})->Value, 3);
  EXPECT_EQ(r.ListTypes(), (std::vector<std::string>{"ltd", "vpd"}));

  // Lookups from many tasks while one registers.
  std::vector<std::jthread> readers;
  // The readers ask for "ltd" while the main thread replaces only "vpd", so each lookup has to
  // succeed however the calls interleave. The lambdas hold the registry by reference; the thread
  // list is declared after it and therefore destroyed, and joined, first.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&r] {
      for (int k = 0; k < 2000; ++k) EXPECT_TRUE(r.Get("ltd").found);
    });
  for (int k = 0; k < 200; ++k) r.Register(std::make_shared<FixedCalculator>("vpd", k));
  // Destroying a jthread joins it, so all lookups have finished once this returns.
  readers.clear();
  // Comparing addresses shows that repeated calls hand out the same registry object, not a copy.
  EXPECT_EQ(&GetRegistry(), &GetRegistry());
}

}  // namespace
}  // namespace vm::indices
