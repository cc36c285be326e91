#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"

namespace vm::json {
namespace {

TEST(JsonDump, NumbersEscapesAndOrder) {
  struct Case {
    Value value;
    std::string want;
  };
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
  EXPECT_THROW(Dump(Value::array({std::numeric_limits<double>::infinity()})), EncodeError);
}

TEST(JsonParse, DynamicValuesAreMapsOfDoubles) {
  Value v = Parse(R"({"z":1,"a":{"y":2,"b":[3,4.5]}})");
  EXPECT_TRUE(v["z"].is_number_float());
  EXPECT_EQ(Dump(v), R"({"a":{"b":[3,4.5],"y":2},"z":1})");
  // Invalid UTF-8 from outside is replaced, never thrown.
  Value s = Parse("\"a\xC3\x28z\"");
  EXPECT_EQ(s.get<std::string>(), "a\xEF\xBF\xBD(z");
}

TEST(JsonParse, ErrorsAreShortMessages) {
  std::string err;
  EXPECT_FALSE(TryParse("", &err));
  EXPECT_EQ(err, "EOF");
  EXPECT_FALSE(TryParse("{\"a\":", &err));
  EXPECT_EQ(err.find("[json.exception"), std::string::npos);
  EXPECT_FALSE(err.empty());
}

TEST(JsonFormatV, DefaultTextForms) {
  struct Case {
    Value value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1e6, "1e+06"},       {123456.0, "123456"},   {1234567.0, "1.234567e+06"},
      {3.0, "3"},           {0.5, "0.5"},           {0.0001, "0.0001"},
      {0.00001, "1e-05"},   {-42.25, "-42.25"},     {Value(int64_t{7}), "7"},
      {true, "true"},       {nullptr, "<nil>"},     {"text", "text"},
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
  EXPECT_EQ(Dump(m), R"({"a":3,"b":{"zeta":1,"alpha":2}})");
}
}  // namespace
}  // namespace vm::json
