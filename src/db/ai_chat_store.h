#pragma once
// The AI assistant's stored conversations: one row per chat session (table "ai_chat_sessions")
// and one per message (table "ai_chat_messages", keyed to its session by session_id). The
// database enforces no foreign keys, so deleting a session deletes its messages here, in one
// transaction.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/record_helpers.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

struct AIChatMessage {
  static constexpr std::string_view TableName() { return tables::kAIChatMessages; }

  std::string ID{};
  std::string SessionID{};
  std::string Role{};
  std::string Content{};
  std::string Metadata{};  // JSON text, never set by the server; "metadata" left out when empty
  Time CreatedAt = kZeroTime;

  static const FieldTable<AIChatMessage>& Table();
  // {"id","sessionId","role","content","metadata","createdAt"}
  json::Value ToJson() const;
};

struct AIChatSession {
  static constexpr std::string_view TableName() { return tables::kAIChatSessions; }

  std::string ID{};
  std::string Title{};
  std::string UserID{};  // never set by the server; "userId" left out when empty
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  std::optional<std::vector<AIChatMessage>> Messages;  // "messages" null when not loaded; not a column

  static const FieldTable<AIChatSession>& Table();
  // {"id","title","userId","createdAt","updatedAt","messages"}
  json::Value ToJson() const;
};

// Inserts a session; zero times become now. Fails on a duplicate id.
Status InsertChatSession(Database& db, AIChatSession& s);
// Every session without its messages, the latest update first.
Result<std::vector<AIChatSession>> ListChatSessions(Database& db);
// The session with its messages in stored order; nullopt when no row has the id.
Result<std::optional<AIChatSession>> FindChatSession(Database& db, const std::string& id);
// Sets updated_at to now; no error when no row has the id.
Status TouchChatSession(Database& db, const std::string& id);
// Sets the title and updated_at; no error when no row has the id.
Status RenameChatSession(Database& db, const std::string& id, const std::string& title);
// Removes the session and every message stored under its id; no error when there is none.
Status DeleteChatSession(Database& db, const std::string& id);
// Inserts a message; an empty id becomes a new one, a zero time now. Fails on a duplicate id.
Status InsertChatMessage(Database& db, AIChatMessage& m);

}  // namespace vm::db
