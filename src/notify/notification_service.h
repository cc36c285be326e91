#pragma once
// The notification subsystem as start-up builds it: the key that seals the providers'
// configurations, the service that keeps the records under it, and the registry of the Telegram
// bots, whose enabled providers start at once when notifications are on.
//
//   auto floor = notify::InitService({.db = db, .plans = plans, .config = cfg.Notifications});
//   floor->service->Enabled();              // notifications.enabled as read at start-up
//   auto sealed = floor->service->EncryptConfig(json::Map({{"token", t}, {"chatId", "-100123"}}));
//   floor->telegram->SendMessage(providerId, -100123, "🚨 ...");  // telegram is null when disabled
//   floor->Stop();                          // every bot stopped, every task joined
//
// Without a usable key the service is the disabled instance: it has no key and no bot registry,
// every sealing and opening of a configuration fails with the key-size error, and the records can
// still be read and changed.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/json.h"
#include "db/notification_store.h"
#include "notify/bot_api.h"
#include "notify/dispatcher.h"
#include "notify/notification_key.h"
#include "notify/rate_limiter.h"
#include "notify/telegram_provider.h"

namespace vm::db {
class Database;
}
namespace vm::scheduling {
class ActivePlanService;
}

namespace vm::notify {

// The provider type that delivers.
inline constexpr const char* kTelegramType = "telegram";

class NotificationService {
 public:
  // `key`: 16, 24 or 32 bytes, or empty for the disabled instance (which is never enabled).
  NotificationService(db::Database& db, std::string key, bool enabled, TelegramProvider* telegram);

  // notifications.enabled as read at start-up; false in the disabled instance.
  bool Enabled() const { return enabled_; }
  bool Disabled() const { return key_.empty(); }
  db::Database& Db() const { return db_; }
  // The bot registry; null in the disabled instance.
  TelegramProvider* Telegram() const { return telegram_; }

  // The configuration object as compact JSON (keys ascending), sealed under the key.
  Result<std::string> EncryptConfig(const json::Value& config) const;
  // The reverse: a text-keyed object (numbers as doubles); the sealing's errors unchanged, a text
  // that is not a JSON object a decoding error.
  Result<json::Value> DecryptConfig(const std::string& sealed) const;

  // Providers. A bot is started for an enabled "telegram" provider with a token on create, and
  // restarted (or stopped, when disabled) on every update; a bot that fails to start does not fail
  // the operation. notifications.enabled is not consulted: these are the grower's own acts.
  Result<db::NotificationProvider> GetProviderByID(const std::string& id) const;
  // Fills the record's ID (when empty) and times; nothing is stored when sealing fails.
  Status CreateProvider(db::NotificationProvider& provider, const json::Value& config);
  // `columns`: Name and IsEnabled as the caller gives them (ConfigEncrypted is ignored). `config`
  // replaces the stored one whole, except that a secret sent back empty or masked keeps its stored
  // value. An unknown id changes nothing and is no error.
  Status UpdateProvider(const std::string& id, db::NotificationProviderUpdate columns,
                        const std::optional<json::Value>& config);
  // Stops its bot, then deletes its links and the row for good; an unknown id is no error.
  Status DeleteProvider(const std::string& id);
  // Sends the test text through the provider's bot, starting the bot (and leaving it running)
  // when none runs.
  Status TestProvider(const std::string& id);
  // The configuration for display: every non-empty secret masked; {"error":"failed to decrypt"}
  // when it cannot be opened.
  json::Value MaskProviderConfig(const db::NotificationProvider& provider) const;

  // Channels, each with its providers; rules, each with its channel (without its providers).
  Result<std::vector<db::NotificationChannel>> GetChannels() const;
  Result<db::NotificationChannel> GetChannelByID(const std::string& id) const;
  // Unknown provider ids are skipped; `Providers` is null when none were named.
  Status CreateChannel(db::NotificationChannel& channel, const std::vector<std::string>& providerIds);
  Status UpdateChannel(const std::string& id, const std::string& name, const std::vector<std::string>& providerIds);
  Status DeleteChannel(const std::string& id);
  Result<std::vector<db::NotificationRule>> GetRules() const;
  // Creates the event's rule or replaces its channel, flag and template; `rule` then holds the
  // stored rule. Neither the event nor the channel id is checked.
  Status UpsertRule(const std::string& event, db::NotificationRule& rule);

 private:
  Status TestTelegramProvider(const db::NotificationProvider& provider);

  db::Database& db_;
  const std::string key_;
  const bool enabled_;
  TelegramProvider* const telegram_;
};

// What a test sends.
inline constexpr const char* kTestMessage =
    "🧪 Test notification from VornaMarks\n\nIf you see this message, your Telegram provider is configured "
    "correctly!";
// The configuration's secrets, masked whenever a configuration is shown.
inline constexpr const char* kSecretKeys[] = {"token", "password", "authHeader"};

// The configuration's "token" when it is a text, else "".
std::string ConfigToken(const json::Value& config);
// A token a bot can be started with: not empty and not the mask a client sent back.
bool UsableToken(const std::string& token);
// The text elements of the configuration's "whitelist", in order, when it is a list; others left out.
std::vector<std::string> ConfigWhitelist(const json::Value& config);

// What InitService builds, released in the reverse order of its members.
struct NotificationFloor {
  std::unique_ptr<TelegramProvider> telegram;  // null in the disabled instance
  std::unique_ptr<NotificationService> service;
  // Both null in the disabled instance. The limiter's cleanup task is stopped by its destructor.
  std::unique_ptr<RateLimiter> limiter;
  std::shared_ptr<Dispatcher> dispatcher;

  // Stops every bot: its poll, its menu call and its requests in flight end, its tasks are joined.
  void Stop();
};

struct InitOptions {
  db::Database& db;
  scheduling::ActivePlanService& plans;  // what the bots' "/status" and "/stop" read and stop
  config::NotificationConfig config;
  std::filesystem::path keyFile = kNotificationKeyPath;
  // The Bot API's base and its DNS-over-HTTPS resolver; empty: VM_TELEGRAM_API_URL and VM_DOH_URL.
  BotApiOptions api = {};
  // The bus whose events the dispatcher turns into messages; null: the process-wide one.
  bus::EventBus* bus = nullptr;
  RateLimiter::Options limits = {};  // 60 s, 5
};

// Resolves the key (notification_key.h) and builds the service, the registry, the rate limiter and
// the dispatcher, which it subscribes whatever notifications.enabled says; with
// notifications.enabled, starts the bot of every enabled "telegram" provider, one after another,
// each start waiting for its token check. Logs what it did; never fails.
std::unique_ptr<NotificationFloor> InitService(InitOptions options);

}  // namespace vm::notify
