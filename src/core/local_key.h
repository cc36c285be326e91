#pragma once
// Secrets at rest under a key that never leaves this machine.
//
// The key is 32 random bytes in a file of its own (data/secret.key by default), created with mode
// 0600 on first use. A `SecretBox` over it seals short secrets (MQTT logins) with AES-256-GCM into
// "enc:v1:" + base64; the prefix tells a sealed value from one stored before sealing existed (a
// restored backup), which is opened as it stands and sealed at its next write.
//
//   auto box = crypto::SecretBox::FromKeyFile("data/secret.key");
//   if (!box) return box.error();
//   auto sealed = box->Seal("user:password");   // "enc:v1:...", a new nonce every call
//   auto plain = box->Open(*sealed);            // "user:password"
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vm::crypto {

inline constexpr std::string_view kDefaultLocalKeyPath = "data/secret.key";
inline constexpr std::size_t kLocalKeySize = 32;

// The key in `path`; when the file does not exist it is created (parent folders too) with fresh
// random bytes and mode 0600. Two processes creating it at once end up with the same key. A file
// of another size is an error, never overwritten.
Result<std::string> LoadOrCreateLocalKey(
    const std::filesystem::path& path = std::filesystem::path(kDefaultLocalKeyPath));

class SecretBox {
 public:
  static constexpr std::string_view kPrefix = "enc:v1:";

  static Result<SecretBox> FromKeyFile(const std::filesystem::path& path = std::filesystem::path(kDefaultLocalKeyPath));
  // `key` must hold kLocalKeySize bytes; anything else is a programming fault (std::invalid_argument).
  explicit SecretBox(std::string key);

  static bool IsSealed(std::string_view stored);

  // The sealed form of `value`. The empty text stays empty (nothing to hide) and a value that is
  // already sealed is answered unchanged, so sealing is safe to repeat.
  Result<std::string> Seal(std::string_view value) const;
  // The plain text of a sealed value; a value without the prefix is answered as it stands. A
  // sealed value under another key, or altered, is an error.
  Result<std::string> Open(std::string_view stored) const;

 private:
  std::string key_;
};

}  // namespace vm::crypto
