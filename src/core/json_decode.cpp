#include "core/json_decode.h"

#include <cctype>

namespace vm::json {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

const Value* FindMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k == key) return &v;
    if (found == nullptr && EqualFold(k, key)) found = &v;
  }
  return found;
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

std::string RequiredFieldsText(std::string_view record, const std::vector<std::string_view>& fields) {
  std::string out;
  for (std::string_view field : fields) {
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
