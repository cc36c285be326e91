/*
 * Keeps provider configurations sealed in the database and keeps the running Telegram bots in step
 * with them. A configuration is sorted, dumped and encrypted on its way in; on its way out it is
 * decrypted either for use or to be shown with its secrets masked. Changes are written to the
 * database first and applied to the bots afterwards, so the stored record stays the reference if a
 * bot cannot start. InitService builds the parts in order of dependency and, when no usable key
 * exists, returns a floor that holds nothing but a disabled service.
 */
#include "notify/notification_service.h"

#include <fmt/format.h>

#include <utility>

#include "core/bus.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/web_fetch.h"
#include "db/notification_store.h"
#include "db/record_helpers.h"
#include "notify/templates.h"

namespace vm::notify {

// enabled_ is computed from the member key_, since the parameter has been moved from by then; key_
// must therefore be declared before enabled_ in the class. An empty key forces the service off
// whatever `enabled` says.
NotificationService::NotificationService(db::Database& db, std::string key, bool enabled, TelegramProvider* telegram)
    : db_(db), key_(std::move(key)), enabled_(enabled && !key_.empty()), telegram_(telegram) {}

Result<std::string> NotificationService::EncryptConfig(const json::Value& config) const {
  // SortKeys works in place, so it gets a copy and the caller's object keeps its order. Sorting
  // makes the sealed text independent of the order in which the client sent the members.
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
  // Callers look members up by name straight away, so valid JSON of another shape, such as a list,
  // is refused here.
  if (!config->is_object()) return Error("decode provider config: not an object");
  return std::move(*config);
}

Result<db::NotificationProvider> NotificationService::GetProviderByID(const std::string& id) const {
  return db::FindNotificationProvider(db_, id);
}

namespace {

// The bot of an enabled Telegram provider, (re)started when its configuration holds a token. A
// failure is the provider test's to show (it starts the bot again and answers the cause), not the
// record change's.
void StartBotFor(TelegramProvider* telegram, const db::NotificationProvider& p, const json::Value& config) {
  if (telegram == nullptr) return;
  const std::string token = ConfigToken(config);
  // With an empty or masked token nothing is started, and a bot already running for this provider
  // is left as it is.
  if (!UsableToken(token)) return;
  (void)telegram->StartBot(p.ID, token, ConfigWhitelist(config));
}

// True only for a string member that is present. A missing key or a value of another kind gives
// false, so it is not taken as a request to keep the old secret.
bool IsMaskedOrEmpty(const json::Value& config, const char* key) {
  const std::string* s = json::StringMember(config, key);
  return s != nullptr && (s->empty() || *s == kMaskedToken);
}

}  // namespace

Status NotificationService::CreateProvider(db::NotificationProvider& p, const json::Value& config) {
  if (p.ID.empty()) p.ID = db::NewRecordId();
  auto sealed = EncryptConfig(config);
  if (!sealed) return sealed.error();
  p.ConfigEncrypted = std::move(*sealed);
  // The record is inserted before the bot starts, so a failed insert leaves no bot running for a
  // provider that does not exist.
  if (Status st = db::InsertNotificationProvider(db_, p); !st) return st;
  if (p.Type == kTelegramType && p.IsEnabled) StartBotFor(telegram_, p, config);
  return {};
}

Status NotificationService::UpdateProvider(const std::string& id, db::NotificationProviderUpdate columns,
                                           const std::optional<json::Value>& config) {
  // The sealed text may come only from `config`. Whatever the caller put in this column is
  // dropped, and without a `config` the column stays unset.
  columns.ConfigEncrypted.reset();
  if (config) {
    json::Value given = *config;
    if (auto stored = db::FindNotificationProvider(db_, id)) {
      if (auto old = DecryptConfig(stored->ConfigEncrypted)) {
        for (const char* key : kSecretKeys) {
          const std::string* kept = json::StringMember(*old, key);
          // Clients see secrets only as the mask and may send it back. If the stored token is
          // "abc" and the given one is the mask or "", "abc" is put back before sealing; a given
          // "xyz" replaces it. The new configuration otherwise replaces the old one whole, so a
          // key that is left out is not restored.
          if (IsMaskedOrEmpty(given, key) && kept != nullptr && !kept->empty()) given[key] = *kept;
        }
      }
    }
    auto sealed = EncryptConfig(given);
    if (!sealed) return sealed.error();
    columns.ConfigEncrypted = std::move(*sealed);
  }
  if (Status st = db::UpdateNotificationProvider(db_, id, columns); !st) return st;

  // The bot is adjusted from the record as now stored, since the update may have carried only some
  // of the columns. From here on the result is success whatever happens to the bot, because the
  // change itself has been saved.
  auto p = db::FindNotificationProvider(db_, id);
  if (!p || p->Type != kTelegramType || telegram_ == nullptr) return {};
  if (!p->IsEnabled) {
    (void)telegram_->StopBot(p->ID);  // "bot not found" is what a stopped provider has
    return {};
  }
  auto opened = DecryptConfig(p->ConfigEncrypted);
  if (!opened) {
    log::Error("Failed to decrypt provider config during hot reload", {{"id", id}, {"error", opened.error()}});
    return {};
  }
  StartBotFor(telegram_, *p, *opened);
  return {};
}

Status NotificationService::DeleteProvider(const std::string& id) {
  // The bot is stopped before its record goes. The result is ignored, so a provider without a
  // running bot can be deleted too.
  if (telegram_ != nullptr) (void)telegram_->StopBot(id);
  return db::DeleteNotificationProvider(db_, id);
}

Status NotificationService::TestProvider(const std::string& id) {
  auto p = GetProviderByID(id);
  if (!p) return p.error();
  // Checked before the type, so a disabled provider gives this answer even when its type is not
  // supported.
  if (!p->IsEnabled) return Error("provider is disabled");
  if (p->Type == kTelegramType) return TestTelegramProvider(*p);
  if (p->Type == "email") return Error("email provider not implemented yet");
  if (p->Type == "webhook") return Error("webhook provider not implemented yet");
  return Error("unknown provider type");
}

Status NotificationService::TestTelegramProvider(const db::NotificationProvider& p) {
  auto config = DecryptConfig(p.ConfigEncrypted);
  if (!config) return Error::Wrap("failed to decrypt provider config: ", config.error());
  const json::Value* chat = json::Member(*config, "chatId");
  if (chat == nullptr) return Error("telegram provider missing chatId");
  const std::optional<int64_t> chatId = ChatIdOf(*chat);
  if (!chatId) return Error("invalid chatId type");
  // The chat id and the token are both checked before a bot is touched, so a faulty configuration
  // does not start one.
  const std::string token = ConfigToken(*config);
  if (!UsableToken(token)) return Error("telegram provider has invalid or missing token");
  // The disabled instance never gets this far: its configurations cannot be opened.
  if (telegram_ == nullptr) return Error("bot not found: " + p.ID);
  // A bot that is already there is used as it stands; the token and the whitelist read above
  // matter only when one has to be started.
  if (!telegram_->HasBot(p.ID)) {
    if (Status st = telegram_->StartBot(p.ID, token, ConfigWhitelist(*config)); !st)
      return Error::Wrap("failed to start Telegram bot: ", st.error());
  }
  return telegram_->SendMessage(p.ID, *chatId, kTestMessage);
}

// Works on a freshly decrypted copy, so the stored record is not changed. A configuration that
// cannot be opened becomes an object with an "error" member, which lets a provider list still be
// answered in full. Empty secrets stay empty, so a reader can tell "not set" from "set but
// hidden".
json::Value NotificationService::MaskProviderConfig(const db::NotificationProvider& p) const {
  auto config = DecryptConfig(p.ConfigEncrypted);
  if (!config) return json::Value{{"error", "failed to decrypt"}};
  for (const char* key : kSecretKeys) {
    const std::string* s = json::StringMember(*config, key);
    if (s != nullptr && !s->empty()) (*config)[key] = kMaskedToken;
  }
  return std::move(*config);
}

Result<std::vector<db::NotificationChannel>> NotificationService::GetChannels() const {
  return db::ListNotificationChannels(db_);
}

Result<db::NotificationChannel> NotificationService::GetChannelByID(const std::string& id) const {
  return db::FindNotificationChannel(db_, id);
}

Status NotificationService::CreateChannel(db::NotificationChannel& c, const std::vector<std::string>& providerIds) {
  if (c.ID.empty()) c.ID = db::NewRecordId();
  if (Status st = db::InsertNotificationChannel(db_, c, providerIds); !st) return st;
  if (providerIds.empty()) c.Providers.reset();  // none were asked for, so none were read
  return {};
}

Status NotificationService::UpdateChannel(const std::string& id, const std::string& name,
                                          const std::vector<std::string>& providerIds) {
  return db::UpdateNotificationChannel(db_, id, name, providerIds);
}

Status NotificationService::DeleteChannel(const std::string& id) { return db::DeleteNotificationChannel(db_, id); }

Result<std::vector<db::NotificationRule>> NotificationService::GetRules() const {
  return db::ListNotificationRules(db_);
}

Status NotificationService::UpsertRule(const std::string& event, db::NotificationRule& rule) {
  auto found = db::FindNotificationRuleByEvent(db_, event);
  if (!found) {
    // Only "not found" leads to an insert. Another database error is returned as it is, because
    // treating it as a missing rule could add a second rule for the same event.
    if (!db::IsRecordNotFound(found.error())) return found.error();
    rule.ID = db::NewRecordId();
    rule.Event = event;
    rule.Channel.reset();
    return db::InsertNotificationRule(db_, rule);
  }
  // The rule refers to its channel through ChannelID; the attached channel object is cleared
  // before the write on both paths.
  rule.Channel.reset();
  return db::UpdateNotificationRule(db_, found->ID, rule);
}

std::string ConfigToken(const json::Value& config) {
  const std::string* token = json::StringMember(config, "token");
  return token == nullptr ? std::string() : *token;
}

// The mask is refused as well as the empty string, so the placeholder shown to clients is never
// used as a real token.
bool UsableToken(const std::string& token) { return !token.empty() && token != kMaskedToken; }

// Entries that are not strings are skipped without an error: ["12", 34] gives just "12". A missing
// list gives an empty vector.
std::vector<std::string> ConfigWhitelist(const json::Value& config) {
  std::vector<std::string> out;
  if (const json::Value* list = json::ArrayMember(config, "whitelist"))
    for (const auto& id : *list)
      if (id.is_string()) out.push_back(id.get<std::string>());
  return out;
}

void NotificationFloor::Stop() {
  // A disabled floor has no Telegram provider, hence the check.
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
  // Each provider is handled on its own: one that cannot be opened, has no usable token or fails
  // to start is logged, and the loop goes on with the next.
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

// The key is settled before anything else is built, even when the configuration turns
// notifications off, so that providers can still be managed and sealed. A floor is returned on
// every path; callers tell the outcome from service->Enabled() and not from a null result.
std::unique_ptr<NotificationFloor> InitService(InitOptions options) {
  auto floor = std::make_unique<NotificationFloor>();
  // Moves the floor out, so it can be used once and its result must be returned at once. The
  // dispatcher, limiter and Telegram provider stay null and nothing is subscribed to the bus.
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
  // Valid hexadecimal is not enough: 64 digits decode to 32 bytes and pass, while 20 digits decode
  // to 10 bytes and disable the service.
  if (!UsableKeySize(key->size())) {
    log::Error("🚨 Invalid encryption key format or size! Notification service will be DISABLED.");
    return disabled();
  }

  BotApiOptions api = std::move(options.api);
  // Only empty addresses are filled in, so a caller can direct either one elsewhere through the
  // options.
  if (api.apiBase.empty()) api.apiBase = web::BaseUrl(web::kTelegramApiUrl);
  if (api.dohBase.empty()) api.dohBase = web::BaseUrl(web::kDohUrl);
  // The order below matters: the service takes a raw pointer to this provider, and the dispatcher
  // refers to the service, the provider and the limiter. They live on the heap, so those
  // references stay valid when the floor's pointer is handed to the caller.
  floor->telegram = std::make_unique<TelegramProvider>(
      TelegramProvider::Options{.db = options.db, .plans = options.plans, .api = std::move(api)});
  floor->service =
      std::make_unique<NotificationService>(options.db, std::move(*key), options.config.Enabled, floor->telegram.get());
  floor->limiter = std::make_unique<RateLimiter>(options.limits);
  // Has to be a shared_ptr before Subscribe runs, since the handlers take their weak pointer from
  // it.
  floor->dispatcher = std::make_shared<Dispatcher>(*floor->service, floor->telegram.get(), *floor->limiter);
  floor->dispatcher->Subscribe(options.bus != nullptr ? *options.bus : bus::GetBus());
  // The dispatcher is subscribed in either case, but bots are started here only for an enabled
  // service. This comes last because starting a bot needs the service to open its configuration.
  if (floor->service->Enabled()) AutoStartBots(*floor->service, *floor->telegram);
  log::Info("NotificationService initialized", {{"enabled", json::Value(floor->service->Enabled())}});
  return floor;
}

}  // namespace vm::notify
