#pragma once
// File helpers of the configuration loader: whole-file reads and atomic replacement.
#include <string>
#include <string_view>

#include "core/error.h"

namespace vm::config::detail {

// `name` inside `dir`; "." (or empty) gives `name` itself, so messages show the path as the user knows it.
std::string JoinPath(const std::string& dir, const std::string& name);

// The whole file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadTextFile(const std::string& path);

// Replaces `path` with `data`: a temporary file in the same folder, written, synced, given `mode`,
// then renamed over the target, so a reader sees the old or the new file, never a partial one.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

}  // namespace vm::config::detail
