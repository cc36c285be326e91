#pragma once
// Puts the conclusions REST handlers on the router, in the route table's order: GET /catalog,
// GET /, GET /:id, POST /, PATCH /:id, DELETE /:id, GET /:id/analyze, below the group it is given
// (/api/analytics/conclusions).
#include "core/http_routes.h"

namespace vm::indices {

class ConclusionsService;

// `service` must outlive the router.
void RegisterConclusionsRoutes(const http::Routes::Group& group, ConclusionsService& service);

}  // namespace vm::indices
