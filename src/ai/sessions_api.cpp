// The stored chat sessions: list, create, read with messages, rename, delete.
#include <string>

#include "ai/ai_routes.h"
#include "db/ai_chat_store.h"
#include "db/database.h"

namespace vm::ai {

namespace {

// Starting from an explicit array makes an empty store answer [] rather than null.
http::Response ListAIChatSessions(db::Database& db) {
  auto sessions = db::ListChatSessions(db);
  if (!sessions) return http::ErrorReply(500, sessions.error().Message());
  json::Value list = json::Value::array();
  for (const db::AIChatSession& s : *sessions) list.push_back(s.ToJson());
  return http::Response::Json(200, http::Ok(std::move(list)));
}

// The body is optional: one that is missing, malformed or not an object still creates a session,
// under the default title. An empty title is treated the same way.
http::Response CreateAIChatSession(db::Database& db, const http::Request& req) {
  db::AIChatSession s;
  s.ID = db::NewRecordId();
  if (auto body = json::TryParse(req.body); body && body->is_object())
    if (const std::string* title = json::StringMember(*body, "title")) s.Title = *title;
  if (s.Title.empty()) s.Title = kNewConversation;
  if (Status st = db::InsertChatSession(db, s); !st) return http::ErrorReply(500, st.error().Message());
  return http::Response::Json(201, http::Ok(s.ToJson()));
}

http::Response GetAIChatSession(db::Database& db, const http::Request& req) {
  auto found = db::FindChatSession(db, req.Param("id"));
  // A failed lookup and an unknown id both answer 404, so the client cannot tell them apart by the
  // status.
  if (!found || !found->has_value()) return http::ErrorReply(404, "Session not found");
  return http::Response::Json(200, http::Ok((*found)->ToJson()));
}

// Unlike creation, renaming insists on a title that is not empty and touches the database only
// once it has one.
http::Response UpdateAIChatSessionTitle(db::Database& db, const http::Request& req) {
  auto body = json::TryParse(req.body);
  // The pointer refers into body, which must therefore stay alive and unchanged until the reply is
  // built.
  const std::string* title = body && body->is_object() ? json::StringMember(*body, "title") : nullptr;
  if (title == nullptr || title->empty()) return http::ErrorReply(400, "Title is required");
  if (Status st = db::RenameChatSession(db, req.Param("id"), *title); !st)
    return http::ErrorReply(500, st.error().Message());
  // Only the new title is sent back; the session is not read again.
  return http::Response::Json(200, http::Ok(json::Map({{"title", *title}})));
}

http::Response DeleteAIChatSession(db::Database& db, const http::Request& req) {
  if (Status st = db::DeleteChatSession(db, req.Param("id")); !st) return http::ErrorReply(500, st.error().Message());
  // This reply is the bare success object, without the http::Ok wrapping the other handlers use.
  return http::Response::Json(200, json::Map({{"success", true}}));
}

}  // namespace

// The handlers capture the database by reference, so it must outlive the routes.
void RegisterAIRoutes(const http::Routes::Group& group, Manager& manager, db::Database& db) {
  RegisterChatRoute(group, manager, db);
  group.Get("/sessions", [&db](http::Request&) { return ListAIChatSessions(db); });
  group.Post("/sessions", [&db](http::Request& req) { return CreateAIChatSession(db, req); });
  group.Get("/sessions/:id", [&db](http::Request& req) { return GetAIChatSession(db, req); });
  group.Patch("/sessions/:id/title", [&db](http::Request& req) { return UpdateAIChatSessionTitle(db, req); });
  group.Delete("/sessions/:id", [&db](http::Request& req) { return DeleteAIChatSession(db, req); });
}

}  // namespace vm::ai
