/*
 * Copies members of a JSON body into a record's fields, one typed call per field. Each reader
 * looks its key up, leaves the field alone when the member is missing or null, and otherwise
 * writes it or records an error. Calls chain and go on after an error, so later fields may still
 * be written; the caller must check the status before using the record.
 */
#include "db/record_json.h"

#include <cmath>

namespace vm::db {

std::optional<int64_t> JsonInt64(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // 2^63 itself is out of range; every double below it converts exactly.
  if (std::floor(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  // A whole number in floating form is accepted, so 3.0 gives 3, while 2.5, NaN and the infinities
  // have already given nullopt.
  return static_cast<int64_t>(d);
}

RecordReader::RecordReader(const json::Value& body, std::string recordName)
    : body_(body), record_(std::move(recordName)) {
  // A null body is no error here, but an array or a string is.
  if (!body_.is_object() && !body_.is_null())
    status_ = Error("json: cannot unmarshal " + JsonKindName(body_) + " into value of type " + record_);
}

const json::Value* RecordReader::Find(std::string_view key) const { return json::FindMember(body_, key); }

void RecordReader::Mismatch(const json::Value& v, std::string_view key, std::string_view type) {
  // The first error stays, so the answer names the earliest bad field in call order.
  if (!status_) return;
  status_ = MismatchError(v, record_, key, type);
}

RecordReader& RecordReader::String(std::string_view key, std::string& out) {
  const json::Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    Mismatch(*v, key, "string");
  } else {
    out = v->get<std::string>();
  }
  return *this;
}

RecordReader& RecordReader::Bool(std::string_view key, bool& out) {
  const json::Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    Mismatch(*v, key, "bool");
  } else {
    out = v->get<bool>();
  }
  return *this;
}

RecordReader& RecordReader::Int(std::string_view key, int64_t& out) {
  const json::Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // JsonInt64 decides before out is touched, so 2.5 leaves the old value and reports int64.
  if (auto n = JsonInt64(*v)) {
    out = *n;
  } else {
    Mismatch(*v, key, "int64");
  }
  return *this;
}

RecordReader& RecordReader::Number(std::string_view key, double& out) {
  const json::Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    Mismatch(*v, key, "float64");
  } else {
    out = v->get<double>();
  }
  return *this;
}

RecordReader& RecordReader::Timestamp(std::string_view key, Time& out) {
  const json::Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    Mismatch(*v, key, "time");
    return *this;
  }
  auto t = ParseJsonTime(v->get<std::string>());
  if (!t) {
    // This error bypasses Mismatch to carry the parser's text, so it needs its own first-error
    // check.
    if (status_) status_ = Error("json: field " + record_ + "." + std::string(key) + ": " + t.error().Message());
  } else {
    out = *t;
  }
  return *this;
}

}  // namespace vm::db
