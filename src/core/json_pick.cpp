#include "core/json_pick.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json.h"
#include "core/json_write.h"

namespace vm::json {

// Reads a text by the grammar and limits of the server's parser (whitespace of space, tab, line
// feed and carriage return; a leading byte-order mark; strict UTF-8 and escapes in texts, with
// surrogate pairs; numbers without a leading zero or plus, integers read as such before they
// become doubles, refusing what overflows a double; nesting up to kMaxParseDepth; nothing after
// the value but a NUL byte), keeping the values that stand at the picker's nodes. A node of -1 keeps nothing.
class PickScanner {
 public:
  PickScanner(MemberPicker& p, std::string_view text) : p_(p), at_(text.data()), end_(text.data() + text.size()) {}

  bool Whole() {
    if (end_ - at_ >= 3 && static_cast<unsigned char>(at_[0]) == 0xEF && static_cast<unsigned char>(at_[1]) == 0xBB &&
        static_cast<unsigned char>(at_[2]) == 0xBF)
      at_ += 3;
    if (!Value(0)) return false;
    SkipSpace();
    // The parser takes a NUL byte for the end of the input.
    return at_ == end_ || *at_ == '\0';
  }

 private:
  using Kind = MemberPicker::Kind;

  void SkipSpace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  // The node the value now read stands at, marked with its kind; null when it stands at none.
  // A member read again replaces the first one, with all that was kept under it.
  MemberPicker::Node* Take(int node, Kind kind) {
    if (node < 0) return nullptr;
    if (p_.nodes_[node].kind != Kind::Absent) p_.Clear(node);
    MemberPicker::Node& n = p_.nodes_[node];
    n.kind = kind;
    return &n;
  }

  bool Value(int node) {
    SkipSpace();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return Object(node);
      case '[':
        return List(node);
      case '"': {
        std::string_view text;
        if (!String(text, scratch_)) return false;
        if (MemberPicker::Node* n = Take(node, Kind::Text)) n->text.assign(text);
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        if (MemberPicker::Node* n = Take(node, Kind::Bool)) n->truth = true;
        return true;
      case 'f':
        if (!Literal("false")) return false;
        if (MemberPicker::Node* n = Take(node, Kind::Bool)) n->truth = false;
        return true;
      case 'n':
        if (!Literal("null")) return false;
        Take(node, Kind::Null);
        return true;
      default: {
        double v = 0;
        if (!Number(v)) return false;
        if (MemberPicker::Node* n = Take(node, Kind::Number)) n->number = v;
        return true;
      }
    }
  }

  bool Object(int node) {
    if (depth_ >= kMaxParseDepth) return false;
    ++depth_;
    Take(node, Kind::Object);
    ++at_;
    SkipSpace();
    if (at_ < end_ && *at_ == '}') {
      ++at_;
      --depth_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (at_ == end_ || *at_ != '"') return false;
      std::string_view key;
      if (!String(key, keyScratch_)) return false;
      const int child = node < 0 ? -1 : p_.Child(node, key);
      SkipSpace();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      if (!Value(child)) return false;
      SkipSpace();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ != '}') return false;
      ++at_;
      --depth_;
      return true;
    }
  }

  bool List(int node) {
    if (depth_ >= kMaxParseDepth) return false;
    ++depth_;
    Take(node, Kind::Array);
    ++at_;
    SkipSpace();
    if (at_ < end_ && *at_ == ']') {
      ++at_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!Value(-1)) return false;
      SkipSpace();
      if (at_ == end_) return false;
      if (*at_ == ',') {
        ++at_;
        continue;
      }
      if (*at_ != ']') return false;
      ++at_;
      --depth_;
      return true;
    }
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number(double& out) {
    const char* start = at_;
    auto digits = [&] {
      const char* from = at_;
      while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
      return at_ > from;
    };
    if (at_ < end_ && *at_ == '-') ++at_;
    if (at_ == end_) return false;
    if (*at_ == '0')
      ++at_;
    else if (!digits())
      return false;
    bool integer = true;
    if (at_ < end_ && *at_ == '.') {
      integer = false;
      ++at_;
      if (!digits()) return false;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      integer = false;
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits()) return false;
    }
    // An integer is read as one (so "-0" is 0) and becomes a double after; one too large for 64
    // bits is read as a double, as a fraction is.
    if (integer) {
      if (*start == '-') {
        int64_t v = 0;
        if (auto r = std::from_chars(start, at_, v); r.ec == std::errc() && r.ptr == at_) {
          out = static_cast<double>(v);
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(start, at_, v); r.ec == std::errc() && r.ptr == at_) {
          out = static_cast<double>(v);
          return true;
        }
      }
    }
    if (auto r = std::from_chars(start, at_, out); r.ec == std::errc() && r.ptr == at_) return std::isfinite(out);
    // Out of range: a value too small reads as zero or a subnormal, one too large is refused.
    const std::string copy(start, at_);
    out = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(out);
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\u".
  bool CodeUnit(unsigned& out) {
    if (end_ - at_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(at_[i]);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    at_ += 4;
    return true;
  }
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // One well-formed UTF-8 sequence of two to four bytes.
  bool Utf8Sequence() {
    auto in = [&](std::ptrdiff_t i, unsigned lo, unsigned hi) {
      if (end_ - at_ <= i) return false;
      const unsigned b = static_cast<unsigned char>(at_[i]);
      return b >= lo && b <= hi;
    };
    const unsigned lead = static_cast<unsigned char>(*at_);
    std::ptrdiff_t n = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
      n = in(1, 0x80, 0xBF) ? 2 : 0;
    else if (lead == 0xE0)
      n = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
      n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if (lead == 0xED)
      n = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    else if (lead == 0xF0)
      n = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else if (lead >= 0xF1 && lead <= 0xF3)
      n = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    else if (lead == 0xF4)
      n = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (n == 0) return false;
    at_ += n;
    return true;
  }

  // A text at the quote; `out` is its content, where it lies when it holds no escape, else decoded
  // into `buf`.
  bool String(std::string_view& out, std::string& buf) {
    ++at_;
    const char* start = at_;
    bool escaped = false;
    for (;;) {
      if (at_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!Utf8Sequence()) return false;
        continue;
      }
      if (c != '\\') {
        ++at_;
        continue;
      }
      if (!escaped) buf.clear();
      buf.append(start, at_);
      escaped = true;
      if (!Escape(buf)) return false;
      start = at_;
    }
    if (escaped) {
      buf.append(start, at_);
      out = buf;
    } else {
      out = std::string_view(start, static_cast<std::size_t>(at_ - start));
    }
    ++at_;
    return true;
  }
  // One escape at the backslash, decoded onto `buf`.
  bool Escape(std::string& buf) {
    ++at_;
    if (at_ == end_) return false;
    const char c = *at_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buf += c;
        return true;
      case 'b':
        buf += '\b';
        return true;
      case 'f':
        buf += '\f';
        return true;
      case 'n':
        buf += '\n';
        return true;
      case 'r':
        buf += '\r';
        return true;
      case 't':
        buf += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned cp = 0;
    if (!CodeUnit(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      unsigned low = 0;
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      if (!CodeUnit(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(buf, cp);
    return true;
  }

  MemberPicker& p_;
  const char* at_;
  const char* end_;
  std::size_t depth_ = 0;
  std::string scratch_, keyScratch_;
};

MemberPicker::MemberPicker(const std::vector<std::vector<std::string>>& paths) : nodes_(1) {
  for (const std::vector<std::string>& path : paths) {
    int node = 0;
    for (const std::string& key : path) {
      int next = Child(node, key);
      if (next < 0) {
        next = static_cast<int>(nodes_.size());
        nodes_[node].children.emplace_back(key, next);
        nodes_.emplace_back();
      }
      node = next;
    }
    slots_.push_back(node);
  }
}

int MemberPicker::Child(int node, std::string_view key) const {
  for (const auto& [k, child] : nodes_[node].children)
    if (k == key) return child;
  return -1;
}

void MemberPicker::Clear(int node) {
  nodes_[node].kind = Kind::Absent;
  for (const auto& child : nodes_[node].children) Clear(child.second);
}

bool MemberPicker::Read(std::string_view text) {
  for (Node& n : nodes_) n.kind = Kind::Absent;
  // The same refusals as TryParse: a blank text, and a text mended of invalid UTF-8 before it is
  // read. The scanner refuses invalid UTF-8 wherever it stands, so a text it reads as it is needs
  // no mending; only one it refuses is mended, when it has such bytes, and read again.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return false;
  if (PickScanner(*this, text).Whole()) return true;
  Clear(0);
  if (IsValidUtf8(text)) return false;
  mended_ = SanitizeUtf8(text);
  if (PickScanner(*this, mended_).Whole()) return true;
  Clear(0);
  return false;
}

const std::string* MemberPicker::Text(std::size_t slot) const {
  const Node& n = nodes_[slots_[slot]];
  return n.kind == Kind::Text ? &n.text : nullptr;
}

std::optional<double> MemberPicker::Number(std::size_t slot) const {
  const Node& n = nodes_[slots_[slot]];
  if (n.kind == Kind::Number) return n.number;
  return std::nullopt;
}

std::optional<bool> MemberPicker::Bool(std::size_t slot) const {
  const Node& n = nodes_[slots_[slot]];
  if (n.kind == Kind::Bool) return n.truth;
  return std::nullopt;
}

}  // namespace vm::json
