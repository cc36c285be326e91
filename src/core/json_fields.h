#pragma once
// A record's JSON form described once, as the list of its fields in field order: each field's JSON
// key and the member it lives in. From that one list a record is decoded from outside JSON (with
// the decoder's texts for a member of the wrong kind) and written as its JSON form in field order,
// so the two never disagree on order or names. The stores' field tables (db/field_table.h) add the
// columns to the same list.
//
//   const json::Fields<Position>& PositionFields() {
//     static const json::Fields<Position> f("Position", {{"x", &Position::X}, {"y", &Position::Y}});
//     return f;
//   }
//   Status st = PositionFields().Decode(body, p);   // present keys replace, missing ones keep
//   json::Value v = PositionFields().ToJson(p);
//
// Members decode by the rules of RecordReader (core/record_reader.h): a missing member keeps the
// field, a null clears only a field held as an optional, a member of the wrong kind fails with the
// decoder's text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_decode.h"
#include "core/record_reader.h"
#include "core/time_text.h"

namespace vm::json {

// When the JSON form leaves a member out.
enum class Omit {
  kNever,
  kZero,   // a number equal to 0, or false
  kNull,   // an optional that is empty, or a custom field whose JSON form is null
  kEmpty,  // a text that is empty, a flag that is false, a value equal to its type's empty one
};

// A member whose JSON form is the record's own (a nested record, a list, a raw value).
template <class R>
struct CustomField {
  // The member's value in the record's JSON form.
  Value (*toJson)(const R&);
  // Takes the body's member, which is present (null included), onto the record; `record` is the
  // record's name for the decoder's messages.
  Status (*fromJson)(R&, const Value&, std::string_view record) = nullptr;
  // Used in place of fromJson when set: the same, also given the field's key, for a reader that
  // several fields share and whose errors name the member. With neither, the field is written only
  // (a member of a response) and decoding passes over it.
  Status (*fromJsonAt)(R&, const Value&, std::string_view record, std::string_view key) = nullptr;
};

// The kinds of member a field may live in: the plain ones, or `Custom`, a record's own form.
template <class R, class Custom>
using MemberKinds = std::variant<std::string R::*, std::optional<std::string> R::*, double R::*, bool R::*,
                                 std::optional<bool> R::*, int64_t R::*, Time R::*, std::optional<Time> R::*, Custom>;

template <class R>
using FieldMember = MemberKinds<R, CustomField<R>>;

template <class R>
struct Field {
  std::string_view key;
  FieldMember<R> member;
  Omit omit = Omit::kNever;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R>
class Fields {
 public:
  Fields(std::string_view record, std::vector<Field<R>> fields) : record_(record), fields_(std::move(fields)) {}

  // The record's name in the decoder's texts ("json: ... into field Position.x of type float64").
  std::string_view Record() const { return record_; }

  // The JSON form: every field in field order, but those its Omit rule leaves out.
  Value ToJson(const R& r) const {
    Value out = Value::object();
    // Keys are unique by construction: members go straight into the object's storage instead of
    // through its insert, which searches the members one by one.
    auto& members = out.get_ref<Value::object_t&>();
    members.reserve(fields_.size());
    auto put = [&](std::string_view key, Value v) { members.emplace_back(std::string(key), std::move(v)); };
    for (const auto& f : fields_) {
      std::visit(
          [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CustomField<R>>) {
              Value v = m.toJson(r);
              if (v.is_null() && f.omit == Omit::kNull) return;
              put(f.key, std::move(v));
            } else {
              const auto& v = r.*m;
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, Time>) {
                put(f.key, FormatJsonTime(v));
              } else if constexpr (std::is_same_v<V, std::optional<Time>>) {
                if (!v && f.omit == Omit::kNull) return;
                put(f.key, v ? Value(FormatJsonTime(*v)) : Value());
              } else if constexpr (IsOptional<V>::value) {
                if (!v && f.omit == Omit::kNull) return;
                put(f.key, v ? Value(*v) : Value());
              } else if constexpr (std::is_same_v<V, double>) {
                if (v == 0 && f.omit == Omit::kZero) return;
                put(f.key, v);
              } else {
                if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, bool>)
                  if (v == V{} && f.omit == Omit::kZero) return;
                if (f.omit == Omit::kEmpty && v == V{}) return;
                put(f.key, v);
              }
            }
          },
          f.member);
    }
    return out;
  }

  // Decodes `body` onto `r`: a member present replaces the field, a missing one keeps it, a null
  // clears an optional field and leaves any other as it is. The body must be an object or null.
  Status Decode(const Value& body, R& r) const {
    RecordReader reader(body, std::string(record_));
    if (!reader.status()) return reader.status();
    for (const auto& f : fields_) {
      Status st = std::visit(
          [&](const auto& m) -> Status {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CustomField<R>>) {
              const Value* v = FindMember(body, f.key);
              if (v == nullptr) return Status::Ok();
              if (m.fromJsonAt != nullptr) return m.fromJsonAt(r, *v, record_, f.key);
              if (m.fromJson == nullptr) return Status::Ok();
              return m.fromJson(r, *v, record_);
            } else {
              auto& v = r.*m;
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::optional<std::string>>) {
                reader.String(f.key, v);
              } else if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, std::optional<bool>>) {
                reader.Bool(f.key, v);
              } else if constexpr (std::is_same_v<V, Time> || std::is_same_v<V, std::optional<Time>>) {
                reader.Timestamp(f.key, v);
              } else if constexpr (std::is_same_v<V, int64_t>) {
                reader.Int(f.key, v);
              } else {
                reader.Number(f.key, v);
              }
              return reader.status();
            }
          },
          f.member);
      if (!st) return st;
    }
    return reader.status();
  }

 private:
  std::string_view record_;
  std::vector<Field<R>> fields_;
};

// A member holding a list of nested records (a JSON column's list), null when it was never set.
// Its JSON form is the list of the records' JSON forms, or null.
template <class T>
Value RecordListJson(const std::optional<std::vector<T>>& list, const Fields<T>& fields) {
  if (!list) return nullptr;
  Value out = Value::array();
  for (const T& item : *list) out.push_back(fields.ToJson(item));
  return out;
}

// Decodes the member `key` of record `record` into such a list: null clears it, a list replaces it
// whole (a null element is a zero record), anything else is the decoder's mismatch with the type
// names given.
template <class T>
Status DecodeRecordList(const Value& v, std::string_view record, std::string_view key, std::string_view listType,
                        std::string_view elementType, const Fields<T>& fields, std::optional<std::vector<T>>& out) {
  if (v.is_null()) {
    out.reset();
    return Status::Ok();
  }
  if (!v.is_array()) return MismatchError(v, record, key, listType);
  std::vector<T> items;
  items.reserve(v.size());
  for (const Value& e : v) {
    T item;
    if (!e.is_null()) {
      if (!e.is_object()) return MismatchError(e, record, key, elementType);
      if (Status st = fields.Decode(e, item); !st) return st;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return Status::Ok();
}

// A member holding a list of nested records as such a field: the JSON form RecordListJson writes,
// decoded by DecodeRecordList with the element's record name ("[]Criterion", "Criterion").
template <class R, class T, std::optional<std::vector<T>> R::*M, const Fields<T>& (*Of)()>
CustomField<R> RecordListField() {
  CustomField<R> f{[](const R& r) { return RecordListJson(r.*M, Of()); }};
  f.fromJsonAt = [](R& r, const Value& v, std::string_view record, std::string_view key) {
    const std::string element(Of().Record());
    return DecodeRecordList(v, record, key, "[]" + element, element, Of(), r.*M);
  };
  return f;
}

// The JSON form of a list of records that is never null: the list of the records' JSON forms ([]
// while empty, or null where `nullWhenEmpty`).
template <class T>
Value RecordVectorJson(const std::vector<T>& list, const Fields<T>& fields, bool nullWhenEmpty = false) {
  if (nullWhenEmpty && list.empty()) return nullptr;
  Value out = Value::array();
  for (const T& item : list) out.push_back(fields.ToJson(item));
  return out;
}

// A member holding a list of nested records that is never null, as such a field: its JSON form is
// RecordVectorJson's; a null member leaves it as it is, a list replaces it whole and each element
// must be an object.
template <class R, class T, std::vector<T> R::*M, const Fields<T>& (*Of)(), bool kNullWhenEmpty = false>
CustomField<R> RecordVectorField() {
  CustomField<R> f{[](const R& r) -> Value { return RecordVectorJson(r.*M, Of(), kNullWhenEmpty); }};
  f.fromJsonAt = [](R& r, const Value& v, std::string_view record, std::string_view key) -> Status {
    if (v.is_null()) return Status::Ok();
    const std::string element(Of().Record());
    if (!v.is_array()) return MismatchError(v, record, key, "[]" + element);
    std::vector<T> items;
    items.reserve(v.size());
    for (const Value& e : v) {
      if (!e.is_object()) return MismatchError(e, record, key, element);
      T item;
      if (Status st = Of().Decode(e, item); !st) return st;
      items.push_back(std::move(item));
    }
    r.*M = std::move(items);
    return Status::Ok();
  };
  return f;
}

}  // namespace vm::json
