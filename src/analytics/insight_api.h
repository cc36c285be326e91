#pragma once
// REST handlers of the insight engine on the /api/analytics group: the question, the saved
// queries and the catalogue of askable labels. Every answer is the reply envelope; a failure
// carries "details" with the underlying error's text where there is one.
//
//   POST   /insights              {"criteria": [...], "target_resources": [...]}
//   GET    /insights/saved
//   POST   /insights/save         {"name": "...", "query": {"criteria": [...], "target_resources": [...]}}
//   PUT    /insights/saved/:id    the same body
//   DELETE /insights/saved/:id
//   GET    /insights/metadata
#include "analytics/insight_service.h"
#include "core/http_message.h"
#include "core/http_routes.h"

namespace vm::analytics {

class InsightHandler {
 public:
  // `db` must outlive the handler.
  explicit InsightHandler(db::Database& db) : insights_(db) {}

  http::Response GetInsights(http::Request& req) const;
  http::Response ListSavedQueries(http::Request& req) const;
  http::Response SaveQuery(http::Request& req) const;
  http::Response UpdateQuery(http::Request& req) const;
  http::Response DeleteQuery(http::Request& req) const;
  http::Response GetAnalyticsMetadata(http::Request& req) const;

 private:
  AnalyticsInsightService insights_;
};

void RegisterInsightRoutes(const http::Routes::Group& analytics, db::Database& db);

}  // namespace vm::analytics
