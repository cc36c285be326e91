/*
 * Lets the tests drive handlers without a socket or a disk: MakeRequest builds the message a
 * handler receives, and MemTree stands in wherever a FileTree is wanted. The tree stores only
 * files, in a sorted map, and works out its folders from their paths on each call.
 */
#pragma once
// Small helpers shared by the HTTP tests: in-process requests and an in-memory file tree.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/embedded_fs.h"
#include "core/http_message.h"
#include "http/router.h"

namespace vm::http::testing {

// Header names are stored in lower case, so tests may write them in any case; a repeated name
// keeps its last value.
inline Request MakeRequest(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  Request r;
  r.method = std::move(method);
  SetTarget(r, std::move(target));
  for (auto& [k, v] : headers) {
    std::string lower = k;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[lower] = v;
  }
  r.body = std::move(body);
  return r;
}

// A file tree held in memory: paths are clean relative paths, folders exist through their files.
class MemTree final : public FileTree {
 public:
  explicit MemTree(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> Read(std::string_view path) const override {
    auto clean = CleanRelativePath(path);
    if (!clean) return std::nullopt;
    auto it = files_.find(*clean);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  bool IsFile(std::string_view path) const override { return Read(path).has_value(); }
  bool IsDir(std::string_view path) const override {
    auto clean = CleanRelativePath(path);
    if (!clean) return false;
    // The root exists even in an empty tree.
    if (clean->empty()) return true;
    // The slash keeps "assets" from matching a file such as "assets2/x".
    std::string prefix = *clean + "/";
    for (const auto& [name, data] : files_)
      if (name.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  std::vector<FsEntry> List(std::string_view dir) const override {
    std::vector<FsEntry> out;
    auto clean = CleanRelativePath(dir);
    if (!clean) return out;
    std::string prefix = clean->empty() ? "" : *clean + "/";
    // The set folds repeats: assets/app.js and assets/help.mp4 both give {"assets", true}, listed
    // once.
    std::set<std::pair<std::string, bool>> seen;
    for (const auto& [name, data] : files_) {
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = name.substr(prefix.size());
      auto slash = rest.find('/');
      seen.insert({rest.substr(0, slash), slash != std::string::npos});
    }
    for (const auto& [n, d] : seen) out.push_back({n, d});
    return out;
  }

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace vm::http::testing
