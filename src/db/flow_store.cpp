/*
 * Reads and writes rows of "flows", and gathers or clears a flow's run history in
 * "execution_traces". Full-record reads take their SELECT and their decoding from Flow::Table(),
 * while writes use hand-written column lists that BindBody must match position by position. Soft
 * deletion exists only as a condition in the SQL, so each statement decides for itself whether
 * deleted rows count. InsertFlow and SaveFlow share ForInsert for defaults. ClearFlowHistory
 * depends on the ghost-session helpers, which have to be called before and after its own delete.
 */
#include "db/flow_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/field_table.h"
#include "db/ghost_sessions.h"
#include "db/prepared.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// Binds every column but the id, in table order from `first`; answers the next free index.
int BindBody(SQLite::Statement& q, int first, const Flow& f) {
  // Fourteen values are bound here, so the result is `first` + 14. An insert passes 2, because the
  // id sits at 1, and fills 2 to 15; the update in SaveFlow passes 1 and gets 15 back, the index
  // of the id in its WHERE clause. A new column has to be added at the same position here, in
  // kInsert and in that UPDATE.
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
    // Binds NULL and still advances the index, so the returned position is the same for live and
    // deleted records.
    q.bind(i++);
  }
  return i;
}

// The record as an insert stores it: the column defaults in place of empty texts, zero times
// stamped with `now`.
Flow ForInsert(Flow f, Time now) {
  // `f` is a copy, so the caller's record keeps its empty fields. The update path of SaveFlow
  // doesn't pass through here: an empty OnTimeout sent for a live flow is stored empty.
  if (f.ValidationStatus.empty()) f.ValidationStatus = kFlowValid;
  if (f.OnTimeout.empty()) f.OnTimeout = kFlowDefaultOnTimeout;
  if (IsZeroTime(f.CreatedAt)) f.CreatedAt = now;
  if (IsZeroTime(f.UpdatedAt)) f.UpdatedAt = now;
  return f;
}

// Fifteen placeholders: the id, then the columns in BindBody's order. SaveFlow appends an ON
// CONFLICT clause to this text, so it must end with the VALUES list.
constexpr const char* kInsert =
    "INSERT INTO flows (id, name, description, mode, nodes, edges, variables, zones, validation_status, "
    "is_active, timeout_sec, on_timeout, created_at, updated_at, deleted_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

// Each entry pairs a JSON key with its column and member. The static is built once, on the first
// call, and later calls share it by reference. The four JSON columns go through EmbeddedJsonField
// so that ToJson shows them as values instead of quoted text.
const FieldTable<Flow>& Flow::Table() {
  using F = Flow;
  static const FieldTable<F> t("Flow", "flows",
                               {
                                   {"id", "id", &F::ID},
                                   {"name", "name", &F::Name},
                                   {"description", "description", &F::Description},
                                   {"mode", "mode", &F::Mode},
                                   {"nodes", "nodes", EmbeddedJsonField<F, &F::NodesJSON>()},
                                   {"edges", "edges", EmbeddedJsonField<F, &F::EdgesJSON>()},
                                   {"variables", "variables", EmbeddedJsonField<F, &F::VariablesJSON>()},
                                   {"zones", "zones", EmbeddedJsonField<F, &F::ZonesJSON>()},
                                   {"validationStatus", "validation_status", &F::ValidationStatus},
                                   {"isActive", "is_active", &F::IsActive},
                                   {"timeoutSec", "timeout_sec", &F::TimeoutSec},
                                   {"onTimeout", "on_timeout", &F::OnTimeout},
                                   {"createdAt", "created_at", &F::CreatedAt},
                                   {"updatedAt", "updated_at", &F::UpdatedAt},
                                   {"deletedAt", "deleted_at", &F::DeletedAt},
                               });
  return t;
}

json::Value Flow::ToJson() const { return Table().ToJson(*this); }

// The lambda names Result<Flow> as its return type so that ReadOne can answer "record not found"
// as an ordinary error, apart from an exception thrown by SQLite.
Result<Flow> FindLiveFlow(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<Flow> {
    Prepared qKept(c, Flow::Table().SelectSql() + " WHERE id = ? AND deleted_at IS NULL ORDER BY rowid LIMIT 1");
    SQLite::Statement& q = *qKept;
    q.bind(1, id);
    return Flow::Table().ReadOne(q);
  });
}

Status InsertFlow(Database& db, const Flow& given) {
  // One reading of the clock serves both times, so a flow sent without them gets equal created_at
  // and updated_at.
  const Flow f = ForInsert(given, Now());
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, kInsert);
    q.bind(1, f.ID);
    BindBody(q, 2, f);
    q.exec();
  });
}

Status SaveFlow(Database& db, const Flow& given) {
  // Read once for both paths. UpdatedAt is already set when ForInsert sees the record, so there
  // `now` can only fill a missing CreatedAt.
  const Time now = Now();
  Flow f = given;
  f.UpdatedAt = now;
  // Tries the live row first and falls through to an upsert when there is none. Both run in one
  // transaction, so no other writer can create or delete the row in between.
  return db.Transaction([&](SQLite::Database& c) {
    {
      // The live row, overwritten as sent.
      SQLite::Statement q(c,
                          "UPDATE flows SET name = ?, description = ?, mode = ?, nodes = ?, edges = ?, "
                          "variables = ?, zones = ?, validation_status = ?, is_active = ?, timeout_sec = ?, "
                          "on_timeout = ?, created_at = ?, updated_at = ?, deleted_at = ? "
                          "WHERE id = ? AND deleted_at IS NULL");
      // Works on a copy so that a creation time read from the table stays out of the insert path
      // below. If no live row exists, the SELECT finds nothing, CreatedAt stays zero and the
      // UPDATE matches no row.
      Flow live = f;
      if (IsZeroTime(live.CreatedAt)) {
        // Keep the stored creation time: read it within this transaction.
        SQLite::Statement r(c, "SELECT created_at FROM flows WHERE id = ? AND deleted_at IS NULL");
        r.bind(1, f.ID);
        if (r.executeStep()) live.CreatedAt = ReadTime(r.getColumn(0));
      }
      const int next = BindBody(q, 1, live);
      q.bind(next, f.ID);
      // exec() answers the number of rows changed. One means the live row was overwritten and the
      // save is done; zero leads on to the insert.
      if (q.exec() > 0) return;
    }
    // No live row: a new flow, or one that takes over the soft-deleted row of its id.
    const Flow ins = ForInsert(f, now);
    // `excluded` is the row the insert tried to store. A conflict here can only be with a
    // soft-deleted row, since a live one returned above. created_at is missing from the list on
    // purpose of keeping the old row's value, and deleted_at = NULL makes the flow live again.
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

Result<std::vector<Flow>> ListFlows(Database& db, bool deleted) {
  return db.Try([&](SQLite::Database& c) {
    // The filter is chosen from two fixed literals, so nothing needs binding.
    SQLite::Statement q(
        c, Flow::Table().SelectSql() + " WHERE deleted_at IS " + (deleted ? "NOT NULL" : "NULL") + " ORDER BY rowid");
    return Flow::Table().ReadAll(q);
  });
}

Result<std::vector<Flow>> ListLiveFlowsByIds(Database& db, const std::vector<std::string>& ids) {
  // An empty list is answered without touching the database.
  if (ids.empty()) return std::vector<Flow>{};
  return db.Try([&](SQLite::Database& c) {
    // The ids go in as one bound JSON list, however many there are.
    SQLite::Statement q(c, Flow::Table().SelectSql() +
                               " WHERE id IN (SELECT value FROM json_each(?)) AND deleted_at IS NULL ORDER BY rowid");
    // Ids "a" and "b" become the text ["a","b"], which json_each turns back into two rows. A
    // single parameter avoids SQLite's limit on bound variables. An id listed twice still yields
    // one flow, and the result follows rowid, not the order of `ids`.
    q.bind(1, json::Dump(json::Value(ids)));
    return Flow::Table().ReadAll(q);
  });
}

Result<std::vector<Flow>> ListAnyFlowsByIds(Database& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Flow>{};
  return db.Try([&](SQLite::Database& c) {
    // Same lookup as ListLiveFlowsByIds without the deleted_at condition, so callers must check
    // DeletedAt themselves.
    SQLite::Statement q(c, Flow::Table().SelectSql() + " WHERE id IN (SELECT value FROM json_each(?)) ORDER BY rowid");
    q.bind(1, json::Dump(json::Value(ids)));
    return Flow::Table().ReadAll(q);
  });
}

Result<std::unordered_map<std::string, std::string>> FlowNamesByIds(Database& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::unordered_map<std::string, std::string>{};
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT id, name FROM flows WHERE id IN (SELECT value FROM json_each(?))");
    q.bind(1, json::Dump(json::Value(ids)));
    // Ids without a row get no entry, so a missing key means that the flow row is gone, not that
    // its name is empty.
    std::unordered_map<std::string, std::string> out;
    while (q.executeStep()) out[ReadText(q.getColumn(0))] = ReadText(q.getColumn(1));
    return out;
  });
}

Result<Flow> FindAnyFlow(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<Flow> {
    SQLite::Statement q(c, Flow::Table().SelectSql() + " WHERE id = ? ORDER BY rowid LIMIT 1");
    q.bind(1, id);
    return Flow::Table().ReadOne(q);
  });
}

Status SoftDeleteFlow(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    // The deleted_at IS NULL condition keeps the first deletion time when a flow is deleted twice.
    SQLite::Statement q(c, "UPDATE flows SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL");
    BindTime(q, 1, Now());
    q.bind(2, id);
    q.exec();
  });
}

Status HardDeleteFlow(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM flows WHERE id = ?");
    q.bind(1, id);
    q.exec();
  });
}

Result<int64_t> CountLiveFlowsNamed(Database& db, const std::string& name) {
  return db.Try([&](SQLite::Database& c) -> int64_t {
    SQLite::Statement q(c, "SELECT COUNT(*) FROM flows WHERE lower(name) = lower(?) AND deleted_at IS NULL");
    q.bind(1, name);
    // COUNT(*) without GROUP BY yields exactly one row, so the step's answer needs no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Result<std::unordered_map<std::string, FlowRunStats>> ReadFlowRunStats(Database& db, const std::string* flowId) {
  return db.Try([&](SQLite::Database& c) {
    // COUNT(DISTINCT session_id) skips nulls: rows with sessions s1, s1 and null count as 1. A
    // flow without trace rows has no group and is therefore absent from the map, not present with
    // zeros.
    SQLite::Statement q(c, std::string("SELECT flow_id, COUNT(DISTINCT session_id), MAX(timestamp) FROM "
                                       "execution_traces WHERE flow_id IS NOT NULL AND flow_id <> ''") +
                               (flowId != nullptr ? " AND flow_id = ?" : "") + " GROUP BY flow_id");
    // The placeholder exists only when `flowId` is given; binding without it would throw.
    if (flowId != nullptr) q.bind(1, *flowId);
    std::unordered_map<std::string, FlowRunStats> out;
    while (q.executeStep()) {
      FlowRunStats s;
      s.Sessions = q.getColumn(1).getInt64();
      // MAX is null when no row of the group has a timestamp, and LastAt then stays unset.
      if (!q.getColumn(2).isNull()) s.LastAt = ReadTime(q.getColumn(2));
      out.emplace(ReadText(q.getColumn(0)), s);
    }
    return out;
  });
}

Status ClearFlowHistory(Database& db, const std::string& flowId) {
  Result<Status> outcome = db.Try([&](SQLite::Database& c) -> Status {
    // Takes the write lock at once, before the first read. If that fails, the exception leaves
    // through db.Try, as there is no transaction to roll back yet.
    c.exec("BEGIN IMMEDIATE");
    // Undoes the whole clearing and puts the failed step in front of SQLite's message. An error
    // from ROLLBACK itself is swallowed so that the first cause is the one reported.
    auto fail = [&](const std::string& what, const std::exception& e) {
      try {
        c.exec("ROLLBACK");
      } catch (const std::exception&) {  // a failed commit may have rolled back already
      }
      return Status(Error(what + e.what()));
    };
    // The order matters: once the trace rows are deleted, nothing links the flow to its sessions
    // any more.
    try {
      // The sessions these rows name, remembered before the rows go.
      RememberTraceSessions(c, "flow_id = ?", [&](SQLite::Statement& q) { q.bind(1, flowId); });
      SQLite::Statement del(c, "DELETE FROM execution_traces WHERE flow_id = ?");
      del.bind(1, flowId);
      del.exec();
    } catch (const std::exception& e) {
      return fail("Failed to delete execution traces: ", e);
    }
    try {
      (void)DeleteGhostSessions(c, GhostRule{.flowKindsOnly = true});
    } catch (const std::exception& e) {
      return fail("Failed to cleanup orphan sessions: ", e);
    }
    try {
      c.exec("COMMIT");
    } catch (const std::exception& e) {
      return fail("Transaction commit failed: ", e);
    }
    return {};
  });
  // Two layers: `outcome` fails when an exception escaped the lambda, such as one from BEGIN; the
  // Status inside carries the failure of a named step.
  if (!outcome) return outcome.error();
  return *outcome;
}

}  // namespace vm::db
