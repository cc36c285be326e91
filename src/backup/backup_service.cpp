/*
 * Builds a backup file from database tables, summarises one without touching the database, and
 * restores one by replacing whole tables inside a transaction. Parsed text becomes a payload that
 * inspection and restore both take. One ordered list of entities decides which keys are known, and
 * a restore walks it forwards to delete and backwards to insert. Export empties credentials, so a
 * restore must read those the database holds before it deletes anything, then put them back into
 * the rows that arrive without them.
 */
#include "backup/backup_service.h"

#include <SQLiteCpp/Statement.h>

#include <ctime>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "backup/backup_tables.h"
#include "backup/row_insert.h"
#include "core/embedded_fs.h"
#include "core/local_key.h"
#include "db/database.h"
#include "db/field_table.h"
#include "db/schema.h"
#include "db/time_text.h"

namespace vm::backup {
namespace {

// This one settings row keeps credentials inside JSON text, so export, the read of held values and
// the restore all single it out by this key.
constexpr std::string_view kAiConfigKey = "ai_config";

// A rule fires when `held` is in the file's entity list and `missing` is not. A list of just
// "devices" fires two of them, for controllers and for relays.
struct DependencyRule {
  std::string_view held, missing, warning;
};

// Checked in this order; each names what a restore of the file alone may leave dangling.
constexpr DependencyRule kDependencyRules[] = {
    {"devices", "controllers",
     "Backup contains 'devices' but not 'controllers'. Restore may create orphan device references."},
    {"relays", "controllers",
     "Backup contains 'relays' but not 'controllers'. Restore may create orphan relay references."},
    {"devices", "relays",
     "Backup contains 'devices' but not 'relays'. Some device hardware assignments may be broken."},
    {"diary_logs", "diary_objects",
     "Backup contains 'diary_logs' but not 'diary_objects'. Log entries will have no parent objects."},
    {"resource_refills", "resource_stock_profiles",
     "Backup contains 'resource_refills' but not 'resource_stock_profiles'. Refill records will be orphaned."},
    {"programs", "flows",
     "Backup contains program templates but not flows. Templates referencing specific flows may not execute "
     "correctly."},
};

std::string UtcStamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The "ai_config" value with every API key emptied; the empty text when it is no JSON object.
std::string BlankAiKeys(const std::string& value) {
  // Text that does not parse cannot be searched for keys, so it is dropped whole rather than
  // exported with a key possibly inside.
  auto config = json::TryParse(value);
  if (!config || !config->is_object()) return "";
  // Only a member that exists is emptied, so the exported config gains no "apiKey" it did not
  // have.
  if (config->contains("apiKey")) (*config)["apiKey"] = "";
  if (auto it = config->find("roles"); it != config->end() && it->is_object())
    for (auto& [name, role] : it->items())
      if (role.is_object() && role.contains("apiKey")) role["apiKey"] = "";
  auto text = json::TryDump(*config);
  return text ? *text : "";
}

// Empties the credentials of an exported table's rows.
void BlankCredentials(std::string_view key, json::Value& rows) {
  if (!rows.is_array()) return;
  if (key == "controllers") {
    for (auto& row : rows) {
      if (!row.is_object()) continue;
      // The login can sit inside "connection" or directly on the row, and a row may have both, so
      // the two places are emptied independently.
      if (auto conn = row.find("connection"); conn != row.end() && conn->is_object() && conn->contains("mqttAuth"))
        (*conn)["mqttAuth"] = "";
      if (row.contains("mqttAuth")) row["mqttAuth"] = "";
    }
  } else if (key == "system_settings") {
    for (auto& row : rows) {
      const std::string* k = json::StringMember(row, "key");
      if (k == nullptr || *k != kAiConfigKey) continue;
      const std::string* v = json::StringMember(row, "value");
      // The value is replaced even when it was missing or not a text; it then becomes the empty
      // text.
      row["value"] = BlankAiKeys(v != nullptr ? *v : "");
    }
  }
}

// The restore set: the known keys of "entities", refills and stock profiles together.
std::set<std::string_view> RestoreSet(const BackupPayload& file) {
  // The set holds views of the static entity list, not of the file's strings, so it stays valid
  // while the restore consumes the file. Unknown keys are dropped without an error, and a file
  // with no entity list gives an empty set.
  std::set<std::string_view> set;
  if (!file.entities) return set;
  for (const std::string& key : *file.entities)
    if (const EntityTable* t = FindEntityTable(key)) set.insert(t->key);
  // Naming either one pulls in the other. A list of just "resource_refills" therefore also empties
  // the stock profiles table, even if the payload has no rows for it.
  if (set.contains("resource_refills") || set.contains("resource_stock_profiles")) {
    set.insert(FindEntityTable("resource_refills")->key);
    set.insert(FindEntityTable("resource_stock_profiles")->key);
  }
  return set;
}

// An output the server still owes an OFF (a ttl, a timed run, a run's held ON, an OFF a board did
// not take, an expander channel's timed test) is switched off later by looking its device, relay,
// expander and controller rows up again. Replacing those rows under it could leave the output on
// for good, or send the OFF to whatever the file wires under the same id; so the restore of those
// tables waits until nothing is owed. Read inside the restore's write transaction, so no new ON can
// be written down between the check and the delete.
Status RefuseWhileOutputsAreOwed(SQLite::Database& c, const std::set<std::string_view>& set) {
  // Only these three tables are looked up for the later OFF, so a restore of, say, recipes alone
  // goes ahead while outputs are still owed.
  if (!set.contains("devices") && !set.contains("relays") && !set.contains("controllers")) return Status::Ok();
  SQLite::Statement q(c,
                      "SELECT device_id FROM auto_off_sessions UNION ALL "
                      "SELECT 'expander ' || expander_id || ' channel ' || channel FROM channel_test_pulses "
                      "ORDER BY 1");
  std::string owed;
  int n = 0;
  while (q.executeStep()) {
    // Every row is counted but the first ten are named. With 13 owed outputs the text lists ten
    // and ends in "and 3 more".
    if (n++ < 10) owed += (owed.empty() ? "" : ", ") + q.getColumn(0).getString();
  }
  if (n == 0) return Status::Ok();
  if (n > 10) owed += " and " + std::to_string(n - 10) + " more";
  return Error(std::string(kOutputsOwedRefusal) + " (" + owed +
               "); switch them off or let their runs end, then restore devices, relays or controllers again");
}

// A declaration that exists by name but is not Defined() counts as absent, which makes the restore
// of that table fail instead of inserting against an incomplete column list.
const db::TableSpec* FindTableSpec(std::string_view name) {
  for (const auto& t : db::RecordTables())
    if (t.name == name && t.Defined()) return &t;
  return nullptr;
}

// What the database holds before a restore, for the credentials a file leaves empty.
struct HeldCredentials {
  std::optional<json::Value> aiConfig;          // the stored "ai_config", when it is an object
  std::map<std::string, std::string> mqttAuth;  // controller id -> its stored (sealed) login
};

// Must run before the deletes, since it reads the rows they remove. Tables outside the restore set
// are skipped because their credentials stay where they are.
HeldCredentials ReadHeld(SQLite::Database& c, const std::set<std::string_view>& set) {
  HeldCredentials held;
  if (set.contains("system_settings")) {
    SQLite::Statement q(c, "SELECT value FROM system_settings WHERE key = ?");
    q.bind(1, std::string(kAiConfigKey));
    if (q.executeStep() && !q.getColumn(0).isNull()) {
      // A stored value that is not a JSON object leaves aiConfig unset, and then no key of the
      // file's config is filled in.
      auto v = json::TryParse(q.getColumn(0).getString());
      if (v && v->is_object()) held.aiConfig = std::move(*v);
    }
  }
  if (set.contains("controllers")) {
    SQLite::Statement q(c, "SELECT id, conn_mqtt_auth FROM controllers");
    while (q.executeStep()) held.mqttAuth[db::ReadText(q.getColumn(0))] = db::ReadText(q.getColumn(1));
  }
  return held;
}

// Null means the row has no such column; a column that is present but holds SQL NULL still gives a
// pointer. TextOf turns both cases into null, along with values of other types.
const db::SqlValue* FindValue(const RowValues& row, std::string_view column) {
  for (const auto& [name, value] : row)
    if (name == column) return &value;
  return nullptr;
}

// Overwrites the first column of that name or appends a new one. Both change the row, so a pointer
// obtained from FindValue earlier should not be used after this call.
void SetValue(RowValues& row, std::string_view column, db::SqlValue value) {
  for (auto& [name, v] : row)
    if (name == column) {
      v = std::move(value);
      return;
    }
  row.emplace_back(std::string(column), std::move(value));
}

const std::string* TextOf(const db::SqlValue* v) { return v ? std::get_if<std::string>(v) : nullptr; }

// Applies the credential rule to one decoded row and seals what it carries in the clear.
class CredentialRule {
 public:
  // Keeps a reference to `held`, which must outlive the rule; RestoreFile declares both in the
  // same transaction body, the held values first.
  CredentialRule(const HeldCredentials& held, const crypto::SecretBox* secrets) : held_(held), secrets_(secrets) {}

  Status Apply(std::string_view key, RowValues& row) const {
    if (key == "controllers") return Controller(row);
    if (key == "system_settings") return Setting(row);
    return Status::Ok();
  }

 private:
  // A sealed value passes through unchanged, so it is not sealed twice. A missing box is an error
  // just when there is clear text to seal, so a file without such credentials restores without a
  // local key.
  Result<std::string> Seal(const std::string& plain) const {
    if (plain.empty() || crypto::SecretBox::IsSealed(plain)) return plain;
    if (secrets_ == nullptr) return Error("no local key to seal the credentials the file carries");
    return secrets_->Seal(plain);
  }

  Status Controller(RowValues& row) const {
    const std::string* auth = TextOf(FindValue(row, "conn_mqtt_auth"));
    // An exported controller arrives with its login emptied. If the file's row has id "c1" and the
    // database held a login for "c1", that stored text goes back as it is; with an unknown id the
    // row keeps what the file gave.
    if (auth == nullptr || auth->empty()) {
      const std::string* id = TextOf(FindValue(row, "id"));
      if (id == nullptr) return Status::Ok();
      if (auto it = held_.mqttAuth.find(*id); it != held_.mqttAuth.end() && !it->second.empty())
        SetValue(row, "conn_mqtt_auth", it->second);
      return Status::Ok();
    }
    auto sealed = Seal(*auth);
    if (!sealed) return sealed.error();
    SetValue(row, "conn_mqtt_auth", std::move(*sealed));
    return Status::Ok();
  }

  // Fills an empty key from the held entry of the same provider, then seals it.
  Status Key(json::Value& entry, const json::Value* heldEntry) const {
    const std::string* own = json::StringMember(entry, "apiKey");
    if (own == nullptr || own->empty()) {
      if (heldEntry == nullptr) return Status::Ok();
      const std::string* key = json::StringMember(*heldEntry, "apiKey");
      if (key == nullptr || key->empty()) return Status::Ok();
      // A key is tied to its provider, so a config that now names another provider keeps its empty
      // key instead of getting one that belongs elsewhere.
      if (json::GetString(entry, "provider") != json::GetString(*heldEntry, "provider")) return Status::Ok();
      // The held key is copied exactly as stored; just a key the file itself carries goes through
      // Seal.
      entry["apiKey"] = *key;
      return Status::Ok();
    }
    auto sealed = Seal(*own);
    if (!sealed) return sealed.error();
    entry["apiKey"] = std::move(*sealed);
    return Status::Ok();
  }

  // Rows with other keys, values that are not text and text that is not a JSON object pass through
  // unchanged. The rest is parsed, completed and written back as new JSON text.
  Status Setting(RowValues& row) const {
    const std::string* k = TextOf(FindValue(row, "key"));
    if (k == nullptr || *k != kAiConfigKey) return Status::Ok();
    const std::string* text = TextOf(FindValue(row, "value"));
    if (text == nullptr) return Status::Ok();
    auto config = json::TryParse(*text);
    if (!config || !config->is_object()) return Status::Ok();
    const json::Value* held = held_.aiConfig ? &*held_.aiConfig : nullptr;
    if (Status st = Key(*config, held); !st) return st;
    if (auto roles = config->find("roles"); roles != config->end() && roles->is_object()) {
      // Roles are paired by name, and the top-level key with the top-level key. A role the
      // database did not have gets no held entry, so an empty key in it stays empty.
      const json::Value* heldRoles = held ? json::ObjectMember(*held, "roles") : nullptr;
      for (auto& [name, role] : roles->items()) {
        if (!role.is_object()) continue;
        const json::Value* heldRole = heldRoles ? json::ObjectMember(*heldRoles, name) : nullptr;
        if (Status st = Key(role, heldRole); !st) return st;
      }
    }
    auto out = json::TryDump(*config);
    if (!out) return out.error();
    SetValue(row, "value", std::move(*out));
    return Status::Ok();
  }

  const HeldCredentials& held_;
  const crypto::SecretBox* secrets_;
};

// Inserts one payload member's rows into its table. `Rows` is json::Value when the file is the
// restore's to consume: each row is let go as soon as it is decoded, while it is still in the
// cache, instead of the whole file after the restore.
template <class Rows>
Status RestoreItems(SQLite::Database& c, const EntityTable& entity, Rows& value, const CredentialRule& credentials,
                    const std::string& restoreTime) {
  // A null or empty member succeeds before the codec and table lookups, leaving the table empty,
  // as the earlier delete made it.
  if (value.is_null()) return Status::Ok();
  if (!value.is_array()) return Error("payload member " + std::string(entity.key) + " is not a list of rows");
  if (value.empty()) return Status::Ok();
  const BackupTable* codec = FindBackupTable(entity.key);
  if (codec == nullptr) return Error("rows of " + std::string(entity.key) + " cannot be restored by this server");
  const db::TableSpec* declaration = FindTableSpec(entity.table);
  if (declaration == nullptr) return Error("table " + std::string(entity.table) + " is not defined");
  RowInserter inserter(c, *declaration, restoreTime);
  for (auto& element : value) {
    auto row = codec->decodeRow(element);
    // The row is used after its element is cleared, so decodeRow must return values that own their
    // data. A const payload skips this step and keeps its rows.
    if constexpr (!std::is_const_v<Rows>) element = nullptr;
    if (!row) return Error::Wrap(std::string(entity.key) + ": ", row.error());
    // Credentials are settled before the row is moved into the inserter, because afterwards it can
    // no longer be changed here.
    if (Status st = credentials.Apply(entity.key, *row); !st) return st;
    if (Status st = inserter.Add(std::move(*row)); !st) return Error::Wrap(std::string(entity.key) + ": ", st.error());
  }
  // Rows may still be waiting in the inserter after the loop, so success is reported only once the
  // flush has gone through.
  if (Status st = inserter.Flush(); !st) return Error::Wrap(std::string(entity.key) + ": ", st.error());
  return Status::Ok();
}

}  // namespace

// The order matters in both directions. Deletes run from top to bottom, so devices go before
// relays and controllers; inserts run from bottom to top, so controllers come back before relays
// and devices. A new entry must stand above the tables it refers to. The key in the file and the
// table name can differ, as "programs" and "templates" do.
const std::vector<EntityTable>& RestoreOrder() {
  static const std::vector<EntityTable> order = {
      {"devices", "devices"},
      {"relays", "relays"},
      {"controllers", "controllers"},
      {"programs", "templates"},
      {"flows", "flows"},
      {"notification_rules", "notification_rules"},
      {"resource_refills", "resource_refills"},
      {"resource_profiles", "resource_profiles"},
      {"resource_stock_profiles", "resource_stock_profiles"},
      {"resource_definitions", "resource_definitions"},
      {"fertilizer_transactions", "fertilizer_transactions"},
      {"diary_logs", "diary_logs"},
      {"diary_objects", "diary_objects"},
      {"solution_mixes", "solution_mixes"},
      {"water_profiles", "water_profiles"},
      {"recipes", "recipes"},
      {"fertilizers", "fertilizers"},
      {"system_settings", "system_settings"},
      {"measurement_standards", "measurement_standards"},
      {"dashboard_sections", "ui_dashboard_sections"},
      {"saved_queries", "saved_queries"},
      {"insight_sessions", "insight_sessions"},
      {"journal_windows", "journal_windows"},
      {"sessions", "sessions"},
  };
  return order;
}

// The pointer leads into the static list, so callers may keep it and views of its key for the life
// of the process.
const EntityTable* FindEntityTable(std::string_view key) {
  for (const EntityTable& t : RestoreOrder())
    if (t.key == key) return &t;
  return nullptr;
}

namespace {

json::Value FileHead(const BackupPayload& file) {
  json::Value out = json::Value::object();
  out["version"] = file.version;
  out["timestamp"] = file.timestamp;
  out["comment"] = file.comment;
  if (file.entities) {
    out["entities"] = json::Value::array();
    for (const auto& e : *file.entities) out["entities"].push_back(e);
  } else {
    // An absent list is written as null, distinct from an empty array, and ReadBackupFile reads
    // null back as absent.
    out["entities"] = nullptr;
  }
  return out;
}

}  // namespace

json::Value BackupPayload::ToJson() const& {
  json::Value out = FileHead(*this);
  out["payload"] = payload ? *payload : json::Value::object();
  return out;
}

json::Value BackupPayload::ToJson() && {
  json::Value out = FileHead(*this);
  // The head is built before this move and does not touch the payload, so a large payload is
  // handed over without a copy; the object is spent afterwards.
  out["payload"] = payload ? std::move(*payload) : json::Value::object();
  return out;
}

// Checks the shape of the top level alone. A missing or null field keeps its default, so a file
// without a version is accepted here and refused by Inspect, and the payload's members are not
// checked until RestoreItems reads them.
Result<BackupPayload> ReadBackupFile(std::string_view content) {
  std::string error;
  auto value = json::TryParseFirst(content, &error);
  if (!value) return Error(error);
  if (!value->is_object()) return Error("the backup file is not a JSON object");
  BackupPayload file;
  for (auto [name, into] : {std::pair{"version", &file.version}, std::pair{"timestamp", &file.timestamp},
                            std::pair{"comment", &file.comment}}) {
    const json::Value* v = json::Member(*value, name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return Error(std::string(name) + " must be a text");
    *into = v->get<std::string>();
  }
  if (const json::Value* v = json::Member(*value, "entities"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Error("entities must be a list of texts");
    std::vector<std::string> keys;
    keys.reserve(v->size());
    for (const json::Value& k : *v) {
      if (!k.is_string()) return Error("entities must be a list of texts");
      keys.push_back(k.get<std::string>());
    }
    file.entities = std::move(keys);
  }
  if (auto it = value->find("payload"); it != value->end() && !it->is_null()) {
    if (!it->is_object()) return Error("payload must be an object");
    // The payload is moved out of the parsed document because it holds all the rows, and a copy
    // would briefly need that memory twice.
    file.payload = std::move(*it);
  }
  return file;
}

Result<BackupPayload> BackupService::Export(const std::optional<std::vector<std::string>>& entities,
                                            const std::string& comment) {
  BackupPayload file;
  file.version = kBackupVersion;
  file.timestamp = UtcStamp(std::time(nullptr));
  file.comment = comment;
  // The list is kept as it was asked for, while the payload follows the known keys. Asking for
  // "flows", "flows" and "x" records all three but exports one member, "flows".
  file.entities = entities;

  std::set<std::string_view> keys;  // ascending, each once
  if (entities)
    for (const std::string& key : *entities)
      if (const EntityTable* t = FindEntityTable(key)) keys.insert(t->key);

  auto payload = db_.Try([&](SQLite::Database& c) -> Result<json::Value> {
    json::Value out = json::Value::object();
    if (keys.empty()) return out;
    // One read transaction: with the write-ahead log every table is read at the same moment, so
    // no row names another that a concurrent writer added after the first table was read.
    c.exec("BEGIN");
    for (std::string_view key : keys) {
      const BackupTable* codec = FindBackupTable(key);
      if (codec == nullptr) return Error("rows of " + std::string(key) + " cannot be exported by this server");
      auto rows = codec->exportRows(c);
      if (!rows) return rows.error();
      // Runs before the rows enter the file, so no later step sees the credentials. A new table
      // with secrets needs its own branch in BlankCredentials.
      BlankCredentials(key, *rows);
      out[std::string(key)] = std::move(*rows);
    }
    c.exec("COMMIT");
    return out;
  });
  if (!payload) return payload.error();
  file.payload = std::move(*payload);
  return file;
}

Result<json::Value> BackupService::Inspect(const BackupPayload& file) {
  // Any non-empty version is accepted; it is not compared with kBackupVersion.
  if (file.version.empty()) return Error("invalid backup version");
  json::Value out = json::Value::object();
  out["systemVersion"] = file.version;
  out["timestamp"] = file.timestamp;
  out["comment"] = file.comment;
  json::Value stats = json::Value::object();
  if (file.payload)
    for (const auto& [key, rows] : file.payload->items())
      json::MapSet(stats, key, rows.is_array() ? static_cast<int64_t>(rows.size()) : int64_t{0});
  out["stats"] = std::move(stats);
  // The warnings go by the entity list, not by the payload, because the list is what decides which
  // tables a restore replaces.
  std::set<std::string_view> named;
  if (file.entities)
    for (const std::string& key : *file.entities) named.insert(key);
  json::Value warnings = json::Value::array();
  for (const DependencyRule& rule : kDependencyRules)
    if (named.contains(rule.held) && !named.contains(rule.missing)) warnings.push_back(rule.warning);
  if (!warnings.empty()) out["warnings"] = std::move(warnings);
  return out;
}

namespace {

// `File` is BackupPayload when the restore may consume it, const BackupPayload otherwise.
template <class File>
Status RestoreFile(db::Database& db, const crypto::SecretBox* secrets, File& file) {
  const std::set<std::string_view> set = RestoreSet(file);
  // With no known key in the list, the restore succeeds without opening a transaction, whatever
  // the payload holds.
  if (set.empty()) return Status::Ok();
  // Taken once, so every table of this restore is given the same time.
  const std::string restoreTime = db::StoredUtcTime(db::Now());
  return db.Transaction([&](SQLite::Database& c) -> Status {
    if (Status st = RefuseWhileOutputsAreOwed(c, set); !st) return st;
    // The refusal check comes first, then this read, then the deletes. Reading after the deletes
    // would find nothing, and every credential the file leaves empty would be lost.
    const HeldCredentials held = ReadHeld(c, set);
    const CredentialRule credentials(held, secrets);
    const auto& order = RestoreOrder();
    // Every row goes, those marked deleted too, so none can be brought back after the restore.
    for (const EntityTable& t : order)
      if (set.contains(t.key)) c.exec("DELETE FROM \"" + std::string(t.table) + "\"");
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      // A table in the set with no payload member has already been emptied and stays so. A payload
      // member whose key is not in the set is ignored.
      if (!set.contains(it->key) || !file.payload) continue;
      auto member = file.payload->find(std::string(it->key));
      if (member == file.payload->end()) continue;
      if (Status st = RestoreItems(c, *it, *member, credentials, restoreTime); !st) return st;
    }
    return Status::Ok();
  });
}

}  // namespace

Status BackupService::Restore(const BackupPayload& file) { return RestoreFile(db_, secrets_, file); }

// A named rvalue reference is an lvalue, so File becomes the non-const BackupPayload and the rows
// are cleared as they are decoded. Even after a failure the payload may be partly spent and cannot
// be used for another try.
Status BackupService::Restore(BackupPayload&& file) { return RestoreFile(db_, secrets_, file); }

Status BackupService::LoadDemoEnvironment() {
  auto text = EmbeddedFS::Get().View(kDemoFile);
  if (!text) return Error("failed to parse demo data: " + std::string(kDemoFile) + " is not compiled in");
  auto file = ReadBackupFile(*text);
  if (!file) return Error::Wrap("failed to parse demo data: ", file.error());
  // Checked before the restore, which would otherwise empty the tables the demo file lists and put
  // nothing in their place.
  if (!file->payload || file->payload->empty()) return Error("demo data is empty");
  // The demo takes the same path as an uploaded file, so it replaces the tables it lists and is
  // likewise refused while outputs are owed an OFF.
  return Restore(std::move(*file));
}

}  // namespace vm::backup
