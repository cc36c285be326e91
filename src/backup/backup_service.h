#pragma once
// The backup file: one JSON document carrying the rows of chosen record tables, which can be
// inspected and restored. A restore replaces the tables the file names, whole, in one write
// transaction: every named table ends up holding exactly the file's rows, or nothing changes.
//
//   BackupService backups(db, &secrets);
//   auto file = backups.Export(std::vector<std::string>{"devices", "controllers"}, "before rewiring");
//   std::string text = json::Dump(file->ToJson());
//   auto read = ReadBackupFile(text);          // "Invalid backup file format" when it is none
//   Status st = backups.Restore(*read);
//
// Credentials never leave in a file: every "apiKey" of the "ai_config" setting and every
// controller's "mqttAuth" is written empty. A file that carries one in the clear has it sealed
// with the local key before it is stored; one left empty keeps the credential held before.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::crypto {
class SecretBox;
}
namespace vm::db {
class Database;
}

namespace vm::backup {

// The version every export writes.
inline constexpr std::string_view kBackupVersion = "5.5";
// The rows one INSERT statement of a restore carries at most.
inline constexpr int kRestoreBatchRows = 100;
// How a restore of devices, relays or controllers that is refused while outputs are on begins.
inline constexpr std::string_view kOutputsOwedRefusal = "outputs are on that the server still has to switch off";
// The compiled-in demo set.
inline constexpr std::string_view kDemoFile = "config/backup/demo.json";

// An entity key and the table whose rows it carries.
struct EntityTable {
  std::string_view key;
  std::string_view table;
};

// The 24 keys in restore order: every table that refers to another comes before it, so the
// deletes run first to last and the inserts last to first.
const std::vector<EntityTable>& RestoreOrder();
// The table of an entity key; null for a key that is none of the 24.
const EntityTable* FindEntityTable(std::string_view key);

struct BackupPayload {
  std::string version;
  std::string timestamp;  // UTC, YYYY-MM-DDTHH:MM:SSZ in the files this server writes
  std::string comment;
  std::optional<std::vector<std::string>> entities;  // as the export was asked; nullopt: none given
  std::optional<json::Value> payload;                // an object of entity key -> array of rows

  // The file: "version", "timestamp", "comment", "entities" (null when absent), "payload" ({}
  // when absent), in that order.
  json::Value ToJson() const&;
  // The same, taking the rows instead of copying them: a large file is held once.
  json::Value ToJson() &&;
};

// The first JSON value of `content` as a backup file; what follows it is ignored, members of other
// names too. Fails with the decoder's message when the content is not JSON, and with a message
// naming the member when a member has the wrong type ("version", "timestamp", "comment" not
// texts, "entities" not a list of texts, "payload" not an object). Null reads as absent.
Result<BackupPayload> ReadBackupFile(std::string_view content);

class BackupService {
 public:
  // `secrets` seals the credentials a restored file carries; without it a restore that brings
  // one fails rather than store it in the clear. Both must outlive the service.
  BackupService(db::Database& db, const crypto::SecretBox* secrets) : db_(db), secrets_(secrets) {}

  // The rows of every named table that are not marked deleted, all read inside one read
  // transaction, so the file shows one moment of the database. Unknown keys stay in "entities" and
  // are left out of "payload"; a key named twice is read once. Fails with the database's reason.
  Result<BackupPayload> Export(const std::optional<std::vector<std::string>>& entities, const std::string& comment);

  // {"systemVersion", "timestamp", "comment", "stats", "warnings"}: the row count of every member
  // of "payload" (0 for one that is no array) and the dependency warnings of "entities", the
  // member left out when none fires. Fails with "invalid backup version" for an empty version.
  static Result<json::Value> Inspect(const BackupPayload& file);

  // Replaces the tables of the file's "entities" (known keys only; "resource_refills" and
  // "resource_stock_profiles" go together) with the rows of its "payload", all or nothing. A
  // named table that "payload" lacks ends up empty. Fails with the database's or the decoder's
  // message, the database as it was; and, changing nothing, with kOutputsOwedRefusal when the file
  // names devices, relays or controllers while an OFF is still owed for an output.
  Status Restore(const BackupPayload& file);
  // The same, consuming the file: each row is let go as soon as it is decoded.
  Status Restore(BackupPayload&& file);

  // Restores the compiled-in demo set: one simulated controller, its relay board, a pH sensor and
  // one flow in place of the hardware and automation tables.
  Status LoadDemoEnvironment();

 private:
  db::Database& db_;
  const crypto::SecretBox* secrets_;
};

}  // namespace vm::backup
