/*
 * Gets the key bytes from disk, or makes them, and runs texts through Encrypt and Decrypt with
 * them. LoadOrCreateLocalKey chooses between reading an existing file and creating one;
 * FromKeyFile hands the key to a SecretBox, which keeps it for Seal and Open. System call failures
 * travel up as Error values, while a key of the wrong size given to the constructor throws.
 */
#include "core/local_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/crypto.h"
#include "core/log.h"

namespace vm::crypto {
namespace {

namespace fs = std::filesystem;

// Takes the error number as an argument because close or unlink may change errno before the
// message is built.
Error SysError(const std::string& what, const fs::path& path, int err) {
  return Error(what + " " + path.string() + ": " + std::strerror(err));
}

// Reads the whole key file; its size must be exactly the key size.
Result<std::string> ReadKeyFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open key file", path, errno);
  struct stat st {};
  // The mask covers the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0. The key is
  // used either way.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0)
    log::Warn("⚠️ Key file is readable by other users", {{"path", path.string()}});
  std::string key;
  char buf[64];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("read key file", path, err);
    }
    if (n == 0) break;
    key.append(buf, static_cast<std::size_t>(n));
    // One byte too many already settles the answer, so a large file is not read to its end. The
    // real size is then unknown, and the message says "more".
    if (key.size() > kLocalKeySize) break;
  }
  ::close(fd);
  if (key.size() != kLocalKeySize)
    return Error("key file " + path.string() + ": expected " + std::to_string(kLocalKeySize) + " bytes, found " +
                 (key.size() > kLocalKeySize ? "more" : std::to_string(key.size())));
  return key;
}

// write may take only part of the data, so the view is shortened by what was taken until nothing
// is left.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a fresh key to a private temporary file and links it into place. The link fails when
// another process won the race, and that process's key is then the one to use; a half-written
// key file can never appear under the final name.
Result<std::string> CreateKeyFile(const fs::path& path) {
  auto key = RandomBytes(kLocalKeySize);
  if (!key) return key.error();
  auto suffix = RandomBytes(6);
  if (!suffix) return suffix.error();
  std::string tag;
  // Each random byte gives one hex digit from its low four bits, so 0x2f becomes 'f' and the tag
  // has six digits.
  for (unsigned char c : *suffix) tag += "0123456789abcdef"[c % 16];
  const fs::path tmp = path.string() + ".tmp-" + tag;

  // O_EXCL refuses a name that already exists, and the mode given here keeps the file private from
  // its first moment.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("create key file", tmp, errno);
  Status written = WriteAll(fd, *key);
  // The bytes must reach the disk before the final name points at them.
  if (written && ::fsync(fd) != 0) written = Error(std::strerror(errno));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return Error("write key file " + tmp.string() + ": " + written.error().Message());
  }
  // A rename would silently replace a key that another process has just put there; link fails
  // instead. Its errno is saved before unlink can change it.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (linkErr == EEXIST) return ReadKeyFile(path);
    return SysError("create key file", path, linkErr);
  }
  log::Info("🔑 Created the local secret key", {{"path", path.string()}});
  return key;
}

}  // namespace

Result<std::string> LoadOrCreateLocalKey(const fs::path& path) {
  std::error_code ec;
  // If the check itself fails it answers false and creation is tried; link still refuses to
  // replace an existing file.
  if (fs::exists(path, ec)) return ReadKeyFile(path);
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error("create folder " + path.parent_path().string() + ": " + ec.message());
  }
  return CreateKeyFile(path);
}

Result<SecretBox> SecretBox::FromKeyFile(const fs::path& path) {
  auto key = LoadOrCreateLocalKey(path);
  if (!key) return key.error();
  return SecretBox(std::move(*key));
}

SecretBox::SecretBox(std::string key) : key_(std::move(key)) {
  if (key_.size() != kLocalKeySize) throw std::invalid_argument("SecretBox: the key must be 32 bytes");
}

// substr stops at the end of a shorter text, so such a text just compares unequal.
bool SecretBox::IsSealed(std::string_view stored) { return stored.substr(0, kPrefix.size()) == kPrefix; }

Result<std::string> SecretBox::Seal(std::string_view value) const {
  if (value.empty() || IsSealed(value)) return std::string(value);
  auto sealed = Encrypt(value, key_);
  if (!sealed) return sealed.error();
  return std::string(kPrefix) + *sealed;
}

Result<std::string> SecretBox::Open(std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);
  return Decrypt(stored.substr(kPrefix.size()), key_);
}

}  // namespace vm::crypto
