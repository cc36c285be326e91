#pragma once
// A first reading of YAML text from outside (a PUT body, a hand-edited config.yaml) with libyaml,
// before yaml-cpp builds its tree from it.
//
// yaml-cpp 0.7 loops without end and without bound on its memory for some malformed texts (", R"
// is one). libyaml's event parser reads any text in one pass with bounded work per byte, so a text
// it refuses never reaches yaml-cpp. Every yaml-cpp parse of outside text goes through
// ParseYaml/ParseYamlAll (config_secrets.h), which call this first.
#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace vm::config::detail {

// No settings file nests anywhere near this; deeper texts are refused so that yaml-cpp's
// recursive reader and the walks over its tree stay within a small stack.
inline constexpr std::size_t kMaxYamlDepth = 256;

// Success when libyaml reads every document of `text` without a fault and no collection nests
// deeper than `maxDepth`. The error is libyaml's problem text with its 1-based position, e.g.
// "yaml: line 1, column 1: did not find expected node content (while parsing a block node)".
Status CheckYamlSyntax(std::string_view text, std::size_t maxDepth = kMaxYamlDepth);

}  // namespace vm::config::detail
