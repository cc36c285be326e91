/*
 * Feeds hand-built board replies to ParseDriverResponse and compares the resulting number, or the
 * complete error text, with a table of cases. The tables are grouped by the decoder that the
 * processing object's "type" selects, and they share RunParseCases as their one loop. The byte
 * helpers that deal with single elements, byte order and checksums are then tested directly, with
 * values and widths that the reply cases do not reach. Since error texts are compared in full, a
 * change of wording in the parser shows up here.
 */
#include "hardware/reply_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "json_test_util.h"

namespace vm::hardware {
namespace {

using json::Value;

// The byte list of an ASCII text, as a board sends it in "data".
Value Bytes(std::string_view text) {
  Value list = Value::array();
  // Going through unsigned char keeps bytes above 127 positive. They are stored as doubles, the
  // kind of number that real replies carry.
  for (unsigned char c : text) list.push_back(static_cast<double>(c));
  return list;
}

// Wraps a byte list in the smallest reply a byte decoder accepts, with no "ok" field, so the
// failure test on that field stays out of the way.
Value WithData(Value data) {
  Value reply = Value::object();
  reply["data"] = std::move(data);
  return reply;
}

struct ParseCase {
  std::string name;
  Value reply;
  std::string path;
  Value processing;                        // null: no processing object
  // The kind held decides the check: a double means the parse must succeed, a string means it must
  // fail with exactly this text.
  std::variant<double, std::string> want;  // the value, or the whole error text
};

// Checks the cases in order and stops at the first one whose outcome is of the wrong kind, since
// ASSERT leaves this function. A wrong number or a wrong text is recorded and the loop goes on.
void RunParseCases(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    // Adds the case name to failure messages, which would otherwise all point to the same line.
    SCOPED_TRACE(c.name);
    // A null processing value is passed as a null pointer, the way a driver without such an object
    // is represented.
    auto got = ParseDriverResponse(c.reply, c.path, c.processing.is_null() ? nullptr : &c.processing);
    if (std::holds_alternative<double>(c.want)) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_DOUBLE_EQ(*got, std::get<double>(c.want));
    } else {
      ASSERT_FALSE(got.ok()) << "value " << *got;
      EXPECT_EQ(got.error().Message(), std::get<std::string>(c.want));
    }
  }
}

// The failure test comes before decoding, so an "ok" of 0 wins over a valid "value" and over any
// decoder type. Only the number 0 counts; false and the text "0" let the reply through. The
// board's own error text is used only when it is text, otherwise a fixed message stands in. A
// reply that is not an object is refused by naming its JSON type.
TEST(ParseDriverResponse, ReplyShapeAndBoardFailure) {
  RunParseCases({
      {"ok 0 with error text", J(R"({"ok":0,"error":"sensor timeout","value":3})"), "", nullptr,
       std::string("sensor timeout")},
      {"ok 0 without error text", J(R"({"ok":0,"value":3})"), "", nullptr,
       std::string("firmware reported error (ok:0)")},
      {"ok 0 with a numeric error", J(R"({"ok":0,"error":5})"), "", nullptr,
       std::string("firmware reported error (ok:0)")},
      {"ok 0 fails whatever the decoder", J(R"({"ok":0,"data":[1,44]})"), "", J(R"({"type":"bytes"})"),
       std::string("firmware reported error (ok:0)")},
      {"ok 1", J(R"({"ok":1,"value":3})"), "", nullptr, 3.0},
      {"ok as boolean false goes on", J(R"({"ok":false,"value":3})"), "", nullptr, 3.0},
      {"ok as text 0 goes on", J(R"({"ok":"0","value":3})"), "", nullptr, 3.0},
      {"a list", J("[1,2]"), "", nullptr, std::string("invalid response type: array")},
      {"a number", J("4"), "", nullptr, std::string("invalid response type: number")},
      {"null", Value(), "", nullptr, std::string("invalid response type: null")},
  });
}

// Direct reading goes through stages, each needing a JSON number: the path, then a fixed list of
// common keys, then the only number in the reply. A failed path is no error by itself: "data[2]"
// on two elements falls through to raw. The last stage needs exactly one number, so
// {"temp":22.5,"unit":"C"} gives 22.5, but {"ok":1,"temp":22} has two and fails. The error then
// lists the keys present, which tells what the board did send.
TEST(ParseDriverResponse, Direct) {
  // The fallback cases fix the priority by giving several keys at once: raw beats value, value
  // beats adc, val beats v. The key data comes after the named ones but before the search for a
  // single number, so {"data":6,"x":7} gives 6 and is not refused for having two.
  RunParseCases({
      {"indexed path", J(R"({"data":[10,20]})"), "data[0]", nullptr, 10.0},
      {"indexed path, second element", J(R"({"data":[10,20]})"), "data[1]", nullptr, 20.0},
      {"plain path wins over fallbacks", J(R"({"temp":21,"raw":7})"), "temp", nullptr, 21.0},
      {"text under the path is no number", J(R"({"temp":"21.5","raw":7})"), "temp", nullptr, 7.0},
      {"index past the list falls through", J(R"({"data":[10,20],"raw":1})"), "data[2]", nullptr, 1.0},
      {"negative index falls through", J(R"({"data":[10,20],"raw":1})"), "data[-1]", nullptr, 1.0},
      {"index that is no integer falls through", J(R"({"data":[10,20],"raw":1})"), "data[x]", nullptr, 1.0},
      {"bracket at the start is no indexed path", J(R"({"data":[10,20],"raw":1})"), "[0]", nullptr, 1.0},
      {"text element falls through", J(R"({"data":["10"],"raw":1})"), "data[0]", nullptr, 1.0},
      {"fallback order: raw first", J(R"({"v":1,"adc":2,"value":3,"raw":4})"), "", nullptr, 4.0},
      {"fallback order: value before adc", J(R"({"v":1,"adc":2,"value":3})"), "", nullptr, 3.0},
      {"fallback order: val before v", J(R"({"val":4,"v":5})"), "", nullptr, 4.0},
      {"fallback order: data last", J(R"({"data":6,"x":7})"), "", nullptr, 6.0},
      {"single number under any key", J(R"({"temp":22.5,"unit":"C"})"), "", nullptr, 22.5},
      {"missing path key: single number", J(R"({"temp":22.5})"), "hum", nullptr, 22.5},
      {"two numbers elsewhere", J(R"({"a":1,"b":2,"s":"x"})"), "", nullptr,
       std::string("missing 'raw' or 'value' field (keys present: [a b s])")},
      {"ok counts among the numbers", J(R"({"ok":1,"temp":22})"), "", nullptr,
       std::string("missing 'raw' or 'value' field (keys present: [ok temp])")},
      {"no number at all", J(R"({"data":[10,20]})"), "data[2]", nullptr,
       std::string("missing 'raw' or 'value' field (keys present: [data])")},
      {"empty reply", J("{}"), "", nullptr, std::string("missing 'raw' or 'value' field (keys present: [])")},
      {"unknown type is direct", J(R"({"value":3})"), "", J(R"({"type":"fancy"})"), 3.0},
      {"type names are case-sensitive", J(R"({"value":3,"data":[1,2]})"), "", J(R"({"type":"BYTES"})"), 3.0},
      {"type that is no text is direct", J(R"({"value":3})"), "", J(R"({"type":1})"), 3.0},
      {"processing that is no object is none", J(R"({"value":3})"), "", Value("bytes"), 3.0},
  });
}

// Without other settings two bytes are read from offset 0, high byte first: [1,44] is 256 + 44 =
// 300, and a divisor of 10 makes it 30. Signed, [255,56] is 65336 - 65536 = -200, so -20 after
// dividing. Only "little", in any letter case, turns the order round; "middle" reads [44,1] as 44
// * 256 + 1 = 11265. Fractional offsets are cut, so 1.9 starts at element 1.
TEST(ParseDriverResponse, Bytes) {
  // A bit index replaces the value by one bit and leaves the divisor unused: 5 is binary 101, so
  // bit 2 gives 1 and bit 1 gives 0. Past the top of the integer the sign is repeated, hence 1 for
  // bit 64 of a negative value and 0 for a positive one. A length of 1e300 is held at the largest
  // 64-bit integer, so adding the offset to it would overflow; the range test must still refuse
  // it. Negative settings are refused with an error of their own.
  RunParseCases({
      {"big endian, divisor", WithData(J("[1,44]")), "", J(R"({"type":"bytes","divisor":10})"), 30.0},
      {"signed", WithData(J("[255,56]")), "", J(R"({"type":"bytes","signed":true,"divisor":10})"), -20.0},
      {"unsigned high bit", WithData(J("[255,56]")), "", J(R"({"type":"bytes"})"), 65336.0},
      {"little endian", WithData(J("[44,1]")), "", J(R"({"type":"bytes","endian":"little"})"), 300.0},
      {"endian in capitals", WithData(J("[44,1]")), "", J(R"({"type":"bytes","endian":"LITTLE"})"), 300.0},
      {"other endian text is big", WithData(J("[44,1]")), "", J(R"({"type":"bytes","endian":"middle"})"), 11265.0},
      {"offset and length", WithData(J("[9,0,1,2,9]")), "", J(R"({"type":"bytes","offset":1,"length":3})"), 258.0},
      {"float offset truncates", WithData(J("[9,1,2]")), "", J(R"({"type":"bytes","offset":1.9})"), 258.0},
      {"signed over three bytes", WithData(J("[255,255,254]")), "", J(R"({"type":"bytes","length":3,"signed":true})"),
       -2.0},
      {"signed over eight bytes", WithData(J("[255,255,255,255,255,255,255,255]")), "",
       J(R"({"type":"bytes","length":8,"signed":true})"), -1.0},
      {"float elements round half up", WithData(J("[1.5,2.4]")), "", J(R"({"type":"bytes"})"), 514.0},
      {"length 0", WithData(J("[1]")), "", J(R"({"type":"bytes","length":0})"), 0.0},
      {"bit 2 of 5", WithData(J("[5]")), "", J(R"({"type":"bytes","length":1,"bitIndex":2})"), 1.0},
      {"bit 1 of 5", WithData(J("[5]")), "", J(R"({"type":"bytes","length":1,"bitIndex":1})"), 0.0},
      {"divisor beside a bit index", WithData(J("[5]")), "",
       J(R"({"type":"bytes","length":1,"bitIndex":2,"divisor":10})"), 1.0},
      {"bit index as text", WithData(J("[5]")), "", J(R"({"type":"bytes","length":1,"bitIndex":"2"})"), 1.0},
      {"bit index text that is no number is 0", WithData(J("[5]")), "",
       J(R"({"type":"bytes","length":1,"bitIndex":"x"})"), 1.0},
      {"bit 64 is the sign bit", WithData(J("[255,0]")), "", J(R"({"type":"bytes","signed":true,"bitIndex":64})"), 1.0},
      {"bit 64 of a positive value", WithData(J("[127,0]")), "", J(R"({"type":"bytes","signed":true,"bitIndex":64})"),
       0.0},
      {"exceeds data", WithData(J("[1,2]")), "", J(R"({"type":"bytes","offset":1,"length":2})"),
       std::string("bytes: offset(1)+length(2) exceeds data len(2)")},
      {"offset at the end", WithData(J("[1,2]")), "", J(R"({"type":"bytes","offset":2,"length":1})"),
       std::string("bytes: offset(2)+length(1) exceeds data len(2)")},
      {"huge length", WithData(J("[1,2]")), "", J(R"({"type":"bytes","offset":1,"length":1e300})"),
       std::string("bytes: offset(1)+length(9223372036854775807) exceeds data len(2)")},
      {"no data", J(R"({"value":1})"), "", J(R"({"type":"bytes"})"), std::string("bytes: no 'data' field in response")},
      {"data not a list", J(R"({"data":"0102"})"), "", J(R"({"type":"bytes"})"),
       std::string("bytes: 'data' is not an array")},
      {"null data is no list", J(R"({"data":null})"), "", J(R"({"type":"bytes"})"),
       std::string("bytes: 'data' is not an array")},
      {"negative offset", WithData(J("[1,2,3]")), "", J(R"({"type":"bytes","offset":-1})"),
       std::string("bytes: invalid responseProcessing: offset(-1) must not be negative")},
      {"negative length", WithData(J("[1,2,3]")), "", J(R"({"type":"bytes","length":-2})"),
       std::string("bytes: invalid responseProcessing: length(-2) must not be negative")},
      // A relay on channel 0 yields "{{ $CHANNEL - 1 }}" = -1 through substitution.
      {"negative bit index", WithData(J("[1,2]")), "", J(R"({"type":"bytes","bitIndex":-1})"),
       std::string("bytes: invalid responseProcessing: bitIndex(-1) must not be negative")},
      {"negative bit index as text", WithData(J("[1,2]")), "", J(R"({"type":"bytes","bitIndex":"-1"})"),
       std::string("bytes: invalid responseProcessing: bitIndex(-1) must not be negative")},
  });
}

// The checksum is tested before the value is decoded, and it runs over the whole list and not only
// over the bytes of the value. For "addition" the checksum byte brings the sum to a multiple of
// 256: 1 + 2 + 3 = 6, so 250 passes. For "xor" it equals the others combined, and 1 ^ 2 ^ 3 is 0.
TEST(ParseDriverResponse, BytesWithChecksum) {
  // The checksum byte is the last element unless checksumByte says otherwise. An algorithm name
  // that is not known passes, but a checksum position outside the list fails. After a passed
  // checksum the bytes decoder takes over, which is why a range error begins with "bytes:" and not
  // with the full type name. The error text repeats the algorithm name as configured, so "XOR"
  // stays in capitals.
  RunParseCases({
      {"addition passes", WithData(J("[1,2,3,250]")), "", J(R"({"type":"bytes_with_checksum"})"), 258.0},
      {"addition fails", WithData(J("[1,2,3,249]")), "", J(R"({"type":"bytes_with_checksum"})"),
       std::string("checksum validation failed (algo=addition)")},
      {"xor in capitals passes", WithData(J("[1,2,3,0]")), "",
       J(R"({"type":"bytes_with_checksum","checksumAlgo":"XOR"})"), 258.0},
      {"xor fails with the text unchanged", WithData(J("[1,2,3,1]")), "",
       J(R"({"type":"bytes_with_checksum","checksumAlgo":"XOR"})"),
       std::string("checksum validation failed (algo=XOR)")},
      {"unknown algorithm passes", WithData(J("[1,2,3,77]")), "",
       J(R"({"type":"bytes_with_checksum","checksumAlgo":"crc16"})"), 258.0},
      {"checksum byte first, value after it", WithData(J("[250,1,2,3]")), "",
       J(R"({"type":"bytes_with_checksum","checksumByte":0,"offset":1})"), 258.0},
      {"checksum covers bytes outside the value", WithData(J("[1,2,3,251]")), "",
       J(R"({"type":"bytes_with_checksum","length":1})"), std::string("checksum validation failed (algo=addition)")},
      {"negative checksum byte fails", WithData(J("[1,2,3,250]")), "",
       J(R"({"type":"bytes_with_checksum","checksumByte":-1})"),
       std::string("checksum validation failed (algo=addition)")},
      {"checksum byte past the end fails", WithData(J("[1,2,3,250]")), "",
       J(R"({"type":"bytes_with_checksum","checksumByte":4})"),
       std::string("checksum validation failed (algo=addition)")},
      {"empty data fails the checksum", WithData(J("[]")), "", J(R"({"type":"bytes_with_checksum"})"),
       std::string("checksum validation failed (algo=addition)")},
      {"exceeds data says bytes", WithData(J("[0]")), "", J(R"({"type":"bytes_with_checksum","checksumAlgo":"none"})"),
       std::string("bytes: offset(0)+length(2) exceeds data len(1)")},
      {"no data", J(R"({"raw":1})"), "", J(R"({"type":"bytes_with_checksum"})"),
       std::string("bytes_with_checksum: no 'data' field in response")},
      {"bit index", WithData(J("[4,252]")), "", J(R"({"type":"bytes_with_checksum","length":1,"bitIndex":2})"), 1.0},
  });
}

// The bytes become text, the text is split into lines, and only lines containing the delimiter are
// candidates. Inner lines are tried first, since a line break bounds them on both sides, then the
// first line, then the last. In "12.5,34\n56.1,78\n9" the inner line gives 56.1. When a candidate
// cannot be read the next is tried, so "1,2\nab,cd\n" gives 1.
TEST(ParseDriverResponse, AsciiCsv) {
  const Value csv = J(R"({"type":"ascii_csv"})");
  // Zero bytes are dropped without ending the text, so 49,0,50,46,0,53 reads as "12.5". An offset
  // beyond the data leaves an empty text and so the error about missing delimiters, not a range
  // error as for bytes. When all candidates fail, the message holds the last attempt: with index 5
  // that is the first line '12.5,34', because the inner line was tried before it.
  RunParseCases({
      {"inner line first", WithData(Bytes("12.5,34\n56.1,78\n9")), "", csv, 56.1},
      {"second field", WithData(Bytes("12.5,34\n56.1,78\n9")), "", J(R"({"type":"ascii_csv","index":1})"), 78.0},
      {"two lines: first before last", WithData(Bytes("1,2\n3,4")), "", csv, 1.0},
      {"one line", WithData(Bytes(" 7.5 , 8 ")), "", csv, 7.5},
      {"carriage returns are trimmed", WithData(Bytes("5.5,1\r\n")), "", csv, 5.5},
      {"zeros between digits are skipped", WithData(J("[49,0,50,46,0,53,44,51]")), "", csv, 12.5},
      {"other delimiter", WithData(Bytes("1;2")), "", J(R"({"type":"ascii_csv","delimiter":";","index":1})"), 2.0},
      {"multi-character delimiter", WithData(Bytes("1::2")), "",
       J(R"({"type":"ascii_csv","delimiter":"::","index":1})"), 2.0},
      {"offset skips a header", WithData(Bytes("XX3,4")), "", J(R"({"type":"ascii_csv","offset":2})"), 3.0},
      {"unparsable inner line falls back to the first", WithData(Bytes("1,2\nab,cd\n")), "", csv, 1.0},
      {"index out of bounds everywhere", WithData(Bytes("12.5,34\n56.1,78\n9")), "",
       J(R"({"type":"ascii_csv","index":5})"),
       std::string("ascii_csv: failed to parse any candidate lines. Last error: index 5 out of bounds (parts "
                   "count=2, line='12.5,34'). Raw output: '12.5,34\n56.1,78\n9'")},
      {"negative index is out of bounds", WithData(Bytes("1,2")), "", J(R"({"type":"ascii_csv","index":-1})"),
       std::string("ascii_csv: failed to parse any candidate lines. Last error: index -1 out of bounds (parts "
                   "count=2, line='1,2'). Raw output: '1,2'")},
      {"field that is no number", WithData(Bytes("abc,1")), "", csv,
       std::string("ascii_csv: failed to parse any candidate lines. Last error: cannot parse 'abc' as float: "
                   "parsing \"abc\": invalid syntax. Raw output: 'abc,1'")},
      {"no delimiter", WithData(Bytes("123\n456")), "", csv,
       std::string("ascii_csv: no valid delimiter-containing lines found in raw output: '123\n456'")},
      {"offset past the end", WithData(Bytes("1,2")), "", J(R"({"type":"ascii_csv","offset":10})"),
       std::string("ascii_csv: no valid delimiter-containing lines found in raw output: ''")},
      {"negative offset", WithData(Bytes("1,2")), "", J(R"({"type":"ascii_csv","offset":-3})"),
       std::string("ascii_csv: invalid responseProcessing: offset(-3) must not be negative")},
      {"no data", J(R"({"str":"1,2"})"), "", csv, std::string("ascii_csv: no 'data' field in response")},
      {"data not a list", J(R"({"data":{}})"), "", csv, std::string("ascii_csv: 'data' is not an array")},
  });
}

// Looks under the path key first and then under "str". What is found is treated as text, so the
// number 6.5 and the text "6.5" give the same reading. Blanks and line ends around it are trimmed,
// but the rest must be a number as a whole: "6.5 pH" fails. NaN is refused as invalid syntax,
// while 1e999 is reported as out of range.
TEST(ParseDriverResponse, AsciiFloat) {
  const Value f = J(R"({"type":"ascii_float"})");
  // With an empty path the first key tried is "str" itself, which is why the message names it
  // twice. A null under "str" counts as nothing found, but a boolean is written out and then fails
  // as a number.
  RunParseCases({
      {"text with blanks", J(R"({"str":"  6.5 \r\n"})"), "", f, 6.5},
      {"a number under str", J(R"({"str":6.5})"), "", f, 6.5},
      {"exponent form", J(R"({"str":"1.5e3"})"), "", f, 1500.0},
      {"leading plus", J(R"({"str":"+2"})"), "", f, 2.0},
      {"path key", J(R"({"reading":"7.25","str":"1"})"), "reading", f, 7.25},
      {"path key missing: str", J(R"({"str":"1"})"), "reading", f, 1.0},
      {"no number text", J(R"({"str":"abc"})"), "", f,
       std::string("ascii_float: cannot parse 'abc': parsing \"abc\": invalid syntax")},
      {"trailing text", J(R"({"str":"6.5 pH"})"), "", f,
       std::string("ascii_float: cannot parse '6.5 pH': parsing \"6.5 pH\": invalid syntax")},
      {"nan is no reading", J(R"({"str":"NaN"})"), "", f,
       std::string("ascii_float: cannot parse 'NaN': parsing \"NaN\": invalid syntax")},
      {"out of range", J(R"({"str":"1e999"})"), "", f,
       std::string("ascii_float: cannot parse '1e999': parsing \"1e999\": value out of range")},
      {"boolean written out", J(R"({"str":true})"), "", f,
       std::string("ascii_float: cannot parse 'true': parsing \"true\": invalid syntax")},
      {"nothing under either key", J(R"({"value":3})"), "reading", f,
       std::string("ascii_float: no string field in response (tried 'reading', 'str')")},
      {"no str", J(R"({"value":3})"), "", f,
       std::string("ascii_float: no string field in response (tried 'str', 'str')")},
      {"null str", J(R"({"str":null})"), "", f,
       std::string("ascii_float: no string field in response (tried 'str', 'str')")},
  });
}

// A frame has four bytes: 255, the high byte, the low byte and the sum of those three modulo 256.
// In [255,7,161,167] the sum is 423, which leaves 167, and the value is 7 * 256 + 161 = 1953. The
// search tries each start position in turn and takes the first frame whose sum fits.
TEST(ParseDriverResponse, A02yyuwSliding) {
  const Value a = J(R"({"type":"a02yyuw_sliding"})");
  // After a wrong sum the search must move on by one byte, not by a whole frame. In
  // [255,255,7,161,167] the first start gives 517, which leaves 5 and not 161, and the real frame
  // begins at the very next byte.
  RunParseCases({
      {"frame after a stray byte", WithData(J("[18,255,7,161,167]")), "", a, 1953.0},
      {"start byte with a wrong sum moves on by one", WithData(J("[255,255,7,161,167]")), "", a, 1953.0},
      {"first frame wins", WithData(J("[255,0,10,9,255,0,20,19]")), "", a, 10.0},
      {"sum wraps at 256", WithData(J("[255,255,255,253]")), "", a, 65535.0},
      {"wrong sum", WithData(J("[255,7,161,166]")), "", a,
       std::string("a02yyuw_sliding: no valid frame found in 4 bytes")},
      {"too short", WithData(J("[255,7,161]")), "", a, std::string("a02yyuw_sliding: no valid frame found in 3 bytes")},
      {"empty", WithData(J("[]")), "", a, std::string("a02yyuw_sliding: no valid frame found in 0 bytes")},
      {"no data", J(R"({"raw":4})"), "", a, std::string("a02yyuw_sliding: no 'data' field in response")},
      {"data not a list", J(R"({"data":4})"), "", a, std::string("a02yyuw_sliding: 'data' is not an array")},
  });
}

// Byte 0 is a status here, and only 1 lets the reading through; any other code is reported in the
// error. The text starts at the offset and ends at the first zero, carriage return or line feed:
// 55,46,48,49,0 reads as "7.01", and in [1,52,46,50,13,57] the 57 after the carriage return is
// ignored.
TEST(ParseDriverResponse, AsciiFromBytes) {
  const Value ezo = J(R"({"type":"ascii_from_bytes","statusByte":0,"offset":1})");
  // The status test runs only when statusByte is given and lies inside the list, so an index of 9
  // or -1 passes a leading 254. An offset past the end gives the same "empty" error as a text that
  // ends at once. In the C++ literals, \x takes in all hex digits that follow it, so a digit or a
  // letter from a to f right behind \x01 would change the byte.
  RunParseCases({
      {"status 1 then the number", WithData(J("[1,55,46,48,49,0,0]")), "", ezo, 7.01},
      {"status error", WithData(J("[254,55,46,48,49,0,0]")), "", ezo,
       std::string("ascii_from_bytes: EZO status error (code=254)")},
      {"status 2 fails too", WithData(J("[2,55]")), "", ezo,
       std::string("ascii_from_bytes: EZO status error (code=2)")},
      {"no status byte: first element untested", WithData(J("[254,55,46,48,49,0,0]")), "",
       J(R"({"type":"ascii_from_bytes","offset":1})"), 7.01},
      {"status byte outside data skips the test", WithData(J("[254,55]")), "",
       J(R"({"type":"ascii_from_bytes","statusByte":9,"offset":1})"), 7.0},
      {"negative status byte skips the test", WithData(J("[254,55]")), "",
       J(R"({"type":"ascii_from_bytes","statusByte":-1,"offset":1})"), 7.0},
      {"stops at carriage return", WithData(J("[1,52,46,50,13,57]")), "", ezo, 4.2},
      {"stops at line feed", WithData(J("[1,52,10,57]")), "", ezo, 4.0},
      {"blanks trimmed", WithData(Bytes("\x01 12.5 ")), "", ezo, 12.5},
      {"empty after the offset", WithData(J("[1,0,55]")), "", ezo,
       std::string("ascii_from_bytes: empty ASCII string after offset 1")},
      {"offset past the end", WithData(J("[1]")), "", J(R"({"type":"ascii_from_bytes","offset":9})"),
       std::string("ascii_from_bytes: empty ASCII string after offset 9")},
      {"text that is no number", WithData(Bytes("\x01*OK")), "", ezo,
       std::string("ascii_from_bytes: cannot parse '*OK': parsing \"*OK\": invalid syntax")},
      {"negative offset", WithData(J("[1,55]")), "", J(R"({"type":"ascii_from_bytes","offset":-1})"),
       std::string("ascii_from_bytes: invalid responseProcessing: offset(-1) must not be negative")},
      {"no data", J(R"({"str":"7"})"), "", ezo, std::string("ascii_from_bytes: no 'data' field in response")},
  });
}

// A divisor counts only as a floating-point number; catalogs and replies always carry those, a
// processing object built in code with an integer divisor divides by nothing.
TEST(ParseDriverResponse, IntegerDivisorIsIgnored) {
  Value proc = J(R"({"type":"bytes"})");
  // The plain 10 is stored as an integer. The two bytes give 300, and that stays undivided.
  proc["divisor"] = 10;
  auto got = ParseDriverResponse(WithData(J("[1,44]")), "", &proc);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_DOUBLE_EQ(*got, 300);
  // The same setting stored as a floating-point number takes effect, which shows that the stored
  // kind and not the amount makes the difference.
  proc["divisor"] = 10.0;
  EXPECT_DOUBLE_EQ(*ParseDriverResponse(WithData(J("[1,44]")), "", &proc), 30);
}

// Elements built in code keep their integer kind; the byte value must treat both kinds alike.
TEST(ByteValue, IntegersFloatsAndOthers) {
  struct C {
    Value element;
    int want;
  };
  // Integers keep their low eight bits: 300 - 256 = 44, and -1 becomes 255. Fractions get 0.5
  // added and are then cut toward zero: 255.5 becomes 256 and wraps to 0, while -1.6 becomes -1.1,
  // then -1, then 255. Rounding to the nearest integer would give 254 there. 1e300 is held at the
  // largest 64-bit integer, whose low byte is 255. NaN, text, booleans and null count as 0.
  const C cases[] = {
      {Value(5), 5},       {Value(300), 44},
      {Value(-1), 255},    {Value(std::uint64_t{0x1FF}), 255},
      {Value(254.5), 255}, {Value(255.5), 0},
      {Value(-0.4), 0},    {Value(-1.6), 255},
      {Value(1e300), 255}, {Value(std::numeric_limits<double>::quiet_NaN()), 0},
      {Value("7"), 0},     {Value(true), 0},
      {Value(), 0},
  };
  for (const C& c : cases) EXPECT_EQ(ByteValue(c.element), c.want) << c.element.dump();
}

// Tests the joining step alone, where the number of elements sets the width and with it the
// position of the sign bit: 0x80 is -128 as one signed byte and 128 as an unsigned one.
TEST(CombineBytes, EndianSignAndWidth) {
  struct C {
    Value elements;
    const char* endian;
    bool isSigned;
    std::int64_t want;
  };
  // The result is a signed 64-bit integer even for unsigned input, so eight bytes with the top bit
  // set come out as the smallest negative number. With nine bytes the most significant is pushed
  // out: 0x12 is lost at the front for "big" and at the back for "little", leaving 1 in both. An
  // element that is no number counts as 0 and still takes up its place. Braces make a list here,
  // even around a single element.
  const C cases[] = {
      {Value::array(), "big", true, 0},
      {Value{1, 44}, "big", false, 300},
      {Value{44, 1}, "Little", false, 300},
      {Value{0x80}, "big", true, -128},
      {Value{0x80}, "big", false, 128},
      {Value{0x7F, 0xFF}, "big", true, 32767},
      {Value{0xFF, 0xFF, 0xFF, 0xFF}, "big", true, -1},
      {Value{0xFF, 0xFF, 0xFF, 0xFF}, "big", false, 4294967295},
      {Value{0x80, 0, 0, 0, 0, 0, 0, 0}, "big", false, std::numeric_limits<std::int64_t>::min()},
      // Nine bytes: the first shifted in falls off.
      {Value{0x12, 0, 0, 0, 0, 0, 0, 0, 1}, "big", false, 1},
      {Value{1, 0, 0, 0, 0, 0, 0, 0, 0x12}, "little", false, 1},
      {Value::array({"x", 1}), "big", false, 1},
  };
  for (const C& c : cases) EXPECT_EQ(CombineBytes(c.elements, c.endian, c.isSigned), c.want) << c.elements.dump();
  // Anything that is not a list yields 0 and no error, so a caller has to check the kind of "data"
  // beforehand, as the decoders do with their "is not an array" errors.
  EXPECT_EQ(CombineBytes(Value("0102"), "big", false), 0);
}

// The position of the checksum byte is checked before the algorithm is looked at. For the unknown
// "crc8", index 3 of four elements therefore passes, while -1 and 4 fail, and an empty list has no
// valid position at all.
TEST(ValidateChecksum, Algorithms) {
  struct C {
    Value elements;
    const char* algo;
    std::int64_t index;
    bool want;
  };
  // The byte at the index is left out of the calculation and compared with its result, wherever it
  // stands: in [0,7,7] with index 0, 7 ^ 7 gives the expected 0. With a single element nothing is
  // left to add, so the checksum must be 0. Algorithm names are matched in any letter case.
  const C cases[] = {
      {Value{1, 2, 3, 250}, "addition", 3, true},
      {Value{1, 2, 3, 250}, "ADDITION", 3, true},
      {Value{1, 2, 3, 249}, "addition", 3, false},
      {Value{1, 2, 3, 0}, "xor", 3, true},
      {Value{1, 2, 3, 0}, "Xor", 3, true},
      {Value{1, 2, 3, 4}, "xor", 3, false},
      {Value{0, 7, 7}, "xor", 0, true},
      {Value{0}, "addition", 0, true},
      {Value{1, 2, 3, 4}, "crc8", 3, true},
      {Value{1, 2, 3, 4}, "crc8", -1, false},
      {Value{1, 2, 3, 4}, "crc8", 4, false},
      {Value::array(), "xor", 0, false},
  };
  for (const C& c : cases)
    EXPECT_EQ(ValidateChecksum(c.elements, c.algo, c.index), c.want) << c.elements.dump() << " " << c.algo;
}

}  // namespace
}  // namespace vm::hardware
