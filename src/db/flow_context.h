#pragma once
// The saved input variables of flow runs (table "active_flow_contexts"), one row per variable of
// one run context, keyed by (context id, variable name).
//
// Whoever starts a run saves its variables under the run's context id before the run starts; the
// automation service reads them when the run starts and deletes them when it ends. Keeping them in
// the database lets a run's inputs be inspected and a stale test context be found after a restart.
//
// A context saved without variables is kept as one marker row with the empty variable name, so that
// it still exists. Deletions are permanent. Database errors are answered unchanged; nothing logs.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/record_helpers.h"
#include "db/time_text.h"

namespace vm::db {

class Database;

inline constexpr const char* kDefaultTolMode = "symmetric";

struct ActiveFlowContext {
  std::string ContextID;
  std::string FlowID;
  std::string VarID;  // empty on the marker row
  std::string Value;  // numbers in their plain text form, structures as JSON text
  double Tolerance = 0;
  std::string TolMode = kDefaultTolMode;
  Time CreatedAt = kZeroTime;

  static constexpr std::string_view TableName() { return tables::kActiveFlowContexts; }
};

// One variable handed to SaveContext.
struct ContextVarData {
  std::string VarID;
  std::string Value;
  double Tolerance = 0;
  std::string TolMode;  // empty: "symmetric"
};

// Inserts the variables in list order (the marker row for an empty list) in one transaction: all of
// them or, when one insert fails, none, with that insert's error. Nothing is removed first, so a
// variable already saved under this context fails the whole save; reuse a context id only after
// DeleteContext.
Status SaveContext(Database& db, const std::string& contextId, const std::string& flowId,
                   const std::vector<ContextVarData>& vars);
// Every row of the context in stored order, the marker row included; empty when there is none.
// SaveContext after deleting the rows already stored under `contextId`, in one transaction: a
// context id that repeats (a manual run of one flow in one window) never meets rows that a refused
// or cut-off run left behind.
Status ReplaceContext(Database& db, const std::string& contextId, const std::string& flowId,
                      const std::vector<ContextVarData>& vars);
Result<std::vector<ActiveFlowContext>> GetContext(Database& db, const std::string& contextId);
Status DeleteContext(Database& db, const std::string& contextId);
// Every row saved for the flow, whatever its context.
Status DeleteFlowContexts(Database& db, const std::string& flowId);
// At least one row of the context exists; false when the count fails.
bool ContextExists(Database& db, const std::string& contextId);

}  // namespace vm::db
