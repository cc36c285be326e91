/*
 * Maps the three notification records onto their SQLite tables and runs the statements that read,
 * insert, change and delete them. Each record's field table supplies the column list, the row
 * reader and the JSON form, so a select and its read share one column order. The public functions
 * run in db.Try, or in db.Transaction where several statements must hold together, and pass the
 * open connection to the helpers. Providers reach their channels through a second query over the
 * link table, while a rule's channel arrives in the same row through a join.
 */
#include "db/notification_store.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/database.h"
#include "db/field_table.h"
#include "db/record_helpers.h"
#include "db/sql_values.h"

namespace vm::db {

namespace {

// The loaded providers of a channel: a list of their JSON forms, null while not loaded. Links are
// rows of their own, never a column or a member a body sets.
CustomField<NotificationChannel> ChannelProvidersField() {
  using C = NotificationChannel;
  // Decoding accepts whatever value it gets and drops it, so a body that repeats "providers" as it
  // was sent out causes no error and changes no link.
  return {
      [](const C& ch) -> json::Value { return RecordListJson(ch.Providers, NotificationProvider::Table()); },
      [](C&, const json::Value&, std::string_view) -> Status { return Status::Ok(); },
  };
}

// A rule's channel, loaded on request: left out unless loaded; never taken from a body.
CustomField<NotificationRule> RuleChannelField() {
  using N = NotificationRule;
  // An empty optional gives JSON null, which Omit::kNull in the table entry then leaves out. The
  // rule list loads the channel without its providers, so "providers" inside this object is null
  // there.
  return {
      [](const N& r) -> json::Value { return r.Channel ? r.Channel->ToJson() : json::Value(); },
      [](N&, const json::Value&, std::string_view) -> Status { return Status::Ok(); },
  };
}

}  // namespace

const FieldTable<NotificationProvider>& NotificationProvider::Table() {
  using P = NotificationProvider;
  // The entry with the empty JSON name keeps config_encrypted a stored column that is selected and
  // inserted like the others, yet gives ToJson no name to put it under.
  static const FieldTable<P> t("NotificationProvider", "notification_providers",
                               {
                                   {"id", "id", &P::ID},
                                   {"name", "name", &P::Name},
                                   {"type", "type", &P::Type},
                                   {"", "config_encrypted", &P::ConfigEncrypted},
                                   {"isEnabled", "is_enabled", &P::IsEnabled},
                                   {"createdAt", "created_at", &P::CreatedAt},
                                   {"updatedAt", "updated_at", &P::UpdatedAt},
                               });
  return t;
}

const FieldTable<NotificationChannel>& NotificationChannel::Table() {
  using C = NotificationChannel;
  // The order of the entries is the order of the columns in the SQL and of the reads by position.
  // "providers" has no column name, so it belongs to the JSON form and to no statement.
  static const FieldTable<C> t("NotificationChannel", "notification_channels",
                               {
                                   {"id", "id", &C::ID},
                                   {"name", "name", &C::Name},
                                   {"description", "description", &C::Description},
                                   {"isSystem", "is_system", &C::IsSystem},
                                   {"createdAt", "created_at", &C::CreatedAt},
                                   {"updatedAt", "updated_at", &C::UpdatedAt},
                                   {"providers", "", ChannelProvidersField()},
                               });
  return t;
}

const FieldTable<NotificationRule>& NotificationRule::Table() {
  using N = NotificationRule;
  // Eight entries but seven columns, since "channel" has no column of its own.
  // ListNotificationRules depends on that count to find where the joined channel begins.
  static const FieldTable<N> t("NotificationRule", "notification_rules",
                               {
                                   {"id", "id", &N::ID},
                                   {"event", "event", &N::Event},
                                   {"channelId", "channel_id", &N::ChannelID},
                                   {"channel", "", RuleChannelField(), Omit::kNull},
                                   {"isEnabled", "is_enabled", &N::IsEnabled},
                                   {"template", "template", &N::Template},
                                   {"createdAt", "created_at", &N::CreatedAt},
                                   {"updatedAt", "updated_at", &N::UpdatedAt},
                               });
  return t;
}

json::Value NotificationProvider::ToJson() const { return Table().ToJson(*this); }
json::Value NotificationChannel::ToJson() const { return Table().ToJson(*this); }
json::Value NotificationRule::ToJson() const { return Table().ToJson(*this); }

namespace {

// "a, b" as "t.a, t.b".
std::string Qualified(std::string_view columns, const std::string& table) {
  // The prefix goes in front and again after each space, so "id, name" with "p." becomes "p.id,
  // p.name". This relies on a list with one space after each comma and no space inside a column
  // name.
  std::string out = table;
  for (char c : columns) {
    out += c;
    if (c == ' ') out += table;
  }
  return out;
}

// A row of the record's columns, from column `at` on; no field of these records fails its read.
template <class R>
R ReadRecordRow(const SQLite::Statement& q, int at = 0) {
  // `at` counts from 0, as SQLite's result columns do; a joined select passes the index at which
  // this record's columns start.
  R r;
  (void)R::Table().Read(q, r, at);
  return r;
}

// Inserts every stored field, times in the process's zone as the store writes them.
template <class R>
void InsertRecordRow(SQLite::Database& c, const R& r) {
  SQLite::Statement q(c, R::Table().InsertSql());
  // Placeholders count from 1, unlike result columns, hence the 1 here against the default 0 in
  // ReadRecordRow.
  R::Table().Bind(q, r, 1, FormatDbTime);
  q.exec();
}

// One reading of the clock serves both times, so a new record starts with equal ones, while a time
// the caller has set is kept. The caller's own record is changed.
void StampNotificationTimes(Time& created, Time& updated) {
  const Time now = Now();
  if (IsZeroTime(created)) created = now;
  if (IsZeroTime(updated)) updated = now;
}

// `where` is SQL text placed after the deleted_at condition, so it may end in a LIMIT. It must
// hold one "?" per entry of `values`, in the same order.
std::vector<NotificationProvider> SelectProviders(SQLite::Database& c, const std::string& where,
                                                  const std::vector<std::string>& values) {
  SQLite::Statement q(c, NotificationProvider::Table().SelectSql() + " WHERE deleted_at IS NULL" +
                             (where.empty() ? "" : " AND " + where));
  for (size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i + 1), values[i]);
  std::vector<NotificationProvider> out;
  while (q.executeStep()) out.push_back(ReadRecordRow<NotificationProvider>(q));
  return out;
}

// The live providers among `ids`, one statement per 500 distinct ids (well below SQLite's limit of
// bound values).
std::vector<NotificationProvider> SelectProvidersById(SQLite::Database& c, const std::vector<std::string>& ids) {
  // The set drops repeated ids, which could otherwise return the same row from two chunks. A
  // channel saved with the ids a, a, b therefore gets two links, not three.
  const std::set<std::string> distinct(ids.begin(), ids.end());
  const std::vector<std::string> unique(distinct.begin(), distinct.end());
  constexpr size_t kChunk = 500;
  std::vector<NotificationProvider> out;
  // 1200 distinct ids run as chunks of 500, 500 and 200. With no ids the loop is skipped and no
  // statement runs.
  for (size_t first = 0; first < unique.size(); first += kChunk) {
    const size_t n = std::min(kChunk, unique.size() - first);
    std::string marks;
    // Builds the placeholder list of the chunk: n = 3 gives "?, ?, ?".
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
  // The channel id is result column 0 and the provider's columns follow from 1, which is why the
  // read below starts at 1.
  std::string sql = "SELECT l.notification_channel_id, " + Qualified(NotificationProvider::Table().Columns(), "p.");
  sql +=
      " FROM channel_providers l JOIN notification_providers p ON p.id = l.notification_provider_id"
      " WHERE p.deleted_at IS NULL";
  // A null channelId means the links of all channels. The inner join drops links whose provider
  // row is gone, so a channel without a live provider has no entry in the map.
  if (channelId != nullptr) sql += " AND l.notification_channel_id = ?";
  SQLite::Statement q(c, sql);
  if (channelId != nullptr) q.bind(1, *channelId);
  std::map<std::string, std::vector<NotificationProvider>> out;
  while (q.executeStep()) out[ReadText(q.getColumn(0))].push_back(ReadRecordRow<NotificationProvider>(q, 1));
  return out;
}

void InsertChannelLinks(SQLite::Database& c, const std::string& channelId,
                        const std::vector<NotificationProvider>& providers) {
  SQLite::Statement q(
      c, "INSERT INTO channel_providers (notification_channel_id, notification_provider_id) VALUES (?, ?)");
  for (const auto& p : providers) {
    // SQLite refuses new bindings on a statement that has run until it is reset, so the reset
    // comes before the binds. Both values are bound anew on each round.
    q.reset();
    q.bind(1, channelId);
    q.bind(2, p.ID);
    q.exec();
  }
}

// `sql` must have exactly one placeholder, for the id. The count of changed rows is dropped, which
// is why the deletions below accept an unknown id.
void ExecById(SQLite::Database& c, const char* sql, const std::string& id) {
  SQLite::Statement q(c, sql);
  q.bind(1, id);
  q.exec();
}

}  // namespace

// --- providers ---

Status InsertNotificationProvider(Database& db, NotificationProvider& p) {
  // The times are set before the insert is tried, so `p` keeps them even when the insert fails.
  StampNotificationTimes(p.CreatedAt, p.UpdatedAt);
  return db.Try([&](SQLite::Database& c) { InsertRecordRow(c, p); });
}

Result<NotificationProvider> FindNotificationProvider(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<NotificationProvider> {
    auto rows = SelectProviders(c, "id = ? LIMIT 1", {id});
    // An empty result is no database error, so it is turned into "record not found" here.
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
  // Each set member adds one "name = ?, " part with its trailing comma; updated_at always follows,
  // so the list never ends in a comma and is never empty.
  std::string set;
  if (update.Name) set += "name = ?, ";
  if (update.IsEnabled) set += "is_enabled = ?, ";
  if (update.ConfigEncrypted) set += "config_encrypted = ?, ";
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, "UPDATE notification_providers SET " + set + "updated_at = ? WHERE id = ? AND deleted_at IS NULL");
    // The binds must follow the order of the parts above. With only IsEnabled set, is_enabled is
    // parameter 1, updated_at 2 and the id 3; with all three set, the id is 6 - 1 = 5.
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
  // The database does not enforce the links, so they are removed by hand; the transaction keeps a
  // failure from leaving the provider without its links.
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
    // The ids are resolved inside the transaction, so the links are written for the providers just
    // read. Unknown ids are missing from that result and so get no link.
    if (!providerIds.empty()) providers = SelectProvidersById(c, providerIds);
    InsertRecordRow(c, ch);
    InsertChannelLinks(c, ch.ID, providers);
  });
  // The list moves into the caller's channel only after the transaction has succeeded; on failure
  // ch.Providers stays as it was.
  if (st) ch.Providers = std::move(providers);
  return st;
}

Result<NotificationChannel> FindNotificationChannel(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<NotificationChannel> {
    SQLite::Statement q(c, NotificationChannel::Table().SelectSql() + " WHERE id = ? AND deleted_at IS NULL LIMIT 1");
    q.bind(1, id);
    auto found = NotificationChannel::Table().ReadOne(q);
    if (!found) return found.error();
    NotificationChannel ch = std::move(*found);
    auto linked = SelectLinkedProviders(c, &ch.ID);
    // operator[] creates an empty list for a channel without links, so Providers counts as loaded
    // and shows as [] in JSON, not as null.
    ch.Providers = std::move(linked[ch.ID]);
    return ch;
  });
}

Result<std::vector<NotificationChannel>> ListNotificationChannels(Database& db) {
  return db.Try([](SQLite::Database& c) {
    SQLite::Statement q(c, NotificationChannel::Table().SelectSql() + " WHERE deleted_at IS NULL");
    std::vector<NotificationChannel> out;
    while (q.executeStep()) out.push_back(ReadRecordRow<NotificationChannel>(q));
    // One query fetches the links of all channels at once, instead of one query per channel. A
    // link to a channel that is not in `out` is simply not picked up.
    auto linked = SelectLinkedProviders(c, nullptr);
    for (auto& ch : out) {
      auto it = linked.find(ch.ID);
      // The empty list marks "loaded, none linked", as in FindNotificationChannel. Moving out of
      // the map works because each channel id is looked up once.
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
    // The update doubles as the existence check: no changed row means no live channel, and the
    // function leaves before it touches a link.
    if (set.exec() == 0) return Error(std::string(kRecordNotFound));
    std::vector<NotificationProvider> providers;
    if (!providerIds.empty()) providers = SelectProvidersById(c, providerIds);
    // The old links go first and the full new set is then written, so a provider kept in both sets
    // loses its row and gets a new one.
    ExecById(c, "DELETE FROM channel_providers WHERE notification_channel_id = ?", id);
    InsertChannelLinks(c, id, providers);
    return {};
  });
}

Status DeleteNotificationChannel(Database& db, const std::string& id) {
  return db.Transaction([&](SQLite::Database& c) {
    // The rules stay and only lose their reference; otherwise they would go on naming a channel
    // that no longer exists.
    ExecById(c, "UPDATE notification_rules SET channel_id = NULL WHERE channel_id = ?", id);
    ExecById(c, "DELETE FROM channel_providers WHERE notification_channel_id = ?", id);
    ExecById(c, "DELETE FROM notification_channels WHERE id = ?", id);
  });
}

// --- rules ---

Result<std::vector<NotificationRule>> ListNotificationRules(Database& db) {
  return db.Try([](SQLite::Database& c) {
    const auto& rules = NotificationRule::Table();
    std::string sql =
        "SELECT " + Qualified(rules.Columns(), "r.") + ", " + Qualified(NotificationChannel::Table().Columns(), "ch.");
    // The deleted_at test belongs in the ON clause: there a rule with a deleted channel keeps its
    // row with NULL channel columns, while in a WHERE it would drop the whole rule.
    sql +=
        " FROM notification_rules r LEFT JOIN notification_channels ch"
        " ON ch.id = r.channel_id AND ch.deleted_at IS NULL";
    SQLite::Statement q(c, sql);
    std::vector<NotificationRule> out;
    while (q.executeStep()) {
      NotificationRule r = ReadRecordRow<NotificationRule>(q);
      // The rule's columns take indexes 0 to 6, so index 7 is the channel's id. NULL there means
      // that the join found no channel, and r.Channel stays empty.
      const int channelAt = rules.StoredCount();
      if (!q.getColumn(channelAt).isNull()) r.Channel = ReadRecordRow<NotificationChannel>(q, channelAt);
      out.push_back(std::move(r));
    }
    return out;
  });
}

Result<NotificationRule> FindNotificationRuleByEvent(Database& db, const std::string& event) {
  return db.Try([&](SQLite::Database& c) -> Result<NotificationRule> {
    SQLite::Statement q(c, NotificationRule::Table().SelectSql() + " WHERE event = ? LIMIT 1");
    q.bind(1, event);
    // ReadOne reports a missing row as an error itself, so no separate check is needed. Only
    // channel_id is filled; the channel stays unloaded.
    return NotificationRule::Table().ReadOne(q);
  });
}

namespace {
void BindChannelId(SQLite::Statement& q, int i, const std::optional<std::string>& id) {
  if (id) {
    q.bind(i, *id);
  } else {
    // bind with an index and no value binds NULL.
    q.bind(i);
  }
}
}  // namespace

Status InsertNotificationRule(Database& db, NotificationRule& r) {
  StampNotificationTimes(r.CreatedAt, r.UpdatedAt);
  return db.Try([&](SQLite::Database& c) { InsertRecordRow(c, r); });
}

Status UpdateNotificationRule(Database& db, const std::string& id, NotificationRule& r) {
  // Update and read-back share one transaction, so the row returned is the one just written. The
  // event is not among the columns set, so a different r.Event is not stored.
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
    SQLite::Statement back(c, NotificationRule::Table().SelectSql() + " WHERE id = ?");
    back.bind(1, id);
    return NotificationRule::Table().ReadOne(back);
  });
  if (!stored) return stored.error();
  // Replaces the whole record, so a channel loaded into `r` before is gone afterwards. On an error
  // `r` is left as it came.
  r = std::move(*stored);
  return {};
}

}  // namespace vm::db
