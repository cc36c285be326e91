/*
 * Answers the dashboard's requests: list the sections, change one section, and poll device states.
 * The handlers that take a body check it before they touch the database, then call the dashboard
 * queries and wrap the result as JSON. A malformed body gives 400, an unknown section key 404, and
 * a failed load or save 500. UpdateSection is a partial update that lays the members sent over the
 * stored section and writes the whole record back.
 */
#include "db/dashboard_api.h"

#include "core/log.h"
#include "db/dashboard.h"
#include "db/database.h"
#include "db/record_helpers.h"
#include "db/record_json.h"

namespace vm::db {
namespace {

// A member that the body carries with a value (not absent, not null).
bool Carries(const json::Value& body, std::string_view key) {
  const json::Value* v = FindMember(body, key);
  return v != nullptr && !v->is_null();
}

}  // namespace

http::Response GetSections(Database& db, http::Request&) {
  auto sections = LoadDashboardSections(db);
  if (!sections) {
    log::Error("Failed to fetch dashboard sections", {{"error", sections.error()}});
    return http::ErrorReply(500, "Failed to fetch dashboard sections");
  }
  json::Value list = json::Value::array();
  for (const auto& s : *sections) list.push_back(s.ToJson());
  return http::Response::Json(200, http::Ok(std::move(list)));
}

http::Response UpdateSection(Database& db, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::ErrorReply(400, err);

  std::string title;
  // These starting values cannot show whether a member was sent; Carries decides that below. A
  // body with sortOrder 0 stores 0, while an empty object keeps the stored order.
  int64_t sortOrder = 0;
  bool isEnabled = true;
  RecordReader r(*body, "UpdateSectionRequest");
  r.String("title", title).Int("sortOrder", sortOrder).Bool("isEnabled", isEnabled);
  if (!r.status()) return http::ErrorReply(400, r.status().error().Message());

  const std::string key = req.Param("key");
  auto found = FindDashboardSection(db, key);
  if (!found || !found->has_value()) return http::ErrorReply(404, "Section not found");

  // Starting from the stored section carries its id, key and creation time unchanged into the
  // save, which writes every column.
  UIDashboardSection section = **found;
  // An empty title counts as not sent, so this request cannot clear a title.
  if (!title.empty()) section.Title = title;
  // A configuration given as JSON null stores null; only an absent member keeps the old one.
  if (const json::Value* config = FindMember(*body, "configJson")) section.ConfigJSON = *config;
  if (Carries(*body, "sortOrder")) section.SortOrder = sortOrder;
  if (Carries(*body, "isEnabled")) section.IsEnabled = isEnabled;
  section.UpdatedAt = Now();
  if (Status st = SaveDashboardSection(db, section); !st) {
    log::Error("Failed to update section", {{"key", key}, {"error", st.error()}});
    return http::ErrorReply(500, "Failed to update section");
  }
  return http::Response::Json(200, http::Ok(section.ToJson()));
}

http::Response SyncState(Database& db, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::ErrorReply(400, err);
  RecordReader r(*body, "SyncStateRequest");  // checks the body's own kind
  if (!r.status()) return http::ErrorReply(400, r.status().error().Message());

  std::vector<std::string> ids;
  // An absent or null list means no devices; the request still succeeds and reports isBusy.
  if (const json::Value* list = FindMember(*body, "deviceIds"); list != nullptr && !list->is_null()) {
    if (!list->is_array())
      return http::ErrorReply(400, "json: cannot unmarshal " + JsonKindName(*list) +
                                       " into field SyncStateRequest.deviceIds of type []string");
    for (const auto& id : *list) {
      if (id.is_null()) {
        // A null element becomes an empty id instead of an error, and is looked up like the
        // others.
        ids.emplace_back();
      } else if (!id.is_string()) {
        // One element of the wrong kind rejects the whole request before any device is read.
        return http::ErrorReply(400, "json: cannot unmarshal " + JsonKindName(id) +
                                         " into field SyncStateRequest.deviceIds of type string");
      } else {
        ids.push_back(id.get<std::string>());
      }
    }
  }

  auto devices = ReadDeviceStates(db, ids);
  if (!devices) return http::ErrorReply(500, "Failed to fetch device states");
  json::Value data = json::Value::object();
  data["devices"] = std::move(*devices);
  // A plan status that cannot be read counts as not busy, so it does not fail the poll.
  data["isBusy"] = IsProgramRunning(db);
  return http::Response::Json(200, http::Ok(std::move(data)));
}

}  // namespace vm::db
