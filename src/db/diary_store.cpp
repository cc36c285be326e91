/*
 * Converts diary objects and logs between JSON bodies, records and SQLite rows, and runs the
 * queries that involve both tables or both ids. Two static field tables pair JSON names with
 * columns and members; settings, blocks and block data supply their own conversion functions
 * instead. The same table both writes the column list of a SELECT and reads the row back, so a
 * query must select exactly that list first and put its own extra columns after it. Errors come
 * back as Status or Result values, and a row that cannot be read ends the whole query.
 */
#include "db/diary_store.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "core/json_decode.h"
#include "db/database.h"
#include "db/field_table.h"
#include "db/record_helpers.h"

namespace vm::db {

namespace diary_rows {

// The name of a stored value's kind that a JSON-text column refuses, as its error names it.
std::string StoredKindName(const SQLite::Column& c) {
  // The callers test IsTextLike first, so text never gets here from them.
  switch (c.getType()) {
    case SQLITE_INTEGER:
      return "int64";
    case SQLITE_FLOAT:
      return "float64";
    case SQLITE_NULL:
      return "<nil>";
    default:
      return "[]uint8";
  }
}

// SQLite types each value, not each column, so JSON written as a blob can turn up in a text
// column; its bytes are parsed just like text.
bool IsTextLike(const SQLite::Column& c) { return c.getType() == SQLITE_TEXT || c.getType() == SQLITE_BLOB; }

// --- settings ---

json::Value SettingsJson(const DiaryObject& o) { return o.Settings; }

// A body's settings are merged into the stored ones: its keys replace or add entries, the other
// stored entries stay. A null clears them.
Status SettingsFromJson(DiaryObject& o, const json::Value& v, std::string_view record) {
  if (v.is_null()) {
    o.Settings = nullptr;
    return Status::Ok();
  }
  // A list, string or number is refused before anything is assigned, so the settings held so far
  // survive a bad body.
  if (!v.is_object()) return MismatchError(v, record, "settings", "DiaryObjectSettings");
  // With null settings there is nothing to merge into, so the body's object is taken as it is.
  if (!o.Settings.is_object()) {
    o.Settings = v;
    return Status::Ok();
  }
  // The merge is one level deep: stored {"a":1,"b":{"x":1}} with a body of {"b":{"y":2}} gives
  // {"a":1,"b":{"y":2}}, and the inner "x" is gone.
  for (const auto& [key, value] : v.items()) json::MapSet(o.Settings, key, value);
  return Status::Ok();
}

// Null settings are written as JSON text, not as SQL NULL. The difference matters on reading: JSON
// null comes back as null, while a NULL column comes back as {}.
std::optional<std::string> SettingsColumn(const DiaryObject& o) { return json::Dump(o.Settings); }

Status SettingsFromColumn(DiaryObject& o, const SQLite::Column& c) {
  if (c.isNull()) {
    o.Settings = json::Value::object();
    return Status::Ok();
  }
  if (!IsTextLike(c)) return Error("unsupported type: " + StoredKindName(c));
  std::string error;
  std::optional<json::Value> v = json::TryParse(c.getString(), &error);
  if (!v) return Error(error);
  // The value is known to be neither object nor null here, so ObjectBody is called just for the
  // error it produces.
  if (!v->is_object() && !v->is_null()) return json::ObjectBody(*v, "DiaryObjectSettings").error();
  o.Settings = std::move(*v);
  return Status::Ok();
}

// --- blocks ---

json::Value BlockDataJson(const DiaryBlock& b) { return b.Data; }

// Unlike an object's settings, block data is replaced whole and not merged; null is kept as null.
Status BlockDataFromJson(DiaryBlock& b, const json::Value& v, std::string_view record) {
  if (!v.is_null() && !v.is_object()) return MismatchError(v, record, "data", "DiaryBlockData");
  b.Data = v;
  return Status::Ok();
}

// Blocks have no table of their own: the table name and the column names are empty, and this field
// table serves the JSON form alone. That JSON is what the "blocks" column of a log holds.
const FieldTable<DiaryBlock>& BlockTable() {
  static const FieldTable<DiaryBlock> t("DiaryLog.blocks", "",
                                        {
                                            {"type", "", &DiaryBlock::Type},
                                            {"order", "", &DiaryBlock::Order},
                                            {"data", "", CustomField<DiaryBlock>{&BlockDataJson, &BlockDataFromJson}},
                                        });
  return t;
}

json::Value BlocksJson(const DiaryLog& l) { return RecordListJson(l.Blocks, BlockTable()); }

// A list is replaced whole; a null clears it.
Status BlocksFromJson(DiaryLog& l, const json::Value& v, std::string_view record) {
  return DecodeRecordList(v, record, "blocks", "DiaryBlocks", "DiaryBlock", BlockTable(), l.Blocks);
}

// The column holds the same JSON that ToJson answers with, which is why BlocksFromColumn can hand
// it to the body decoder.
std::optional<std::string> BlocksColumn(const DiaryLog& l) { return json::Dump(BlocksJson(l)); }

// NULL (a restored row without blocks) reads as no blocks, like a log saved without them; any other
// kind but text is refused.
Status BlocksFromColumn(DiaryLog& l, const SQLite::Column& c) {
  if (c.isNull()) {
    l.Blocks.reset();
    return Status::Ok();
  }
  if (!IsTextLike(c)) return Error("unsupported type: " + StoredKindName(c));
  std::string error;
  std::optional<json::Value> v = json::TryParse(c.getString(), &error);
  if (!v) return Error(error);
  // Stored blocks pass the same checks as a body's, so one malformed block makes the log
  // unreadable. The record name is given here because a column read brings none along.
  return BlocksFromJson(l, *v, "DiaryLog");
}

}  // namespace diary_rows

// The settings entry carries four functions, two for JSON and two for the column.
// ListDiaryObjectEntries finds its extra columns through this table's StoredCount(), so a stored
// field added here shifts them without further edits.
const FieldTable<DiaryObject>& DiaryObject::Table() {
  using namespace diary_rows;
  using O = DiaryObject;
  static const FieldTable<O> t(
      "DiaryObject", "diary_objects",
      {
          {"id", "id", &O::ID},
          {"name", "name", &O::Name},
          {"description", "description", &O::Description},
          {"type", "type", &O::Type},
          {"growthStage", "growth_stage", &O::GrowthStage},
          {"isArchived", "is_archived", &O::IsArchived},
          {"settings", "settings",
           CustomField<O>{&SettingsJson, &SettingsFromJson, &SettingsColumn, &SettingsFromColumn}},
          {"createdAt", "created_at", &O::CreatedAt},
          {"updatedAt", "updated_at", &O::UpdatedAt},
      });
  return t;
}

const FieldTable<DiaryLog>& DiaryLog::Table() {
  using namespace diary_rows;
  using L = DiaryLog;
  static const FieldTable<L> t(
      "DiaryLog", "diary_logs",
      {
          {"id", "id", &L::ID},
          {"objectId", "object_id", &L::ObjectID},
          {"title", "title", &L::Title},
          {"recordedAt", "recorded_at", &L::RecordedAt},
          {"eventAt", "event_at", &L::EventAt},
          {"blocks", "blocks", CustomField<L>{&BlocksJson, &BlocksFromJson, &BlocksColumn, &BlocksFromColumn}},
          {"lastStatusColor", "last_status_color", &L::LastStatusColor},
          {"lastStatusProblems", "last_status_problems", &L::LastStatusProblems},
          {"lastStatusNote", "last_status_note", &L::LastStatusNote},
          {"lastGrowthStage", "last_growth_stage", &L::LastGrowthStage},
          {"createdAt", "created_at", &L::CreatedAt},
          {"updatedAt", "updated_at", &L::UpdatedAt},
      });
  return t;
}

json::Value DiaryObject::ToJson() const { return Table().ToJson(*this); }
Status DiaryObject::Decode(const json::Value& body) { return Table().Decode(body, *this); }
// Just the zero times are stamped, so a record that already carries its own times keeps them on
// insert. BeforeSave, in contrast, overwrites UpdatedAt each time.
void DiaryObject::BeforeInsert(Time now) {
  if (IsZeroTime(CreatedAt)) CreatedAt = now;
  if (IsZeroTime(UpdatedAt)) UpdatedAt = now;
}

json::Value DiaryLog::ToJson() const { return Table().ToJson(*this); }
Status DiaryLog::Decode(const json::Value& body) { return Table().Decode(body, *this); }
void DiaryLog::BeforeInsert(Time now) {
  if (IsZeroTime(CreatedAt)) CreatedAt = now;
  if (IsZeroTime(UpdatedAt)) UpdatedAt = now;
}

// The added keys do not clash with any of the object's own. The object's "growthStage" may already
// be the newest log's, put there by ListDiaryObjectEntries.
json::Value DiaryObjectEntry::ToJson() const {
  json::Value out = Object.ToJson();
  out["logCount"] = LogCount;
  out["lastLogDate"] = LastLogDate ? json::Value(FormatJsonTime(*LastLogDate)) : json::Value();
  out["lastStatusColor"] = LastStatusColor;
  out["lastStatusProblems"] = LastStatusProblems;
  out["lastStatusNote"] = LastStatusNote;
  return out;
}

namespace diary_rows {

// One value of the object's newest log (greatest recorded_at, the later insert on a tie).
std::string NewestLogValue(const char* column) {
  // The outer query must name diary_objects "o". The column goes into the SQL as it is, so pass
  // literals. The rowid tie-break makes separate calls agree on one log: of two recorded at the
  // same time with rowids 4 and 9, each call picks 9.
  return std::string("(SELECT l.") + column +
         " FROM diary_logs l WHERE l.object_id = o.id ORDER BY l.recorded_at DESC, l.rowid DESC LIMIT 1)";
}

// Expects a bound statement that selects DiaryLog::Table().Columns() first.
Result<std::vector<DiaryLog>> ReadLogs(SQLite::Statement& q) {
  std::vector<DiaryLog> out;
  while (q.executeStep()) {
    DiaryLog l;
    if (Status st = DiaryLog::Table().Read(q, l); !st) return st.error();
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace diary_rows

Result<std::vector<DiaryObjectEntry>> ListDiaryObjectEntries(Database& db, bool includeArchived) {
  using diary_rows::NewestLogValue;
  const auto& t = DiaryObject::Table();
  // Six subselects follow the object's columns in a fixed order: count, date, colour, problems,
  // note, growth stage. IFNULL lets an object whose is_archived is NULL count as not archived.
  const std::string sql = "SELECT " + t.Columns() + ", (SELECT COUNT(*) FROM diary_logs l WHERE l.object_id = o.id), " +
                          NewestLogValue("recorded_at") + ", " + NewestLogValue("last_status_color") + ", " +
                          NewestLogValue("last_status_problems") + ", " + NewestLogValue("last_status_note") + ", " +
                          NewestLogValue("last_growth_stage") + " FROM diary_objects o" +
                          (includeArchived ? "" : " WHERE IFNULL(o.is_archived, 0) = 0") +
                          " ORDER BY o.updated_at DESC, o.rowid DESC";
  return db.Try([&](SQLite::Database& c) -> Result<std::vector<DiaryObjectEntry>> {
    SQLite::Statement q(c, sql);
    std::vector<DiaryObjectEntry> out;
    while (q.executeStep()) {
      DiaryObjectEntry e;
      if (Status st = t.Read(q, e.Object); !st) return st.error();
      // Column indexes start at 0, so n is the first one after the object's. With nine stored
      // columns the count is at 9, the date at 10 and the growth stage at 14.
      const int n = t.StoredCount();
      e.LogCount = q.getColumn(n).getInt64();
      // Without logs the subselects give NULL; skipping them is what lets the object keep its own
      // growth stage.
      if (e.LogCount > 0) {
        if (!q.getColumn(n + 1).isNull()) e.LastLogDate = ReadTime(q.getColumn(n + 1));
        e.LastStatusColor = ReadText(q.getColumn(n + 2));
        e.LastStatusProblems = ReadText(q.getColumn(n + 3));
        e.LastStatusNote = ReadText(q.getColumn(n + 4));
        e.Object.GrowthStage = ReadText(q.getColumn(n + 5));
      }
      out.push_back(std::move(e));
    }
    return out;
  });
}

Result<DiaryLog> FindDiaryLog(Database& db, const std::string& objectId, const std::string& logId) {
  return db.Try([&](SQLite::Database& c) -> Result<DiaryLog> {
    // Both ids must match, so a log's id under another object's id is not found.
    SQLite::Statement q(
        c, "SELECT " + DiaryLog::Table().Columns() + " FROM diary_logs WHERE id = ? AND object_id = ? LIMIT 1");
    q.bind(1, logId);
    q.bind(2, objectId);
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    DiaryLog l;
    if (Status st = DiaryLog::Table().Read(q, l); !st) return st.error();
    return l;
  });
}

Result<std::vector<DiaryLog>> ListDiaryLogs(Database& db, const std::string& objectId, std::optional<Time> from,
                                            std::optional<Time> to) {
  std::string sql = "SELECT " + DiaryLog::Table().Columns() + " FROM diary_logs WHERE object_id = ?";
  // Each condition adds one mark, and the binds below must follow in the same order.
  if (from) sql += " AND recorded_at >= ?";
  if (to) sql += " AND recorded_at <= ?";
  sql += " ORDER BY recorded_at DESC, rowid DESC";
  return db.Try([&](SQLite::Database& c) -> Result<std::vector<DiaryLog>> {
    SQLite::Statement q(c, sql);
    // The running index copes with a missing bound: with `to` alone, the object id takes mark 1
    // and `to` takes mark 2.
    int i = 1;
    q.bind(i++, objectId);
    if (from) q.bind(i++, StoredUtcTime(*from));
    if (to) q.bind(i++, StoredUtcTime(*to));
    return diary_rows::ReadLogs(q);
  });
}

Status DeleteDiaryLog(Database& db, const std::string& objectId, const std::string& logId) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM diary_logs WHERE id = ? AND object_id = ?");
    q.bind(1, logId);
    q.bind(2, objectId);
    q.exec();
  });
}

Status DeleteDiaryObjectAndLogs(Database& db, const std::string& id) {
  // The logs go first, so no step leaves a log pointing at an object already removed. An id
  // without rows deletes nothing and still succeeds.
  return db.Transaction([&](SQLite::Database& c) {
    SQLite::Statement logs(c, "DELETE FROM diary_logs WHERE object_id = ?");
    logs.bind(1, id);
    logs.exec();
    SQLite::Statement object(c, "DELETE FROM diary_objects WHERE id = ?");
    object.bind(1, id);
    object.exec();
  });
}

}  // namespace vm::db
