#pragma once
// The key that seals the notification providers' configurations (their bot tokens and
// passwords): the configured `notifications.encryptionKey`, else the key file
// data/notification.key, else a new key written there.
//
// The key file holds exactly 64 lower-case hexadecimal digits (32 random bytes) and no line end,
// with mode 0600. A file of any other length is replaced by a new key, but first kept beside it as
// data/notification.key.bak (".bak.1", ".bak.2"... when that name is taken; never overwritten), so
// that the key the stored secrets were sealed under can be put back by hand.
//
//   std::string hex = EnsureEncryptionKey(cfg.Notifications.EncryptionKey);  // "" when none
//   auto key = HexDecode(hex);            // usable when UsableKeySize(key->size())
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vm::notify {

inline constexpr const char* kNotificationKeyPath = "data/notification.key";

// The key as hexadecimal text: `configured` unchanged when it is not empty (the key file is then
// neither read nor written); else the key file's content when it is exactly 64 bytes; else a new
// key saved to the file. Empty when no key could be had: the random source failed, or the new key
// (or the old file beside it) could not be saved, so that nothing is sealed under a key the next
// start no longer has. Logs what it did.
std::string EnsureEncryptionKey(const std::string& configured,
                                const std::filesystem::path& keyFile = std::filesystem::path(kNotificationKeyPath));

// The bytes of hexadecimal text (digits in either letter case, high half first); an error for a
// character that is not a digit or an odd number of digits.
Result<std::string> HexDecode(std::string_view hex);
// AES-128, AES-192 or AES-256.
inline bool UsableKeySize(std::size_t bytes) { return bytes == 16 || bytes == 24 || bytes == 32; }

}  // namespace vm::notify
