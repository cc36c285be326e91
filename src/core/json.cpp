#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vm::json {
namespace {

// Decodes one UTF-8 sequence at s[i]; answers its length, or 0 when it is invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void SanitizeDeep(Value& v) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    s = SanitizeUtf8(s);
  } else if (v.is_array()) {
    for (auto& e : v) SanitizeDeep(e);
  } else if (v.is_object()) {
    Value out = Value::object();
    for (auto& [k, e] : v.items()) {
      Value copy = std::move(e);
      SanitizeDeep(copy);
      out[SanitizeUtf8(k)] = std::move(copy);
    }
    v = std::move(out);
  }
}

void NumbersToDouble(Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) NumbersToDouble(e);
  }
}

// Shortest round-trip digits and decimal exponent of a finite, non-zero |d|:
// d = 0.DIGITS * 10^point (point = position of the decimal point).
void ShortestDigits(double d, std::string& digits, int& point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sv(buf, static_cast<size_t>(res.ptr - buf));
  auto e = sv.find('e');
  std::string_view mant = sv.substr(0, e);
  int exp = std::stoi(std::string(sv.substr(e + 1)));
  digits.clear();
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  point = exp + 1;
}

std::string FixedForm(bool neg, const std::string& digits, int point) {
  std::string out = neg ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string ExpForm(bool neg, const std::string& digits, int point, int minExpDigits) {
  std::string out = neg ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  int exp = point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(exp));
  while (static_cast<int>(e.size()) < minExpDigits) e.insert(e.begin(), '0');
  out += e;
  return out;
}

std::string JsonNumber(double d) {
  if (!std::isfinite(d)) throw EncodeError("json: unsupported value: " + FormatNumber(d));
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int point;
  ShortestDigits(d, digits, point);
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) return ExpForm(d < 0, digits, point, 1);
  return FixedForm(d < 0, digits, point);
}

void WriteString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n == 0) {
        out += kReplacement;
        ++i;
        continue;
      }
      std::string_view seq = s.substr(i, n);
      if (seq == "\xE2\x80\xA8") out += "\\u2028";
      else if (seq == "\xE2\x80\xA9") out += "\\u2029";
      else out += seq;
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&':
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void WriteValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Value::value_t::number_float: out += JsonNumber(v.get<double>()); break;
    case Value::value_t::string: WriteString(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        WriteValue(out, e);
      }
      out += ']';
      break;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        WriteString(out, k);
        out += ':';
        WriteValue(out, e);
      }
      out += '}';
      break;
    }
    case Value::value_t::binary: out += "null"; break;
    case Value::value_t::discarded: out += "null"; break;
  }
}

std::string StripNlohmannPrefix(std::string msg) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after ": "
  auto p = msg.find("] ");
  if (p != std::string::npos && msg.rfind("[json.exception", 0) == 0) msg = msg.substr(p + 2);
  return msg;
}

}  // namespace

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Value Map(std::initializer_list<std::pair<std::string, Value>> members) {
  std::vector<const std::pair<std::string, Value>*> sorted;
  sorted.reserve(members.size());
  for (const auto& m : members) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Value out = Value::object();
  for (auto* m : sorted) out[m->first] = m->second;
  return out;
}

void SortKeys(Value& v) {
  if (v.is_array()) {
    for (auto& e : v) SortKeys(e);
  } else if (v.is_object()) {
    std::vector<std::pair<std::string, Value>> items;
    for (auto& [k, e] : v.items()) items.emplace_back(k, std::move(e));
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Value out = Value::object();
    for (auto& [k, e] : items) {
      SortKeys(e);
      out[k] = std::move(e);
    }
    v = std::move(out);
  }
}

void MapSet(Value& obj, const std::string& key, Value val) {
  if (!obj.is_object()) obj = Value::object();
  if (obj.contains(key)) {
    obj[key] = std::move(val);
    return;
  }
  // Only this object's members are reordered; values inside (records among them) keep theirs.
  std::vector<std::pair<std::string, Value>> items;
  for (auto& [k, e] : obj.items()) items.emplace_back(k, std::move(e));
  items.emplace_back(key, std::move(val));
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  for (auto& [k, e] : items) out[k] = std::move(e);
  obj = std::move(out);
}

Value Parse(std::string_view text) {
  std::string err;
  auto v = TryParse(text, &err);
  if (!v) throw ParseError(err);
  return std::move(*v);
}

std::optional<Value> TryParse(std::string_view text, std::string* error) {
  bool blank = std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) {
    if (error) *error = "EOF";
    return std::nullopt;
  }
  std::string clean = SanitizeUtf8(text);
  try {
    Value v = Value::parse(clean);
    NumbersToDouble(v);
    SortKeys(v);
    return v;
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = StripNlohmannPrefix(e.what());
    return std::nullopt;
  }
}

std::string Dump(const Value& v) {
  std::string out;
  WriteValue(out, v);
  return out;
}

std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int point;
  ShortestDigits(d, digits, point);
  // The shortest %g form: the exponent form below 1e-4 and from 1e+06 on.
  int exp = point - 1;
  if (exp < -4 || exp >= 6) return ExpForm(d < 0, digits, point, 2);
  return FixedForm(d < 0, digits, point);
}

std::string FormatV(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "<nil>";
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Value::value_t::number_float: return FormatNumber(v.get<double>());
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += FormatV(e);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& [k, e] : v.items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      bool first = true;
      for (const auto& k : keys) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + FormatV(v.at(k));
      }
      return out + "]";
    }
    default: return "";
  }
}

std::string GetString(const Value& obj, std::string_view key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

double GetNumber(const Value& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

bool GetBool(const Value& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace vm::json
