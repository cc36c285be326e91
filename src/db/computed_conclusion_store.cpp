/*
 * Moves configured conclusions between request JSON, records and rows of computed_conclusions. A
 * request body passes through the strict FromJson functions, where one member of the wrong kind
 * fails the whole decode, and is inserted with its configuration dumped as JSON text. Reading a
 * row goes through a lenient decoder instead, which drops what it cannot read. ToJson serves both
 * the answer to a client and the stored text, so a change to its form also changes what is written
 * to the table.
 */
#include "db/computed_conclusion_store.h"

#include <SQLiteCpp/Statement.h>

#include <array>

#include "db/database.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// The SELECTs and the INSERT share this list, so its order must match both the indexes in
// ReadConclusion and the binds in InsertComputedConclusion. A new column also belongs in the two
// arrays below, which describe the table to its updates.
constexpr const char* kConclusionColumns = "id, name, conclusion_type, config, created_at, updated_at";
constexpr std::array<std::string_view, 6> kConclusionColumnList = {"id",     "name",       "conclusion_type",
                                                                   "config", "created_at", "updated_at"};
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kConclusionFields = {
    {{"ID", "id"},
     {"Name", "name"},
     {"ConclusionType", "conclusion_type"},
     {"Config", "config"},
     {"CreatedAt", "created_at"},
     {"UpdatedAt", "updated_at"}}};

constexpr std::string_view kConfigRecord = "ComputedConclusionConfig";
constexpr std::string_view kInputRecord = "ConclusionInputRef";

// Shared by both decoders: the strict one passes the error on, the lenient one skips the role.
// Null is no error but an empty reference, so a role mapped to null stays in the map with empty
// Type and ID.
Result<ConclusionInputRef> ConclusionInputRefFromJson(const json::Value& v) {
  ConclusionInputRef ref;
  if (v.is_null()) return ref;
  if (!v.is_object()) return MismatchError(v, kConfigRecord, "inputMappings", "ConclusionInputRef");
  RecordReader r(v, std::string(kInputRecord));
  r.String("type", ref.Type).String("id", ref.ID);
  // The reader is asked once, after the whole chain of members, and a failure discards the
  // half-filled reference.
  if (!r.status()) return r.status().error();
  return ref;
}

// A stored configuration as far as it reads: a text that is no object, and members of the wrong
// kind, read as empty, so one bad row cannot fail every list of the conclusions.
ComputedConclusionConfig ReadStoredConclusionConfig(const SQLite::Column& c) {
  ComputedConclusionConfig cfg;
  if (c.isNull()) return cfg;
  auto v = json::TryParse(c.getString());
  if (!v || !v->is_object()) return cfg;
  if (const json::Value* m = json::ObjectMember(*v, "inputMappings")) {
    // Each role stands alone: {"a": 5, "b": {"type": "sensor", "id": "x"}} loses "a", whose input
    // is no object, and keeps "b".
    for (const auto& [role, input] : m->items())
      if (auto ref = ConclusionInputRefFromJson(input)) cfg.InputMappings[role] = std::move(*ref);
  }
  // An empty object is left as null, so absent and empty settings look the same to the code that
  // uses the record.
  if (const json::Value* s = json::ObjectMember(*v, "settings"); s != nullptr && !s->empty()) cfg.Settings = *s;
  return cfg;
}

ComputedConclusion ReadConclusion(const SQLite::Statement& q) {
  ComputedConclusion c;
  c.ID = ReadText(q.getColumn(0));
  c.Name = ReadText(q.getColumn(1));
  c.ConclusionType = ReadText(q.getColumn(2));
  c.Config = ReadStoredConclusionConfig(q.getColumn(3));
  c.CreatedAt = ReadTime(q.getColumn(4));
  c.UpdatedAt = ReadTime(q.getColumn(5));
  return c;
}

}  // namespace

json::Value ComputedConclusionConfig::ToJson() const {
  json::Value v = json::Value::object();
  if (InputMappings.empty()) {
    v["inputMappings"] = nullptr;
  } else {
    json::Value m = json::Value::object();
    // The map iterates in role order, so the order in which a request named its roles does not
    // show in the output.
    for (const auto& [role, ref] : InputMappings) m[role] = json::Value::object({{"type", ref.Type}, {"id", ref.ID}});
    v["inputMappings"] = std::move(m);
  }
  // Settings is a free JSON value that code can set to anything; whatever is not a filled object
  // is written as null, which the decoders take as empty.
  v["settings"] = Settings.is_object() && !Settings.empty() ? Settings : json::Value(nullptr);
  return v;
}

// Errors return at once, so a caller gets either a complete configuration or none. Only JSON kinds
// are checked here: role names are taken as they come and are not compared with the conclusion
// type.
Result<ComputedConclusionConfig> ComputedConclusionConfig::FromJson(const json::Value& v) {
  ComputedConclusionConfig cfg;
  if (v.is_null()) return cfg;
  if (Status st = json::ObjectBody(v, kConfigRecord); !st) return st.error();
  if (const json::Value* m = json::FindFieldMember(v, "inputMappings")) {
    if (!m->is_object()) return MismatchError(*m, kConfigRecord, "inputMappings", "map[string]ConclusionInputRef");
    for (const auto& [role, input] : m->items()) {
      auto ref = ConclusionInputRefFromJson(input);
      if (!ref) return ref.error();
      cfg.InputMappings[role] = std::move(*ref);
    }
  }
  if (const json::Value* s = json::FindFieldMember(v, "settings")) {
    if (!s->is_object()) return MismatchError(*s, kConfigRecord, "settings", "map[string]interface {}");
    // Skipping {} keeps Settings null, the same result as in the lenient decoder.
    if (!s->empty()) cfg.Settings = *s;
  }
  return cfg;
}

json::Value ComputedConclusion::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["conclusionType"] = ConclusionType;
  v["config"] = Config.ToJson();
  v["createdAt"] = FormatJsonTime(CreatedAt);
  v["updatedAt"] = FormatJsonTime(UpdatedAt);
  return v;
}

// Members missing from the body keep their defaults: empty strings, kZeroTime and an empty
// configuration. The nested configuration is decoded last, so a bad plain member is reported
// before a bad one inside "config".
Result<ComputedConclusion> ComputedConclusion::FromJson(const json::Value& body) {
  ComputedConclusion c;
  RecordReader r(body, "ComputedConclusion");
  r.String("id", c.ID)
      .String("name", c.Name)
      .String("conclusionType", c.ConclusionType)
      .Timestamp("createdAt", c.CreatedAt)
      .Timestamp("updatedAt", c.UpdatedAt);
  if (!r.status()) return r.status().error();
  if (const json::Value* cfg = json::FindFieldMember(body, "config")) {
    auto decoded = ComputedConclusionConfig::FromJson(*cfg);
    if (!decoded) return decoded.error();
    c.Config = std::move(*decoded);
  }
  return c;
}

Result<std::vector<ComputedConclusion>> ListComputedConclusions(Database& db) {
  return db.Try([](SQLite::Database& c) {
    // Rows with an equal created_at come in no fixed order. An empty table gives an empty list,
    // not an error.
    SQLite::Statement q(
        c, std::string("SELECT ") + kConclusionColumns + " FROM computed_conclusions ORDER BY created_at ASC");
    std::vector<ComputedConclusion> out;
    while (q.executeStep()) out.push_back(ReadConclusion(q));
    return out;
  });
}

Result<ComputedConclusion> FindComputedConclusion(Database& db, const std::string& id) {
  // The return type is spelled out because the body returns both an Error and a record, from which
  // the compiler could not deduce one type.
  return db.Try([&](SQLite::Database& c) -> Result<ComputedConclusion> {
    SQLite::Statement q(
        c, std::string("SELECT ") + kConclusionColumns + " FROM computed_conclusions WHERE id = ? LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    return ReadConclusion(q);
  });
}

Status InsertComputedConclusion(Database& db, const ComputedConclusion& row) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, std::string("INSERT INTO computed_conclusions (") + kConclusionColumns + ") VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, row.ID);
    q.bind(2, row.Name);
    q.bind(3, row.ConclusionType);
    // The dumped text has the two members that ReadStoredConclusionConfig looks for, so it must go
    // through ToJson and not be put together here.
    q.bind(4, json::Dump(row.Config.ToJson()));
    BindTime(q, 5, row.CreatedAt);
    BindTime(q, 6, row.UpdatedAt);
    q.exec();
  });
}

Status DeleteComputedConclusion(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM computed_conclusions WHERE id = ?");
    q.bind(1, id);
    // The number of deleted rows is dropped, which is why an unknown id counts as success.
    q.exec();
  });
}

// Built on the first call, once even when threads race for it, and kept until the program ends, so
// callers may hold the reference. The arrays it is given are constants with the same lifetime.
const ConfiguredTable& ComputedConclusionsTable() {
  static const ConfiguredTable table{"computed_conclusions", kConclusionColumnList, kConclusionFields};
  return table;
}

}  // namespace vm::db
