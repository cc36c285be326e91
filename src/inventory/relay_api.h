#pragma once
// REST handlers of the relay board records, under /api/hardware/relays. Every answer is in the
// reply envelope.
#include "core/http_message.h"

namespace vm::inventory {

class RelayService;

// GET /api/hardware/relays/orphans: the boards without a controller.
http::Response GetOrphans(RelayService& svc, http::Request& req);
// GET /api/hardware/relays (?deleted=true: only the rows whose deleted_at is set), each board with
// its controller.
http::Response GetRelays(RelayService& svc, http::Request& req);
// GET /api/hardware/relays/:id
http::Response GetRelay(RelayService& svc, http::Request& req);
// POST /api/hardware/relays
http::Response CreateRelay(RelayService& svc, http::Request& req);
// PUT /api/hardware/relays/:id
http::Response UpdateRelay(RelayService& svc, http::Request& req);
// DELETE /api/hardware/relays/:id
http::Response DeleteRelay(RelayService& svc, http::Request& req);
// POST /api/hardware/relays/:id/detach
http::Response DetachRelay(RelayService& svc, http::Request& req);
// POST /api/hardware/relays/:id/restore, optional body {"name": new name}
http::Response RestoreRelay(RelayService& svc, http::Request& req);
// DELETE /api/hardware/relays/:id/hard
http::Response HardDeleteRelay(RelayService& svc, http::Request& req);

}  // namespace vm::inventory
