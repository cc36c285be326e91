#include "core/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vm {

Status MakeFolders(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Error("mkdir " + cur.string() + ": " + std::strerror(errno));
  }
  // Something else may stand under the folder's name; what is written into it would then fail.
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec))
    return Error("mkdir " + dir.string() + ": " + std::strerror(ENOTDIR));
  return {};
}

}  // namespace vm
