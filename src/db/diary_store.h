#pragma once
// The grow diary's records and tables: diary objects (a crop, a greenhouse, a reservoir) and their
// dated logs of typed content blocks. The JSON forms use "createdAt"/"updatedAt"; the rest of the
// module's rules (update rule, storage order, stamps) are those of db/nutrient_store.h, whose
// shared statements (ListRows, FindRow, InsertRow, SaveRow, DeleteRow) serve these two as well.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/nutrient_store.h"
#include "db/time_text.h"

namespace vm::db {

struct DiaryObject {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Type;
  std::string GrowthStage;
  bool IsArchived = false;
  // An object of arbitrary keys, or null (an object created without settings). A body's settings
  // are merged into it key by key. Stored as JSON text; a NULL column reads as {}.
  json::Value Settings;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  static const FieldTable<DiaryObject>& Table();
  json::Value ToJson() const;
  Status Decode(const json::Value& body);
  void BeforeInsert(Time now);
  void BeforeSave(Time now) { UpdatedAt = now; }
};

// One content block of a log, stored and answered as sent; only "observation" blocks are read.
struct DiaryBlock {
  std::string Type;
  int64_t Order = 0;  // the client's; the list's order is what counts
  json::Value Data;   // an object of arbitrary keys, or null
};

struct DiaryLog {
  std::string ID;
  std::string ObjectID;
  std::string Title;
  Time RecordedAt = kZeroTime;
  std::optional<Time> EventAt;
  // Stored as JSON text; null when a log was saved without blocks (or a restored row has none).
  std::optional<std::vector<DiaryBlock>> Blocks;
  std::string LastStatusColor;
  std::string LastStatusProblems;
  std::string LastStatusNote;
  std::string LastGrowthStage;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  static const FieldTable<DiaryLog>& Table();
  json::Value ToJson() const;
  Status Decode(const json::Value& body);
  void BeforeInsert(Time now);
  void BeforeSave(Time now) { UpdatedAt = now; }
};

// One entry of the object list: the object, its number of logs and what its newest log says. The
// newest log's growth stage replaces the object's own (also when empty); an object without logs
// keeps its own.
struct DiaryObjectEntry {
  DiaryObject Object;
  int64_t LogCount = 0;
  std::optional<Time> LastLogDate;
  std::string LastStatusColor;
  std::string LastStatusProblems;
  std::string LastStatusNote;

  // The object's members, then "logCount", "lastLogDate", "lastStatusColor",
  // "lastStatusProblems", "lastStatusNote".
  json::Value ToJson() const;
};

// The objects (only those not archived unless `includeArchived`), newest update first, each with its
// log figures, in one statement.
Result<std::vector<DiaryObjectEntry>> ListDiaryObjectEntries(Database& db, bool includeArchived);
// The log with this id under this object; Error "record not found" otherwise.
Result<DiaryLog> FindDiaryLog(Database& db, const std::string& objectId, const std::string& logId);
// The object's logs, newest recorded first, recorded at or after `from` and at or before `to` when
// given.
Result<std::vector<DiaryLog>> ListDiaryLogs(Database& db, const std::string& objectId, std::optional<Time> from,
                                            std::optional<Time> to);
// Removes the log with this id under this object; nothing matching is no error.
Status DeleteDiaryLog(Database& db, const std::string& objectId, const std::string& logId);
// Removes the object and all its logs in one transaction: both or neither.
Status DeleteDiaryObjectAndLogs(Database& db, const std::string& id);

}  // namespace vm::db
