#pragma once
// YAML from outside (a PUT body, a hand-edited config.yaml) read into a tree with libyaml's event
// parser, which reads any text in one pass with bounded work per byte and is fuzzed upstream.
//
// The tree keeps what the settings code needs of each node: its kind, its text and tag, whether a
// collection is written in flow style, and where it begins in the text, so that values can be
// found again in the file's own bytes and replaced there. An alias is the very node its anchor
// names (one node reached twice), so a text built to explode through aliases stays as small as
// it is written; walks over the tree bound their own work.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vm::config::detail {

// No settings file nests anywhere near this; deeper texts are refused so that the recursive walks
// over the tree stay within a small stack.
inline constexpr std::size_t kMaxYamlDepth = 256;

enum class YamlKind { Null, Scalar, Sequence, Map };

struct YamlNodeData;

class YamlNode {
 public:
  // A null node with no place in any text (what an empty text reads as).
  YamlNode() = default;
  explicit YamlNode(std::shared_ptr<const YamlNodeData> data) : data_(std::move(data)) {}

  YamlKind Kind() const;
  bool IsNull() const { return Kind() == YamlKind::Null; }
  bool IsScalar() const { return Kind() == YamlKind::Scalar; }
  bool IsSequence() const { return Kind() == YamlKind::Sequence; }
  bool IsMap() const { return Kind() == YamlKind::Map; }

  // The text of a scalar; empty for other kinds.
  const std::string& Scalar() const;
  // The tag as written, resolved through the document's tag directives ("!!str" reads as
  // "tag:yaml.org,2002:str"); "?" for an untagged plain scalar or collection, "!" for an untagged
  // quoted or block scalar.
  const std::string& Tag() const;
  // A sequence or map written in brackets or braces.
  bool IsFlow() const;

  // Where the node begins in the text it was read from, its properties (tag, anchor) included:
  // the byte offset, and the 0-based line and column (the column counted in bytes). A node made
  // here rather than read has no position.
  bool HasPosition() const;
  std::size_t Offset() const;
  std::size_t Line() const;
  std::size_t Column() const;

  // The entries of a sequence or map (empty for other kinds).
  std::size_t size() const;
  const std::vector<YamlNode>& Items() const;
  const std::vector<std::pair<YamlNode, YamlNode>>& Pairs() const;

  // The same node: one value reached through an alias and through its anchor.
  bool Is(const YamlNode& other) const { return data_ != nullptr && data_ == other.data_; }

 private:
  std::shared_ptr<const YamlNodeData> data_;
};

// Every document of `text`, or libyaml's problem text with its 1-based position, e.g.
// "yaml: line 1, column 1: did not find expected node content (while parsing a block node at line
// 1, column 1)". Collections nested deeper than `maxDepth` and aliases of anchors not yet defined
// are refused in the same form.
Result<std::vector<YamlNode>> ReadYamlDocuments(std::string_view text, std::size_t maxDepth = kMaxYamlDepth);

// Success when ReadYamlDocuments reads the text.
Status CheckYamlSyntax(std::string_view text, std::size_t maxDepth = kMaxYamlDepth);

// `value` written as one double-quoted YAML scalar, with YAML's escapes (libyaml's emitter).
Result<std::string> YamlDoubleQuoted(std::string_view value);

}  // namespace vm::config::detail
