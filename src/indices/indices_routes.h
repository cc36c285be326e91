#pragma once
// Puts the indices REST handlers on the router, in the route table's order: GET /catalog, GET /,
// GET /:id, POST /, PATCH /:id, DELETE /:id, GET /:id/compute, below the group it is given
// (/api/analytics/indices).
#include "core/http_routes.h"

namespace vm::indices {

class IndicesService;

// `service` must outlive the router.
void RegisterIndicesRoutes(const http::Routes::Group& group, IndicesService& service);

}  // namespace vm::indices
