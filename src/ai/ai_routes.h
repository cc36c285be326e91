#pragma once
// The AI assistant's REST routes:
//
//   on /api/ai:       POST /chat (server-sent events), GET and POST /sessions,
//                     GET /sessions/:id, PATCH /sessions/:id/title, DELETE /sessions/:id
//   on /api/settings: GET and POST /ai, the configuration with its keys masked
#include "core/http_routes.h"

namespace vm::db {
class Database;
}

namespace vm::ai {

class Manager;

// Shown in place of a stored key; sent back, it keeps the key.
inline constexpr const char* kMaskedKey = "***MASKED***";
// The title of a session made without one, or by a chat without messages.
inline constexpr const char* kNewConversation = "New Conversation";

void RegisterAIRoutes(const http::Routes::Group& group, Manager& manager, db::Database& db);
void RegisterAISettingsRoutes(const http::Routes::Group& group, Manager& manager);
// POST /chat alone (part of RegisterAIRoutes).
void RegisterChatRoute(const http::Routes::Group& group, Manager& manager, db::Database& db);

}  // namespace vm::ai
