/*
 * Re-spaces JSON text in a single pass, character by character, tracking only the nesting depth
 * and whether it is inside a string; the text is not validated.
 */
#include "core/json_indent.h"

namespace vm::json {

// The input must carry no blanks outside strings: they would be copied, and "{ }" would no longer
// count as empty.
std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  bool opened = false;  // just after "{" or "[": the line break waits for the next character
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (char c : compact) {
    if (inString) {
      out += c;
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        opened = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;  // empty: stays on one line
        } else {
          // Depth drops before the line break, so the closing bracket lines up with the line that
          // opened it.
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vm::json
