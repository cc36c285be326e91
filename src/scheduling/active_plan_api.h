#pragma once
// The active plan's REST surface: reading it, loading a template as the plan, start, pause, pause
// extension, resume, stop, unload, its variables, its snapshot, edits, skips, clearing its last
// error, saving it back as a template, the forced evaluation, forced trigger runs and manual flows.
// Every reply is the common envelope; a start or resume
// refused while a flow run is current answers 409 with the engine-busy reply:
//   {"success": false, "error": "ENGINE_BUSY", "message": <refusal>, "activeFlow": <run or null>}
//
//   RegisterActivePlanRoutes(router.Prefix("/api/activeplan"), plans, db);
//   RegisterActiveProgramRoutes(router.Prefix("/api/active-program"), plans, db);
#include "core/http_routes.h"

namespace vm::db {
class Database;
}

namespace vm::scheduling {

class ActivePlanService;
class Scheduler;

// The full set under /api/activeplan. `plans`, `db` and `scheduler` must outlive the router;
// without a scheduler a manual flow and a crash resume answer 500 "Scheduler is not initialized".
void RegisterActivePlanRoutes(const http::Routes::Group& group, ActivePlanService& plans, db::Database& db,
                              Scheduler* scheduler = nullptr);

// The subset under the alias /api/active-program: no snapshot and no skips, and the edit under
// PATCH /update and PATCH /schedule/:itemId (the item id is not read) instead of the group path.
void RegisterActiveProgramRoutes(const http::Routes::Group& group, ActivePlanService& plans, db::Database& db,
                                 Scheduler* scheduler = nullptr);

}  // namespace vm::scheduling
