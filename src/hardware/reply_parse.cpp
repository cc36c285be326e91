/*
 * Turns one reply object from a board into a single number. ParseDriverResponse first rejects
 * replies that are no object or that report a failure, then picks one decoder by the "type" of the
 * processing object and hands it the reply. The decoders share the small readers for parameters,
 * bytes and decimal text, and either return a number or an error that says what was wrong with the
 * reply. Nothing is kept between calls, and the text views used while decoding point into local
 * strings, so they must not leave the function that made them.
 */
#include "hardware/reply_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/numbers.h"

namespace vm::hardware {
namespace {

// The '\r' matters for ascii_csv, which splits at '\n' alone: a line ending in "\r\n" loses its
// '\r' when it is trimmed.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// A JSON number as an integer (floating-point values truncated), nullopt for other values.
std::optional<std::int64_t> IntOf(const json::Value& v) {
  // Tested before is_number_integer, which is true for unsigned values too. A value above the
  // int64 maximum is clamped to that maximum instead of turning negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return num::TruncateToInt64(v.get<double>());
  return std::nullopt;
}

// A whole text as a decimal integer with an optional sign; nullopt when it is not one.
std::optional<std::int64_t> ParseDecimalInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Text left over after the digits, as in "12a", fails the whole parse, and so does a number too
  // large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// A whole text as a finite decimal number; the error is the parser's message.
Result<double> ParseDecimal(std::string_view s) {
  // from_chars takes a leading '-' itself, but no '+'.
  std::string_view digits = s;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  double d = 0;
  const char* last = digits.data() + digits.size();
  // A second sign is refused here because the '+' is already gone: without the check "+-5" would
  // be read as -5.
  if (digits.empty() || (plus && (digits.front() == '+' || digits.front() == '-')))
    return Error(fmt::format("parsing \"{}\": invalid syntax", s));
  auto [end, ec] = std::from_chars(digits.data(), last, d);
  if (ec == std::errc::result_out_of_range) return Error(fmt::format("parsing \"{}\": value out of range", s));
  // "nan" and "inf" are no readings a sensor can report.
  if (ec != std::errc() || end != last || !std::isfinite(d))
    return Error(fmt::format("parsing \"{}\": invalid syntax", s));
  return d;
}

double NumberOf(const json::Value& v) { return v.get<double>(); }

// Readers of the processing object; `proc` may be nullptr, a member of the wrong type counts
// as absent.
std::int64_t IntParam(const json::Value* proc, std::string_view key, std::int64_t fallback) {
  if (proc == nullptr) return fallback;
  const json::Value* v = json::Member(*proc, key);
  if (v == nullptr) return fallback;
  return IntOf(*v).value_or(fallback);
}

std::string StringParam(const json::Value* proc, std::string_view key, std::string fallback) {
  if (proc == nullptr) return fallback;
  const json::Value* v = json::Member(*proc, key);
  if (v == nullptr || !v->is_string()) return fallback;
  return v->get<std::string>();
}

bool BoolParam(const json::Value* proc, std::string_view key) {
  if (proc == nullptr) return false;
  const json::Value* v = json::Member(*proc, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Folds the ASCII letters of `text` only, so `lower` must already be in lower case.
bool EqualsLower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// Joins `count` bytes starting at `first` into one integer, most significant byte first;
// little-endian walks the same range backwards. The bytes 0x01 0xF4 give 500 in big-endian and
// 62465 in little-endian. The caller must make sure the range lies inside the list, since nothing
// is checked here. A count of 0 gives 0, and beyond eight bytes the earliest ones are shifted out.
std::int64_t CombineRange(const json::Value& list, std::size_t first, std::size_t count, bool little, bool isSigned) {
  // Unsigned arithmetic: the shifts wrap instead of overflowing.
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = little ? first + count - 1 - k : first + k;
    v = (v << 8) | ByteValue(list[i]);
  }
  // Sign extension for widths below 64 bits: 0xFF 0x38 is 65336, which has its top bit set, so
  // 65536 is taken off and the result is -200. Eight bytes need no such step, as the final cast
  // already yields the signed value, and a shift by 64 would be undefined.
  if (isSigned && count > 0 && count < 8) {
    const std::uint64_t bits = 8 * count;
    if (v >= (std::uint64_t{1} << (bits - 1)))
      return static_cast<std::int64_t>(v) - static_cast<std::int64_t>(std::uint64_t{1} << bits);
  }
  return static_cast<std::int64_t>(v);
}

// The reply's "data" list, or the decoder's error.
Result<const json::Value*> DataList(const json::Value& reply, std::string_view type) {
  const json::Value* data = json::Member(reply, "data");
  if (data == nullptr) return Error(fmt::format("{}: no 'data' field in response", type));
  if (!data->is_array()) return Error(fmt::format("{}: 'data' is not an array", type));
  return data;
}

Error Negative(std::string_view type, std::string_view key, std::int64_t v) {
  return Error(fmt::format("{}: invalid responseProcessing: {}({}) must not be negative", type, key, v));
}

// Handles both byte types: the checksum, where asked for, is verified over the whole list before a
// range is cut out of it. The range then becomes either one bit or a divided integer.
Result<double> DecodeBytes(const json::Value& reply, const json::Value* proc, std::string_view type) {
  auto data = DataList(reply, type);
  if (!data) return data.error();
  const json::Value& list = **data;
  const auto n = static_cast<std::int64_t>(list.size());

  if (type == "bytes_with_checksum") {
    // By default the last byte is the checksum. For an empty list that index is -1, which
    // ValidateChecksum refuses.
    const std::int64_t at = IntParam(proc, "checksumByte", n - 1);
    const std::string algo = StringParam(proc, "checksumAlgo", "addition");
    if (!ValidateChecksum(list, algo, at)) return Error(fmt::format("checksum validation failed (algo={})", algo));
  }

  const std::int64_t offset = IntParam(proc, "offset", 0);
  const std::int64_t length = IntParam(proc, "length", 2);
  if (offset < 0) return Negative(type, "offset", offset);
  if (length < 0) return Negative(type, "length", length);
  // Compared as `length > n - offset` because offset + length could overflow with huge settings.
  // It relies on both being known to be non-negative and on offset <= n being tested first.
  if (offset > n || length > n - offset)
    return Error(fmt::format("bytes: offset({})+length({}) exceeds data len({})", offset, length, n));

  std::optional<std::int64_t> bitIndex;
  if (const json::Value* bi = proc ? json::Member(*proc, "bitIndex") : nullptr) {
    // The bit index may also be given as text, such as "3"; a value that cannot be read as an
    // integer selects bit 0.
    if (bi->is_string())
      bitIndex = ParseDecimalInt(bi->get<std::string>()).value_or(0);
    else
      bitIndex = IntOf(*bi).value_or(0);
    if (*bitIndex < 0) return Negative(type, "bitIndex", *bitIndex);
  }

  const std::int64_t value =
      CombineRange(list, static_cast<std::size_t>(offset), static_cast<std::size_t>(length),
                   EqualsLower(StringParam(proc, "endian", "big"), "little"), BoolParam(proc, "signed"));
  if (bitIndex) {
    // Shifting a 64-bit value by 64 or more is undefined, so larger indexes are held at 63. With
    // the value 5 (binary 101), bit 2 gives 1 and bit 1 gives 0. The divisor plays no part in a
    // bit result.
    const auto shift = static_cast<unsigned>(std::min<std::int64_t>(*bitIndex, 63));
    return static_cast<double>((static_cast<std::uint64_t>(value) >> shift) & 1u);
  }
  double divisor = 1;
  if (proc != nullptr) {
    if (const json::Value* d = json::Member(*proc, "divisor"); d != nullptr && d->is_number_float())
      divisor = d->get<double>();
  }
  return static_cast<double>(value) / divisor;
}

// Rebuilds the text from the byte list, splits it into lines and returns the chosen field of the
// first line that yields a number. A bad line does not end the search; its error is kept and
// reported if no later line succeeds.
Result<double> DecodeAsciiCsv(const json::Value& reply, const json::Value* proc) {
  auto data = DataList(reply, "ascii_csv");
  if (!data) return data.error();
  const json::Value& list = **data;
  const std::int64_t offset = IntParam(proc, "offset", 0);
  if (offset < 0) return Negative("ascii_csv", "offset", offset);

  std::string raw;
  for (std::size_t i = static_cast<std::size_t>(std::min<std::int64_t>(offset, static_cast<std::int64_t>(list.size())));
       i < list.size(); ++i) {
    const std::uint8_t b = ByteValue(list[i]);
    // Zero bytes are dropped rather than ending the text, so padding in the middle of a frame does
    // not hide what follows it.
    if (b != 0) raw.push_back(static_cast<char>(b));
  }

  std::vector<std::string_view> lines;
  // Yields at least one line, even for empty text, and a final '\n' adds an empty last line. The
  // code below can therefore use front() and back() freely.
  for (std::string_view rest = raw;;) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // A frame usually has a partial line at either end: the complete inner lines go first.
  std::vector<std::string_view> candidates;
  if (lines.size() == 1) {
    candidates = lines;
  } else {
    // For the lines "2,3", "1,2,3" and "1," the order tried is "1,2,3", "2,3", "1,". With just two
    // lines the inner range is empty, and the first is tried before the last.
    candidates.assign(lines.begin() + 1, lines.end() - 1);
    candidates.push_back(lines.front());
    candidates.push_back(lines.back());
  }

  std::string delimiter = StringParam(proc, "delimiter", ",");
  // An empty delimiter would be found at position 0 each time and remove nothing, so the splitting
  // loop below would never end.
  if (delimiter.empty()) delimiter = ",";
  const std::int64_t index = IntParam(proc, "index", 0);

  std::optional<std::string> lastError;
  for (std::string_view candidate : candidates) {
    const std::string_view line = Trim(candidate);
    // Lines without the delimiter are skipped and set no error, even when index is 0. If all are
    // like that, the final message says so instead of quoting a parse error.
    if (line.empty() || line.find(delimiter) == std::string_view::npos) continue;
    std::vector<std::string_view> parts;
    for (std::string_view rest = line;;) {
      const auto at = rest.find(delimiter);
      parts.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + delimiter.size());
    }
    // A cut-off line may have too few fields, so this moves on to the next candidate instead of
    // failing at once.
    if (index < 0 || index >= static_cast<std::int64_t>(parts.size())) {
      lastError = fmt::format("index {} out of bounds (parts count={}, line='{}')", index, parts.size(), line);
      continue;
    }
    const std::string_view field = Trim(parts[static_cast<std::size_t>(index)]);
    auto value = ParseDecimal(field);
    if (value) return *value;
    lastError = fmt::format("cannot parse '{}' as float: {}", field, value.error().Message());
  }
  if (lastError)
    return Error(fmt::format("ascii_csv: failed to parse any candidate lines. Last error: {}. Raw output: '{}'",
                             *lastError, raw));
  return Error(fmt::format("ascii_csv: no valid delimiter-containing lines found in raw output: '{}'", raw));
}

// Reads the text under `valuePath`, or under "str" when the path is empty or names no member. A
// value that is not text is formatted first and then parsed by the same decimal rules.
Result<double> DecodeAsciiFloat(const json::Value& reply, std::string_view valuePath) {
  const std::string_view key = valuePath.empty() ? std::string_view("str") : valuePath;
  const json::Value* v = json::Member(reply, key);
  if (v == nullptr) v = json::Member(reply, "str");
  if (v == nullptr || v->is_null())
    return Error(fmt::format("ascii_float: no string field in response (tried '{}', 'str')", key));
  const std::string text = v->is_string() ? v->get<std::string>() : json::FormatV(*v);
  const std::string_view trimmed = Trim(text);
  auto value = ParseDecimal(trimmed);
  if (!value) return Error(fmt::format("ascii_float: cannot parse '{}': {}", trimmed, value.error().Message()));
  return *value;
}

Result<double> DecodeA02yyuw(const json::Value& reply) {
  auto data = DataList(reply, "a02yyuw_sliding");
  if (!data) return data.error();
  const json::Value& list = **data;
  const std::size_t n = list.size();
  // Slides a four-byte window along the list until one starts with 0xFF and ends with the low byte
  // of the sum of its first three. In 12 FF 01 2C 2C (hex) the first window fails; the second sums
  // to 0x12C, matches 2C and gives 1 * 256 + 44 = 300. Writing the bound as i + 4 <= n keeps lists
  // shorter than four bytes from wrapping the unsigned size.
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    const unsigned b0 = ByteValue(list[i]);
    const unsigned b1 = ByteValue(list[i + 1]);
    const unsigned b2 = ByteValue(list[i + 2]);
    const unsigned b3 = ByteValue(list[i + 3]);
    if (b0 == 0xFF && b3 == ((0xFF + b1 + b2) & 0xFF)) return static_cast<double>(b1 * 256 + b2);
  }
  return Error(fmt::format("a02yyuw_sliding: no valid frame found in {} bytes", n));
}

Result<double> DecodeAsciiFromBytes(const json::Value& reply, const json::Value* proc) {
  auto data = DataList(reply, "ascii_from_bytes");
  if (!data) return data.error();
  const json::Value& list = **data;
  const auto n = static_cast<std::int64_t>(list.size());

  const std::int64_t status = IntParam(proc, "statusByte", -1);
  // The status check is optional: with no "statusByte", or one beyond the list, it is skipped.
  // Otherwise any code but 1 is an error, raised before the text is looked at.
  if (status >= 0 && status < n) {
    const std::uint8_t code = ByteValue(list[static_cast<std::size_t>(status)]);
    if (code != 1) return Error(fmt::format("ascii_from_bytes: EZO status error (code={})", code));
  }

  // The offset is independent of the status byte. With the status at index 0 it has to be set to
  // 1, or the code becomes the first character of the text and the number does not parse.
  const std::int64_t offset = IntParam(proc, "offset", 0);
  if (offset < 0) return Negative("ascii_from_bytes", "offset", offset);
  std::string text;
  for (std::int64_t i = offset; i < n; ++i) {
    const std::uint8_t b = ByteValue(list[static_cast<std::size_t>(i)]);
    // The text ends at the first zero byte or line break, and whatever follows is ignored: with
    // offset 1, the bytes 1, '7', '.', '5', 0, '9' give 7.5.
    if (b == 0 || b == '\n' || b == '\r') break;
    text.push_back(static_cast<char>(b));
  }
  const std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return Error(fmt::format("ascii_from_bytes: empty ASCII string after offset {}", offset));
  auto value = ParseDecimal(trimmed);
  if (!value) return Error(fmt::format("ascii_from_bytes: cannot parse '{}': {}", trimmed, value.error().Message()));
  return *value;
}

// Looks for a number in steps, from the most specific to the least: the value path as a plain key,
// the path as a list element, a fixed set of usual keys, and last the only number in the reply. A
// path that finds no number is no error by itself; the search simply goes on.
Result<double> DecodeDirect(const json::Value& reply, std::string_view valuePath) {
  if (!valuePath.empty()) {
    if (const json::Value* v = json::Member(reply, valuePath); v != nullptr && v->is_number()) return NumberOf(*v);
    // "key[index]": one element of a list.
    const auto open = valuePath.find('[');
    // For "data[1]" the bracket is at 4 and the size is 7, so the index text is the 7 - 4 - 2 = 1
    // character after the bracket. The key and the index must both be non-empty.
    if (open != std::string_view::npos && open > 0 && valuePath.size() > open + 1 && valuePath.back() == ']') {
      const auto index = ParseDecimalInt(valuePath.substr(open + 1, valuePath.size() - open - 2));
      const json::Value* list = json::Member(reply, valuePath.substr(0, open));
      if (index && list != nullptr && list->is_array() && *index >= 0 &&
          *index < static_cast<std::int64_t>(list->size())) {
        const json::Value& el = (*list)[static_cast<std::size_t>(*index)];
        if (el.is_number()) return NumberOf(el);
      }
    }
  }
  // The order is the precedence: a reply with both "raw" and "value" is answered with "raw".
  for (std::string_view key : {"raw", "value", "adc", "val", "v", "data"}) {
    if (const json::Value* v = json::Member(reply, key); v != nullptr && v->is_number()) return NumberOf(*v);
  }
  const json::Value* only = nullptr;
  int numbers = 0;
  std::string keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (!keys.empty()) keys.push_back(' ');
    keys += it.key();
    // Every top-level number counts, a numeric "ok" included, so {"temp": 21.5, "unit": "C"} gives
    // 21.5, while two numbers are ambiguous and end in the error that lists the keys.
    if (it->is_number()) {
      ++numbers;
      only = &*it;
    }
  }
  if (numbers == 1) return NumberOf(*only);
  return Error(fmt::format("missing 'raw' or 'value' field (keys present: [{}])", keys));
}

}  // namespace

// Reduces any JSON number to its low eight bits: 256 becomes 0 and -1 becomes 255. Fractions have
// 0.5 added before truncation, so 2.6 becomes 3. Values that are not numbers count as 0, which
// keeps the decoders from failing on a single odd element.
std::uint8_t ByteValue(const json::Value& element) {
  if (element.is_number_unsigned()) return static_cast<std::uint8_t>(element.get<std::uint64_t>() & 0xFF);
  if (element.is_number_integer())
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(element.get<std::int64_t>()) & 0xFF);
  if (element.is_number_float())
    return static_cast<std::uint8_t>(static_cast<std::uint64_t>(num::TruncateToInt64(element.get<double>() + 0.5)) &
                                     0xFF);
  return 0;
}

// Joins the whole list; any `endian` other than "little", in whatever case, means big-endian.
std::int64_t CombineBytes(const json::Value& elements, std::string_view endian, bool isSigned) {
  if (!elements.is_array()) return 0;
  return CombineRange(elements, 0, elements.size(), EqualsLower(endian, "little"), isSigned);
}

bool ValidateChecksum(const json::Value& elements, std::string_view algorithm, std::int64_t checksumIndex) {
  // The index is checked before the algorithm, so one outside the list fails whatever the
  // algorithm is.
  if (!elements.is_array() || checksumIndex < 0 || checksumIndex >= static_cast<std::int64_t>(elements.size()))
    return false;
  const auto at = static_cast<std::size_t>(checksumIndex);
  const std::uint8_t expected = ByteValue(elements[at]);
  const bool isXor = EqualsLower(algorithm, "xor");
  if (!isXor && !EqualsLower(algorithm, "addition")) return true;
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i == at) continue;
    const std::uint8_t b = ByteValue(elements[i]);
    acc = isXor ? static_cast<std::uint8_t>(acc ^ b) : static_cast<std::uint8_t>(acc + b);
  }
  // With "addition" all bytes, checksum included, must sum to 0 modulo 256: 0x10 + 0x20 + 0xD0 =
  // 0x100 passes. With "xor" the checksum equals the XOR of the others, as in 0x10 ^ 0x20 = 0x30.
  return isXor ? acc == expected : static_cast<std::uint8_t>(acc + expected) == 0;
}

Result<double> ParseDriverResponse(const json::Value& reply, std::string_view valuePath,
                                   const json::Value* processing) {
  if (!reply.is_object()) return Error(fmt::format("invalid response type: {}", reply.type_name()));
  // Checked ahead of the decoders so that the board's own error text is returned, not a complaint
  // about a missing field. Only a numeric 0 counts as failure here; a boolean false does not.
  if (const json::Value* ok = json::Member(reply, "ok"); ok != nullptr && ok->is_number() && NumberOf(*ok) == 0) {
    if (const json::Value* err = json::Member(reply, "error"); err != nullptr && err->is_string())
      return Error(err->get<std::string>());
    return Error("firmware reported error (ok:0)");
  }
  // A processing value that is not an object is treated as absent, which leads to the "direct"
  // decoder; so does a type that none of the branches below knows.
  const json::Value* proc = processing != nullptr && processing->is_object() ? processing : nullptr;
  const std::string type = StringParam(proc, "type", "direct");
  if (type == "bytes" || type == "bytes_with_checksum") return DecodeBytes(reply, proc, type);
  if (type == "ascii_csv") return DecodeAsciiCsv(reply, proc);
  if (type == "ascii_float") return DecodeAsciiFloat(reply, valuePath);
  if (type == "a02yyuw_sliding") return DecodeA02yyuw(reply);
  if (type == "ascii_from_bytes") return DecodeAsciiFromBytes(reply, proc);
  return DecodeDirect(reply, valuePath);
}

}  // namespace vm::hardware
