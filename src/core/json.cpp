#include "core/json.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <vector>

#include "core/json_write.h"  // Dump, FormatNumber and SanitizeUtf8 are made by the one text writer

namespace vm::json {
namespace {

std::string StripNlohmannPrefix(std::string msg) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after ": "
  auto p = msg.find("] ");
  if (p != std::string::npos && msg.rfind("[json.exception", 0) == 0) msg = msg.substr(p + 2);
  return msg;
}

using Members = std::vector<std::pair<std::string, Value>>;

// An object of `members` in ascending byte order of their keys. Of members sharing a key the last
// one counts, as when a decoder fills a map. Members are appended to the object's storage
// directly: the object's own insert searches its members one by one, which makes a large object
// cost the square of its size.
// An object of `members`, already in ascending byte order of their keys (stable: of members sharing
// a key the last one counts, as when a decoder fills a map), moved out of the span.
Value ObjectOfSorted(std::span<std::pair<std::string, Value>> members) {
  Value out = Value::object();
  auto& storage = out.get_ref<Value::object_t&>();
  storage.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    storage.emplace_back(std::move(members[i].first), std::move(members[i].second));
  }
  return out;
}

Value SortedObject(Members members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return ObjectOfSorted(members);
}

// Takes the members out of an object (leaving it empty).
Members TakeMembers(Value& obj) {
  Members members;
  auto& storage = obj.get_ref<Value::object_t&>();
  members.reserve(storage.size());
  for (auto& m : storage) members.emplace_back(m.first, std::move(m.second));
  storage.clear();
  return members;
}

// Sorts `members` by key, stably (of equal keys the first stays first). The members of one object
// are few: an insertion sort moves them in place where a stable sort would take a buffer.
void SortMembers(std::span<std::pair<std::string, Value>> members) {
  if (members.size() > 32) {
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i].first < members[i - 1].first)) continue;
    auto held = std::move(members[i]);
    std::size_t j = i;
    for (; j > 0 && held.first < members[j - 1].first; --j) members[j] = std::move(members[j - 1]);
    members[j] = std::move(held);
  }
}

// Builds the dynamic value of outside input while the parser reads it: numbers become doubles and
// objects are sorted as each one closes, so no walk over the finished value is needed. Nesting is
// refused beyond `maxDepth` levels before anything of the deeper level is built.
//
// The values and members of the lists and objects still open wait on two stacks shared by every
// level, which keep their room from one list to the next; a list or object that closes takes its
// own out of them at its exact size. Texts and keys are copied from the parser's buffer, which then
// keeps its room for the next one.
class DynamicBuilder {
 public:
  explicit DynamicBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return Put(Value(static_cast<double>(n))); }
  bool number_unsigned(Value::number_unsigned_t n) { return Put(Value(static_cast<double>(n))); }
  bool number_float(Value::number_float_t d, const std::string&) { return Put(Value(d)); }
  bool string(std::string& s) { return Put(Value(s)); }
  bool binary(Value::binary_t&) { return Put(Value()); }

  bool start_object(std::size_t) { return Open(true); }
  // The member waits with a null value until its value has been read.
  bool key(std::string& k) {
    members_.emplace_back(k, Value());
    return true;
  }
  bool end_object() {
    const std::size_t base = open_.back().base;
    open_.pop_back();
    std::span<std::pair<std::string, Value>> members(members_.data() + base, members_.size() - base);
    SortMembers(members);
    Value out = ObjectOfSorted(members);
    members_.resize(base);
    return Put(std::move(out));
  }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() {
    const std::size_t base = open_.back().base;
    open_.pop_back();
    Value::array_t items(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                         std::make_move_iterator(items_.end()));
    items_.resize(base);
    return Put(Value(std::move(items)));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = StripNlohmannPrefix(e.what());
    return false;
  }

  bool TooDeep() const { return tooDeep_; }
  const std::string& ErrorText() const { return error_; }
  Value Take() { return std::move(root_); }

 private:
  struct Frame {
    bool object = false;
    std::size_t base = 0;  // where its members (object) or values (list) start on their stack
  };

  bool Open(bool object) {
    if (open_.size() >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    open_.push_back(Frame{object, object ? members_.size() : items_.size()});
    return true;
  }

  bool Put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().object) {
      members_.back().second = std::move(v);
    } else {
      items_.push_back(std::move(v));
    }
    return true;
  }

  std::size_t maxDepth_;
  std::vector<Frame> open_;
  Value::array_t items_;  // the values of the open lists, innermost last
  Members members_;       // the members of the open objects, innermost last
  Value root_;
  bool tooDeep_ = false;
  std::string error_;
};

// The parser's kind of message for nesting past the limit, placed at the first list or object
// too many. The text before it was read without a fault, so counting brackets outside strings
// finds the same place the parser stopped at.
std::string DepthError(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0, line = 1, lineStart = 0, at = text.size();
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '\n') {
      ++line;
      lineStart = i + 1;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) {
        at = i;
        break;
      }
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1) +
         ": syntax error while parsing value - nesting deeper than " + std::to_string(maxDepth) + " levels";
}

}  // namespace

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
  // A stack of its own instead of recursion: values built in code may nest any depth.
  std::vector<Value*> todo{&v};
  while (!todo.empty()) {
    Value* cur = todo.back();
    todo.pop_back();
    if (cur->is_array()) {
      for (auto& e : cur->get_ref<Value::array_t&>()) todo.push_back(&e);
    } else if (cur->is_object()) {
      *cur = SortedObject(TakeMembers(*cur));
      for (auto& m : cur->get_ref<Value::object_t&>()) todo.push_back(&m.second);
    }
  }
}

void MapSet(Value& obj, const std::string& key, Value val) {
  if (!obj.is_object()) obj = Value::object();
  if (obj.contains(key)) {
    obj[key] = std::move(val);
    return;
  }
  // Only this object's members are reordered; values inside (records among them) keep theirs.
  Members items = TakeMembers(obj);
  items.emplace_back(key, std::move(val));
  obj = SortedObject(std::move(items));
}

Value Parse(std::string_view text) {
  std::string err;
  auto v = TryParse(text, &err);
  if (!v) throw ParseError(err);
  return std::move(*v);
}

namespace {

// `strict`: the whole text must be the one value; otherwise what follows the first value is left.
std::optional<Value> ParseText(std::string_view text, std::string* error, std::size_t maxDepth, bool strict) {
  bool blank =
      std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) {
    if (error) *error = "EOF";
    return std::nullopt;
  }
  // A valid text is read where it lies; only a text with invalid sequences is copied to mend them.
  std::string mended;
  if (!IsValidUtf8(text)) {
    mended = SanitizeUtf8(text);
    text = mended;
  }
  const std::string_view clean = text;
  DynamicBuilder builder(maxDepth);
  bool ok = false;
  try {
    ok = Value::sax_parse(clean.data(), clean.data() + clean.size(), &builder, nlohmann::json::input_format_t::json,
                          strict);
  } catch (const nlohmann::json::exception& e) {
    // The reader reports its faults through parse_error; this is a fault of the text all the same.
    if (error) *error = StripNlohmannPrefix(e.what());
    return std::nullopt;
  }
  if (!ok) {
    if (error) *error = builder.TooDeep() ? DepthError(clean, maxDepth) : builder.ErrorText();
    return std::nullopt;
  }
  return builder.Take();
}

}  // namespace

std::optional<Value> TryParse(std::string_view text, std::string* error, std::size_t maxDepth) {
  return ParseText(text, error, maxDepth, true);
}

std::optional<Value> TryParseFirst(std::string_view text, std::string* error) {
  return ParseText(text, error, kMaxParseDepth, false);
}

std::string Dump(const Value& v) {
  // The answer writers append the same bytes straight into a buffer; one writer serves both.
  std::string out;
  AppendJson(out, v);
  return out;
}

Result<std::string> TryDump(const Value& v) {
  try {
    return Dump(v);
  } catch (const EncodeError& e) {
    return Error(e.what());
  }
}

std::string FormatV(const Value& root) {
  // Walked with a stack of its own, like Dump, so no depth of value exhausts the thread's stack.
  struct Frame {
    std::vector<std::pair<const std::string*, const Value*>> items;  // key is null in a list
    std::size_t next = 0;
  };
  std::string out;
  std::vector<Frame> open;
  const Value* v = &root;
  for (;;) {
    if (v != nullptr) {
      switch (v->type()) {
        case Value::value_t::null:
          out += "<nil>";
          break;
        case Value::value_t::boolean:
          out += v->get<bool>() ? "true" : "false";
          break;
        case Value::value_t::number_integer:
          out += std::to_string(v->get<int64_t>());
          break;
        case Value::value_t::number_unsigned:
          out += std::to_string(v->get<uint64_t>());
          break;
        case Value::value_t::number_float:
          out += FormatNumber(v->get<double>());
          break;
        case Value::value_t::string:
          out += v->get_ref<const std::string&>();
          break;
        case Value::value_t::array: {
          Frame f;
          for (const auto& e : v->get_ref<const Value::array_t&>()) f.items.emplace_back(nullptr, &e);
          out += '[';
          open.push_back(std::move(f));
          break;
        }
        case Value::value_t::object: {
          Frame f;
          for (const auto& m : v->get_ref<const Value::object_t&>()) f.items.emplace_back(&m.first, &m.second);
          std::stable_sort(f.items.begin(), f.items.end(),
                           [](const auto& a, const auto& b) { return *a.first < *b.first; });
          out += "map[";
          open.push_back(std::move(f));
          break;
        }
        default:
          break;
      }
      v = nullptr;
    }
    if (open.empty()) return out;
    Frame& f = open.back();
    if (f.next == f.items.size()) {
      out += ']';
      open.pop_back();
      continue;
    }
    if (f.next > 0) out += ' ';
    const auto& [key, value] = f.items[f.next++];
    if (key != nullptr) {
      out += *key;
      out += ':';
    }
    v = value;
  }
}

const Value* Member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Value* ArrayMember(const Value& obj, std::string_view key) {
  const Value* m = Member(obj, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

const Value* NumberMember(const Value& obj, std::string_view key) {
  const Value* m = Member(obj, key);
  return m != nullptr && m->is_number() ? m : nullptr;
}

const Value* ObjectMember(const Value& obj, std::string_view key) {
  const Value* m = Member(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const std::string* StringMember(const Value& obj, std::string_view key) {
  const Value* m = Member(obj, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const Value* BoolMember(const Value& obj, std::string_view key) {
  const Value* m = Member(obj, key);
  return m != nullptr && m->is_boolean() ? m : nullptr;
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
