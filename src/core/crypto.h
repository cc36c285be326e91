#pragma once
// Sealing of short secrets (bot tokens, passwords) with AES-GCM under a caller's key. The sealed
// text is base64 of nonce (12 bytes) + cipher text + tag (16 bytes); a fresh nonce every call.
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

}  // namespace vm::crypto
