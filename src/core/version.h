#pragma once
#include <string>

#include "core/embedded_fs.h"

namespace vm {
// The program version text: "0.0.0" until InitVersion reads the built-in changelog.
const std::string& Version();
void SetVersion(std::string v);
// Reads config/changelog.json (a JSON array, oldest first); the last entry's "version" wins.
// An empty or unparsable changelog leaves the version as it is.
void InitVersion(const FileTree& files);
// The version a changelog text names, or nullopt.
std::optional<std::string> VersionFromChangelog(std::string_view text);
}  // namespace vm
