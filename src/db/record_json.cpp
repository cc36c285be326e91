#include "db/record_json.h"

#include <cctype>
#include <cmath>

namespace vm::db {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string JsonKindName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float: return "number";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::array: return "array";
    case json::Value::value_t::object: return "object";
    default: return "value";
  }
}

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
  return static_cast<int64_t>(d);
}

Error MismatchError(const json::Value& v, std::string_view record, std::string_view key, std::string_view type) {
  std::string what = JsonKindName(v);
  if (v.is_number()) what += " " + json::FormatNumber(v.get<double>());
  return Error("json: cannot unmarshal " + what + " into field " + std::string(record) + "." + std::string(key) +
               " of type " + std::string(type));
}

RecordReader::RecordReader(const json::Value& body, std::string recordName)
    : body_(body), record_(std::move(recordName)) {
  if (!body_.is_object() && !body_.is_null())
    status_ = Error("json: cannot unmarshal " + JsonKindName(body_) + " into value of type " + record_);
}

const json::Value* RecordReader::Find(std::string_view key) const {
  if (!body_.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [k, v] : body_.items()) {
    if (k == key) return &v;
    if (found == nullptr && EqualFold(k, key)) found = &v;
  }
  return found;
}

void RecordReader::Mismatch(const json::Value& v, std::string_view key, std::string_view type) {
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
    if (status_) status_ = Error("json: field " + record_ + "." + std::string(key) + ": " + t.error().Message());
  } else {
    out = *t;
  }
  return *this;
}

}  // namespace vm::db
