#pragma once
// The REST handlers of /api/analytics/indices over the indices service: the catalog, the CRUD of
// configured indices and the on-demand computation of one index.
//
// Every answer carries "success", "data" and "error", with null for the one not used. Failures are
// logged at ERROR with the error and, where the route has one, the id.
#include "core/http_message.h"

namespace vm::indices {

class IndicesService;

class IndicesHandler {
 public:
  // `service` must outlive the handler.
  explicit IndicesHandler(IndicesService& service) : service_(service) {}

  http::Response GetCatalog(http::Request& req) const;         // GET /catalog
  http::Response ListIndices(http::Request& req) const;        // GET /
  http::Response GetIndex(http::Request& req) const;           // GET /:id
  http::Response CreateIndex(http::Request& req) const;        // POST /
  http::Response UpdateIndex(http::Request& req) const;        // PATCH /:id
  http::Response DeleteIndex(http::Request& req) const;        // DELETE /:id
  http::Response ComputeIndexValue(http::Request& req) const;  // GET /:id/compute?date=&<overrides>

 private:
  IndicesService& service_;
};

// The settings overrides of a compute request: every query parameter but "date" with its first
// value as text (an empty one included); "settlingMinutes" as a number when it reads as a finite
// decimal number > 0.
json::Value ComputeOverrides(const http::Request& req);

}  // namespace vm::indices
