#pragma once
// Locating values of config.yaml in the file's own text. The parser's node positions lead to each
// value, so the secret keys can be masked (and restored) whatever the file's style, and every byte
// outside the replaced values stays as the user wrote it.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/yaml_tree.h"

namespace vm::config::detail {

inline constexpr std::string_view kMaskWord = "***MASKED***";

struct KeyName {
  std::string_view section;
  std::string_view member;
};
// notifications.encryptionKey, mcp.authToken, agent.authToken, vml.cluster_secret, vml.viewer_code.
const std::vector<KeyName>& SecretKeys();

bool EqualFold(std::string_view a, std::string_view b);

// Parses YAML text (the first document; a null node when there is none); the error is the
// parser's message.
Result<YamlNode> ParseYaml(const std::string& text);
// Every document of the text.
Result<std::vector<YamlNode>> ParseYamlAll(const std::string& text);

// One "section.member" entry of a parsed file.
struct Entry {
  YamlNode key;
  YamlNode value;
  bool flow = false;  // the map holding the entry is written in flow style
};
// The values of `section` in a document's top-level map, matched without regard to letter case,
// including those brought in by merge keys ("<<: *defaults"). Ordered by precedence, the one that
// counts last: merged values first, then the map's own entries in file order (a file may hold a
// key more than once).
std::vector<YamlNode> FindSections(const YamlNode& root, std::string_view section);
// The entries of `member` in one section map, ordered the same way.
std::vector<Entry> FindMembers(const YamlNode& sectionMap, std::string_view member);
// Every entry of `section.member`; sections whose value is not a map hold none.
std::vector<Entry> FindEntries(const YamlNode& root, std::string_view section, std::string_view member);

// A value that is neither null nor an empty text (nor an empty list or map).
bool HasContent(const YamlNode& value);

struct Edit {
  Entry entry;
  std::string text;      // YAML text put in place of the value's text
  std::string expected;  // the text the new value must read as
};
// Replaces the text of each edited value in `text` (which `docs` were parsed from) and checks, by
// parsing the result, that exactly those values changed and now read as expected.
Result<std::string> ApplyEdits(const std::string& text, const std::vector<YamlNode>& docs,
                               const std::vector<Edit>& edits);

}  // namespace vm::config::detail
