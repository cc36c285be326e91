/*
 * Turns members of a parsed JSON value into typed fields and words the failures. A field read
 * looks its member up by key, passes over one that is absent or null, converts the rest, and
 * builds an error text from the value's kind when it does not fit. No state is kept between calls;
 * the out parameter is written only after the conversion has succeeded, so a failed read leaves
 * the earlier value in place.
 */
#include "core/json_decode.h"

#include <cmath>

namespace vm::json {

bool EqualFold(std::string_view a, std::string_view b) {
  // The loop indexes both texts by the same i, so unequal lengths have to leave here.
  if (a.size() != b.size()) return false;
  // ASCII letters only, whatever the process's locale says.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::int64_t> Int64Of(const Value& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (!v.is_number()) return std::nullopt;
  // 5.0 equals its floor and gives 5; 5.5 does not and is refused. Infinity equals its own floor,
  // so the range test is what stops it before the cast, which is undefined for a value that does
  // not fit.
  const double d = v.get<double>();
  // 2^63 itself is out of range; every double below it converts exactly. NaN fails the first test.
  if (std::floor(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

const Value* FindMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // Decoders look up every field of every row: the members are walked in their storage, and the
  // letter case is compared only when no key matches exactly.
  const auto& members = obj.get_ref<const Value::object_t&>();
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  // A second pass, so an exact key wins wherever it stands: in {"Name":1,"name":2}, "name" reads
  // 2, while "NAME" matches neither exactly and takes the first, 1.
  for (const auto& m : members)
    if (EqualFold(m.first, key)) return &m.second;
  return nullptr;
}

const Value* FindFieldMember(const Value& obj, std::string_view key) {
  const Value* v = FindMember(obj, key);
  // An exact key holding null ends the search: a sibling differing only in letter case is not
  // tried instead.
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::string KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error MismatchError(const Value& v, std::string_view record, std::string_view key, std::string_view type) {
  std::string what = KindName(v);
  if (v.is_number()) what += " " + FormatNumber(v.get<double>());
  return Error("json: cannot unmarshal " + what + " into field " + std::string(record) + "." + std::string(key) +
               " of type " + std::string(type));
}

Status DecodeInt(const Value& obj, std::string_view record, std::string_view key, std::int64_t& out,
                 std::string_view type) {
  const Value* v = FindMember(obj, key);
  // Null has to leave before Int64Of, which answers nullopt for it and would turn it into a
  // mismatch.
  if (v == nullptr || v->is_null()) return Status::Ok();
  auto n = Int64Of(*v);
  if (!n) return MismatchError(*v, record, key, type);
  out = *n;
  return Status::Ok();
}

Status DecodeString(const Value& obj, std::string_view record, std::string_view key, std::string& out) {
  const Value* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return Status::Ok();
  if (!v->is_string()) return MismatchError(*v, record, key, "string");
  out = v->get<std::string>();
  return Status::Ok();
}

Status ObjectBody(const Value& body, std::string_view record) {
  if (body.is_object() || body.is_null()) return Status::Ok();
  return Error("json: cannot unmarshal " + KindName(body) + " into value of type " + std::string(record));
}

std::string RequiredFieldsText(std::string_view record, const std::vector<std::string_view>& fields) {
  std::string out;
  for (std::string_view field : fields) {
    // No entry is ever empty, so an empty `out` marks the first one, which gets no line feed
    // before it.
    if (!out.empty()) out += '\n';
    out += "Key: '";
    out.append(record).append(".").append(field);
    out += "' Error:Field validation for '";
    out.append(field);
    out += "' failed on the 'required' tag";
  }
  return out;
}

}  // namespace vm::json
