/*
 * Serves the resource part of the analytics HTTP API: usage reports, profiles, stock, refills,
 * checkpoints and the device list. Registration wraps one shared handler in a closure per route,
 * and the handler turns a request into a service or store call and its result into a JSON reply.
 * Writes that carry a body run in stages: parse, decode, store. A failure in the first two answers
 * 400 with the decoder's text and leaves the store untouched, while a failure from the store or
 * the usage service answers 500. The handler keeps no state between requests beyond the services
 * it was given.
 */
#include "analytics/resource_api.h"

#include <optional>
#include <string>
#include <utility>

#include "analytics/resource_profile_service.h"
#include "analytics/resource_usage.h"
#include "core/json_decode.h"
#include "db/record_json.h"
#include "db/resource_profile_store.h"

namespace vm::analytics {
namespace {

// The body as JSON, or the 400 answer of a body that does not parse.
std::optional<json::Value> BindResourceBody(const http::Request& req, http::Response& failure) {
  std::string error;
  auto body = http::BindJson(req, &error);
  // The failure reply is written only here, so callers may return it only when the optional comes
  // back empty.
  if (!body) failure = http::FailReply(400, error);
  return body;
}

// Starts from an explicit array, so an empty vector is answered as an empty list and not as null.
template <class T>
json::Value ResourceListJson(const std::vector<T>& rows) {
  json::Value list = json::Value::array();
  for (const auto& r : rows) list.push_back(r.ToJson());
  return list;
}

// An error wins over rows and becomes a 500 whatever its cause; an empty result is still a
// success.
template <class T>
http::Response ResourceListReply(const Result<std::vector<T>>& rows) {
  if (!rows) return http::FailReply(500, rows.error().Message());
  return http::DataReply(ResourceListJson(*rows));
}

// Callers have already answered bad input with 400 by the time they get here, so an error at this
// point comes from the store call and is reported as 500.
template <class T>
http::Response ResourceRecordReply(const Result<T>& record) {
  if (!record) return http::FailReply(500, record.error().Message());
  return http::DataReply(record->ToJson());
}

// A delete has no record to send back, so success carries just the fixed text the caller passes
// in.
http::Response ResourceDeleteReply(const Status& st, const char* message) {
  if (!st) return http::FailReply(500, st.error().Message());
  return http::MessageReply(message);
}

// A PUT body: an object of members to change, in its order.
std::optional<MemberValues> BindResourceMembers(const http::Request& req, http::Response& failure) {
  auto body = BindResourceBody(req, failure);
  if (!body) return std::nullopt;
  // Must run before the members are read: a body refused here becomes a 400 and no update is
  // attempted.
  if (Status st = json::ObjectBody(*body, "map[string]interface {}"); !st) {
    failure = http::FailReply(400, st.error().Message());
    return std::nullopt;
  }
  // Values are copied over as raw JSON without a look at their kinds. A body that passes the check
  // above without being an object gives an empty list, not a failure.
  MemberValues members;
  if (body->is_object())
    for (const auto& [key, value] : body->items()) members.emplace_back(key, value);
  return members;
}

}  // namespace

// Builds a new service for each call from the stored handles. A null osClock means the system
// clock; a clock that is given is dereferenced at request time, so it must outlive the routes.
AnalyticsResourceService AnalyticsHandler::Usage() const {
  return AnalyticsResourceService(s_.db, s_.time, s_.units, s_.osClock != nullptr ? *s_.osClock : SystemClock(),
                                  s_.osZone);
}

http::Response AnalyticsHandler::GetDashboard(http::Request& req) const {
  // The period text is handed on unchecked, with 30d when the query has none; if the service
  // refuses it, the answer is a 500 like other failures there.
  auto data = Usage().GetDashboardData(req.QueryOr("period", "30d"));
  if (!data)
    return http::Response::Json(500, http::FailDetails("Failed to fetch dashboard data", data.error().Message()));
  return http::DataReply(data->ToJson());
}

http::Response AnalyticsHandler::GetProfileDetail(http::Request& req) const {
  const std::string id = req.Param("id");
  // Stops before the service is called, so an empty id is the client's 400 and not a 500 from a
  // failed lookup.
  if (id.empty()) return http::FailReply(400, "Profile ID is required");
  auto detail = Usage().GetProfileDetail(id, req.QueryOr("period", "30d"));
  if (!detail) {
    return http::Response::Json(500,
                                http::FailDetails("Failed to fetch profile detail data", detail.error().Message()));
  }
  return http::DataReply(detail->ToJson());
}

http::Response AnalyticsHandler::GetRuntimeDetail(http::Request& req) const {
  auto detail = Usage().GetRuntimeDetail(req.QueryOr("period", "30d"));
  if (!detail) {
    return http::Response::Json(500,
                                http::FailDetails("Failed to fetch runtime detail data", detail.error().Message()));
  }
  return http::DataReply(RuntimeDetailJson(*detail));
}

http::Response AnalyticsHandler::ListProfiles(http::Request&) const {
  return ResourceListReply(s_.profiles.ListProfiles());
}

// Two separate 400 cases come before the store: text that is not JSON, and JSON that does not
// decode into a profile.
http::Response AnalyticsHandler::CreateProfile(http::Request& req) const {
  http::Response failure;
  auto body = BindResourceBody(req, failure);
  if (!body) return failure;
  auto profile = db::ResourceProfile::FromJson(*body);
  if (!profile) return http::FailReply(400, profile.error().Message());
  return ResourceRecordReply(s_.profiles.CreateProfile(std::move(*profile)));
}

// Passes on just the members present in the body instead of a decoded record, so the store can
// tell an omitted member from one set to zero or empty. The record is chosen by the path's id.
http::Response AnalyticsHandler::UpdateProfile(http::Request& req) const {
  http::Response failure;
  auto members = BindResourceMembers(req, failure);
  if (!members) return failure;
  return ResourceRecordReply(s_.profiles.UpdateProfile(req.Param("id"), *members));
}

// Deletes go straight to the database function, not through the profile service that handles the
// listing, creating and updating.
http::Response AnalyticsHandler::DeleteProfile(http::Request& req) const {
  return ResourceDeleteReply(db::DeleteResourceProfile(s_.db, req.Param("id")), "Profile deleted");
}

http::Response AnalyticsHandler::ListStockProfiles(http::Request&) const {
  return ResourceListReply(s_.profiles.ListStockProfiles());
}

http::Response AnalyticsHandler::CreateStockProfile(http::Request& req) const {
  http::Response failure;
  auto body = BindResourceBody(req, failure);
  if (!body) return failure;
  auto stock = db::ResourceStockProfile::FromJson(*body);
  if (!stock) return http::FailReply(400, stock.error().Message());
  return ResourceRecordReply(s_.profiles.CreateStockProfile(std::move(*stock)));
}

http::Response AnalyticsHandler::UpdateStockProfile(http::Request& req) const {
  http::Response failure;
  auto members = BindResourceMembers(req, failure);
  if (!members) return failure;
  return ResourceRecordReply(s_.profiles.UpdateStockProfile(req.Param("id"), *members));
}

http::Response AnalyticsHandler::DeleteStockProfile(http::Request& req) const {
  return ResourceDeleteReply(db::DeleteStockProfile(s_.db, req.Param("id")), "Stock profile deleted");
}

http::Response AnalyticsHandler::ListRefills(http::Request& req) const {
  return ResourceListReply(s_.profiles.ListRefills(req.Param("id")));
}

// The path's id names the stock profile and travels beside the decoded refill, not inside it.
http::Response AnalyticsHandler::AddRefill(http::Request& req) const {
  http::Response failure;
  auto body = BindResourceBody(req, failure);
  if (!body) return failure;
  auto refill = db::ResourceRefill::FromJson(*body);
  if (!refill) return http::FailReply(400, refill.error().Message());
  return ResourceRecordReply(s_.profiles.AddRefill(req.Param("id"), std::move(*refill)));
}

http::Response AnalyticsHandler::ListStockCheckpoints(http::Request& req) const {
  return ResourceListReply(s_.profiles.ListStockCheckpoints(req.Param("id")));
}

http::Response AnalyticsHandler::AddStockCheckpoint(http::Request& req) const {
  http::Response failure;
  auto body = BindResourceBody(req, failure);
  if (!body) return failure;
  if (Status st = json::ObjectBody(*body, "ReconcileRequest"); !st) return http::FailReply(400, st.error().Message());
  // Zero doubles as the mark for "not given" in the test further down, so this must start at 0. A
  // body with actualAmount 0 is therefore answered 400, while 2.5 goes on to the store.
  double actual = 0;
  std::string note;
  db::RecordReader r(*body, "ReconcileRequest");
  r.Number("actualAmount", actual).String("note", note);
  // One status covers both reads, so it has to be tested before either value is used; otherwise a
  // member of the wrong kind could pass for a missing amount.
  if (!r.status()) return http::FailReply(400, r.status().error().Message());
  // A zero amount counts as missing: a measured level is never taken as "not given".
  if (actual == 0) return http::FailReply(400, json::RequiredFieldsText("ReconcileRequest", {"ActualAmount"}));
  return ResourceRecordReply(s_.profiles.AddStockCheckpoint(req.Param("id"), note, actual));
}

http::Response AnalyticsHandler::GetAvailableDevices(http::Request&) const {
  return ResourceListReply(s_.profiles.GetAvailableDevices());
}

// Here the id is the refill's own, unlike in the listing and adding of refills, where it is the
// stock profile's.
http::Response AnalyticsHandler::DeleteRefill(http::Request& req) const {
  return ResourceDeleteReply(db::DeleteRefill(s_.db, req.Param("id")), "Refill deleted");
}

http::Response AnalyticsHandler::DeleteStockCheckpoint(http::Request& req) const {
  return ResourceDeleteReply(db::DeleteStockCheckpoint(s_.db, req.Param("id")), "Checkpoint deleted");
}

void RegisterResourceRoutes(const http::Routes::Group& analytics, ResourceRouteServices s) {
  const http::Routes::Group g = analytics.Sub("/resources");
  // The closures below hold this pointer by value, which keeps the handler alive after this
  // function returns for as long as a route still exists.
  auto h = std::make_shared<const AnalyticsHandler>(s);
  // Turns a member function into a plain request callback. Only const methods with this exact
  // signature fit, which lets the routes share one const handler.
  auto bind = [h](http::Response (AnalyticsHandler::*m)(http::Request&) const) {
    return [h, m](http::Request& req) { return ((*h).*m)(req); };
  };
  g.Get("/dashboard", bind(&AnalyticsHandler::GetDashboard));
  g.Get("/profiles/:id/detail", bind(&AnalyticsHandler::GetProfileDetail));
  g.Get("/runtime/detail", bind(&AnalyticsHandler::GetRuntimeDetail));
  {
    // Paths add up through the groups: the empty path here is /resources/profiles below the
    // analytics group, and "/:id" is /resources/profiles/:id.
    const http::Routes::Group profiles = g.Sub("/profiles");
    profiles.Get("", bind(&AnalyticsHandler::ListProfiles));
    profiles.Post("", bind(&AnalyticsHandler::CreateProfile));
    profiles.Put("/:id", bind(&AnalyticsHandler::UpdateProfile));
    profiles.Delete("/:id", bind(&AnalyticsHandler::DeleteProfile));
  }
  {
    const http::Routes::Group stock = g.Sub("/stock");
    stock.Get("", bind(&AnalyticsHandler::ListStockProfiles));
    stock.Post("", bind(&AnalyticsHandler::CreateStockProfile));
    stock.Put("/:id", bind(&AnalyticsHandler::UpdateStockProfile));
    stock.Delete("/:id", bind(&AnalyticsHandler::DeleteStockProfile));
    stock.Get("/:id/refills", bind(&AnalyticsHandler::ListRefills));
    stock.Post("/:id/refills", bind(&AnalyticsHandler::AddRefill));
    stock.Get("/:id/checkpoints", bind(&AnalyticsHandler::ListStockCheckpoints));
    // Reconciling is how a checkpoint is added: what this route stores is a stock checkpoint, the
    // kind of record the checkpoints route above lists.
    stock.Post("/:id/reconcile", bind(&AnalyticsHandler::AddStockCheckpoint));
  }
  g.Get("/devices", bind(&AnalyticsHandler::GetAvailableDevices));
  // Refills and checkpoints are deleted by their own id alone, so these two routes sit outside the
  // stock group and need no stock id.
  g.Delete("/refills/:id", bind(&AnalyticsHandler::DeleteRefill));
  g.Delete("/checkpoints/:id", bind(&AnalyticsHandler::DeleteStockCheckpoint));
}

}  // namespace vm::analytics
