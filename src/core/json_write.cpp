// Every byte the JSON layer writes is made here: the JSON text of Dump and of the answer writers,
// the %v form of a number, and the cleaning of invalid UTF-8. One UTF-8 reader and one digit
// generator serve them all, so a number or a string reads the same on every road out.
#include "core/json_write.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace vm::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at s[i], 0 when it is invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Printable ASCII that goes out as it is.
bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Shortest round-trip digits and decimal point position of a finite, non-zero |d|.
void ShortestDigits(double d, char* digits, size_t& count, int& point) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sv(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sv.find('e');
  int exp = 0;
  std::string_view expText = sv.substr(e + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  count = 0;
  for (char c : sv.substr(0, e))
    if (c != '.') digits[count++] = c;
  while (count > 1 && digits[count - 1] == '0') --count;
  point = exp + 1;
}

void FixedForm(std::string& out, bool neg, std::string_view digits, int point) {
  if (neg) out += '-';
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
}

// The exponent has at least `minExpDigits` digits: 1 in JSON (1e+21), 2 in the %v form (1e+06).
void ExpForm(std::string& out, bool neg, std::string_view digits, int point, size_t minExpDigits) {
  if (neg) out += '-';
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  const int exp = point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, std::abs(exp));
  const auto len = static_cast<size_t>(res.ptr - buf);
  if (len < minExpDigits) out.append(minExpDigits - len, '0');
  out.append(buf, res.ptr);
}

}  // namespace

// The end of the valid UTF-8 run that starts at s[i]. Plain ASCII, the common case of stored
// texts, is passed over without decoding.
size_t ValidRunEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8Len(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool IsValidUtf8(std::string_view s) { return ValidRunEnd(s, 0) == s.size(); }

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t end = ValidRunEnd(s, i);
    out.append(s.substr(i, end - i));  // whole runs at once, not sequence by sequence
    if (end == s.size()) break;
    out += kReplacement;
    i = end + 1;
  }
  return out;
}

std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char digits[32];
  size_t count = 0;
  int point = 0;
  ShortestDigits(d, digits, count, point);
  const std::string_view ds(digits, count);
  std::string out;
  // The shortest %g form: the exponent form below 1e-4 and from 1e+06 on.
  const int exp = point - 1;
  if (exp < -4 || exp >= 6) {
    ExpForm(out, d < 0, ds, point, 2);
  } else {
    FixedForm(out, d < 0, ds, point);
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain text are copied at once.
    size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8Len(s, i);
      if (n == 0) {
        out += kReplacement;
        ++i;
        continue;
      }
      const std::string_view seq = s.substr(i, n);
      if (seq == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (seq == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out += seq;
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void AppendJsonInt(std::string& out, int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void AppendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) throw EncodeError("json: unsupported value: " + FormatNumber(d));
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // Whole numbers well inside the exact range print as the integer they are.
  if (std::fabs(d) < 1e15 && std::trunc(d) == d) {
    AppendJsonInt(out, static_cast<int64_t>(d));
    return;
  }
  char digits[32];
  size_t count = 0;
  int point = 0;
  ShortestDigits(d, digits, count, point);
  const double a = std::fabs(d);
  const std::string_view ds(digits, count);
  if (a < 1e-6 || a >= 1e21) {
    ExpForm(out, d < 0, ds, point, 1);
  } else {
    FixedForm(out, d < 0, ds, point);
  }
}

void AppendJson(std::string& out, const Value& root) {
  // A stack of its own instead of recursion, so a value built in code may nest any depth.
  struct Frame {
    const Value* container;
    size_t next;
  };
  std::vector<Frame> open;
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->type()) {
        case Value::value_t::null:
          out += "null";
          break;
        case Value::value_t::boolean:
          out += v->get<bool>() ? "true" : "false";
          break;
        case Value::value_t::number_integer:
          AppendJsonInt(out, v->get<int64_t>());
          break;
        case Value::value_t::number_unsigned: {
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, v->get<uint64_t>());
          out.append(buf, res.ptr);
          break;
        }
        case Value::value_t::number_float:
          AppendJsonNumber(out, v->get<double>());
          break;
        case Value::value_t::string:
          AppendJsonString(out, v->get_ref<const std::string&>());
          break;
        case Value::value_t::array:
          out += '[';
          open.push_back({v, 0});
          break;
        case Value::value_t::object:
          out += '{';
          open.push_back({v, 0});
          break;
        case Value::value_t::binary:
        case Value::value_t::discarded:
          out += "null";
          break;
      }
      v = nullptr;
    }
    if (open.empty()) return;
    Frame& f = open.back();
    if (f.container->is_array()) {
      const auto& items = f.container->get_ref<const Value::array_t&>();
      if (f.next == items.size()) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      v = &items[f.next++];
    } else {
      const auto& members = f.container->get_ref<const Value::object_t&>();
      if (f.next == members.size()) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (f.next > 0) out += ',';
      const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(f.next++));
      AppendJsonString(out, member.first);
      out += ':';
      v = &member.second;
    }
  }
}

}  // namespace vm::json
