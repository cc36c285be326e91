#include "core/yaml_check.h"

#include <yaml.h>

#include <string>

namespace vm::config::detail {
namespace {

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
  ~Event() { yaml_event_delete(&e); }
};

}  // namespace

Status CheckYamlSyntax(std::string_view text, std::size_t maxDepth) {
  Parser parser;
  if (!parser.ready) return Error("yaml: out of memory");
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::size_t depth = 0;
  for (;;) {
    Event ev;
    if (yaml_parser_parse(&parser.p, &ev.e) == 0) return Error(ProblemText(parser.p));
    switch (ev.e.type) {
      case YAML_STREAM_END_EVENT:
        return Status::Ok();
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (++depth > maxDepth) {
          return Error("yaml: " + Position(ev.e.start_mark) + ": nesting deeper than " + std::to_string(maxDepth) +
                       " levels");
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (depth > 0) --depth;
        break;
      case YAML_SCALAR_EVENT: {
        // A document that is one plain scalar with a tag or an anchor, running on over lines that
        // begin with "? ", sends yaml-cpp's document loop round for ever. No settings text is one.
        const auto& s = ev.e.data.scalar;
        if (depth == 0 && s.style == YAML_PLAIN_SCALAR_STYLE && (s.tag != nullptr || s.anchor != nullptr) &&
            ev.e.end_mark.line > ev.e.start_mark.line) {
          return Error("yaml: " + Position(ev.e.start_mark) +
                       ": a document that is a plain scalar over several lines with a tag or an anchor is not read");
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace vm::config::detail
