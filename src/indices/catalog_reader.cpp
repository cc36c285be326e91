/*
 * Finds the text of a built-in catalog, first in the given file tree and then on disk, and leaves
 * the parsing to the caller.
 */
#include "indices/catalog_reader.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "core/embedded_fs.h"

namespace vm::indices {
namespace {

std::optional<std::string> ReadFile(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open " + path.string() + ": no such file or directory";
    return std::nullopt;
  }
  std::ostringstream text;
  // An empty file sets only the fail bit of `text`, so it is returned as an empty string, not as
  // an error.
  text << in.rdbuf();
  if (in.bad()) {
    error = "read " + path.string() + ": input/output error";
    return std::nullopt;
  }
  return text.str();
}

}  // namespace

Result<std::string> ReadCatalogText(const FileTree* files, std::string_view path, const std::filesystem::path& fallback,
                                    std::string_view name) {
  std::optional<std::string> text;
  // Without a tree the fallback file is the only source.
  if (files != nullptr) text = files->Read(path);
  std::string error = "open " + std::string(path) + ": file does not exist";
  if (!text) text = ReadFile(fallback, error);
  if (!text) return Error::Wrap(std::string(name) + " not found: ", Error(error));
  return *text;
}

}  // namespace vm::indices
