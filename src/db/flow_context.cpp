/*
 * Stores the variables of a flow context as rows of active_flow_contexts, one row per variable,
 * tied together by context_id. Saving and replacing share one insert routine and run in a
 * transaction, so a context is written whole or not at all. A context without variables still gets
 * one row with an empty var_id, which is how the existence check can find it and why readers must
 * expect such a row.
 */
#include "db/flow_context.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/prepared.h"
#include "db/sql_values.h"

namespace vm::db {

namespace {

void InsertContextRows(SQLite::Database& c, const std::string& contextId, const std::string& flowId,
                       const std::vector<ContextVarData>& vars) {
  {
    Prepared qKept(c,
                   "INSERT INTO active_flow_contexts "
                   "(context_id, flow_id, var_id, value, tolerance, tol_mode, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement& q = *qKept;
    auto insert = [&](const std::string& varId, const std::string& value, double tolerance, const std::string& mode) {
      // The statement is reused for each variable, and SQLite refuses new bindings on a stepped
      // statement until it is reset.
      q.reset();
      q.bind(1, contextId);
      q.bind(2, flowId);
      q.bind(3, varId);
      q.bind(4, value);
      q.bind(5, tolerance);
      q.bind(6, mode.empty() ? std::string(kDefaultTolMode) : mode);
      // Taken anew for each row, so the rows of one save may carry slightly different times.
      BindTime(q, 7, Now());
      q.exec();  // a failure rolls the whole save back
    };
    if (vars.empty()) {
      insert("", "", 0, kDefaultTolMode);
      return;
    }
    for (const auto& v : vars) insert(v.VarID, v.Value, v.Tolerance, v.TolMode);
  }
}

}  // namespace

// Only adds rows: those already stored under contextId are not removed, which is what
// ReplaceContext is for.
Status SaveContext(Database& db, const std::string& contextId, const std::string& flowId,
                   const std::vector<ContextVarData>& vars) {
  return db.Transaction([&](SQLite::Database& c) { InsertContextRows(c, contextId, flowId, vars); });
}

Status ReplaceContext(Database& db, const std::string& contextId, const std::string& flowId,
                      const std::vector<ContextVarData>& vars) {
  return db.Transaction([&](SQLite::Database& c) {
    // Delete and insert share the transaction, so a failed insert brings the old rows back.
    Prepared delKept(c, "DELETE FROM active_flow_contexts WHERE context_id = ?");
    SQLite::Statement& del = *delKept;
    del.bind(1, contextId);
    del.exec();
    InsertContextRows(c, contextId, flowId, vars);
  });
}

// An unknown contextId gives an empty list, not an error. rowid order returns the variables as
// they were inserted.
Result<std::vector<ActiveFlowContext>> GetContext(Database& db, const std::string& contextId) {
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(c,
                   "SELECT context_id, flow_id, var_id, value, tolerance, tol_mode, created_at "
                   "FROM active_flow_contexts WHERE context_id = ? ORDER BY rowid");
    SQLite::Statement& q = *qKept;
    q.bind(1, contextId);
    std::vector<ActiveFlowContext> out;
    while (q.executeStep()) {
      ActiveFlowContext row;
      row.ContextID = ReadText(q.getColumn(0));
      row.FlowID = ReadText(q.getColumn(1));
      row.VarID = ReadText(q.getColumn(2));
      row.Value = ReadText(q.getColumn(3));
      row.Tolerance = q.getColumn(4).getDouble();
      row.TolMode = ReadText(q.getColumn(5));
      row.CreatedAt = ReadTime(q.getColumn(6));
      out.push_back(std::move(row));
    }
    return out;
  });
}

Status DeleteContext(Database& db, const std::string& contextId) {
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(c, "DELETE FROM active_flow_contexts WHERE context_id = ?");
    SQLite::Statement& q = *qKept;
    q.bind(1, contextId);
    q.exec();
  });
}

// Removes the rows of every context of the flow, whatever their context_id.
Status DeleteFlowContexts(Database& db, const std::string& flowId) {
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(c, "DELETE FROM active_flow_contexts WHERE flow_id = ?");
    SQLite::Statement& q = *qKept;
    q.bind(1, flowId);
    q.exec();
  });
}

bool ContextExists(Database& db, const std::string& contextId) {
  auto n = db.Try([&](SQLite::Database& c) {
    Prepared qKept(c, "SELECT count(*) FROM active_flow_contexts WHERE context_id = ?");
    SQLite::Statement& q = *qKept;
    q.bind(1, contextId);
    // count(*) without GROUP BY yields exactly one row, so the step's result needs no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
  // A failed query also answers false, so false does not prove that the context is absent.
  return n.ok() && *n > 0;
}

}  // namespace vm::db
