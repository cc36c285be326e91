/*
 * Writes the current VML settings into config.yaml. The file is parsed and copied into a tree of
 * OutNode values, its vml entries are joined into one section and the settings replaced, and the
 * tree goes through libyaml into a string that atomically replaces the file. The mapping is thus
 * written anew: keys come out sorted and comments are lost, while scalar tags and the flow style
 * of nested collections are kept. The file lock is held from the read to the write, and a failure
 * returns the step it happened in with a message.
 */
#include "core/config_vml.h"

#include <yaml.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config_file.h"
#include "core/config_secrets.h"

namespace vm::config {
namespace {

using detail::YamlKind;
using detail::YamlNode;

// A mapping rebuilt for writing. Aliases in the file are written out in full, so the nodes written
// are counted: a file built to explode through aliases is refused rather than written.
constexpr std::size_t kMaxWrittenNodes = 200000;

struct OutNode {
  // The three scalar kinds keep true and "true" apart: a plain scalar gets its type when read, a
  // quoted one is a string, and a tagged one carries its tag in `tag`.
  enum class Kind { kNull, kPlain, kQuoted, kTagged, kSequence, kMap } kind = Kind::kNull;
  std::string text;
  std::string tag;
  bool flow = false;
  std::vector<OutNode> items;
  std::vector<std::pair<OutNode, OutNode>> pairs;
};

OutNode Text(std::string value) {
  OutNode n;
  n.kind = OutNode::Kind::kQuoted;
  n.text = std::move(value);
  return n;
}
OutNode Plain(std::string value) {
  OutNode n;
  n.kind = OutNode::Kind::kPlain;
  n.text = std::move(value);
  return n;
}

// Orders by the bytes of the key text. The sort must be stable: where a key occurs twice the last
// one counts, so equal keys have to keep their file order. Keys that are lists or maps have an
// empty text and move to the front.
void SortPairs(std::vector<std::pair<OutNode, OutNode>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.text < b.first.text; });
}

bool Convert(const YamlNode& in, OutNode& out, std::size_t depth, std::size_t& budget) {
  // budget is shared by the whole conversion, while depth counts along one branch. After false,
  // out is only partly filled and must not be written.
  if (budget == 0 || depth > detail::kMaxYamlDepth) return false;
  --budget;
  switch (in.Kind()) {
    case YamlKind::Null:
      out.kind = OutNode::Kind::kNull;
      return true;
    case YamlKind::Scalar:
      out.text = in.Scalar();
      // The tag tells how the scalar was written: "?" for plain, "!" for quoted, and anything else
      // is an explicit tag to write back.
      if (in.Tag() == "?") {
        out.kind = OutNode::Kind::kPlain;
      } else if (in.Tag() == "!") {
        out.kind = OutNode::Kind::kQuoted;
      } else {
        out.kind = OutNode::Kind::kTagged;
        out.tag = in.Tag();
      }
      return true;
    case YamlKind::Sequence:
      out.kind = OutNode::Kind::kSequence;
      out.flow = in.IsFlow();
      for (const auto& item : in.Items()) {
        out.items.emplace_back();
        if (!Convert(item, out.items.back(), depth + 1, budget)) return false;
      }
      return true;
    case YamlKind::Map:
      out.kind = OutNode::Kind::kMap;
      out.flow = in.IsFlow();
      for (const auto& [k, v] : in.Pairs()) {
        out.pairs.emplace_back();
        if (!Convert(k, out.pairs.back().first, depth + 1, budget) ||
            !Convert(v, out.pairs.back().second, depth + 1, budget))
          return false;
      }
      SortPairs(out.pairs);
      return true;
  }
  return false;
}

struct Emitter {
  yaml_emitter_t e{};
  bool ready = false;
  std::string out;
  // A failed initialisation leaves ready false; the caller must check it before writing, and the
  // destructor then skips the delete.
  Emitter() {
    ready = yaml_emitter_initialize(&e) != 0;
    if (!ready) return;
    yaml_emitter_set_output(
        &e,
        [](void* data, unsigned char* buffer, size_t size) -> int {
          static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
          return 1;
        },
        &out);
    // Without this libyaml would write characters outside ASCII as escapes.
    yaml_emitter_set_unicode(&e, 1);
    yaml_emitter_set_indent(&e, 2);
  }
  ~Emitter() {
    if (ready) yaml_emitter_delete(&e);
  }
  // libyaml holds the address of `out`, so a copy would go on writing into the first object's
  // string.
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  bool Emit(yaml_event_t& ev) { return yaml_emitter_emit(&e, &ev) != 0; }  // the emitter frees the event

  // The two flags say whether the tag may be left out in plain and in quoted style; with both 0
  // the tag is written. An empty tag is passed as null.
  bool Scalar(const std::string& text, const std::string& tag, int plainImplicit, int quotedImplicit,
              yaml_scalar_style_t style) {
    // libyaml takes the length as an int, so a longer text has to be refused before the cast.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    yaml_event_t ev{};
    auto* t = tag.empty() ? nullptr : reinterpret_cast<yaml_char_t*>(const_cast<char*>(tag.c_str()));
    auto* v = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
    if (yaml_scalar_event_initialize(&ev, nullptr, t, v, static_cast<int>(text.size()), plainImplicit, quotedImplicit,
                                     style) == 0)
      return false;
    return Emit(ev);
  }

  bool Node(const OutNode& n) {
    yaml_event_t ev{};
    switch (n.kind) {
      case OutNode::Kind::kNull:
        return Scalar("null", "", 1, 0, YAML_PLAIN_SCALAR_STYLE);
      case OutNode::Kind::kPlain:
        return Scalar(n.text, "", 1, 0, YAML_ANY_SCALAR_STYLE);
      case OutNode::Kind::kQuoted:
        // Double quotes keep a text such as "123" or "true" a string on the next load.
        return Scalar(n.text, "", 0, 1, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
      case OutNode::Kind::kTagged:
        return Scalar(n.text, n.tag, 0, 0, YAML_ANY_SCALAR_STYLE);
      case OutNode::Kind::kSequence:
        if (yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1,
                                                 n.flow ? YAML_FLOW_SEQUENCE_STYLE : YAML_ANY_SEQUENCE_STYLE) == 0 ||
            !Emit(ev))
          return false;
        for (const auto& item : n.items)
          if (!Node(item)) return false;
        if (yaml_sequence_end_event_initialize(&ev) == 0) return false;
        return Emit(ev);
      case OutNode::Kind::kMap:
        if (yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1,
                                                n.flow ? YAML_FLOW_MAPPING_STYLE : YAML_ANY_MAPPING_STYLE) == 0 ||
            !Emit(ev))
          return false;
        for (const auto& [k, v] : n.pairs)
          if (!Node(k) || !Node(v)) return false;
        if (yaml_mapping_end_event_initialize(&ev) == 0) return false;
        return Emit(ev);
    }
    return false;
  }

  // libyaml accepts events only in this order: stream start, document start, root node, document
  // end, stream end. The chain stops at the first failure. `out` is complete only when this
  // returns true, since the last bytes arrive with the flush.
  bool Document(const OutNode& root) {
    yaml_event_t ev{};
    return yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING) != 0 && Emit(ev) &&
           yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1) != 0 && Emit(ev) && Node(root) &&
           yaml_document_end_event_initialize(&ev, 1) != 0 && Emit(ev) && yaml_stream_end_event_initialize(&ev) != 0 &&
           Emit(ev) && yaml_emitter_flush(&e) != 0;
  }
};

}  // namespace

VmlFileOutcome WriteVmlSection(const std::string& workDir, const std::function<VMLConfig()>& current) {
  // The lock comes before current(): of two calls at once, the second takes its values only when
  // its turn comes, so an older set cannot be written over a newer one.
  std::lock_guard fileLock(ConfigFileMutex());
  const VMLConfig values = current();
  const std::string path = detail::JoinPath(workDir, "config.yaml");
  auto text = detail::ReadTextFile(path);
  if (!text) return {VmlFileStep::kRead, text.error().Message()};
  auto root = detail::ParseYaml(*text);
  if (!root) return {VmlFileStep::kDecode, root.error().Message()};
  // A null top level, as an empty file gives, is accepted; the result then holds the vml section
  // alone.
  if (!root->IsNull() && !root->IsMap()) return {VmlFileStep::kDecode, "the top level is not a mapping"};

  OutNode top;
  std::size_t budget = kMaxWrittenNodes;
  if (root->IsMap() && !Convert(*root, top, 0, budget))
    return {VmlFileStep::kSerialize, "the file holds too many nodes"};
  // Set here because a null root skips Convert and leaves the kind at kNull. A top level in flow
  // style changes to block style.
  top.kind = OutNode::Kind::kMap;
  top.flow = false;

  // The old section, in whatever letter case the file wrote it (the loader reads it so), gives
  // way to one section "vml" that keeps its other members.
  OutNode section;
  section.kind = OutNode::Kind::kMap;
  std::vector<std::pair<OutNode, OutNode>> kept;
  for (auto& pair : top.pairs) {
    if (pair.first.kind != OutNode::Kind::kSequence && pair.first.kind != OutNode::Kind::kMap &&
        detail::EqualFold(pair.first.text, "vml")) {
      // Members of several sections, such as "vml" and "VML", gather in one list. A value that is
      // not a map adds nothing and is dropped.
      if (pair.second.kind == OutNode::Kind::kMap)
        for (auto& member : pair.second.pairs) section.pairs.push_back(std::move(member));
      continue;
    }
    kept.push_back(std::move(pair));
  }
  const std::pair<const char*, OutNode> settings[] = {{"enabled", Plain(values.Enabled ? "true" : "false")},
                                                      {"hub_url", Text(values.HubURL)},
                                                      {"cluster_secret", Text(values.ClusterSecret)},
                                                      {"node_label", Text(values.NodeLabel)},
                                                      {"viewer_code", Text(values.ViewerCode)}};
  // Each old spelling goes before the new value is added, so "Hub_URL" cannot stay beside
  // "hub_url" with an outdated value. Members with other names are kept.
  for (const auto& [key, value] : settings) {
    std::erase_if(section.pairs,
                  [key = std::string_view(key)](const auto& p) { return detail::EqualFold(p.first.text, key); });
    section.pairs.emplace_back(Plain(key), value);
  }
  SortPairs(section.pairs);
  kept.emplace_back(Plain("vml"), std::move(section));
  top.pairs = std::move(kept);
  SortPairs(top.pairs);

  Emitter emitter;
  // problem stays null when a step fails before reaching the emitter, such as a text too long for
  // an int, hence the general message.
  if (!emitter.ready || !emitter.Document(top))
    return {VmlFileStep::kSerialize,
            emitter.e.problem != nullptr ? emitter.e.problem : "the mapping cannot be written"};
  // The file holds secrets, so the mode gives access to its owner alone, whatever mode the old
  // file had.
  if (auto st = detail::WriteFileAtomic(path, emitter.out, 0600); !st)
    return {VmlFileStep::kWrite, st.error().Message()};
  return {};
}

}  // namespace vm::config
