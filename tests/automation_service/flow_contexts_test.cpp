/*
 * Pins down how flow variables become stored context entries and how stored rows become engine
 * variables again. Values turn into text on the way in, and text that parses as a number turns
 * back into a number on the way out, so the first tests fix both text forms and the later ones
 * rely on them. The injection tests save entries to a database, load the rows and inject them into
 * an engine that already holds the flow's own plain values. One injection uses the row's var id as
 * it stands, the other first resolves it through the flow's names and ids.
 */
#include "automation_service/flow_contexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/engine.h"
#include "db/db_fixture.h"
#include "db/flow_context.h"

namespace vm::automation {
namespace {

// --- text forms ---

TEST(ContextValueText, NumbersBooleansAndText) {
  struct Case {
    json::Value value;
    const char* text;
  };
  // The number cases sit on both sides of the switch to exponent form. 123456 has decimal exponent
  // 5 and stays plain, while 1234567 has exponent 6 and becomes 1.234567e+06. At the small end
  // 0.0001 (exponent -4) stays plain and 2.5e-05 does not. Digits are as many as the double needs,
  // hence the 17 of 0.1 + 0.2.
  const Case cases[] = {
      {1e6, "1e+06"},
      {2.5e-05, "2.5e-05"},
      {6.5, "6.5"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {-0.00012, "-0.00012"},
      {0.1 + 0.2, "0.30000000000000004"},
      {json::Value(3), "3"},            // an integer kind reads as the same double
      {json::Value(1000000), "1e+06"},  // and so takes the exponent form too
      {json::Value(uint64_t{7}), "7"},
      {0.0, "0"},
      {true, "true"},
      {false, "false"},
      {"abc", "abc"},
      {"6.5", "6.5"},  // text stays text, even when it looks like a number
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContextValueText(c.value), c.text) << json::Dump(c.value);
}

TEST(ContextValueText, NumbersReadBackToTheSameDouble) {
  // Values that lose something in a careless text form: thirds and sums need many digits, 5e-324
  // is the smallest positive double, and 9007199254740993 is 2^53 + 1, which the literal itself
  // already rounds to 2^53.
  const double values[] = {6.2, 1e6, 2.5e-05, 0.1 + 0.2, -1.0 / 3, 1e300, 5e-324, 9007199254740993.0, 123456789.125};
  for (double d : values) {
    auto back = ParseContextNumber(ContextValueText(d));
    ASSERT_TRUE(back.has_value()) << ContextValueText(d);
    // Exact equality is meant here. A tolerance would hide a lost last digit, and the stored text
    // is what a run later gets its number from.
    EXPECT_EQ(*back, d) << ContextValueText(d);
  }
}

TEST(ContextValueText, StructuresNeverReadAsNumbers) {
  // Null, filled and empty containers all need a text that is neither empty nor numeric, or they
  // would come back from a row as an empty string or as a number.
  const json::Value values[] = {json::Value(), json::Value::array({1, 2}), json::Parse(R"({"a":1})"),
                                json::Value::array()};
  for (const auto& v : values) {
    const std::string text = ContextValueText(v);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(ParseContextNumber(text).has_value()) << text;
  }
  // Members come out sorted by key and without spaces, although "b" stands first in the source.
  // Equal objects therefore give equal texts however their members were written.
  EXPECT_EQ(ContextValueText(json::Parse(R"({"b":[1,"x"],"a":null})")), R"({"a":null,"b":[1,"x"]})");
}

// The parser takes the whole text or refuses it: a leading or trailing space, a second sign or
// leftover characters give nullopt, not the number read so far.
TEST(ParseContextNumber, WholeTextOrNothing) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Hexadecimal forms scale by a power of two: 0x1p-2 is 1 * 2^-2 = 0.25 and 0X1.8P1 is 1.5 * 2 =
  // 3. Range errors are not treated alike: too small gives 0, too large gives no number, though a
  // spelled-out infinity is accepted.
  const Case cases[] = {
      {"6.5", 6.5},
      {"1e+06", 1e6},
      {"2.5e-05", 2.5e-05},
      {"-3", -3},
      {"+3", 3},
      {".5", 0.5},
      {"5.", 5},
      {"1E3", 1000},
      {"007", 7},
      {"Inf", inf},
      {"+Inf", inf},
      {"-inf", -inf},
      {"infinity", inf},
      {"-INFINITY", -inf},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"1e-400", 0},            // below the smallest double: the nearest one
      {"1e400", std::nullopt},  // beyond the largest: no number
      {"-1e400", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"true", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e", std::nullopt},
      {"1.2.3", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"0x10", std::nullopt},  // a hexadecimal mantissa needs its exponent
      {"0x-1p0", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infin", std::nullopt},
      {"1_000", std::nullopt},
      {"6,5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseContextNumber(c.text);
    // Presence is compared first and ends the test on a mismatch, because the value check below
    // dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.text;
    }
  }
  // NaN is kept out of the table since it never equals itself, so the comparison there would fail
  // even for a right answer.
  for (const char* nan : {"NaN", "nan", "-nan", "+NAN"}) {
    auto got = ParseContextNumber(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

// Reading a row is lossy about kinds. A boolean comes back as the text "true" and an array as its
// JSON text, because anything that does not parse as a number stays a string.
TEST(ContextRowValue, NumbersComeBackAsNumbersTheRestAsText) {
  struct Case {
    const char* text;
    json::Value value;
  };
  const Case cases[] = {
      {"6.5", 6.5}, {"1e+06", 1e6}, {"abc", "abc"}, {"true", "true"}, {"", ""}, {"[1,2]", "[1,2]"}, {"-0.25", -0.25},
  };
  for (const auto& c : cases) {
    json::Value got = ContextRowValue(c.text);
    EXPECT_EQ(got.is_number(), c.value.is_number()) << c.text;
    EXPECT_EQ(got, c.value) << c.text;
  }
}

// --- entries ---

bool SameEntries(const std::vector<db::ContextVarData>& got, const std::vector<db::ContextVarData>& want,
                 std::string* why) {
  // Sizes must agree before the loop, which indexes both lists by the same position. The reason is
  // written to *why just on a mismatch, and order counts: the same entries in another order are
  // different.
  if (got.size() != want.size()) {
    *why = "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    return false;
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    // Tolerances are compared exactly. That works because the expected literals, such as 0.1, give
    // the same double as the input.
    if (g.VarID != w.VarID || g.Value != w.Value || g.Tolerance != w.Tolerance || g.TolMode != w.TolMode) {
      *why = "entry " + std::to_string(i) + ": {" + g.VarID + ", " + g.Value + ", " + std::to_string(g.Tolerance) +
             ", " + g.TolMode + "}";
      return false;
    }
  }
  return true;
}

TEST(TestContextEntries, OnePerVariableWithDefaults) {
  // The map is filled starting with "ph", yet the expected list starts with "ec": entries follow
  // the map's key order. An empty mode becomes "symmetric", while a given one is kept.
  std::map<std::string, VariableInput> vars;
  vars["ph"] = {6.2, 0.1, "positive"};
  vars["ec"] = {1e6, 0, ""};
  vars["name"] = {"abc", 0, ""};
  vars["flag"] = {true, 0.5, "negative"};
  vars["list"] = {json::Value::array({1, 2}), 0, ""};
  std::string why;
  EXPECT_TRUE(SameEntries(TestContextEntries(vars),
                          {{"ec", "1e+06", 0, "symmetric"},
                           {"flag", "true", 0.5, "negative"},
                           {"list", "[1,2]", 0, "symmetric"},
                           {"name", "abc", 0, "symmetric"},
                           {"ph", "6.2", 0.1, "positive"}},
                          &why))
      << why;
  EXPECT_TRUE(TestContextEntries({}).empty());
}

// A key with the suffix _tolerance or _tolerance_mode is folded into the entry of its base
// variable. So {"ph": 6.2, "ph_tolerance": "0.1", "ph_tolerance_mode": "positive"} gives one
// entry, not three. Unusable companions fall back to 0 and "symmetric" without dropping the
// variable, and input that is no object gives no entries.
TEST(FlowRunnerContextEntries, CompanionsAndSpecialKeys) {
  struct Case {
    const char* name;
    const char* variables;
    std::vector<db::ContextVarData> entries;
  };
  const Case cases[] = {
      {"tolerance as text and a mode",
       R"({"ph": 6.2, "ph_tolerance": "0.1", "ph_tolerance_mode": "positive"})",
       {{"ph", "6.2", 0.1, "positive"}}},
      {"alone", R"({"ec": 1.5})", {{"ec", "1.5", 0, "symmetric"}}},
      {"tolerance as a number", R"({"ec": 1.5, "ec_tolerance": 0.25})", {{"ec", "1.5", 0.25, "symmetric"}}},
      {"tolerance not a number", R"({"ec": 1.5, "ec_tolerance": "wide"})", {{"ec", "1.5", 0, "symmetric"}}},
      {"tolerance NaN or infinite",
       R"({"a": 1, "a_tolerance": "NaN", "b": 2, "b_tolerance": "Inf"})",
       {{"a", "1", 0, "symmetric"}, {"b", "2", 0, "symmetric"}}},
      {"tolerance true", R"({"ec": 1.5, "ec_tolerance": true})", {{"ec", "1.5", 0, "symmetric"}}},
      {"mode not text", R"({"ec": 1.5, "ec_tolerance_mode": 1})", {{"ec", "1.5", 0, "symmetric"}}},
      {"orphan companions are no entries", R"({"x_tolerance": 1, "y_tolerance_mode": "positive"})", {}},
      {"text, booleans and big numbers",
       R"({"big": 1000000, "label": "tank A", "on": false})",
       {{"big", "1e+06", 0, "symmetric"}, {"label", "tank A", 0, "symmetric"}, {"on", "false", 0, "symmetric"}}},
      {"meta and variables as JSON text, after the rest",
       R"({"variables": [1, "a"], "meta": {"source": "x"}, "z": 3})",
       {{"z", "3", 0, "symmetric"},
        {"meta", R"({"source":"x"})", 0, "symmetric"},
        {"variables", R"([1,"a"])", 0, "symmetric"}}},
      {"meta takes no tolerance", R"({"meta": "m", "meta_tolerance": 2})", {{"meta", R"("m")", 0, "symmetric"}}},
      {"empty", R"({})", {}},
      {"not an object", R"([1, 2])", {}},
      {"null", "null", {}},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_TRUE(SameEntries(FlowRunnerContextEntries(json::Parse(c.variables)), c.entries, &why))
        << c.name << ": " << why;
  }
}

// --- injection ---

Variable Var(const std::string& id, const std::string& name, json::Value value) {
  Variable v;
  v.ID = id;
  v.Name = name;
  v.Value = std::move(value);
  return v;
}

// Three variables chosen to collide: one with its own name, one without a name, and one whose name
// is another's id.
std::vector<Variable> FlowVariables() {
  return {
      Var("v1", "target", 1), Var("v2", "", "x"), Var("v3", "v1", 3),  // its name is v1's id: it wins "v1"
  };
}

TEST(VariableIdLookup, NamesAndIdsLeadToIdsLaterWins) {
  // Traced through the list: v1 brings "target" and "v1", v2 brings "v2", and v3 brings "v3" and
  // takes "v1" over from the first. That leaves four keys for three variables.
  auto lookup = VariableIdLookup(FlowVariables());
  EXPECT_EQ(lookup.at("target"), "v1");
  EXPECT_EQ(lookup.at("v2"), "v2");
  EXPECT_EQ(lookup.at("v1"), "v3");
  EXPECT_EQ(lookup.at("v3"), "v3");
  EXPECT_EQ(lookup.count(""), 0u);  // an empty name leads nowhere
  EXPECT_EQ(lookup.size(), 4u);
}

// The variable as the run sees it; fails the test when it is not tolerance-carrying.
RuntimeVariable Injected(Engine& engine, const std::string& id) {
  auto v = engine.GetVariable(id);
  // ADD_FAILURE with a plain return is used because the ASSERT macros return without a value and
  // cannot stand in a function that returns one. The caller gets an empty variable and its own
  // checks go on.
  if (!v) {
    ADD_FAILURE() << "no variable " << id;
    return {};
  }
  const auto* rv = std::get_if<RuntimeVariable>(&*v);
  if (rv == nullptr) {
    ADD_FAILURE() << id << " is a plain value";
    return {};
  }
  return *rv;
}

// Answers marker texts instead of failing, so a test can assert that an id is absent. A
// tolerance-carrying value shows up as "<runtime>", which also proves that a plain value was not
// replaced.
json::Value Plain(Engine& engine, const std::string& id) {
  auto v = engine.GetVariable(id);
  if (!v) return json::Value("<absent>");
  const auto* j = std::get_if<json::Value>(&*v);
  return j != nullptr ? *j : json::Value("<runtime>");
}

// Gives each test a migrated database and engines in a known starting state. The flow's variables
// are set as plain values, so one that later reads as tolerance-carrying must have come from an
// injected row.
class InjectionTest : public db::MigratedDbTest {
 protected:
  // A fresh engine with the flow's own variables set under their ids, as a start sets them.
  std::unique_ptr<Engine> NewEngine() {
    auto engine = std::make_unique<Engine>(EngineOptions{});
    for (const auto& v : FlowVariables()) EXPECT_TRUE(engine->SetVariable(v.ID, v.Value).ok());
    return engine;
  }
  // The round trip through the database is deliberate: injection depends on the stored order and
  // on what the rows really hold. A failed save or load marks the test as failed and a failed load
  // gives an empty list, so callers check the size before going on.
  std::vector<db::ActiveFlowContext> SaveAndLoad(const std::string& ctx, const std::vector<db::ContextVarData>& e) {
    Status st = db::SaveContext(*db_, ctx, "flow-1", e);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    auto rows = db::GetContext(*db_, ctx);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    return rows.ok() ? *rows : std::vector<db::ActiveFlowContext>{};
  }
};

TEST_F(InjectionTest, StoredTextsComeBackTypedWithTheirTolerance) {
  std::map<std::string, VariableInput> vars;
  vars["a"] = {6.5, 0.2, "positive"};
  vars["b"] = {"abc", 0, ""};
  vars["c"] = {true, 0, ""};
  vars["d"] = {1e6, 1.5, "negative"};
  vars["e"] = {"6.5", 0, ""};  // text that reads as a number arrives as the number
  vars["f"] = {json::Value(), 0, ""};
  auto rows = SaveAndLoad("test_flow-1", TestContextEntries(vars));
  ASSERT_EQ(rows.size(), 6u);

  auto engine = NewEngine();
  ASSERT_TRUE(InjectContextByVarId(*engine, rows).ok());

  struct Want {
    const char* id;
    json::Value value;
    double tolerance;
    const char* mode;
  };
  // The defaults show here too: "b" was saved with an empty mode and arrives as "symmetric". The
  // boolean of "c" and the null of "f" arrive as the texts "true" and "null".
  const Want wants[] = {
      {"a", 6.5, 0.2, "positive"}, {"b", "abc", 0, "symmetric"}, {"c", "true", 0, "symmetric"},
      {"d", 1e6, 1.5, "negative"}, {"e", 6.5, 0, "symmetric"},   {"f", "null", 0, "symmetric"},
  };
  for (const auto& w : wants) {
    RuntimeVariable rv = Injected(*engine, w.id);
    EXPECT_EQ(rv.Value.is_number(), w.value.is_number()) << w.id;
    EXPECT_EQ(rv.Value, w.value) << w.id;
    EXPECT_EQ(rv.Tolerance, w.tolerance) << w.id;
    EXPECT_EQ(rv.TolMode, w.mode) << w.id;
  }
}

TEST_F(InjectionTest, ContextWithoutVariablesAddsTheEmptyVariable) {
  auto rows = SaveAndLoad("test_flow-1", {});
  // Saving no entries still leaves one row for the context, with an empty var id. Both ways of
  // injecting turn it into a variable whose id is the empty string.
  ASSERT_EQ(rows.size(), 1u);
  auto engine = NewEngine();
  ASSERT_TRUE(InjectContextByVarId(*engine, rows).ok());
  RuntimeVariable rv = Injected(*engine, "");
  EXPECT_EQ(rv.Value, "");
  EXPECT_EQ(rv.TolMode, "symmetric");

  auto sync = NewEngine();
  ASSERT_TRUE(InjectContextByNameOrId(*sync, rows, FlowVariables()).ok());
  EXPECT_EQ(Injected(*sync, "").Value, "");
}

TEST_F(InjectionTest, ScheduledRunsResolveNamesTestRunsKeepThem) {
  auto rows = SaveAndLoad(
      "sched-1",
      FlowRunnerContextEntries(json::Parse(R"({"target": 7, "target_tolerance": "0.5", "v2": "y", "other": 9})")));
  // Four keys give three rows, because target_tolerance was folded into "target".
  ASSERT_EQ(rows.size(), 3u);

  // Scheduled: "target" is the name of v1 and replaces v1's value under its id.
  auto sync = NewEngine();
  ASSERT_TRUE(InjectContextByNameOrId(*sync, rows, FlowVariables()).ok());
  RuntimeVariable v1 = Injected(*sync, "v1");
  EXPECT_EQ(v1.Value, 7);
  EXPECT_EQ(v1.Tolerance, 0.5);
  // After resolution the name itself must not exist as a variable, otherwise the run would see the
  // value twice, under "target" and under "v1".
  EXPECT_EQ(Plain(*sync, "target"), "<absent>");
  EXPECT_EQ(Injected(*sync, "v2").Value, "y");
  EXPECT_EQ(Injected(*sync, "other").Value, 9);  // no such variable: set under the var id
  // No row leads to v3, so it keeps the plain value the engine started with.
  EXPECT_EQ(Plain(*sync, "v3"), 3);

  // Test run: the same rows are set under their var ids; the flow's own v1 stays.
  auto test = NewEngine();
  ASSERT_TRUE(InjectContextByVarId(*test, rows).ok());
  EXPECT_EQ(Injected(*test, "target").Value, 7);
  EXPECT_EQ(Plain(*test, "v1"), 1);
}

TEST_F(InjectionTest, LaterRowsLeadingToTheSameVariableWin) {
  // Two rows lead to v1, one by its name and one by its id: the later one in stored order wins.
  std::vector<Variable> vars = {Var("v1", "target", 1)};
  // "target" resolves to v1 and sets 4, then the row "v1" sets 5 with tolerance 0.1 over it. The
  // tolerance check shows that the whole variable is replaced, not just its value.
  auto rows = SaveAndLoad("sched-2", {{"target", "4", 0, ""}, {"v1", "5", 0.1, ""}});
  auto engine = NewEngine();
  ASSERT_TRUE(InjectContextByNameOrId(*engine, rows, vars).ok());
  RuntimeVariable v1 = Injected(*engine, "v1");
  EXPECT_EQ(v1.Value, 5);
  EXPECT_EQ(v1.Tolerance, 0.1);

  auto reversed = SaveAndLoad("sched-3", {{"v1", "5", 0, ""}, {"target", "4", 0, ""}});
  auto other = NewEngine();
  ASSERT_TRUE(InjectContextByNameOrId(*other, reversed, vars).ok());
  EXPECT_EQ(Injected(*other, "v1").Value, 4);
}

TEST_F(InjectionTest, MetaAndVariablesRowsHoldJsonText) {
  auto rows = SaveAndLoad("sched-4", FlowRunnerContextEntries(json::Parse(R"({"meta": {"k": 1}, "variables": [2]})")));
  auto engine = NewEngine();
  ASSERT_TRUE(InjectContextByNameOrId(*engine, rows, FlowVariables()).ok());
  // The value is a string holding JSON, not an object. Code that wants the members has to parse
  // it.
  EXPECT_EQ(Injected(*engine, "meta").Value, R"({"k":1})");
  EXPECT_EQ(Injected(*engine, "variables").Value, "[2]");
}

// A scheduled run's variables reach the engine as values, without the round trip through the
// rows; they must be exactly what the stored rows give back.
TEST_F(InjectionTest, ScheduledValuesAreWhatTheStoredRowsGiveBack) {
  // Each map aims at a place where the direct way could drift from the stored one: integers that
  // become doubles, one too large for a signed 64-bit integer, texts such as "0x1p3" and "inf"
  // that read as numbers, " 7" that does not, and null or nested values that become text. With {}
  // the stored side starts from a row with an empty id, which the direct way has to match.
  const char* maps[] = {
      R"({"ph": 6.2, "ph_tolerance": "0.1", "ph_tolerance_mode": "positive", "ec": 1.5})",
      R"({"n": 3, "big": 12345678901234567890, "tiny": 2.5e-05, "huge": 1e+21, "neg": -0.0})",
      R"({"t": "6.5", "hex": "0x1p3", "word": "inf", "spaced": " 7", "plain": "abc", "empty": ""})",
      R"({"yes": true, "no": false, "none": null, "list": [1, "a"], "obj": {"k": 1}})",
      R"({"meta": {"k": 1}, "variables": [2], "x_tolerance": 5})",
      R"({"meta": 5, "variables": "7"})",
      R"({})",
      R"(7)",
  };
  int n = 0;
  for (const char* text : maps) {
    SCOPED_TRACE(text);
    const json::Value map = json::Parse(text);
    // The counter gives each map a context id of its own, so rows saved for an earlier map are not
    // loaded with it.
    auto rows = SaveAndLoad("equiv-" + std::to_string(n++), FlowRunnerContextEntries(map));
    const std::vector<ContextVariable> stored = ContextRowVariables(rows);
    const std::vector<ContextVariable> direct = FlowRunnerContextVariables(map);
    ASSERT_EQ(direct.size(), stored.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
      SCOPED_TRACE(stored[i].VarID);
      EXPECT_EQ(direct[i].VarID, stored[i].VarID);
      const json::Value& a = direct[i].Var.Value;
      const json::Value& b = stored[i].Var.Value;
      // Kinds are compared separately because an integer 3 and a double 3 can count as equal,
      // which would hide a value that skipped the conversion to text and back.
      EXPECT_EQ(a.type(), b.type());
      if (a.is_number() && b.is_number() && std::isnan(a.get<double>())) {
        EXPECT_TRUE(std::isnan(b.get<double>()));
      } else {
        EXPECT_EQ(a, b);
      }
      EXPECT_EQ(direct[i].Var.Tolerance, stored[i].Var.Tolerance);
      EXPECT_EQ(direct[i].Var.TolMode, stored[i].Var.TolMode);
    }
  }
}

// An engine seam that refuses one variable, to see the injection stop there.
class RefusingEngine : public EngineContext {
 public:
  using EngineContext::Emit;
  // Ids accepted so far, in call order. A refused id is not recorded, since SetVariable returns
  // before the push.
  std::vector<std::string> set;
  Status CheckPause(std::stop_token) override { return {}; }
  void Emit(const EventType&, const std::string&, const json::Value&) override {}
  Result<DurationEstimate> EstimateDuration(const std::string&, const std::string&, const json::Value&) override {
    return DurationEstimate{};
  }
  std::map<std::string, std::string> GetActiveDevices() override { return {}; }
  Result<json::Value> GetLastReading(const std::string&) override { return json::Value(); }
  std::optional<RunValue> GetVariable(const std::string&) override { return std::nullopt; }
  Result<double> ReadSensor(const std::string&) override { return 0.0; }
  void RegisterActiveDevice(const std::string&, const std::string&, const json::Value&) override {}
  Result<json::Value> SendCommand(const std::string&, const std::string&, const json::Value&) override {
    return json::Value();
  }
  Status SetVariable(const std::string& id, RunValue) override {
    if (id == "bad") return Error("refused");
    set.push_back(id);
    return {};
  }
  void UnregisterDevice(const std::string&) override {}
  std::chrono::system_clock::time_point Now() override { return {}; }
  Status Sleep(std::stop_token, std::chrono::nanoseconds) override { return {}; }
  Result<json::Value> SwitchDevice(std::stop_token, const std::string&, const std::string&, const json::Value&,
                                   Journal) override {
    return json::Value();
  }
};

TEST(Injection, StopsAtTheFirstRefusal) {
  // The refused row sits in the middle so that both sides can be checked: "a" stays set, as
  // nothing is rolled back, and "c" is never tried.
  std::vector<db::ActiveFlowContext> rows(3);
  rows[0].VarID = "a";
  rows[1].VarID = "bad";
  rows[2].VarID = "c";
  RefusingEngine byId;
  Status st = InjectContextByVarId(byId, rows);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "refused");
  EXPECT_EQ(byId.set, std::vector<std::string>{"a"});

  RefusingEngine byName;
  // With no flow variables the lookup is empty and the rows keep their var ids, so "bad" still
  // reaches the engine under that id.
  EXPECT_FALSE(InjectContextByNameOrId(byName, rows, {}).ok());
  EXPECT_EQ(byName.set, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vm::automation
