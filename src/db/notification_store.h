#pragma once
// The notification records: providers (the delivery mechanisms, each with its configuration
// sealed), channels (named groups of providers, linked through "channel_providers") and rules
// (one per bus topic: which channel gets the topic's messages and the message template).
//
//   NotificationProvider p{.ID = NewRecordId(), .Name = "Bot", .Type = "telegram", .ConfigEncrypted = sealed};
//   if (Status st = InsertNotificationProvider(db, p); !st) ...;  // a name in use: the unique error
//   auto bots = ListEnabledNotificationProviders(db, "telegram");
//   auto channels = ListNotificationChannels(db);                   // each with its providers
//   auto rules = ListNotificationRules(db);                         // each with its channel, if any
//
// Rows whose deleted_at is set are skipped by every read; nothing here sets it: deletions remove
// rows for good, with their link rows. References (a link's ids, a rule's channel_id) are not
// enforced by the database: a rule may name a channel that does not exist.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

namespace tables {
inline constexpr std::string_view kNotificationProviders = "notification_providers";
inline constexpr std::string_view kNotificationChannels = "notification_channels";
inline constexpr std::string_view kChannelProviders = "channel_providers";
inline constexpr std::string_view kNotificationRules = "notification_rules";
}  // namespace tables

struct NotificationProvider {
  std::string ID{};               // UUID
  std::string Name{};             // unique
  std::string Type{};             // "telegram" delivers; "email", "webhook" and others are only stored
  std::string ConfigEncrypted{};  // the sealed configuration object; never part of the JSON form
  bool IsEnabled = true;          // a disabled provider sends nothing and runs no bot
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  static constexpr std::string_view TableName() { return tables::kNotificationProviders; }
  static const FieldTable<NotificationProvider>& Table();
  // "id", "name", "type", "isEnabled", "createdAt", "updatedAt": never the configuration.
  json::Value ToJson() const;
};

struct NotificationChannel {
  std::string ID{};    // UUID
  std::string Name{};  // unique
  std::string Description{};
  bool IsSystem = false;  // nothing sets it
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  // The linked providers, in no fixed order; nullopt when they were not loaded.
  std::optional<std::vector<NotificationProvider>> Providers{};

  static constexpr std::string_view TableName() { return tables::kNotificationChannels; }
  static const FieldTable<NotificationChannel>& Table();
  // "id", "name", "description", "isSystem", "createdAt", "updatedAt", "providers" (a list when
  // loaded, [] for none; null when not loaded).
  json::Value ToJson() const;
};

struct NotificationRule {
  std::string ID{};                              // UUID
  std::string Event{};                           // the bus topic; unique
  std::optional<std::string> ChannelID{};        // null: no channel
  std::optional<NotificationChannel> Channel{};  // loaded on request, without its providers
  bool IsEnabled = false;
  std::string Template{};  // the message with {{ key }} placeholders over the event's data
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  static constexpr std::string_view TableName() { return tables::kNotificationRules; }
  static const FieldTable<NotificationRule>& Table();
  // "id", "event", "channelId" (null for none), "channel" (only when loaded and found),
  // "isEnabled", "template", "createdAt", "updatedAt".
  json::Value ToJson() const;
};

// --- providers ---

// Inserts the row as given (IsEnabled false included; zero times become now). Fails on a
// duplicate id or name with the database's error.
Status InsertNotificationProvider(Database& db, NotificationProvider& p);
// Error "record not found" when no live provider has the id.
Result<NotificationProvider> FindNotificationProvider(Database& db, const std::string& id);
// Every live provider, in the order the database gives them.
Result<std::vector<NotificationProvider>> ListNotificationProviders(Database& db);
// The live providers among `ids` (unknown ids skipped), in the order the database gives them.
Result<std::vector<NotificationProvider>> FindNotificationProviders(Database& db, const std::vector<std::string>& ids);
// The live, enabled providers of one type, in the order the database gives them.
Result<std::vector<NotificationProvider>> ListEnabledNotificationProviders(Database& db, const std::string& type);

// The columns an update may set; each unset one stays. updated_at is set as well.
struct NotificationProviderUpdate {
  std::optional<std::string> Name{};
  std::optional<bool> IsEnabled{};
  std::optional<std::string> ConfigEncrypted{};
};
// No error when no live row has the id.
Status UpdateNotificationProvider(Database& db, const std::string& id, const NotificationProviderUpdate& update);
// Removes the provider's link rows and the row itself, in one transaction. An unknown id is no error.
Status DeleteNotificationProvider(Database& db, const std::string& id);

// --- channels ---

// Inserts the channel (zero times become now) and one link row per provider of `providerIds`
// that exists (the others are skipped), in one transaction; fills `c.Providers` with those read.
Status InsertNotificationChannel(Database& db, NotificationChannel& c, const std::vector<std::string>& providerIds);
// The live channel with its providers; Error "record not found" when there is none.
Result<NotificationChannel> FindNotificationChannel(Database& db, const std::string& id);
// Every live channel, each with its providers.
Result<std::vector<NotificationChannel>> ListNotificationChannels(Database& db);
// In one transaction: the name (and updated_at) set, then the links replaced by exactly the
// existing providers of `providerIds` (an empty list removes every link). "record not found",
// and nothing changed, when no live channel has the id.
Status UpdateNotificationChannel(Database& db, const std::string& id, const std::string& name,
                                 const std::vector<std::string>& providerIds);
// In one transaction: the channel's rules lose their channel (channel_id null), its link rows and
// the row itself go. An unknown id is no error.
Status DeleteNotificationChannel(Database& db, const std::string& id);

// --- rules ---

// Every rule, each with its channel when channel_id names a live one (without its providers).
Result<std::vector<NotificationRule>> ListNotificationRules(Database& db);
// The rule of a topic (its channel not loaded); Error "record not found" when there is none.
Result<NotificationRule> FindNotificationRuleByEvent(Database& db, const std::string& event);
// Inserts the rule as given (zero times become now). Fails on a duplicate id or event.
Status InsertNotificationRule(Database& db, NotificationRule& r);
// Sets channel_id (null included), is_enabled, template and updated_at of the rule with the id;
// `r` then holds the stored rule. "record not found" when there is none.
Status UpdateNotificationRule(Database& db, const std::string& id, NotificationRule& r);

}  // namespace vm::db
