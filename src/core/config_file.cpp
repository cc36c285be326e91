/*
 * Reads whole files and replaces files atomically through POSIX calls, turning each reported
 * failure into a text with the path and the system's reason. The path helpers split and join names
 * so that the temporary file of a write lands in the target's own folder, which the final rename
 * relies on. No state is kept between calls.
 */
#include "core/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vm::config::detail {
namespace {

std::string Reason(int err) { return std::strerror(err); }

std::string ParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  // A bare "config.yaml" gives ".", which JoinPath drops again, so the temporary name becomes
  // ".config.yaml.tmp-" and six characters.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::string> ReadTextFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + Reason(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason is kept first.
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + Reason(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string dir = ParentDir(path);
  std::string tmpl = JoinPath(dir, "." + BaseName(path) + ".tmp-XXXXXX");
  // mkstemp writes the chosen name into its argument, so it needs a writable buffer ending in a
  // null byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Error("open " + tmpl + ": " + Reason(errno));
  const std::string tmp(name.data());
  auto fail = [&](const std::string& what, int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Error(what + " " + tmp + ": " + Reason(err));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  std::size_t done = 0;
  // write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset 4
  // with 6 left.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closeRc = ::close(fd);
  // Keeps fail from closing the descriptor a second time.
  fd = -1;
  if (closeRc != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp + " " + path + ": " + Reason(err));
  }
  // The rename itself is durable only once the folder is synced; a failure here loses nothing
  // that a later sync would not write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::Ok();
}

}  // namespace vm::config::detail
