#pragma once
// A few members of a JSON text, read without building its value. The text is read once, and
// judged as TryParse judges it: the same faults refuse it (syntax, nesting deeper than
// kMaxParseDepth), invalid UTF-8 is mended to U+FFFD first, every number is a double, and of a key
// written twice the last value counts, with everything under it. Only the members at the paths
// asked for are kept; what stands inside a list is never kept.
//
//   json::MemberPicker pick({{}, {"inputs", "deviceId"}, {"outputs", "reading_standard"}});
//   if (pick.Read(text) && pick.IsObject(0)) {
//     const std::string* id = pick.Text(1);   // null unless a text stands there
//     bool reading = pick.IsObject(2);
//   }
//
// A slot answers the kind of what stands at its path. The path of a slot may pass through the
// path of another (an object and one of its members).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::json {

class MemberPicker {
 public:
  enum class Kind : uint8_t { Absent, Null, Bool, Number, Text, Object, Array };

  // Slot i is `paths[i]`, a list of keys from the top; an empty path is the whole value.
  explicit MemberPicker(const std::vector<std::vector<std::string>>& paths);

  // Reads `text`; false (and every slot Absent) when TryParse would refuse it.
  bool Read(std::string_view text);

  Kind KindOf(std::size_t slot) const { return nodes_[slots_[slot]].kind; }
  bool IsObject(std::size_t slot) const { return KindOf(slot) == Kind::Object; }
  // The text standing at the slot; null when what stands there is not a text.
  const std::string* Text(std::size_t slot) const;
  // The number or truth value standing at the slot; nullopt when it is of another kind.
  std::optional<double> Number(std::size_t slot) const;
  std::optional<bool> Bool(std::size_t slot) const;

 private:
  friend class PickHandler;
  struct Node {
    std::vector<std::pair<std::string, int>> children;  // by key
    Kind kind = Kind::Absent;
    bool truth = false;
    double number = 0;
    std::string text;
  };
  int Child(int node, std::string_view key) const;
  void Clear(int node);

  std::vector<Node> nodes_;  // node 0 is the whole value
  std::vector<int> slots_;   // the node of each slot
  std::string mended_;       // the text with invalid UTF-8 replaced, when it had any
};

}  // namespace vm::json
