#pragma once
// REST handlers of the expander records, under /api/hardware. Every answer is in the reply
// envelope; reads answer the channels' occupancy as computed from the devices.
#include "core/http_message.h"

namespace vm::inventory {

class ExpanderService;

// GET /api/hardware/expanders (?controllerId=C: that controller's live expanders without
// controller, whatever ?deleted says; else ?deleted=true: the rows whose deleted_at is set).
http::Response GetExpanders(ExpanderService& svc, http::Request& req);
// GET /api/hardware/expanders/:id
http::Response GetExpander(ExpanderService& svc, http::Request& req);
// POST /api/hardware/expanders
http::Response CreateExpander(ExpanderService& svc, http::Request& req);
// PUT /api/hardware/expanders/:id
http::Response UpdateExpander(ExpanderService& svc, http::Request& req);
// DELETE /api/hardware/expanders/:id
http::Response DeleteExpander(ExpanderService& svc, http::Request& req);
// POST /api/hardware/expanders/:id/detach
http::Response DetachExpander(ExpanderService& svc, http::Request& req);
// POST /api/hardware/expanders/:id/restore, optional body {"name": new name}
http::Response RestoreExpander(ExpanderService& svc, http::Request& req);
// DELETE /api/hardware/expanders/:id/hard
http::Response HardDeleteExpander(ExpanderService& svc, http::Request& req);

}  // namespace vm::inventory
