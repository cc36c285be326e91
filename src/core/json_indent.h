#pragma once
// The indented layout of JSON text, for files people read and edit (custom templates).
#include <string>
#include <string_view>

namespace vm::json {

// Lays out compact JSON text with one member or element per line, `indent` per level; empty
// objects and arrays stay "{}" and "[]". Strings are copied as they are.
std::string Indent(std::string_view compact, std::string_view indent);

}  // namespace vm::json
