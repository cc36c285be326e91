/*
 * Seals and opens short texts with AES-GCM, and offers random bytes, SHA-256 and HMAC digests, hex
 * and base64 texts and a comparison of secrets. Encrypt draws a nonce, writes the cipher text
 * behind it, appends the tag and passes the whole buffer through Base64Encode; Decrypt undoes
 * these steps and answers the plain text once the tag has matched. Sealing and decoding report
 * failures as an Error, while the digest functions answer an empty string. Sha256 alone keeps
 * state between calls: Update as often as needed, then HexDigest once.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace vm::crypto {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// The key's length alone picks the AES variant, and the key is used as it stands, neither
// stretched nor padded. Null for any other length is what makes Encrypt and Decrypt answer
// kKeySize before they touch their input.
const EVP_CIPHER* CipherFor(std::size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

const Error kKeySize("invalid key size: must be 16, 24, or 32 bytes");

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// Writes through this pointer go into the string's own buffer, so the string must already have its
// full size.
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(U(out), static_cast<int>(n)) != 1) return Error("crypto/rand: random source failed");
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned because a negative char would give a negative index after the
  // shift. Byte 0xAF gives 'a' (10), then 'f' (15).
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC takes a null key pointer as "no key"; an empty secret is still a key of no bytes.
  static const unsigned char kNoBytes = 0;
  const unsigned char* k = key.empty() ? &kNoBytes : U(key);
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), U(message), message.size(), digest, &len) == nullptr)
    return {};
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

namespace {
// The raw digest into `out` (32 bytes); false when the library refused.
bool Sha256Raw(std::string_view bytes, unsigned char* out) {
  unsigned int len = 0;
  return EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}
}  // namespace

bool SecretsEqual(std::string_view presented, std::string_view configured) {
  // Both digests are 32 bytes whatever the inputs' lengths, so the comparison covers the same
  // number of bytes each time. Two empty inputs have the same digest and compare equal.
  unsigned char a[32];
  unsigned char b[32];
  if (!Sha256Raw(presented, a) || !Sha256Raw(configured, b)) return false;
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// Inside Sha256 this name hides the cipher context alias above. The type is complete only in this
// source, which is why the destructor is defaulted here and not in the header.
struct Sha256::Ctx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  // Set by the first refused call: a digest over part of the bytes must never pass for the
  // digest of all of them.
  bool failed = false;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  // The null test comes first, so a context that could not be allocated is marked failed and never
  // handed to OpenSSL.
  ctx_->failed = !ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  if (bytes.empty() || ctx_->failed) return;
  if (EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) ctx_->failed = true;
}

std::string Sha256::HexDigest() {
  if (ctx_->failed) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool done = EVP_DigestFinal_ex(ctx_->md.get(), digest, &len) == 1;
  // The context is spent either way; a second call must not answer a digest of nothing.
  ctx_->failed = true;
  if (!done) return {};
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(U(out), U(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Standard alphabet with padding, nothing else: a stray character is reported by position.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The position reported is the start of the incomplete last group: a text of 10 characters gives
  // 10 / 4 * 4 = 8.
  if (text.size() % 4 != 0) return Error("illegal base64 data at input byte " + std::to_string(text.size() / 4 * 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // Padding is accepted in the last group only, as its fourth character, or as its third when
      // the fourth is '=' too. An '=' elsewhere falls through to val, which answers -1, and is
      // reported as a stray character.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = val(c);
      if (v[k] < 0 || pad > 0) return Error("illegal base64 data at input byte " + std::to_string(i + k));
    }
    // Four 6-bit values make 24 bits, and each '=' takes one byte off the end. "QUI=" gives 16,
    // 20, 8, 0, so triple is 0x414200; with pad at 1 the bytes 0x41 and 0x42 are kept.
    unsigned int triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((triple >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((triple >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(triple & 0xFF);
  }
  return out;
}

Result<std::string> Encrypt(std::string_view plain, std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return kKeySize;
  auto nonce = RandomBytes(kNonce);
  if (!nonce) return nonce.error();
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out = *nonce;
  // The nonce is already at the front, and growing the string keeps it there. A plain text of 5
  // bytes needs 12 + 5 + 16 = 33 bytes, which become 44 base64 characters.
  out.resize(kNonce + plain.size() + kTag);
  int len = 0;
  // Initialisation takes two calls because the nonce length has to be set after the cipher is
  // chosen and before the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(*nonce)) != 1)
    return Error("cipher: initialisation failed");
  unsigned char* body = U(out) + kNonce;
  // With an empty plain text this step is skipped and len stays 0; the result then holds just the
  // nonce and the tag.
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &len, U(plain), static_cast<int>(plain.size())) != 1)
    return Error("cipher: encryption failed");
  int fin = 0;
  // GCM adds no padding, so the final call yields no further cipher text. It does complete the
  // tag, which can be fetched only afterwards and goes right behind the cipher text.
  if (EVP_EncryptFinal_ex(ctx.get(), body + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, body + plain.size()) != 1)
    return Error("cipher: encryption failed");
  return Base64Encode(out);
}

Result<std::string> Decrypt(std::string_view sealed, std::string_view key) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return kKeySize;
  auto raw = Base64Decode(sealed);
  if (!raw) return raw.error();
  if (raw->size() < kNonce) return Error("ciphertext too short");
  const Error authFailed("cipher: message authentication failed");
  // Fewer than 12 bytes are reported as too short, 12 to 27 as failed authentication because no
  // whole tag fits. Exactly 28 bytes are a sealed empty text.
  if (raw->size() < kNonce + kTag) return authFailed;
  std::string_view nonce(raw->data(), kNonce);
  std::string_view body(raw->data() + kNonce, raw->size() - kNonce - kTag);
  // A copy, because the control call below takes a pointer to non-const data.
  std::string tag(raw->data() + raw->size() - kTag, kTag);
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1)
    return Error("cipher: initialisation failed");
  std::string plain(body.size(), '\0');
  int len = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), U(plain), &len, U(body), static_cast<int>(body.size())) != 1)
    return authFailed;
  // The expected tag has to be set before the final call, since that is where it is compared with
  // the computed one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1) return authFailed;
  int fin = 0;
  // The plain text is released only once the tag checks out.
  if (EVP_DecryptFinal_ex(ctx.get(), U(plain) + len, &fin) != 1) return authFailed;
  return plain;
}

}  // namespace vm::crypto
