/*
 * Stores the configured computed indices, one row each in computed_indices, with the sensor
 * mappings and settings packed into a JSON text column. Bodies from outside are decoded strictly
 * by the FromJson functions, while stored rows are decoded leniently, so that a damaged
 * configuration costs only its unreadable parts. Both paths end in the same ComputedIndex record,
 * and ToJson turns that back into the form used for answers and for the config column. The lookup
 * by id reuses a prepared statement; the other calls compile theirs each time.
 */
#include "db/computed_index_store.h"

#include <SQLiteCpp/Statement.h>

#include <array>

#include "db/database.h"
#include "db/prepared.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// Order matters three times: for the indexes in ReadComputedIndex, for the bind numbers in
// InsertComputedIndex and for its six placeholders. The column array below repeats the names for
// updates.
constexpr const char* kComputedIndexColumns = "id, name, index_type, config, created_at, updated_at";
constexpr std::array<std::string_view, 6> kComputedIndexColumnList = {"id",     "name",       "index_type",
                                                                      "config", "created_at", "updated_at"};
// The record's field names, which an update may use as well.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kComputedIndexFields = {
    {{"ID", "id"},
     {"Name", "name"},
     {"IndexType", "index_type"},
     {"Config", "config"},
     {"CreatedAt", "created_at"},
     {"UpdatedAt", "updated_at"}}};

// A stored configuration as far as it reads: a text that is no object, and members of the wrong
// kind, read as empty, so one bad row cannot fail every list of the indices.
ComputedIndexConfig ReadStoredConfig(const SQLite::Column& c) {
  // Starts empty, and each early return hands back this empty configuration, so the caller cannot
  // tell a NULL column from a text that does not parse.
  ComputedIndexConfig cfg;
  if (c.isNull()) return cfg;
  auto v = json::TryParse(c.getString());
  if (!v || !v->is_object()) return cfg;
  if (const json::Value* m = json::ObjectMember(*v, "sensorMappings")) {
    // Filters entry by entry: {"temp": "dev1", "rh": 7} gives only temp -> dev1. The strict
    // FromJson rejects the same object as a whole.
    for (const auto& [role, device] : m->items())
      if (device.is_string()) cfg.SensorMappings[role] = device.get<std::string>();
  }
  // Empty settings are not copied, so Settings stays null for {} just as for a missing member.
  if (const json::Value* s = json::ObjectMember(*v, "settings"); s != nullptr && !s->empty()) cfg.Settings = *s;
  return cfg;
}

// The indexes follow kComputedIndexColumns, so this works only on statements that select exactly
// that list.
ComputedIndex ReadComputedIndex(const SQLite::Statement& q) {
  ComputedIndex idx;
  idx.ID = ReadText(q.getColumn(0));
  idx.Name = ReadText(q.getColumn(1));
  idx.IndexType = ReadText(q.getColumn(2));
  idx.Config = ReadStoredConfig(q.getColumn(3));
  idx.CreatedAt = ReadTime(q.getColumn(4));
  idx.UpdatedAt = ReadTime(q.getColumn(5));
  return idx;
}

}  // namespace

json::Value ComputedIndexConfig::ToJson() const {
  json::Value v = json::Value::object();
  // An empty map becomes null and not {}, so a mapping whose last role is removed is written just
  // like one that was not given.
  if (SensorMappings.empty()) {
    v["sensorMappings"] = nullptr;
  } else {
    json::Value m = json::Value::object();
    for (const auto& [role, device] : SensorMappings) m[role] = device;
    v["sensorMappings"] = std::move(m);
  }
  // The kind is tested first because Settings can hold any JSON value; a text or an array there
  // would otherwise reach the column, where the decoders expect an object.
  v["settings"] = Settings.is_object() && !Settings.empty() ? Settings : json::Value(nullptr);
  return v;
}

// Null stands for an empty configuration; any other value must be an object. The first mismatch
// ends the decode, and the partly filled cfg is dropped.
Result<ComputedIndexConfig> ComputedIndexConfig::FromJson(const json::Value& v) {
  constexpr std::string_view kRecord = "ComputedIndexConfig";
  ComputedIndexConfig cfg;
  if (v.is_null()) return cfg;
  if (Status st = json::ObjectBody(v, kRecord); !st) return st.error();
  if (const json::Value* m = json::FindFieldMember(v, "sensorMappings")) {
    if (!m->is_object()) return json::MismatchError(*m, kRecord, "sensorMappings", "map[string]string");
    for (const auto& [role, device] : m->items()) {
      // This reports the device value itself, with "string" as the expected kind, while the check
      // above reports the whole member and expects a map. Null is no string either, so a role
      // mapped to null fails here.
      if (!device.is_string()) return json::MismatchError(device, kRecord, "sensorMappings", "string");
      cfg.SensorMappings[role] = device.get<std::string>();
    }
  }
  if (const json::Value* s = json::FindFieldMember(v, "settings")) {
    if (!s->is_object()) return json::MismatchError(*s, kRecord, "settings", "map[string]interface {}");
    if (!s->empty()) cfg.Settings = *s;
  }
  return cfg;
}

json::Value ComputedIndex::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["indexType"] = IndexType;
  v["config"] = Config.ToJson();
  v["createdAt"] = FormatJsonTime(CreatedAt);
  v["updatedAt"] = FormatJsonTime(UpdatedAt);
  return v;
}

// No member is required, so a body of {} gives a record with empty texts and default times;
// filling in id and times is left to the caller. The plain members are checked before "config" is
// touched, which decides which error is reported when both are wrong.
Result<ComputedIndex> ComputedIndex::FromJson(const json::Value& body) {
  ComputedIndex idx;
  RecordReader r(body, "ComputedIndex");
  r.String("id", idx.ID)
      .String("name", idx.Name)
      .String("indexType", idx.IndexType)
      .Timestamp("createdAt", idx.CreatedAt)
      .Timestamp("updatedAt", idx.UpdatedAt);
  if (!r.status()) return r.status().error();
  if (const json::Value* cfg = json::FindFieldMember(body, "config")) {
    auto decoded = ComputedIndexConfig::FromJson(*cfg);
    if (!decoded) return decoded.error();
    idx.Config = std::move(*decoded);
  }
  return idx;
}

Result<std::vector<ComputedIndex>> ListComputedIndices(Database& db) {
  return db.Try([](SQLite::Database& c) {
    // Each row is decoded fully, configuration included, and the lenient decoder keeps one damaged
    // text from ending the loop.
    SQLite::Statement q(
        c, std::string("SELECT ") + kComputedIndexColumns + " FROM computed_indices ORDER BY created_at ASC");
    std::vector<ComputedIndex> out;
    while (q.executeStep()) out.push_back(ReadComputedIndex(q));
    return out;
  });
}

Result<ComputedIndex> FindComputedIndex(Database& db, const std::string& id) {
  // The explicit return type lets the body return either the not-found Error or the record.
  return db.Try([&](SQLite::Database& c) -> Result<ComputedIndex> {
    // Every index trigger and live value loads its index: the statement is kept with the connection.
    static const std::string sql =
        std::string("SELECT ") + kComputedIndexColumns + " FROM computed_indices WHERE id = ? LIMIT 1";
    // The SQL text is static, so it is put together once and is identical on each call. The id is
    // bound anew each time, as the statement outlives the call.
    Prepared q(c, sql);
    q->bind(1, id);
    if (!q->executeStep()) return Error(std::string(kRecordNotFound));
    return ReadComputedIndex(*q);
  });
}

Status InsertComputedIndex(Database& db, const ComputedIndex& idx) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("INSERT INTO computed_indices (") + kComputedIndexColumns + ") VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, idx.ID);
    q.bind(2, idx.Name);
    q.bind(3, idx.IndexType);
    // Stored in the form of ToJson: without mappings and settings the text still has both members,
    // each null.
    q.bind(4, json::Dump(idx.Config.ToJson()));
    BindTime(q, 5, idx.CreatedAt);
    BindTime(q, 6, idx.UpdatedAt);
    q.exec();
  });
}

// One statement with no lookup before it; the count of removed rows is not passed on, so deleting
// twice succeeds twice.
Status DeleteComputedIndex(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM computed_indices WHERE id = ?");
    q.bind(1, id);
    q.exec();
  });
}

// The local static is initialised once, on first use, even with several threads, and each caller
// gets a reference to that same object.
const ConfiguredTable& ComputedIndicesTable() {
  static const ConfiguredTable table{"computed_indices", kComputedIndexColumnList, kComputedIndexFields};
  return table;
}

}  // namespace vm::db
