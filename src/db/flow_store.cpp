#include "db/flow_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

constexpr const char* kColumns =
    "id, name, description, mode, nodes, edges, variables, zones, validation_status, is_active, timeout_sec, "
    "on_timeout, created_at, updated_at, deleted_at";

// A JSON column as the record's JSON shows it: the value it holds, null when it holds none.
json::Value Embedded(const std::string& text) {
  if (text.empty()) return nullptr;
  auto parsed = json::TryParse(text);
  return parsed ? std::move(*parsed) : json::Value();
}

json::Value TimeJson(Time t) { return FormatJsonTime(t); }

Flow ReadRow(const SQLite::Statement& q) {
  Flow f;
  f.ID = ReadText(q.getColumn(0));
  f.Name = ReadText(q.getColumn(1));
  f.Description = ReadText(q.getColumn(2));
  f.Mode = ReadText(q.getColumn(3));
  f.NodesJSON = ReadText(q.getColumn(4));
  f.EdgesJSON = ReadText(q.getColumn(5));
  f.VariablesJSON = ReadText(q.getColumn(6));
  f.ZonesJSON = ReadText(q.getColumn(7));
  f.ValidationStatus = ReadText(q.getColumn(8));
  f.IsActive = ReadBool(q.getColumn(9));
  f.TimeoutSec = q.getColumn(10).getInt64();
  f.OnTimeout = ReadText(q.getColumn(11));
  f.CreatedAt = ReadTime(q.getColumn(12));
  f.UpdatedAt = ReadTime(q.getColumn(13));
  if (!q.getColumn(14).isNull()) f.DeletedAt = ReadTime(q.getColumn(14));
  return f;
}

// Binds every column but the id, in table order from `first`; answers the next free index.
int BindBody(SQLite::Statement& q, int first, const Flow& f) {
  int i = first;
  q.bind(i++, f.Name);
  q.bind(i++, f.Description);
  q.bind(i++, f.Mode);
  q.bind(i++, f.NodesJSON);
  q.bind(i++, f.EdgesJSON);
  q.bind(i++, f.VariablesJSON);
  q.bind(i++, f.ZonesJSON);
  q.bind(i++, f.ValidationStatus);
  q.bind(i++, f.IsActive ? 1 : 0);
  q.bind(i++, static_cast<int64_t>(f.TimeoutSec));
  q.bind(i++, f.OnTimeout);
  BindTime(q, i++, f.CreatedAt);
  BindTime(q, i++, f.UpdatedAt);
  if (f.DeletedAt) {
    BindTime(q, i++, *f.DeletedAt);
  } else {
    q.bind(i++);
  }
  return i;
}

// The record as an insert stores it: the column defaults in place of empty texts, zero times
// stamped with `now`.
Flow ForInsert(Flow f, Time now) {
  if (f.ValidationStatus.empty()) f.ValidationStatus = kFlowValid;
  if (f.OnTimeout.empty()) f.OnTimeout = kFlowDefaultOnTimeout;
  if (IsZeroTime(f.CreatedAt)) f.CreatedAt = now;
  if (IsZeroTime(f.UpdatedAt)) f.UpdatedAt = now;
  return f;
}

constexpr const char* kInsert =
    "INSERT INTO flows (id, name, description, mode, nodes, edges, variables, zones, validation_status, "
    "is_active, timeout_sec, on_timeout, created_at, updated_at, deleted_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

json::Value Flow::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["description"] = Description;
  v["mode"] = Mode;
  v["nodes"] = Embedded(NodesJSON);
  v["edges"] = Embedded(EdgesJSON);
  v["variables"] = Embedded(VariablesJSON);
  v["zones"] = Embedded(ZonesJSON);
  v["validationStatus"] = ValidationStatus;
  v["isActive"] = IsActive;
  v["timeoutSec"] = TimeoutSec;
  v["onTimeout"] = OnTimeout;
  v["createdAt"] = TimeJson(CreatedAt);
  v["updatedAt"] = TimeJson(UpdatedAt);
  v["deletedAt"] = DeletedAt ? TimeJson(*DeletedAt) : json::Value();
  return v;
}

Result<Flow> FindLiveFlow(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<Flow> {
    SQLite::Statement q(c, std::string("SELECT ") + kColumns +
                               " FROM flows WHERE id = ? AND deleted_at IS NULL ORDER BY rowid LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return Error(std::string(kRecordNotFound));
    return ReadRow(q);
  });
}

Status InsertFlow(Database& db, const Flow& given) {
  const Flow f = ForInsert(given, Now());
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, kInsert);
    q.bind(1, f.ID);
    BindBody(q, 2, f);
    q.exec();
  });
}

Status SaveFlow(Database& db, const Flow& given) {
  const Time now = Now();
  Flow f = given;
  f.UpdatedAt = now;
  return db.Transaction([&](SQLite::Database& c) {
    {
      // The live row, overwritten as sent.
      SQLite::Statement q(c,
                          "UPDATE flows SET name = ?, description = ?, mode = ?, nodes = ?, edges = ?, "
                          "variables = ?, zones = ?, validation_status = ?, is_active = ?, timeout_sec = ?, "
                          "on_timeout = ?, created_at = ?, updated_at = ?, deleted_at = ? "
                          "WHERE id = ? AND deleted_at IS NULL");
      Flow live = f;
      if (IsZeroTime(live.CreatedAt)) {
        // Keep the stored creation time: read it within this transaction.
        SQLite::Statement r(c, "SELECT created_at FROM flows WHERE id = ? AND deleted_at IS NULL");
        r.bind(1, f.ID);
        if (r.executeStep()) live.CreatedAt = ReadTime(r.getColumn(0));
      }
      const int next = BindBody(q, 1, live);
      q.bind(next, f.ID);
      if (q.exec() > 0) return;
    }
    // No live row: a new flow, or one that takes over the soft-deleted row of its id.
    const Flow ins = ForInsert(f, now);
    SQLite::Statement q(c, std::string(kInsert) +
                               " ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                               "description = excluded.description, mode = excluded.mode, nodes = excluded.nodes, "
                               "edges = excluded.edges, variables = excluded.variables, zones = excluded.zones, "
                               "validation_status = excluded.validation_status, is_active = excluded.is_active, "
                               "timeout_sec = excluded.timeout_sec, on_timeout = excluded.on_timeout, "
                               "updated_at = excluded.updated_at, deleted_at = NULL");
    q.bind(1, ins.ID);
    BindBody(q, 2, ins);
    q.exec();
  });
}

}  // namespace vm::db
