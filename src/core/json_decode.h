#pragma once
// The decoder's rules for reading a record out of outside JSON, shared by every layer that decodes
// one (the records of the store, the battery boards' check-ins): which member a field reads, and
// how a member of the wrong kind is worded.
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

// The decoder's name for the kind of a JSON value: "string", "number", "bool", "array", "object".
std::string KindName(const Value& v);

// The decoder's text for a value that does not fit a field: "json: cannot unmarshal number 1e+30
// into field Device.dashboardOrder of type int64".
Error MismatchError(const Value& v, std::string_view record, std::string_view key, std::string_view type);

// The validator's text for required fields left out or empty, one line per field in the given
// order, joined with line feeds: "Key: 'SetTimezoneRequest.Timezone' Error:Field validation for
// 'Timezone' failed on the 'required' tag". Empty when `fields` is.
std::string RequiredFieldsText(std::string_view record, const std::vector<std::string_view>& fields);

}  // namespace vm::json
