#include "notify/notification_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/crypto.h"
#include "core/log.h"

namespace vm::notify {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeyFileBytes = 64;
// Enough to tell a key file of the right length from one that is longer.
constexpr std::size_t kKeyFileReadLimit = 4096;

std::string SysText(const std::string& what, const fs::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err);
}

// The file's first bytes, up to the read limit; nullopt when it cannot be read (no file).
std::optional<std::string> ReadKeyFileStart(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[512];
  while (out.size() <= kKeyFileBytes && out.size() < kKeyFileReadLimit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Keeps what stands at `path` under the first free name of "<path>.bak", "<path>.bak.1", ...:
// a hard link, so nothing is copied and an existing name is never overwritten.
Status KeepBeside(const fs::path& path) {
  for (int n = 0; n < 1000; ++n) {
    const fs::path bak = path.string() + ".bak" + (n == 0 ? "" : "." + std::to_string(n));
    if (::link(path.c_str(), bak.c_str()) == 0) {
      if (::chmod(bak.c_str(), 0600) != 0) return Error(SysText("restrict", bak, errno));
      log::Warn("🔑 The old notification key file is kept beside the new one", {{"path", bak.string()}});
      return {};
    }
    if (errno != EEXIST) return Error(SysText("keep the old key as", bak, errno));
  }
  return Error("keep the old key: every backup name of " + path.string() + " is taken");
}

// Writes the key to a private temporary file and renames it over `path`, so no half-written key
// file ever stands under the final name.
Status SaveKeyFile(const fs::path& path, const std::string& hex) {
  const fs::path tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());  // left by a start that ended midway
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error(SysText("open", tmp, errno));
  Status st = ::fchmod(fd, 0600) == 0 ? Status() : Status(Error(SysText("restrict", tmp, errno)));
  if (st) st = WriteAllTo(fd, hex);
  if (st && ::fsync(fd) != 0) st = Error(SysText("sync", tmp, errno));
  ::close(fd);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Error(SysText("rename to", path, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (HexValue(hex[i]) < 0) {
      const auto byte = static_cast<unsigned char>(hex[i]);
      return Error("invalid hexadecimal digit at position " + std::to_string(i) + " (byte 0x" +
                   crypto::HexEncode(std::string(1, static_cast<char>(byte))) + ")");
    }
  }
  if (hex.size() % 2 != 0) return Error("odd number of hexadecimal digits");
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
  return out;
}

std::string EnsureEncryptionKey(const std::string& configured, const fs::path& keyFile) {
  if (!configured.empty()) return configured;

  const std::optional<std::string> stored = ReadKeyFileStart(keyFile);
  if (stored && stored->size() == kKeyFileBytes) return *stored;
  if (stored) log::Warn("🚨 Existing notification.key has invalid length, generating new one");

  auto bytes = crypto::RandomBytes(32);
  if (!bytes) {
    log::Error("🚨 Failed to generate random encryption key", {{"error", bytes.error()}});
    return {};
  }
  const std::string hex = crypto::HexEncode(*bytes);

  const auto fail = [](const std::string& why) {
    log::Error("🚨 Failed to save auto-generated encryption key to data/notification.key", {{"error", why}});
    return std::string();
  };
  // A failure here shows in the write below.
  if (keyFile.has_parent_path() && ::mkdir(keyFile.parent_path().c_str(), 0755) == 0)
    ::chmod(keyFile.parent_path().c_str(), 0755);  // whatever the process's umask
  // Whatever stands under the name (a key of the wrong length, a file that cannot be read) may be
  // the key the stored secrets were sealed under: it is kept, or nothing is replaced.
  struct stat st {};
  if (::lstat(keyFile.c_str(), &st) == 0) {
    if (Status kept = KeepBeside(keyFile); !kept) return fail(kept.error().Message());
  }
  if (Status saved = SaveKeyFile(keyFile, hex); !saved) return fail(saved.error().Message());
  log::Info("✨ Generated and saved new encryption key to data/notification.key");
  return hex;
}

}  // namespace vm::notify
