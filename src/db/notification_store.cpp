#include "db/notification_store.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/database.h"
#include "db/record_helpers.h"
#include "db/sql_values.h"

namespace vm::db {

json::Value NotificationProvider::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["type"] = Type;
  v["isEnabled"] = IsEnabled;
  v["createdAt"] = FormatJsonTime(CreatedAt);
  v["updatedAt"] = FormatJsonTime(UpdatedAt);
  return v;
}

json::Value NotificationChannel::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["description"] = Description;
  v["isSystem"] = IsSystem;
  v["createdAt"] = FormatJsonTime(CreatedAt);
  v["updatedAt"] = FormatJsonTime(UpdatedAt);
  if (Providers) {
    json::Value list = json::Value::array();
    for (const auto& p : *Providers) list.push_back(p.ToJson());
    v["providers"] = std::move(list);
  } else {
    v["providers"] = nullptr;
  }
  return v;
}

json::Value NotificationRule::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["event"] = Event;
  v["channelId"] = ChannelID ? json::Value(*ChannelID) : json::Value(nullptr);
  if (Channel) v["channel"] = Channel->ToJson();
  v["isEnabled"] = IsEnabled;
  v["template"] = Template;
  v["createdAt"] = FormatJsonTime(CreatedAt);
  v["updatedAt"] = FormatJsonTime(UpdatedAt);
  return v;
}

namespace {

constexpr const char* kProviderColumns = "id, name, type, config_encrypted, is_enabled, created_at, updated_at";
constexpr const char* kChannelColumns = "id, name, description, is_system, created_at, updated_at";
constexpr const char* kRuleColumns = "id, event, channel_id, is_enabled, template, created_at, updated_at";

// "a, b" as "t.a, t.b".
std::string Qualified(std::string_view columns, const std::string& table) {
  std::string out = table;
  for (char c : columns) {
    out += c;
    if (c == ' ') out += table;
  }
  return out;
}

// The columns of kProviderColumns, from column `at` on.
NotificationProvider ReadProviderRow(const SQLite::Statement& q, int at = 0) {
  NotificationProvider p;
  p.ID = ReadText(q.getColumn(at));
  p.Name = ReadText(q.getColumn(at + 1));
  p.Type = ReadText(q.getColumn(at + 2));
  p.ConfigEncrypted = ReadText(q.getColumn(at + 3));
  p.IsEnabled = ReadBool(q.getColumn(at + 4));
  p.CreatedAt = ReadTime(q.getColumn(at + 5));
  p.UpdatedAt = ReadTime(q.getColumn(at + 6));
  return p;
}

// The columns of kChannelColumns, from column `at` on.
NotificationChannel ReadChannelRow(const SQLite::Statement& q, int at = 0) {
  NotificationChannel c;
  c.ID = ReadText(q.getColumn(at));
  c.Name = ReadText(q.getColumn(at + 1));
  c.Description = ReadText(q.getColumn(at + 2));
  c.IsSystem = ReadBool(q.getColumn(at + 3));
  c.CreatedAt = ReadTime(q.getColumn(at + 4));
  c.UpdatedAt = ReadTime(q.getColumn(at + 5));
  return c;
}

NotificationRule ReadRuleRow(const SQLite::Statement& q) {
  NotificationRule r;
  r.ID = ReadText(q.getColumn(0));
  r.Event = ReadText(q.getColumn(1));
  if (!q.getColumn(2).isNull()) r.ChannelID = q.getColumn(2).getString();
  r.IsEnabled = ReadBool(q.getColumn(3));
  r.Template = ReadText(q.getColumn(4));
  r.CreatedAt = ReadTime(q.getColumn(5));
  r.UpdatedAt = ReadTime(q.getColumn(6));
  return r;
}

void StampNotificationTimes(Time& created, Time& updated) {
  const Time now = Now();
  if (IsZeroTime(created)) created = now;
  if (IsZeroTime(updated)) updated = now;
}

std::vector<NotificationProvider> SelectProviders(SQLite::Database& c, const std::string& where,
                                                  const std::vector<std::string>& values) {
  SQLite::Statement q(c, std::string("SELECT ") + kProviderColumns +
                             " FROM notification_providers WHERE deleted_at IS NULL" +
                             (where.empty() ? "" : " AND " + where));
  for (size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i + 1), values[i]);
  std::vector<NotificationProvider> out;
  while (q.executeStep()) out.push_back(ReadProviderRow(q));
  return out;
}

// The live providers among `ids`, one statement per 500 distinct ids (well below SQLite's limit of
// bound values).
std::vector<NotificationProvider> SelectProvidersById(SQLite::Database& c, const std::vector<std::string>& ids) {
  const std::set<std::string> distinct(ids.begin(), ids.end());
  const std::vector<std::string> unique(distinct.begin(), distinct.end());
  constexpr size_t kChunk = 500;
  std::vector<NotificationProvider> out;
  for (size_t first = 0; first < unique.size(); first += kChunk) {
    const size_t n = std::min(kChunk, unique.size() - first);
    std::string marks;
    for (size_t k = 0; k < n; ++k) marks += k == 0 ? "?" : ", ?";
    auto part = SelectProviders(c, "id IN (" + marks + ")",
                                std::vector<std::string>(unique.begin() + static_cast<std::ptrdiff_t>(first),
                                                         unique.begin() + static_cast<std::ptrdiff_t>(first + n)));
    for (auto& p : part) out.push_back(std::move(p));
  }
  return out;
}

// channel id -> its live providers, for every channel that has links; one statement.
std::map<std::string, std::vector<NotificationProvider>> SelectLinkedProviders(SQLite::Database& c,
                                                                               const std::string* channelId) {
  std::string sql = "SELECT l.notification_channel_id, " + Qualified(kProviderColumns, "p.");
  sql +=
      " FROM channel_providers l JOIN notification_providers p ON p.id = l.notification_provider_id"
      " WHERE p.deleted_at IS NULL";
  if (channelId != nullptr) sql += " AND l.notification_channel_id = ?";
  SQLite::Statement q(c, sql);
  if (channelId != nullptr) q.bind(1, *channelId);
  std::map<std::string, std::vector<NotificationProvider>> out;
  while (q.executeStep()) out[ReadText(q.getColumn(0))].push_back(ReadProviderRow(q, 1));
  return out;
}

void InsertChannelLinks(SQLite::Database& c, const std::string& channelId,
                        const std::vector<NotificationProvider>& providers) {
  SQLite::Statement q(
      c, "INSERT INTO channel_providers (notification_channel_id, notification_provider_id) VALUES (?, ?)");
  for (const auto& p : providers) {
    q.reset();
    q.bind(1, channelId);
    q.bind(2, p.ID);
    q.exec();
  }
}

void ExecById(SQLite::Database& c, const char* sql, const std::string& id) {
  SQLite::Statement q(c, sql);
  q.bind(1, id);
  q.exec();
}

}  // namespace

// --- providers ---

Status InsertNotificationProvider(Database& db, NotificationProvider& p) {
  StampNotificationTimes(p.CreatedAt, p.UpdatedAt);
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("INSERT INTO notification_providers (") + kProviderColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, p.ID);
    q.bind(2, p.Name);
    q.bind(3, p.Type);
    q.bind(4, p.ConfigEncrypted);
    q.bind(5, p.IsEnabled ? 1 : 0);
    BindTime(q, 6, p.CreatedAt);
    BindTime(q, 7, p.UpdatedAt);
    q.exec();
  });
}

Result<NotificationProvider> FindNotificationProvider(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<NotificationProvider> {
    auto rows = SelectProviders(c, "id = ? LIMIT 1", {id});
    if (rows.empty()) return Error(std::string(kRecordNotFound));
    return std::move(rows.front());
  });
}

Result<std::vector<NotificationProvider>> ListNotificationProviders(Database& db) {
  return db.Try([](SQLite::Database& c) { return SelectProviders(c, "", {}); });
}

Result<std::vector<NotificationProvider>> FindNotificationProviders(Database& db, const std::vector<std::string>& ids) {
  return db.Try([&](SQLite::Database& c) { return SelectProvidersById(c, ids); });
}

Result<std::vector<NotificationProvider>> ListEnabledNotificationProviders(Database& db, const std::string& type) {
  return db.Try([&](SQLite::Database& c) { return SelectProviders(c, "type = ? AND is_enabled = 1", {type}); });
}

Status UpdateNotificationProvider(Database& db, const std::string& id, const NotificationProviderUpdate& update) {
  std::string set;
  if (update.Name) set += "name = ?, ";
  if (update.IsEnabled) set += "is_enabled = ?, ";
  if (update.ConfigEncrypted) set += "config_encrypted = ?, ";
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, "UPDATE notification_providers SET " + set + "updated_at = ? WHERE id = ? AND deleted_at IS NULL");
    int i = 1;
    if (update.Name) q.bind(i++, *update.Name);
    if (update.IsEnabled) q.bind(i++, *update.IsEnabled ? 1 : 0);
    if (update.ConfigEncrypted) q.bind(i++, *update.ConfigEncrypted);
    BindTime(q, i++, Now());
    q.bind(i, id);
    q.exec();
  });
}

Status DeleteNotificationProvider(Database& db, const std::string& id) {
  return db.Transaction([&](SQLite::Database& c) {
    ExecById(c, "DELETE FROM channel_providers WHERE notification_provider_id = ?", id);
    ExecById(c, "DELETE FROM notification_providers WHERE id = ?", id);
  });
}

// --- channels ---

Status InsertNotificationChannel(Database& db, NotificationChannel& ch, const std::vector<std::string>& providerIds) {
  StampNotificationTimes(ch.CreatedAt, ch.UpdatedAt);
  std::vector<NotificationProvider> providers;
  Status st = db.Transaction([&](SQLite::Database& c) {
    if (!providerIds.empty()) providers = SelectProvidersById(c, providerIds);
    SQLite::Statement q(
        c, std::string("INSERT INTO notification_channels (") + kChannelColumns + ") VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, ch.ID);
    q.bind(2, ch.Name);
    q.bind(3, ch.Description);
    q.bind(4, ch.IsSystem ? 1 : 0);
    BindTime(q, 5, ch.CreatedAt);
    BindTime(q, 6, ch.UpdatedAt);
    q.exec();
    InsertChannelLinks(c, ch.ID, providers);
  });
  if (st) ch.Providers = std::move(providers);
  return st;
}

Result<NotificationChannel> FindNotificationChannel(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<NotificationChannel> {
    SQLite::Statement q(c, std::string("SELECT ") + kChannelColumns +
                               " FROM notification_channels WHERE id = ? AND deleted_at IS NULL LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    NotificationChannel ch = ReadChannelRow(q);
    auto linked = SelectLinkedProviders(c, &ch.ID);
    ch.Providers = std::move(linked[ch.ID]);
    return ch;
  });
}

Result<std::vector<NotificationChannel>> ListNotificationChannels(Database& db) {
  return db.Try([](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("SELECT ") + kChannelColumns + " FROM notification_channels WHERE deleted_at IS NULL");
    std::vector<NotificationChannel> out;
    while (q.executeStep()) out.push_back(ReadChannelRow(q));
    auto linked = SelectLinkedProviders(c, nullptr);
    for (auto& ch : out) {
      auto it = linked.find(ch.ID);
      ch.Providers = it == linked.end() ? std::vector<NotificationProvider>{} : std::move(it->second);
    }
    return out;
  });
}

Status UpdateNotificationChannel(Database& db, const std::string& id, const std::string& name,
                                 const std::vector<std::string>& providerIds) {
  return db.Transaction([&](SQLite::Database& c) -> Status {
    SQLite::Statement set(
        c, "UPDATE notification_channels SET name = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL");
    set.bind(1, name);
    BindTime(set, 2, Now());
    set.bind(3, id);
    if (set.exec() == 0) return Error(std::string(kRecordNotFound));
    std::vector<NotificationProvider> providers;
    if (!providerIds.empty()) providers = SelectProvidersById(c, providerIds);
    ExecById(c, "DELETE FROM channel_providers WHERE notification_channel_id = ?", id);
    InsertChannelLinks(c, id, providers);
    return {};
  });
}

Status DeleteNotificationChannel(Database& db, const std::string& id) {
  return db.Transaction([&](SQLite::Database& c) {
    ExecById(c, "UPDATE notification_rules SET channel_id = NULL WHERE channel_id = ?", id);
    ExecById(c, "DELETE FROM channel_providers WHERE notification_channel_id = ?", id);
    ExecById(c, "DELETE FROM notification_channels WHERE id = ?", id);
  });
}

// --- rules ---

Result<std::vector<NotificationRule>> ListNotificationRules(Database& db) {
  return db.Try([](SQLite::Database& c) {
    std::string sql = "SELECT " + Qualified(kRuleColumns, "r.") + ", " + Qualified(kChannelColumns, "ch.");
    sql +=
        " FROM notification_rules r LEFT JOIN notification_channels ch"
        " ON ch.id = r.channel_id AND ch.deleted_at IS NULL";
    SQLite::Statement q(c, sql);
    std::vector<NotificationRule> out;
    while (q.executeStep()) {
      NotificationRule r = ReadRuleRow(q);
      if (!q.getColumn(7).isNull()) r.Channel = ReadChannelRow(q, 7);
      out.push_back(std::move(r));
    }
    return out;
  });
}

Result<NotificationRule> FindNotificationRuleByEvent(Database& db, const std::string& event) {
  return db.Try([&](SQLite::Database& c) -> Result<NotificationRule> {
    SQLite::Statement q(c, std::string("SELECT ") + kRuleColumns + " FROM notification_rules WHERE event = ? LIMIT 1");
    q.bind(1, event);
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    return ReadRuleRow(q);
  });
}

namespace {
void BindChannelId(SQLite::Statement& q, int i, const std::optional<std::string>& id) {
  if (id) {
    q.bind(i, *id);
  } else {
    q.bind(i);
  }
}
}  // namespace

Status InsertNotificationRule(Database& db, NotificationRule& r) {
  StampNotificationTimes(r.CreatedAt, r.UpdatedAt);
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("INSERT INTO notification_rules (") + kRuleColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, r.ID);
    q.bind(2, r.Event);
    BindChannelId(q, 3, r.ChannelID);
    q.bind(4, r.IsEnabled ? 1 : 0);
    q.bind(5, r.Template);
    BindTime(q, 6, r.CreatedAt);
    BindTime(q, 7, r.UpdatedAt);
    q.exec();
  });
}

Status UpdateNotificationRule(Database& db, const std::string& id, NotificationRule& r) {
  auto stored = db.Transaction([&](SQLite::Database& c) -> Result<NotificationRule> {
    SQLite::Statement q(c,
                        "UPDATE notification_rules SET channel_id = ?, is_enabled = ?, template = ?, updated_at = ? "
                        "WHERE id = ?");
    BindChannelId(q, 1, r.ChannelID);
    q.bind(2, r.IsEnabled ? 1 : 0);
    q.bind(3, r.Template);
    BindTime(q, 4, Now());
    q.bind(5, id);
    if (q.exec() == 0) return Error(std::string(kRecordNotFound));
    SQLite::Statement back(c, std::string("SELECT ") + kRuleColumns + " FROM notification_rules WHERE id = ?");
    back.bind(1, id);
    if (!back.executeStep()) return Error(std::string(kRecordNotFound));
    return ReadRuleRow(back);
  });
  if (!stored) return stored.error();
  r = std::move(*stored);
  return {};
}

}  // namespace vm::db
