#pragma once
// The decoder's rules for reading a record out of outside JSON, shared by every layer that decodes
// one (the records of the store, the battery boards' check-ins): which member a field reads, and
// how a member of the wrong kind is worded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::json {

// Equal when the texts differ only in ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The member of a JSON object that a field with this key decodes from: the exact key, else the
// first key equal to it ignoring letter case. Null when `obj` is not an object or has no such member.
const Value* FindMember(const Value& obj, std::string_view key);
// The same, but a JSON null counts as absent: the member a field of a partial update reads, whose
// absence or null leaves the field as it is.
const Value* FindFieldMember(const Value& obj, std::string_view key);

// A JSON number as an integer field reads it: a whole number from -2^63 up to (not including) 2^63,
// whether written 5 or 5.0 (outside input carries every number as a double); nullopt for a
// fraction, a number outside that range, or a value that is not a number, which the field's
// reader answers with MismatchError.
std::optional<std::int64_t> Int64Of(const Value& v);

// The decoder's name for the kind of a JSON value: "string", "number", "bool", "array", "object".
std::string KindName(const Value& v);

// The decoder's text for a value that does not fit a field: "json: cannot unmarshal number 1e+30
// into field Device.dashboardOrder of type int64".
Error MismatchError(const Value& v, std::string_view record, std::string_view key, std::string_view type);

// A field of `record` decoded from the member `key` of `obj` (FindMember's match): an absent or
// null member leaves `out` as it is; a member of another kind answers MismatchError, naming `type`
// (DecodeInt's "int64" unless the field is declared otherwise, as "int").
Status DecodeInt(const Value& obj, std::string_view record, std::string_view key, std::int64_t& out,
                 std::string_view type = "int64");
Status DecodeString(const Value& obj, std::string_view record, std::string_view key, std::string& out);

// A request body binds into a record only when it is an object (or null, which leaves every field
// as it is): "json: cannot unmarshal array into value of type TestStartRequest" otherwise.
Status ObjectBody(const Value& body, std::string_view record);

// The validator's text for required fields left out or empty, one line per field in the given
// order, joined with line feeds: "Key: 'SetTimezoneRequest.Timezone' Error:Field validation for
// 'Timezone' failed on the 'required' tag". Empty when `fields` is.
std::string RequiredFieldsText(std::string_view record, const std::vector<std::string_view>& fields);

}  // namespace vm::json
