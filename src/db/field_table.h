#pragma once
// A record described once, as the list of its fields in field order: each field's JSON key, its
// column (none for a field that is not stored) and the member it lives in. From that one list a
// store decodes a request body onto a record, writes the record's JSON form in field order, and
// binds and reads the record's row, so the four never disagree on order or names. The JSON half is
// core's (core/json_fields.h): a table is that list of its JSON fields with the columns added.
//
//   const FieldTable<Recipe>& RecipeTable() {
//     static const FieldTable<Recipe> t("Recipe", "recipes", {
//         {"id", "id", &Recipe::ID}, {"name", "name", &Recipe::Name}, {"k", "k", &Recipe::K}, ...});
//     return t;
//   }
//   Status st = RecipeTable().Decode(body, recipe);   // the update rule: present keys replace
//   json::Value v = RecipeTable().ToJson(recipe);
//   SQLite::Statement q(c, "SELECT " + RecipeTable().Columns() + " FROM recipes");
//
// Members decode by the rules of RecordReader (core/record_reader.h): a missing member keeps the
// field, a null clears only a field held as an optional, a member of the wrong kind fails with the
// decoder's text. Times are stored as UTC text ("2025-03-05 14:07:00.5+00:00"), so that SQL text
// comparisons and orderings of the columns follow time order whatever the process's zone.
// Column names are constants of the store that declares the table; nothing from outside becomes
// an identifier.
#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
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
#include "core/json_fields.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"
#include "db/time_text.h"

namespace vm::db {

// The stored form of a record time: UTC, so that text order is time order.
inline std::string StoredUtcTime(Time t) { return FormatDbTimeAt(t, std::chrono::seconds(0)); }

// When the JSON form leaves a member out.
using json::Omit;

// A member whose JSON and stored forms are the record's own (a JSON column, a nested list).
template <class R>
struct CustomField {
  // The member's value in the record's JSON form.
  json::Value (*toJson)(const R&);
  // Takes the body's member, which is present (null included), onto the record; `record` is the
  // record's name for the decoder's messages.
  Status (*fromJson)(R&, const json::Value&, std::string_view record) = nullptr;
  // The stored text; nullopt binds NULL. Unused for a field without a column.
  std::optional<std::string> (*toColumn)(const R&) = nullptr;
  // Reads the stored value; a failure fails the read of the row.
  Status (*fromColumn)(R&, const SQLite::Column&) = nullptr;
  // Used in place of fromJson when set: the same, also given the field's key, for a reader that
  // several fields share and whose errors name the member. With neither, the field is written only
  // (a member of a response) and decoding passes over it.
  Status (*fromJsonAt)(R&, const json::Value&, std::string_view record, std::string_view key) = nullptr;
  // As toColumn, taking the text out of a record that is done with; nullptr: toColumn serves.
  std::optional<std::string> (*takeColumn)(R&) = nullptr;
};

// The kinds of member of core's fields, with a custom field that may be stored.
template <class R>
using FieldMember = json::MemberKinds<R, CustomField<R>>;

template <class R>
struct Field {
  std::string_view key;     // JSON key; empty: the field is stored only, never in the JSON form
  std::string_view column;  // empty: the field is not stored
  FieldMember<R> member;
  Omit omit = Omit::kNever;
};

// The JSON half (Record, ToJson, Decode) is the base's, over the fields that have a key.
template <class R>
class FieldTable : public json::Fields<R> {
 public:
  FieldTable(std::string_view record, std::string_view table, std::vector<Field<R>> fields)
      : json::Fields<R>(record, JsonFieldsOf(fields)), table_(table), fields_(std::move(fields)) {
    for (const auto& f : fields_) {
      if (f.column.empty()) continue;
      columns_ += (stored_ == 0 ? "" : ", ") + std::string(f.column);
      placeholders_ += stored_ == 0 ? "?" : ", ?";
      ++stored_;
    }
  }

  std::string_view Table() const { return table_; }
  // The stored columns in field order, comma-separated, and as many "?" for an insert.
  const std::string& Columns() const { return columns_; }
  const std::string& Placeholders() const { return placeholders_; }
  int StoredCount() const { return stored_; }
  // "SELECT <columns> FROM <table>", for the statement to go on with its WHERE and ORDER BY.
  std::string SelectSql() const { return "SELECT " + columns_ + " FROM " + std::string(table_); }
  // The insert of every stored field, for Bind.
  std::string InsertSql() const {
    return "INSERT INTO " + std::string(table_) + " (" + columns_ + ") VALUES (" + placeholders_ + ")";
  }

  // Binds the stored fields of `r` in field order, starting at parameter `first`; times as
  // `timeText` writes them (the stores that write the process's zone pass FormatDbTime).
  void Bind(SQLite::Statement& q, const R& r, int first = 1, std::string (*timeText)(Time) = StoredUtcTime) const {
    int i = first;
    for (const auto& f : fields_) {
      if (f.column.empty()) continue;
      std::visit(
          [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CustomField<R>>) {
              if (auto text = m.toColumn(r)) {
                q.bind(i, *text);
              } else {
                q.bind(i);
              }
            } else {
              const auto& v = r.*m;
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, Time>) {
                q.bind(i, timeText(v));
              } else if constexpr (std::is_same_v<V, std::optional<Time>>) {
                if (v) {
                  q.bind(i, timeText(*v));
                } else {
                  q.bind(i);
                }
              } else if constexpr (IsOptional<V>::value) {
                if (v) {
                  BindValue(q, i, *v);
                } else {
                  q.bind(i);
                }
              } else {
                BindValue(q, i, v);
              }
            }
          },
          f.member);
      ++i;
    }
  }

  // The stored fields of `r` as column values, in field order, each as Bind would bind it but times,
  // which `timeText` writes (for a table whose other writers store another form). With `present`,
  // only the fields whose key it holds (null included): the columns a row of outside JSON carries,
  // so that what it lacks takes the column's default. A record passed as an rvalue gives up its
  // texts to the values instead of having them copied.
  std::vector<std::pair<std::string, SqlValue>> Values(const R& r, const json::Value* present = nullptr,
                                                       std::string (*timeText)(Time) = StoredUtcTime) const {
    return ValuesOf(r, present, timeText);
  }
  std::vector<std::pair<std::string, SqlValue>> Values(R&& r, const json::Value* present = nullptr,
                                                       std::string (*timeText)(Time) = StoredUtcTime) const {
    return ValuesOf(r, present, timeText);
  }

  // Reads the stored fields into `r` from the columns of `q`, starting at column `first`, in field
  // order. NULL reads as the field's zero value (an empty optional for one that may be null).
  Status Read(const SQLite::Statement& q, R& r, int first = 0) const {
    int i = first;
    for (const auto& f : fields_) {
      if (f.column.empty()) continue;
      const SQLite::Column c = q.getColumn(i++);
      Status st = std::visit(
          [&](const auto& m) -> Status {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CustomField<R>>) {
              return m.fromColumn(r, c);
            } else {
              auto& v = r.*m;
              using V = std::decay_t<decltype(v)>;
              if constexpr (IsOptional<V>::value) {
                if (c.isNull()) {
                  v.reset();
                } else {
                  v = ReadValue<typename V::value_type>(c);
                }
              } else {
                v = ReadValue<V>(c);
              }
              return Status::Ok();
            }
          },
          f.member);
      if (!st) return st;
    }
    return Status::Ok();
  }

  // Every row `q` steps to, read by Read; a row that fails its read fails the whole.
  Result<std::vector<R>> ReadAll(SQLite::Statement& q) const {
    std::vector<R> out;
    while (q.executeStep()) {
      R r;
      if (Status st = Read(q, r); !st) return st.error();
      out.push_back(std::move(r));
    }
    return out;
  }

  // The first row `q` steps to; Error "record not found" when there is none.
  Result<R> ReadOne(SQLite::Statement& q) const {
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    R r;
    if (Status st = Read(q, r); !st) return st.error();
    return r;
  }

 private:
  template <class T>
  using IsOptional = json::IsOptional<T>;

  // The fields of the JSON form, each as its JSON half.
  static std::vector<json::Field<R>> JsonFieldsOf(const std::vector<Field<R>>& fields) {
    std::vector<json::Field<R>> out;
    out.reserve(fields.size());
    for (const auto& f : fields) {
      if (f.key.empty()) continue;
      json::FieldMember<R> member = std::visit(
          [](const auto& m) -> json::FieldMember<R> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CustomField<R>>) {
              return json::CustomField<R>{m.toJson, m.fromJson, m.fromJsonAt};
            } else {
              return m;
            }
          },
          f.member);
      out.push_back({f.key, std::move(member), f.omit});
    }
    return out;
  }

  // Values of a record that is const (copied) or not (its texts moved out).
  template <class Rec>
  std::vector<std::pair<std::string, SqlValue>> ValuesOf(Rec& r, const json::Value* present,
                                                         std::string (*timeText)(Time)) const {
    constexpr bool kTake = !std::is_const_v<Rec>;
    std::vector<std::pair<std::string, SqlValue>> out;
    out.reserve(static_cast<size_t>(stored_));
    for (const auto& f : fields_) {
      if (f.column.empty()) continue;
      if (present != nullptr && json::FindMember(*present, f.key) == nullptr) continue;
      SqlValue value = std::visit(
          [&](const auto& m) -> SqlValue {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, CustomField<R>>) {
              std::optional<std::string> text;
              if constexpr (kTake) {
                text = m.takeColumn != nullptr ? m.takeColumn(r) : m.toColumn(r);
              } else {
                text = m.toColumn(r);
              }
              return text ? SqlValue(std::move(*text)) : SqlValue(nullptr);
            } else {
              auto& v = r.*m;
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, Time>) {
                return timeText(v);
              } else if constexpr (std::is_same_v<V, std::optional<Time>>) {
                return v ? SqlValue(timeText(*v)) : SqlValue(nullptr);
              } else if constexpr (std::is_same_v<V, std::string> && kTake) {
                return SqlValue(std::move(v));
              } else if constexpr (std::is_same_v<V, std::optional<std::string>> && kTake) {
                return v ? SqlValue(std::move(*v)) : SqlValue(nullptr);
              } else if constexpr (IsOptional<V>::value) {
                return v ? ColumnValue(*v) : SqlValue(nullptr);
              } else {
                return ColumnValue(v);
              }
            }
          },
          f.member);
      out.emplace_back(std::string(f.column), std::move(value));
    }
    return out;
  }

  static void BindValue(SQLite::Statement& q, int i, const std::string& v) { q.bind(i, v); }
  static void BindValue(SQLite::Statement& q, int i, double v) { q.bind(i, v); }
  static void BindValue(SQLite::Statement& q, int i, bool v) { q.bind(i, v ? 1 : 0); }
  static void BindValue(SQLite::Statement& q, int i, int64_t v) { q.bind(i, static_cast<int64_t>(v)); }

  static SqlValue ColumnValue(const std::string& v) { return v; }
  static SqlValue ColumnValue(double v) { return v; }
  static SqlValue ColumnValue(bool v) { return int64_t{v ? 1 : 0}; }
  static SqlValue ColumnValue(int64_t v) { return v; }

  template <class V>
  static V ReadValue(const SQLite::Column& c) {
    if constexpr (std::is_same_v<V, std::string>) {
      return ReadText(c);
    } else if constexpr (std::is_same_v<V, bool>) {
      return ReadBool(c);
    } else if constexpr (std::is_same_v<V, double>) {
      return c.isNull() ? 0.0 : c.getDouble();
    } else if constexpr (std::is_same_v<V, int64_t>) {
      return c.isNull() ? int64_t{0} : static_cast<int64_t>(c.getInt64());
    } else {
      return ReadTime(c);
    }
  }

  std::string_view table_;
  std::vector<Field<R>> fields_;
  std::string columns_;
  std::string placeholders_;
  int stored_ = 0;
};

// A JSON column that the record keeps as its text and its JSON form embeds: the JSON form shows
// the value the text holds (null for an empty text or one that is not JSON); a body's value is kept
// as its JSON text (null as empty); an empty text is stored as NULL.
template <class R, std::string R::*M>
CustomField<R> EmbeddedJsonField() {
  return {
      [](const R& r) -> json::Value {
        if ((r.*M).empty()) return nullptr;
        auto v = json::TryParse(r.*M);
        return v ? std::move(*v) : json::Value();
      },
      [](R& r, const json::Value& v, std::string_view) -> Status {
        r.*M = v.is_null() ? std::string() : json::Dump(v);
        return Status::Ok();
      },
      [](const R& r) -> std::optional<std::string> {
        if ((r.*M).empty()) return std::nullopt;
        return r.*M;
      },
      [](R& r, const SQLite::Column& c) -> Status {
        r.*M = ReadText(c);
        return Status::Ok();
      },
      nullptr,
      [](R& r) -> std::optional<std::string> {
        if ((r.*M).empty()) return std::nullopt;
        return std::move(r.*M);
      },
  };
}

// A member held as a JSON value and stored as its JSON text: NULL for null, and NULL or text that
// is not JSON reads as null (one bad cell must not fail the row). Its JSON form is the value;
// `fromJson` takes a body's member, which is present (null included).
template <class R, json::Value R::*M>
CustomField<R> JsonValueField(Status (*fromJson)(R&, const json::Value&, std::string_view)) {
  return {
      [](const R& r) -> json::Value { return r.*M; },
      fromJson,
      [](const R& r) -> std::optional<std::string> {
        if ((r.*M).is_null()) return std::nullopt;
        return json::Dump(r.*M);
      },
      [](R& r, const SQLite::Column& c) -> Status {
        r.*M = nullptr;
        if (!c.isNull()) {
          if (auto v = json::TryParse(c.getString())) r.*M = std::move(*v);
        }
        return Status::Ok();
      },
  };
}

// A custom field of the JSON form alone, as a field of a table: not stored.
template <class R>
CustomField<R> JsonOnlyField(const json::CustomField<R>& f) {
  CustomField<R> out{f.toJson, f.fromJson};
  out.fromJsonAt = f.fromJsonAt;
  return out;
}

// A table seen as its JSON half, for the list fields of core.
template <class T, const FieldTable<T>& (*Of)()>
const json::Fields<T>& JsonHalfOf() {
  return Of();
}

// A list of nested records, null when it was never set, and its decoding (core/json_fields.h).
using json::DecodeRecordList;
using json::RecordListJson;

// Such a list as a field of a table: decoded with the element table's record name ("[]Criterion",
// "Criterion"). Not stored.
template <class R, class T, std::optional<std::vector<T>> R::*M, const FieldTable<T>& (*Of)()>
CustomField<R> RecordListField() {
  return JsonOnlyField(json::RecordListField<R, T, M, &JsonHalfOf<T, Of>>());
}

// A list of nested records that is never null as a field of a table: [] while empty, or null where
// `kNullWhenEmpty`; a null member leaves it as it is, a list replaces it whole and each element
// must be an object. Not stored.
template <class R, class T, std::vector<T> R::*M, const FieldTable<T>& (*Of)(), bool kNullWhenEmpty = false>
CustomField<R> RecordVectorField() {
  return JsonOnlyField(json::RecordVectorField<R, T, M, &JsonHalfOf<T, Of>, kNullWhenEmpty>());
}

}  // namespace vm::db
