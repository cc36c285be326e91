/*
 * Turns YAML text into trees of shared nodes, and single values back into quoted scalars, both
 * with libyaml. ReadYamlDocuments pulls one event at a time and hands it to a Builder, which keeps
 * a stack of open collections and attaches a node to the innermost one when the node is complete,
 * or makes it the document's root. Positions are converted from libyaml's character marks to byte
 * offsets on the way. The Builder learns the text's encoding through Done once the stream has
 * ended, because positions hold only for UTF-8.
 */
#include "core/yaml_tree.h"

#include <yaml.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

namespace vm::config::detail {

struct YamlNodeData {
  YamlKind kind = YamlKind::Null;
  std::string scalar;
  std::string tag;
  bool flow = false;
  // Set by Start and cleared by Done when the text was not UTF-8; the offset, line and column keep
  // their numbers then but no longer mean anything.
  bool positioned = false;
  std::size_t offset = 0;
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<YamlNode> items;
  // Entries in the order written; a key that occurs twice gives two pairs.
  std::vector<std::pair<YamlNode, YamlNode>> pairs;
};

namespace {

// Accessors that return references need an object that outlives the call when a YamlNode has no
// data; this one lasts as long as the process.
const YamlNodeData& NullData() {
  static const YamlNodeData data;
  return data;
}

std::string Position(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string ProblemText(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return "yaml: out of memory";
  const std::string problem = p.problem != nullptr ? p.problem : "unknown problem";
  if (p.error == YAML_READER_ERROR) {
    // The reader fails on the bytes themselves (an invalid UTF-8 sequence, a control character),
    // before there is a line and column.
    std::string out = "yaml: byte " + std::to_string(p.problem_offset) + ": " + problem;
    if (p.problem_value != -1) out += " (#" + std::to_string(p.problem_value) + ")";
    return out;
  }
  std::string out = "yaml: " + Position(p.problem_mark) + ": " + problem;
  if (p.context != nullptr) out += " (" + std::string(p.context) + " at " + Position(p.context_mark) + ")";
  return out;
}

// Gives the Builder's own refusals the same form as libyaml's problems.
Error PositionedProblem(const yaml_mark_t& mark, const std::string& problem) {
  return Error("yaml: " + Position(mark) + ": " + problem);
}

// libyaml's parser and its event, released on every way out.
struct Parser {
  yaml_parser_t p{};
  bool ready = false;
  Parser() { ready = yaml_parser_initialize(&p) != 0; }
  ~Parser() {
    if (ready) yaml_parser_delete(&p);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e{};
  // A zeroed event is an empty one, so deleting it after a failed parse does nothing. Otherwise
  // this frees the event's value, tag and anchor, which is why the Builder copies them.
  ~Event() { yaml_event_delete(&e); }
};

struct Emitter {
  yaml_emitter_t e{};
  bool ready = false;
  Emitter() { ready = yaml_emitter_initialize(&e) != 0; }
  ~Emitter() {
    if (ready) yaml_emitter_delete(&e);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;
};

std::string Text(const yaml_char_t* s) { return s == nullptr ? std::string() : reinterpret_cast<const char*>(s); }

// libyaml counts its marks in characters, after a UTF-8 byte order mark; the settings code works
// on the text's bytes.
class ByteOffsets {
 public:
  explicit ByteOffsets(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    skip_ = text.substr(0, kBom.size()) == kBom ? kBom.size() : 0;
    const bool ascii =
        std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // In pure ASCII a character index is already the byte offset, so no table is built.
    if (ascii) return;
    for (std::size_t i = skip_; i < text.size(); ++i) {
      // UTF-8 continuation bytes have the form 10xxxxxx and start no character. For "é: 1" the
      // table is 0, 2, 3, 4 and the closing 5, so character 3, the "1", is found at byte 4.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts_.push_back(i);
    }
    // The closing entry maps a mark at the end of the text, and keeps starts_ from being empty
    // when Of calls back().
    starts_.push_back(text.size());
    mapped_ = true;
  }
  std::size_t Of(std::size_t charIndex) const {
    if (!mapped_) return skip_ + charIndex;
    return charIndex < starts_.size() ? starts_[charIndex] : starts_.back();
  }

 private:
  std::size_t skip_ = 0;
  bool mapped_ = false;
  std::vector<std::size_t> starts_;
};

// Builds the tree from the event stream. An anchor counts from the end of the node it names, so
// an alias can never reach into its own anchor's node and the tree holds no cycle.
class Builder {
 public:
  Builder(std::string_view text, std::size_t maxDepth) : text_(text), offsets_(text), maxDepth_(maxDepth) {}

  // The error of a fault the event stream does not carry itself; none when the event was taken.
  std::optional<Error> Take(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Anchors belong to one document: an alias to an anchor of an earlier document is refused
        // as undefined.
        anchors_.clear();
        return std::nullopt;
      case YAML_DOCUMENT_END_EVENT:
        docs_.push_back(root_ ? *root_ : YamlNode());
        root_.reset();
        return std::nullopt;
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        auto node = Start(ev, s.tag, s.style == YAML_PLAIN_SCALAR_STYLE);
        // The length is passed because a scalar may contain a NUL character, where a C string
        // would end.
        node->scalar.assign(reinterpret_cast<const char*>(s.value), s.length);
        const bool plainUntagged = s.tag == nullptr && s.style == YAML_PLAIN_SCALAR_STYLE;
        // Only a plain scalar without a tag can be null: ~ is Null, while "~" in quotes and !!str
        // ~ stay scalars.
        node->kind = plainUntagged && IsNullWord(node->scalar) ? YamlKind::Null : YamlKind::Scalar;
        Finish(node, s.anchor);
        return std::nullopt;
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(Text(ev.data.alias.anchor));
        // Finish records an anchor only when its node is complete, so in "&a [*a]" the alias finds
        // nothing and is refused.
        if (it == anchors_.end()) return PositionedProblem(ev.start_mark, "found undefined alias");
        // The alias adds the anchor's own node, so its position is that of the anchored node and
        // not of the alias.
        Add(it->second);
        return std::nullopt;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Counts the collections open around this one plus itself: with a limit of 2, "[[[" is
        // refused at the third bracket.
        if (open_.size() + 1 > maxDepth_) {
          return PositionedProblem(ev.start_mark, "nesting deeper than " + std::to_string(maxDepth_) + " levels");
        }
        const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        auto node = Start(ev, seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag, true);
        node->kind = seq ? YamlKind::Sequence : YamlKind::Map;
        node->flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                         : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        // The collection waits here and joins its parent only at its end event; until then the
        // nodes that follow are its own entries.
        open_.push_back(
            Open{node, Text(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor), std::nullopt});
        return std::nullopt;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (open_.empty()) return std::nullopt;
        // Taken off the stack before Finish, since Add attaches to the top of the stack and would
        // otherwise put the collection into itself.
        Open done = std::move(open_.back());
        open_.pop_back();
        Finish(done.node, done.anchor);
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

  // libyaml decodes UTF-16 too; the byte offsets are only known for UTF-8 text.
  void Done(yaml_encoding_t encoding) {
    if (encoding == YAML_UTF8_ENCODING) return;
    // The raw pointers are still good here because the documents in docs_ own the nodes; Done
    // therefore comes before TakeDocuments.
    for (auto* node : made_) node->positioned = false;
  }

  std::vector<YamlNode> TakeDocuments() { return std::move(docs_); }

 private:
  struct Open {
    std::shared_ptr<YamlNodeData> node;
    std::string anchor;
    std::optional<YamlNode> key;  // a map's key waiting for its value
  };

  static bool IsNullWord(const std::string& s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }

  std::shared_ptr<YamlNodeData> Start(const yaml_event_t& ev, const yaml_char_t* tag, bool plain) {
    auto node = std::make_shared<YamlNodeData>();
    node->tag = tag != nullptr ? Text(tag) : (plain ? "?" : "!");
    node->positioned = true;
    node->offset = offsets_.Of(ev.start_mark.index);
    node->line = ev.start_mark.line;
    // Offset 0 is handled apart because offset - 1 would wrap around. In "a:\n  b" the b is at
    // offset 5 and the newline at 2, so its column is 5 - 2 - 1 = 2.
    const std::size_t newline = node->offset == 0 ? std::string_view::npos : text_.rfind('\n', node->offset - 1);
    node->column = newline == std::string_view::npos ? node->offset : node->offset - newline - 1;
    made_.push_back(node.get());
    return node;
  }

  void Finish(const std::shared_ptr<YamlNodeData>& node, const yaml_char_t* anchor) { Finish(node, Text(anchor)); }

  void Finish(const std::shared_ptr<YamlNodeData>& node, const std::string& anchor) {
    YamlNode n(node);
    // A repeated anchor name replaces the earlier one for later aliases; aliases already read keep
    // the node they were given.
    if (!anchor.empty()) anchors_[anchor] = n;
    Add(n);
  }

  // With no collection open the node is the document's root. In a map, nodes arrive as key, value,
  // key, value: the first waits in key, and the next completes the pair.
  void Add(const YamlNode& n) {
    if (open_.empty()) {
      root_ = n;
      return;
    }
    Open& top = open_.back();
    if (top.node->kind == YamlKind::Sequence) {
      top.node->items.push_back(n);
    } else if (!top.key) {
      top.key = n;
    } else {
      top.node->pairs.emplace_back(std::move(*top.key), n);
      // Moving out of an optional leaves it engaged, so without the reset the next key would be
      // taken for a value.
      top.key.reset();
    }
  }

  std::string_view text_;
  ByteOffsets offsets_;
  std::size_t maxDepth_;
  std::vector<Open> open_;
  std::map<std::string, YamlNode> anchors_;
  std::optional<YamlNode> root_;
  std::vector<YamlNode> docs_;
  std::vector<YamlNodeData*> made_;
};

}  // namespace

YamlKind YamlNode::Kind() const { return data_ ? data_->kind : YamlKind::Null; }
const std::string& YamlNode::Scalar() const { return (data_ ? *data_ : NullData()).scalar; }
const std::string& YamlNode::Tag() const {
  static const std::string kUntagged = "?";
  // NullData's tag is empty, so a node without data gets its "?" from a constant of its own.
  return data_ ? data_->tag : kUntagged;
}
bool YamlNode::IsFlow() const { return data_ && data_->flow; }
bool YamlNode::HasPosition() const { return data_ && data_->positioned; }
std::size_t YamlNode::Offset() const { return data_ ? data_->offset : 0; }
std::size_t YamlNode::Line() const { return data_ ? data_->line : 0; }
std::size_t YamlNode::Column() const { return data_ ? data_->column : 0; }
std::size_t YamlNode::size() const {
  if (!data_) return 0;
  return data_->kind == YamlKind::Map ? data_->pairs.size() : data_->items.size();
}
const std::vector<YamlNode>& YamlNode::Items() const { return (data_ ? *data_ : NullData()).items; }
const std::vector<std::pair<YamlNode, YamlNode>>& YamlNode::Pairs() const {
  return (data_ ? *data_ : NullData()).pairs;
}

// An empty text holds no document and gives an empty vector, not an error. The parser reads `text`
// in place, so it must stay valid throughout the call.
Result<std::vector<YamlNode>> ReadYamlDocuments(std::string_view text, std::size_t maxDepth) {
  Parser parser;
  if (!parser.ready) return Error("yaml: out of memory");
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Builder builder(text, maxDepth);
  for (;;) {
    Event ev;
    // The message is copied out of the parser before the return destroys it.
    if (yaml_parser_parse(&parser.p, &ev.e) == 0) return Error(ProblemText(parser.p));
    if (auto fault = builder.Take(ev.e)) return *fault;
    if (ev.e.type == YAML_STREAM_END_EVENT) break;
  }
  builder.Done(parser.p.encoding);
  return builder.TakeDocuments();
}

Status CheckYamlSyntax(std::string_view text, std::size_t maxDepth) {
  // Builds the whole tree and drops it, so it refuses exactly what ReadYamlDocuments refuses.
  auto docs = ReadYamlDocuments(text, maxDepth);
  if (!docs) return docs.error();
  return Status::Ok();
}

Result<std::string> YamlDoubleQuoted(std::string_view value) {
  // libyaml takes the length as an int, so a longer value would not survive the cast below.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Error("yaml: a value too long");
  Emitter emitter;
  if (!emitter.ready) return Error("yaml: out of memory");
  std::string out;
  yaml_emitter_set_output(
      &emitter.e,
      [](void* data, unsigned char* buffer, size_t size) -> int {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
      },
      &out);
  // One line whatever the length, and text outside ASCII as it is rather than escaped.
  yaml_emitter_set_width(&emitter.e, -1);
  yaml_emitter_set_unicode(&emitter.e, 1);

  auto emit = [&](auto init) -> bool {
    yaml_event_t ev{};
    if (init(&ev) == 0) return false;
    return yaml_emitter_emit(&emitter.e, &ev) != 0;  // the emitter takes the event, and frees it
  };
  // The cast only satisfies the C signature: libyaml copies the value into the event and does not
  // write to it.
  auto* bytes = reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data()));
  // The chain stops at the first step that fails. The implicit flags keep "---", "..." and a tag
  // out of the output, leaving just the quoted scalar.
  const bool ok =
      emit([](yaml_event_t* e) { return yaml_stream_start_event_initialize(e, YAML_UTF8_ENCODING); }) &&
      emit([](yaml_event_t* e) { return yaml_document_start_event_initialize(e, nullptr, nullptr, nullptr, 1); }) &&
      emit([&](yaml_event_t* e) {
        return yaml_scalar_event_initialize(e, nullptr, nullptr, bytes, static_cast<int>(value.size()), 0, 1,
                                            YAML_DOUBLE_QUOTED_SCALAR_STYLE);
      }) &&
      emit([](yaml_event_t* e) { return yaml_document_end_event_initialize(e, 1); }) &&
      emit([](yaml_event_t* e) { return yaml_stream_end_event_initialize(e); }) && yaml_emitter_flush(&emitter.e) != 0;
  if (!ok) {
    return Error(std::string("yaml: ") +
                 (emitter.e.problem != nullptr ? emitter.e.problem : "the value cannot be written"));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Line breaks within the value are written as escapes inside the quotes, so the loop above
  // removes only those the emitter put after the closing quote.
  return out;
}

}  // namespace vm::config::detail
