/*
 * Turns the insight engine's HTTP requests into calls on the insight service, and the service's
 * results into reply envelopes. Handlers that take input decode and check it first, then call
 * insights_, and wrap the result in a 200 answer. Bad input answers 400 before the service is
 * called and is not logged. A service error is logged and answers 500, or 404 when an update finds
 * no query. Saving and updating share DecodeSave, so both accept the same body.
 */
#include "analytics/insight_api.h"

#include <variant>

#include "core/log.h"
#include "db/record_json.h"

namespace vm::analytics {
namespace {

// For failures that have an underlying text to pass on; refusals without one, such as a missing
// name, go through http::FailReply.
http::Response Failure(int status, const std::string& error, const std::string& details) {
  return http::Response::Json(status, http::FailDetails(error, details));
}

// The body of a save or an update: the name and the query as given (a missing list stays null).
struct SaveRequest {
  std::string Name;
  InsightRequest Query;
};

// The decoded body, or the 400 answer.
std::variant<SaveRequest, http::Response> DecodeSave(const http::Request& req) {
  std::string error;
  const auto body = http::BindJson(req, &error);
  if (!body) return Failure(400, "Invalid request body", error);
  if (Status st = json::ObjectBody(*body, "SaveQueryRequest"); !st)
    return Failure(400, "Invalid request body", st.error().Message());
  SaveRequest r;
  // A null body that passes ObjectBody gives an empty SaveRequest, whose empty Name makes the
  // callers answer 400 "Query name is required".
  if (body->is_null()) return r;
  db::RecordReader rd(*body, "SaveQueryRequest");
  rd.String("name", r.Name);
  // The reader's error is kept in status(), so it has to be asked after the field is read and
  // before r is used.
  if (!rd.status()) return Failure(400, "Invalid request body", rd.status().error().Message());
  // An absent "query" is accepted: r.Query then keeps its null lists, so {"name": "A"} passes as a
  // query without criteria.
  if (const json::Value* q = json::FindMember(*body, "query"); q != nullptr) {
    auto query = InsightRequestFromJson(*q);
    if (!query) return Failure(400, "Invalid request body", query.error().Message());
    r.Query = std::move(*query);
  }
  return r;
}

}  // namespace

http::Response InsightHandler::GetInsights(http::Request& req) const {
  std::string error;
  const auto body = http::BindJson(req, &error);
  if (!body) return Failure(400, "Invalid request body", error);
  auto query = InsightRequestFromJson(*body);
  if (!query) return Failure(400, "Invalid request body", query.error().Message());
  // A missing list and an empty one both become an empty vector here, so the checks below refuse
  // either. Criteria are checked first: a body lacking both lists gets the criterion message.
  const std::vector<Criterion> criteria = query->Criteria.value_or(std::vector<Criterion>{});
  const std::vector<TargetResource> targets = query->TargetResources.value_or(std::vector<TargetResource>{});
  if (criteria.empty()) return http::FailReply(400, "At least one criterion must be defined");
  if (targets.empty()) return http::FailReply(400, "At least one target resource must be selected");
  auto r = insights_.GetInsights(criteria, targets);
  if (!r) {
    log::Error("Failed to get insights", {{"criteriaCount", static_cast<int64_t>(criteria.size())},
                                          {"targetCount", static_cast<int64_t>(targets.size())},
                                          {"error", r.error()}});
    return Failure(500, "Failed to fetch insights", r.error().Message());
  }
  return http::Response::Json(200, http::Ok(ToJson(*r)));
}

http::Response InsightHandler::ListSavedQueries(http::Request&) const {
  auto list = insights_.ListSavedQueries();
  if (!list) {
    log::Error("Failed to list saved queries", {{"error", list.error()}});
    return Failure(500, "Failed to fetch saved queries", list.error().Message());
  }
  // Starts as an array, so having no saved queries gives [] rather than null.
  json::Value data = json::Value::array();
  for (const db::SavedQuery& q : *list) data.push_back(q.ToJson());
  return http::Response::Json(200, http::Ok(std::move(data)));
}

http::Response InsightHandler::SaveQuery(http::Request& req) const {
  auto decoded = DecodeSave(req);
  // DecodeSave's 400 answer is passed on unchanged. Past this line the variant holds a
  // SaveRequest, so std::get cannot throw; r refers into decoded, which must stay alive while r is
  // used.
  if (auto* answer = std::get_if<http::Response>(&decoded)) return std::move(*answer);
  const SaveRequest& r = std::get<SaveRequest>(decoded);
  if (r.Name.empty()) return http::FailReply(400, "Query name is required");
  if (Status st = insights_.SaveQuery(r.Name, r.Query); !st) {
    log::Error("Failed to save query", {{"name", r.Name}, {"error", st.error()}});
    return Failure(500, "Failed to save query", st.error().Message());
  }
  return http::Response::Json(200, http::Ok(json::Value::object({{"message", "Query saved successfully"}})));
}

http::Response InsightHandler::UpdateQuery(http::Request& req) const {
  const std::string id = req.Param("id");
  // The id is checked before the body is decoded, so a request lacking both is refused for its id.
  if (id.empty()) return http::FailReply(400, "Missing required parameter: id");
  auto decoded = DecodeSave(req);
  if (auto* answer = std::get_if<http::Response>(&decoded)) return std::move(*answer);
  const SaveRequest& r = std::get<SaveRequest>(decoded);
  if (r.Name.empty()) return http::FailReply(400, "Query name is required");
  if (Status st = insights_.UpdateQuery(id, r.Name, r.Query); !st) {
    log::Error("Failed to update query", {{"id", id}, {"name", r.Name}, {"error", st.error()}});
    // The 404 depends on the exact text "query not found" that
    // AnalyticsInsightService::UpdateQuery returns; other wording there would turn this answer
    // into a 500.
    return Failure(st.error().Message() == "query not found" ? 404 : 500, "Failed to update query",
                   st.error().Message());
  }
  return http::Response::Json(200, http::Ok(json::Value::object({{"message", "Query updated successfully"}})));
}

http::Response InsightHandler::DeleteQuery(http::Request& req) const {
  const std::string id = req.Param("id");
  if (id.empty()) return http::FailReply(400, "Missing required parameter: id");
  // A service failure answers 500 whatever its text; unlike in UpdateQuery, no case is singled out
  // as 404.
  if (Status st = insights_.DeleteQuery(id); !st) {
    log::Error("Failed to delete query", {{"id", id}, {"error", st.error()}});
    return Failure(500, "Failed to delete query", st.error().Message());
  }
  return http::Response::Json(200, http::Ok(json::Value::object({{"message", "Query deleted successfully"}})));
}

http::Response InsightHandler::GetAnalyticsMetadata(http::Request&) const {
  auto list = insights_.GetAnalyticsMetadata();
  if (!list) {
    log::Error("Failed to get analytics metadata", {{"error", list.error()}});
    return Failure(500, "Failed to fetch metadata", list.error().Message());
  }
  json::Value data = json::Value::array();
  for (const AnalyticsMetadata& m : *list) data.push_back(ToJson(m));
  return http::Response::Json(200, http::Ok(std::move(data)));
}

void RegisterInsightRoutes(const http::Routes::Group& analytics, db::Database& db) {
  // Each lambda holds its own copy of h, so the routes do not depend on this local. The copies are
  // const inside the lambdas, which is why the handler methods must be const. The database is
  // shared by all copies and must outlive the routes.
  const InsightHandler h(db);
  analytics.Post("/insights", [h](http::Request& req) { return h.GetInsights(req); });
  analytics.Get("/insights/saved", [h](http::Request& req) { return h.ListSavedQueries(req); });
  analytics.Post("/insights/save", [h](http::Request& req) { return h.SaveQuery(req); });
  analytics.Put("/insights/saved/:id", [h](http::Request& req) { return h.UpdateQuery(req); });
  analytics.Delete("/insights/saved/:id", [h](http::Request& req) { return h.DeleteQuery(req); });
  analytics.Get("/insights/metadata", [h](http::Request& req) { return h.GetAnalyticsMetadata(req); });
}

}  // namespace vm::analytics
