/*
 * Finds the values of given section and member names in a YAML tree and swaps their text in the
 * source, leaving the other bytes alone. The lookups follow merge keys and return entries, which a
 * caller turns into edits. ApplyEdits maps each edit to a byte span by scanning from the parser's
 * node position, splices the new texts in and parses the result again. SameTree then compares the
 * old and new trees, so a span that damages another value ends in an error. The documents passed
 * in must come from the very same text, since their offsets point into it.
 */
#include "core/config_secrets.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vm::config::detail {
namespace {

// Walks over aliased nodes too; a file built to explode through aliases is refused.
constexpr int kVisitBudget = 200000;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsFlowIndicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

struct Budget {
  int left = kVisitBudget;
  // Tested after the decrement, so exactly kVisitBudget calls succeed.
  bool Take() { return --left >= 0; }
};

// Gathers the start offsets of keys, values and items alike. ValueSpan later uses the next offset
// after a value as the limit its scan must not cross. False means the budget ran out and the list
// is incomplete.
bool CollectMarks(const YamlNode& n, std::vector<std::size_t>& out, Budget& budget) {
  if (!budget.Take()) return false;
  if (n.HasPosition()) out.push_back(n.Offset());
  for (const auto& [key, value] : n.Pairs()) {
    if (!CollectMarks(key, out, budget) || !CollectMarks(value, out, budget)) return false;
  }
  for (const auto& item : n.Items()) {
    if (!CollectMarks(item, out, budget)) return false;
  }
  return true;
}

std::size_t LineEnd(const std::string& t, std::size_t i) {
  auto nl = t.find('\n', i);
  return nl == std::string::npos ? t.size() : nl;
}

// End of a line's text, without the carriage return of a CRLF ending.
std::size_t ContentEnd(const std::string& t, std::size_t lineStart) {
  std::size_t e = LineEnd(t, lineStart);
  while (e > lineStart && t[e - 1] == '\r') --e;
  return e;
}

struct LineInfo {
  std::size_t start = 0;   // first byte of the line
  std::size_t indent = 0;  // leading spaces
  std::size_t first = 0;   // first byte after the leading spaces
  bool blank = false;
};

// Measures the line beginning at `start`, which must be a line's first byte for the indent to be
// right. Only spaces count as indentation, while tabs and carriage returns still leave a line
// blank. A start at the very end of the text gives a blank line too, which the callers' loops rely
// on to stop.
LineInfo Line(const std::string& t, std::size_t start) {
  LineInfo li;
  li.start = start;
  std::size_t k = start;
  while (k < t.size() && t[k] == ' ') ++k;
  li.indent = k - start;
  li.first = k;
  std::size_t m = k;
  while (m < t.size() && IsBlank(t[m])) ++m;
  li.blank = m >= t.size() || t[m] == '\n';
  return li;
}

// Skips the node's properties (tag, anchor) and the space or comments after them.
std::size_t SkipProperties(const std::string& t, std::size_t p) {
  // For "!!str &a secret" the loop runs twice and p ends on the "s" of "secret". Without
  // properties p comes back unchanged.
  while (p < t.size() && (t[p] == '!' || t[p] == '&')) {
    while (p < t.size() && !IsBlank(t[p]) && t[p] != '\n') ++p;
    for (;;) {
      while (p < t.size() && (IsBlank(t[p]) || t[p] == '\n')) ++p;
      if (p < t.size() && t[p] == '#') {
        p = LineEnd(t, p);
        continue;
      }
      break;
    }
  }
  return p;
}

std::optional<std::size_t> DoubleQuotedEnd(const std::string& t, std::size_t p) {
  for (std::size_t i = p + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // The character after a backslash is stepped over, so an escaped quote does not end the
      // value.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> SingleQuotedEnd(const std::string& t, std::size_t p) {
  for (std::size_t i = p + 1; i < t.size(); ++i) {
    if (t[i] != '\'') continue;
    // Inside single quotes a doubled quote stands for one quote character: 'it''s' ends at its
    // last quote, not at the second.
    if (i + 1 < t.size() && t[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i + 1;
  }
  return std::nullopt;
}

// A plain scalar: up to a comment, a mapping indicator, a flow indicator (in flow context), or the
// last line that continues it (more indented than its key in block context).
std::size_t PlainEnd(const std::string& t, std::size_t p, std::size_t bound, std::size_t keyColumn, bool flow) {
  std::size_t end = p;
  std::size_t i = p;
  for (;;) {
    while (i < bound && t[i] != '\n') {
      char c = t[i];
      // "#" opens a comment only after a blank: "abc#1 # note" ends after "abc#1".
      if (c == '#' && i > p && IsBlank(t[i - 1])) return end;
      if (flow && IsFlowIndicator(c)) return end;
      if (c == ':') {
        // A colon ends the text only before a blank, a line end or, in flow style, a flow
        // indicator, so "10:30" stays whole.
        char nx = i + 1 < t.size() ? t[i + 1] : '\n';
        if (IsBlank(nx) || nx == '\n' || (flow && IsFlowIndicator(nx))) return end;
      }
      // end moves only past characters that are not blank, which keeps trailing blanks and line
      // breaks out of the span.
      if (!IsBlank(c)) end = i + 1;
      ++i;
    }
    if (i >= bound || i >= t.size()) return end;
    // The scalar may go on below. Blank lines are crossed, but end has not moved yet, so they join
    // the span only if a continuation line follows.
    std::size_t next = i + 1;
    LineInfo li = Line(t, next);
    while (li.blank && LineEnd(t, li.start) < t.size()) li = Line(t, LineEnd(t, li.start) + 1);
    if (li.blank || li.first >= bound || t[li.first] == '#') return end;
    // With keyColumn 2, a line indented by 2 belongs to the next key and one indented by 3
    // continues the value.
    if (!flow && li.indent <= keyColumn) return end;
    i = li.first;
  }
}

// A literal or folded block scalar: the header and every line indented as its content.
std::size_t BlockScalarEnd(const std::string& t, std::size_t p, std::size_t bound, std::size_t keyColumn) {
  std::size_t end = p + 1;
  std::size_t contentIndent = 0;
  while (end < t.size() && (t[end] == '+' || t[end] == '-' || (t[end] >= '1' && t[end] <= '9'))) {
    // A digit in the header states the indentation relative to the key: "|4" with keyColumn 2
    // gives 6. Without a digit it stays 0 and is taken from the first line that is not blank.
    if (t[end] != '+' && t[end] != '-') contentIndent = keyColumn + static_cast<std::size_t>(t[end] - '0');
    ++end;
  }
  std::size_t lineEnd = LineEnd(t, p);
  while (lineEnd < t.size()) {
    LineInfo li = Line(t, lineEnd + 1);
    lineEnd = LineEnd(t, li.start);
    // Blank lines leave end where it is, so those after the last content line stay outside the
    // span.
    if (li.blank) continue;
    if (li.first >= bound) break;
    if (contentIndent == 0) {
      if (li.indent <= keyColumn) break;
      contentIndent = li.indent;
    }
    if (li.indent < contentIndent) break;
    end = ContentEnd(t, li.start);
  }
  return end;
}

// A flow collection: to the matching bracket, past quoted scalars and comments.
std::optional<std::size_t> FlowCollectionEnd(const std::string& t, std::size_t p) {
  int depth = 0;
  for (std::size_t i = p; i < t.size(); ++i) {
    char c = t[i];
    char prev = i > p ? t[i - 1] : '[';
    // A quote opens a quoted scalar only where a token can start. In [it's, b] the apostrophe
    // follows a "t" and is plain text; taking it as an opening quote would swallow the closing
    // bracket.
    bool tokenStart = IsBlank(prev) || prev == '\n' || prev == '[' || prev == '{' || prev == ',' || prev == ':';
    if ((c == '"' || c == '\'') && tokenStart) {
      auto e = c == '"' ? DoubleQuotedEnd(t, i) : SingleQuotedEnd(t, i);
      if (!e) return std::nullopt;
      // Moves to the closing quote; the loop's own step then goes past it. Brackets inside quotes
      // are thus not counted.
      i = *e - 1;
    } else if (c == '#' && (IsBlank(prev) || prev == '\n')) {
      i = LineEnd(t, i) - 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

// A block sequence or map: every following line indented past the key (a sequence may also be
// written at the key's own indentation).
std::size_t BlockCollectionEnd(const std::string& t, std::size_t p, std::size_t keyColumn, bool sequence) {
  // Starting from the end of the first line gives a collection of a single line its full span.
  std::size_t end = ContentEnd(t, t.rfind('\n', p) == std::string::npos ? 0 : t.rfind('\n', p) + 1);
  std::size_t lineEnd = LineEnd(t, p);
  while (lineEnd < t.size()) {
    LineInfo li = Line(t, lineEnd + 1);
    lineEnd = LineEnd(t, li.start);
    if (li.blank) continue;
    bool inside = li.indent > keyColumn;
    // The dash must stand before a blank or a line end, so a key such as "-x" at the same column
    // is not taken for an item.
    if (!inside && sequence && li.indent == keyColumn && t[li.first] == '-' &&
        (li.first + 1 >= t.size() || IsBlank(t[li.first + 1]) || t[li.first + 1] == '\n')) {
      inside = true;
    }
    if (!inside) break;
    end = ContentEnd(t, li.start);
  }
  return end;
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

Result<Span> ValueSpan(const std::string& t, const std::vector<std::size_t>& marks, const Edit& e) {
  const YamlNode& v = e.entry.value;
  if (!v.HasPosition() || !e.entry.key.HasPosition()) return Error("a value has no position");
  std::size_t p = SkipProperties(t, v.Offset());
  if (p >= t.size()) return Error("a value lies past the end of the text");
  // marks is sorted without duplicates, so this is the nearest node starting after p: with marks
  // 0, 5 and 12 and p at 5, bound is 12. After the last node the limit is the end of the text.
  auto next = std::upper_bound(marks.begin(), marks.end(), p);
  std::size_t bound = next == marks.end() ? t.size() : *next;
  const std::size_t keyColumn = e.entry.key.Column();
  Span s{p, p, e.text};
  char c = t[p];
  if (v.IsScalar()) {
    std::optional<std::size_t> end;
    if (c == '"') {
      end = DoubleQuotedEnd(t, p);
    } else if (c == '\'') {
      end = SingleQuotedEnd(t, p);
    } else if (c == '|' || c == '>') {
      end = BlockScalarEnd(t, p, bound, keyColumn);
    } else {
      end = PlainEnd(t, p, bound, keyColumn, e.entry.flow);
    }
    if (!end) return Error("an unterminated quoted value");
    s.end = *end;
  } else if (v.IsSequence() || v.IsMap()) {
    if (c == '[' || c == '{') {
      auto end = FlowCollectionEnd(t, p);
      if (!end) return Error("an unterminated flow collection");
      s.end = *end;
    } else {
      // The span takes in the first line's indentation because the new text brings its own: with
      // keyColumn 2 it starts with four spaces.
      s.begin = t.rfind('\n', p) == std::string::npos ? 0 : t.rfind('\n', p) + 1;
      s.end = BlockCollectionEnd(t, p, keyColumn, v.IsSequence());
      // The replacement scalar goes on the collection's first line, indented past the key.
      s.text = std::string(keyColumn + 2, ' ') + e.text;
    }
  } else {
    return Error("a value without text cannot be replaced");
  }
  if (s.end <= s.begin) return Error("a value with no text");
  return s;
}

const Edit* EditFor(const YamlNode& n, const std::vector<Edit>& edits) {
  for (const auto& e : edits) {
    if (e.entry.value.Is(n)) return &e;
  }
  return nullptr;
}

// The edited tree equals the original one except for the edited values.
bool SameTree(const YamlNode& a, const YamlNode& b, const std::vector<Edit>& edits, Budget& budget) {
  // Running out of budget counts as a difference, so ApplyEdits refuses a result it could not
  // compare in full.
  if (!budget.Take()) return false;
  // Comes before the kind check because an edit may turn a list or map into a scalar. The old
  // children are not visited.
  if (const Edit* e = EditFor(a, edits)) return b.IsScalar() && b.Scalar() == e->expected;
  if (a.Kind() != b.Kind()) return false;
  // Comparing tags catches a plain 1 that became a quoted "1", although both have the same text.
  if (a.IsScalar()) return a.Scalar() == b.Scalar() && a.Tag() == b.Tag();
  // Equal kinds and sizes make each index below valid in both trees.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.Pairs().size(); ++i) {
    const auto& [ka, va] = a.Pairs()[i];
    const auto& [kb, vb] = b.Pairs()[i];
    if (!SameTree(ka, kb, edits, budget) || !SameTree(va, vb, edits, budget)) return false;
  }
  for (std::size_t i = 0; i < a.Items().size(); ++i) {
    if (!SameTree(a.Items()[i], b.Items()[i], edits, budget)) return false;
  }
  return true;
}

}  // namespace

const std::vector<KeyName>& SecretKeys() {
  static const std::vector<KeyName> keys = {
      {"notifications", "encryptionKey"}, {"mcp", "authToken"},   {"agent", "authToken"},
      {"vml", "cluster_secret"},          {"vml", "viewer_code"},
  };
  return keys;
}

// Folds ASCII letters only, whatever the locale: "authToken" equals "AUTHTOKEN", while other bytes
// must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<std::vector<YamlNode>> ParseYamlAll(const std::string& text) { return ReadYamlDocuments(text); }

Result<YamlNode> ParseYaml(const std::string& text) {
  auto docs = ReadYamlDocuments(text);
  if (!docs) return docs.error();
  return docs->empty() ? YamlNode() : docs->front();
}

namespace {

constexpr int kMergeDepth = 16;

// A quoted "<<" has the tag "!" and so counts as an ordinary key.
bool IsMergeKey(const YamlNode& key) {
  return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

// The maps a merge key brings in, by precedence (the one that counts last): in a list, the
// earlier map wins.
std::vector<YamlNode> MergedMaps(const YamlNode& value) {
  std::vector<YamlNode> out;
  if (value.IsMap()) {
    out.push_back(value);
  } else if (value.IsSequence()) {
    // For "<<: [*a, *b]" the result is b, then a. Items that are not maps are left out.
    for (auto it = value.Items().rbegin(); it != value.Items().rend(); ++it) {
      if (it->IsMap()) out.push_back(*it);
    }
  }
  return out;
}

// The values of `name` in `map`, merged ones first, then its own in file order.
void Lookup(const YamlNode& map, std::string_view name, int depth, std::vector<Entry>& out) {
  // Only merge keys raise depth, so merges nested up to 16 deep are followed and deeper ones add
  // nothing.
  if (!map.IsMap() || depth > kMergeDepth) return;
  const bool flow = map.IsFlow();
  std::vector<Entry> own;
  for (const auto& [key, value] : map.Pairs()) {
    if (IsMergeKey(key)) {
      for (const auto& m : MergedMaps(value)) Lookup(m, name, depth + 1, out);
    } else if (key.IsScalar() && EqualFold(key.Scalar(), name)) {
      own.push_back(Entry{key, value, flow});
    }
  }
  // Own entries are held back until here so that they follow the merged ones even when the merge
  // key stands last in the map.
  out.insert(out.end(), own.begin(), own.end());
}

}  // namespace

std::vector<YamlNode> FindSections(const YamlNode& root, std::string_view section) {
  std::vector<Entry> found;
  Lookup(root, section, 0, found);
  std::vector<YamlNode> out;
  for (auto& e : found) out.push_back(e.value);
  return out;
}

std::vector<Entry> FindMembers(const YamlNode& sectionMap, std::string_view member) {
  std::vector<Entry> found;
  Lookup(sectionMap, member, 0, found);
  return found;
}

// Overridden entries are returned as well, so a caller that edits the whole result reaches each
// copy. With two "mcp" sections holding authToken "a" and then "b", the result is a, b, and b is
// the one that counts.
std::vector<Entry> FindEntries(const YamlNode& root, std::string_view section, std::string_view member) {
  std::vector<Entry> out;
  for (const auto& sec : FindSections(root, section)) {
    if (!sec.IsMap()) continue;
    for (auto& e : FindMembers(sec, member)) out.push_back(std::move(e));
  }
  return out;
}

bool HasContent(const YamlNode& value) {
  if (value.IsScalar()) return !value.Scalar().empty();
  if (value.IsMap() || value.IsSequence()) return value.size() > 0;
  return false;
}

Result<std::string> ApplyEdits(const std::string& text, const std::vector<YamlNode>& docs,
                               const std::vector<Edit>& edits) {
  if (edits.empty()) return text;
  std::vector<std::size_t> marks;
  // One budget covers all documents together; the comparison at the end gets a fresh one.
  Budget budget;
  for (const auto& doc : docs) {
    if (!CollectMarks(doc, marks, budget)) return Error("the file holds too many nodes");
  }
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());

  std::vector<Span> spans;
  for (const auto& e : edits) {
    auto s = ValueSpan(text, marks, e);
    if (!s) return s.error();
    spans.push_back(std::move(*s));
  }
  // Order by start lets each span be checked against its predecessor alone and lets the text be
  // copied in one pass.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // Two keys may share one value through an alias: one edit of its text serves both.
  std::vector<Span> unique;
  for (auto& s : spans) {
    if (!unique.empty() && unique.back().begin == s.begin && unique.back().end == s.end &&
        unique.back().text == s.text) {
      continue;
    }
    // Spans 10 to 20 and 20 to 25 may touch, but 10 to 20 and 15 to 25 may not. Two different
    // texts for the same span end here too, since one place cannot hold both.
    if (!unique.empty() && s.begin < unique.back().end) return Error("two values overlap");
    unique.push_back(std::move(s));
  }

  std::string out;
  out.reserve(text.size() + unique.size() * 16);
  std::size_t at = 0;
  for (const auto& s : unique) {
    // For "k: old" with the span 3 to 6 this copies "k: ", then the new text goes in and copying
    // resumes at 6.
    out.append(text, at, s.begin - at);
    out += s.text;
    at = s.end;
  }
  out.append(text, at, std::string::npos);

  auto reparsed = ParseYamlAll(out);
  if (!reparsed) return Error("the edited text does not parse: " + reparsed.error().Message());
  Budget compareBudget;
  // The document counts must match before the loop may index the new list; it stops at the first
  // difference.
  bool same = reparsed->size() == docs.size();
  for (std::size_t i = 0; same && i < docs.size(); ++i) same = SameTree(docs[i], (*reparsed)[i], edits, compareBudget);
  if (!same) return Error("the edited text differs from the file outside the replaced values");
  return out;
}

}  // namespace vm::config::detail
