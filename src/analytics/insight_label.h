#pragma once
// The analytics label rule: one or more characters, each a letter of any script, a digit 0-9, an
// underscore, a hyphen, or one of the blanks space, tab, line feed, form feed and carriage return.
// A label that passes cannot end a quoted JSON path or an SQL string (no quotes, backslashes, dots,
// "$" or "|"). Text that is not valid UTF-8 never passes.
#include <string>
#include <string_view>

namespace vm::analytics {

bool IsValidAnalyticsLabel(std::string_view label);

// The label with every letter mapped to lower case (simple case mapping, code point by code
// point); bytes that are not valid UTF-8 become U+FFFD.
std::string LowerLabel(std::string_view label);

// The JSON path of a label's fact, $."<label>", and of one of its members, $."<label>".<field>.
// Only for valid labels.
std::string LabelPath(std::string_view label);
std::string FactPath(std::string_view label, std::string_view field);

}  // namespace vm::analytics
