#pragma once
// The /api/flows routes: the flows the grower builds, listed with their run statistics and the
// program templates that use them, saved, copied, deleted and restored, imported from an export
// file, run at once, and their run history cleared. Replies are bare records or small objects;
// failures carry "error".
#include "core/http_routes.h"

namespace vm::db {
class Database;
}
namespace vm::automation {
class AutomationService;
}

namespace vm::scheduling {

// Registers the eleven handlers on `group` (mounted at /api/flows). Both references must outlive
// the router.
void RegisterFlowRoutes(const http::Routes::Group& group, db::Database& db, automation::AutomationService& automation);

}  // namespace vm::scheduling
