#include "notify/notification_service.h"

#include <fmt/format.h>

#include <utility>

#include "core/crypto.h"
#include "core/log.h"
#include "core/web_fetch.h"
#include "db/notification_store.h"

namespace vm::notify {

NotificationService::NotificationService(db::Database& db, std::string key, bool enabled, TelegramProvider* telegram)
    : db_(db), key_(std::move(key)), enabled_(enabled && !key_.empty()), telegram_(telegram) {}

Result<std::string> NotificationService::EncryptConfig(const json::Value& config) const {
  json::Value sorted = config;
  json::SortKeys(sorted);
  auto text = json::TryDump(sorted);
  if (!text) return text.error();
  return crypto::Encrypt(*text, key_);
}

Result<json::Value> NotificationService::DecryptConfig(const std::string& sealed) const {
  auto plain = crypto::Decrypt(sealed, key_);
  if (!plain) return plain.error();
  std::string why;
  auto config = json::TryParse(*plain, &why);
  if (!config) return Error("decode provider config: " + why);
  if (!config->is_object()) return Error("decode provider config: not an object");
  return std::move(*config);
}

std::string ConfigToken(const json::Value& config) {
  const std::string* token = json::StringMember(config, "token");
  return token == nullptr ? std::string() : *token;
}

bool UsableToken(const std::string& token) { return !token.empty() && token != kMaskedToken; }

std::vector<std::string> ConfigWhitelist(const json::Value& config) {
  std::vector<std::string> out;
  if (const json::Value* list = json::ArrayMember(config, "whitelist"))
    for (const auto& id : *list)
      if (id.is_string()) out.push_back(id.get<std::string>());
  return out;
}

void NotificationFloor::Stop() {
  if (telegram) telegram->Shutdown();
}

namespace {

// The bots of the enabled Telegram providers, one after another on the start-up thread.
void AutoStartBots(NotificationService& service, TelegramProvider& telegram) {
  auto providers = db::ListEnabledNotificationProviders(service.Db(), kTelegramType);
  if (!providers) {
    log::Error("Failed to fetch Telegram providers for auto-start", {{"error", providers.error()}});
    return;
  }
  log::Info(fmt::format("Auto-starting {} enabled Telegram provider(s)...", providers->size()));
  for (const auto& p : *providers) {
    auto config = service.DecryptConfig(p.ConfigEncrypted);
    if (!config) {
      log::Error("Failed to decrypt provider config during startup",
                 {{"providerID", p.ID}, {"name", p.Name}, {"error", config.error()}});
      continue;
    }
    const std::string token = ConfigToken(*config);
    if (!UsableToken(token)) {
      log::Error("Telegram provider missing valid token during startup", {{"providerID", p.ID}, {"name", p.Name}});
      continue;
    }
    if (Status st = telegram.StartBot(p.ID, token, ConfigWhitelist(*config)); !st) {
      log::Error("Failed to start Telegram bot during startup",
                 {{"providerID", p.ID}, {"name", p.Name}, {"error", st.error()}});
    } else {
      log::Info("Successfully started Telegram bot", {{"providerID", p.ID}, {"name", p.Name}});
    }
  }
}

}  // namespace

std::unique_ptr<NotificationFloor> InitService(InitOptions options) {
  auto floor = std::make_unique<NotificationFloor>();
  const auto disabled = [&] {
    floor->service = std::make_unique<NotificationService>(options.db, std::string(), false, nullptr);
    return std::move(floor);
  };

  const std::string hex = EnsureEncryptionKey(options.config.EncryptionKey, options.keyFile);
  if (hex.empty()) {
    log::Error(
        "🚨 Notification encryption key is missing and could not be generated! Notification service will be "
        "DISABLED.");
    return disabled();
  }
  // A configured key that cannot be used never falls back to the key file.
  auto key = HexDecode(hex);
  if (!key) {
    log::Error("🚨 Invalid encryption key format or size! Notification service will be DISABLED.",
               {{"error", key.error()}});
    return disabled();
  }
  if (!UsableKeySize(key->size())) {
    log::Error("🚨 Invalid encryption key format or size! Notification service will be DISABLED.");
    return disabled();
  }

  BotApiOptions api = std::move(options.api);
  if (api.apiBase.empty()) api.apiBase = web::BaseUrl(web::kTelegramApiUrl);
  if (api.dohBase.empty()) api.dohBase = web::BaseUrl(web::kDohUrl);
  floor->telegram = std::make_unique<TelegramProvider>(
      TelegramProvider::Options{.db = options.db, .plans = options.plans, .api = std::move(api)});
  floor->service =
      std::make_unique<NotificationService>(options.db, std::move(*key), options.config.Enabled, floor->telegram.get());
  if (floor->service->Enabled()) AutoStartBots(*floor->service, *floor->telegram);
  log::Info("NotificationService initialized", {{"enabled", json::Value(floor->service->Enabled())}});
  return floor;
}

}  // namespace vm::notify
