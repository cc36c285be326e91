/*
 * Reads typed members of a JSON object into the caller's variables, one chained call per member,
 * and remembers the first failure only. The constructor seeds the status from ObjectBody, so an
 * error there outranks any later one. Calls after an error still run and may still fill fields, so
 * the status must be checked before the record is used.
 */
#include "core/record_reader.h"

#include <cmath>

namespace vm::json {

RecordReader::RecordReader(const Value& body, std::string recordName) : body_(body), record_(std::move(recordName)) {
  status_ = ObjectBody(body_, record_);
}

const Value* RecordReader::Find(std::string_view key) const { return FindMember(body_, key); }

void RecordReader::Mismatch(const Value& v, std::string_view key, std::string_view type) {
  Keep(MismatchError(v, record_, key, type));
}

void RecordReader::Keep(Status st) {
  if (status_ && !st) status_ = std::move(st);
}

RecordReader& RecordReader::String(std::string_view key, std::string& out) {
  Keep(DecodeString(body_, record_, key, out));
  return *this;
}

RecordReader& RecordReader::Bool(std::string_view key, bool& out) {
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    Mismatch(*v, key, "bool");
  } else {
    out = v->get<bool>();
  }
  return *this;
}

RecordReader& RecordReader::Int(std::string_view key, int64_t& out) {
  Keep(DecodeInt(body_, record_, key, out));
  return *this;
}

RecordReader& RecordReader::Number(std::string_view key, double& out) {
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    Mismatch(*v, key, "float64");
  } else {
    out = v->get<double>();
  }
  return *this;
}

RecordReader& RecordReader::Timestamp(std::string_view key, Time& out) {
  const Value* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    Mismatch(*v, key, "time");
    return *this;
  }
  auto t = ParseJsonTime(v->get<std::string>());
  if (!t) {
    // The member has the right kind but its text does not parse, so the message carries the
    // parser's reason instead of going through Mismatch.
    if (status_) status_ = Error("json: field " + record_ + "." + std::string(key) + ": " + t.error().Message());
  } else {
    out = *t;
  }
  return *this;
}

template <class T, class Read>
RecordReader& RecordReader::Nullable(std::string_view key, std::optional<T>& out, Read read) {
  const Value* v = Find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  T value{};
  // Keep drops later errors, so once one is pending a good read can't be told from a bad one. The
  // value is therefore stored only when the status was fine before and after; otherwise `out`
  // keeps its old content.
  const bool wasOk = status_.ok();
  read(key, value);
  if (wasOk && status_.ok()) out = std::move(value);
  return *this;
}

// The lambda takes a plain std::string&, which selects the non-optional overload; an optional
// there would call this method again without end.
RecordReader& RecordReader::String(std::string_view key, std::optional<std::string>& out) {
  return Nullable(key, out, [this](std::string_view k, std::string& v) { String(k, v); });
}

RecordReader& RecordReader::Bool(std::string_view key, std::optional<bool>& out) {
  return Nullable(key, out, [this](std::string_view k, bool& v) { Bool(k, v); });
}

RecordReader& RecordReader::Timestamp(std::string_view key, std::optional<Time>& out) {
  return Nullable(key, out, [this](std::string_view k, Time& v) { Timestamp(k, v); });
}

}  // namespace vm::json
