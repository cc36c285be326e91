#pragma once
// The one JSON layer of the server. Every answer, record and bus payload goes through it.
//
// `Value` keeps members in insertion order. Records insert their fields in field order; objects
// that stand for string-keyed maps are built with `Map` (or parsed with `Parse`), which keeps
// their members in ascending byte order, so an answer reads the same whichever way it was built.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace vm::json {

using Value = nlohmann::ordered_json;

// An object whose members are sorted by key (a string-keyed map).
Value Map(std::initializer_list<std::pair<std::string, Value>> members = {});

// Sorts the members of every object in `v` (deeply, at any depth) by key.
void SortKeys(Value& v);

// Sets `key` on an object built as a map, keeping the members sorted.
void MapSet(Value& obj, const std::string& key, Value val);

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The deepest nesting of lists and objects accepted from outside. No record of the server comes
// near it; it keeps every recursive walk over a parsed value (here and in its users) within a
// small, bounded stack.
inline constexpr std::size_t kMaxParseDepth = 256;

// Parses outside input as a dynamic value: invalid UTF-8 is replaced by U+FFFD, every number
// becomes a double (one numeric kind), and objects are maps (keys sorted; of a key written twice
// the last value counts). Nesting deeper than kMaxParseDepth fails like a syntax error ("parse
// error at line 1, column 257: syntax error while parsing value - nesting deeper than 256
// levels"). Throws ParseError with a short decoder message ("EOF" for empty input).
Value Parse(std::string_view text);
// Same, answering nullopt and the message instead of throwing. `maxDepth` is for tests.
std::optional<Value> TryParse(std::string_view text, std::string* error = nullptr,
                              std::size_t maxDepth = kMaxParseDepth);
// Same for the first value of the text alone: whatever follows it is not read (an uploaded file
// with trailing bytes).
std::optional<Value> TryParseFirst(std::string_view text, std::string* error = nullptr);

struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Compact encoding as the HTTP answers use it: no trailing line feed; "<", ">" and "&" escaped
// as \u003c, \u003e, \u0026; invalid UTF-8 replaced by U+FFFD; integral doubles without ".0";
// NaN and infinity refused with EncodeError. Like FormatV and SortKeys it walks a value of any
// depth without recursion, so a value built in code deeper than the parse limit is written too.
std::string Dump(const Value& v);
// Same, answering the EncodeError's text as an Error instead of throwing.
Result<std::string> TryDump(const Value& v);

// The default text form of a value as fixed messages embed it: 1e+06 for a million, 3 for 3.0,
// [a b] for a list, map[k:v] for an object, <nil> for null.
std::string FormatV(const Value& v);
std::string FormatNumber(double d);  // the %v form of a double

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string SanitizeUtf8(std::string_view s);

// The member `key` of an object, by its exact key; null when `obj` is not an object or has no
// such member. ObjectMember, ArrayMember, NumberMember, StringMember and BoolMember answer it only
// when it is of that kind.
const Value* Member(const Value& obj, std::string_view key);
const Value* ObjectMember(const Value& obj, std::string_view key);
const Value* ArrayMember(const Value& obj, std::string_view key);
const Value* NumberMember(const Value& obj, std::string_view key);
const std::string* StringMember(const Value& obj, std::string_view key);
const Value* BoolMember(const Value& obj, std::string_view key);

// Typed reads with a fallback, tolerant of the one-numeric-kind rule.
std::string GetString(const Value& obj, std::string_view key, std::string fallback = "");
double GetNumber(const Value& obj, std::string_view key, double fallback = 0);
bool GetBool(const Value& obj, std::string_view key, bool fallback = false);

}  // namespace vm::json
