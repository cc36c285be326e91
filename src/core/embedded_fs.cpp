/*
 * Serves read-only file trees from three sources: files compiled into the executable, a folder on
 * disk, and a folder within another tree. Paths go through CleanRelativePath first, so the trees
 * agree on separators and refuse "..". EmbeddedFS then looks the path up in an index built once
 * from kFiles, DiskFS puts it behind its root, and SubFS puts it behind its prefix and asks the
 * base tree.
 */
#include "core/embedded_fs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vm::embedded {
// The bytes run from begin up to, but not including, end. Folders have no entries of their own;
// Index derives them from the paths.
struct RawFile {
  const char* path;
  const unsigned char* begin;
  const unsigned char* end;
};
extern const RawFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace vm::embedded

namespace vm {
namespace {

struct Index {
  // The views point straight at the compiled-in bytes, which last as long as the process, so
  // nothing is copied.
  std::map<std::string, std::string_view, std::less<>> files;
  std::map<std::string, std::set<std::pair<std::string, bool>>, std::less<>> dirs;  // dir -> (name, isDir)
  Index() {
    // The root exists even when there are no files.
    dirs[""];
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      std::string path = f.path;
      files.emplace(path,
                    std::string_view(reinterpret_cast<const char*>(f.begin), static_cast<size_t>(f.end - f.begin)));
      std::string child = path;
      bool isDir = false;
      // Climbs from the file to the root and enters each step in its parent. "a/b/c.txt" puts the
      // file c.txt in "a/b", the folder b in "a" and the folder a in "". A folder that was already
      // listed ends the climb, because its own parents were entered along with it.
      while (true) {
        auto slash = child.rfind('/');
        std::string parent = slash == std::string::npos ? "" : child.substr(0, slash);
        std::string name = slash == std::string::npos ? child : child.substr(slash + 1);
        auto [it, added] = dirs[parent].emplace(name, isDir);
        (void)it;
        if (parent.empty() || (!added && isDir)) break;
        child = parent;
        isDir = true;
      }
    }
  }
};

// Built on first use, which C++ makes safe between threads, and constant afterwards, so readers
// need no lock.
const Index& TheIndex() {
  static const Index idx;
  return idx;
}

}  // namespace

// Works on the text alone, one segment at a time, with '\' counting as a separator too:
// "/a//./b\c" gives "a/b/c". Any ".." segment refuses the path, even in "a/../b", which would stay
// inside. An empty result is valid and means the root.
std::optional<std::string> CleanRelativePath(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&]() -> bool {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      return false;
    } else {
      parts.push_back(cur);
    }
    cur.clear();
    return true;
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      cur += c;
    }
  }
  // The last segment has no separator after it and must be flushed here.
  if (!flush()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

const EmbeddedFS& EmbeddedFS::Get() {
  static const EmbeddedFS fs;
  return fs;
}

std::optional<std::string_view> EmbeddedFS::View(std::string_view path) const {
  auto clean = CleanRelativePath(path);
  if (!clean) return std::nullopt;
  const auto& idx = TheIndex();
  auto it = idx.files.find(*clean);
  if (it == idx.files.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> EmbeddedFS::Read(std::string_view path) const {
  auto v = View(path);
  if (!v) return std::nullopt;
  return std::string(*v);
}

bool EmbeddedFS::IsFile(std::string_view path) const { return View(path).has_value(); }

bool EmbeddedFS::IsDir(std::string_view path) const {
  auto clean = CleanRelativePath(path);
  if (!clean) return false;
  const auto& idx = TheIndex();
  return idx.dirs.find(*clean) != idx.dirs.end();
}

std::vector<FsEntry> EmbeddedFS::List(std::string_view dir) const {
  std::vector<FsEntry> out;
  auto clean = CleanRelativePath(dir);
  if (!clean) return out;
  const auto& idx = TheIndex();
  auto it = idx.dirs.find(*clean);
  if (it == idx.dirs.end()) return out;
  for (const auto& [name, isDir] : it->second) out.push_back({name, isDir});
  std::sort(out.begin(), out.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
  return out;
}

// An empty answer stands for a refused path; the callers test for it before they ask the disk.
std::string DiskFS::Resolve(std::string_view path) const {
  auto clean = CleanRelativePath(path);
  if (!clean) return {};
  return clean->empty() ? root_ : root_ + "/" + *clean;
}

std::optional<std::string> DiskFS::Read(std::string_view path) const {
  std::string p = Resolve(path);
  if (p.empty() || !std::filesystem::is_regular_file(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool DiskFS::IsFile(std::string_view path) const {
  std::string p = Resolve(path);
  // With an error code the query answers false on a failure, such as a folder that may not be
  // searched, instead of throwing.
  std::error_code ec;
  return !p.empty() && std::filesystem::is_regular_file(p, ec);
}

bool DiskFS::IsDir(std::string_view path) const {
  std::string p = Resolve(path);
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

std::vector<FsEntry> DiskFS::List(std::string_view dir) const {
  std::vector<FsEntry> out;
  std::string p = Resolve(dir);
  std::error_code ec;
  if (p.empty() || !std::filesystem::is_directory(p, ec)) return out;
  // A folder that cannot be opened gives an end iterator here, and so an empty list.
  for (const auto& e : std::filesystem::directory_iterator(p, ec))
    out.push_back({e.path().filename().string(), e.is_directory()});
  // The directory iterator promises no order, whereas List owes its callers the order of names.
  std::sort(out.begin(), out.end(), [](const FsEntry& a, const FsEntry& b) { return a.name < b.name; });
  return out;
}

std::string SubFS::Join(std::string_view p) const {
  auto clean = CleanRelativePath(p);
  // The base tree cleans this path again, meets the ".." and refuses it, so the caller gets the
  // usual answer for something not found. Returning an empty string instead would name the root of
  // the base tree.
  if (!clean) return "../";  // never resolves
  return clean->empty() ? prefix_ : prefix_ + "/" + *clean;
}

}  // namespace vm
