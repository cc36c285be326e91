#include "core/json_pick.h"

#include <algorithm>

#include "core/json.h"
#include "core/json_write.h"

namespace vm::json {

// Follows the parser's events with the node of the member being read: a value is kept only when
// it stands at a node; the objects still open remember their node (-1 for one outside the paths
// and for every list), so that a key finds its node among their children.
class PickHandler {
 public:
  explicit PickHandler(MemberPicker& p) : p_(p) {}

  bool null() { return Put(MemberPicker::Kind::Null); }
  bool boolean(bool b) {
    if (MemberPicker::Node* n = Take(MemberPicker::Kind::Bool)) n->truth = b;
    return true;
  }
  bool number_integer(Value::number_integer_t v) { return Number(static_cast<double>(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return Number(static_cast<double>(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return Number(v); }
  bool string(std::string& s) {
    if (MemberPicker::Node* n = Take(MemberPicker::Kind::Text)) n->text.assign(s);
    return true;
  }
  // Not made by a JSON text; a parsed value would hold null.
  bool binary(Value::binary_t&) { return Put(MemberPicker::Kind::Null); }

  bool start_object(std::size_t) {
    if (open_.size() >= kMaxParseDepth) return false;
    const int node = pending_;
    Take(MemberPicker::Kind::Object);
    open_.push_back(node);
    return true;
  }
  bool key(std::string& k) {
    const int node = open_.back();
    pending_ = node < 0 ? -1 : p_.Child(node, k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    pending_ = -1;
    return true;
  }
  bool start_array(std::size_t) {
    if (open_.size() >= kMaxParseDepth) return false;
    Take(MemberPicker::Kind::Array);
    open_.push_back(-1);
    return true;
  }
  bool end_array() {
    open_.pop_back();
    pending_ = -1;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  bool Number(double v) {
    if (MemberPicker::Node* n = Take(MemberPicker::Kind::Number)) n->number = v;
    return true;
  }
  bool Put(MemberPicker::Kind kind) {
    Take(kind);
    return true;
  }
  // The node the value now read stands at, marked with its kind; null when it stands at none.
  // A member read again replaces the first one, with all that was kept under it.
  MemberPicker::Node* Take(MemberPicker::Kind kind) {
    const int node = pending_;
    pending_ = -1;
    if (node < 0) return nullptr;
    if (p_.nodes_[node].kind != MemberPicker::Kind::Absent) p_.Clear(node);
    MemberPicker::Node& n = p_.nodes_[node];
    n.kind = kind;
    return &n;
  }

  MemberPicker& p_;
  std::vector<int> open_;
  int pending_ = 0;  // the node of the value read next; the whole value first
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
  // The same refusals as TryParse: a blank text, and a text mended of invalid UTF-8 before it is read.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return false;
  if (!IsValidUtf8(text)) {
    mended_ = SanitizeUtf8(text);
    text = mended_;
  }
  PickHandler handler(*this);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.data(), text.data() + text.size(), &handler, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) Clear(0);
  return ok;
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
