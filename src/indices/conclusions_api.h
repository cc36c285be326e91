#pragma once
// The REST handlers of /api/analytics/conclusions over the conclusions service: the catalog, the
// configured conclusions (list, get, create, update, delete) and the analysis of one day.
//
// Every answer carries "success", "data" and "error", with null for the one not used. Failures are
// logged at ERROR with the error and, where the route has one, the id (the analysis adds the date
// and language as received).
#include "core/http_message.h"

namespace vm::indices {

class ConclusionsService;

class ConclusionsHandler {
 public:
  // `service` must outlive the handler.
  explicit ConclusionsHandler(ConclusionsService& service) : service_(service) {}

  http::Response GetCatalog(http::Request& req) const;         // GET /catalog
  http::Response ListConclusions(http::Request& req) const;    // GET /
  http::Response GetConclusion(http::Request& req) const;      // GET /:id
  http::Response CreateConclusion(http::Request& req) const;   // POST /
  http::Response UpdateConclusion(http::Request& req) const;   // PATCH /:id
  http::Response DeleteConclusion(http::Request& req) const;   // DELETE /:id
  http::Response AnalyzeConclusion(http::Request& req) const;  // GET /:id/analyze?date=&lang=

 private:
  ConclusionsService& service_;
};

}  // namespace vm::indices
