#pragma once
#include <optional>
#include <string>
#include <string_view>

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

// Whether `latest` names a later version than `current`: both split at ".", the parts compared
// as integers position by position (a part that is not a decimal integer counts as 0); when all
// common parts are equal, the one with more parts is the later ("1.2.0" after "1.2").
bool IsNewerVersion(std::string_view latest, std::string_view current);
}  // namespace vm
