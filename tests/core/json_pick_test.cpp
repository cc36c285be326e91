/*
 * Holds MemberPicker, which answers for values at chosen paths of a JSON text, to what the full
 * parser finds there. ExpectSameAsParsed reads one text both ways and compares acceptance, kind
 * and value for each slot, with KindOfValue translating the parsed side. One test feeds it a
 * chosen list of texts, the other random edits of valid records. Each test keeps a single picker
 * for all its texts, so anything left over from an earlier Read would show up as a difference.
 */
#include "core/json_pick.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/json.h"

namespace vm::json {
namespace {

using Kind = MemberPicker::Kind;

// A null pointer means the path led nowhere, which is kept apart from a member that is present and
// holds JSON null.
Kind KindOfValue(const Value* v) {
  if (!v) return Kind::Absent;
  if (v->is_null()) return Kind::Null;
  if (v->is_boolean()) return Kind::Bool;
  if (v->is_number()) return Kind::Number;
  if (v->is_string()) return Kind::Text;
  if (v->is_object()) return Kind::Object;
  return Kind::Array;
}

// Reads `text` both ways: each slot must answer what the parsed value holds at its path.
void ExpectSameAsParsed(MemberPicker& pick, const std::vector<std::vector<std::string>>& paths,
                        const std::string& text) {
  const std::optional<Value> parsed = TryParse(text);
  const bool read = pick.Read(text);
  EXPECT_EQ(read, parsed.has_value()) << text;
  for (std::size_t slot = 0; slot < paths.size(); ++slot) {
    // For a refused text v is null for every slot, so the picker must answer Absent throughout,
    // even for members it met before the error, such as "a" in {"a":1} x.
    const Value* v = parsed ? &*parsed : nullptr;
    // An empty path leaves v at the root value, and once a step finds nothing the rest of the path
    // stays null.
    for (const std::string& key : paths[slot]) v = v ? Member(*v, key) : nullptr;
    const std::string where = text + " at slot " + std::to_string(slot);
    // A failed ASSERT only leaves this helper, not the test that called it.
    ASSERT_EQ(pick.KindOf(slot), KindOfValue(v)) << where;
    if (v && v->is_string()) {
      ASSERT_NE(pick.Text(slot), nullptr) << where;
      EXPECT_EQ(*pick.Text(slot), v->get<std::string>()) << where;
    } else {
      EXPECT_EQ(pick.Text(slot), nullptr) << where;
    }
    if (v && v->is_number()) {
      ASSERT_TRUE(pick.Number(slot).has_value()) << where;
      const double got = *pick.Number(slot), want = v->get<double>();
      // Compared without tolerance, so both sides must round alike: 9007199254740993 does not fit
      // a double, and each has to land on the same neighbour.
      EXPECT_EQ(got, want) << where;
      EXPECT_EQ(std::signbit(got), std::signbit(want)) << where;  // -0 and 0 told apart
    } else {
      EXPECT_FALSE(pick.Number(slot).has_value()) << where;
    }
    if (v && v->is_boolean())
      EXPECT_EQ(pick.Bool(slot), v->get<bool>()) << where;
    else
      EXPECT_FALSE(pick.Bool(slot).has_value()) << where;
  }
}

// Texts of every kind, and texts the parser refuses.
TEST(MemberPicker, AnswersWhatTheParsedValueHoldsAtEachPath) {
  // The paths overlap on purpose, so a container and members inside it are asked for together.
  // With "a" written twice, first as {"b":{"c":1},"t":"x"} and then as {"b":2}, slot 2 must hold 2
  // while slots 3 and 4 go back to Absent.
  const std::vector<std::vector<std::string>> paths = {
      {}, {"a"}, {"a", "b"}, {"a", "b", "c"}, {"a", "t"}, {"n"}, {"s"}, {"f"}, {"x", "y"}, {"é"},
  };
  // The names count the container put around them later. deep256 is 255 lists, so it reaches 256
  // levels inside an object or one more list; deep257 reaches 257 and goes past the parser's
  // limit.
  std::string deep256 = "1", deep257 = "1";
  for (int i = 0; i < 255; ++i) deep256 = "[" + deep256 + "]";
  for (int i = 0; i < 256; ++i) deep257 = "[" + deep257 + "]";
  // Texts holding a NUL byte are built with an explicit length, since a plain literal would end at
  // the first NUL.
  const std::vector<std::string> texts = {
      R"({"a":{"b":{"c":1.5},"t":"x"},"n":-0,"s":"é\u00e9\ud83d\ude00\n","f":false})",
      // A key written twice: the last value counts, and nothing of the first stays under it.
      R"({"a":{"b":{"c":1},"t":"x"},"a":{"b":2}})",
      R"({"a":{"b":{"c":1},"b":{"d":1}},"n":1,"n":"one"})",
      R"({"a":{"b":{"c":1}},"a":null})",
      R"({"n":[1,{"n":2}],"x":[{"y":3}],"s":{"s":"inner"}})",
      // Keys and texts with escapes.
      R"({"\u0061":{"\u0062":{"c":"x\\y\/z"}},"\u00e9":"a\"b\u0041c","s":"\uD83D\uDE00\u20AC"})",
      // Kinds other than asked for.
      R"({"a":"text","n":true,"s":5,"f":null,"x":{"y":[1]}})",
      R"({"a":{"b":[{"c":1}]},"n":18446744073709551615,"s":"","f":-9223372036854775808})",
      R"({"n":18446744073709551616,"f":-9223372036854775809,"a":{"b":{"c":9007199254740993}}})",
      R"({"n":1e308,"s":"\u0000x","a":{"t":"\/\\\"\b\f\r\t"}})",
      R"({"n":1e-400,"f":-1e-400,"a":{"b":{"c":4.9e-324}}})",
      R"({"n":0.1E+2,"f":-0.0,"a":{"b":{"c":1E2}}})",
      " \t\r\n{ \"n\" : 1 , \"s\" : \"x\" } \n",
      "\xEF\xBB\xBF{\"n\":1}",
      "{\"s\":\"a\x7f\"}",
      // Values that are not objects, and texts that do not read.
      R"([{"a":1}])",
      R"("a")",
      "12",
      "null",
      "",
      "  \n",
      "\xEF\xBB\xBF",
      R"({"a":1} x)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({,"a":1})",
      R"([1,])",
      R"({"n":1e400})",
      R"({"n":-1e400})",
      R"({"n":01})",
      R"({"n":-})",
      R"({"n":1.})",
      R"({"n":.5})",
      R"({"n":+1})",
      R"({"n":1e})",
      R"({"n":0x10})",
      R"({"n":tru})",
      R"({"n":True})",
      R"({"n":nul})",
      R"({"s":"\ud800"})",
      R"({"s":"\udc00"})",
      R"({"s":"\ud83d\u0041"})",
      R"({"s":"\a"})",
      R"({"s":"\u00G1"})",
      R"({"s":"\u00e"})",
      R"({"s":"open)",
      "{\"s\":\"a\x01b\"}",
      "{\"s\":\"a\tb\"}",
      R"({'a':1})",
      R"({"a":1)",
      R"({"a":[1,2)",
      std::string("{\"a\":1}\0", 8),
      std::string("{\"a\":1} \0 x", 11),
      std::string("{\"a\":\0}", 7),
      std::string("\0{\"a\":1}", 8),
      "{\"s\":\"bad \xff byte\",\"a\":{\"t\":\"\xc3\"}}",
      "{\"s\":\"\xed\xa0\x80\",\"n\":1}",
      "{\"s\":\"ok\"}\xff",
      "{\"x\":" + deep256 + ",\"n\":1}",
      "{\"x\":" + deep257 + ",\"n\":1}",
      "[" + deep256 + "]",
  };
  MemberPicker pick(paths);
  for (const std::string& text : texts) ExpectSameAsParsed(pick, paths, text);
}

// Texts one to three edits away from records of the server: every one is judged as the parser
// judges it, and what it keeps is what the parsed value holds.
TEST(MemberPicker, AgreesWithTheParserOnTextsAFewEditsFromARecord) {
  const std::vector<std::vector<std::string>> paths = {
      {}, {"inputs"}, {"inputs", "deviceId"}, {"inputs", "sensor_capture", "start_val"}, {"outputs", "val"}, {"k"},
  };
  const std::vector<std::string> seeds = {
      R"({"windowId":"w1","inputs":{"deviceId":"s-1","sensor_capture":{"start_val":-1.5e-3}},"outputs":{"val":12}})",
      R"({"k":[true,false,null,"\u00e9\ud83d\ude00\n"],"inputs":{"deviceId":"a\"b"},"outputs":{"val":0.25E+2}})",
      "{\"inputs\" : { \"deviceId\" : \"\xc3\xa9\" } ,\r\n\t\"k\":{}}",
  };
  // Mixes punctuation, the letters and signs of numbers and literals, the backslash, control
  // characters and bytes that form or break UTF-8 sequences, so that an edit often lands near a
  // rule of the grammar.
  std::string alphabet = "{}[]\":, \t\nu0123456789eE.+-tfnrlsa\\\xff\xc3\xa9\xed\xa0\x01\x7f";
  // Appended on its own because a NUL inside the literal would cut the alphabet short.
  alphabet += '\0';
  // The fixed seed and plain remainders give the same texts on every run, so a failing one can be
  // reproduced; the standard's distributions may differ between libraries.
  std::mt19937 random(43);
  MemberPicker pick(paths);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    // The emptiness check keeps the remainder below from dividing by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      // Replaces, inserts or deletes one byte. Since at is below the size, an insertion goes
      // before an existing byte and never after the last.
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    ExpectSameAsParsed(pick, paths, text);
    // Stops at the first text that disagrees instead of reporting thousands; this also catches an
    // ASSERT that ended the helper early.
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace vm::json
