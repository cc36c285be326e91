#pragma once
// Sealing of short secrets (bot tokens, passwords) with AES-GCM under a caller's key. The sealed
// text is base64 of nonce (12 bytes) + cipher text + tag (16 bytes); a fresh nonce every call.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vm::crypto {

Result<std::string> Encrypt(std::string_view plain, std::string_view key);
Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// Bytes from the secure random source.
Result<std::string> RandomBytes(std::size_t n);

// Lower-case hexadecimal digits of `bytes`, two per byte.
std::string HexEncode(std::string_view bytes);

// HMAC-SHA256 of `message` under `key` (both taken as their bytes), as 64 lower-case hexadecimal
// digits; empty when the library refused.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// Whether two secrets (bearer tokens) are equal, in time that depends on neither: their SHA-256
// digests are compared with OpenSSL's constant-time comparison, so neither the length nor the
// first differing byte shows in how long the answer takes. False when the library refused.
bool SecretsEqual(std::string_view presented, std::string_view configured);

// SHA-256 over bytes fed in pieces, so a large image is hashed while it is written.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // A failure of the library is kept: every later call does nothing and HexDigest answers "".
  void Update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; empty when the library refused any call so
  // far. Ends the hashing: a second call answers "".
  std::string HexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace vm::crypto
