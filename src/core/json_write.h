#pragma once
// Writing JSON straight into an answer's buffer. json::Dump is built on AppendJson, so both write
// the same bytes: the same escapes ("<", ">", "&", control characters, U+2028 and U+2029), invalid
// UTF-8 replaced by U+FFFD, the same number forms, and EncodeError for NaN and infinity.
//
// Records with many members (a device list answer) are written member by member, without first
// building a json::Value of the whole answer:
//
//   std::string out = "{\"data\":";
//   json::ObjectWriter w(out);
//   w.Str("id", d.ID).Int("dashboardOrder", d.DashboardOrder).Json("config", configValue);
//   w.End();
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vm::json {

// Whether SanitizeUtf8 would leave the text as it is.
bool IsValidUtf8(std::string_view s);

// Appends Dump(v). Walks a value of any depth without recursion, as Dump does.
void AppendJson(std::string& out, const Value& v);
// Appends Dump of the text as a JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// Appends Dump of the double (integral values without a fraction); throws EncodeError for NaN
// and infinity.
void AppendJsonNumber(std::string& out, double d);
// Appends Dump of the 64-bit integer.
void AppendJsonInt(std::string& out, int64_t n);

// One JSON object, its members in the order of the calls. End() closes it; a writer that is not
// ended leaves the object open (the caller may be unwinding from an EncodeError).
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& Str(std::string_view key, std::string_view value) {
    AppendJsonString(Key(key), value);
    return *this;
  }
  ObjectWriter& Int(std::string_view key, int64_t value) {
    AppendJsonInt(Key(key), value);
    return *this;
  }
  ObjectWriter& Num(std::string_view key, double value) {
    AppendJsonNumber(Key(key), value);
    return *this;
  }
  ObjectWriter& Bool(std::string_view key, bool value) {
    Key(key) += value ? "true" : "false";
    return *this;
  }
  ObjectWriter& Null(std::string_view key) {
    Key(key) += "null";
    return *this;
  }
  ObjectWriter& Json(std::string_view key, const Value& value) {
    AppendJson(Key(key), value);
    return *this;
  }
  // Text that already is the JSON of the member's value.
  ObjectWriter& Raw(std::string_view key, std::string_view json) {
    Key(key) += json;
    return *this;
  }
  // Writes the member's name; the caller appends its value to the answered buffer.
  std::string& Key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendJsonString(out_, key);
    out_ += ':';
    return out_;
  }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace vm::json
