/*
 * Translates HTTP requests into TemplateService calls and the results into replies. Each handler
 * takes what it needs from the path, query or body, makes a single service call and wraps the
 * outcome. The handlers keep no state of their own and share one service. Status codes are chosen
 * here, not in the service: 400 for a refused body or a failed create or copy, 404 for a failed
 * single read, 500 for failures of the other operations.
 */
#include "scheduling/template_api.h"

#include <memory>
#include <string>

#include "scheduling/template_service.h"

namespace vm::scheduling {
namespace {

constexpr const char* kTemplateNotFound = "Template not found";
constexpr const char* kBadDuplicate = "Invalid request body or missing name";

json::Value ListJson(const std::vector<db::Template>& list) {
  json::Value out = json::Value::array();
  for (const auto& t : list) out.push_back(t.ToJson());
  return out;
}

// The "name" of an optional body; empty when the body is absent, unreadable or has none.
std::string NameOf(const http::Request& req) {
  auto body = json::TryParse(req.body);
  if (!body || !body->is_object()) return {};
  const json::Value* name = json::FindMember(*body, "name");
  return name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
}

http::Response List(TemplateService& s, const http::Request& req) {
  // The comparison is exact: ?deleted=true asks for the deleted templates, while "1", "TRUE" or an
  // absent parameter does not.
  auto list = s.GetTemplates(req.QueryOr("deleted", "") == "true");
  if (!list) return http::FailReply(500, list.error().Message());
  return http::Response::Json(200, http::Ok(ListJson(*list)));
}

http::Response Get(TemplateService& s, const http::Request& req) {
  auto t = s.GetTemplate(req.Param("id"));
  if (!t) return http::FailReply(404, kTemplateNotFound);
  return http::Response::Json(200, http::Ok(t->ToJson()));
}

http::Response Create(TemplateService& s, const http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  auto t = db::DecodeTemplate(*body);
  if (!t) return http::FailReply(400, t.error().Message());
  // The service completes *t in place (id, stamps, packed configuration), so the reply below shows
  // more than the request sent.
  if (Status st = s.CreateTemplate(*t); !st) return http::FailReply(400, st.error().Message());
  return http::Response::Json(201, http::Ok(t->ToJson()));
}

http::Response Update(TemplateService& s, const http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  // UpdateTemplate makes the same check, but its errors are answered with 500; testing here turns
  // a body such as [1] into a 400.
  if (!body->is_object())
    return http::FailReply(
        400, "json: cannot unmarshal " + json::KindName(*body) + " into value of type map[string]interface {}");
  auto t = s.UpdateTemplate(req.Param("id"), *body);
  if (!t) return http::FailReply(500, t.error().Message());
  return http::Response::Json(200, http::Ok(t->ToJson()));
}

http::Response Delete(TemplateService& s, const http::Request& req) {
  if (Status st = s.DeleteTemplate(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Template deleted"));
}

http::Response Restore(TemplateService& s, const http::Request& req) {
  // NameOf turns a missing or unreadable body into an empty name, which RestoreTemplate takes as
  // keeping the stored one.
  if (Status st = s.RestoreTemplate(req.Param("id"), NameOf(req)); !st)
    return http::FailReply(500, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Template restored"));
}

http::Response HardDelete(TemplateService& s, const http::Request& req) {
  if (Status st = s.HardDeleteTemplate(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Template permanently deleted"));
}

http::Response Duplicate(TemplateService& s, const http::Request& req) {
  auto body = json::TryParse(req.body);
  if (!body || !body->is_object()) return http::FailReply(400, kBadDuplicate);
  const json::Value* name = json::FindMember(*body, "name");
  // The tests run left to right, so the text is fetched only from a member that exists and is a
  // string. name points into body, which has to live until the service call.
  if (name == nullptr || !name->is_string() || name->get<std::string>().empty())
    return http::FailReply(400, kBadDuplicate);
  auto copy = s.DuplicateTemplate(req.Param("id"), name->get<std::string>());
  if (!copy) return http::FailReply(400, copy.error().Message());
  return http::Response::Json(201, http::Ok(copy->ToJson()));
}

}  // namespace

void RegisterTemplateRoutes(const http::Routes::Group& group, db::Database& db) {
  // Each lambda holds a copy of this pointer, so the service lives as long as the last route that
  // uses it. The database is held by reference and is not kept alive by it.
  auto s = std::make_shared<TemplateService>(db);
  group.Get("", [s](http::Request& req) { return List(*s, req); });
  group.Get("/:id", [s](http::Request& req) { return Get(*s, req); });
  group.Post("", [s](http::Request& req) { return Create(*s, req); });
  group.Put("/:id", [s](http::Request& req) { return Update(*s, req); });
  group.Delete("/:id", [s](http::Request& req) { return Delete(*s, req); });
  group.Post("/:id/restore", [s](http::Request& req) { return Restore(*s, req); });
  group.Delete("/:id/hard", [s](http::Request& req) { return HardDelete(*s, req); });
  group.Post("/:id/duplicate", [s](http::Request& req) { return Duplicate(*s, req); });
}

}  // namespace vm::scheduling
