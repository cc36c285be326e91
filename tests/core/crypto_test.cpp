/*
 * Exercises sealing and opening of texts, Base64, SHA-256, secret comparison and the deep copying
 * of JSON values. Each test builds its own inputs, so they share nothing and can run in any order.
 * Encrypt returns Base64 text, which the tests take apart with Base64Decode to measure it and pass
 * to Decrypt to read it back. Failures come back as results, and several are compared by their
 * exact message, so rewording an error breaks a test.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/maputils.h"

namespace vm::crypto {
namespace {

TEST(Crypto, SealedTextsOpenAgainWithEveryKeySize) {
  for (std::size_t keyLen : {16u, 24u, 32u}) {
    std::string key(keyLen, 'k');
    for (const std::string& plain : {std::string(), std::string("123456:bot-token"), std::string(5000, 'x')}) {
      auto sealed = Encrypt(plain, key);
      ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
      auto raw = Base64Decode(*sealed);
      ASSERT_TRUE(raw.ok());
      // Sealing adds 28 bytes and no padding: an empty text gives 28 raw bytes, the 16-byte token
      // gives 12 + 16 + 16 = 44.
      EXPECT_EQ(raw->size(), 12 + plain.size() + 16);
      auto opened = Decrypt(*sealed, key);
      ASSERT_TRUE(opened.ok()) << opened.error().Message();
      EXPECT_EQ(*opened, plain);
    }
  }
  // A fresh nonce every call.
  std::string key(32, 'k');
  EXPECT_NE(*Encrypt("same", key), *Encrypt("same", key));
}

TEST(Crypto, WrongKeysAndTamperedTextsFailWithAnError) {
  std::string key(32, 'k');
  std::string sealed = *Encrypt("secret value", key);
  std::string otherKey = key;
  otherKey[5] = 'j';
  // The other key has a valid size and differs in one byte, so only authentication can reject it.
  EXPECT_EQ(Decrypt(sealed, otherKey).error().Message(), "cipher: message authentication failed");

  // Change one base64 character in the body, nonce and tag in turn.
  for (std::size_t pos : {std::size_t{2}, sealed.size() / 2, sealed.size() - 4}) {
    std::string t = sealed;
    // The replacement is always a different letter of the alphabet, so the text still decodes and
    // the failure has to come from Decrypt's own check.
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    auto r = Decrypt(t, key);
    EXPECT_FALSE(r.ok()) << pos;
  }
  // "AAAA" is valid Base64 for three bytes, fewer than the 28 that sealing an empty text yields.
  EXPECT_EQ(Decrypt("AAAA", key).error().Message(), "ciphertext too short");
  EXPECT_FALSE(Decrypt("not base64!", key).ok());
}

TEST(Crypto, KeySizeIsCheckedFirst) {
  std::string key(20, 'k');
  EXPECT_EQ(Encrypt("x", key).error().Message(), "invalid key size: must be 16, 24, or 32 bytes");
  // "garbage" is not valid Base64 either, having seven characters, yet the key message wins: the
  // key is checked before the text is decoded.
  EXPECT_EQ(Decrypt("garbage", key).error().Message(), "invalid key size: must be 16, 24, or 32 bytes");
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string raw, text;
  };
  // Lengths of one, two and three bytes give two, one and no padding characters. The "\xff\xfe"
  // case needs '/', which the URL-safe alphabet would write as '_'.
  for (const auto& c :
       std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}}) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    EXPECT_EQ(*Base64Decode(c.text), c.raw);
  }
  // In turn: one padding character missing, one too many, data after padding, and a character
  // outside the alphabet.
  for (const std::string bad : {"Zg=", "Z===", "Zg=a", "Zm9v*A=="}) EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
}

TEST(MapUtils, CopiesAreIndependentOfTheirSource) {
  json::Value src = json::Value::parse(R"({"inner":{"a":1},"list":[{"b":2}],"labels":{"x":"y"}})");
  auto copy = maputils::DeepCloneMap(&src);
  ASSERT_TRUE(copy);
  (*copy)["inner"]["a"] = 9;
  (*copy)["list"][0]["b"] = 9;
  (*copy)["labels"]["x"] = "z";
  EXPECT_EQ(src["inner"]["a"], 1);
  EXPECT_EQ(src["list"][0]["b"], 2);
  EXPECT_EQ(src["labels"]["x"], "y");
  EXPECT_FALSE(maputils::DeepCloneMap(nullptr).has_value());
  EXPECT_EQ(maputils::DeepCloneValue(nullptr), nullptr);
}

TEST(Crypto, Sha256MatchesKnownDigestsHoweverTheBytesAreFed) {
  struct Case {
    std::string bytes;
    const char* digest;
  };
  // The 56-byte text is one byte too long for SHA-256's padding and length to fit in the same
  // 64-byte block, so it needs a second one.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 16));
    Sha256 whole;
    whole.Update(c.bytes);
    EXPECT_EQ(whole.HexDigest(), c.digest);
    // In uneven pieces, as an upload is written.
    Sha256 pieces;
    // Piece sizes run 1, 4, 13, 40, 121 and so on, crossing block borders at odd places. substr
    // cuts the last piece to what is left, and the empty text gets no Update at all.
    for (size_t at = 0, n = 1; at < c.bytes.size(); at += n, n = n * 3 + 1)
      pieces.Update(std::string_view(c.bytes).substr(at, n));
    EXPECT_EQ(pieces.HexDigest(), c.digest);
  }
  // The explicit length keeps the leading NUL in the string; its byte must come out as two digits,
  // "00".
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(Crypto, Sha256GivesOneDigestAndNothingAfterIt) {
  Sha256 hash;
  hash.Update("abc");
  EXPECT_EQ(hash.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The context is spent: no digest of nothing, nor of bytes fed after the end, passes for one.
  EXPECT_EQ(hash.HexDigest(), "");
  hash.Update("more");
  EXPECT_EQ(hash.HexDigest(), "");
}

}  // namespace
TEST(Crypto, SecretsEqualComparesWholeSecrets) {
  struct Case {
    std::string presented, configured;
    bool equal;
  };
  // A shared prefix, a trailing space or a different letter case is not enough for equality. The
  // pair with NUL bytes differs only after the NUL, where a C string comparison would already have
  // stopped.
  const Case cases[] = {
      {"agent-token-1", "agent-token-1", true},
      {"", "", true},
      {"agent-token-1", "agent-token-2", false},
      {"agent-token", "agent-token-1", false},
      {"agent-token-1 ", "agent-token-1", false},
      {"Agent-token-1", "agent-token-1", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::SecretsEqual(c.presented, c.configured), c.equal) << c.presented;
}

}  // namespace vm::crypto
