#pragma once
// The rows of "flows": the automation graphs the grower builds in the flow editor. The graph
// itself (nodes, edges, variables) and the editor's zones are kept as JSON text, exactly as the
// editor sent them; the automation engine decodes them when a run starts.
//
//   auto f = FindLiveFlow(db, id);
//   if (!f && IsRecordNotFound(f.error())) ...   // no live flow with the id
//   else if (!f) ...                             // the database failed
//
// Flows are soft-deleted: a row whose deleted_at is set is not found by FindLiveFlow, so a deleted
// flow cannot be started. Saving a flow with its id brings it back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/record_helpers.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

inline constexpr const char* kFlowValid = "VALID";
inline constexpr const char* kFlowInvalid = "INVALID";
inline constexpr const char* kFlowDefaultOnTimeout = "PAUSE";

struct Flow {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Mode;              // carried for the editor
  std::string NodesJSON;         // JSON text of the node list
  std::string EdgesJSON;         // JSON text of the edge list
  std::string VariablesJSON;     // JSON text of the flow variables
  std::string ZonesJSON;         // JSON text of the editor's zones
  std::string ValidationStatus;  // the editor's verdict, "VALID" or "INVALID"; never enforced
  bool IsActive = true;
  int64_t TimeoutSec = 0;  // run time limit in seconds; 0: none
  std::string OnTimeout;   // what the active plan does when a run times out
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  std::optional<Time> DeletedAt;  // set while the flow is soft-deleted

  static constexpr std::string_view TableName() { return tables::kFlows; }
  static const FieldTable<Flow>& Table();

  // The JSON form, keys in field order: "id", "name", "description", "mode", "nodes", "edges",
  // "variables", "zones", "validationStatus", "isActive", "timeoutSec", "onTimeout", "createdAt",
  // "updatedAt", "deletedAt". The four JSON columns are embedded as JSON values; a column that is
  // empty or does not hold JSON shows null. "deletedAt" is null while the flow is live.
  json::Value ToJson() const;
};

// The live flow with this id; Error "record not found" (IsRecordNotFound) when no live row has it,
// a soft-deleted one included; any other error is the database's.
Result<Flow> FindLiveFlow(Database& db, const std::string& id);

// Inserts a new flow. An empty ValidationStatus is stored as "VALID" and an empty OnTimeout as
// "PAUSE"; IsActive is stored as given. Zero CreatedAt and UpdatedAt are stamped with now. Fails
// when a row with the id exists, live or deleted.
Status InsertFlow(Database& db, const Flow& f);

// Saves the whole record under its id, in one transaction. When a live row has the id, every
// column is overwritten as sent (a zero CreatedAt keeps the stored creation time). Otherwise the
// flow is inserted as by InsertFlow; a soft-deleted row holding the id is overwritten by it, but
// for its creation time, and is live again. UpdatedAt is stamped with now.
Status SaveFlow(Database& db, const Flow& f);

// The live flows among `ids`, in one statement; ids without a live flow are left out.
Result<std::vector<Flow>> ListLiveFlowsByIds(Database& db, const std::vector<std::string>& ids);
// The flows among `ids`, soft-deleted ones included (DeletedAt set), in one statement.
Result<std::vector<Flow>> ListAnyFlowsByIds(Database& db, const std::vector<std::string>& ids);
// Id -> name of the flows among `ids`, soft-deleted ones included, in one statement.
Result<std::unordered_map<std::string, std::string>> FlowNamesByIds(Database& db, const std::vector<std::string>& ids);
// Every live flow, or with `deleted` only the soft-deleted ones, in storage order.
Result<std::vector<Flow>> ListFlows(Database& db, bool deleted);
// The flow with this id, deleted or not; "record not found" when no row has it.
Result<Flow> FindAnyFlow(Database& db, const std::string& id);
// Marks the live flow deleted; an id without a live flow succeeds.
Status SoftDeleteFlow(Database& db, const std::string& id);
// Removes the row, deleted or not; its traces and sessions stay. An unknown id succeeds.
Status HardDeleteFlow(Database& db, const std::string& id);
// Live flows whose name equals `name`, ASCII letter case ignored.
Result<int64_t> CountLiveFlowsNamed(Database& db, const std::string& name);

// A flow's runs as "execution_traces" still holds them.
struct FlowRunStats {
  int64_t Sessions = 0;        // distinct session ids
  std::optional<Time> LastAt;  // the newest row's time
};
// The statistics of every flow id that has rows (null and empty flow ids left out), in one
// grouped query; of one flow when `flowId` is given.
Result<std::unordered_map<std::string, FlowRunStats>> ReadFlowRunStats(Database& db,
                                                                       const std::string* flowId = nullptr);

// Clears a flow's run history in one transaction: its trace rows, then the sessions those rows
// named once no trace row names them any more, unless still "RUNNING", of type "FLOW" or "TEST"
// or with the trigger "manual_intervention". Other flows' sessions stay. The error names the
// step: "Failed to delete execution traces: ...", "Failed to cleanup orphan sessions: ..." or
// "Transaction commit failed: ...".
Status ClearFlowHistory(Database& db, const std::string& flowId);

}  // namespace vm::db
