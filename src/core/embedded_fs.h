#pragma once
// The read-only file tree compiled into the executable: config/ and frontend/dist/.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

struct FsEntry {
  std::string name;  // base name
  bool isDir = false;
};

// A file tree: either the compiled-in files, or a folder on disk (development mode, tests).
class FileTree {
 public:
  virtual ~FileTree() = default;
  // The file's bytes; nullopt when the path is not a file.
  virtual std::optional<std::string> Read(std::string_view path) const = 0;
  virtual bool IsFile(std::string_view path) const = 0;
  virtual bool IsDir(std::string_view path) const = 0;
  // The entries of a folder in byte order of their names; empty when it is no folder.
  virtual std::vector<FsEntry> List(std::string_view dir) const = 0;
};

// The compiled-in files; paths are relative to the source root ("config/changelog.json").
class EmbeddedFS final : public FileTree {
 public:
  static const EmbeddedFS& Get();
  std::optional<std::string> Read(std::string_view path) const override;
  // Zero-copy view of a compiled-in file.
  std::optional<std::string_view> View(std::string_view path) const;
  bool IsFile(std::string_view path) const override;
  bool IsDir(std::string_view path) const override;
  std::vector<FsEntry> List(std::string_view dir) const override;
};

// A file tree over a folder on disk.
class DiskFS final : public FileTree {
 public:
  explicit DiskFS(std::string root) : root_(std::move(root)) {}
  std::optional<std::string> Read(std::string_view path) const override;
  bool IsFile(std::string_view path) const override;
  bool IsDir(std::string_view path) const override;
  std::vector<FsEntry> List(std::string_view dir) const override;

 private:
  std::string Resolve(std::string_view path) const;
  std::string root_;
};

// A view of another tree below one of its folders ("frontend/dist").
class SubFS final : public FileTree {
 public:
  SubFS(const FileTree& base, std::string prefix) : base_(base), prefix_(std::move(prefix)) {}
  std::optional<std::string> Read(std::string_view path) const override { return base_.Read(Join(path)); }
  bool IsFile(std::string_view path) const override { return base_.IsFile(Join(path)); }
  bool IsDir(std::string_view path) const override { return base_.IsDir(Join(path)); }
  std::vector<FsEntry> List(std::string_view dir) const override { return base_.List(Join(dir)); }

 private:
  std::string Join(std::string_view p) const;
  const FileTree& base_;
  std::string prefix_;
};

// Cleans a relative path: no leading "/", no "." or empty segments; nullopt when it climbs with "..".
std::optional<std::string> CleanRelativePath(std::string_view path);

}  // namespace vm
