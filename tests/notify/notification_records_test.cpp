// The service's record operations over a database file and the Bot API's stand-in: providers with
// their sealed configurations, masked secrets and bots, the provider test, channels and rules, and
// the disabled instance.
#include <gtest/gtest.h>

#include "db/notification_store.h"
#include "db/record_helpers.h"
#include "notify/bot_fixture.h"
#include "notify/notification_key.h"
#include "notify/notification_service.h"

namespace vm::notify {
namespace {

// 64 hexadecimal digits decode to 32 bytes, one of the three key sizes the service accepts.
constexpr const char* kRecordsKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kSecondToken = "777:other-token";

class NotificationRecordsTest : public BotFixture {
 protected:
  void SetUp() override {
    BotFixture::SetUp();
    sim_->AddBot(kSecondToken);
    // The false says that notifications are off. Provider changes and provider tests must start
    // and stop bots all the same, which the tests below rely on.
    service_ = std::make_unique<NotificationService>(*db_, *HexDecode(kRecordsKeyHex), false, &Registry());
  }
  void TearDown() override {
    // The service goes before the base fixture is torn down, because it was handed the fixture's
    // database and registry without owning them.
    service_.reset();
    BotFixture::TearDown();
  }

  // The record comes back with the ID that CreateProvider filled in. A failure is an EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value.
  db::NotificationProvider Create(const std::string& name, const json::Value& config, bool enabled = true,
                                  const std::string& type = "telegram") {
    db::NotificationProvider p{.Name = name, .Type = type, .IsEnabled = enabled};
    Status st = service_->CreateProvider(p, config);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return p;
  }
  // Opens the sealed configuration of a record. A missing record and one that cannot be opened
  // both give JSON null, so a comparison with an expected object fails instead of dereferencing an
  // error.
  json::Value Stored(const std::string& id) {
    auto p = service_->GetProviderByID(id);
    if (!p) return nullptr;
    auto c = service_->DecryptConfig(p->ConfigEncrypted);
    return c ? *c : json::Value(nullptr);
  }
  // Starting a bot checks its token with one getMe, so this count works as a start counter: one
  // more means a start or restart, the same number means the bot was left alone.
  size_t GetMes(const std::string& token) {
    size_t n = 0;
    for (const auto& c : sim_->Calls("getMe")) n += c.token == token;
    return n;
  }
  // Success becomes the text "ok", so that both outcomes can be compared as strings.
  std::string TestError(const std::string& id) {
    Status st = service_->TestProvider(id);
    return st ? std::string("ok") : st.error().Message();
  }

  std::unique_ptr<NotificationService> service_;
};

// One provider is taken through its whole life. The getMe count for kToken goes 1 on creation, 2
// when the masked configuration is sent back, 3 on the rename, and stays at 3 once the token is
// dropped.
TEST_F(NotificationRecordsTest, AProvidersBotFollowsItsRecordAndItsSecretsAreKeptWhenSentBackMasked) {
  // Created enabled with a token: sealed, and its bot runs, whatever notifications.enabled says.
  auto p = Create("tg", {{"token", kToken}, {"chatId", "-100123"}, {"whitelist", {"42", 7}}});
  EXPECT_FALSE(p.ID.empty());
  EXPECT_TRUE(telegram_->HasBot(p.ID));
  EXPECT_EQ(GetMes(kToken), 1u);
  // The whitelist's 7 stays a number beside the string "42": entries are stored as they were sent,
  // not converted.
  EXPECT_EQ(Stored(p.ID),
            json::Parse(R"({"chatId":"-100123","token":"123456:AAH-secret_token","whitelist":["42",7]})"));
  auto row = service_->GetProviderByID(p.ID);
  ASSERT_TRUE(row.ok());
  // Masking starts from the sealed record, opens it and replaces the secret; the chat and the
  // whitelist are shown as stored.
  const json::Value shown = service_->MaskProviderConfig(*row);
  EXPECT_EQ(shown, json::Parse(R"({"chatId":"-100123","token":"***MASKED***","whitelist":["42",7]})"));

  // The shown configuration sent back keeps the token, and the bot restarts with it.
  ASSERT_TRUE(service_->UpdateProvider(p.ID, {}, shown).ok());
  // The mask stood for the stored token, which was put back before sealing. Without that step,
  // saving a form unchanged would overwrite the secret with the mask.
  EXPECT_EQ(Stored(p.ID)["token"], kToken);
  EXPECT_EQ(GetMes(kToken), 2u);
  // A name alone restarts it too.
  ASSERT_TRUE(service_->UpdateProvider(p.ID, {.Name = "tg2"}, std::nullopt).ok());
  // std::nullopt for the configuration leaves the sealed one as it is, so the restart takes the
  // token from there.
  EXPECT_EQ(GetMes(kToken), 3u);
  EXPECT_EQ(service_->GetProviderByID(p.ID)->Name, "tg2");
  // A configuration without the token drops it; nothing is restarted and the bot keeps running.
  ASSERT_TRUE(service_->UpdateProvider(p.ID, {}, json::Value{{"chatId", "42"}}).ok());
  // A given configuration replaces the old one whole and is not merged into it: the whitelist is
  // gone as well as the token.
  EXPECT_EQ(Stored(p.ID), json::Parse(R"({"chatId":"42"})"));
  EXPECT_EQ(GetMes(kToken), 3u);
  EXPECT_TRUE(telegram_->HasBot(p.ID));
  // An empty or masked secret without a stored one is stored as given.
  ASSERT_TRUE(service_->UpdateProvider(p.ID, {}, json::Value{{"token", ""}, {"password", "***MASKED***"}}).ok());
  // The step before dropped the token and there never was a password, so the mask has nothing to
  // stand for and is kept as literal text.
  EXPECT_EQ(Stored(p.ID), json::Parse(R"({"password":"***MASKED***","token":""})"));
  // An empty secret is shown empty, not masked, so a reader can tell that none is set.
  EXPECT_EQ(service_->MaskProviderConfig(*service_->GetProviderByID(p.ID)),
            json::Parse(R"({"password":"***MASKED***","token":""})"));
  // A new token starts the bot with it; disabling stops it.
  ASSERT_TRUE(service_->UpdateProvider(p.ID, {}, json::Value{{"token", kSecondToken}}).ok());
  // The count is per token, so this one getMe belongs to the start with the new token.
  EXPECT_EQ(GetMes(kSecondToken), 1u);
  ASSERT_TRUE(service_->UpdateProvider(p.ID, {.IsEnabled = false}, std::nullopt).ok());
  EXPECT_FALSE(telegram_->HasBot(p.ID));
  EXPECT_FALSE(service_->GetProviderByID(p.ID)->IsEnabled);
  // An unknown id changes nothing and is no error.
  EXPECT_TRUE(service_->UpdateProvider("nobody", {.Name = "x"}, json::Value::object()).ok());

  // Deleting it stops its bot and unlinks it; its channel stays.
  ASSERT_TRUE(service_->UpdateProvider(p.ID, {.IsEnabled = true}, std::nullopt).ok());
  // Enabling again starts the bot from the stored second token. The deletion below needs a running
  // bot to show that it stops one.
  ASSERT_TRUE(telegram_->HasBot(p.ID));
  db::NotificationChannel ch{.Name = "alerts"};
  ASSERT_TRUE(service_->CreateChannel(ch, {p.ID}).ok());
  ASSERT_TRUE(service_->DeleteProvider(p.ID).ok());
  EXPECT_FALSE(telegram_->HasBot(p.ID));
  EXPECT_FALSE(service_->GetProviderByID(p.ID).ok());
  EXPECT_EQ(service_->GetChannelByID(ch.ID)->Providers->size(), 0u);
  // Deleting an id that is already gone is no error, so a repeated request does no harm.
  EXPECT_TRUE(service_->DeleteProvider(p.ID).ok());
}

// A bot needs an enabled record, the telegram type, a usable token and the API's consent. The five
// providers each miss one of these, and their creation succeeds all the same.
TEST_F(NotificationRecordsTest, ProvidersThatStartNoBotAndFailedCreations) {
  auto off = Create("off", {{"token", kToken}}, false);
  auto empty = Create("empty", json::Value::object());
  auto masked = Create("masked", {{"token", "***MASKED***"}});
  auto mail = Create("mail", {{"password", "pw"}, {"host", "h"}}, true, "email");
  auto refused = Create("refused", {{"token", "999:unknown"}});  // stored, the failed start not reported
  for (const auto* p : {&off, &empty, &masked, &mail, &refused}) EXPECT_FALSE(telegram_->HasBot(p->ID)) << p->Name;
  // A password is masked too, and for a type that has no bot.
  EXPECT_EQ(service_->MaskProviderConfig(mail), json::Parse(R"({"host":"h","password":"***MASKED***"})"));

  // Provider names are unique, whatever the configuration: "off" is taken by the first record
  // above.
  db::NotificationProvider again{.Name = "off", .Type = "telegram"};
  Status st = service_->CreateProvider(again, json::Value::object());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("UNIQUE constraint failed"), std::string::npos) << st.error().Message();
  // The refused insert left no row behind, so the five created above remain.
  EXPECT_EQ(db::ListNotificationProviders(*db_)->size(), 5u);

  // A configuration sealed under another key shows the failure, and hot reload logs it.
  ASSERT_TRUE(
      db::UpdateNotificationProvider(*db_, empty.ID, {.ConfigEncrypted = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}).ok());
  // The value was written through the store, past the service's sealing. Masking answers with an
  // error object in place of a configuration, so one bad record can still be listed.
  EXPECT_EQ(service_->MaskProviderConfig(*service_->GetProviderByID(empty.ID)),
            json::Parse(R"({"error":"failed to decrypt"})"));
  // The rename itself needs no key and is saved. Only the bot's restart has to open the
  // configuration, and its failure goes to the log, not to the caller.
  ASSERT_TRUE(service_->UpdateProvider(empty.ID, {.Name = "empty2"}, std::nullopt).ok());
  EXPECT_EQ(LogLines({"ERROR", "Failed to decrypt provider config during hot reload", empty.ID}), 1u);
}

TEST_F(NotificationRecordsTest, TheProviderTestAnswersWhatStandsInTheWay) {
  // The rows follow the order of the checks: enabled, type, chatId, token, the bot's start, the
  // message. The first row has the email type and still answers "disabled"; the row with neither
  // chat nor token names the chat. "chat abc" passes every check up to the sending and gets the
  // API's own answer.
  const struct {
    const char* name;
    json::Value config;
    bool enabled;
    const char* type;
    const char* want;
  } cases[] = {
      {"disabled", {{"token", "t"}}, false, "email", "provider is disabled"},
      {"email", json::Value::object(), true, "email", "email provider not implemented yet"},
      {"webhook", json::Value::object(), true, "webhook", "webhook provider not implemented yet"},
      {"sms", json::Value::object(), true, "sms", "unknown provider type"},
      {"no chat, no token", json::Value::object(), true, "telegram", "telegram provider missing chatId"},
      {"chat true", {{"chatId", true}, {"token", kToken}}, true, "telegram", "invalid chatId type"},
      {"chat null", {{"chatId", nullptr}, {"token", kToken}}, true, "telegram", "invalid chatId type"},
      {"no token", {{"chatId", "42"}}, true, "telegram", "telegram provider has invalid or missing token"},
      {"masked token",
       {{"chatId", 42}, {"token", "***MASKED***"}},
       true,
       "telegram",
       "telegram provider has invalid or missing token"},
      {"refused token",
       {{"chatId", 42}, {"token", "999:refused-secret"}},
       true,
       "telegram",
       "failed to start Telegram bot: failed to create bot: getMe: Unauthorized (401)"},
      {"chat abc",
       {{"chatId", "abc"}, {"token", kSecondToken}},
       true,
       "telegram",
       "sendMessage: Bad Request: chat not found (400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name is also the provider's name, and names are unique, so two rows must not share
    // one.
    auto p = Create(c.name, c.config, c.enabled, c.type);
    const std::string got = TestError(p.ID);
    EXPECT_EQ(got, c.want);
    // The message of a failed start is shown to users, so the token it was tried with must not
    // appear in it.
    EXPECT_EQ(got.find("refused-secret"), std::string::npos);
  }
  // Unlike an update or a deletion, a test of an unknown id is an error: there is nothing it could
  // have tested.
  EXPECT_EQ(TestError("nobody"), "record not found");

  // A good one: the bot is not running (created disabled, then enabled without a token check by
  // the store), so the test starts it, sends the text and leaves it running.
  auto good = Create("good", {{"chatId", " -100123x"}, {"token", kToken}}, false);
  ASSERT_TRUE(db::UpdateNotificationProvider(*db_, good.ID, {.IsEnabled = true}).ok());
  // Makes sure that the test call below has to start the bot itself; with one already running,
  // that path would not be covered.
  ASSERT_FALSE(telegram_->HasBot(good.ID));
  EXPECT_EQ(TestError(good.ID), "ok");
  EXPECT_TRUE(telegram_->HasBot(good.ID));
  auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().token, kToken);
  // The chat was stored as " -100123x": the leading space and everything after the digits are
  // dropped, which leaves -100123.
  EXPECT_EQ(sent.back().Param("chat_id"), "-100123");
  EXPECT_EQ(sent.back().Text("text"), kTestMessage);
  // The test message goes out as plain text, without a parse mode.
  EXPECT_EQ(sent.back().Param("parse_mode"), "");
  // A second test uses the running bot without a restart.
  const size_t getMes = GetMes(kToken);
  EXPECT_EQ(TestError(good.ID), "ok");
  EXPECT_EQ(GetMes(kToken), getMes);
}

// The providers are of the email type, so no bot starts and the links can be looked at alone.
TEST_F(NotificationRecordsTest, ChannelsAndRulesKeepTheirLinksAsTheyChange) {
  auto a = Create("a", json::Value::object(), true, "email");
  auto b = Create("b", json::Value::object(), true, "email");
  db::NotificationChannel none{.Name = "none", .Description = "kept"};
  ASSERT_TRUE(service_->CreateChannel(none, {}).ok());
  // No ids given leaves Providers unset. Ids that match nothing, as in the next channel, give a
  // list that is set but empty; callers can tell the two apart.
  EXPECT_FALSE(none.Providers.has_value());
  db::NotificationChannel unknown{.Name = "unknown"};
  ASSERT_TRUE(service_->CreateChannel(unknown, {"nobody"}).ok());
  ASSERT_TRUE(unknown.Providers.has_value());
  EXPECT_TRUE(unknown.Providers->empty());
  db::NotificationChannel both{.Name = "both"};
  ASSERT_TRUE(service_->CreateChannel(both, {a.ID, "nobody", b.ID}).ok());
  // Three ids were given and "nobody" is skipped without an error, which leaves two links.
  EXPECT_EQ(both.Providers->size(), 2u);
  db::NotificationChannel dup{.Name = "both"};
  EXPECT_FALSE(service_->CreateChannel(dup, {}).ok());

  ASSERT_TRUE(service_->UpdateChannel(none.ID, "renamed", {b.ID}).ok());
  auto renamed = service_->GetChannelByID(none.ID);
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->Name, "renamed");
  // UpdateChannel takes a name and the links but no description, so the stored one must survive.
  EXPECT_EQ(renamed->Description, "kept");
  ASSERT_EQ(renamed->Providers->size(), 1u);
  EXPECT_EQ(renamed->Providers->front().ID, b.ID);
  ASSERT_TRUE(service_->UpdateChannel(both.ID, "both", {"nobody"}).ok());
  // The given ids replace the links, they are not added to them: with no match among them, the two
  // earlier links are gone.
  EXPECT_TRUE(service_->GetChannelByID(both.ID)->Providers->empty());
  // A missing channel is reported, whereas updating a missing provider passes silently.
  Status missing = service_->UpdateChannel("nobody", "x", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "record not found");
  EXPECT_FALSE(service_->UpdateChannel(both.ID, "renamed", {}).ok());  // the name is taken
  // The refused rename left the old name in place.
  EXPECT_EQ(service_->GetChannelByID(both.ID)->Name, "both");

  // Rules: created, then replaced whole, null, false and "" included.
  db::NotificationRule first{.ChannelID = none.ID, .IsEnabled = true, .Template = "Stopped {{programName}}"};
  ASSERT_TRUE(service_->UpsertRule("PROGRAM_STOP", first).ok());
  // Each field here is the empty value of its kind, to show that the upsert writes it and does not
  // read it as "not given".
  db::NotificationRule second{.ChannelID = std::nullopt, .IsEnabled = false, .Template = ""};
  ASSERT_TRUE(service_->UpsertRule("PROGRAM_STOP", second).ok());
  // Rules are keyed by their event, so the second call updates the first one's row. The ID and the
  // event are filled into the caller's record.
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Event, "PROGRAM_STOP");
  EXPECT_FALSE(second.ChannelID.has_value());
  EXPECT_FALSE(second.IsEnabled);
  EXPECT_EQ(second.Template, "");
  db::NotificationRule onChannel{.ChannelID = none.ID, .IsEnabled = true, .Template = "t"};
  ASSERT_TRUE(service_->UpsertRule("any text", onChannel).ok());
  // A channel id that matches no channel is accepted. The rule is then listed without a channel,
  // as the loop below checks.
  db::NotificationRule dangling{.ChannelID = "no-such-channel", .IsEnabled = true};
  ASSERT_TRUE(service_->UpsertRule("DEVICE_OFFLINE", dangling).ok());
  auto rules = service_->GetRules();
  ASSERT_TRUE(rules.ok());
  // PROGRAM_STOP was written twice and counts once, beside "any text" and DEVICE_OFFLINE.
  ASSERT_EQ(rules->size(), 3u);
  for (const auto& r : *rules) {
    if (r.Event == "any text") {
      // The channel is looked up when the rules are read, so it carries the name given by the
      // update, not the one it was created with.
      EXPECT_EQ(r.Channel->Name, "renamed");
    }
    if (r.Event == "DEVICE_OFFLINE") {
      EXPECT_FALSE(r.Channel.has_value());
    }
  }

  // Deleting a channel leaves its rules without a channel.
  ASSERT_TRUE(service_->DeleteChannel(none.ID).ok());
  EXPECT_TRUE(service_->DeleteChannel(none.ID).ok());
  // Read from the store, to show that the link itself is cleared in the row and not just hidden
  // when rules are listed.
  EXPECT_FALSE(db::FindNotificationRuleByEvent(*db_, "any text")->ChannelID.has_value());
  // Three channels were created, since the duplicate failed, and one is deleted.
  EXPECT_EQ(service_->GetChannels()->size(), 2u);
}

// Whatever has to seal or open a configuration fails without a key; the rest of the record
// operations go on working, with no registry either.
TEST_F(NotificationRecordsTest, TheDisabledInstanceKeepsTheRecordsButOpensNoConfiguration) {
  // Made by the fixture's working service, so the disabled one meets a record that is properly
  // sealed.
  auto stored = Create("stored", {{"token", kToken}, {"chatId", "1"}});
  // An empty key, the enabled flag set and no registry: the missing key outweighs the flag, and
  // Enabled() is false.
  NotificationService disabled(*db_, std::string(), true, nullptr);
  EXPECT_FALSE(disabled.Enabled());
  db::NotificationProvider p{.Name = "new", .Type = "telegram"};
  Status st = disabled.CreateProvider(p, json::Value::object());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "invalid key size: must be 16, 24, or 32 bytes");
  // Sealing comes before the insert, so the failed creation adds no row to the one above.
  EXPECT_EQ(db::ListNotificationProviders(*db_)->size(), 1u);
  EXPECT_EQ(disabled.MaskProviderConfig(stored), json::Parse(R"({"error":"failed to decrypt"})"));
  // Even an empty object has to be sealed, so giving any configuration fails here, while the next
  // update gives none and succeeds.
  EXPECT_EQ(disabled.UpdateProvider(stored.ID, {}, json::Value::object()).error().Message(),
            "invalid key size: must be 16, 24, or 32 bytes");
  EXPECT_TRUE(disabled.UpdateProvider(stored.ID, {.Name = "renamed", .IsEnabled = false}, std::nullopt).ok());
  // The enabled check comes before the configuration is opened, so the missing key shows up only
  // after the record is enabled again.
  EXPECT_EQ(disabled.TestProvider(stored.ID).error().Message(), "provider is disabled");
  ASSERT_TRUE(disabled.UpdateProvider(stored.ID, {.IsEnabled = true}, std::nullopt).ok());
  EXPECT_EQ(disabled.TestProvider(stored.ID).error().Message(),
            "failed to decrypt provider config: invalid key size: must be 16, 24, or 32 bytes");
  // Channels and rules hold nothing sealed and need no key.
  db::NotificationChannel ch{.Name = "c"};
  EXPECT_TRUE(disabled.CreateChannel(ch, {stored.ID}).ok());
  db::NotificationRule r{.ChannelID = ch.ID, .IsEnabled = true};
  EXPECT_TRUE(disabled.UpsertRule("PROGRAM_START", r).ok());
  EXPECT_TRUE(disabled.DeleteProvider(stored.ID).ok());
  EXPECT_TRUE(db::ListNotificationProviders(*db_)->empty());
}

}  // namespace
}  // namespace vm::notify
