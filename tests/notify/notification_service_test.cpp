// The key and the start-up: where the key comes from (configuration, key file, a new one), what
// happens to a key file that cannot be used, the sealing of configurations, the disabled instance,
// and the auto-start of the enabled Telegram providers' bots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "core/crypto.h"
#include "db/notification_store.h"
#include "db/record_helpers.h"
#include "notify/bot_fixture.h"
#include "notify/notification_key.h"
#include "notify/notification_service.h"
#include "support/temp_files.h"

namespace vm::notify {
namespace {

namespace fs = std::filesystem;

// 64 digits for a 32-byte key. Seal uses it unless told otherwise, so a service started with it
// can open what Seal made.
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The permission bits alone, without the file type. A path that cannot be examined gives 0, which
// no expected mode below equals, so a missing file fails the check.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The tests run the start-up itself against records placed in the database beforehand, and judge
// it by the log, the key file and the bots.
class NotificationServiceTest : public BotFixture {
 protected:
  fs::path KeyFile() const { return dir_ / "data" / "notification.key"; }
  std::unique_ptr<NotificationFloor> Init(const std::string& configured, bool enabled = true) {
    return InitService({.db = *db_,
                        .plans = *plans_,
                        .config = {.Enabled = enabled, .EncryptionKey = configured},
                        .keyFile = KeyFile(),
                        .api = Api()});
  }
  // Inserts through the store, not the service, so that no bot starts before Init does it. The id
  // is derived from the name, which lets a log line be matched to its provider.
  void AddProvider(const std::string& name, const std::string& sealed, bool enabled = true,
                   const std::string& type = "telegram") {
    db::NotificationProvider p{
        .ID = "id-" + name, .Name = name, .Type = type, .ConfigEncrypted = sealed, .IsEnabled = enabled};
    ASSERT_TRUE(db::InsertNotificationProvider(*db_, p).ok());
  }
  // Seals with the crypto functions directly, so a configuration can exist before any service
  // does, or under a key the service does not have. keyHex has to be valid hexadecimal.
  static std::string Seal(const std::string& config, const std::string& keyHex = kKeyHex) {
    auto key = HexDecode(keyHex);
    auto sealed = crypto::Encrypt(config, *key);
    return sealed.ok() ? *sealed : std::string();
  }
};

TEST_F(NotificationServiceTest, TheFirstStartMakesTheKeyFileAndTheNextOneReadsIt) {
  const std::string first = EnsureEncryptionKey("", KeyFile());
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
  // The length is checked as exactly 64 bytes. With a line end the file would have 65, and the
  // next start would replace the key.
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), first);  // no line end
  // The key opens every configuration sealed with it, so the file is readable by its owner alone,
  // while the folder keeps ordinary permissions.
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  EXPECT_EQ(Mode(KeyFile().parent_path()), 0755u);
  EXPECT_EQ(LogLines({"INFO", "✨ Generated and saved new encryption key to data/notification.key"}), 1u);
  EXPECT_EQ(EnsureEncryptionKey("", KeyFile()), first);
  // Still one line after the second call: the key was read, not made again.
  EXPECT_EQ(LogLines({"Generated and saved"}), 1u);
  // 64 bytes are taken as they stand, digits or not: whether they are usable is the start's call.
  testsupport::WriteFile(KeyFile(), std::string(64, 'z'));
  EXPECT_EQ(EnsureEncryptionKey("", KeyFile()), std::string(64, 'z'));
}

TEST_F(NotificationServiceTest, AKeyFileOfAnotherLengthIsKeptBesideItsReplacement) {
  // The digits are a good key, but the line end makes 65 bytes. Nothing is trimmed, so the file
  // counts as having the wrong length.
  const std::string old = std::string(kKeyHex) + "\n";
  testsupport::WriteFile(KeyFile(), old);
  const std::string fresh = EnsureEncryptionKey("", KeyFile());
  ASSERT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, kKeyHex);
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), fresh);
  // The old bytes are kept exactly, line end included, because configurations sealed under that
  // key can be opened with nothing else.
  EXPECT_EQ(testsupport::ReadFile(KeyFile().string() + ".bak"), old);
  // The backup is as secret as the key file and gets the same mode.
  EXPECT_EQ(Mode(KeyFile().string() + ".bak"), 0600u);
  EXPECT_EQ(LogLines({"WARN", "🚨 Existing notification.key has invalid length, generating new one"}), 1u);
  // Another one: the first backup is never overwritten.
  testsupport::WriteFile(KeyFile(), "short");
  ASSERT_EQ(EnsureEncryptionKey("", KeyFile()).size(), 64u);
  EXPECT_EQ(testsupport::ReadFile(KeyFile().string() + ".bak"), old);
  // With .bak taken, the next backup goes to .bak.1, so the first key survives a second
  // replacement.
  EXPECT_EQ(testsupport::ReadFile(KeyFile().string() + ".bak.1"), "short");
}

TEST_F(NotificationServiceTest, AKeyThatCannotBeSavedDisablesTheService) {
  // The key file's folder is a plain file: nothing can be written under it.
  testsupport::WriteFile(dir_ / "blocked", "x");
  // The empty string is how a failure is reported. A key that could not be saved is not handed
  // out, since configurations sealed with it would be lost at the next start.
  EXPECT_EQ(EnsureEncryptionKey("", dir_ / "blocked" / "notification.key"), "");
  EXPECT_EQ(LogLines({"ERROR", "🚨 Failed to save auto-generated encryption key to data/notification.key"}), 1u);
  // A folder where the key file should be can be neither kept nor replaced: it stays as it is.
  fs::create_directories(KeyFile());
  // The start-up still returns its object when there is no key: the service is there but disabled,
  // and there is no Telegram registry.
  auto floor = Init("");
  EXPECT_TRUE(floor->service->Disabled());
  EXPECT_FALSE(floor->telegram);
  EXPECT_TRUE(fs::is_directory(KeyFile()));
  EXPECT_EQ(LogLines({"ERROR",
                      "🚨 Notification encryption key is missing and could not be generated! Notification service "
                      "will be DISABLED."}),
            1u);
}

TEST_F(NotificationServiceTest, AConfiguredKeyIsUsedWithoutTheKeyFileAndAnUnusableOneDisables) {
  // decodeError tells two failures apart. 40 digits decode well, but to 20 bytes, which is no key
  // size, so the log line has no error field. A "g" or an odd number of digits fails in the
  // decoding and adds one.
  const struct {
    std::string key;
    bool usable;
    bool decodeError;
  } cases[] = {
      {"000102030405060708090A0B0C0D0E0F", true, false},                  // AES-128, upper case
      {"000102030405060708090a0b0c0d0e0f1011121314151617", true, false},  // AES-192
      {kKeyHex, true, false},                                             // AES-256
      {"000102030405060708090a0b0c0d0e0f10111213", false, false},         // 40 digits
      {"0g0102030405060708090a0b0c0d0e0f", false, true},                  // not hexadecimal
      {"000", false, true},                                               // odd
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The log grows from case to case, so both counts are taken before the start and compared by
    // their difference.
    const size_t disabledLines = LogLines({"ERROR", "🚨 Invalid encryption key format or size!"});
    const size_t withError = LogLines({"ERROR", "🚨 Invalid encryption key format or size!", "\"error\""});
    auto floor = Init(c.key);
    EXPECT_FALSE(fs::exists(KeyFile()));  // neither read nor written
    EXPECT_EQ(floor->service->Disabled(), !c.usable);
    EXPECT_EQ(floor->service->Enabled(), c.usable);
    EXPECT_EQ(floor->telegram != nullptr, c.usable);
    EXPECT_EQ(LogLines({"ERROR", "🚨 Invalid encryption key format or size!"}), disabledLines + (c.usable ? 0 : 1));
    EXPECT_EQ(LogLines({"ERROR", "🚨 Invalid encryption key format or size!", "\"error\""}),
              withError + (c.decodeError ? 1 : 0));
    // The service object is usable in both outcomes: with a bad key, sealing returns an error and
    // does not store anything unsealed.
    auto sealed = floor->service->EncryptConfig(json::Map({{"token", "t"}}));
    if (c.usable) {
      ASSERT_TRUE(sealed.ok());
      auto opened = floor->service->DecryptConfig(*sealed);
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ((*opened)["token"], "t");
    } else {
      ASSERT_FALSE(sealed.ok());
      EXPECT_EQ(sealed.error().Message(), "invalid key size: must be 16, 24, or 32 bytes");
    }
    // Also called for the disabled cases, where there is no registry to stop.
    floor->Stop();
  }
}

// The length is right, so the file is accepted as it is and the decoding fails later, at the
// start. Unlike a file of the wrong length, it is neither backed up nor replaced.
TEST_F(NotificationServiceTest, SixtyFourCharactersThatAreNotHexDisableTheServiceAndStayAsTheyAre) {
  testsupport::WriteFile(KeyFile(), std::string(64, 'x'));
  auto floor = Init("");
  EXPECT_TRUE(floor->service->Disabled());
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), std::string(64, 'x'));
  EXPECT_EQ(LogLines({"ERROR", "🚨 Invalid encryption key format or size!", "\"error\""}), 1u);
  // A start that ends disabled does not also report itself as initialized.
  EXPECT_EQ(LogLines({"NotificationService initialized"}), 0u);
}

TEST_F(NotificationServiceTest, ConfigurationsAreSealedAsCompactJsonWithSortedKeys) {
  auto floor = Init(kKeyHex);
  // The keys are given out of order and the token holds <, & and >, to show the sorting and the
  // escaping in the sealed text.
  auto sealed = floor->service->EncryptConfig(
      json::Parse(R"({"whitelist":["42",7],"token":"t<&>","chatId":-100123,"password":""})"));
  ASSERT_TRUE(sealed.ok());
  auto plain = crypto::Decrypt(*sealed, *HexDecode(kKeyHex));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, R"({"chatId":-100123,"password":"","token":"t\u003c\u0026\u003e","whitelist":["42",7]})");
  EXPECT_NE(*floor->service->EncryptConfig(json::Map({})), *floor->service->EncryptConfig(json::Map({})));  // nonce

  // The seal is good, but the content is an array. A configuration has to be an object, since its
  // fields are looked up by name.
  EXPECT_EQ(floor->service->DecryptConfig(Seal("[1,2]")).error().Message(), "decode provider config: not an object");
  // 64 times "a" is valid hexadecimal for 32 bytes, so the key's size is fine and the failure
  // comes from the opening itself.
  EXPECT_FALSE(floor->service->DecryptConfig(Seal("{}", std::string(64, 'a'))).ok());  // another key
  EXPECT_EQ(floor->service->DecryptConfig("AAAA").error().Message(), "ciphertext too short");

  // A token that is not a string reads as empty, and an empty token is refused just like the mask,
  // so callers need a single check.
  EXPECT_EQ(ConfigToken(json::Parse(R"({"token": 5})")), "");
  EXPECT_FALSE(UsableToken("***MASKED***"));
  EXPECT_FALSE(UsableToken(""));
  // Strings are kept in their order; the number 7 and null are skipped. The sealed configuration
  // may hold such entries, but they let nobody in.
  EXPECT_EQ(ConfigWhitelist(json::Parse(R"({"whitelist": ["42", 7, "-100", null]})")),
            (std::vector<std::string>{"42", "-100"}));
  EXPECT_TRUE(ConfigWhitelist(json::Parse(R"({"whitelist": "42"})")).empty());
}

// Six providers cover the ways a start can go. The failures stand between and after good records,
// to show that one of them does not end the start-up for the rest.
TEST_F(NotificationServiceTest, EnabledTelegramProvidersStartOneAfterAnother) {
  sim_->AddBot("2:second");
  AddProvider("Greenhouse", Seal(R"({"token":"123456:AAH-secret_token","chatId":"-100123","whitelist":["42"]})"));
  AddProvider("Masked", Seal(R"({"token":"***MASKED***"})"));
  AddProvider("Foreign", Seal(R"({"token":"2:second"})", std::string(64, 'b')));
  AddProvider("Refused", Seal(R"({"token":"9:refused"})"));
  AddProvider("Off", Seal(R"({"token":"2:second"})"), false);
  AddProvider("Mail", Seal(R"({"token":"2:second"})"), true, "email");
  auto floor = Init(kKeyHex);
  // Off and Mail are left out before the count. Masked, Foreign and Refused are in it, as their
  // trouble shows only when each is tried.
  EXPECT_EQ(LogLines({"INFO", "Auto-starting 4 enabled Telegram provider(s)..."}), 1u);
  EXPECT_EQ(LogLines({"INFO", "Successfully started Telegram bot", "id-Greenhouse", "Greenhouse"}), 1u);
  EXPECT_EQ(LogLines({"ERROR", "Telegram provider missing valid token during startup", "id-Masked", "Masked"}), 1u);
  EXPECT_EQ(LogLines({"ERROR", "Failed to decrypt provider config during startup", "id-Foreign", "Foreign"}), 1u);
  EXPECT_EQ(LogLines({"ERROR", "Failed to start Telegram bot during startup", "id-Refused",
                      "failed to create bot: getMe: Unauthorized (401)"}),
            1u);
  // Three of the four failed, and the service still comes up enabled.
  EXPECT_EQ(LogLines({"INFO", "NotificationService initialized", "\"enabled\":true"}), 1u);
  ASSERT_TRUE(floor->telegram);
  EXPECT_TRUE(floor->telegram->HasBot("id-Greenhouse"));
  EXPECT_FALSE(floor->telegram->HasBot("id-Off"));
  EXPECT_FALSE(floor->telegram->HasBot("id-Mail"));
  // The token check of each start ran on this thread, before InitService returned.
  EXPECT_EQ(sim_->Calls("getMe").size(), 2u);
  // User 42 is on the whitelist, so an answer proves that the bot is really receiving messages and
  // not merely registered.
  sim_->QueueMessage(kToken, 42, "/help");
  ASSERT_TRUE(AwaitSent(1));
  floor->Stop();
  EXPECT_FALSE(floor->telegram->HasBot("id-Greenhouse"));
}

TEST_F(NotificationServiceTest, WithNotificationsOffNoBotStarts) {
  AddProvider("Greenhouse", Seal(R"({"token":"123456:AAH-secret_token"})"));
  auto floor = Init(kKeyHex, false);
  EXPECT_FALSE(floor->service->Enabled());
  // Off by the setting is not the same as disabled: the key is usable, so configurations can still
  // be sealed and opened.
  EXPECT_FALSE(floor->service->Disabled());
  ASSERT_TRUE(floor->telegram);  // there to start a bot that a provider's change asks for
  EXPECT_FALSE(floor->telegram->HasBot("id-Greenhouse"));
  // Not even a token check was made, so the provider was not tried at all.
  EXPECT_TRUE(sim_->Calls().empty());
  EXPECT_EQ(LogLines({"Auto-starting"}), 0u);
  EXPECT_EQ(LogLines({"INFO", "NotificationService initialized", "\"enabled\":false"}), 1u);
}

}  // namespace
}  // namespace vm::notify
