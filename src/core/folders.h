#pragma once
// Creating the folders the server keeps its files in (data/ota_temp, the custom template and
// firmware folders).
#include <filesystem>

#include "core/error.h"

namespace vm {

// Creates `dir` and its missing parents, each with permission bits 0755 less the process's mask.
// A folder that is already there keeps its permissions: a grower may have narrowed them on
// purpose. Errors: "mkdir <path>: <reason>" for the first part that could not be created, or for
// `dir` itself when something other than a folder stands there.
Status MakeFolders(const std::filesystem::path& dir);

}  // namespace vm
