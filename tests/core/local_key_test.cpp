/*
 * Checks how a local key file is created, read back and refused, and how SecretBox seals text
 * under such a key. The fixture tests work inside a temporary folder of their own, so the key
 * files they create do not meet. A key reaches a box either through FromKeyFile, which reports a
 * bad file as a failed result, or straight through the constructor, which throws. Sealing comes
 * before opening in each round trip, and the "enc:v1:" prefix is what tells a sealed value from a
 * plain one.
 */
#include "core/local_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/crypto.h"
#include "support/temp_files.h"

namespace vm::crypto {
namespace {

namespace fs = std::filesystem;
using testsupport::MakeTempDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

class LocalKeyTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so dir_ is a fresh folder each time and
  // can be removed whole.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_ = MakeTempDir("localkey");
};

TEST_F(LocalKeyTest, FirstUseCreatesAPrivateKeyFileThatLaterUsesRead) {
  const fs::path path = dir_ / "data" / "secret.key";  // the folder does not exist yet
  auto first = LoadOrCreateLocalKey(path);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->size(), kLocalKeySize);
  EXPECT_EQ(ReadFile(path), *first);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. 0600 leaves reading and writing to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = LoadOrCreateLocalKey(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // Another file, another key.
  auto other = LoadOrCreateLocalKey(dir_ / "other.key");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);
}

TEST_F(LocalKeyTest, AKeyFileOfAnotherSizeIsRefusedAndKept) {
  // Nothing, 16 bytes and 33 bytes all miss the required 32. An empty file counts as a wrong key,
  // not as a missing one. The content must survive, since replacing a key would make values sealed
  // under it unreadable.
  for (const std::string& content : {std::string(), std::string(16, 'k'), std::string(33, 'k')}) {
    const fs::path path = dir_ / "secret.key";
    WriteFile(path, content);
    auto key = LoadOrCreateLocalKey(path);
    ASSERT_FALSE(key.ok()) << content.size();
    EXPECT_NE(key.error().Message().find("expected 32 bytes"), std::string::npos) << key.error().Message();
    EXPECT_EQ(ReadFile(path), content);
    auto box = SecretBox::FromKeyFile(path);
    EXPECT_FALSE(box.ok());
  }
}

TEST_F(LocalKeyTest, SealedValuesOpenOnlyUnderTheirKey) {
  auto box = SecretBox::FromKeyFile(dir_ / "a.key");
  auto other = SecretBox::FromKeyFile(dir_ / "b.key");
  ASSERT_TRUE(box.ok() && other.ok());

  auto sealed = box->Seal("user:pa:ss");
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(SecretBox::IsSealed(*sealed));
  EXPECT_EQ(sealed->rfind("enc:v1:", 0), 0u);
  EXPECT_EQ(sealed->find("pa:ss"), std::string::npos);
  EXPECT_NE(*box->Seal("user:pa:ss"), *sealed);  // a fresh nonce every time
  EXPECT_EQ(*box->Open(*sealed), "user:pa:ss");

  EXPECT_FALSE(other->Open(*sealed).ok());
  std::string altered = *sealed;
  // The replacement differs from the old last character in both branches, so the altered text can
  // never equal the sealed one.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(box->Open(altered).ok());
  // The right prefix with too little behind it has to fail, not come back as plain text.
  EXPECT_FALSE(box->Open("enc:v1:AAAA").ok());
}

TEST_F(LocalKeyTest, SealingIsSafeToRepeatAndPlainValuesOpenAsTheyStand) {
  SecretBox box(std::string(kLocalKeySize, '\x07'));
  auto sealed = box.Seal("u:p");
  ASSERT_TRUE(sealed.ok());
  // A value that is already sealed comes back unchanged, so sealing twice does not wrap it twice.
  EXPECT_EQ(*box.Seal(*sealed), *sealed);
  EXPECT_EQ(*box.Seal(""), "");
  // "enc:v2:x" resembles a sealed value but lacks the exact prefix, so it passes through like
  // other plain text.
  for (const char* plain : {"", "user:secret", "user", "enc:v2:x"}) EXPECT_EQ(*box.Open(plain), plain) << plain;
  EXPECT_THROW(SecretBox(std::string(16, 'k')), std::invalid_argument);
}

}  // namespace
}  // namespace vm::crypto
